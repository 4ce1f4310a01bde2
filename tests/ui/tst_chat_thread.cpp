// The chat thread over long conversations: bubbles made only near the viewport,
// and the end of the conversation shown after the forced scroll to the end.

#include "i18n/tr.h"
#include "platform/clock.h"
#include "support/wait_bound.h"
#include "ui/chat/chat_thread.h"
#include "ui/run/run_markers.h"
#include "ui/chat/message_bubble.h"
#include "ui/run/live_footer.h"
#include "ui/run/live_row_views.h"
#include "ui/run/loop_stream.h"
#include "ui/run/follow_scroll.h"
#include "ui/run/answer_markdown.h"
#include "ui/widgets/qv_theme.h"
#include "support/screen_match.h"

#include <QBuffer>
#include <QPushButton>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>
#include <QEvent>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <cmath>

using namespace qv;
using qv::test::kWaitBoundMs;

namespace {

ThreadInputs conversation(const QString &id, int answers)
{
    ThreadInputs in;
    in.chatId = id;
    for (int i = 0; i < answers; ++i) {
        ChatMessage user;
        user.content = QStringLiteral("Question %1?").arg(i);
        ChatMessage reply;
        reply.role = QStringLiteral("assistant");
        reply.content = QStringLiteral("## Answer %1\n\nA paragraph of the answer that is long enough to wrap once or twice "
                                       "at the width of the thread, with `code` in it.\n\n- one\n- two\n\n"
                                       "```sh\nmake -j8\n```\n")
                            .arg(i);
        in.messages << user << reply;
    }
    return in;
}

// Opens the conversation in the shown thread and scrolls it to its end; true once
// it has settled there.
bool openedAtTheEnd(ChatThread &thread, const QString &id, int answers)
{
    thread.setInputs(conversation(id, answers));
    thread.flush();
    thread.scrollToEnd(true);
    QScrollBar *bar = thread.scrollArea()->verticalScrollBar();
    const bool settled = QTest::qWaitFor(
        [&] { return !thread.follow()->animating() && !thread.follow()->scrollPending() && bar->value() == bar->maximum(); },
        kWaitBoundMs);
    thread.flush();
    return settled;
}

// The part of the row's widget that the viewport shows, in viewport coordinates.
QRect shownPart(ChatThread &thread, const QString &key)
{
    QWidget *w = thread.rowWidget(key);
    if (!w) return {};
    QWidget *viewport = thread.scrollArea()->viewport();
    const QRect r(w->mapTo(viewport, QPoint(0, 0)), w->size());
    return r.intersected(viewport->rect());
}

}  // namespace

class TestChatThread : public QObject {
    Q_OBJECT
    // The contrast ratio of two colours, as the web's accessibility rules define it.
    static double contrast(const QColor &a, const QColor &b)
    {
        const auto luminance = [](const QColor &c) {
            const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
            return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
        };
        const double la = luminance(a), lb = luminance(b);
        return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
    }

private Q_SLOTS:
    void initTestCase() { AppTheme::instance().apply(buildDarkTheme(), false); }

    // Opening a long conversation and scrolling to its end shows the last answer,
    // also when the second conversation replaces the first one.
    void endOfALongConversationIsShown_data()
    {
        QTest::addColumn<int>("answers");
        QTest::newRow("20 answers") << 20;
        QTest::newRow("300 answers") << 300;
    }
    void endOfALongConversationIsShown()
    {
        QFETCH(int, answers);
        ChatThread thread(qv::clock());
        thread.resize(900, 700);
        thread.show();
        QVERIFY(QTest::qWaitForWindowExposed(&thread));
        for (const QString &id : {QStringLiteral("a"), QStringLiteral("b")}) {
            QVERIFY(openedAtTheEnd(thread, id, answers));
            const QString last = QStringLiteral("msg:%1").arg(2 * answers - 1);
            const QRect shown = shownPart(thread, last);
            QVERIFY2(shown.height() > 100, qPrintable(QStringLiteral("%1: %2 px of the last answer shown").arg(id).arg(shown.height())));
            QVERIFY(shown.bottom() <= thread.scrollArea()->viewport()->height());
            QVERIFY2(thread.madeBubbles() <= std::min(2 * answers, 24), qPrintable(QString::number(thread.madeBubbles())));
        }
    }

