// The chat thread over long conversations: bubbles made only near the viewport,
// and the end of the conversation shown after the forced scroll to the end.

#include "platform/clock.h"
#include "ui/chat/chat_thread.h"
#include "ui/chat/message_bubble.h"
#include "ui/run/live_footer.h"
#include "ui/run/live_row_views.h"
#include "ui/run/loop_stream.h"
#include "ui/run/follow_scroll.h"
#include "ui/widgets/qv_theme.h"
#include "support/screen_match.h"

#include <QJsonObject>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

using namespace qv;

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
            thread.setInputs(conversation(id, answers));
            thread.flush();
            thread.scrollToEnd(true);
            QScrollBar *bar = thread.scrollArea()->verticalScrollBar();
            QTRY_VERIFY_WITH_TIMEOUT(!thread.follow()->animating() && !thread.follow()->scrollPending() &&
                                         bar->value() == bar->maximum(),
                                     5000);
            thread.flush();
            const QString last = QStringLiteral("msg:%1").arg(2 * answers - 1);
            const QRect shown = shownPart(thread, last);
            QVERIFY2(shown.height() > 100, qPrintable(QStringLiteral("%1: %2 px of the last answer shown").arg(id).arg(shown.height())));
            QVERIFY(shown.bottom() <= thread.scrollArea()->viewport()->height());
            QVERIFY2(thread.madeBubbles() <= std::min(2 * answers, 24), qPrintable(QString::number(thread.madeBubbles())));
        }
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
        QList<LoopEvent> &events = in.live->events;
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
        QTRY_VERIFY_WITH_TIMEOUT(!thread.follow()->animating() && !thread.follow()->scrollPending(), 20000);
        thread.flush();
        QTRY_COMPARE_WITH_TIMEOUT(bar->value(), bar->maximum(), 20000);
        auto *trace = qobject_cast<RunTrace *>(thread.rowWidget(QStringLiteral("live")));
        auto *stream = trace ? qobject_cast<LoopStream *>(trace->body()) : nullptr;
        QVERIFY(stream && stream->footer());
        auto *answer = qobject_cast<LiveAnswerView *>(stream->shownWidgets().last());
        QVERIFY(answer);
        // The caret and the footer's spinner move on their own: they are left out.
        QCOMPARE(test::staleScreenPixels(thread, {answer->caret(), stream->footer()}), 0);
    }
};

QTEST_MAIN(TestChatThread)
#include "tst_chat_thread.moc"
