// The typed endpoint methods against the fake appliance: paths, bodies, shapes
// of the answers and what each method does with failures.

#include "core/api_client.h"
#include "support/coro_test.h"
#include "support/fake_appliance.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using namespace qv;
using namespace qv::test;

namespace {

// Runs the client's endpoint methods against a local scripted server and checks both the request
// that went out and the result that came back. A fresh server is set up before each test and the
// shared client is pointed at it; the test scripts answers by verb and path, runs the call to its
// end, then reads the recorded request. Several answers for one path are used up in order, so the
// order of calls inside a test matters. Failures are reduced to a number here: the status of an
// ApiException, -1 for another exception type, 0 for none.
int statusOf(std::exception_ptr e)
{
    try {
        // A null pointer means the call did not fail. It must be skipped, since rethrowing a null
        // exception_ptr is undefined; control then falls through to the 0 at the end.
        if (e) std::rethrow_exception(e);
    } catch (const ApiException &ex) {
        return ex.status();
    } catch (...) {
        return -1;
    }
    return 0;
}

}  // namespace

// Qt Test calls the private slots in declaration order. A slot with a matching _data slot runs
// once per row, and init() and cleanup() wrap each of those runs.
class TestApiEndpoints : public QObject {
    Q_OBJECT

    FakeAppliance *m_fake = nullptr;
    // Passed by address to pointClientAt(), so it has to outlive the client's use of it. The tests
    // expect 1 after a poll answered with 401 and 0 after a refused sign-in.
    int m_expired = 0;

    // With no request recorded this gives an empty array, so a comparison fails normally instead
    // of last() being called on an empty list.
    QByteArray lastBody() const { return m_fake->requests().isEmpty() ? QByteArray() : m_fake->requests().last().body; }
    QByteArray lastTarget() const { return m_fake->requests().isEmpty() ? QByteArray() : m_fake->requests().last().target; }

private Q_SLOTS:
    void init()
    {
        // The parent lives for the whole test run, so cleanup() deletes the server itself;
        // otherwise one would pile up per row.
        m_fake = new FakeAppliance(this);
        QVERIFY(m_fake->start());
        pointClientAt(*m_fake, &m_expired);
    }
    void cleanup()
    {
        delete m_fake;
        resetClient();
    }

    // An empty domain has to leave the member out of the body altogether, not send it as an empty
    // string.
    void login_data()
    {
        QTest::addColumn<QString>("domain");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("no domain") << "" << QByteArray(R"({"password":"p","username":"u"})");
        QTest::newRow("domain") << "corp" << QByteArray(R"({"domain":"corp","password":"p","username":"u"})");
    }
    void login()
    {
        QFETCH(QString, domain);
        QFETCH(QByteArray, body);
        m_fake->on("POST", "/api/auth/login", {FakeAnswer::json(200, R"({"access_token":"t","user_id":"u1"})")});
        const LoginResult r = run(api().login("u", "p", domain));
        QCOMPARE(r.token->accessToken, QString("t"));
        // Both sides are parsed before comparing, so member order and spacing are not fixed for
        // this body, unlike the byte comparisons further down.
        QCOMPARE(QJsonDocument::fromJson(lastBody()).object(), QJsonDocument::fromJson(body).object());
    }

