/*
 * Feeds hand-written lists of loop events to a LoopStream panel and checks the rows, headings,
 * cards, answer view and footer it builds from them. A test usually makes the panel from a list,
 * appends to that list, passes the whole of it to setEvents and calls flush, which draws at once
 * instead of waiting for the pending drawing. Widgets are then looked up by row key or read in
 * display order, and pointers held from before tell reuse from rebuilding. Several tests compare a
 * panel grown step by step with one made at once from the same events. Language and theme are
 * shared by the process, so they are reset before each test.
 */
#include "i18n/tr.h"
#include "platform/clock.h"
#include "support/wait_bound.h"
#include "ui/run/answer_markdown.h"
#include "ui/run/follow_scroll.h"
#include "ui/run/live_footer.h"
#include "ui/run/live_row_views.h"
#include "ui/run/loop_stream.h"
#include "ui/run/output_card.h"
#include "ui/widgets/qv_theme.h"
#include "support/json_literal.h"
#include "support/screen_match.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QRandomGenerator>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

using namespace qv;
using qv::test::jsonValue;
using qv::test::kWaitBoundMs;

namespace {
// The payload is written with single quotes so that it needs no escaping inside a C++ string;
// jsonValue turns it into a JSON value.
LoopEvent ev(LoopKind kind, const char *json) { return LoopEvent(kind, jsonValue(json)); }
// Answer text is taken as it stands, not parsed, so newlines and markdown marks reach the panel
// unchanged.
LoopEvent tok(const QString &t) { return LoopEvent(LoopKind::token, t); }

// Picks the widgets of one type by casting each shown widget; the others cast to null and are
// skipped. The result keeps the panel's order, so an index into it is the position among rows of
// that type.
template <typename T>
QList<T *> shownOf(const LoopStream &s)
{
    QList<T *> out;
    for (QWidget *w : s.shownWidgets())
        if (auto *t = qobject_cast<T *>(w)) out << t;
    return out;
}


// What the panel shows, row by row: each widget's kind and text.
QStringList shownRows(const LoopStream &s)
{
    // Two panels count as equal when these lists are equal, so a line carries the kind as well as
    // the text. For a card it also holds the result and the ok flag, printed as 0 or 1; a card
    // with no observation yet gives empty text there.
    QStringList out;
    for (QWidget *w : s.shownWidgets()) {
        if (auto *h = qobject_cast<PhaseHeading *>(w)) out << QStringLiteral("heading ") + h->label();
        else if (auto *c = qobject_cast<OutputCard *>(w))
            out << QStringLiteral("card %1 %2 %3 %4").arg(c->labelText(), c->targetText(), c->card().observation.value_or(QString()))
                       .arg(c->card().ok);
        else if (auto *r = qobject_cast<LiveRowView *>(w)) out << QString::fromLatin1(w->metaObject()->className()) + u' ' + r->shownText();
        else if (auto *f = qobject_cast<FollowupTaken *>(w)) out << QStringLiteral("followup ") + f->shownText();
        else out << QString::fromLatin1(w->metaObject()->className());
    }
    return out;
}

}  // namespace

