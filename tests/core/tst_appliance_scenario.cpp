// The test scenario layer over the fake appliance, driven by the real client: a
// run streams a signed client tool request, the calls pass the capability check
// with the box key the appliance hands out, the results are posted and the
// scripted payload comes back; posts against the script are caught. And the
// scripted answers to the questions asked of the user.

#include "core/api_client.h"
#include "core/stream.h"
#include "support/appliance_scenario.h"
#include "support/coro_test.h"
#include "support/json_literal.h"
#include "support/scripted_answers.h"
#include "support/virtual_clock.h"
#include "tools/capverify.h"

#include <QTest>

using namespace qv;
using namespace qv::test;

namespace {

// "ask" is the approval mode that post() sends with the results too, so a run and its follow-up
// post agree on it.
AgentLoopRequest request()
{
    AgentLoopRequest r;
    r.message = QStringLiteral("hello");
    r.approvalMode = QStringLiteral("ask");
    r.clientTurnId = QStringLiteral("ct-0000000000000001");
    return r;
}

// Entries are inserted one by one in list order, and that order reaches the wire. A plain
// QJsonObject sorts its keys, so resultsOutOfOrder could not choose which result goes first.
json::OrderedObject results(const QList<QPair<QString, QJsonObject>> &entries)
{
    json::OrderedObject o;
    for (const auto &[id, result] : entries) o.insert(id, result);
    return o;
}

// The arguments are taken by value because a coroutine keeps its parameters in its own frame: they
// stay valid while the request is suspended, whatever the caller does with its own.
QCoro::Task<FinalPayload> post(QString requestId, json::OrderedObject posted)
{
    co_return co_await api().toolResult(requestId, posted, QStringLiteral("ask"), {}, {}, std::nullopt, false);
}

// Wraps the wait for a run in a task that test::run can drive. The run is only pointed to, so it
// must outlive the task; an empty result means the run ended without a final payload.
QCoro::Task<std::optional<FinalPayload>> follow(LoopRun *run) { co_return co_await run->done(); }

}  // namespace

// Each test scripts the fake through an ApplianceScenario, makes real client calls, then reads
// what the scenario noted in problems(). The clock and the appliance are made anew for every test
// and data row, so no script or recorded request carries over.
class TstApplianceScenario : public QObject {
    Q_OBJECT

    ScopedVirtualClock *m_clock = nullptr;
    // Made in init() and deleted in cleanup(). It is also a child of the test object, but deleting
    // a QObject takes it off its parent, so it is not deleted twice.
    FakeAppliance *m_fake = nullptr;
    int m_expired = 0;

private Q_SLOTS:
    // The virtual clock is in place before anything that could read the time, and the appliance is
    // started before the client is pointed at it.
    void init()
    {
        m_clock = new ScopedVirtualClock;
        m_fake = new FakeAppliance(this);
        QVERIFY(m_fake->start());
        pointClientAt(*m_fake, &m_expired);
    }
    // Undoes init() in reverse: the client is reset while the appliance still exists, and the
    // clock goes last.
    void cleanup()
    {
        resetClient();
        delete m_fake;
        delete m_clock;
    }

    void roundTrip()
    {
        // The signer reads the same virtual clock that verifyCap is given below, so signing and
        // checking agree on the time however long the test really takes.
        const CapSigner signer(m_clock->clock);
        ApplianceScenario s(*m_fake, signer);
        const QJsonObject args = jsonObject("{'path':'a.txt'}");
        // Both steps are scripted before the client does anything: first the stream, whose final
        // frame asks for two client tools instead of giving an answer, then the post expected in
        // return.
        s.streamFrames({s.frame("token", QStringLiteral("hi")),
                        s.finalFrame(s.clientTools(QStringLiteral("rq-1"),
                                                   {s.call(QStringLiteral("rq-1"), QStringLiteral("c1"), QStringLiteral("read_file"), args),
                                                    s.call(QStringLiteral("rq-1"), QStringLiteral("c2"), QStringLiteral("list_dir"), {})}))})
            .expectToolResult(QStringLiteral("rq-1"),
                              {{QStringLiteral("c1"), jsonObject("{'success':true}")}, {QStringLiteral("c2"), jsonObject("{'success':false}")}},
                              ApplianceScenario::finalPayload(QStringLiteral("all done")));

        auto *run = new LoopRun(request(), this);
        const std::optional<FinalPayload> first = test::run(follow(run));
        delete run;
        QVERIFY(first && first->pendingClientTools);
        // Refers into the local payload and not into the run, so it remains usable after the run
        // is deleted.
        const ClientToolRequest &tools = *first->pendingClientTools;

        const QJsonObject key = test::run(api().boxPubkey());
        QSet<QString> seen;
        for (const PendingCall &c : tools.calls) {
            // The call's own name, id and arguments are checked against its capability together
            // with the request id, so a mismatch between what was signed and what was streamed
            // shows in the reason. The clock gives milliseconds and the check takes seconds, hence
            // the division.
            const CapResult r = verifyCap(*c.cap, c.capSig, c.arguments, *c.id, key.value(QStringLiteral("key_id")).toString(),
                                          key.value(QStringLiteral("public_pem")).toString(), tools.requestId, seen, c.name, m_clock->clock.wallMs() / 1000);
            QCOMPARE(r.reason, QStringLiteral("ok"));
        }

        // The script names only "success", so the extra "observation" is no problem. The false for
        // c2 is a match, because false is what was scripted for it.
        const FinalPayload last = test::run(post(tools.requestId, results({{QStringLiteral("c1"), jsonObject("{'observation':'x','success':true}")},
                                                                           {QStringLiteral("c2"), jsonObject("{'observation':'y','success':false}")}})));
        QCOMPARE(last.answer, QStringLiteral("all done"));
        QVERIFY2(s.problems().isEmpty(), qPrintable(s.problems().join(QLatin1Char('\n'))));
        // An empty problem list alone would not show a scripted step that was never reached.
        QCOMPARE(s.stepsLeft(), 0);
    }

