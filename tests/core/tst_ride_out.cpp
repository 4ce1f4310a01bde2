/*
 * Exercises the logic that brings a run back after its stream was cut or parked. The decision
 * functions map what was seen and the current time to a new state and the next step, so tables can
 * check them without any I/O. The rideOut driver carries such steps out through the RideOutIO
 * interface and feeds each outcome into the next decision until the ride-out ends. FakeHost
 * implements that interface with scripted answers and a call log, and a virtual clock records the
 * waits, so the driver tests compare exact sequences of calls and sleeps.
 */
#include "core/ride_out.h"
#include "support/coro_test.h"
#include "support/virtual_clock.h"
#include "support/json_literal.h"

#include <QJsonDocument>
#include <QTest>

using namespace qv;
using qv::test::jsonValue;

// Variants and optionals go into test tables inside plain boxes (their templated
// ordering operators would not compile for the metatype system).
struct StepBox {
    qv::Step step;
};
struct ObservationBox {
    qv::Observation observation;
};
struct ViewBox {
    std::optional<qv::RideOutView> view;
};
struct RetryBox {
    std::optional<QJsonValue> value;
};
// These registrations let addColumn, newRow and QFETCH carry the types. The macro has to stand at
// global scope, so the boxes cannot move into the anonymous namespace below.
Q_DECLARE_METATYPE(qv::RideOutState)
Q_DECLARE_METATYPE(StepBox)
Q_DECLARE_METATYPE(ObservationBox)
Q_DECLARE_METATYPE(ViewBox)
Q_DECLARE_METATYPE(RetryBox)