// The private slots are the tests: QtTest finds them through the meta-object and runs them in
// order of declaration. A slot ending in _data supplies the rows for the test of the same name,
// which then runs once a row.
class TestLoopStream : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A phase heading's rule is seen on both grounds: its pixels stand apart from
    // the ground they are drawn on.
    void phaseRuleIsSeen_data()
    {
        QTest::addColumn<bool>("dark");
        // The phase travels as a plain int, which QtTest can store without registering the enum,
        // and is cast back in the test.
        QTest::addColumn<int>("phase");
        QTest::newRow("light, working") << false << int(LivePhase::working);
        QTest::newRow("light, reasoning") << false << int(LivePhase::reasoning);
        QTest::newRow("dark, answer") << true << int(LivePhase::answer);
        QTest::newRow("dark, review") << true << int(LivePhase::review);
    }
    void phaseRuleIsSeen()
    {
        QFETCH(bool, dark);
        QFETCH(int, phase);
        // The theme goes in before the heading is made, so that the heading and the ground colour
        // read below come from the same theme.
        AppTheme::instance().apply(dark ? buildDarkTheme() : buildLightTheme(), false);
        PhaseHeading heading(static_cast<LivePhase>(phase));
        heading.resize(400, heading.sizeHint().height());
        const QColor ground = toQColor(AppTheme::colors().background);
        QImage image(heading.size(), QImage::Format_ARGB32);
        // The image starts out filled with the ground colour, so a pixel the heading leaves alone
        // differs from it by zero.
        image.fill(ground);
        // DrawChildren without DrawWindowBackground keeps the heading's own background out of the
        // picture; what differs from the fill is what the heading really drew.
        heading.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        // The right-most column is the rule's alone (the label sits on the left).
        int strongest = 0;
        // For the 400 pixel heading this is column 396. The loop goes down its whole height, so
        // the test does not depend on where the rule lies vertically.
        const int x = image.width() - 4;
        for (int y = 0; y < image.height(); ++y) {
            const QColor c = image.pixelColor(x, y);
            // The difference is the sum over the three channels, and the strongest pixel counts. A
            // ground of 250, 250, 250 and a rule of 230, 230, 230 would give 20 + 20 + 20 = 60,
            // which just passes.
            strongest = std::max(strongest, std::abs(c.red() - ground.red()) + std::abs(c.green() - ground.green()) +
                                                std::abs(c.blue() - ground.blue()));
        }
        // The light theme is put back before the check, because a failing QVERIFY2 returns from
        // the function at once.
        AppTheme::instance().apply(buildLightTheme(), false);
        QVERIFY2(strongest >= 60, qPrintable(QStringLiteral("the rule differs from the ground by %1").arg(strongest)));
    }

    // QtTest calls this before each test and before each data row, so a test that fails halfway in
    // Arabic or in the dark theme does not change the next one.
    void init()
    {
        setCurrentLanguage(QStringLiteral("en"));
        AppTheme::instance().apply(buildLightTheme(), false);
    }

    void emptyPanelHasOnlyItsMargin()
    {
        LoopStream s(qv::clock());
        s.resize(500, 10);
        QVERIFY(s.shownWidgets().isEmpty());
        QVERIFY(!s.footer());
        // With no rows and no footer the height hint is made up of the panel's margins alone.
        QCOMPARE(s.sizeHint().height(), 24);
    }

    void rowsHeadingsAndFooter()
    {
        LoopStream s(qv::clock(), {ev(LoopKind::think, "'a'"), ev(LoopKind::say, "'b'"), ev(LoopKind::think, "'c'"),
                      ev(LoopKind::error, "{'error': 'x', 'error_id': 'E-1'}")},
                     true);
        s.resize(600, 400);
        s.show();
        const auto headings = shownOf<PhaseHeading>(s);
        // The phase changes at each of the four events, and each change opens a heading. Had two
        // neighbours shared a phase, there would be fewer headings than rows.
        QCOMPARE(headings.size(), 4);
        QCOMPARE(headings[0]->label(), QStringLiteral("REASONING"));
        QCOMPARE(headings[1]->label(), QStringLiteral("WORKING"));
        // Four headings and four rows make eight: the footer is not counted among the shown
        // widgets and is asked for separately.
        QCOMPARE(s.shownWidgets().size(), 8);
        QVERIFY(s.footer() && s.footer()->isVisibleTo(&s));
        QCOMPARE(s.layout()->itemAt(s.layout()->count() - 1)->widget(), s.footer());  // it closes the panel
        // A row key is the kind, the position in the event list of the event the row began with,
        // and a third number that is 1 for the cards looked up here and -1 for other rows. The
        // error is the fourth event, hence 3.
        auto *error = qobject_cast<EventRowView *>(s.rowWidget({QStringLiteral("error"), 3, -1}));
        QVERIFY(error && error->chip());
        QCOMPARE(error->chip()->text(), QStringLiteral("E-1"));
        QCOMPARE(error->chip()->textFormat(), Qt::PlainText);
        QVERIFY(error->chip()->textInteractionFlags() & Qt::TextSelectableByMouse);
        QVERIFY(error->chip()->toolTip().startsWith(QStringLiteral("Quote an error id")));
        s.setLive(false);
        // A change of the live state is drawn like a change of events; without the flush the
        // footer could still be there when it is checked.
        s.flush();
        QVERIFY(!s.footer());
    }

    void unchangedRowsAreReusedAndCardsKeepTheirState()
    {
        QList<LoopEvent> events{ev(LoopKind::think, "{'text': 'plan', 'ms': 1200}"),
                                ev(LoopKind::action, "{'name': 'run_shell', 'arguments': {'command': 'ls'}}"),
                                ev(LoopKind::observe, "{'observation': 'a\\nb'}")};
        LoopStream s(qv::clock(), events, true);
        s.resize(600, 400);
        s.show();
        // The pointers are kept to be compared after the next drawing: the same pointer means the
        // widget itself was kept, with the state it holds.
        QWidget *thought = s.rowWidget({QStringLiteral("think"), 0, -1});
        auto *card = qobject_cast<OutputCard *>(s.rowWidget({QStringLiteral("card"), 1, 1}));
        QVERIFY(thought && card);
        QVERIFY(!card->isOpen());
        // The card is opened by hand because it starts closed; a rebuilt card would fall back to
        // closed and give the loss away.
        card->toggle();
        QVERIFY(card->isOpen());
        events << ev(LoopKind::action, "{'name': 'read_file', 'arguments': {'path': 'x'}}")
               << ev(LoopKind::observe, "{'observation': 'ERROR: gone'}") << tok(QStringLiteral("Done"));
        // The list handed over is the whole run so far, not just the new events. The old ones keep
        // their positions, and so the keys of their rows stay valid.
        s.setEvents(events);
        s.flush();
        QCOMPARE(s.rowWidget({QStringLiteral("think"), 0, -1}), thought);
        QCOMPARE(s.rowWidget({QStringLiteral("card"), 1, 1}), card);
        QVERIFY(card->isOpen());
        // The second call is event 3, after the thought, the first call and its result.
        auto *second = qobject_cast<OutputCard *>(s.rowWidget({QStringLiteral("card"), 3, 1}));
        QVERIFY(second);
        // The call is taken as failed from the start of its observation text, \"ERROR:\"; the
        // event carries no separate flag.
        QVERIFY(!second->card().ok);
        QVERIFY(second->isOpen());  // a failed card starts open
    }

    // A call the user declined is drawn as the live card showed it when the user
    // declined it: closed, its one line saying so, also when the whole trace is
    // drawn at once (after a restart).
    void aDeclinedCardStartsClosedWithItsLine()
    {
        const QList<LoopEvent> events{ev(LoopKind::action, "{'name': 'write_file', 'arguments': {'path': 'n.md'}}"),
                                      ev(LoopKind::observe, "{'observation': 'BLOCKED: you declined write_file'}")};
        LoopStream s(qv::clock(), events);
        auto *card = qobject_cast<OutputCard *>(s.rowWidget({QStringLiteral("card"), 0, 1}));
        QVERIFY(card && !card->card().ok);
        // The card is not ok and yet starts closed, unlike one whose result begins with \"ERROR:\"
        // and which is first drawn with that result.
        QVERIFY(!card->isOpen());
        QCOMPARE(card->firstLineText(), QStringLiteral("BLOCKED: you declined write_file"));
    }

    void cardRedrawnInPlaceWhenItsObservationArrives()
    {
        QList<LoopEvent> events{ev(LoopKind::action, "{'name': 'run_shell', 'arguments': {'command': 'ls'}}")};
        LoopStream s(qv::clock(), events);
        // The constructor has already drawn the events it was given, so the row can be looked up
        // without a flush.
        auto *card = qobject_cast<OutputCard *>(s.rowWidget({QStringLiteral("card"), 0, 1}));
        // Without an observation the card has nothing to unfold, so it cannot be opened yet.
        QVERIFY(card && !card->canOpen());
        events << ev(LoopKind::observe, "{'observation': 'ERROR: denied'}");
        s.setEvents(events);
        s.flush();
        // The result belongs to the row of its call and adds no row of its own: the key still
        // names event 0, and the widget is the same one.
        QCOMPARE(s.rowWidget({QStringLiteral("card"), 0, 1}), card);
        QVERIFY(!card->card().ok);
        QVERIFY(!card->isOpen());  // first drawn closed: stays closed
    }

    // Once the run is over, a call no result came for is not drawn as one that went
    // well: it says it has none. While the run works it is just under way; a call
    // with a result (an empty one too) or a failed one has no such tag.
    void aCallWithoutResultSaysSoOnceTheRunIsOver()
    {
        QList<LoopEvent> events{ev(LoopKind::action, "{'name': 'list_dir', 'arguments': {'path': '.'}}"),
                                ev(LoopKind::observe, "{'tool': 'list_dir', 'observation': ''}"),
                                ev(LoopKind::action, "{'name': 'read_file', 'arguments': {'path': 'a'}}"),
                                ev(LoopKind::observe, "{'tool': 'read_file', 'observation': 'ERROR: gone'}"),
                                ev(LoopKind::action, "{'name': 'run_shell', 'arguments': {'command': 'make'}}")};
        LoopStream s(qv::clock(), events, true);
        // Gives one entry a card, the tool name where the tag shows and an empty string elsewhere,
        // so a failed comparison tells which card was wrong.
        const auto tagged = [&s] {
            QStringList out;
            for (OutputCard *c : shownOf<OutputCard>(s)) out << (c->showsNoResultTag() ? c->card().tool : QString());
            return out;
        };
        QCOMPARE(shownOf<OutputCard>(s).size(), 3);
        // While the run is live even the third call, which has no result, goes untagged.
        QCOMPARE(tagged(), (QStringList{QString(), QString(), QString()}));
        s.setLive(false);
        s.flush();
        // The first call's observation is an empty string, which is still a result; what counts is
        // whether an observation came, not whether it has text.
        QCOMPARE(tagged(), (QStringList{QString(), QString(), QStringLiteral("run_shell")}));
        QCOMPARE(shownOf<OutputCard>(s).last()->noResultTagText(), QStringLiteral("NO RESULT"));
    }

    void updatesAreCoalescedToOneAFrame()
    {
        LoopStream s(qv::clock(), {}, true);
        // The constructor may have drawn already, so drawings are counted from here and not from
        // zero.
        const int before = s.drawings();
        QList<LoopEvent> events;
        // The loop never returns to the event loop, so the fifty updates can do no more than leave
        // one drawing pending.
        for (int i = 0; i < 50; ++i) {
            events << tok(QStringLiteral("w%1 ").arg(i));
            s.setEvents(events);
        }
        QVERIFY(s.drawPending());
        QCOMPARE(s.drawings(), before);
        // The QTRY macros run the event loop while they wait, and that is what lets the pending
        // drawing happen.
        QTRY_VERIFY_WITH_TIMEOUT(!s.drawPending(), kWaitBoundMs);
        QCOMPARE(s.drawings(), before + 1);
        // Tokens that follow one another join into a single answer row, so fifty of them make one
        // row.
        QCOMPARE(s.rows().size(), 1);
        // A second change right after a drawing waits for the rest of the frame.
        events << tok(QStringLiteral("more"));
        s.setEvents(events);
        QVERIFY(s.drawPending());
        QTRY_COMPARE_WITH_TIMEOUT(s.drawings(), before + 2, kWaitBoundMs);
    }

    // The caret follows the answer only while it streams in: the turn's end (a stop
    // too) or a later step closes it.
    void theCaretShowsOnlyWhileTheAnswerStreams()
    {
        QList<LoopEvent> events{tok(QStringLiteral("Part of the answer"))};
        LoopStream s(qv::clock(), events, true);
        s.resize(600, 400);
        s.show();
        auto *answer = qobject_cast<LiveAnswerView *>(s.rowWidget({QStringLiteral("answer"), 0, -1}));
        QVERIFY(answer);
        // isVisibleTo asks whether the caret would show if the answer did, so the check does not
        // depend on the window having reached the screen.
        QVERIFY(answer->caret()->isVisibleTo(answer));
        s.setLive(false);
        s.flush();
        QVERIFY(!answer->caret()->isVisibleTo(answer));
        // Going live again brings the caret back without any new event: it depends on the live
        // state as well as on the answer being the last step.
        s.setLive(true);
        s.flush();
        QVERIFY(answer->caret()->isVisibleTo(answer));
        events << ev(LoopKind::action, "[{'name': 'run_shell', 'arguments': {'command': 'ls'}}]");
        s.setEvents(events);
        s.flush();
        // The call may have taken the answer's row away, so the old pointer is not used. The
        // search covers whatever answer views the panel still holds, and having none is fine too.
        for (LiveAnswerView *shown : s.findChildren<LiveAnswerView *>()) QVERIFY(!shown->caret()->isVisibleTo(shown));
    }

    void streamingAnswerLaysOutOnlyTheGrowingBlock()
    {
        // The two tokens join to a title, a paragraph and \"Second para\" followed by \"ta\". The
        // unfinished last line is kept apart as the tail, which leaves three blocks, each rendered
        // once.
        QList<LoopEvent> events{tok(QStringLiteral("# Title\n\nFirst para.\n\nSecond")), tok(QStringLiteral(" para\nta"))};
        LoopStream s(qv::clock(), events, true);
        s.resize(600, 400);
        s.show();
        auto *answer = qobject_cast<LiveAnswerView *>(s.rowWidget({QStringLiteral("answer"), 0, -1}));
        QVERIFY(answer);
        QCOMPARE(answer->blockViews().size(), 3);
        QCOMPARE(answer->blockRenders(), 3);
        QCOMPARE(answer->tailView()->plainText(), QStringLiteral("ta"));
        QVERIFY(answer->caret()->isVisibleTo(answer));
        // The pulse may start a little after the drawing, so it is waited for.
        QTRY_VERIFY_WITH_TIMEOUT(answer->caret()->pulsing(), kWaitBoundMs);
        events << tok(QStringLiteral("il"));
        s.setEvents(events);
        s.flush();
        QCOMPARE(s.rowWidget({QStringLiteral("answer"), 0, -1}), answer);
        QCOMPARE(answer->blockRenders(), 3);  // only the tail changed
        QCOMPARE(answer->tailView()->plainText(), QStringLiteral("tail"));
        // This ends the line \"tail more\", which joins the third block and makes it render again,
        // the fourth render in all. \"Third\" is then the new tail and not yet a block, so the
        // count of blocks stays at three.
        events << tok(QStringLiteral(" more\n\nThird"));
        s.setEvents(events);
        s.flush();
        QCOMPARE(answer->blockViews().size(), 3);
        QCOMPARE(answer->blockRenders(), 4);  // the grown third block only
        QCOMPARE(answer->tailView()->plainText(), QStringLiteral("Third"));
        const QRectF end = answer->tailView()->endLine();
        // The caret stands at or after the end of the tail's last line; the line end is a fraction
        // of a pixel and is cut to an int to match the widget's position.
        QVERIFY(answer->caret()->x() >= int(end.x()));
    }

    // While the answer grows, the view of its next block is made ahead on a pass of
    // its own and the next block takes it; an answer drawn whole at once makes none.
    void nextBlockTakesTheViewMadeAhead()
    {
        QList<LoopEvent> events{tok(QStringLiteral("First para.\n\nSec"))};
        LoopStream s(qv::clock(), events, true);
        s.resize(600, 400);
        s.show();
        QVERIFY(QTest::qWaitForWindowExposed(&s));
        auto *answer = qobject_cast<LiveAnswerView *>(s.rowWidget({QStringLiteral("answer"), 0, -1}));
        QVERIFY(answer);
        // Gives a pass that would make a spare view the chance to run, so that finding none means
        // something: the answer has not grown yet.
        QCoreApplication::processEvents();
        QCOMPARE(answer->spareBlock(), nullptr);
        // Now \"Second.\" is complete as the second block and \"Third\" is the tail. The growth is
        // what sets off the making of a spare.
        events << tok(QStringLiteral("ond.\n\nThird"));
        s.setEvents(events);
        s.flush();
        QCOMPARE(answer->blockViews().size(), 2);
        QTRY_VERIFY_WITH_TIMEOUT(answer->spareBlock(), kWaitBoundMs);
        MarkdownBody *ahead = answer->spareBlock();
        // Until a block takes it the spare has nothing to show, so it must stay hidden.
        QVERIFY(!ahead->isVisible());
        // \"Third line\" becomes the third block. It must land in the view kept in ahead, and once
        // that is used another spare has to follow.
        events << tok(QStringLiteral(" line\n\nFourth"));
        s.setEvents(events);
        s.flush();
        QCOMPARE(answer->blockViews().size(), 3);
        QCOMPARE(answer->blockViews().last(), ahead);
        QTRY_VERIFY_WITH_TIMEOUT(ahead->isVisible(), kWaitBoundMs);
        QTRY_VERIFY_WITH_TIMEOUT(answer->spareBlock() && answer->spareBlock() != ahead, kWaitBoundMs);
        LoopStream fresh(qv::clock(), events, true);
        // A reused view must not differ from a new one, so the grown panel is compared with a
        // panel built from the finished list.
        QCOMPARE(shownRows(s), shownRows(fresh));
        QCOMPARE(ahead->toPlainText(), QStringLiteral("Third line"));

        // Here the same events are drawn in one go and not live, so no next block is expected and
        // no spare is made.
        LoopStream stored(qv::clock(), events, false);
        auto *whole = qobject_cast<LiveAnswerView *>(stored.rowWidget({QStringLiteral("answer"), 0, -1}));
        QVERIFY(whole);
        QCoreApplication::processEvents();
        QCOMPARE(whole->spareBlock(), nullptr);
    }

    // Rows above the one that grows keep their place and are not painted again.
    void settledRowsAreLeftAloneWhileTheAnswerGrows()
    {
        QList<LoopEvent> events{ev(LoopKind::think, "{'text': 'Plan first.', 'ms': 1200}"),
                                ev(LoopKind::action, "[{'name': 'run_shell', 'arguments': {'command': 'pytest -q'}}]"),
                                ev(LoopKind::observe, "{'tool': 'run_shell', 'observation': '3 passed'}"),
                                tok(QStringLiteral("First para.\n\nSec"))};
        // The frame owns the panel through the parent argument, so the panel goes with it at the
        // end of the test. The stretch below takes the spare height, so the growing answer does
        // not squeeze the rows above it.
        QWidget frame;
        auto *layout = new QVBoxLayout(&frame);
        auto *s = new LoopStream(qv::clock(), events, true, {}, std::nullopt, false, 0, {}, &frame);
        layout->addWidget(s);
        layout->addStretch(1);
        frame.resize(640, 900);
        frame.show();
        QVERIFY(QTest::qWaitForWindowExposed(&frame));
        auto *card = qobject_cast<OutputCard *>(s->rowWidget({QStringLiteral("card"), 1, 1}));
        QVERIFY(card);
        // Whatever the first showing still has to lay out and paint is done now, before
        // the paints are counted.
        QTRY_VERIFY_WITH_TIMEOUT(!s->drawPending(), kWaitBoundMs);
        // Posted layout requests are delivered first and the repaint comes after; otherwise a
        // paint left from the first showing would be counted as caused by the answer.
        QCoreApplication::sendPostedEvents();
        frame.repaint();
        int cardPaints = 0;
        struct Counter : QObject {
            int *n;
            explicit Counter(int *count) : n(count) {}
            bool eventFilter(QObject *, QEvent *e) override
            {
                if (e->type() == QEvent::Paint) ++*n;
                // Returning false passes the event on, so the card still paints as usual while it
                // is being counted.
                return false;
            }
        } counter(&cardPaints);
        card->installEventFilter(&counter);
        // Geometry is noted for the rows other than the answer, which is the one row meant to
        // change size.
        QHash<QWidget *, QRect> settled;
        for (QWidget *w : s->shownWidgets())
            if (!qobject_cast<LiveAnswerView *>(w)) settled.insert(w, w->geometry());
        for (int i = 0; i < 12; ++i) {
            // Every fourth token closes a paragraph, at 3, 7 and 11. With the first paragraph that
            // gives four finished blocks, so the answer has grown both within a line and by whole
            // blocks.
            events << tok(i % 4 == 3 ? QStringLiteral("ond line %1\n\nNext").arg(i) : QStringLiteral(" word%1").arg(i));
            s->setEvents(events);
            s->flush();
            // Lets layouts and paints reach the widgets after each step; without it the paint
            // count could stay at zero simply because nothing had been painted yet.
            QTest::qWait(20);
        }
        auto *answer = qobject_cast<LiveAnswerView *>(s->rowWidget({QStringLiteral("answer"), 3, -1}));
        QVERIFY(answer && answer->blockViews().size() >= 3);
        for (auto it = settled.cbegin(); it != settled.cend(); ++it) QCOMPARE(it.key()->geometry(), it.value());
        QCOMPARE(cardPaints, 0);
    }

    // Scrolled along the end while it streams, the window shows exactly what a fresh
    // drawing of the view shows: nothing stale is left where rows grew, moved or went.
    void screenMatchesAFreshDrawingWhileFollowing()
    {
        QList<LoopEvent> events{ev(LoopKind::think, "{'text': 'Plan first.', 'ms': 1200}")};
        QScrollArea area;
        area.setWidgetResizable(true);
        auto *s = new LoopStream(qv::clock(), events, true);
        area.setWidget(s);
        area.resize(520, 360);
        area.show();
        QVERIFY(QTest::qWaitForWindowExposed(&area));
        FollowScroll follow(&area);
        // The scroll hangs on the drawn signal, so it starts from the content as just drawn. With
        // follow as the context object the connection ends when follow is destroyed.
        connect(s, &LoopStream::drawn, &follow, [&follow] { follow.scrollToEnd(false); });
        // No flush here: the drawing comes in its own time while the event loop runs, so drawing,
        // scrolling and painting mix as they do in a live window.
        auto step = [&](const QList<LoopEvent> &more) {
            events << more;
            s->setEvents(events);
            QTest::qWait(30);
        };
        for (int c = 0; c < 6; ++c) {
            step({tok(QStringLiteral("step ")), tok(QStringLiteral("step "))});  // streamed, then dropped by the call
            step({ev(LoopKind::action, "[{'name': 'run_shell', 'arguments': {'command': 'pytest -q'}}]")});
            // The third round fails, so one card starts open and is taller than the others.
            step({ev(LoopKind::observe, c == 2 ? "{'observation': 'ERROR: exit 1'}" : "{'observation': '3 passed'}")});
        }
        for (int i = 0; i < 40; ++i) step({tok(i % 7 == 6 ? QStringLiteral("line %1\n\n").arg(i) : QStringLiteral("word%1 ").arg(i))});
        // A narrower window wraps the text anew, which moves rows that had long been settled.
        area.resize(480, 380);
        step({tok(QStringLiteral("and the end"))});
        // Without the footer the rounded bottom edge closes the growing answer itself.
        s->setLive(false);
        QTest::qWait(30);
        step({tok(QStringLiteral(" for now\n\nbut"))});
        step({tok(QStringLiteral(" then\n\nnot"))});
        // The three conditions must hold at the same moment: a drawing can start a scroll, and a
        // running scroll still moves the pixels to be compared.
        QTRY_VERIFY_WITH_TIMEOUT(!s->drawPending() && !follow.animating() && !follow.scrollPending(), kWaitBoundMs);
        QTRY_COMPARE_WITH_TIMEOUT(area.verticalScrollBar()->value(), area.verticalScrollBar()->maximum(), kWaitBoundMs);
        // The caret moves on its own: it is left out. The last scroll's repaint may
        // still be on its way to the screen: what is stale stays so, what is only late
        // is painted in a moment.
        auto *answer = qobject_cast<LiveAnswerView *>(s->shownWidgets().last());
        QVERIFY(answer && !s->footer());
        QTRY_COMPARE_WITH_TIMEOUT(test::staleScreenPixels(area, {answer->caret()}), 0, kWaitBoundMs);
    }

    // Drawn from each batch of events as it comes (the rows settled before left
    // alone), the panel shows what a panel made at once of the same events shows.
    void drawnAsEventsArriveShowsWhatAFreshPanelShows()
    {
        QList<LoopEvent> all{ev(LoopKind::think, "{'text': 'plan', 'ms': 1200}")};
        for (int c = 0; c < 12; ++c) {
            all << tok(QStringLiteral("step ")) << tok(QStringLiteral("more "));
            // Every third round makes two calls in one event, given as an array; the others give a
            // single call as a plain object. The panel takes both forms.
            all << ev(LoopKind::action, c % 3 ? "{'name': 'run_shell', 'arguments': {'command': 'make'}}"
                                              : "[{'name': 'read_file', 'arguments': {'path': 'a'}}, {'name': 'grep'}]");
            // A sub-agent starts in rounds 0, 4 and 8 and is done in rounds 1, 5 and 9, so its
            // lane stays open across the rows of a whole round before it goes.
            if (c % 4 == 0)
                all << LoopEvent(LoopKind::subagent, jsonValue("{'name': 'coder', 'kind': 'token', 'payload': 'reading'}"));
            all << ev(LoopKind::observe, c % 5 == 2 ? "{'observation': 'ERROR: exit 1'}" : "{'observation': 'ok'}");
            // The second result names its tool and belongs to the grep call of the two-call
            // rounds; the result before it names none.
            if (c % 3 == 0) all << ev(LoopKind::observe, "{'tool': 'grep', 'observation': 'found'}");
            if (c % 4 == 1) all << LoopEvent(LoopKind::subagent, jsonValue("{'name': 'coder', 'kind': 'done'}"));
            if (c == 6) all << ev(LoopKind::policyDenied, "{'tool': 'rm'}") << ev(LoopKind::phase, "{'name': 'image_description'}");
        }
        for (int t = 0; t < 40; ++t) all << tok(t % 9 == 8 ? QStringLiteral("end\n\n") : QStringLiteral("word "));
        // The part closed by the phase settles under the card after it; the final
        // answer takes it back.
        all << ev(LoopKind::phase, "'answer'") << ev(LoopKind::action, "{'name': 'grep'}")
            << ev(LoopKind::observe, "{'observation': 'none'}") << ev(LoopKind::followup, "{'text': 'and the docs'}");
        for (int t = 0; t < 20; ++t) all << tok(QStringLiteral("last "));
        all << ev(LoopKind::finalAnswer, "{}") << tok(QStringLiteral("Done."));

        // Fixed seeds cut the same events into different batches but do so alike on each run, so a
        // failure can be repeated.
        for (const quint32 seed : {1u, 2u, 3u}) {
            QRandomGenerator random{seed};
            LoopStream s(qv::clock(), {}, true);
            QList<LoopEvent> fed;
            int redrawn = 0, rows = 0;
            while (fed.size() < all.size()) {
                // bounded(6) gives 0 to 5, so a batch has one to six events and the loop moves on
                // each time. mid stops at the end of the list, so the last batch may be shorter.
                fed << all.mid(fed.size(), 1 + random.bounded(6));
                s.setEvents(fed);
                s.flush();
                // Both sums run over the drawings of one seed: rows drawn anew against rows
                // present. A panel that redrew everything each time would make them about equal
                // and fail the check below.
                redrawn += s.rowsRedrawn();
                rows += int(s.rows().size());
                LoopStream fresh(qv::clock(), fed, true);
                QCOMPARE(shownRows(s), shownRows(fresh));
            }
            // Most rows of most drawings were settled and left alone.
            QVERIFY2(redrawn < rows / 2, qPrintable(QStringLiteral("%1 of %2").arg(redrawn).arg(rows)));
        }
    }

    void unusedRowsAreDropped()
    {
        // A token from a sub-agent opens a lane, a row that shows its running text. The action
        // that follows replaces the lane with a plain line, keyed by the later event at position
        // 1.
        QList<LoopEvent> events{LoopEvent(LoopKind::subagent, jsonValue("{'name': 'coder', 'kind': 'token', 'payload': 'hi'}"))};
        LoopStream s(qv::clock(), events);
        QVERIFY(s.rowWidget({QStringLiteral("lane"), 0, -1}));
        events << LoopEvent(LoopKind::subagent, jsonValue("{'name': 'coder', 'kind': 'action', 'payload': [{'name': 'grep'}]}"));
        s.setEvents(events);
        s.flush();
        QVERIFY(!s.rowWidget({QStringLiteral("lane"), 0, -1}));
        auto *line = qobject_cast<EventRowView *>(s.rowWidget({QStringLiteral("sub"), 1, -1}));
        QVERIFY(line);
        QCOMPARE(line->shownText(), QString::fromUtf8("🔹 coder · action: grep"));
        // The cache must shrink along with the rows: a lane kept there would make this three.
        QCOMPARE(s.cachedRows(), 2);  // the row and its heading
    }

    void longRunsStayInOrderWhenRowsComeAndGo()
    {
        QList<LoopEvent> events{LoopEvent(LoopKind::subagent, jsonValue("{'name': 'coder', 'kind': 'token', 'payload': 'hi'}"))};
        for (int i = 0; i < 60; ++i) events << LoopEvent(LoopKind::say, QStringLiteral("line %1").arg(i));
        LoopStream s(qv::clock(), events);
        s.resize(600, 100);
        s.show();
        // Checks that each row is visible and lies strictly below the one before. Starting from -1
        // lets a first row at height 0 pass, and mapTo brings rows to the same coordinates
        // whatever their direct parent is.
        auto ordered = [&s] {
            int lastY = -1;
            for (QWidget *w : s.shownWidgets()) {
                if (!w->isVisibleTo(&s)) return false;
                const int y = w->mapTo(&s, QPoint(0, 0)).y();
                if (y <= lastY) return false;
                lastY = y;
            }
            return true;
        };
        QCOMPARE(s.shownWidgets().size(), 62);  // heading, lane, 60 lines
        QCoreApplication::sendPostedEvents();
        // The panel gets the full height its rows need at this width, since a panel too short
        // could press rows together. Posted events are sent before and after so that the layout is
        // settled when positions are read.
        s.resize(600, s.heightForWidth(600));
        QCoreApplication::sendPostedEvents();
        QVERIFY(ordered());
        QWidget *line30 = s.rowWidget({QStringLiteral("say"), 31, -1});
        // The lane at the top closes: every row moves up one place.
        events << LoopEvent(LoopKind::subagent, jsonValue("{'name': 'coder', 'kind': 'done'}"));
        s.setEvents(events);
        s.flush();
        // One row goes at the top and one comes at the end, so the count is the same as before;
        // the checks that follow show that the rows really moved up.
        QCOMPARE(s.shownWidgets().size(), 62);  // heading, 60 lines, the sub-agent line
        QCOMPARE(s.rowWidget({QStringLiteral("say"), 31, -1}), line30);
        QCoreApplication::sendPostedEvents();
        s.resize(600, s.heightForWidth(600));
        QCoreApplication::sendPostedEvents();
        QVERIFY(ordered());
        QCOMPARE(static_cast<EventRowView *>(s.shownWidgets().at(1))->shownText(), QStringLiteral("line 0"));
    }

    void languageAndThemeEmptyTheCache()
    {
        LoopStream s(qv::clock(), {ev(LoopKind::think, "{'text': 'plan', 'ms': 1200}")});
        QWidget *before = s.rowWidget({QStringLiteral("think"), 0, -1});
        setCurrentLanguage(QStringLiteral("ar"));
        // The event is sent by hand, straight to the panel, and has been handled when sendEvent
        // returns.
        QEvent change(QEvent::LanguageChange);
        QCoreApplication::sendEvent(&s, &change);
        s.flush();
        QWidget *after = s.rowWidget({QStringLiteral("think"), 0, -1});
        // The old widget may be gone by now, so its pointer is compared but not followed.
        QVERIFY(after && after != before);
        QCOMPARE(shownOf<PhaseHeading>(s).first()->label(), trIn(QStringLiteral("ar"), QStringLiteral("phase_reasoning")));
        // The 1200 ms of the thought are shown as whole seconds, \"1s\", inside the Arabic
        // sentence.
        QVERIFY(static_cast<EventRowView *>(after)->shownText().startsWith(
            trIn(QStringLiteral("ar"), QStringLiteral("thought_for"), {{QStringLiteral("dur"), QStringLiteral("1s")}})));
        setCurrentLanguage(QStringLiteral("en"));
        // No event is sent by hand this time: applying a theme is enough to have the rows made
        // anew at the next drawing.
        AppTheme::instance().apply(buildDarkTheme(), false);
        s.flush();
        QWidget *dark = s.rowWidget({QStringLiteral("think"), 0, -1});
        QVERIFY(dark && dark != after);
    }

    void agentTextIsNeverMarkup()
    {
        LoopStream s(qv::clock(), {ev(LoopKind::say, "'<b>bold</b> &amp;'"), ev(LoopKind::followup, "{'text': '<i>x</i>'}")});
        auto *say = qobject_cast<EventRowView *>(s.rowWidget({QStringLiteral("say"), 0, -1}));
        QVERIFY(say);
        // Both the tags and the entity must come through letter for letter; read as rich text,
        // \"&amp;\" would shrink to a single \"&\".
        QCOMPARE(say->shownText(), QStringLiteral("<b>bold</b> &amp;"));
        auto *bubble = qobject_cast<FollowupTaken *>(s.rowWidget({QStringLiteral("followup"), 1, -1}));
        QVERIFY(bubble);
        QCOMPARE(bubble->textLabel()->textFormat(), Qt::PlainText);
        QCOMPARE(bubble->textLabel()->text(), QStringLiteral("<i>x</i>"));
        QCOMPARE(bubble->captionLabel()->text(), QStringLiteral("You said this while it worked — picked up here"));
    }

    void followupBubbleIsEndAlignedAndCut()
    {
        FollowupTaken f(QString(5000, u'a'));
        f.resize(900, 200);
        f.show();
        // The text is cut at 4000 characters, so 1000 of the 5000 are dropped.
        QCOMPARE(f.textLabel()->text().size(), 4000);
        QVERIFY(f.textLabel()->parentWidget()->width() <= 560);
        // right() is left plus width minus one, so a bubble flush with the 900 pixel edge ends at
        // 899, for example 560 wide from 340. The limit of 898 allows one pixel of slack.
        QVERIFY(f.textLabel()->parentWidget()->geometry().right() >= 900 - 2);
    }

    // With QV_SHOT_DIR set, writes pictures of a live run for looking at.
    void screenshots_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<bool>("arabic");
        QTest::newRow("light") << false << false;
        QTest::newRow("dark") << true << false;
        QTest::newRow("arabic") << true << true;
    }
    void screenshots()
    {
        const QString dir = qEnvironmentVariable("QV_SHOT_DIR");
        // The directory doubles as the switch: an ordinary run sets none and skips each of the
        // three data rows.
        if (dir.isEmpty()) QSKIP("QV_SHOT_DIR not set");
        QFETCH(bool, dark);
        QFETCH(bool, arabic);
        AppTheme::instance().apply(dark ? buildDarkTheme() : buildLightTheme(), false);
        setCurrentLanguage(arabic ? QStringLiteral("ar") : QStringLiteral("en"));
        // Covers many kinds of row in one picture. One action holds two calls whose results are
        // matched by tool name, one good and one failed, and the last sub-agent has no done event,
        // so its lane is still open.
        QList<LoopEvent> events{
            ev(LoopKind::recall, "{'count': 3}"),
            ev(LoopKind::think, "{'text': 'The user wants the failing test fixed. Look at the parser first, then run the suite.', 'ms': 4200}"),
            ev(LoopKind::say, "'Reading the parser and running the tests.'"),
            ev(LoopKind::action, "[{'name': 'run_shell', 'arguments': {'command': 'pytest -q tests/test_parser.py'}}, {'name': 'write_file', 'arguments': {'path': 'src/parser.py', 'content': 'def jsonValue(x):\\n    return x'}}]"),
            ev(LoopKind::observe, "{'tool': 'run_shell', 'observation': '3 passed, 1 failed in 0.4s'}"),
            ev(LoopKind::observe, "{'tool': 'write_file', 'observation': 'ERROR: permission denied'}"),
            LoopEvent(LoopKind::subagent, jsonValue("{'name': 'coder', 'call': 1, 'kind': 'action', 'payload': [{'name': 'read_file'}, {'name': 'grep'}]}")),
            ev(LoopKind::policyDenied, "{'tool': 'curl', 'reason': 'egress'}"),
            ev(LoopKind::approvalGiven, "{'calls': [{'name': 'present_plan', 'approved': true}, {'name': 'run_shell', 'approved': false}]}"),
            ev(LoopKind::question, "{'question': 'Should I also update the docs?', 'answered': 'Yes, briefly'}"),
            ev(LoopKind::followup, "{'text': 'Please keep the old behaviour for empty input.'}"),
            ev(LoopKind::mentor, "{'status': 'consulting', 'model': 'mentor-xl', 'case': 'parser edge cases'}"),
            ev(LoopKind::critique, "'Checking that the fix covers empty input.'"),
            ev(LoopKind::error, "{'error': 'The search tool timed out', 'error_id': 'E-7F3A'}"),
            LoopEvent(LoopKind::subagent, jsonValue("{'name': 'tester', 'call': 2, 'kind': 'token', 'payload': 'running the full suite with coverage to confirm'}")),
        };
        const QString answer = arabic ? QStringLiteral("## الإصلاح\n\nأصلحتُ المحلل في `src/parser.py` حتى يقبل الإدخال الفارغ.\n\nالاختبارات الآن تنجح وأنا أكتب")
                                      : QStringLiteral("## The fix\n\nThe parser in `src/parser.py` now accepts **empty input**.\n\n- kept the old behaviour\n- added a test\n\nAll tests pass and I am writing");
        // Splitting at spaces feeds the answer word by word as a stream would. The space is put
        // back after each piece, and line breaks stay inside the pieces, so the markdown blocks
        // survive.
        for (const QString &piece : answer.split(u' ')) events << tok(piece + u' ');
        QWidget frame;
        // Child widgets inherit the layout direction, so setting it on the frame mirrors the whole
        // panel for Arabic.
        frame.setLayoutDirection(arabic ? Qt::RightToLeft : Qt::LeftToRight);
        frame.setPalette(paletteFor(AppTheme::colors()));
        // The frame has to paint the theme's background itself, because the picture is grabbed
        // from it and not from an application window.
        frame.setAutoFillBackground(true);
        auto *layout = new QVBoxLayout(&frame);
        auto *s = new LoopStream(qv::clock(), events, true, {}, std::nullopt, false, 0, {}, &frame);
        layout->addWidget(s);
        layout->addStretch(1);
        frame.resize(720, 1300);
        frame.show();
        QTest::qWait(50);
        // The first size is a guess, needed to get the rows laid out; now the frame is fitted to
        // its content. 696 is the width of 720 less 24, and the same 24 is added to the height. If
        // the panel gives no height for that width, its size hint is used.
        frame.resize(720, s->heightForWidth(696) > 0 ? s->heightForWidth(696) + 24 : s->sizeHint().height() + 24);
        QTest::qWait(50);
        const QString name = dir + QStringLiteral("/live_run_%1.png").arg(QString::fromLatin1(QTest::currentDataTag()));
        // The name ends in the data row's tag, as in live_run_dark.png, so the three rows do not
        // overwrite one another. Saving fails, and the test with it, if the directory does not
        // exist.
        QVERIFY(frame.grab().save(name));
        setCurrentLanguage(QStringLiteral("en"));
    }
};

// Makes the application object that widgets need and then runs the slots. As the class is declared
// in a source file and not in a header, its generated meta-object code has to be included at the
// end here.
QTEST_MAIN(TestLoopStream)
#include "tst_loop_stream.moc"