    // Scrolled up from the end, the jump-to-latest button shows below the list, over
    // none of the conversation, and what is in view stays where it was; pressing it
    // follows the end again and gives the list its whole height back.
    void jumpToLatestCoversNothingInView()
    {
        ChatThread thread(qv::clock());
        thread.resize(900, 700);
        thread.show();
        QVERIFY(QTest::qWaitForWindowExposed(&thread));
        QVERIFY(openedAtTheEnd(thread, QStringLiteral("a"), 20));
        QWidget *viewport = thread.scrollArea()->viewport();
        QScrollBar *bar = thread.scrollArea()->verticalScrollBar();
        const int fullHeight = viewport->height();
        bar->setValue(bar->value() - 400);
        thread.flush();
        const QString row = QStringLiteral("msg:30");
        QVERIFY(thread.rowWidget(row));
        const int rowAt = thread.rowWidget(row)->mapTo(viewport, QPoint(0, 0)).y();
        QWidget *jump = thread.jumpButton();
        QTRY_VERIFY_WITH_TIMEOUT(jump->isVisible(), kWaitBoundMs);
        thread.flush();
        const QRect list(viewport->mapTo(&thread, QPoint(0, 0)), viewport->size());
        QVERIFY2(!jump->geometry().intersects(list),
                 qPrintable(QStringLiteral("button %1,%2 %3x%4 over the list ending at %5")
                                .arg(jump->x()).arg(jump->y()).arg(jump->width()).arg(jump->height()).arg(list.bottom())));
        QVERIFY(thread.rect().contains(jump->geometry()));
        QCOMPARE(thread.rowWidget(row)->mapTo(viewport, QPoint(0, 0)).y(), rowAt);

        QTest::mouseClick(jump, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!jump->isVisible(), kWaitBoundMs);
        QTRY_COMPARE_WITH_TIMEOUT(viewport->height(), fullHeight, kWaitBoundMs);
        QTRY_VERIFY_WITH_TIMEOUT(!thread.follow()->animating() && bar->value() == bar->maximum(), kWaitBoundMs);
    }

    // Page Up and Page Down with the keyboard in a text of the conversation (an
    // answer, the user's own words) page the conversation, as they do anywhere else
    // in it; Shift with them still selects in the text.
    void pageKeysInATextPageTheThread_data()
    {
        QTest::addColumn<bool>("inAnswer");
        QTest::newRow("in an answer") << true;
        QTest::newRow("in the user's text") << false;
    }
    void pageKeysInATextPageTheThread()
    {
        QFETCH(bool, inAnswer);
        ChatThread thread(qv::clock());
        thread.resize(900, 700);
        thread.show();
        QVERIFY(QTest::qWaitForWindowExposed(&thread));
        QVERIFY(openedAtTheEnd(thread, QStringLiteral("a"), 40));
        QScrollBar *bar = thread.scrollArea()->verticalScrollBar();
        QWidget *row = thread.rowWidget(QStringLiteral("msg:%1").arg(inAnswer ? 79 : 78));
        QVERIFY(row);
        QWidget *text = nullptr;
        if (inAnswer) {
            text = row->findChild<MarkdownBody *>();
        } else {
            for (QTextEdit *view : row->findChildren<QTextEdit *>())
                if (view->toPlainText() == QStringLiteral("Question 39?")) text = view;
        }
        QVERIFY(text);
        text->setFocus();
        const int atEnd = bar->value();
        QTest::keyClick(text, Qt::Key_PageUp);
        QTRY_VERIFY_WITH_TIMEOUT(bar->value() < atEnd, kWaitBoundMs);
        QVERIFY2(atEnd - bar->value() > thread.scrollArea()->viewport()->height() / 2, qPrintable(QString::number(bar->value())));
        const int pagedUp = bar->value();
        QTest::keyClick(text, Qt::Key_PageDown);
        QTRY_VERIFY_WITH_TIMEOUT(bar->value() > pagedUp, kWaitBoundMs);
        // Shift with the key stays in the text: it selects there.
        const int pagedDown = bar->value();
        QTest::keyClick(text, Qt::Key_PageUp, Qt::ShiftModifier);
        QCOMPARE(bar->value(), pagedDown);
    }

