// The outage policy and the retrying round posts, on a virtual clock.

#include "core/api_client.h"
#include "core/ride_out_policy.h"
#include "support/coro_test.h"
#include "support/fake_appliance.h"
#include "support/virtual_clock.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using namespace qv;
using namespace qv::test;

namespace {

// The smallest successful body used here. Tests read "next" back from it to tell that the final
// 200 is the answer they got.
const QByteArray kPayload = R"({"answer":"next","success":true})";

// Wraps a value in an optional so that both branches of the conditional in rideOutWaits() share a
// type; std::nullopt and a plain QJsonValue have none in common.
std::optional<QJsonValue> v(const QJsonValue &value) { return value; }

}  // namespace

// Posts go to a fake appliance while the retry waits run on a virtual clock, so a test can cover
// an hour of retries quickly. A test scripts the answers for a path, drives the coroutine with
// run(), then compares the recorded waits and requests. The fixtures are rebuilt for each test and
// each data row, so one row's records don't leak into the next.
class TestRoundPosts : public QObject {
    Q_OBJECT

    FakeAppliance *m_fake = nullptr;
    ScopedVirtualClock *m_clock = nullptr;
    // Counts calls of the session-expired hook; refusals() expects one for a 401 and none for 500
    // or 404.
    int m_expired = 0;

    // The request shared by the retry tests. The caller drives the returned task with run(), which
    // is also where its exceptions surface.
    QCoro::Task<FinalPayload> post()
    {
        return api().resumeRound(QStringLiteral("/agent/tool_result"), QByteArray(R"({"request_id":"r"})"));
    }

    // Adds up the recorded waits in milliseconds, for tests where the total matters more than the
    // single steps.
    qint64 slept() const
    {
        qint64 total = 0;
        for (qint64 s : m_clock->clock.sleeps()) total += s;
        return total;
    }

private Q_SLOTS:
    // Qt Test calls this before each test and each data row. The server is started before its base
    // URL is read. The client's settings go through free functions and outlive a test, so they are
    // all set again here.
    void init()
    {
        m_clock = new ScopedVirtualClock;
        m_fake = new FakeAppliance(this);
        QVERIFY(m_fake->start());
        setBackendBase(m_fake->baseUrl());
        setBearerToken(QStringLiteral("tok-1"));
        m_expired = 0;
        setOnSessionExpired([this] { ++m_expired; });
        // Drops a renewal hook left by an earlier test: toolResultBody() installs one that refers
        // to its own local variable.
        setOnRenewToken({});
    }
    void cleanup()
    {
        delete m_fake;
        delete m_clock;
        // The hook captures this, so it is emptied rather than left behind with a pointer to the
        // test object.
        setOnSessionExpired({});
    }

    // The rows expect a back-off of 1000 ms doubled per attempt and capped at 15000, raised to
    // Retry-After if that is longer, then cut to what is left of a 180000 ms budget. Attempt 3
    // gives 1000 * 8 = 8000; attempt 7 would give 128000 and is capped.
    void rideOutWaits_data()
    {
        QTest::addColumn<qint64>("elapsed");
        QTest::addColumn<int>("attempt");
        QTest::addColumn<QJsonValue>("retryAfter");
        QTest::addColumn<qint64>("wait");  // -1: none
        QTest::newRow("first try") << qint64(0) << 0 << QJsonValue() << qint64(1000);
        QTest::newRow("attempt 3") << qint64(0) << 3 << QJsonValue() << qint64(8000);
        QTest::newRow("attempt 7") << qint64(0) << 7 << QJsonValue() << qint64(15000);
        QTest::newRow("rest of the budget") << qint64(179000) << 4 << QJsonValue() << qint64(1000);
        // With exactly 180000 ms gone nothing is left, and the result is no wait at all rather
        // than a wait of 0.
        QTest::newRow("budget spent") << qint64(180000) << 0 << QJsonValue() << qint64(-1);
        // The budget wins over Retry-After: 20 s is asked for, but 180000 - 179999 leaves 1 ms,
        // which is still granted as a last wait.
        QTest::newRow("one ms left") << qint64(179999) << 0 << QJsonValue(20) << qint64(1);
        QTest::newRow("retry-after longer") << qint64(0) << 0 << QJsonValue("7") << qint64(7000);
        // The back-off for attempt 2 is 4000 ms, so a Retry-After of 1 s doesn't shorten it.
        QTest::newRow("retry-after shorter") << qint64(0) << 2 << QJsonValue(1) << qint64(4000);
        QTest::newRow("retry-after cut to the budget") << qint64(170000) << 0 << QJsonValue(25) << qint64(10000);
    }
    void rideOutWaits()
    {
        QFETCH(qint64, elapsed);
        QFETCH(int, attempt);
        QFETCH(QJsonValue, retryAfter);
        QFETCH(qint64, wait);
        // The outage starts at 5000 instead of 0, so the rows fail if the policy uses the current
        // time where it needs the time since the start. An empty result is mapped to -1 to fit the
        // wait column.
        const auto got = rideOutWait(5000 + elapsed, 5000, attempt, retryAfter.isUndefined() ? std::nullopt : v(retryAfter));
        QCOMPARE(got.value_or(-1), wait);
    }

