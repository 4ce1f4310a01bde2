// Stop, withdraw, run again and the resume offer of the chat controller, end to
// end against the fake appliance on the virtual clock.

#include "core/stream.h"
#include "present/kept_turns.h"
#include "support/chat_harness.h"
#include "support/coro_test.h"
#include "support/wait_bound.h"

#include <QJsonArray>
#include <QTest>

#include <memory>

using namespace qv;
using namespace qv::test;

namespace {

// The stop route in the first test is /agent/runs/r1/stop, so the id in this frame and that path
// have to change together.
const QByteArray kMeta = sseFrame("meta", "{'run_id':'r1'}");

}  // namespace

Q_DECLARE_METATYPE(qv::WithdrawAnswer)

class TstChatStop : public ChatControllerCase {
    Q_OBJECT

private Q_SLOTS:

    // Stop mid-stream: the partial trace stays with the stopped marker, the
    // appliance is told, nothing is stored, and the unread follow-ups become the
    // next turn behind the queued one once the stop post has finished.
    void stopMidStreamFoldsUnreadFollowupsIntoTheNextTurn()
    {
        // The answers are used in order: the first stream stays open after its meta frame so that
        // the test can push into it, and the second finishes the turn which the queue starts after
        // the stop.
        h->fake.on("POST", "/agent/loop/stream", {openEvents(kMeta), FakeAnswer::events(sseFrame("final", "{'answer':'next done','success':true}"))});
        // One answer for each follow-up typed below; each takes its own id from the appliance.
        h->fake.on("POST", "/agent/inject",
                   {FakeAnswer::json(200, sq("{'ok':true,'id':'fa'}")), FakeAnswer::json(200, sq("{'ok':true,'id':'fb'}"))});
        h->fake.on("POST", "/agent/runs/r1/stop", {FakeAnswer::json(200, "{}")});
        auto page = h->page();
        const Conversation chat = h->chats.newChat();
        // The turn cannot end while the stream is open, so its task is kept here and awaited after
        // the stop.
        auto sent = type(*page, QStringLiteral("go"));
        FakeStream *stream = streamAt(0);
        // The stop post needs the run id in its path. Going on before the meta frame has been read
        // would stop a run that has no id yet.
        QVERIFY(streamKnowsRun(*page, chat.id));
        stream->push(sseFrame("token", "'part'"));
        QVERIFY(finished(type(*page, QStringLiteral("A"))));
        QVERIFY(finished(type(*page, QStringLiteral("B"))));
        ChatRun *run = page->runFor(chat.id);
        QCOMPARE(run->followups.size(), 2);
        // Set directly so that the fold has a text to append to. Without it the check of the
        // order, queue first and follow-ups after, would prove nothing.
        run->queued = QueuedTurn(chat.id, QStringLiteral("C"));
        // The token comes over a real connection. Stopping before it is in the trace would leave
        // no event, and the checks for one kept event would fail.
        QVERIFY(QTest::qWaitFor([&] { return run->events.size() == 1; }, kWaitBoundMs));

        // The checks from here to finished(stopped) read what stop() leaves behind before its post
        // is answered, so no wait may be put between them.
        auto stopped = launch(page->stop());
        QVERIFY(!run->loop);
        QVERIFY(run->stopRequested);
        QCOMPARE(h->chats.byId(chat.id)->messages.at(0).turn->state, TurnState::stopped);
        QVERIFY(!run->watchdog);
        QCOMPARE(run->events.size(), 1);  // the partial trace stays
        QCOMPARE(h->chats.byId(chat.id)->status, std::optional<QString>("done"));
        // The queued text comes first, then the unread follow-ups in the order they were typed,
        // joined by blank lines: "C", "A" and "B" give "C\n\nA\n\nB".
        QCOMPARE(run->queued->text, QStringLiteral("C\n\nA\n\nB"));
        // The rows stay in the list though their text is now in the queue; their state "next"
        // tells that they go with the next turn.
        QCOMPARE(run->followups.size(), 2);
        QCOMPARE(run->followups.at(0).state, FollowupState::next);
        QVERIFY(finished(stopped));
        QVERIFY(finished(sent));
        QVERIFY(QTest::qWaitFor([&] { return h->fake.requestsTo("/agent/runs/r1/stop").size() == 1; }, kWaitBoundMs));
        // The second stream request is the folded turn. It follows the answer of the stop post.
        QVERIFY(QTest::qWaitFor([&] { return h->fake.requestsTo("/agent/loop/stream").size() == 2; }, kWaitBoundMs));
        QVERIFY(QTest::qWaitFor([&] { return messageLines(h->chats, chat.id).size() == 3; }, kWaitBoundMs));
        // Three lines and no "a:part": the partial text of the stopped turn lives in its trace and
        // does not become a message.
        QCOMPARE(messageLines(h->chats, chat.id), QStringList({"u:go", "u:C\n\nA\n\nB", "a:next done"}));
        const QJsonObject next = jsonBody(h->fake.requestsTo("/agent/loop/stream").at(1));
        // The origin tells the appliance that this turn came out of the queue and was not typed
        // just now.
        QCOMPARE(next.value("context").toObject().value("turn_origin").toString(), QStringLiteral("waiting"));
        // The stopped turn's record keeps its trace, and the thread draws it so
        // before the new turn.
        const QList<ChatMessage> messages = h->chats.byId(chat.id)->messages;
        QVERIFY(messages.at(0).turn);
        QCOMPARE(messages.at(0).turn->state, TurnState::stopped);
        const QList<KeptTurn> kept = recordedTurns(messages);
        QVERIFY(!kept.isEmpty());
        QCOMPARE(kept.first().end, TurnEnd::stopped);
        QCOMPARE(kept.first().events.size(), 1);
        // One message, "u:go", stands before the trace, so the thread draws it ahead of the queued
        // turn's message.
        QCOMPARE(kept.first().after, 1);
    }

