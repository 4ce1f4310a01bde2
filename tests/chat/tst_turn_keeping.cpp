// The record's rules as its run drives it: what the run's state means for its turn,
// what a stop or a resume told to the record makes of it, whether the current turn
// stands stopped, and how a turn that came back without an end and that no listed
// run takes up ends.

#include "chat/turn_keeping.h"
#include "support/virtual_clock.h"
#include "support/chat_fakes.h"

#include <QJsonObject>
#include <QTest>

using namespace qv;
using namespace qv::test;

// Lets the optional enums travel through addColumn and QFETCH, which store and fetch values by
// their meta-type.
Q_DECLARE_METATYPE(std::optional<TurnEvent>)
Q_DECLARE_METATYPE(std::optional<TurnState>)

namespace {

// A user message that opens the turn with the given id. Without a record argument the message has
// none, which is different from having a record in some state.
ChatMessage userMessage(const QString &turnId, std::optional<TurnRecord> record = std::nullopt)
{
    ChatMessage m;
    m.role = QStringLiteral("user");
    m.content = QStringLiteral("go");
    m.clientTurnId = turnId;
    m.turn = std::move(record);
    return m;
}

// A record with only its state set; the other fields keep their defaults.
TurnRecord recordIn(TurnState state)
{
    TurnRecord r;
    r.state = state;
    return r;
}

}  // namespace