    // Scrolled into the middle of a long conversation, the bubbles in view are there at
    // once; those a viewport above and two below are made in the passes that follow,
    // and while they are measured what the user looks at stays where it is.
    void scrolledIntoALongConversation()
    {
        ChatThread thread(qv::clock());
        thread.resize(900, 700);
        thread.show();
        QVERIFY(QTest::qWaitForWindowExposed(&thread));
        thread.setInputs(conversation(QStringLiteral("a"), 300));
        thread.flush();
        QTRY_VERIFY_WITH_TIMEOUT(!thread.follow()->animating() && !thread.follow()->scrollPending() && !thread.settling(), kWaitBoundMs);
        QScrollBar *bar = thread.scrollArea()->verticalScrollBar();
        QWidget *viewport = thread.scrollArea()->viewport();
        const auto inView = [&] {
            QStringList keys;
            for (const QString &key : thread.rowKeys()) {
                QWidget *w = thread.rowWidget(key);
                if (w && !shownPart(thread, key).isEmpty()) keys << key;
            }
            return keys;
        };
        bar->setValue(bar->maximum() / 2);
        // Nothing in view waits for the rows made ahead: the layout the scroll asked for
        // places the rows that reach into it.
        thread.flush();
        QVERIFY(!thread.settling() || !inView().isEmpty());
        const QStringList shown = inView();
        QVERIFY(!shown.isEmpty());
        int covered = 0;
        for (const QString &key : shown) covered += shownPart(thread, key).height();
        QVERIFY2(covered > viewport->height() / 2, qPrintable(QString::number(covered)));
        const QString top = shown.first();
        const int topAt = thread.rowWidget(top)->mapTo(viewport, QPoint(0, 0)).y();
        QTRY_VERIFY_WITH_TIMEOUT(!thread.settling(), kWaitBoundMs);
        QCOMPARE(thread.rowWidget(top)->mapTo(viewport, QPoint(0, 0)).y(), topAt);
        // Made ahead: the rows just above and below the view.
        const QStringList keys = thread.rowKeys();
        const int first = int(keys.indexOf(top));
        QVERIFY(first > 0);
        QVERIFY(thread.rowWidget(keys.at(first - 1)));
        QVERIFY(thread.rowWidget(keys.at(int(keys.indexOf(inView().last())) + 1)));
        QVERIFY(thread.madeBubbles() <= ChatThread::kKeptBubbles);
    }

    // Bubbles made ahead of the view while the reader pauses move nothing on screen
    // (nothing in view is moved or painted again), and the next page up shows what was
    // right above the top of the view, the heights of the bubbles made ahead taken.
    void bubblesMadeAheadMoveNothingInView()
    {
        ChatThread thread(qv::clock());
        thread.resize(900, 700);
        thread.show();
        QVERIFY(QTest::qWaitForWindowExposed(&thread));
        // Answers whose height the estimate misses: long lines of short words.
        ThreadInputs in = conversation(QStringLiteral("a"), 200);
        for (int i = 1; i < in.messages.size(); i += 2)
            in.messages[i].content = QStringLiteral("Answer %1\n\n").arg(i) + QStringLiteral("a b c d e f g h ").repeated(40 + i % 7 * 20);
        thread.setInputs(in);
        thread.flush();
        QTRY_VERIFY_WITH_TIMEOUT(!thread.follow()->animating() && !thread.follow()->scrollPending() && !thread.settling(), kWaitBoundMs);
        QScrollBar *bar = thread.scrollArea()->verticalScrollBar();
        QWidget *viewport = thread.scrollArea()->viewport();
        bar->setValue(bar->maximum() / 2);
        thread.flush();
        // The bubbles made in view settle (what they posted themselves) and are painted.
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::sendPostedEvents();
            thread.flush();
        }
        viewport->repaint();
        struct Shown {
            QString key;
            QPointer<QWidget> widget;
            QRect geometry;
        };
        QList<Shown> shown;
        for (const QString &key : thread.rowKeys())
            if (!shownPart(thread, key).isEmpty()) shown.append({key, thread.rowWidget(key), thread.rowWidget(key)->geometry()});
        QVERIFY(!shown.isEmpty());
        const int value = bar->value();
        const int madeBefore = thread.madeBubbles();

        class PaintCount : public QObject {
        public:
            int paints = 0;
            bool eventFilter(QObject *, QEvent *e) override
            {
                paints += e->type() == QEvent::Paint ? 1 : 0;
                return false;
            }
        } count;
        thread.scrollArea()->widget()->installEventFilter(&count);
        QTRY_VERIFY_WITH_TIMEOUT(!thread.settling(), kWaitBoundMs);
        QCoreApplication::processEvents();
        QVERIFY(thread.madeBubbles() > madeBefore);
        QCOMPARE(bar->value(), value);
        for (const Shown &s : std::as_const(shown)) {
            QCOMPARE(thread.rowWidget(s.key), s.widget.data());
            QCOMPARE(s.widget->geometry(), s.geometry);
        }
        QCOMPARE(count.paints, 0);