    // Posts that go against the script are caught, and the client hears a refusal.
    void againstTheScript_data()
    {
        QTest::addColumn<QString>("requestId");
        QTest::addColumn<QJsonObject>("first");
        QTest::addColumn<QJsonObject>("second");
        QTest::addColumn<QString>("problem");
        const QJsonObject ok = jsonObject("{'observation':'x','success':true}");
        // An empty problem means that the post must succeed; in the other rows the text must
        // appear among the problems.
        QTest::newRow("as scripted") << "rq-1" << ok << ok << "";
        QTest::newRow("other request") << "rq-2" << ok << ok << "posted for request rq-2";
        QTest::newRow("other value") << "rq-1" << jsonObject("{'observation':'x','success':false}") << ok << "c1.success is false, expected true";
        // A missing member is reported as absent, not treated as false.
        QTest::newRow("member missing") << "rq-1" << ok << jsonObject("{'observation':'x'}") << "c2.success is absent, expected true";
    }
    // No run is streamed first: a tool result post can be scripted and sent on its own.
    void againstTheScript()
    {
        QFETCH(QString, requestId);
        QFETCH(QJsonObject, first);
        QFETCH(QJsonObject, second);
        QFETCH(QString, problem);
        const CapSigner signer(m_clock->clock);
        ApplianceScenario s(*m_fake, signer);
        const QJsonObject success = jsonObject("{'success':true}");
        s.expectToolResult(QStringLiteral("rq-1"), {{QStringLiteral("c1"), success}, {QStringLiteral("c2"), success}},
                           ApplianceScenario::finalPayload(QStringLiteral("ok")));
        const auto failure = failureOf(post(requestId, results({{QStringLiteral("c1"), first}, {QStringLiteral("c2"), second}})));
        // Checks both directions: the scripted post must go through and each deviating one must
        // fail at the client.
        QCOMPARE(bool(failure), !problem.isEmpty());
        // Every string contains the empty one, so the "as scripted" row is decided by the
        // comparison above.
        QVERIFY2(s.problems().join(QLatin1Char('\n')).contains(problem), qPrintable(s.problems().join(QLatin1Char('\n'))));
        // Nothing more was scripted: another post is caught too.
        QVERIFY(failureOf(post(QStringLiteral("rq-1"), results({{QStringLiteral("c1"), first}}))));
        // Only the last problem is looked at, since the deviating rows have already noted one for
        // the first post.
        QVERIFY(s.problems().last().contains(QStringLiteral("nobody expected")));
        // Refused posts are recorded as well, so both bodies count.
        QCOMPARE(s.toolResultBodies().size(), 2);
    }

    // The script has b before a, so call order differs from alphabetical order. Posting a first
    // gives exactly one problem, for a; b is not reported as well.
    void resultsOutOfOrder()
    {
        const CapSigner signer(m_clock->clock);
        ApplianceScenario s(*m_fake, signer);
        const QJsonObject success = jsonObject("{'success':true}");
        s.expectToolResult(QStringLiteral("rq-1"), {{QStringLiteral("b"), success}, {QStringLiteral("a"), success}},
                           ApplianceScenario::finalPayload(QStringLiteral("ok")));
        QVERIFY(failureOf(post(QStringLiteral("rq-1"), results({{QStringLiteral("a"), success}, {QStringLiteral("b"), success}}))));
        QCOMPARE(s.problems(), QStringList{QStringLiteral("round rq-1: the result for a is out of call order")});
    }

    // The script holds true, then false: run_shell takes the first, write_file the second once
    // released, and db_query finds nothing left.
    void scriptedAnswers()
    {
        ScriptedAnswers<QString, bool> confirm;
        confirm.answer(true).answer(false);
        QCOMPARE(test::run(confirm.ask(QStringLiteral("run_shell"))), true);

        // A held question waits until released.
        confirm.hold();
        std::optional<bool> answer;
        // The lambda is kept in a variable because its captures live in the closure, not in the
        // coroutine frame; calling a temporary would leave the suspended coroutine with dangling
        // references.
        auto waiting = [&]() -> QCoro::Task<void> { answer = co_await confirm.ask(QStringLiteral("write_file")); };
        QCoro::Task<void> task = waiting();
        // A QCoro task starts running when called, so the question is already asked here. Turning
        // the event loop gives a wrongly unheld answer the chance to arrive before the check.
        QTest::qWait(10);
        QCOMPARE(confirm.waiting(), 1);
        QVERIFY(!answer);
        confirm.release();
        test::run(std::move(task));
        // Compared as an optional, so that the answer false is told apart from no answer.
        QCOMPARE(answer, std::optional<bool>(false));

        // Past the script: the fallback, counted.
        QCOMPARE(test::run(confirm.ask(QStringLiteral("db_query"))), false);
        QCOMPARE(confirm.unscripted(), 1);
        // Held and unscripted questions are listed too, in the order they were asked.
        QCOMPARE(confirm.asked(), (QList<QString>{QStringLiteral("run_shell"), QStringLiteral("write_file"), QStringLiteral("db_query")}));
    }
};

QTEST_GUILESS_MAIN(TstApplianceScenario)
#include "tst_appliance_scenario.moc"