    // With no stream to cut and no run id to name, there is nothing to wait for: stop() posts
    // nothing to the appliance and the queued turn starts straight away.
    void stopWithoutStreamOrRunIdDrainsAtOnce()
    {
        auto page = h->page();
        const Conversation chat = h->chats.newChat();
        ChatRun &run = page->ensureRun(chat.id);
        run.toolsRunning = false;
        run.queued = QueuedTurn(chat.id, QStringLiteral("queued"));
        h->fake.on("POST", "/agent/loop/stream", {FakeAnswer::events(sseFrame("final", "{'answer':'ok','success':true}"))});
        QVERIFY(finished(launch(page->stop())));
        // The token marks a stop post that still holds the queue. Here none was sent, so it must
        // be unset as soon as stop() returns.
        QVERIFY(!run.stopToken);
        QVERIFY(QTest::qWaitFor([&] { return h->fake.requestsTo("/agent/loop/stream").size() == 1; }, kWaitBoundMs));
        QVERIFY(QTest::qWaitFor([&] { return h->chats.byId(chat.id)->status == std::optional<QString>("done"); }, kWaitBoundMs));
        QCOMPARE(h->fake.requestsTo("/agent/runs/").size(), 0);
    }

    // A stop post that never answers holds the queue for 10 s, not longer; a
    // pending approval holds it until answered.
    void aStopPostThatNeverAnswersReleasesTheQueueAfterTenSeconds()
    {
        // The request arrives and gets no answer, so only the timer can release the queue.
        h->fake.on("POST", "/agent/runs/r7/stop", {FakeAnswer::faulty(FakeAnswer::Fault::silence)});
        h->fake.on("POST", "/agent/loop/stream", {FakeAnswer::events(sseFrame("final", "{'answer':'ok','success':true}"))});
        auto page = h->page();
        const Conversation chat = h->chats.newChat();
        ChatRun &run = page->ensureRun(chat.id);
        run.runId = QStringLiteral("r7");
        // A run that is being ridden out has an id but no open stream here; stop() has to end the
        // ride-out as well as post.
        run.ridingOut = true;
        run.queued = QueuedTurn(chat.id, QStringLiteral("queued"));
        QVERIFY(finished(launch(page->stop())));
        QVERIFY(!run.ridingOut);
        QVERIFY(run.stopToken);
        QVERIFY(QTest::qWaitFor([&] { return h->fake.requestsTo("/agent/runs/r7/stop").size() == 1; }, kWaitBoundMs));
        // Real time passes here while the virtual clock stands still. It gives a turn sent too
        // early the chance to show up before the count is checked.
        QTest::qWait(50);
        QCOMPARE(h->fake.requestsTo("/agent/loop/stream").size(), 0);
        // 9,000 ms is still inside the wait, and the further 1,000 ms below reach 10,000 exactly,
        // so the two checks enclose the limit from both sides.
        h->timers.advance(9'000);
        QTest::qWait(20);
        QVERIFY(run.stopToken);
        QCOMPARE(h->fake.requestsTo("/agent/loop/stream").size(), 0);
        h->timers.advance(1'000);
        QVERIFY(QTest::qWaitFor([&] { return h->fake.requestsTo("/agent/loop/stream").size() == 1; }, kWaitBoundMs));
        QVERIFY(!run.stopToken);
    }

    // A stop wait does not outlive its page: closing the page ends the wait and
    // its 10-second timer at once.
    void closingThePageEndsAStopWait()
    {
        h->fake.on("POST", "/agent/runs/r7/stop", {FakeAnswer::faulty(FakeAnswer::Fault::silence)});
        auto page = h->page();
        const Conversation chat = h->chats.newChat();
        ChatRun &run = page->ensureRun(chat.id);
        run.runId = QStringLiteral("r7");
        run.ridingOut = true;
        // stop() itself finishes although its post is unanswered; the wait goes on apart from this
        // task, which is why the page has to end it.
        QVERIFY(finished(launch(page->stop())));
        QVERIFY(QTest::qWaitFor([&] { return h->fake.requestsTo("/agent/runs/r7/stop").size() == 1; }, kWaitBoundMs));
        // The wait's one timer (a period of 0: it fires once) runs until the page closes.
        QCOMPARE(h->timers.periods().count(0), 1);
        page->dispose();
        QVERIFY(QTest::qWaitFor([&] { return h->timers.periods().count(0) == 0; }, kWaitBoundMs));
    }

    // An approval that waits for the user survives a stop, and so does the turn queued behind it:
    // sending that turn would pass over the open question.
    void stopKeepsAPendingApprovalAndItsQueue()
    {
        auto page = h->page();
        const Conversation chat = h->chats.newChat();
        ChatRun &run = page->ensureRun(chat.id);
        run.pendingApproval = PendingApproval();
        run.pendingApproval->approvalId = QStringLiteral("ap1");
        run.queued = QueuedTurn(chat.id, QStringLiteral("queued"));
        QVERIFY(finished(launch(page->stop())));
        QVERIFY(run.pendingApproval);
        QVERIFY(run.queued);
        // A short real wait, because a turn that is wrongly sent would reach the fake a little
        // later than the return of stop().
        QTest::qWait(30);
        QCOMPARE(h->fake.requestsTo("/agent/loop/stream").size(), 0);
    }

    // An answer of withdrawn removes the row. Not withdrawn means the run has read the text, so
    // the row stays as taken with the read mark. Anything else puts the row back to waiting
    // without a mark.
    void withdraw_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("state");     // FollowupState of the remaining row
        QTest::addColumn<bool>("markedRead");
        // The state of 0 in this row is not compared, since no row is left to look at.
        QTest::newRow("withdrawn") << sq("{'ok':true,'withdrawn':true}") << 0 << 0 << false;
        QTest::newRow("already read") << sq("{'ok':true,'withdrawn':false}") << 1 << int(FollowupState::taken) << true;
        QTest::newRow("unexpected") << sq("{'ok':false}") << 1 << int(FollowupState::waiting) << false;
    }

    void withdraw()
    {
        QFETCH(QByteArray, answer);
        QFETCH(int, rows);
        QFETCH(int, state);
        QFETCH(bool, markedRead);
        h->fake.on("POST", "/agent/inject/withdraw", {FakeAnswer::json(200, answer)});
        auto page = h->page();
        const Conversation chat = h->chats.newChat();
        ChatRun &run = page->ensureRun(chat.id);
        run.runId = QStringLiteral("r1");
        run.toolsRunning = true;
        run.followups = {FollowupRow("f1", "ct-1", "take it back", FollowupState::waiting)};
        // Launched without waiting, so that the "asking" mark can be seen and a second ask made
        // while the first is in flight.
        auto pending = launch(page->withdraw(chat.id, QStringLiteral("f1")));
        QCOMPARE(run.followups.first().withdraw, std::optional<FollowupWithdraw>(FollowupWithdraw::asking));
        // A second ask while the first is in flight sends nothing.
        QVERIFY(finished(launch(page->withdraw(chat.id, QStringLiteral("f1")))));
        QVERIFY(finished(pending));
        // Two calls of withdraw() and one request: the second call found the row already asking.
        QCOMPARE(h->fake.requestsTo("/agent/inject/withdraw").size(), 1);
        QCOMPARE(jsonBody(h->fake.requestsTo("/agent/inject/withdraw").first()),
                 QJsonObject({{"run_id", "r1"}, {"id", "f1"}}));
        QCOMPARE(run.followups.size(), rows);
        if (rows) {
            QCOMPARE(int(run.followups.first().state), state);
            // An empty mark compares unequal to read, so this also covers the row that went back
            // to waiting with no mark.
            QCOMPARE(run.followups.first().withdraw == FollowupWithdraw::read, markedRead);
        }
    }

    // The answer belongs to the turn that asked. Once a new turn has begun it must change nothing,
    // so the row keeps its "asking" mark although the appliance reports it withdrawn.
    void aWithdrawAnswerAfterANewTurnIsDropped()
    {
        h->fake.on("POST", "/agent/inject/withdraw", {FakeAnswer::json(200, sq("{'ok':true,'withdrawn':true}"))});
        auto page = h->page();
        const Conversation chat = h->chats.newChat();
        ChatRun &run = page->ensureRun(chat.id);
        run.runId = QStringLiteral("r1");
        run.followups = {FollowupRow("f1", "ct-1", "x", FollowupState::waiting)};
        auto pending = launch(page->withdraw(chat.id, QStringLiteral("f1")));
        // Begins the new turn between the ask and its answer, which is the moment under test.
        run.newTurn();
        QVERIFY(finished(pending));
        QCOMPARE(run.followups.size(), 1);
        QCOMPARE(run.followups.first().withdraw, std::optional<FollowupWithdraw>(FollowupWithdraw::asking));
    }

    // An empty lastSent leaves the run without a remembered text, so the prompt comes from the
    // last user message of the store instead.
    void runAgain_data()
    {
        QTest::addColumn<QString>("lastSent");  // empty: none
        QTest::addColumn<QString>("sent");
        QTest::newRow("the last sent text") << "the prompt" << "the prompt";
        QTest::newRow("recovered: the last user message") << "" << "from the store";
    }

    void runAgain()
    {
        QFETCH(QString, lastSent);
        QFETCH(QString, sent);
        h->fake.on("POST", "/agent/loop/stream", {FakeAnswer::events(sseFrame("final", "{'answer':'again','success':true}"))});
        auto page = h->page();
        const Conversation chat = h->chats.newChat();
        // The user message gets index 0 and the half answer index 1; setTurn() below attaches the
        // record to index 0, the message that began the turn.
        h->chats.addMessageTo(chat.id, "user", "from the store");
        h->chats.addMessageTo(chat.id, "assistant", "half");
        // The stopped turn as its stop left it: its record and the run's memory of it.
        TurnRecord stoppedTurn;
        stoppedTurn.state = TurnState::stopped;
        stoppedTurn.steps = keptSteps({LoopEvent(LoopKind::token, "t")});
        h->chats.setTurn(chat.id, 0, stoppedTurn);
        ChatRun &run = page->ensureRun(chat.id);
        if (!lastSent.isEmpty()) run.lastSentText = lastSent;
        run.turnStartCount = 1;
        run.events = {LoopEvent(LoopKind::token, "t")};
        // The first try must send nothing while an approval is open. Taking it away afterwards
        // shows that the same call then goes through.
        run.pendingApproval = PendingApproval();
        QVERIFY(finished(launch(page->runAgain(chat.id))));
        QCOMPARE(h->fake.requestsTo("/agent/loop/stream").size(), 0);  // held by the approval
        run.pendingApproval.reset();
        QVERIFY(finished(launch(page->runAgain(chat.id))));
        const QJsonObject body = jsonBody(h->fake.requestsTo("/agent/loop/stream").first());
        QCOMPARE(body.value("context").toObject().value("turn_origin").toString(), QStringLiteral("run_again"));
        // Only the end is compared, so text put ahead of the prompt in the message does not matter
        // here.
        QVERIFY(body.value("message").toString().endsWith(sent));
        QCOMPARE(messageLines(h->chats, chat.id).last(), QStringLiteral("a:again"));
        // The first copy keeps the turn it had: its trace before the answer it
        // produced, stopped, with its marker after it.
        const QList<ChatMessage> messages = h->chats.byId(chat.id)->messages;
        QCOMPARE(messages.at(0).turn->state, TurnState::stopped);
        const QList<KeptTurn> kept = recordedTurns(messages);
        QVERIFY(!kept.isEmpty());
        // The trace stands after message 1, the prompt, and before "half"; the stopped marker
        // stands after message 2, behind the answer the turn had given.
        QCOMPARE(kept.first().after, 1);
        QCOMPARE(kept.first().end, TurnEnd::stopped);
        QCOMPARE(kept.first().events.size(), 1);
        QCOMPARE(kept.first().markAfter, std::optional<int>(2));
    }

    // Without an offer on show the call does nothing. With one, it clears the stop, sets the
    // conversation running again and hands the offered run id to the round host.
    void theResumeOfferIsTakenOnlyFromAnOffer()
    {
        auto page = h->page();
        const Conversation chat = h->chats.newChat();
        h->chats.addMessageTo(chat.id, "user", "go");
        TurnRecord stoppedTurn;
        stoppedTurn.state = TurnState::stopped;
        h->chats.setTurn(chat.id, 0, stoppedTurn);
        ChatRun &run = page->ensureRun(chat.id);
        QVERIFY(finished(launch(page->resumeOffered(chat.id))));
        // The fake host logs the ride-outs it is asked for, so an empty log means the call without
        // an offer did not reach it.
        QVERIFY(h->hostLog.isEmpty());
        run.rideOutView = RideOutOffer{QStringLiteral("r5")};
        // These three fields put the run in the state a stop leaves behind, so the checks below
        // can see that taking the offer undoes it.
        run.stopRequested = true;
        run.turnStartCount = 1;
        run.recording = true;
        QVERIFY(finished(launch(page->resumeOffered(chat.id))));
        // ResumeStep is the fourth kind of step.
        QCOMPARE(h->hostLog, QStringList{QStringLiteral("rideOut %1 r5 step3").arg(chat.id)});
        // The stopped turn is followed again: its record is no longer stopped.
        QVERIFY(!run.stopRequested);
        QCOMPARE(h->chats.byId(chat.id)->messages.at(0).turn->state, TurnState::ridingOut);
        QVERIFY(run.watchdog);
        QCOMPARE(h->chats.byId(chat.id)->status, std::optional<QString>("running"));
    }
};

// The guiless main gives an event loop without a window system, which the sockets and coroutines
// need. The moc file is included because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TstChatStop)
#include "tst_chat_stop.moc"