    // Values are seconds and results milliseconds. Anything that gives no usable positive number
    // becomes 0, which leaves the back-off in charge.
    void retryAfterValues_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<qint64>("ms");
        QTest::newRow("decimal text") << QJsonValue(" 2.5 ") << qint64(2500);
        // 120 s would be 120000 ms; a single Retry-After counts for 30000 at most.
        QTest::newRow("capped") << QJsonValue(120) << qint64(30000);
        QTest::newRow("not a number") << QJsonValue("soon") << qint64(0);
        QTest::newRow("zero") << QJsonValue(0) << qint64(0);
        QTest::newRow("negative") << QJsonValue(-3) << qint64(0);
        QTest::newRow("rounds to zero") << QJsonValue(0.0004) << qint64(0);
        // 0.0005 s is 0.5 ms and rounds up to 1, while the 0.4 ms of the row above rounds down to
        // 0.
        QTest::newRow("half rounds up") << QJsonValue(0.0005) << qint64(1);
        QTest::newRow("null") << QJsonValue(QJsonValue::Null) << qint64(0);
        // Text such as "inf" can parse as a number, and would then end up at the cap instead of 0.
        QTest::newRow("infinite text") << QJsonValue("inf") << qint64(0);
        QTest::newRow("bool") << QJsonValue(true) << qint64(0);
    }
    void retryAfterValues()
    {
        QFETCH(QJsonValue, value);
        QFETCH(qint64, ms);
        QCOMPARE(retryAfterMs(value), ms);
        QCOMPARE(retryAfterMs(std::nullopt), qint64(0));
    }

    // An answer counts as parked when the status is 503 and the body is an object whose "parked"
    // is the boolean true. Failing either condition gives an empty result, so a proxy's HTML 503
    // is not mistaken for a parked run.
    void parkedAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<bool>("parked");
        QTest::addColumn<QString>("reason");
        // The body names no reason, so "shutdown" is filled in.
        QTest::newRow("parked") << 503 << R"({"parked":true,"run_id":"r1","retry_after":3})" << true << "shutdown";
        QTest::newRow("with reason") << 503 << R"({"parked":true,"reason":"upgrade"})" << true << "upgrade";
        QTest::newRow("parked text") << 503 << R"({"parked":"true"})" << false << "";
        QTest::newRow("other status") << 502 << R"({"parked":true})" << false << "";
        QTest::newRow("html") << 503 << "<html/>" << false << "";
        QTest::newRow("empty") << 503 << "" << false << "";
    }
    void parkedAnswers()
    {
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(bool, parked);
        QFETCH(QString, reason);
        const auto p = parkedFrom(status, body);
        QCOMPARE(bool(p), parked);
        // The rows that aren't parked end here, as there is no value to look into.
        if (!p) return;
        QCOMPARE(p->reason, reason);
        const StreamEnd end = p->asEnd();
        QCOMPARE(end.kind, StreamEndKind::parked);
        // The run's id travels in loopRunId and runId stays empty; the shutdown flag also stays
        // false, even for the row whose reason is "shutdown".
        QVERIFY(!end.runId);
        QCOMPARE(end.loopRunId, p->runId);
        QCOMPARE(end.shutdown, false);
    }

    // The two questions are independent: a substituted model is a status notice and still belongs
    // in the transcript, whereas the other two status codes stay out of it.
    void statusNotices_data()
    {
        QTest::addColumn<QJsonValue>("data");
        QTest::addColumn<bool>("status");
        QTest::addColumn<bool>("out");
        QTest::newRow("parked shutdown") << QJsonValue(QJsonObject{{"code", "parked_shutdown"}}) << true << true;
        QTest::newRow("model substituted") << QJsonValue(QJsonObject{{"code", "model_substituted"}}) << true << false;
        QTest::newRow("auto allowance") << QJsonValue(QJsonObject{{"code", "auto_allowance_saved"}}) << true << true;
        QTest::newRow("other code") << QJsonValue(QJsonObject{{"code", "hello"}}) << false << false;
        // The code is looked up in an object; bare text is not a status, even when it looks like a
        // code.
        QTest::newRow("text data") << QJsonValue("parked_x") << false << false;
        QTest::newRow("no code") << QJsonValue(QJsonObject{}) << false << false;
    }
    void statusNotices()
    {
        QFETCH(QJsonValue, data);
        QFETCH(bool, status);
        QFETCH(bool, out);
        QCOMPARE(isStatusNotice(data), status);
        QCOMPARE(staysOutOfTranscript(data), out);
    }

    void outcomeTexts()
    {
        QCOMPARE(RunParked("shutdown", QString("r1"), std::nullopt).text(), QString("RunParked(shutdown, r1)"));
        QCOMPARE(ApplianceAway(502).text(), QString("ApplianceAway(502)"));
    }

    // --- the retrying post ---------------------------------------------------------

    void parkedIsRaisedAtOnce()
    {
        // A 503 that says "parked" must not be ridden out like the HTML 503 in
        // retriedUntilAnswered(). One request and an empty list of waits show that the exception
        // came without a retry.
        m_fake->on("POST", "/agent/tool_result", {FakeAnswer::json(503, R"({"parked":true,"run_id":"r9"})")});
        try {
            run(post());
            QFAIL("expected RunParked");
        } catch (const RunParked &p) {
            QCOMPARE(p.reason, QString("shutdown"));
            QCOMPARE(p.runId.value_or(""), QString("r9"));
        }
        QCOMPARE(m_fake->requests().size(), 1);
        QVERIFY(m_clock->clock.sleeps().isEmpty());
    }

    // Two kinds of retry are told apart. Outage answers (502, 503, 504, 429) use the doubling
    // back-off, while 409 and 425 wait a flat 1000 ms unless Retry-After asks for more.
    void retriedUntilAnswered_data()
    {
        QTest::addColumn<QList<int>>("statuses");
        QTest::addColumn<QByteArray>("retryAfter");
        QTest::addColumn<QList<qint64>>("sleeps");
        QTest::newRow("html 503 is an outage") << QList<int>{503} << QByteArray() << QList<qint64>{1000};
        QTest::newRow("409 twice") << QList<int>{409, 409} << QByteArray() << QList<qint64>{1000, 1000};
        QTest::newRow("425 with Retry-After") << QList<int>{425} << QByteArray("3") << QList<qint64>{3000};
        // The waits are 1000 and 2000 for the two 502s, 1000 for the 409, and 1000 again for the
        // last 502, because the conflict showed the appliance answering and the doubling starts
        // over.
        QTest::newRow("conflict resets the back-off")
            << QList<int>{502, 502, 409, 502} << QByteArray() << QList<qint64>{1000, 2000, 1000, 1000};
        // Retry-After is 500 ms here, shorter than both back-off steps, so these stay at 1000 and
        // 2000.
        QTest::newRow("504 and 429") << QList<int>{504, 429} << QByteArray("0.5") << QList<qint64>{1000, 2000};
    }
    void retriedUntilAnswered()
    {
        QFETCH(QList<int>, statuses);
        QFETCH(QByteArray, retryAfter);
        QFETCH(QList<qint64>, sleeps);
        QList<FakeAnswer> answers;
        for (int s : statuses) {
            FakeAnswer a = s == 0 ? FakeAnswer::faulty(FakeAnswer::Fault::drop) : FakeAnswer::text(s, "<html>busy</html>", "text/html");
            // The header goes on each scripted failure of the row, not on the closing 200.
            if (!retryAfter.isEmpty()) a.retryAfter(retryAfter);
            answers.append(a);
        }
        // The success comes last and ends the loop, so a row has as many waits as it has statuses.
        answers.append(FakeAnswer::json(200, kPayload));
        m_fake->on("POST", "/agent/tool_result", answers);
        const FinalPayload p = run(post());
        QCOMPARE(p.answer, QString("next"));
        QCOMPARE(m_clock->clock.sleeps(), sleeps);
    }

    // A connection closed before the answer is a missing answer for the policy:
    // the post is not sent again at once behind its back (the network layer would
    // do that by itself), only after the policy's waits.
    void droppedConnectionsWaitForEachRetry()
    {
        m_fake->on("POST", "/agent/tool_result",
                   {FakeAnswer::faulty(FakeAnswer::Fault::drop), FakeAnswer::faulty(FakeAnswer::Fault::drop),
                    FakeAnswer::json(200, kPayload)});
        const FinalPayload p = run(post());
        QCOMPARE(p.answer, QString("next"));
        // A resend by the network layer would use up one of the scripted drops without a wait, and
        // this list would be shorter.
        QCOMPARE(m_clock->clock.sleeps(), (QList<qint64>{1000, 2000}));
        const auto posts = m_fake->requestsTo("/agent/tool_result");
        QCOMPARE(posts.size(), 3);
        for (const FakeRequest &r : posts) {
            // Each retry has to carry the same body and content type as the first post.
            QCOMPARE(r.body, posts.first().body);
            QCOMPARE(r.header("content-type").value_or(""), QByteArray("application/json"));
        }
        QVERIFY(posts.first().body.startsWith(R"({"request_id":)"));
    }

    // Status 0 stands for no HTTP answer at all; the exception carries the last status, or 0 in
    // that case.
    void awayAfterTheBudget_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("no answer") << 0;
        QTest::newRow("502") << 502;
        QTest::newRow("429") << 429;
    }
    void awayAfterTheBudget()
    {
        QFETCH(int, status);
        if (status == 0) m_fake->refuse();
        else m_fake->on("POST", "/agent/tool_result", {FakeAnswer::text(status, "down")});
        try {
            run(post());
            QFAIL("expected ApplianceAway");
        } catch (const ApplianceAway &a) {
            QCOMPARE(a.status, status);
        }
        // The waits are 1000 + 2000 + 4000 + 8000 = 15000, then eleven of 15000, which meet the
        // budget of 180000 exactly.
        QCOMPARE(slept(), qint64(180'000));
    }

    void conflictsUntilTheDeadline()
    {
        // Conflicts have a deadline of their own, far beyond the 180 s for an outage, and end with
        // the server's own error instead of ApplianceAway. The one scripted answer has to serve
        // all the requests.
        m_fake->on("POST", "/agent/tool_result", {FakeAnswer::json(409, R"({"detail":"busy"})").retryAfter("30")});
        try {
            run(post());
            QFAIL("expected ApiException");
        } catch (const ApiException &e) {
            QCOMPARE(e.status(), 409);
            QCOMPARE(e.message(), QString("busy"));
        }
        // 119 waits of 30 s reach the 3,570 s deadline exactly; the answer then is final.
        QCOMPARE(slept(), qint64(3'570'000));
        // One request goes out before each of the 119 waits, and one more after the last.
        QCOMPARE(m_fake->requests().size(), 120);
    }

    // These statuses are final: the exception comes at once, without a wait. A 401 also reports
    // the expired session, exactly once.
    void refusals_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("expired");
        QTest::newRow("500") << 500 << 0;
        QTest::newRow("404") << 404 << 0;
        QTest::newRow("401") << 401 << 1;
    }
    void refusals()
    {
        QFETCH(int, status);
        QFETCH(int, expired);
        m_fake->on("POST", "/agent/tool_result", {FakeAnswer::json(status, R"({"detail":"no"})")});
        try {
            run(post());
            QFAIL("expected ApiException");
        } catch (const ApiException &e) {
            QCOMPARE(e.status(), status);
        }
        QCOMPARE(m_expired, expired);
        QVERIFY(m_clock->clock.sleeps().isEmpty());
    }

    void unusableAnswers()
    {
        // The three posts below take these answers in order. A 200 that can't be used is raised
        // and not retried; a retry would consume the next answer and shift the expected
        // exceptions. Valid JSON of the wrong shape is a type error, text that isn't JSON a format
        // error.
        m_fake->on("POST", "/agent/tool_result",
                   {FakeAnswer::json(200, "[]"), FakeAnswer::text(200, "ok"), FakeAnswer::json(200, R"({"answer":1})")});
        QVERIFY_THROWS_EXCEPTION(json::JsonTypeError, run(post()));
        QVERIFY_THROWS_EXCEPTION(json::JsonFormatError, run(post()));
        QVERIFY_THROWS_EXCEPTION(json::JsonTypeError, run(post()));
    }

    void tokenRenewedDuringAnOutage()
    {
        int calls = 0;
        // The handler swaps the token while the first request is being answered. The retry must
        // therefore read the token when it is sent; one kept from the start of the round would
        // still be tok-1.
        m_fake->on("POST", "/agent/tool_result", [&calls](const FakeRequest &) {
            if (++calls == 1) {
                setBearerToken(QStringLiteral("tok-2"));
                return FakeAnswer::text(502, "x");
            }
            return FakeAnswer::json(200, kPayload);
        });
        run(post());
        QCOMPARE(m_fake->requests().value(0).authorization(), QByteArray("Bearer tok-1"));
        QCOMPARE(m_fake->requests().value(1).authorization(), QByteArray("Bearer tok-2"));
    }

    // --- the three bodies -----------------------------------------------------------

    void toolResultBody()
    {
        int renewals = 0;
        setOnRenewToken([&renewals]() -> QCoro::Task<void> {
            ++renewals;
            co_return;
        });
        m_fake->on("POST", "/agent/tool_result", {FakeAnswer::json(200, kPayload)});
        json::OrderedObject results;
        // "c2" is inserted before "c1" on purpose: the body must keep the insertion order, which a
        // QJsonObject would lose by sorting its keys.
        results.insert("c2", QJsonObject{{"observation", "b"}}).insert("c1", QJsonObject{{"observation", "a"}});
        run(api().toolResult("r1", results, "ask", {}, QJsonObject{{"cwd", "/w"}}, std::nullopt, false));
        QCOMPARE(renewals, 1);
        const QByteArray body = m_fake->requests().value(0).body;
        QVERIFY(body.startsWith(R"({"request_id":"r1","results":{"c2":{"observation":"b"},"c1":{"observation":"a"}},"approval_mode":"ask","client_machine_tools":[)"));
        QVERIFY(body.contains(R"("context":{"client_caps":[)"));
        QVERIFY(body.endsWith(R"("supervisor_mode":false})"));
        // Optional fields that were not given are left out of the body entirely, not sent as null
        // or empty.
        for (const char *absent : {"\"model\"", "client_tool_schemas", "\"client_tools\"", "client_os"})
            QVERIFY2(!body.contains(absent), absent);
    }

    void approveBody()
    {
        m_fake->on("POST", "/agent/approve", {FakeAnswer::json(200, kPayload)});
        run(api().approve("a1", QJsonObject{{"c1", true}}, QJsonArray{}, "ask", {}, {}, QString("m"), true));
        const QString body = QString::fromUtf8(m_fake->requests().value(0).body);
        QVERIFY(!body.contains("\"always\""));
        const QStringList order{"\"approval_id\"", "\"context\"", "\"approvals\"", "\"approval_mode\"", "\"client_tools\":true",
                                "\"client_machine_tools\"", "\"client_os\":\"linux\"", "\"client_tool_schemas\":[]",
                                "\"model\":\"m\"", "\"supervisor_mode\":true"};
        // Starting at -1 makes one comparison check both presence and order: a missing key gives
        // indexOf() == -1, which is not greater than any earlier position.
        qsizetype last = -1;
        for (const QString &k : order) {
            const qsizetype at = body.indexOf(k);
            QVERIFY2(at > last, qPrintable(k));
            last = at;
        }
    }

    // Text in "other" replaces the choice, and blank text counts as none. The expected pieces
    // include the neighbouring keys, so a body holding both "choice" and "other" fails.
    void answerBody_data()
    {
        QTest::addColumn<QString>("other");
        QTest::addColumn<QString>("expected");
        QTest::newRow("blank other sends the choice") << "   " << R"("question_id":"q","choice":["A"],"context")";
        QTest::newRow("other trimmed") << " free text " << R"("question_id":"q","other":"free text","context")";
    }
    void answerBody()
    {
        QFETCH(QString, other);
        QFETCH(QString, expected);
        m_fake->on("POST", "/agent/answer", {FakeAnswer::json(200, kPayload)});
        PendingQuestion q;
        q.requestId = "r";
        q.questionId = "q";
        run(api().answer(q, "ask", {"A"}, {}, {}, std::nullopt, other, false));
        const QString body = QString::fromUtf8(m_fake->requests().value(0).body);
        QVERIFY2(body.contains(expected), qPrintable(body));
        QVERIFY(body.startsWith(R"({"request_id":"r")"));
        QVERIFY(body.contains(R"("client_tool_schemas":[])"));
    }
};

// Runs with a QCoreApplication, so the event loop and network work without a display.
QTEST_GUILESS_MAIN(TestRoundPosts)
#include "tst_round_posts.moc"