    // A 200 answer can still be a failure. Without a usable token the method raises an
    // ApiException carrying that 200, while an answer of the wrong JSON type raises another
    // exception type, seen as -1.
    void loginFailures_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("failStatus");  // -1: not an ApiException
        QTest::newRow("refused sign-in") << 401 << QByteArray(R"({"detail":"bad password"})") << 401;
        QTest::newRow("no token and no second step") << 200 << QByteArray(R"({"token_type":"bearer"})") << 200;
        QTest::newRow("empty token") << 200 << QByteArray(R"({"access_token":""})") << 200;
        QTest::newRow("user id not text") << 200 << QByteArray(R"({"access_token":"t","user_id":1})") << -1;
        QTest::newRow("answer not an object") << 200 << QByteArray("[]") << -1;
    }
    void loginFailures()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, answer);
        QFETCH(int, failStatus);
        m_fake->on("POST", "/api/auth/login", {FakeAnswer::json(status, answer)});
        QCOMPARE(statusOf(failureOf(api().login("u", "p", std::nullopt))), failStatus);
        // A 401 here means a wrong password, not an ended session, so even the refused row must
        // leave the expiry counter at 0.
        QCOMPARE(m_expired, 0);
    }

    // Sign-in has two possible results: a token, or a request for a second step. In the second
    // case mfa is set and token stays empty, and the mfa token goes back to the server along with
    // the code.
    void secondStep()
    {
        m_fake->on("POST", "/api/auth/login", {FakeAnswer::json(200, R"({"mfa_required":true,"mfa_token":"m1"})")});
        m_fake->on("POST", "/api/auth/mfa/verify", {FakeAnswer::json(200, R"({"access_token":"t2"})"), FakeAnswer::json(200, "{}")});
        const LoginResult r = run(api().login("u", "p", std::nullopt));
        QCOMPARE(r.mfa->mfaToken, QString("m1"));
        QVERIFY(!r.token);
        QCOMPARE(run(api().mfaVerify("m1", "123456")).accessToken, QString("t2"));
        // Compared byte for byte: mfa_token comes before code, which a key-sorting QJsonObject
        // would turn round.
        QCOMPARE(lastBody(), QByteArray(R"({"mfa_token":"m1","code":"123456"})"));
        // The second scripted answer is an empty object, so the missing token surfaces as an
        // ApiException with status 200, as it does for login().
        QCOMPARE(statusOf(failureOf(api().mfaVerify("m1", "1"))), 200);
    }

    // Of the six entries three survive: "a", 7 and "b". A missing id, a null id and a bare string
    // are dropped; the number 7 becomes the text "7", and the entry without a name gets the text
    // "null" as its name.
    void domains()
    {
        m_fake->on("GET", "/api/auth/domains",
                   {FakeAnswer::json(200, R"({"domains":[{"id":"a","name":"A"},{"name":"no id"},{"id":null},{"id":7},"x",{"id":"b"}]})"),
                    FakeAnswer::json(200, R"({"domains":{}})")});
        const auto list = run(api().listDomains());
        QVERIFY(list);
        QCOMPARE(list->size(), 3);
        QCOMPARE(list->at(0).name, QString("A"));
        QCOMPARE(list->at(1).id, QString("7"));
        QCOMPARE(list->at(2).name, QString("null"));
        // An answer of another shape gives no list (and raises nothing).
        QVERIFY(!run(api().listDomains()));
    }

    void updateMeSendsOnlyWhatIsGiven()
    {
        // One scripted answer serves both calls below.
        m_fake->on("PATCH", "/api/auth/me", {FakeAnswer::json(200, "{}")});
        AccountChanges c;
        c.newPassword = "n";
        run(api().updateMe(c));
        QCOMPARE(lastBody(), QByteArray(R"({"new_password":"n"})"));
        // email is set after newPassword yet is sent first: the body follows a fixed member order,
        // not the order of assignment, and fields left unset do not appear.
        c.email = "e@x";
        c.currentPassword = "o";
        run(api().updateMe(c));
        QCOMPARE(lastBody(), QByteArray(R"({"email":"e@x","new_password":"n","current_password":"o"})"));
    }

    // The id "a/../b" must be escaped into a single segment. Sent raw, /api/admin/users/a/../b
    // could be resolved to /api/admin/users/b, another user. The artifact row also has a file name
    // with a question mark, which would otherwise start the query.
    void idsAreOnePathSegment_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QByteArray>("target");
        QTest::newRow("delete user") << "deleteUser" << QByteArray("/api/admin/users/a%2F..%2Fb");
        QTest::newRow("user lock") << "setUserLock" << QByteArray("/api/admin/users/a%2F..%2Fb/lock");
        QTest::newRow("scheduled") << "deleteScheduled" << QByteArray("/api/scheduled/a%2F..%2Fb");
        QTest::newRow("event") << "deleteEvent" << QByteArray("/api/calendar/events/a%2F..%2Fb");
        QTest::newRow("allowance") << "removeAutoAllowance" << QByteArray("/api/user/settings/auto-allowances/a%2F..%2Fb");
        QTest::newRow("artifact") << "deleteArtifact" << QByteArray("/api/artifacts/a%2F..%2Fb/f%3F.txt");
        QTest::newRow("conversation") << "deleteConversation" << QByteArray("/api/conversations/a%2F..%2Fb");
        QTest::newRow("steps") << "runSteps" << QByteArray("/agent/runs/a%2F..%2Fb/steps");
    }
    void idsAreOnePathSegment()
    {
        QFETCH(QString, call);
        QFETCH(QByteArray, target);
        // Answers whichever of these verbs a method uses, as only the target is checked here. A
        // call name matching no branch below sends nothing, so the target stays empty and the row
        // fails.
        for (const char *verb : {"GET", "POST", "PATCH", "DELETE"}) m_fake->onPrefix(verb, "/", {FakeAnswer::json(200, "{}")});
        const QString id = QStringLiteral("a/../b");
        if (call == "deleteUser") run(api().deleteUser(id));
        if (call == "setUserLock") run(api().setUserLock(id, true));
        if (call == "deleteScheduled") run(api().deleteScheduled(id));
        if (call == "deleteEvent") run(api().deleteEvent(id));
        if (call == "removeAutoAllowance") run(api().removeAutoAllowance(id));
        if (call == "deleteArtifact") run(api().deleteArtifact(id, "f?.txt"));
        if (call == "deleteConversation") run(api().deleteConversation(id));
        if (call == "runSteps") run(api().runSteps(id));
        QCOMPARE(lastTarget(), target);
    }

    // When refused is true, the server's reason comes back in the outcome; when false, the status
    // is raised. Creating treats 409 and 413 as refusals, updating only 409.
    void scheduledConflicts_data()
    {
        QTest::addColumn<bool>("create");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("refused");
        QTest::newRow("create 409") << true << 409 << true;
        QTest::newRow("create 413") << true << 413 << true;
        QTest::newRow("create 500") << true << 500 << false;
        QTest::newRow("update 409") << false << 409 << true;
        QTest::newRow("update 413 raises") << false << 413 << false;
    }
    void scheduledConflicts()
    {
        QFETCH(bool, create);
        QFETCH(int, status);
        QFETCH(bool, refused);
        // The prefix covers both the plain path used for creating and the longer one, ending in
        // the task id, used for updating.
        m_fake->onPrefix(create ? "POST" : "PATCH", "/api/scheduled", {FakeAnswer::json(status, R"({"detail":"too many"})")});
        ScheduledOutcome out;
        std::exception_ptr e;
        // Caught by hand because a row may end either way, and both the returned outcome and the
        // exception are needed afterwards.
        try {
            json::OrderedObject body;
            body.insert("t", 1);
            out = run(create ? api().createScheduled(body) : api().updateScheduled("x", body));
        } catch (...) {
            e = std::current_exception();
        }
        if (refused) {
            QVERIFY(!e);
            QCOMPARE(out.refused.value_or(""), QString("too many"));
            QVERIFY(!out.task);
        } else {
            // If nothing was raised, statusOf() gives 0 and the row fails.
            QCOMPARE(statusOf(e), status);
        }
    }

    // Task and event bodies, new or changed, reach the appliance with their members in
    // the order they were built (not sorted), nested objects too.
    void planBodiesKeepTheirOrder_data()
    {
        // The update rows use the id "t 1", so they also check that the space is sent as %20.
        QTest::addColumn<QString>("call");
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QByteArray>("target");
        QTest::newRow("new task") << "createScheduled" << QByteArray("POST") << QByteArray("/api/scheduled");
        QTest::newRow("task change") << "updateScheduled" << QByteArray("PATCH") << QByteArray("/api/scheduled/t%201");
        QTest::newRow("new event") << "createEvent" << QByteArray("POST") << QByteArray("/api/calendar/events");
        QTest::newRow("event change") << "updateEvent" << QByteArray("PATCH") << QByteArray("/api/calendar/events/t%201");
    }
    void planBodiesKeepTheirOrder()
    {
        QFETCH(QString, call);
        QFETCH(QByteArray, verb);
        QFETCH(QByteArray, target);
        m_fake->onPrefix(verb, "/api/", {FakeAnswer::json(200, R"({"id":"t 1"})")});
        // Neither object is built alphabetically. Sorting would give at, schedule, title outside
        // and days, repeat, time inside, so the byte comparison at the end catches a lost order at
        // both levels.
        json::OrderedObject schedule;
        schedule.insert("repeat", "weekly").insert("time", "night").insert("days", QJsonArray{"mon"});
        json::OrderedObject body;
        body.insert("title", "x").insert("schedule", schedule).insert("at", 1);
        QJsonObject answer;
        if (call == "createScheduled") answer = *run(api().createScheduled(body)).task;
        if (call == "updateScheduled") answer = *run(api().updateScheduled("t 1", body)).task;
        if (call == "createEvent") answer = run(api().createEvent(body));
        if (call == "updateEvent") answer = run(api().updateEvent("t 1", body));
        QCOMPARE(answer.value("id").toString(), QString("t 1"));
        // Exactly one request is allowed, so a method that fetched the item again after saving it
        // would fail here.
        QCOMPARE(m_fake->requests().size(), 1);
        QCOMPARE(m_fake->requests().first().method, verb);
        QCOMPARE(lastTarget(), target);
        QCOMPARE(lastBody(), QByteArray(R"({"title":"x","schedule":{"repeat":"weekly","time":"night","days":["mon"]},"at":1})"));
    }

    // An accepted start gives no value, a 409 gives the server's reason as text, and a 500 is
    // raised. The three answers are used in that order.
    void runScheduledNow()
    {
        m_fake->on("POST", "/api/scheduled/t1/run",
                   {FakeAnswer::empty(202), FakeAnswer::json(409, R"({"detail":"already running"})"), FakeAnswer::json(500, "{}")});
        QVERIFY(!run(api().runScheduledNow("t1")));
        QCOMPARE(run(api().runScheduledNow("t1")).value_or(""), QString("already running"));
        QCOMPARE(statusOf(failureOf(api().runScheduledNow("t1"))), 500);
        QVERIFY(m_fake->requests().first().body.isEmpty());
    }

    // The list methods differ in strictness. Allowances turn a value that is not a list into an
    // empty list, while events raise on it; both skip entries that are not objects.
    void listShapes()
    {
        m_fake->on("GET", "/api/user/settings/auto-allowances",
                   {FakeAnswer::json(200, R"({"items":"x"})"), FakeAnswer::json(200, R"({"items":[{"id":1},2]})"), FakeAnswer::json(500, "{}")});
        QVERIFY(run(api().listAutoAllowances()).isEmpty());
        QCOMPARE(run(api().listAutoAllowances()).size(), 1);
        QCOMPARE(statusOf(failureOf(api().listAutoAllowances())), 500);

        m_fake->on("GET", "/api/calendar/events", {FakeAnswer::json(200, R"({"events":[{"a":1},3]})"), FakeAnswer::json(200, R"({"events":3})")});
        QCOMPARE(run(api().listEvents()).size(), 1);
        QVERIFY(failureOf(api().listEvents()));

        // A missing users list reads as empty, and a user without a role gets "user". A numeric id
        // is not converted, as it is for domains, but raises a JsonTypeError.
        m_fake->on("GET", "/api/admin/users",
                   {FakeAnswer::json(200, R"({})"), FakeAnswer::json(200, R"({"users":[{"id":"1"}]})"), FakeAnswer::json(200, R"({"users":[{"id":1}]})")});
        QVERIFY(run(api().listUsers()).isEmpty());
        QCOMPARE(run(api().listUsers()).first().role, QString("user"));
        QVERIFY_THROWS_EXCEPTION(json::JsonTypeError, run(api().listUsers()));
    }

    // Local models need a usable format and state: "loading" or no status passes, "missing" and
    // "no_engine" do not, and neither does onnx. Router and cloud entries are kept, "d" even with
    // status "missing"; the unknown source and the bare string are dropped.
    void modelFilter()
    {
        m_fake->on("GET", "/models", {FakeAnswer::json(200, R"({"models":[
            {"id":"a","source":"local","fmt":"gguf","status":"loading"},
            {"id":"b","source":"local","fmt":"gguf","status":"missing"},
            {"id":"c","source":"local","fmt":"onnx"},
            {"id":"d","source":"router","status":"missing"},
            {"id":"e","source":"cloud"},
            {"id":"f","source":"other"},
            {"id":"g","source":"local","fmt":"safetensors","status":"no_engine"},
            {"id":"h","source":"local","fmt":"safetensors"},
            "junk"]})")});
        QStringList ids;
        for (const QJsonObject &m : run(api().listModels())) ids.append(m.value("id").toString());
        QCOMPARE(ids, (QStringList{"a", "d", "e", "h"}));
    }

    // These methods must turn a connection failure into an empty or absent result. Those that
    // return nothing pass simply by not raising, and the ones that report a status give 0, meaning
    // no usable answer.
    void swallowingMethodsWithTheApplianceDown()
    {
        m_fake->refuse();
        QVERIFY(run(api().myFeatures()).isEmpty());
        QVERIFY(run(api().myResources()).isEmpty());
        QVERIFY(run(api().mentorStatus()).isEmpty());
        QVERIFY(!run(api().modelActivity()));
        QVERIFY(!run(api().listRuns()));
        QVERIFY(!run(api().runSteps("r")));
        QVERIFY(!run(api().modelWait("r")));
        run(api().reportUsb({}));
        run(api().reportEndpoint({}));
        run(api().deleteConversation("c"));
        run(api().stopRun("r"));
        run(api().ackTurn("c", "t"));
        const RunsPoll poll = run(api().pollRuns());
        QCOMPARE(poll.status, 0);
        QVERIFY(!poll.runs && !poll.retryAfter);
        const ResumeOutcome resume = run(api().resumeRun("r", {}));
        QCOMPARE(resume.status, 0);
        // health() does raise, which shows that the server really was unreachable for the calls
        // above.
        QVERIFY(failureOf(api().health()));
    }

    // An empty id would produce a path with an empty segment, so the call ends without a request.
    // The second call shows that a real id does get through to the same server.
    void stopRunWithoutIdSendsNothing()
    {
        m_fake->onPrefix("POST", "/", {FakeAnswer::empty(200)});
        run(api().stopRun(QString()));
        QVERIFY(m_fake->requests().isEmpty());
        run(api().stopRun("r1"));
        QCOMPARE(lastTarget(), QByteArray("/agent/runs/r1/stop"));
    }

    // A runs member that is not a list counts as an empty list (0), whereas a busy server or an
    // unreadable body gives no list at all (-1). The HTML row reports status 0 although the server
    // sent 200.
    void pollRuns_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("retryAfter");
        QTest::addColumn<int>("runs");  // -1: none
        QTest::addColumn<int>("outStatus");
        QTest::newRow("listed") << 200 << QByteArray(R"({"runs":[{},{}]})") << QByteArray() << 2 << 200;
        QTest::newRow("runs not a list") << 200 << QByteArray(R"({"runs":5})") << QByteArray() << 0 << 200;
        QTest::newRow("busy") << 503 << QByteArray("x") << QByteArray("5") << -1 << 503;
        QTest::newRow("not json") << 200 << QByteArray("<html>") << QByteArray() << -1 << 0;
        QTest::newRow("expired") << 401 << QByteArray("{}") << QByteArray() << -1 << 401;
    }
    void pollRuns()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, retryAfter);
        QFETCH(int, runs);
        QFETCH(int, outStatus);
        FakeAnswer a = FakeAnswer::json(status, body);
        if (!retryAfter.isEmpty()) a.retryAfter(retryAfter);
        m_fake->on("GET", "/agent/runs", {a});
        const RunsPoll p = run(api().pollRuns());
        QCOMPARE(p.status, outStatus);
        QCOMPARE(p.runs ? int(p.runs->size()) : -1, runs);
        // An empty column means the header was not sent, so an absent value and the empty default
        // compare equal.
        QCOMPARE(p.retryAfter.value_or("").toLatin1(), retryAfter);
        // An expired session is counted once, and the poll still returns its status instead of
        // raising.
        QCOMPARE(m_expired, status == 401 ? 1 : 0);
    }

    void resumeRun()
    {
        int renewals = 0;
        // The hook refers to a local counter, so it may run only while this test does. Each
        // resumeRun() call is expected to trigger it once, making two in all.
        setOnRenewToken([&renewals]() -> QCoro::Task<void> {
            ++renewals;
            co_return;
        });
        m_fake->on("POST", "/agent/runs/r%201/resume",
                   {FakeAnswer::empty(202).retryAfter("4"), FakeAnswer::json(409, R"({"state":"running"})")});
        ResumeOutcome r = run(api().resumeRun("r 1", QJsonObject{{"mode", "continue"}}));
        // The status is handed back rather than raised, for 409 as well. The empty 202 leaves body
        // unset but still delivers Retry-After.
        QCOMPARE(r.status, 202);
        QVERIFY(!r.body);
        QCOMPARE(r.retryAfter.value_or(""), QString("4"));
        r = run(api().resumeRun("r 1", {}));
        QCOMPARE(r.status, 409);
        QCOMPARE(r.body->value("state").toString(), QString("running"));
        QCOMPARE(renewals, 2);
        QCOMPARE(m_fake->requests().first().body, QByteArray(R"({"mode":"continue"})"));
    }

    void listRunsAndSteps()
    {
        // A bare array is read as an empty list, not as no list. The entry 1 is counted although
        // it is not an object, so entries are not filtered here.
        m_fake->on("GET", "/agent/runs", {FakeAnswer::json(200, "[]"), FakeAnswer::json(200, R"({"runs":[1]})")});
        QCOMPARE(run(api().listRuns())->size(), 0);
        QCOMPARE(run(api().listRuns())->size(), 1);
        // Steps of the wrong type give no value, while an empty list gives a value that is set but
        // empty; callers can tell the two apart.
        m_fake->on("GET", "/agent/runs/r/steps", {FakeAnswer::json(200, R"({"steps":{}})"), FakeAnswer::json(200, R"({"steps":[]})")});
        QVERIFY(!run(api().runSteps("r")));
        QVERIFY(run(api().runSteps("r")));
        m_fake->on("GET", "/agent/runs/r/model_wait", {FakeAnswer::json(200, R"({"waiting":true})"), FakeAnswer::json(404, "{}")});
        QCOMPARE(run(api().modelWait("r"))->toObject().value("waiting"), QJsonValue(true));
        QVERIFY(!run(api().modelWait("r")));
    }

    void ackBody()
    {
        m_fake->on("POST", "/agent/turns/ack", {FakeAnswer::empty(200)});
        run(api().ackTurn("c1", "t1"));
        // Sorted keys would put assistant_turn_id first, so this fixes the order of the members
        // too.
        QCOMPARE(lastBody(), QByteArray(R"({"conversation_id":"c1","assistant_turn_id":"t1"})"));
    }
};

// Gives the tests a QCoreApplication without a GUI, so no display is needed. The moc include after
// it is required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestApiEndpoints)
#include "tst_api_endpoints.moc"