namespace {

constexpr qint64 kNow = 100'000;
// The list holds a missing id, an empty one and a repeated r1 on purpose: the target keeps just r1
// and L1, as targetAndCopy checks.
const RideOutTarget kTarget({QString("r1"), QString("L1"), std::nullopt, QString(), QString("r1")});

// The ride-out began at 90'000, so at kNow 10 s of the 180 s budget are used. The waits argument
// selects the place in the backoff sequence: 0 leads to 1 s, 1 to 2 s.
RideOutState base(int waits = 0) { return RideOutState::fresh(kTarget, 90'000, false).copy({.waits = waits}); }

// Starts from StreamEnd::of and then overwrites all three optional details, so a detail left out
// by the caller is reset to none or false.
StreamEnd end(StreamEndKind kind, std::optional<QString> reason = std::nullopt, bool shutdown = false,
              std::optional<QJsonValue> retryAfter = std::nullopt)
{
    StreamEnd e = StreamEnd::of(kind);
    e.reason = std::move(reason);
    e.shutdown = shutdown;
    e.retryAfter = std::move(retryAfter);
    return e;
}

FinalPayload payload(const QString &answer)
{
    FinalPayload p;
    p.answer = answer;
    p.success = true;
    return p;
}

// Steps are compared through this text, which makes a failed QCOMPARE show both steps in readable
// form. A give-up reason appears as its enum number and the resumed flag as 0 or 1.
QString describe(const Step &step)
{
    return std::visit(
        [](const auto &s) -> QString {
            using T = std::decay_t<decltype(s)>;
            // The chain ends in a plain else that reads s.ms, so it takes WaitStep by elimination.
            // A further step type needs its own branch before that one.
            if constexpr (std::is_same_v<T, GiveUpStep>) return QStringLiteral("GiveUp(%1)").arg(int(s.reason));
            else if constexpr (std::is_same_v<T, OfferStep>) return "Offer(" + s.runId + ")";
            else if constexpr (std::is_same_v<T, RepostStep>) return "Repost(" + s.requestId + ")";
            else if constexpr (std::is_same_v<T, ResumeStep>) return "Resume(" + s.runId + ")";
            else if constexpr (std::is_same_v<T, AttachStep>) return QStringLiteral("Attach(%1, %2)").arg(s.runId).arg(s.resumed);
            else return QStringLiteral("Wait(%1)").arg(s.ms);
        },
        step);
}

// ---- a scripted host -------------------------------------------------------------

struct FakeHost final : RideOutIO {
    // Each queue is consumed from the front, one entry per call. An empty queue does not fail the
    // test but gives a default outcome, so a script needs to list only the answers that matter.
    QList<PollAnswer> polls;
    QList<ResumeAnswer> resumes;
    QList<AttachOutcome> attaches;
    QList<RepostOutcome> reposts;
    bool held = false;
    QStringList log;  // every call and every view, in order
    std::function<bool()> isCancelled = [] { return false; };
    // Runs inside the call that was just logged, before its scripted outcome is handed back. This
    // lets a test change the world in the middle of a step.
    std::function<void(const QString &)> onCall;

    void note(const QString &what)
    {
        // The entry is written before the hook runs, so the call during which a test cancels is
        // still part of the log.
        log.append(what);
        if (onCall) onCall(what);
    }

    bool cancelled() override { return isCancelled(); }
    void show(std::optional<RideOutView> view) override
    {
        // Logs the message key instead of the view itself; clearing the line appears as "show
        // none".
        note("show " + rideOutKey(view).value_or("none"));
    }
    QCoro::Task<RepostOutcome> repost() override
    {
        note("repost");
        co_return reposts.isEmpty() ? RepostOutcome{} : reposts.takeFirst();
    }
    QCoro::Task<AttachOutcome> attach(QString runId, bool resumed) override
    {
        note(QStringLiteral("attach %1 %2").arg(runId, resumed ? "resumed" : "replay"));
        // With nothing scripted the attach ends as a cut without a payload, which sends the driver
        // back to waiting and polling.
        co_return attaches.isEmpty() ? AttachOutcome{StreamEnd::of(StreamEndKind::cut), std::nullopt, false}
                                     : attaches.takeFirst();
    }
    QJsonObject resumeBody() override { return QJsonObject{{"approval_mode", "ask"}}; }
    bool canRepost() override { return held; }
    QCoro::Task<ResumeAnswer> resumeRun(QString runId, QJsonObject body) override
    {
        // The approval mode is read from the body passed in, so "ask" in the log shows that the
        // driver handed the result of resumeBody() on to this call.
        note("resume " + runId + " " + body.value("approval_mode").toString());
        co_return resumes.isEmpty() ? ResumeAnswer{} : resumes.takeFirst();
    }
    QCoro::Task<PollAnswer> pollRuns() override
    {
        note("poll");
        // The default answer counts as no answer from the server. Tests use an empty queue to play
        // an appliance that stays away.
        co_return polls.isEmpty() ? PollAnswer{} : polls.takeFirst();
    }
};

PollAnswer listing(const char *runs) { return PollAnswer{200, std::nullopt, jsonValue(runs)}; }

}  // namespace

class TstRideOut : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void targetAndCopy()
    {
        QCOMPARE(kTarget.ids(), (QStringList{"r1", "L1"}));
        QVERIFY(kTarget.contains(QString("L1")));
        // A missing id matches nothing, even though kTarget was built from a list that contained
        // one.
        QVERIFY(!kTarget.contains(std::nullopt));
        const RideOutState s = base();
        // Only the fields named in the initializer change; target and since are carried over from
        // the source state.
        const RideOutState c = s.copy({.restarting = true, .reposted = QSet<QString>{"q"}});
        QCOMPARE(c.restarting, true);
        QCOMPARE(c.reposted, QSet<QString>{"q"});
        QCOMPARE(s.reposted, QSet<QString>{});  // the original is untouched
        QCOMPARE(c.target, s.target);
        QCOMPARE(c.since, s.since);
    }

    void decideTable_data()
    {
        QTest::addColumn<RideOutState>("state");
        QTest::addColumn<ObservationBox>("observation");
        QTest::addColumn<bool>("canRepost");
        QTest::addColumn<RideOutState>("next");
        QTest::addColumn<StepBox>("step");

        const RideOutState s = base(1);
        // Expected state after one more wait. Rows apply their flag changes first and then count
        // the wait, so wait(s) alone means that no flag changed.
        const auto wait = [](const RideOutState &st) { return st.copy({.waits = st.waits + 1}); };
        // An accepted resume begins a new budget: since moves from 90'000 to 100'000 and waits
        // from 1 to 0. The attach goes to r2, the id in the answer, while the target in the state
        // stays as it was.
        QTest::newRow("resume 202 restarts the budget")
            << s << ObservationBox{Observation{Resumed{202, std::nullopt, "r2"}}} << false
            << s.copy({.since = kNow, .waits = 0}) << StepBox{Step{AttachStep{"r2", true}}};
        // A conflict does not end the ride-out. It is remembered as elsewhere, which later changes
        // the reason for giving up, and the next poll follows after the second backoff of 2 s.
        QTest::newRow("resume 409 elsewhere")
            << s << ObservationBox{Observation{Resumed{409, std::nullopt, "r1"}}} << false << wait(s.copy({.elsewhere = true}))
            << StepBox{Step{WaitStep{2'000}}};
        QTest::newRow("resume 404 lost") << s << ObservationBox{Observation{Resumed{404, std::nullopt, "r1"}}} << false << s
                                         << StepBox{Step{GiveUpStep{GiveUp::lost}}};
        // A 504 sets both flags, a 503 only restarting, a missing answer only elsewhere and a 429
        // neither. The four rows keep these cases apart, because the flags decide what the user is
        // told.
        QTest::newRow("resume 504 elsewhere and restarting")
            << s << ObservationBox{Observation{Resumed{504, std::nullopt, "r1"}}} << false
            << wait(s.copy({.restarting = true, .elsewhere = true})) << StepBox{Step{WaitStep{2'000}}};
        QTest::newRow("resume 429 sets neither")
            << s << ObservationBox{Observation{Resumed{429, std::nullopt, "r1"}}} << false << wait(s) << StepBox{Step{WaitStep{2'000}}};
        QTest::newRow("resume no answer elsewhere")
            << s << ObservationBox{Observation{Resumed{0, std::nullopt, "r1"}}} << false << wait(s.copy({.elsewhere = true}))
            << StepBox{Step{WaitStep{2'000}}};
        // The value is in seconds and may come as a string: "20" gives 20'000 ms, which replaces
        // the shorter 2'000 ms backoff.
        QTest::newRow("resume 503 honours retry-after")
            << s << ObservationBox{Observation{Resumed{503, QJsonValue("20"), "r1"}}} << false << wait(s.copy({.restarting = true}))
            << StepBox{Step{WaitStep{20'000}}};
        // Unlike 503 and 504, a 500 is final: there is no wait and the state stays unchanged.
        QTest::newRow("resume 500 failed") << s << ObservationBox{Observation{Resumed{500, std::nullopt, "r1"}}} << false << s
                                           << StepBox{Step{GiveUpStep{GiveUp::failed}}};
        QTest::newRow("followed stream error") << s << ObservationBox{Observation{FollowEnded{true, end(StreamEndKind::error)}}}
                                               << false << s << StepBox{Step{GiveUpStep{GiveUp::runFailed}}};
        // Since the run was reached, the budget restarts and the backoff begins again. That is why
        // waits goes from 1 to 0 and then to 1, with a wait of 1 s instead of 2 s.
        QTest::newRow("reached cut restarts the budget")
            << s << ObservationBox{Observation{FollowEnded{true, end(StreamEndKind::cut)}}} << false
            << s.copy({.since = kNow, .waits = 1}) << StepBox{Step{WaitStep{1'000}}};
        // The shutdown notice seen before the cut is enough to set restarting. The run was not
        // reached here, so since stays and the backoff goes on with 2 s.
        QTest::newRow("cut after shutdown notice")
            << s << ObservationBox{Observation{FollowEnded{false, end(StreamEndKind::cut, std::nullopt, true)}}} << false
            << wait(s.copy({.restarting = true})) << StepBox{Step{WaitStep{2'000}}};
        // The appliance answered, so restarting is cleared. The zero wait leads straight to a poll
        // and is not counted, which leaves waits at 1.
        QTest::newRow("parked model unavailable polls at once")
            << s.copy({.restarting = true})
            << ObservationBox{Observation{FollowEnded{false, end(StreamEndKind::parked, QString("model_unavailable"))}}} << false
            << s.copy({.restarting = false}) << StepBox{Step{WaitStep{0}}};
        // 40 s from the server is cut to the limit of 30 s. Here the value comes as a number, not
        // as a string.
        QTest::newRow("parked shutdown retry-after capped")
            << s << ObservationBox{Observation{FollowEnded{false, end(StreamEndKind::parked, QString("shutdown"), false, QJsonValue(40))}}}
            << false << wait(s.copy({.restarting = true})) << StepBox{Step{WaitStep{30'000}}};
        // No answer says nothing about the reason, so the flags stay as they were; the 503 in the
        // next row does set restarting.
        QTest::newRow("unreachable no answer keeps restarting")
            << s << ObservationBox{Observation{Unreachable{0, std::nullopt}}} << false << wait(s) << StepBox{Step{WaitStep{2'000}}};
        QTest::newRow("unreachable 503 restarting")
            << s << ObservationBox{Observation{Unreachable{503, std::nullopt}}} << false << wait(s.copy({.restarting = true}))
            << StepBox{Step{WaitStep{2'000}}};
        QTest::newRow("unreachable 401 failed")
            << s << ObservationBox{Observation{Unreachable{401, std::nullopt}}} << false << s << StepBox{Step{GiveUpStep{GiveUp::failed}}};
        // Starts at -80'000, so at kNow exactly 180 s have passed. Reaching the limit already
        // counts as spent.
        const RideOutState spent = RideOutState::fresh(kTarget, kNow - 180'000, false);
        QTest::newRow("budget spent") << spent << ObservationBox{Observation{Unreachable{0, std::nullopt}}} << false << spent
                                      << StepBox{Step{GiveUpStep{GiveUp::timeout}}};
        // The conflict is still recorded in the state, but the spent budget decides the reason:
        // timeout, not elsewhere.
        QTest::newRow("budget spent on a 409") << spent << ObservationBox{Observation{Resumed{409, std::nullopt, "r1"}}} << false
                                               << spent.copy({.elsewhere = true}) << StepBox{Step{GiveUpStep{GiveUp::timeout}}};
        // An accepted resume is handled before the budget is looked at. Otherwise a run that has
        // just started again would be dropped because its answer came late.
        QTest::newRow("a resume accepted outside the budget still attaches")
            << spent << ObservationBox{Observation{Resumed{202, std::nullopt, "r1"}}} << false << spent.copy({.since = kNow})
            << StepBox{Step{AttachStep{"r1", true}}};
    }
    void decideTable()
    {
        QFETCH(RideOutState, state);
        QFETCH(ObservationBox, observation);
        QFETCH(bool, canRepost);
        QFETCH(RideOutState, next);
        QFETCH(StepBox, step);
        const Decision d = decide(state, observation.observation, kNow, canRepost);
        // The step is compared first because its text explains a failure best; the state check
        // after it can only report that something differs.
        QCOMPARE(describe(d.second), describe(step.step));
        QVERIFY(d.first == next);
    }

    void listingTable_data()
    {
        QTest::addColumn<RideOutState>("state");
        QTest::addColumn<QJsonValue>("runs");
        QTest::addColumn<bool>("canRepost");
        QTest::addColumn<RideOutState>("next");
        QTest::addColumn<StepBox>("step");
        const RideOutState s = base();
        // Takes a bare step and boxes it, so that rows can pass OfferStep or ResumeStep directly
        // and let them convert to the variant.
        const auto row = [](const char *name, RideOutState st, const char *runs, bool repost, RideOutState next, Step step) {
            QTest::newRow(name) << st << jsonValue(runs) << repost << next << StepBox{step};
        };
        // The reason turns a resumable run into an offer: the user has to choose, whereas the same
        // entry without the reason is resumed at once.
        row("model gone: offer", s, "[{'run_id':'r1','state':'interrupted','resumable':true,'reason':'model_unavailable'}]",
            false, s, OfferStep{"r1"});
        row("interrupted resumable: resume", s, "[{'run_id':'r1','state':'interrupted','resumable':true}]", false, s,
            ResumeStep{"r1"});
        // With an empty run_id the entry is matched by its loop id, and the resume then uses L1
        // too.
        row("by loop run id", s, "[{'run_id':'','loop_run_id':'L1','state':'interrupted','resumable':true}]", false, s,
            ResumeStep{"L1"});
        // A run that is already resuming is left alone, even when it is marked resumable, because
        // a second resume would compete with the first.
        row("resuming elsewhere", s, "[{'run_id':'r1','state':'resuming','resumable':true}]", false, s,
            GiveUpStep{GiveUp::elsewhere});
        // The value is the string 'true', not the JSON boolean. Only the boolean counts, so the
        // run is lost.
        row("interrupted not resumable", s, "[{'run_id':'r1','state':'interrupted','resumable':'true'}]", false, s,
            GiveUpStep{GiveUp::lost});
        const char *awaiting = "[{'run_id':'r1','state':'awaiting_client_tools','request_id':'q1'}]";
        // A pause passes through three stages, each remembered by request id: not yet handled,
        // re-posted, and attached. The rows below walk q1 through them, so the same listing gives
        // a repost, then an attach, then a give-up. Without this memory an unchanged listing would
        // repeat the same step until the budget ran out.
        const RideOutState reposted = s.copy({.reposted = QSet<QString>{"q1"}});
        const RideOutState asked = reposted.copy({.pausesAsked = QSet<QString>{"q1"}});
        row("held round: repost once", s, awaiting, true, reposted, RepostStep{"q1"});
        row("already reposted: attach", reposted, awaiting, true, asked, AttachStep{"r1", true});
        row("already attached: lost", asked, awaiting, true, asked, GiveUpStep{GiveUp::lost});
        // The elsewhere flag left by an earlier 409 changes only the reason shown; the ride-out
        // ends at the same stage.
        row("already attached after a 409: elsewhere", asked.copy({.elsewhere = true}), awaiting, true,
            asked.copy({.elsewhere = true}), GiveUpStep{GiveUp::elsewhere});
        // With nothing held by the host the repost stage is skipped. The pause is still marked as
        // asked, so a second listing of q1 cannot attach again.
        row("no held round: attach keyed by request", s, awaiting, false, s.copy({.pausesAsked = QSet<QString>{"q1"}}),
            AttachStep{"r1", true});
        // Without a request id a held round cannot be matched to the pause, so even canRepost=true
        // leads to an attach. The run id r1 takes the place of the key.
        row("awaiting without request id: keyed by run", s, "[{'run_id':'r1','state':'awaiting_client_tools'}]", true,
            s.copy({.pausesAsked = QSet<QString>{"r1"}}), AttachStep{"r1", true});
        // The live entry wins although it comes second, and the pause is not marked as asked. The
        // attach is a replay, not a resumed one.
        row("awaiting and live: the live entry", s,
            "[{'run_id':'r1','state':'awaiting_client_tools'},{'run_id':'r1','done':false}]", false, s,
            AttachStep{"r1", false});
        // For a live entry the run_id itself has to match. The loop id L1 is accepted for
        // interrupted and awaiting entries but not here.
        row("live by loop run id only is not live", s, "[{'run_id':'x','loop_run_id':'L1','state':'live'}]", false, s,
            GiveUpStep{GiveUp::lost});
        // A finished run can still replay its answer, but only once. The replayedDone flag makes
        // the next row give up instead of replaying again.
        row("live done: replay once", s, "[{'run_id':'r1','state':'live','done':true}]", false,
            s.copy({.replayedDone = true}), AttachStep{"r1", false});
        // This entry has no state field and is treated as live all the same.
        row("live done replayed: give up", s.copy({.replayedDone = true}), "[{'run_id':'r1','done':true}]", false,
            s.copy({.replayedDone = true}), GiveUpStep{GiveUp::lost});
        row("other state skipped", s, "[{'run_id':'r1','state':'finished'}]", false, s, GiveUpStep{GiveUp::lost});
        row("other run", s, "[{'run_id':'r9','state':'interrupted','resumable':true}]", false, s, GiveUpStep{GiveUp::lost});
        // A map in place of the list is handled as if the run had not been found. The elsewhere
        // flag then turns lost into elsewhere.
        row("not a list", s.copy({.elsewhere = true}), "{'runs':[]}", false, s.copy({.elsewhere = true}),
            GiveUpStep{GiveUp::elsewhere});
        row("interrupted wins over awaiting", s,
            "[{'run_id':'r1','state':'awaiting_client_tools','request_id':'q1'},{'run_id':'r1','state':'interrupted','resumable':true}]",
            true, s, ResumeStep{"r1"});
    }
    void listingTable()
    {
        QFETCH(RideOutState, state);
        QFETCH(QJsonValue, runs);
        QFETCH(bool, canRepost);
        QFETCH(RideOutState, next);
        QFETCH(StepBox, step);
        const Decision d = decide(state, Listing{runs}, kNow, canRepost);
        QCOMPARE(describe(d.second), describe(step.step));
        QVERIFY(d.first == next);
    }

    void findRunPicksFirsts()
    {
        // Each slot takes its first match in list order. Entry 2 (resuming) competes with 1 for
        // the interrupted slot, 3 matches by loop id ahead of 4, and 5 with a null state counts as
        // live ahead of 6. The trailing number is not a map and is skipped.
        const FoundRun f = findRun(jsonValue("[{'run_id':'r1','state':'interrupted','n':1},{'run_id':'r1','state':'resuming','n':2},"
                                     "{'loop_run_id':'L1','state':'awaiting_client_tools','n':3},"
                                     "{'run_id':'r1','state':'awaiting_client_tools','n':4},"
                                     "{'run_id':'r1','state':null,'n':5},{'run_id':'r1','state':'live','n':6},5]"),
                                   kTarget);
        QCOMPARE(f.interrupted->value("n").toInt(), 1);
        QCOMPARE(f.awaiting->value("n").toInt(), 3);
        QCOMPARE(f.live->value("n").toInt(), 5);
        // An empty target matches nothing, not even entries that lack an id themselves.
        const FoundRun none = findRun(jsonValue("[{'run_id':'r1'}]"), RideOutTarget{});
        QVERIFY(!none.live && !none.awaiting && !none.interrupted);
    }

    void waitTable_data()
    {
        QTest::addColumn<int>("waits");
        QTest::addColumn<qint64>("elapsed");
        QTest::addColumn<RetryBox>("retryAfter");
        QTest::addColumn<StepBox>("step");
        // The waits double from 1 s up to 8 s and then stay at 15 s, however high the counter
        // goes.
        QTest::newRow("first") << 0 << qint64(0) << RetryBox{} << StepBox{Step{WaitStep{1'000}}};
        QTest::newRow("second") << 1 << qint64(0) << RetryBox{} << StepBox{Step{WaitStep{2'000}}};
        QTest::newRow("third") << 2 << qint64(0) << RetryBox{} << StepBox{Step{WaitStep{4'000}}};
        QTest::newRow("fourth") << 3 << qint64(0) << RetryBox{} << StepBox{Step{WaitStep{8'000}}};
        QTest::newRow("fifth") << 4 << qint64(0) << RetryBox{} << StepBox{Step{WaitStep{15'000}}};
        QTest::newRow("later") << 9 << qint64(0) << RetryBox{} << StepBox{Step{WaitStep{15'000}}};
        // 12.5 s is longer than the 1 s backoff and keeps its fraction: 12'500 ms. The next row
        // shows the limit, where 600 s becomes 30'000 ms.
        QTest::newRow("retry-after longer") << 0 << qint64(0) << RetryBox{QJsonValue("12.5")}
                                            << StepBox{Step{WaitStep{12'500}}};
        QTest::newRow("retry-after at most 30 s") << 0 << qint64(0) << RetryBox{QJsonValue(600)}
                                                  << StepBox{Step{WaitStep{30'000}}};
        // Only 180'000 - 179'000 = 1'000 ms are left, so the fifth wait of 15 s is shortened to
        // that. One second later, as in the last row, there is no wait at all.
        QTest::newRow("cut to the budget") << 4 << qint64(179'000) << RetryBox{} << StepBox{Step{WaitStep{1'000}}};
        QTest::newRow("spent") << 0 << qint64(180'000) << RetryBox{} << StepBox{Step{GiveUpStep{GiveUp::timeout}}};
    }
    void waitTable()
    {
        QFETCH(int, waits);
        QFETCH(qint64, elapsed);
        QFETCH(RetryBox, retryAfter);
        QFETCH(StepBox, step);
        const RideOutState s = RideOutState::fresh(kTarget, 1'000, false).copy({.waits = waits});
        // The start is 1'000 rather than 0, so a function that took the current time for the
        // elapsed time would fail.
        const Decision d = waitStep(s, 1'000 + elapsed, retryAfter.value);
        QCOMPARE(describe(d.second), describe(step.step));
        // The counter rises only when a wait is really given out; giving up leaves it as it was.
        QCOMPARE(d.first.waits, std::holds_alternative<WaitStep>(step.step) ? waits + 1 : waits);
    }

    void firstAndStartupSteps()
    {
        const RideOutState s = base();
        // A run parked for a missing model is polled at once, and the untouched state shows that
        // this zero wait is not counted.
        const Decision parked = firstStep(s, end(StreamEndKind::parked, QString("model_unavailable")), kNow);
        QCOMPARE(describe(parked.second), QString("Wait(0)"));
        QVERIFY(parked.first == s);
        // The server's 3 s replaces the first backoff of 1 s, yet the wait is counted like an
        // ordinary one.
        const Decision cut = firstStep(s, end(StreamEndKind::cut, std::nullopt, false, QJsonValue(3)), kNow);
        QCOMPARE(describe(cut.second), QString("Wait(3000)"));
        QCOMPARE(cut.first.waits, 1);

        const RecoverTarget awaiting{"r", "c", false, QString("awaiting_client_tools"), std::nullopt, QString("L")};
        const auto a = startupStep(awaiting, kNow);
        QVERIFY(a);
        // At startup a run that awaits client tools is attached as a replay (0), not as a resumed
        // run. Both of its ids go into the target, so later listings can match either.
        QCOMPARE(describe(a->second), QString("Attach(r, 0)"));
        QVERIFY(a->first == RideOutState::fresh(RideOutTarget({QString("r"), QString("L")}), kNow, false));

        // The missing loop id is left out of the target, and restarting is already set although
        // nothing has been polled yet.
        const RecoverTarget gone{"r", "c", false, QString("interrupted"), QString("model_unavailable"), std::nullopt};
        const auto o = startupStep(gone, kNow);
        QCOMPARE(describe(o->second), QString("Offer(r)"));
        QCOMPARE(o->first.restarting, true);
        QCOMPARE(o->first.target.ids(), QStringList{"r"});

        // The same interrupted state with another reason is resumed without asking.
        const RecoverTarget interrupted{"r", "c", false, QString("interrupted"), QString("shutdown"), std::nullopt};
        QCOMPARE(describe(startupStep(interrupted, kNow)->second), QString("Resume(r)"));
        // A live run, or one with no state, needs no ride-out, so there is no decision at all.
        QVERIFY(!startupStep(RecoverTarget{"r", "c", true, QString("live"), {}, {}}, kNow));
        QVERIFY(!startupStep(RecoverTarget{"r", "c", true, std::nullopt, {}, {}}, kNow));
    }

    void keys_data()
    {
        QTest::addColumn<ViewBox>("view");
        QTest::addColumn<QString>("key");
        using V = ViewBox;
        QTest::newRow("away") << V{RideOutApprovalAway{}} << "ride_out_approval_timeout";
        QTest::newRow("model wait") << V{RideOutModelWait{}} << "ride_out_model_wait";
        QTest::newRow("timeout") << V{RideOutEnded{GiveUp::timeout}} << "ride_out_timeout";
        QTest::newRow("elsewhere") << V{RideOutEnded{GiveUp::elsewhere}} << "ride_out_elsewhere";
        QTest::newRow("failed") << V{RideOutEnded{GiveUp::failed}} << "ride_out_failed";
        QTest::newRow("lost") << V{RideOutEnded{GiveUp::lost}} << "ride_out_lost";
        // A failed run shares its key with a lost one. The driver does not show this view, though;
        // see runFailedShowsNothing.
        QTest::newRow("run failed") << V{RideOutEnded{GiveUp::runFailed}} << "ride_out_lost";
        QTest::newRow("offer") << V{RideOutOffer{"r"}} << "ride_out_model_gone";
        QTest::newRow("resuming") << V{RideOutResuming{}} << "ride_out_resuming";
        QTest::newRow("restarting") << V{RideOutWaiting{true}} << "ride_out_restarting";
        QTest::newRow("reconnecting") << V{RideOutWaiting{false}} << "ride_out_reconnecting";
    }
    void keys()
    {
        QFETCH(ViewBox, view);
        QFETCH(QString, key);
        QCOMPARE(rideOutKey(view.view), std::optional<QString>(key));
    }

    void resumeBody()
    {
        const QJsonObject withModel = resumeBodyFor("auto", {QJsonObject{{"name", "net_command"}}}, QJsonObject{{"cwd", "/w"}},
                                                    {"read_file"}, QString("m1"), true);
        QCOMPARE(withModel.value("client_tools"), QJsonValue(true));
        QCOMPARE(withModel.value("approval_mode"), QJsonValue("auto"));
        QCOMPARE(withModel.value("supervisor_mode"), QJsonValue(true));
        QCOMPARE(withModel.value("model"), QJsonValue("m1"));
        QCOMPARE(withModel.value("client_machine_tools").toArray(), QJsonArray{"read_file"});
        QCOMPARE(withModel.value("client_tool_schemas").toArray().size(), 1);
        QCOMPARE(withModel.value("context").toObject().value("cwd"), QJsonValue("/w"));
        // The capabilities are added to the context passed in, and cwd survives beside them.
        QVERIFY(withModel.value("context").toObject().contains("client_caps"));
        // With no model and no schemas the keys are left out altogether, not sent as null or as an
        // empty list.
        const QJsonObject bare = resumeBodyFor("ask", {}, {}, {}, std::nullopt, false);
        QVERIFY(!bare.contains("model"));
        QVERIFY(!bare.contains("client_tool_schemas"));
    }

    // ---- the driver ---------------------------------------------------------------

    void cutStreamReattached()
    {
        test::ScopedVirtualClock vc;
        auto host = std::make_shared<FakeHost>();
        // The first poll gets no answer and costs a second wait; the second finds r1 live. Hence
        // the waits of 1 s and 2 s and two identical show entries in the log.
        host->polls = {PollAnswer{0, std::nullopt, {}}, listing("[{'run_id':'r1','done':false}]")};
        host->attaches = {AttachOutcome{StreamEnd::of(StreamEndKind::finalAnswer), payload("done"), true}};
        const RideOutState s = RideOutState::fresh(kTarget, retryNow(), false);
        const RideOutResult r = test::run(rideOut(firstStep(s, end(StreamEndKind::cut), retryNow()), host));
        QCOMPARE(r.payload->answer, QString("done"));
        QCOMPARE(r.reposted, false);
        QVERIFY(!r.view);
        // The line is cleared before the attach, so the waiting text does not stand beside the
        // stream's own output.
        QCOMPARE(host->log, (QStringList{"show ride_out_reconnecting", "poll", "show ride_out_reconnecting", "poll",
                                         "show none", "attach r1 replay"}));
        QCOMPARE(vc.clock.sleeps(), (QList<qint64>{1'000, 2'000}));
    }

    void parkedRunResumed()
    {
        test::ScopedVirtualClock vc;
        auto host = std::make_shared<FakeHost>();
        host->polls = {listing("[{'run_id':'r1','state':'interrupted','resumable':true}]")};
        // The answer names a new run, r2, and the attach has to follow that id although the resume
        // was sent for r1.
        host->resumes = {ResumeAnswer{202, std::nullopt, QJsonObject{{"run_id", "r2"}}}};
        host->attaches = {AttachOutcome{StreamEnd::of(StreamEndKind::finalAnswer), payload("resumed"), true}};
        const RideOutState s = RideOutState::fresh(kTarget, retryNow(), true);
        const RideOutResult r =
            test::run(rideOut(firstStep(s, end(StreamEndKind::parked, QString("shutdown")), retryNow()), host));
        QCOMPARE(r.payload->answer, QString("resumed"));
        QCOMPARE(host->log, (QStringList{"show ride_out_restarting", "poll", "show ride_out_resuming", "resume r1 ask",
                                         "show none", "attach r2 resumed"}));
    }

    void resumeWithoutRunIdAttachesTheResumedRun()
    {
        test::ScopedVirtualClock vc;
        auto host = std::make_shared<FakeHost>();
        // The body has no run_id, so the driver falls back to the id it resumed.
        host->resumes = {ResumeAnswer{202, std::nullopt, QJsonObject{}}};
        host->attaches = {AttachOutcome{StreamEnd::of(StreamEndKind::finalAnswer), payload("ok"), true}};
        const RideOutState s = RideOutState::fresh(kTarget, retryNow(), false);
        test::run(rideOut(Decision{s, ResumeStep{"r1"}}, host));
        QCOMPARE(host->log.last(), QString("attach r1 resumed"));
    }

    void applianceAwayPastTheBudget()
    {
        test::ScopedVirtualClock vc;
        auto host = std::make_shared<FakeHost>();  // every poll: no answer
        const RideOutState s = RideOutState::fresh(kTarget, retryNow(), false);
        const RideOutResult r = test::run(rideOut(firstStep(s, end(StreamEndKind::cut), retryNow()), host));
        QVERIFY(!r.payload);
        QVERIFY(r.view && std::holds_alternative<RideOutEnded>(*r.view));
        // The driver both shows the end and returns it as the view, so the caller and the line
        // agree on the reason.
        QCOMPARE(std::get<RideOutEnded>(*r.view).reason, GiveUp::timeout);
        QCOMPARE(host->log.last(), QString("show ride_out_timeout"));
        const QList<qint64> sleeps = vc.clock.sleeps();
        QCOMPARE(sleeps.mid(0, 6), (QList<qint64>{1'000, 2'000, 4'000, 8'000, 15'000, 15'000}));
        // The first four waits add up to 15 s, and eleven more of 15 s bring the sum to 180 s.
        qint64 total = 0;
        for (qint64 ms : sleeps) total += ms;
        QCOMPARE(total, 180'000);  // the last wait is cut to the end of the budget
    }

    void resumeOfferedAndTaken()
    {
        test::ScopedVirtualClock vc;
        auto host = std::make_shared<FakeHost>();
        host->polls = {listing("[{'run_id':'r1','state':'interrupted','resumable':true,'reason':'model_unavailable'}]")};
        const RideOutState s = RideOutState::fresh(kTarget, retryNow(), false);
        const RideOutResult offered = test::run(
            rideOut(firstStep(s, end(StreamEndKind::parked, QString("model_unavailable")), retryNow()), host));
        // An offer ends this ride-out; nothing stays suspended while the user thinks. Taking the
        // offer later starts a new one.
        QVERIFY(!offered.payload);
        QVERIFY(offered.view && std::get<RideOutOffer>(*offered.view).runId == "r1");
        // No waiting line before the immediate poll.
        QCOMPARE(host->log, (QStringList{"poll", "show ride_out_model_gone"}));
        // The zero wait still goes through the clock, so it appears among the sleeps although no
        // waiting line was shown for it.
        QCOMPARE(vc.clock.sleeps(), QList<qint64>{0});

        // The user takes the offer: a fresh ride-out from a resume step.
        host->log.clear();
        // The poll queue is empty now and is not needed, because the decision starts at the resume
        // step. The answer has no body, so the attach uses r1.
        host->resumes = {ResumeAnswer{202, std::nullopt, std::nullopt}};
        host->attaches = {AttachOutcome{StreamEnd::of(StreamEndKind::finalAnswer), payload("back"), true}};
        const RideOutResult taken = test::run(
            rideOut(Decision{RideOutState::fresh(kTarget, retryNow(), false), ResumeStep{"r1"}}, host));
        QCOMPARE(taken.payload->answer, QString("back"));
        QCOMPARE(host->log, (QStringList{"show ride_out_resuming", "resume r1 ask", "show none", "attach r1 resumed"}));
    }

    void repostHeldRound()
    {
        test::ScopedVirtualClock vc;
        auto host = std::make_shared<FakeHost>();
        host->held = true;
        const char *awaiting = "[{'run_id':'r1','state':'awaiting_client_tools','request_id':'q1'}]";
        // The first re-post meets an appliance that stayed away (a cut with shutdown); then the
        // same listing attaches, and a third time gives up.
        host->polls = {listing(awaiting), listing(awaiting), listing(awaiting)};
        host->reposts = {RepostOutcome{end(StreamEndKind::cut, std::nullopt, true), std::nullopt}};
        host->attaches = {AttachOutcome{StreamEnd::of(StreamEndKind::cut), std::nullopt, false}};
        const RideOutState s = RideOutState::fresh(kTarget, retryNow(), false);
        const RideOutResult r = test::run(rideOut(Decision{s, WaitStep{0}}, host));
        // Three equal listings give three different steps: q1 is re-posted, then attached, then
        // given up. The restarting line comes from the shutdown cut of the re-post and stays
        // through the unreached attach, because that cut brings no news of its own.
        QCOMPARE(host->log, (QStringList{"poll", "show none", "repost", "show ride_out_restarting", "poll", "show none",
                                         "attach r1 resumed", "show ride_out_restarting", "poll", "show ride_out_lost"}));
        QCOMPARE(std::get<RideOutEnded>(*r.view).reason, GiveUp::lost);

        // A re-post that brings a payload ends the ride-out as reposted.
        auto again = std::make_shared<FakeHost>();
        again->held = true;
        again->polls = {listing(awaiting)};
        again->reposts = {RepostOutcome{std::nullopt, payload("round")}};
        // The state s can be used again: the first ride-out worked on its own copy, so q1 is not
        // marked as re-posted here.
        const RideOutResult ok = test::run(rideOut(Decision{s, WaitStep{0}}, again));
        QCOMPARE(ok.payload->answer, QString("round"));
        QCOMPARE(ok.reposted, true);
    }

    void runFailedShowsNothing()
    {
        test::ScopedVirtualClock vc;
        auto host = std::make_shared<FakeHost>();
        host->attaches = {AttachOutcome{StreamEnd::of(StreamEndKind::error), std::nullopt, true}};
        const RideOutResult r =
            test::run(rideOut(Decision{RideOutState::fresh(kTarget, 0, false), AttachStep{"r1", false}}, host));
        // The failed stream has already told its own story, so neither a payload nor a view is
        // returned.
        QVERIFY(r.isEmpty());
        QCOMPARE(host->log, (QStringList{"show none", "attach r1 replay", "show none"}));
    }

    void cancelledAtEveryStep_data()
    {
        QTest::addColumn<QString>("cancelOn");  // the call during which the ride-out is cancelled
        QTest::addColumn<QStringList>("expectedLog");
        // The null string makes the cancelled flag true from the start, so not a single call may
        // be logged.
        QTest::newRow("before the start") << QString() << QStringList{};
        // The rows are growing prefixes of one and the same run. Each stops at the call that
        // cancels, which proves that nothing follows it, not even a "show none".
        QTest::newRow("during the wait") << "show ride_out_reconnecting" << QStringList{"show ride_out_reconnecting"};
        QTest::newRow("during the poll") << "poll" << QStringList{"show ride_out_reconnecting", "poll"};
        QTest::newRow("during the resume")
            << "resume r1 ask"
            << QStringList{"show ride_out_reconnecting", "poll", "show ride_out_resuming", "resume r1 ask"};
        QTest::newRow("during the attach")
            << "attach r1 resumed"
            << QStringList{"show ride_out_reconnecting", "poll", "show ride_out_resuming", "resume r1 ask", "show none",
                           "attach r1 resumed"};
        QTest::newRow("during the repost")
            << "repost"
            << QStringList{"show ride_out_reconnecting", "poll", "show ride_out_resuming", "resume r1 ask", "show none",
                           "attach r1 resumed", "show ride_out_reconnecting", "poll", "show none", "repost"};
    }
    void cancelledAtEveryStep()
    {
        QFETCH(QString, cancelOn);
        QFETCH(QStringList, expectedLog);
        test::ScopedVirtualClock vc;
        auto host = std::make_shared<FakeHost>();
        host->held = true;
        // One script leads through every kind of step: the first listing brings a resume and an
        // attach, the cut after it a second poll, and that listing a repost.
        host->polls = {listing("[{'run_id':'r1','state':'interrupted','resumable':true}]"),
                       listing("[{'run_id':'r1','state':'awaiting_client_tools','request_id':'q1'}]")};
        host->resumes = {ResumeAnswer{202, std::nullopt, std::nullopt}};
        // Every outcome would end the ride-out with something to show, had it not been cancelled.
        host->attaches = {AttachOutcome{StreamEnd::of(StreamEndKind::cut), std::nullopt, true}};
        // This payload arrives after the cancellation in the last row and must be dropped, so the
        // result stays empty.
        host->reposts = {RepostOutcome{std::nullopt, payload("late")}};
        bool cancelled = cancelOn.isEmpty();
        // Both hooks refer to locals of this test, which is sound because test::run finishes the
        // ride-out before they go out of scope.
        host->isCancelled = [&cancelled] { return cancelled; };
        host->onCall = [&](const QString &what) {
            if (what == cancelOn) cancelled = true;
        };
        const RideOutState s = RideOutState::fresh(kTarget, retryNow(), false);
        const RideOutResult r = test::run(rideOut(firstStep(s, end(StreamEndKind::cut), retryNow()), host));
        QVERIFY(r.isEmpty());
        QCOMPARE(host->log, expectedLog);
    }

    void newerRideOutSupersedesOlder()
    {
        test::ScopedVirtualClock vc;
        int generation = 0;
        QStringList shown;  // what reached the line, by ride-out number

        auto older = std::make_shared<FakeHost>();
        const int olderNumber = ++generation;
        // The number is captured by value and the counter by reference: the ride-out counts as
        // cancelled as soon as the counter moves past its own number.
        older->isCancelled = [&generation, olderNumber] { return generation != olderNumber; };
        older->polls = {listing("[{'run_id':'r1','done':false}]")};
        older->attaches = {AttachOutcome{StreamEnd::of(StreamEndKind::finalAnswer), payload("old"), true}};

        auto newer = std::make_shared<FakeHost>();
        int newerNumber = 0;
        // Here the number is captured by reference too, because it is assigned only after the
        // older ride-out has started.
        newer->isCancelled = [&generation, &newerNumber] { return generation != newerNumber; };
        newer->resumes = {ResumeAnswer{202, std::nullopt, std::nullopt}};
        newer->attaches = {AttachOutcome{StreamEnd::of(StreamEndKind::finalAnswer), payload("new"), true}};

        // The coroutine runs at once up to its first wait, so its line is shown before the counter
        // moves. Raising the counter before this call would cancel it before it showed anything,
        // and the log checked at the end would be empty.
        auto olderTask = rideOut(firstStep(RideOutState::fresh(kTarget, retryNow(), false), end(StreamEndKind::cut),
                                           retryNow()),
                                 older);
        // While the older one waits, the user resumes: a newer ride-out of the same conversation.
        newerNumber = ++generation;
        const RideOutResult newerResult =
            test::run(rideOut(Decision{RideOutState::fresh(kTarget, retryNow(), false), ResumeStep{"r1"}}, newer));
        // The older task has to be run to its end as well: only then is it certain that it woke,
        // saw the newer number and stopped.
        const RideOutResult olderResult = test::run(std::move(olderTask));
        QVERIFY(olderResult.isEmpty());
        QCOMPARE(newerResult.payload->answer, QString("new"));
        QVERIFY(!older->log.contains("attach r1 replay"));
        // Neither a poll nor a cleared line follows, so the older ride-out cannot wipe what the
        // newer one shows.
        QCOMPARE(older->log, QStringList{"show ride_out_reconnecting"});
    }
};

// Runs the tests on a QCoreApplication, which gives the coroutines an event loop without needing a
// display.
QTEST_GUILESS_MAIN(TstRideOut)
#include "tst_ride_out.moc"