        // A page up: the top of the view before it is a page below the top of the view now.
        const QWidget *top = shown.first().widget;
        const int topAt = top->mapTo(viewport, QPoint(0, 0)).y();
        bar->setValue(bar->value() - bar->pageStep());
        thread.flush();
        QCOMPARE(top->mapTo(viewport, QPoint(0, 0)).y(), topAt + bar->pageStep());
        // What the view shows is made and laid out edge to edge.
        QStringList keys = thread.rowKeys();
        int covered = 0, previousBottom = -1;
        for (const QString &key : keys) {
            const QRect part = shownPart(thread, key);
            if (part.isEmpty()) continue;
            if (previousBottom >= 0) QVERIFY2(part.top() > previousBottom && part.top() <= previousBottom + 12, qPrintable(key));
            previousBottom = part.bottom();
            covered += part.height();
        }
        QVERIFY2(covered > viewport->height() * 3 / 4, qPrintable(QString::number(covered)));
    }

    // A live run streaming below the messages while the thread follows the end: the
    // window shows what a fresh drawing of the thread shows (scrolling copies what is
    // on screen and a growing column paints only its new part; nothing stale stays).
    void liveRunOnScreenMatchesAFreshDrawing()
    {
        ChatThread thread(qv::clock());
        thread.resize(700, 500);
        thread.show();
        QVERIFY(QTest::qWaitForWindowExposed(&thread));
        ThreadInputs in = conversation(QStringLiteral("a"), 3);
        in.live = LiveTraceInputs{};
        in.live->working = true;
        EventLog &events = in.live->events;
        auto step = [&](const LoopEvent &e) {
            events << e;
            thread.setInputs(in);
            QTest::qWait(5);
        };
        for (int c = 0; c < 4; ++c) {
            step(LoopEvent(LoopKind::token, QStringLiteral("step ")));
            step(LoopEvent(LoopKind::action, QJsonObject{{QStringLiteral("name"), QStringLiteral("run_shell")},
                                                         {QStringLiteral("arguments"),
                                                          QJsonObject{{QStringLiteral("command"), QStringLiteral("make")}}}}));
            step(LoopEvent(LoopKind::observe, QJsonObject{{QStringLiteral("observation"), QStringLiteral("built")}}));
        }
        for (int i = 0; i < 60; ++i)
            step(LoopEvent(LoopKind::token, i % 9 == 8 ? QStringLiteral("line %1\n\n").arg(i) : QStringLiteral("word%1 ").arg(i)));
        QScrollBar *bar = thread.scrollArea()->verticalScrollBar();
        QTRY_VERIFY_WITH_TIMEOUT(!thread.follow()->animating() && !thread.follow()->scrollPending(), kWaitBoundMs);
        thread.flush();
        QTRY_COMPARE_WITH_TIMEOUT(bar->value(), bar->maximum(), kWaitBoundMs);
        auto *trace = qobject_cast<RunTrace *>(thread.rowWidget(QStringLiteral("live")));
        auto *stream = trace ? qobject_cast<LoopStream *>(trace->body()) : nullptr;
        QVERIFY(stream && stream->footer());
        auto *answer = qobject_cast<LiveAnswerView *>(stream->shownWidgets().last());
        QVERIFY(answer);
        // The caret and the footer's spinner move on their own: they are left out. The
        // last scroll's repaint may still be on its way to the screen: what is stale
        // stays so, what is only late is painted in a moment.
        QTRY_COMPARE_WITH_TIMEOUT(test::staleScreenPixels(thread, {answer->caret(), stream->footer()}), 0, kWaitBoundMs);
    }

    // The trace's label and its colour follow how the turn went.
    void traceLabels_data()
    {
        QTest::addColumn<bool>("working");
        QTest::addColumn<int>("steps");
        QTest::addColumn<int>("ended");  // -1 none, else TurnEnd
        QTest::addColumn<bool>("usedTool");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("colour");  // "muted" or #rrggbb
        QTest::addColumn<int>("held");        // RunTrace::Held
        const int no = int(RunTrace::Held::no), approval = int(RunTrace::Held::approval), answer = int(RunTrace::Held::answer);
        const int worked = int(TurnEnd::worked), failed = int(TurnEnd::failed), stopped = int(TurnEnd::stopped);
        QTest::newRow("working") << true << 3 << -1 << true << "Working…" << "muted" << no;
        QTest::newRow("answered from the conversation") << false << 0 << worked << false << "Answered from the conversation"
                                                        << "#6ee7b7" << no;
        QTest::newRow("no steps after a tool") << false << 0 << worked << true << "Worked · 0 steps" << "#6ee7b7" << no;
        QTest::newRow("failed one step") << false << 1 << failed << true << "Failed · 1 step" << "#fca5a5" << no;
        QTest::newRow("failed steps") << false << 4 << failed << true << "Failed · 4 steps" << "#fca5a5" << no;
        QTest::newRow("stopped one step") << false << 1 << stopped << true << "Stopped · 1 step" << "muted" << no;
        QTest::newRow("stopped no steps") << false << 0 << stopped << false << "Stopped · 0 steps" << "muted" << no;
        QTest::newRow("worked one step") << false << 1 << worked << true << "Worked · 1 step" << "#6ee7b7" << no;
        QTest::newRow("waiting on an approval") << false << 2 << -1 << true << "Worked · 2 steps" << "#6ee7b7" << no;
        QTest::newRow("not over, no steps") << false << 0 << -1 << false << "Worked · 0 steps" << "#6ee7b7" << no;
        QTest::newRow("held for an approval") << false << 2 << -1 << true << "Waiting for your approval · 2 steps" << "#fcd34d"
                                              << approval;
        QTest::newRow("held for an answer") << false << 1 << -1 << true << "Waiting for your answer · 1 step" << "#fcd34d" << answer;
        QTest::newRow("held, but over") << false << 1 << worked << true << "Worked · 1 step" << "#6ee7b7" << answer;
        QTest::newRow("held while working") << true << 1 << -1 << true << "Working…" << "muted" << approval;
    }
    void traceLabels()
    {
        QFETCH(bool, working);
        QFETCH(int, steps);
        QFETCH(int, ended);
        QFETCH(bool, usedTool);
        QFETCH(QString, label);
        QFETCH(QString, colour);
        QFETCH(int, held);
        RunTrace::Inputs in;
        in.held = RunTrace::Held(held);
        in.working = working;
        in.steps = steps;
        if (ended >= 0) in.ended = TurnEnd(ended);
        in.usedTool = usedTool;
        RunTrace trace(in, [](QWidget *parent) { return new QWidget(parent); });
        QCOMPARE(trace.labelText(), label);
        const QColor expected = colour == QLatin1String("muted") ? AppTheme::color(AppTheme::qv().muted) : QColor(colour);
        QCOMPARE(trace.labelColour().rgb(), expected.rgb());
    }

    // The coloured trace labels read on both grounds (small text: at least 4.5:1),
    // as the theme gives them and as they are painted, and a live switch of theme
    // repaints them in the new theme's shade; the dark theme keeps its own shades.
    void traceLabelsReadOnBothGrounds_data()
    {
        QTest::addColumn<int>("ended");  // -1 none, else TurnEnd
        QTest::addColumn<int>("held");
        QTest::addColumn<QString>("dark");
        QTest::newRow("worked") << int(TurnEnd::worked) << int(RunTrace::Held::no) << "#6ee7b7";
        QTest::newRow("waiting for an approval") << -1 << int(RunTrace::Held::approval) << "#fcd34d";
        QTest::newRow("failed") << int(TurnEnd::failed) << int(RunTrace::Held::no) << "#fca5a5";
    }
    void traceLabelsReadOnBothGrounds()
    {
        QFETCH(int, ended);
        QFETCH(int, held);
        QFETCH(QString, dark);
        RunTrace::Inputs in;
        in.steps = 3;
        in.usedTool = true;
        in.held = RunTrace::Held(held);
        if (ended >= 0) in.ended = TurnEnd(ended);
        RunTrace trace(in, [](QWidget *parent) { return new QWidget(parent); });
        trace.resize(400, trace.heightForWidth(400));
        for (bool isDark : {false, true, false}) {
            const ThemeColors theme = isDark ? buildDarkTheme() : buildLightTheme();
            AppTheme::instance().apply(theme, false);
            const QColor ground = toQColor(theme.background);
            if (isDark) QCOMPARE(trace.labelColour().rgb(), QColor(dark).rgb());
            QVERIFY2(contrast(trace.labelColour(), ground) >= 4.5,
                     qPrintable(QStringLiteral("%1 on %2: %3").arg(trace.labelColour().name(), ground.name()).arg(contrast(trace.labelColour(), ground))));
            // What is painted: the label's strokes over the page's ground.
            QImage shot(trace.header()->size(), QImage::Format_ARGB32);
            shot.fill(ground);
            trace.header()->render(&shot, {}, {}, QWidget::DrawChildren);
            double best = 1;
            for (int y = 0; y < shot.height(); ++y)
                for (int x = 22; x < shot.width(); ++x) best = std::max(best, contrast(shot.pixelColor(x, y), ground));
            QVERIFY2(best >= 4.5, qPrintable(QStringLiteral("painted at %1:1").arg(best)));
        }
        AppTheme::instance().apply(buildDarkTheme(), false);
    }

    // A user's message with pictures stands on one side, the end of the line: its
    // thumbnails and its text box end at the same edge, in both directions and for
    // text of either direction.
    void aUserMessageWithPicturesStandsOnOneSide_data()
    {
        QTest::addColumn<bool>("rtl");
        QTest::addColumn<QString>("text");
        QTest::newRow("english window") << false << "look at this picture please";
        QTest::newRow("english window, arabic text") << false << "انظر إلى هذه الصورة من فضلك";
        QTest::newRow("arabic window, arabic text") << true << "انظر إلى هذه الصورة من فضلك";
        QTest::newRow("arabic window, english text") << true << "look at this picture please";
    }
    void aUserMessageWithPicturesStandsOnOneSide()
    {
        QFETCH(bool, rtl);
        QFETCH(QString, text);
        QImage picture(40, 40, QImage::Format_RGB32);
        picture.fill(Qt::blue);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "PNG");
        ChatMessage message;
        message.content = text;
        message.images = QStringList{QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64())};
        ChatThread thread(qv::clock());
        thread.setLayoutDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
        thread.resize(900, 700);
        thread.show();
        QVERIFY(QTest::qWaitForWindowExposed(&thread));
        ThreadInputs in;
        in.chatId = QStringLiteral("pictures");
        in.messages = {message};
        thread.setInputs(in);
        thread.flush();
        QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<MessageBubble *>(thread.rowWidget(QStringLiteral("msg:0"))), kWaitBoundMs);
        auto *bubble = qobject_cast<MessageBubble *>(thread.rowWidget(QStringLiteral("msg:0")));
        QWidget *viewport = thread.scrollArea()->viewport();
        const auto oneSide = [&](bool rightToLeft) {
            thread.flush();
            if (bubble->thumbnails().size() != 1) return QStringLiteral("no thumbnail");
            QWidget *picture = bubble->thumbnails().first();
            bubble->layout()->activate();
            picture->parentWidget()->layout()->activate();
            const QRect thumb(picture->mapTo(viewport, QPoint(0, 0)), picture->size());
            const QRect box(bubble->textBox()->mapTo(viewport, QPoint(0, 0)), bubble->textBox()->size());
            const QRect row(bubble->mapTo(viewport, QPoint(0, 0)), bubble->size());
            const bool ok = rightToLeft ? thumb.left() == row.left() && box.left() == row.left()
                                        : thumb.right() == row.right() && box.right() == row.right();
            return ok ? QString()
                      : QStringLiteral("row %1..%2, pictures %3..%4, text %5..%6")
                            .arg(row.left()).arg(row.right()).arg(thumb.left()).arg(thumb.right()).arg(box.left()).arg(box.right());
        };
        QString problem = oneSide(rtl);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        // A live switch of language turns the whole message to the other side.
        thread.setLayoutDirection(rtl ? Qt::LeftToRight : Qt::RightToLeft);
        // (once the rebuilt message is laid out, on a coming pass of the event loop)
        QTRY_VERIFY2_WITH_TIMEOUT((problem = oneSide(!rtl)).isEmpty(), qPrintable(problem), kWaitBoundMs);
    }

    // A long message of the user's (100 KB, 1,362 lines) is folded to its start with
    // a control that names what is left; pressing it shows all of it, to the last
    // line, drawn in views none of which grows too tall to draw; a word longer than
    // the line wraps inside the box instead of running past its edge.
    void aLongMessageShowsAllOfItself()
    {
        const QString word(200, QLatin1Char('w'));
        QStringList lines;
        for (int i = 0; i < 1362; ++i)
            lines << QStringLiteral("line %1 of the pasted log: the build step printed this and went on to the next").arg(i);
        lines[5] = QStringLiteral("a long word: ") + word;
        lines.last() = QStringLiteral("THE LAST LINE");
        ChatMessage message;
        message.content = lines.join(QLatin1Char('\n'));
        QVERIFY(message.content.size() > 100000);
        MessageBubble bubble(qv::clock(), message, {}, {});
        bubble.resize(820, bubble.heightForWidth(820));
        bubble.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bubble));
        const auto shownText = [&bubble] {
            QStringList parts;
            for (QTextEdit *piece : bubble.findChildren<QTextEdit *>(QStringLiteral("user-text-piece")))
                parts << piece->toPlainText();
            return parts.join(QLatin1Char('\n'));
        };
        auto *fold = bubble.findChild<QPushButton *>(QStringLiteral("user-text-fold"));
        QVERIFY2(fold, "a long message has no control to show the rest");
        QVERIFY(fold->isVisible());
        QCOMPARE(fold->text(), QStringLiteral("Show the whole message (1362 lines)"));
        QVERIFY(shownText().size() < 5000);
        QVERIFY(message.content.startsWith(shownText()));
        // Folded, it ends at a line's end.
        QVERIFY(message.content.at(shownText().size()) == QLatin1Char('\n'));
        // Once laid out (a coming pass of the event loop), each view is as high as its
        // text at its width: nothing of it is cut.
        QList<QTextEdit *> pieces;
        const auto laidOut = [&] {
            pieces = bubble.findChildren<QTextEdit *>(QStringLiteral("user-text-piece"));
            bubble.resize(820, bubble.heightForWidth(820));
            for (QTextEdit *piece : pieces) {
                if (piece->width() < 300) return QStringLiteral("a view %1 wide").arg(piece->width());
                piece->document()->setTextWidth(piece->viewport()->width());
                const int needed = int(piece->document()->size().height());
                if (piece->height() < needed) return QStringLiteral("a view %1 high for %2").arg(piece->height()).arg(needed);
                if (piece->height() >= 16000) return QStringLiteral("a view %1 high").arg(piece->height());
            }
            return QString();
        };
        QString problem;
        QTRY_VERIFY2_WITH_TIMEOUT((problem = laidOut()).isEmpty(), qPrintable(problem), kWaitBoundMs);
        // The control speaks the window's language, also after a switch.
        setCurrentLanguage(QStringLiteral("ar"));
        QEvent change(QEvent::LanguageChange);
        QCoreApplication::sendEvent(bubble.textBox(), &change);
        setCurrentLanguage(QStringLiteral("en"));
        QCOMPARE(fold->text(), trIn(QStringLiteral("ar"), QStringLiteral("user_text_more"), {TrArg(QStringLiteral("n"), 1362)}));
        QCoreApplication::sendEvent(bubble.textBox(), &change);
        QTest::mouseClick(fold, Qt::LeftButton);
        bubble.resize(820, bubble.heightForWidth(820));
        QCOMPARE(shownText(), message.content);
        QCOMPARE(fold->text(), QStringLiteral("Show less"));
        QTRY_VERIFY2_WITH_TIMEOUT((problem = laidOut()).isEmpty(), qPrintable(problem), kWaitBoundMs);
        QVERIFY(pieces.size() > 1);
        // The last line is drawn: ink in the last view's bottom line.
        QTextEdit *last = pieces.last();
        QVERIFY(last->toPlainText().endsWith(QStringLiteral("THE LAST LINE")));
        const QImage shot = last->viewport()->grab().toImage();
        const QColor ground = AppTheme::color(AppTheme::qv().bubble);
        bool ink = false;
        for (int y = std::max(0, shot.height() - 22); y < shot.height() && !ink; ++y)
            for (int x = 0; x < shot.width() && !ink; ++x) ink = contrast(shot.pixelColor(x, y), ground) > 3;
        QVERIFY2(ink, "the last line is not drawn");
        // The long word wraps within the box.
        QTextEdit *first = pieces.first();
        const QTextBlock block = first->document()->findBlockByNumber(5);
        QVERIFY(block.text().endsWith(word));
        QVERIFY2(block.layout()->lineCount() > 1, "the long word is not wrapped");
        for (int i = 0; i < block.layout()->lineCount(); ++i)
            QVERIFY(block.layout()->lineAt(i).naturalTextWidth() <= first->viewport()->width() + 1);
        QVERIFY(bubble.textBox()->width() <= MessageBubble::kUserMaxWidth);
        // Folded again, the start is shown and the control is there to open it.
        QTest::mouseClick(fold, Qt::LeftButton);
        QVERIFY(shownText().size() < 5000);
        QCOMPARE(fold->text(), QStringLiteral("Show the whole message (1362 lines)"));
    }

    // A short message has no control and shows as one view.
    void aShortMessageIsNotFolded()
    {
        ChatMessage message;
        message.content = QStringLiteral("Fix the failing test, please.\nIt is in tests/ui.");
        MessageBubble bubble(qv::clock(), message, {}, {});
        QVERIFY(!bubble.findChild<QPushButton *>(QStringLiteral("user-text-fold")));
        const QList<QTextEdit *> pieces = bubble.findChildren<QTextEdit *>(QStringLiteral("user-text-piece"));
        QCOMPARE(pieces.size(), 1);
        QCOMPARE(pieces.first()->toPlainText(), message.content);
        QVERIFY(pieces.first()->isReadOnly());
        QVERIFY(pieces.first()->textInteractionFlags() & Qt::TextSelectableByMouse);
    }

    // What the user chose while the run was held stays in sight under the folded
    // trace, in the window's language.
    void choicesShowUnderAFoldedTrace()
    {
        RunTrace::Inputs in;
        in.ended = TurnEnd::worked;
        in.choices = {loopEventFrom(QStringLiteral("think"), QStringLiteral("a thought")),
                      LoopEvent(LoopKind::approvalGiven,
                                QJsonObject{{"calls", QJsonArray{QJsonObject{{"name", "run_shell"}, {"approved", false}},
                                                                 QJsonObject{{"name", "read_file"}, {"approved", true}}}}}),
                      LoopEvent(LoopKind::question, QJsonObject{{"question", "Which?"}, {"answered", "Table"}}),
                      LoopEvent(LoopKind::question, QJsonObject{{"question", "Not answered"}})};
        RunTrace trace(in, [](QWidget *parent) { return new QWidget(parent); });
        auto *choices = trace.findChild<QLabel *>(QStringLiteral("trace-choices"));
        QVERIFY(choices && !choices->isHidden());
        QCOMPARE(choices->text(), QStringLiteral("You approved: read_file\nYou declined: run_shell\nYou answered: Table"));
        trace.setOpen(true);
        QVERIFY(choices->isHidden());  // the open trace shows them in its body
        trace.setOpen(false);
        setCurrentLanguage(QStringLiteral("ar"));
        QEvent change(QEvent::LanguageChange);
        QCoreApplication::sendEvent(&trace, &change);
        setCurrentLanguage(QStringLiteral("en"));
        QVERIFY2(choices->text().startsWith(QStringLiteral("وافقت على: read_file")), qPrintable(choices->text()));
    }

    // Kept turns stand just before the message at their index; one whose index lies
    // beyond the visible messages goes after the last of them (before the live
    // trace and a held-back answer); a stopped one adds its marker, after the
    // turn's last message when that is a notice or answer the turn stored; one that
    // ended on its end line keeps the line, without Run again, under its trace.
    void keptTurnsArePlaced_data()
    {
        QTest::addColumn<bool>("holdBack");
        QTest::addColumn<QStringList>("keys");
        QTest::newRow("all visible") << false
                                     << QStringList{"kept:3@0:stop", "msg:0", "kept:r1@1", "kept:r4@1", "msg:1",
                                                    "kept:r4@1:stop", "msg:2", "kept:r2@3", "kept:r2@3:end", "msg:3", "kept:r3@9",
                                                    "kept:r3@9:stop", "live"};
        QTest::newRow("last answer held back")
            << true
            << QStringList{"kept:3@0:stop", "msg:0", "kept:r1@1", "kept:r4@1", "msg:1", "kept:r4@1:stop", "msg:2",
                           "kept:r2@3", "kept:r2@3:end", "kept:r3@9", "kept:r3@9:stop", "live", "msg:3"};
    }
    void keptTurnsArePlaced()
    {
        QFETCH(bool, holdBack);
        QFETCH(QStringList, keys);
        ChatThread thread(qv::clock());
        thread.resize(700, 900);
        ThreadInputs in = conversation(QStringLiteral("c1"), 2);
        const QList<LoopEvent> events{loopEventFrom(QStringLiteral("action"), QJsonObject{{"tool", "list_dir"}})};
        const auto kept = [&](std::optional<QString> runId, int after, TurnEnd end, bool withEvents) {
            KeptTurn k;
            k.runId = runId;
            k.after = after;
            k.end = end;
            if (withEvents) k.events = events;
            return k;
        };
        in.kept = {kept(QStringLiteral("r1"), 1, TurnEnd::worked, true), kept(QStringLiteral("r2"), 3, TurnEnd::failed, true),
                   kept(QStringLiteral("r3"), 9, TurnEnd::stopped, true), kept(std::nullopt, 0, TurnEnd::stopped, false),
                   kept(QStringLiteral("r4"), 1, TurnEnd::stopped, true)};
        in.kept.last().markAfter = 2;
        in.kept[1].endLine = GiveUp::lost;
        in.holdBackAnswer = holdBack;
        LiveTraceInputs live;
        live.working = true;
        in.live = live;
        thread.setInputs(in);
        QCOMPARE(thread.rowKeys(), keys);
        auto *line = qobject_cast<RideOutLine *>(thread.rowWidget(QStringLiteral("kept:r2@3:end")));
        QVERIFY(line);
        QCOMPARE(line->text(), qv::tr(QStringLiteral("ride_out_lost")));
        QVERIFY(!line->showsRunAgain());
    }

    // A follow-up the trace shows is not drawn again as a bubble of its own.
    void followupsInATraceHaveNoBubble()
    {
        ChatThread thread(qv::clock());
        ThreadInputs in = conversation(QStringLiteral("c1"), 1);
        ChatMessage followup;
        followup.content = QStringLiteral("also the docs");
        followup.clientTurnId = QStringLiteral("ct-b");
        ChatMessage typed;
        typed.content = QStringLiteral("next");
        typed.clientTurnId = QStringLiteral("ct-c");
        in.messages << followup << typed;
        in.followupsInTrace = {QStringLiteral("ct-b")};
        thread.setInputs(in);
        QCOMPARE(thread.rowKeys(), (QStringList{"msg:0", "msg:1", "msg:3"}));
        in.followupsInTrace.clear();
        thread.setInputs(in);
        QCOMPARE(thread.rowKeys(), (QStringList{"msg:0", "msg:1", "msg:2", "msg:3"}));
    }
};

QTEST_MAIN(TestChatThread)
#include "tst_chat_thread.moc"