// Each table-driven case calls one of the record's functions on a hand-built run, so no network or
// real time is involved.
class TstTurnKeeping : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The columns are the run's condition, the state already recorded for the turn, whether an
    // answer exists, whether a new turn is taking over, and the event expected from these.
    void whatTheRunsStateMeans_data()
    {
        QTest::addColumn<QString>("run");
        QTest::addColumn<std::optional<TurnState>>("recorded");
        QTest::addColumn<bool>("answered");
        QTest::addColumn<bool>("closing");
        QTest::addColumn<std::optional<TurnEvent>>("event");
        // Stands for a turn with no recorded state, so the event has to come from the run alone.
        const std::optional<TurnState> none;
        QTest::newRow("an approval waits") << "approval" << none << false << false << std::optional(TurnEvent::approvalAsked);
        QTest::newRow("a question waits") << "question" << none << false << false << std::optional(TurnEvent::questionAsked);
        QTest::newRow("its end line") << "ended" << none << false << false << std::optional(TurnEvent::endLine);
        QTest::newRow("its start not reached yet") << "unreached" << none << false << false << std::optional(TurnEvent::ridingOut);
        QTest::newRow("tools run") << "tools" << none << false << false << std::optional(TurnEvent::working);
        QTest::newRow("tools run after a decline")
            << "declined" << none << false << false << std::optional(TurnEvent::workingAfterDecline);
        QTest::newRow("starting") << "starting" << none << false << false << std::optional(TurnEvent::working);
        // The same starting run as the row above: closing alone turns working into over.
        QTest::newRow("starting, a new turn takes over") << "starting" << none << false << true << std::optional(TurnEvent::over);
        // Answered is true here as well, so a failure has to be looked at before the answer.
        QTest::newRow("failed") << "failed" << none << true << false << std::optional(TurnEvent::failed);
        QTest::newRow("answered") << "" << none << true << false << std::optional(TurnEvent::answered);
        QTest::newRow("a new turn takes over") << "" << none << false << true << std::optional(TurnEvent::over);
        // The recorded stop outranks the answered flag; otherwise a notice that arrived before the
        // stop would make the turn count as answered.
        QTest::newRow("stopped, a notice came before")
            << "" << std::optional(TurnState::stopped) << true << false << std::optional(TurnEvent::stopped);
        // Running tools outrank the recorded stop, so a turn followed again counts as working and
        // does not stay stopped.
        QTest::newRow("stopped, then followed again")
            << "tools" << std::optional(TurnState::stopped) << false << false << std::optional(TurnEvent::working);
        // With nothing running, waiting, answered or closing there is no event at all, and the
        // expected value is an empty optional.
        QTest::newRow("resting between two steps") << "" << none << false << false << std::optional<TurnEvent>();
    }
    void whatTheRunsStateMeans()
    {
        // The run column is a keyword that selects which fields are set below; an empty one leaves
        // the run as constructed.
        QFETCH(QString, run);
        QFETCH(std::optional<TurnState>, recorded);
        QFETCH(bool, answered);
        QFETCH(bool, closing);
        QFETCH(std::optional<TurnEvent>, event);
        ScopedVirtualClock clock;
        FakeTimers timers(clock.clock);
        ChatRun r(clock.clock, timers);
        if (run == "approval") r.pendingApproval = PendingApproval();
        if (run == "question") r.pendingQuestion = PendingQuestion();
        if (run == "ended") r.rideOutView = RideOutEnded{GiveUp::lost};
        if (run == "unreached") r.unreached = true;
        // A declined run also has tools running, so it differs from the plain tools row only by
        // the event added next.
        if (run == "tools" || run == "declined") r.toolsRunning = true;
        // The decline is told by an observation in the run's own events, not by a flag. With it,
        // the same running tools mean workingAfterDecline.
        if (run == "declined")
            r.events.append(LoopEvent(LoopKind::observe, QJsonObject{{"tool", "write_file"},
                                                                     {"observation", "BLOCKED: you declined write_file"}}));
        if (run == "starting") r.starting = true;
        if (run == "failed") r.failed = true;
        QCOMPARE(turnEventOf(r, recorded, answered, closing), event);
    }

    // A stop or a resume is told to the record of the run's own turn (found by its
    // turn id, not by its place), only while the run follows that record; a turn that
    // ended otherwise keeps its end.
    void whatIsToldToTheRecord_data()
    {
        // The columns are the state before, whether the run follows the record, the event told,
        // and the state afterwards, empty when no record comes back.
        QTest::addColumn<TurnState>("prior");
        QTest::addColumn<bool>("recording");
        QTest::addColumn<TurnEvent>("event");
        QTest::addColumn<std::optional<TurnState>>("next");
        QTest::newRow("stopped while it works") << TurnState::sent << true << TurnEvent::stopped << std::optional(TurnState::stopped);
        QTest::newRow("stopped while it waits for an approval")
            << TurnState::approval << true << TurnEvent::stopped << std::optional(TurnState::stopped);
        QTest::newRow("resumed after a stop") << TurnState::stopped << true << TurnEvent::ridingOut << std::optional(TurnState::ridingOut);
        // A finished turn still gives back a record, with its state unchanged, whereas the row
        // below gives back none.
        QTest::newRow("answered keeps its end") << TurnState::answered << true << TurnEvent::stopped << std::optional(TurnState::answered);
        QTest::newRow("not followed") << TurnState::sent << false << TurnEvent::stopped << std::optional<TurnState>();
    }
    void whatIsToldToTheRecord()
    {
        QFETCH(TurnState, prior);
        QFETCH(bool, recording);
        QFETCH(TurnEvent, event);
        QFETCH(std::optional<TurnState>, next);
        ScopedVirtualClock clock;
        FakeTimers timers(clock.clock);
        ChatRun run(clock.clock, timers);
        run.recording = recording;
        run.turnId = QStringLiteral("t2");
        run.turnStartCount = 1;  // an older count that would point at the first turn
        // Two turns, so that finding the wrong one shows: the first is already answered and would
        // hide a stop meant for the second.
        const QList<ChatMessage> messages{userMessage(QStringLiteral("t1"), recordIn(TurnState::answered)),
                                          userMessage(QStringLiteral("t2"), recordIn(prior))};
        // Index 1 is the message whose id is t2. A lookup by the start count would have chosen the
        // first turn.
        QCOMPARE(recordedAt(run, messages), std::optional<int>(1));
        // The messages are const and the new record is the return value, so the rows check what
        // would be recorded, not a change made in place.
        const std::optional<TurnRecord> told = toldRecord(run, messages, 1, event);
        QCOMPARE(told ? std::optional(told->state) : std::nullopt, next);
    }

    // The current turn stands stopped as its record says, while nothing works on it.
    void theStopIsTheRecords()
    {
        // One run and one message list are changed step by step, so each check below differs from
        // the previous one by a single fact.
        ScopedVirtualClock clock;
        FakeTimers timers(clock.clock);
        ChatRun run(clock.clock, timers);
        run.turnId = QStringLiteral("t1");
        QList<ChatMessage> messages{userMessage(QStringLiteral("t1"), recordIn(TurnState::stopped))};
        QCOMPARE(currentState(run, messages), std::optional(TurnState::stopped));
        QVERIFY(stoppedNow(run, messages));
        // The record still says stopped, but running tools make stoppedNow false; clearing them
        // again before the next step leaves the record as the only thing that changes.
        run.toolsRunning = true;
        QVERIFY(!stoppedNow(run, messages));
        run.toolsRunning = false;
        messages[0].turn = recordIn(TurnState::answered);
        QVERIFY(!stoppedNow(run, messages));
        // With no message carrying this id there is no current state, and the answered record of
        // t1 is not used in its place.
        run.turnId = QStringLiteral("elsewhere");
        QCOMPARE(currentState(run, messages), std::optional<TurnState>());
    }

    // A turn that came back without an end and that no listed run takes up.
    void anOpenTurnNoRunTakesUp_data()
    {
        QTest::addColumn<bool>("listed");
        QTest::addColumn<bool>("runKnown");
        // GiveUp goes through the table as an int, so it needs no meta-type of its own.
        QTest::addColumn<int>("line");
        QTest::addColumn<bool>("settled");
        // Without a listing nothing is certain yet: the line is noAnswer and the end is not
        // settled, whether or not a run is known, as the next row confirms.
        QTest::newRow("no listing came") << false << true << int(GiveUp::noAnswer) << false;
        QTest::newRow("no listing came, no run known") << false << false << int(GiveUp::noAnswer) << false;
        // Once a listing has come the end is settled, and runKnown picks the line: a known run
        // that is not listed is lost, while no known run means neverSent.
        QTest::newRow("its run is not listed") << true << true << int(GiveUp::lost) << true;
        QTest::newRow("no run of it known") << true << false << int(GiveUp::neverSent) << true;
    }
    void anOpenTurnNoRunTakesUp()
    {
        QFETCH(bool, listed);
        QFETCH(bool, runKnown);
        QFETCH(int, line);
        QFETCH(bool, settled);
        const OpenTurnEnd end = openTurnEnd(listed, runKnown);
        QCOMPARE(int(end.line), line);
        QCOMPARE(end.settled, settled);
    }
};

// Runs the tests with a core application and no GUI. The moc file is included afterwards because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TstTurnKeeping)
#include "tst_turn_keeping.moc"
