// The request frame of the appliance client against the fake appliance.

#include "core/answer_bounds.h"
#include "core/api_client.h"
#include "support/kept_body.h"
#include "support/coro_test.h"
#include "support/fake_appliance.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QScopeGuard>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

using namespace qv;
using namespace qv::test;

namespace {

QByteArray b64url(const QByteArray &bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QString token(const QByteArray &payload) { return QString::fromLatin1("aGVhZA." + b64url(payload) + ".c2ln"); }

std::optional<ApiException> apiFailure(std::exception_ptr e)
{
    try {
        if (e) std::rethrow_exception(e);
    } catch (const ApiException &ex) {
        return ex;
    } catch (...) {
    }
    return std::nullopt;
}

template <typename E>
bool failsWith(std::exception_ptr e)
{
    try {
        if (e) std::rethrow_exception(e);
    } catch (const E &) {
        return true;
    } catch (...) {
    }
    return false;
}

}  // namespace

class TestApiClient : public QObject {
    Q_OBJECT

    FakeAppliance *m_fake = nullptr;
    int m_expired = 0;

private Q_SLOTS:
    void init()
    {
        m_fake = new FakeAppliance(this);
        QVERIFY(m_fake->start());
        pointClientAt(*m_fake, &m_expired);
        requestLimits() = RequestLimits{};
    }
    void cleanup()
    {
        delete m_fake;
        m_fake = nullptr;
        resetClient();
    }

    void backendBaseIsTrimmed_data()
    {
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("stored");
        QTest::newRow("spaces and three slashes") << "  http://box:8000///  " << "http://box:8000";
        QTest::newRow("path kept") << "http://box/api/" << "http://box/api";
        QTest::newRow("plain") << "http://box" << "http://box";
        QTest::newRow("only slashes") << "///" << "";
    }
    void backendBaseIsTrimmed()
    {
        QFETCH(QString, given);
        QFETCH(QString, stored);
        setBackendBase(given);
        QCOMPARE(backendBase(), stored);
    }

    void errorMessages_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        const QByteArray json = "application/json";
        QTest::newRow("validation entry with location")
            << 422 << json << QByteArray(R"({"detail":[{"loc":["body","username"],"msg":" field required "}]})")
            << "username: field required";
        QTest::newRow("five entries")
            << 422 << json << QByteArray(R"({"detail":["a",{"msg":"b"},"c","d","e"]})") << "a; b; c (+2 more)";
        QTest::newRow("entries not usable are dropped")
            << 422 << json << QByteArray(R"({"detail":[" ",{"msg":"  "},7,{"loc":["query",3],"msg":"x"}]})")
            << "3: x";
        QTest::newRow("location of one section keeps it")
            << 422 << json << QByteArray(R"({"detail":[{"loc":["body"],"msg":"bad"}]})") << "body: bad";
        QTest::newRow("nested location") << 422 << json
                                         << QByteArray(R"({"detail":[{"loc":["body","a",0,"b"],"msg":"m"}]})")
                                         << "a.0.b: m";
        QTest::newRow("detail text trimmed") << 400 << json << QByteArray(R"({"detail":"  nope \n"})") << "nope";
        QTest::newRow("detail object message")
            << 400 << json << QByteArray(R"({"detail":{"msg":" ","message":"busy","error":"x"}})") << "busy";
        QTest::newRow("detail null keeps body") << 400 << json << QByteArray(R"({"detail":null})")
                                                << R"({"detail":null})";
        QTest::newRow("empty detail list keeps body") << 400 << json << QByteArray(R"({"detail":[]})")
                                                      << R"({"detail":[]})";
        QTest::newRow("json without detail keeps whole body")
            << 500 << json << QByteArray("{\"error\":\"x\",\"pad\":\"" + QByteArray(400, 'p') + "\"}")
            << QString("{\"error\":\"x\",\"pad\":\"" + QString(400, 'p') + "\"}");
        QTest::newRow("503 html") << 503 << QByteArray("text/html") << QByteArray("<html>down</html>")
                                  << "the server was briefly unreachable (HTTP 503)";
        QTest::newRow("502 empty") << 502 << QByteArray("text/plain") << QByteArray()
                                   << "the server was briefly unreachable (HTTP 502)";
        QTest::newRow("504 json keeps text") << 504 << json << QByteArray(R"("gateway")") << R"("gateway")";
        QTest::newRow("500 long plain body cut")
            << 500 << QByteArray("text/plain") << QByteArray(400, 'x') << QString(300, 'x') + QStringLiteral("…");
        QTest::newRow("500 exactly 300") << 500 << QByteArray("text/plain") << QByteArray(300, 'y')
                                         << QString(300, 'y');
        QTest::newRow("500 empty body") << 500 << QByteArray("text/plain") << QByteArray() << "";
        QTest::newRow("latin1 charset")
            << 400 << QByteArray("text/plain; charset=iso-8859-1") << QByteArray("caf\xe9") << "café";
    }
    void errorMessages()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, type);
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        m_fake->on("GET", "/api/x", {FakeAnswer::text(status, body, type)});
        const auto e = apiFailure(failureOf(api().get(QStringLiteral("/api/x"))));
        QVERIFY(e);
        QCOMPARE(e->status(), status);
        QCOMPARE(e->message(), message);
        QCOMPARE(e->text(), QStringLiteral("ApiException(%1): %2").arg(status).arg(message));
    }

    void cutMessageKeepsSurrogatePairs()
    {
        const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");  // two UTF-16 units
        const QByteArray body = QByteArray(299, 'a') + emoji.toUtf8() + QByteArray(50, 'b');
        m_fake->on("GET", "/api/x", {FakeAnswer::text(500, body)});
        const auto e = apiFailure(failureOf(api().get(QStringLiteral("/api/x"))));
        QVERIFY(e);
        QCOMPARE(e->message(), QString(299, 'a') + QStringLiteral("…"));
    }

    void unauthorized_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("expiredCalls");
        QTest::newRow("sign-in refused") << "/api/auth/login" << 0;
        QTest::newRow("other request") << "/api/auth/me" << 1;
        QTest::newRow("path that only contains the sign-in path") << "/api/auth/login/x" << 1;
    }
    void unauthorized()
    {
        QFETCH(QString, path);
        QFETCH(int, expiredCalls);
        m_fake->onPrefix("POST", "/", {FakeAnswer::json(401, R"({"detail":"bad credentials"})")});
        const auto e = apiFailure(failureOf(api().post(path, QJsonObject{{"a", 1}})));
        QVERIFY(e);
        QCOMPARE(e->status(), 401);
        QCOMPARE(e->message(), QStringLiteral("bad credentials"));
        QCOMPARE(m_expired, expiredCalls);
    }

    void successBodies()
    {
        m_fake->on("GET", "/empty", {FakeAnswer::empty(200)});
        m_fake->on("GET", "/number", {FakeAnswer::json(200, "42")});
        m_fake->on("GET", "/object", {FakeAnswer::json(200, R"({"a":[1,2]})")});
        m_fake->on("GET", "/html", {FakeAnswer::text(200, "<html></html>", "text/html")});
        QVERIFY(!run(api().get(QStringLiteral("/empty"))).has_value());
        QCOMPARE(run(api().get(QStringLiteral("/number"))).value(), QJsonValue(42));
        QCOMPARE(run(api().get(QStringLiteral("/object"))).value().toObject().value("a").toArray().size(), 2);
        QVERIFY(failsWith<json::JsonFormatError>(failureOf(api().get(QStringLiteral("/html")))));
    }

    // An answer larger than any the appliance gives (a hostile or broken one) is not
    // read to its end: the call fails as too large as soon as it passes the limit.
    void answersHaveASizeLimit_data()
    {
        // How many pieces the server sends between two looks of the client: one at a
        // time, or a burst that the client finds waiting whole (it then reads pieces
        // that end exactly on the limit).
        QTest::addColumn<int>("piecesAtOnce");
        QTest::newRow("a piece at a time") << 1;
        QTest::newRow("a burst") << 16;
    }

    void answersHaveASizeLimit()
    {
        QFETCH(int, piecesAtOnce);
        const RequestLimits before = requestLimits();
        const auto restore = qScopeGuard([before] { requestLimits() = before; });
        requestLimits().answerBytes = 256 * 1024;
        FakeAnswer endless = FakeAnswer::events(QByteArray(64 * 1024, ' '));
        endless.keepOpen = true;
        m_fake->on("GET", "/huge", {endless});
        auto pending = api().get(QStringLiteral("/huge"));
        FakeStream *stream = run(m_fake->waitForStream());
        QVERIFY(stream);
        const QByteArray chunk(64 * 1024, ' ');
        qsizetype pushed = 0;
        QVERIFY(QTest::qWaitFor(
            [&] {
                if (!stream->isOpen()) return true;
                for (int i = 0; i < piecesAtOnce && pushed < 64 * 1024 * 1024; ++i) {
                    stream->push(chunk);
                    pushed += chunk.size();
                }
                return false;
            },
            60000));
        QVERIFY(failsWith<AnswerTooLarge>(failureOf(std::move(pending))));
        QVERIFY(pushed < 64 * 1024 * 1024);
        // Within the limit an answer reads as always.
        m_fake->on("GET", "/fits", {FakeAnswer::json(200, "[" + QByteArray(200 * 1024, ' ') + "1]")});
        QCOMPARE(run(api().get(QStringLiteral("/fits"))).value().toArray().size(), 1);
    }

    // What an answer costs to parse is bounded too: one of many tiny values is
    // refused before it is parsed, one of long texts of the same size reads.
    void answersHaveAParseLimit()
    {
        setParseLimitBytes(1024 * 1024);
        const auto restore = qScopeGuard([] { setParseLimitBytes(qint64(512) * 1024 * 1024); });
        m_fake->on("GET", "/dense", {FakeAnswer::json(200, "[" + QByteArray("0,").repeated(100'000) + "0]")});
        m_fake->on("GET", "/long", {FakeAnswer::json(200, "[\"" + QByteArray(600 * 1024, 'a') + "\",\"\\\",[\"]")});
        const auto e = failureOf(api().get(QStringLiteral("/dense")));
        QVERIFY(failsWith<AnswerTooCostly>(e));
        try {
            std::rethrow_exception(e);
        } catch (const AnswerTooCostly &tooLarge) {
            QVERIFY2(tooLarge.message().contains(QLatin1String("too large to read")), qPrintable(tooLarge.message()));
        }
        const QJsonArray long_ = run(api().get(QStringLiteral("/long"))).value().toArray();
        QCOMPARE(long_.size(), 2);
        QCOMPARE(long_.at(1).toString(), QStringLiteral("\",["));
        QVERIFY(jsonParseCost("[0,0,0]") > jsonParseCost("[\"0,0,0\"]"));
    }

    // An answer whose headers never end, or come a byte at a time, ends at the
    // header limit with a clear failure.
    void headersHaveATimeLimit_data()
    {
        QTest::addColumn<bool>("endless");
        QTest::newRow("headers that stop coming") << false;
        QTest::newRow("headers that never end") << true;
    }
    void headersHaveATimeLimit()
    {
        QFETCH(bool, endless);
        setHeaderLimitMs(300);
        const auto restore = qScopeGuard([] { setHeaderLimitMs(120'000); });
        m_fake->on("GET", "/slow", {FakeAnswer::rawHead("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Slow: a")});
        auto pending = api().get(QStringLiteral("/slow"));
        FakeStream *stream = run(m_fake->waitForStream());
        QVERIFY(stream);
        qsizetype pushed = 0;
        const QByteArray line = "X-Filler: " + QByteArray(1000, 'f') + "\r\n";
        QVERIFY(QTest::qWaitFor(
            [&] {
                if (!stream->isOpen()) return true;
                if (endless && pushed < 64 * 1024 * 1024) {
                    stream->pushRaw(line);
                    pushed += line.size();
                }
                return false;
            },
            60000));
        const auto e = failureOf(std::move(pending));
        QVERIFY(failsWith<NetworkFailure>(e));
        try {
            std::rethrow_exception(e);
        } catch (const NetworkFailure &f) {
            QVERIFY(f.timedOut());
            QVERIFY(!f.isSocketFailure());
            QCOMPARE(f.message(), QStringLiteral("the answer's headers did not come within 300 ms"));
        }
        QVERIFY(pushed < 64 * 1024 * 1024);
    }

    // Answers are asked for as they are: a compressed body is never inflated
    // behind the size limit (a few hundred KB that would inflate to 64 MB).
    void answersAreNotInflated()
    {
        requestLimits().answerBytes = 1024 * 1024;
        FakeAnswer bomb = FakeAnswer::text(200, FakeAnswer::gzipBomb(64 * 1024 * 1024), "application/json");
        bomb.withHeader("Content-Encoding", "gzip");
        m_fake->on("GET", "/bomb", {bomb});
        const auto e = failureOf(api().get(QStringLiteral("/bomb")));
        QVERIFY(failsWith<json::JsonFormatError>(e));  // the body as it came, which is not JSON
        QCOMPARE(m_fake->requestsTo("/bomb").value(0).header("accept-encoding").value_or(QByteArray()), QByteArray("identity"));
    }

    void requestShape()
    {
        m_fake->onPrefix("POST", "/", {FakeAnswer::empty(200)});
        m_fake->onPrefix("PATCH", "/", {FakeAnswer::empty(200)});
        m_fake->onPrefix("DELETE", "/", {FakeAnswer::empty(204)});
        run(api().post(QStringLiteral("/a"), QJsonObject{{"k", "v"}}));
        setBearerToken(QStringLiteral("tok-2"));  // the next request sends the token current then
        run(api().post(QStringLiteral("/b"), std::nullopt));
        run(api().patch(QStringLiteral("/c"), QJsonObject{{"n", 1}}));
        setBearerToken(std::nullopt);
        run(api().del(QStringLiteral("/d?x=1")));
        const auto &log = m_fake->requests();
        QCOMPARE(log.size(), 4);
        QCOMPARE(log[0].body, QByteArray(R"({"k":"v"})"));
        QCOMPARE(log[0].authorization(), QByteArray("Bearer tok-1"));
        QCOMPARE(log[0].header("content-type").value_or(""), QByteArray("application/json"));
        QCOMPARE(log[1].authorization(), QByteArray("Bearer tok-2"));
        QVERIFY(log[1].body.isEmpty());
        QCOMPARE(log[2].method, QByteArray("PATCH"));
        QCOMPARE(log[3].method, QByteArray("DELETE"));
        QCOMPARE(log[3].target, QByteArray("/d?x=1"));
        QVERIFY(!log[3].header("authorization"));
    }

    void noAnswerIsATransportFailure_data()
    {
        QTest::addColumn<int>("fault");
        QTest::newRow("refused") << -1;
        QTest::newRow("dropped") << int(FakeAnswer::Fault::drop);
        QTest::newRow("cut body") << int(FakeAnswer::Fault::cutBody);
    }
    void noAnswerIsATransportFailure()
    {
        QFETCH(int, fault);
        if (fault < 0) {
            m_fake->refuse();
        } else {
            FakeAnswer a = FakeAnswer::json(200, R"({"a":"0123456789012345678901234567890123456789"})");
            a.fault = FakeAnswer::Fault(fault);
            m_fake->on("GET", "/x", {a});
        }
        const auto e = failureOf(api().get(QStringLiteral("/x")));
        QVERIFY(failsWith<NetworkFailure>(e));
        QCOMPARE(m_expired, 0);
    }

    // The sign-in domains are read at every start, also with no appliance there: a
    // missing or unusable list is an ordinary outcome, given as none and never raised
    // (the session-expiry path of a 401 still runs).
    void signInDomainsNeverRaise_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<int>("domains");  // -1: none
        QTest::addColumn<int>("expiredCalls");
        QTest::newRow("a list") << "list" << 1 << 0;
        QTest::newRow("refused") << "refused" << -1 << 0;
        QTest::newRow("dropped") << "dropped" << -1 << 0;
        QTest::newRow("cut body") << "cut" << -1 << 0;
        QTest::newRow("too large") << "large" << -1 << 0;
        QTest::newRow("server error") << "500" << -1 << 0;
        QTest::newRow("session refused") << "401" << -1 << 1;
        QTest::newRow("not JSON") << "html" << -1 << 0;
        QTest::newRow("another shape") << "shape" << -1 << 0;
        QTest::newRow("empty") << "empty" << -1 << 0;
    }
    void signInDomainsNeverRaise()
    {
        QFETCH(QString, what);
        QFETCH(int, domains);
        QFETCH(int, expiredCalls);
        const RequestLimits before = requestLimits();
        const auto restore = qScopeGuard([before] { requestLimits() = before; });
        const QByteArray path = "/api/auth/domains";
        const QByteArray list = R"({"domains":[{"id":"corp","name":"Corp"},{"name":"no id"}]})";
        if (what == "list") m_fake->on("GET", path, {FakeAnswer::json(200, list)});
        if (what == "refused") m_fake->refuse();
        if (what == "dropped") m_fake->on("GET", path, {FakeAnswer::faulty(FakeAnswer::Fault::drop)});
        if (what == "cut") {
            FakeAnswer a = FakeAnswer::json(200, list);
            a.fault = FakeAnswer::Fault::cutBody;
            m_fake->on("GET", path, {a});
        }
        if (what == "large") {
            requestLimits().answerBytes = 16;
            m_fake->on("GET", path, {FakeAnswer::json(200, list)});
        }
        if (what == "500") m_fake->on("GET", path, {FakeAnswer::json(500, R"({"detail":"x"})")});
        if (what == "401") m_fake->on("GET", path, {FakeAnswer::json(401, R"({"detail":"x"})")});
        if (what == "html") m_fake->on("GET", path, {FakeAnswer::text(200, "<html></html>", "text/html")});
        if (what == "shape") m_fake->on("GET", path, {FakeAnswer::json(200, R"({"domains":"corp"})")});
        if (what == "empty") m_fake->on("GET", path, {FakeAnswer::empty(200)});
        const std::optional<QList<SignInDomain>> got = run(api().listDomains());
        QCOMPARE(got.has_value(), domains >= 0);
        if (got) {
            QCOMPARE(got->size(), domains);
            QCOMPARE(got->first().id, QStringLiteral("corp"));
            QCOMPARE(got->first().name, QStringLiteral("Corp"));
        }
        QCOMPARE(m_expired, expiredCalls);
    }

    void tokenExpiry_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<qint64>("ms");
        QTest::newRow("whole exp") << token(R"({"exp":1750000000})") << qint64(1750000000000);
        QTest::newRow("fraction dropped") << token(R"({"exp":1.9999})") << qint64(1999);
        QTest::newRow("needs padding") << token(R"({"exp":1,"a":"xy"})") << qint64(1000);
        QTest::newRow("no dot") << "abc" << qint64(0);
        QTest::newRow("not json") << QString::fromLatin1("a." + b64url("nope") + ".b") << qint64(0);
        QTest::newRow("exp text") << token(R"({"exp":"1"})") << qint64(0);
        QTest::newRow("not an object") << token("[1]") << qint64(0);
        QTest::newRow("bad base64") << "a.!!!.b" << qint64(0);
        QTest::newRow("huge exp") << token(R"({"exp":1e300})") << qint64(0);
        QTest::newRow("two parts") << QString::fromLatin1("a." + b64url(R"({"exp":2})")) << qint64(2000);
    }
    void tokenExpiry()
    {
        QFETCH(QString, token);
        QFETCH(qint64, ms);
        QCOMPARE(tokenExpMs(token), ms);
    }

    void refreshAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("result");
        QTest::addColumn<int>("failStatus");
        QTest::addColumn<QString>("failMessage");
        QTest::newRow("renewed") << 200 << QByteArray(R"({"access_token":"new"})") << "new" << 0 << "";
        QTest::newRow("empty token") << 200 << QByteArray(R"({"access_token":""})") << "" << 200
                                     << "refresh: no access_token";
        QTest::newRow("token not text") << 200 << QByteArray(R"({"access_token":5})") << "" << 200
                                        << "refresh: no access_token";
        QTest::newRow("body not json") << 200 << QByteArray("ok") << "" << 200 << "refresh: no access_token";
        QTest::newRow("refused") << 401 << QByteArray(R"({"detail":"expired"})") << "" << 401 << "refresh refused";
        QTest::newRow("server error") << 500 << QByteArray() << "" << 500 << "refresh refused";
    }
    void refreshAnswers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, result);
        QFETCH(int, failStatus);
        QFETCH(QString, failMessage);
        m_fake->on("POST", "/api/auth/refresh", {FakeAnswer::json(status, body)});
        QString got;
        std::exception_ptr e;
        try {
            got = run(api().refresh(QStringLiteral("old")));
        } catch (...) {
            e = std::current_exception();
        }
        if (failStatus == 0) {
            QVERIFY(!e);
            QCOMPARE(got, result);
        } else {
            const auto ex = apiFailure(e);
            QVERIFY(ex);
            QCOMPARE(ex->status(), failStatus);
            QCOMPARE(ex->message(), failMessage);
        }
        QCOMPARE(m_expired, 0);
        const FakeRequest r = m_fake->requests().value(0);
        QCOMPARE(r.body, QByteArray(R"({"token":"old"})"));
        QVERIFY(!r.header("authorization"));
    }

    void refreshHasATimeLimit()
    {
        requestLimits().refreshMs = 200;
        m_fake->on("POST", "/api/auth/refresh", {FakeAnswer::faulty(FakeAnswer::Fault::silence)});
        const auto e = failureOf(api().refresh(QStringLiteral("old")));
        try {
            std::rethrow_exception(e);
        } catch (const NetworkFailure &f) {
            QVERIFY(f.timedOut());
        } catch (...) {
            QFAIL("expected a time-out");
        }
    }

    void fetchBytes()
    {
        m_fake->on("GET", "/files/a.bin", {FakeAnswer::text(200, QByteArray("\x00\x01\x02", 3), "application/octet-stream")});
        m_fake->on("GET", "/files/missing", {FakeAnswer::json(404, R"({"detail":"gone"})")});
        BytesStatus got = run(fetchBytesStatus(QStringLiteral("/files/a.bin")));
        QCOMPARE(got.status, 200);
        QCOMPARE(test::bodyBytes(got.file).value(), QByteArray("\x00\x01\x02", 3));
        QCOMPARE(m_fake->requests().value(0).authorization(), QByteArray("Bearer tok-1"));
        QVERIFY(!m_fake->requests().value(0).header("content-type"));

        got = run(fetchBytesStatus(QStringLiteral("/files/missing")));
        QCOMPARE(got.status, 404);
        QVERIFY(!got.file);
        QCOMPARE(m_expired, 0);

        // A full URL of the appliance's own origin carries the token.
        got = run(fetchBytesStatus(m_fake->baseUrl() + QStringLiteral("/files/a.bin")));
        QCOMPARE(got.status, 200);
        QCOMPARE(m_fake->requests().value(2).authorization(), QByteArray("Bearer tok-1"));
    }

    void fetchBytesSendsNoTokenElsewhere()
    {
        FakeAppliance other;
        QVERIFY(other.start());
        other.on("GET", "/installer.exe", {FakeAnswer::text(200, "MZ", "application/octet-stream")});
        const BytesStatus got = run(fetchBytesStatus(other.baseUrl() + QStringLiteral("/installer.exe")));
        QCOMPARE(got.status, 200);
        QCOMPARE(test::bodyBytes(got.file).value(), QByteArray("MZ"));
        QCOMPARE(other.requests().size(), 1);
        QVERIFY(!other.requests().value(0).header("authorization"));
    }

    // A download larger than the limit is refused as soon as it shows, announced or
    // not: an endless body is not read to its end (the connection is dropped).
    void fetchBytesHasASizeLimit_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("announced length") << "length";
        QTest::newRow("endless chunked body") << "endless";
    }
    void fetchBytesHasASizeLimit()
    {
        QFETCH(QString, how);
        // Downloads are kept on disk as they come, never whole in memory; what passes
        // the limit leaves nothing behind.
        QTemporaryDir kept;
        QVERIFY(kept.isValid());
        requestLimits().downloadFolder = kept.path();
        const auto restore = qScopeGuard([] { requestLimits().downloadFolder.clear(); });
        const auto left = [&] { return QDir(kept.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden); };
        qint64 largestSeen = 0;
        requestLimits().downloadBytes = 256 * 1024;
        FakeAnswer a = FakeAnswer::text(200, QByteArray(512 * 1024, 'z'), "application/octet-stream");
        if (how == "endless") {
            a = FakeAnswer::events(QByteArray(64 * 1024, 'z'));
            a.keepOpen = true;
        }
        m_fake->on("GET", "/big.bin", {a});
        auto pending = fetchBytesStatus(QStringLiteral("/big.bin"));
        qsizetype pushed = 0;
        if (how == "endless") {
            FakeStream *stream = run(m_fake->waitForStream());
            QVERIFY(stream);
            const QByteArray chunk(64 * 1024, 'z');
            // Pushed while the client reads, up to 1,024 times the limit.
            QVERIFY(QTest::qWaitFor(
                [&] {
                    if (!stream->isOpen()) return true;
                    for (const HeldFile &f : heldFiles(kept.path())) largestSeen = std::max(largestSeen, f.size);
                    if (pushed < 1024 * 256 * 1024) {
                        stream->push(chunk);
                        pushed += chunk.size();
                    }
                    return false;
                },
                60000));
        }
        const BytesStatus got = run(std::move(pending));
        QVERIFY(got.tooLarge);
        QVERIFY(!got.file);
        if (how == "endless") {
            QVERIFY(pushed < 1024 * 256 * 1024);
            // The body was going to disk while it came, up to the limit and no further.
            QVERIFY2(largestSeen > 0 && largestSeen <= 256 * 1024, qPrintable(QString::number(largestSeen)));
        }
        QCOMPARE(heldFiles(kept.path()).size(), 0);
        QCOMPARE(left(), QStringList());
        // Below the limit it comes whole, in a file only this user may read, gone once let go.
        requestLimits().downloadBytes = 1024 * 1024;
        m_fake->on("GET", "/small.bin", {FakeAnswer::text(200, QByteArray(512 * 1024, 'z'), "application/octet-stream")});
        BytesStatus whole = run(fetchBytesStatus(QStringLiteral("/small.bin")));
        QVERIFY(!whole.tooLarge);
        QCOMPARE(test::bodyBytes(whole.file).value_or(QByteArray()), QByteArray(512 * 1024, 'z'));
        const QList<HeldFile> held = heldFiles(kept.path());
        QCOMPARE(held.size(), 1);
        QCOMPARE(held.value(0).size, 512 * 1024);
        QCOMPARE(held.value(0).mode & 077u, 0u);
        whole = BytesStatus{};
        QCOMPARE(heldFiles(kept.path()).size(), 0);
        QCOMPARE(left(), QStringList());
    }

    void fetchBytesNeverRaises_data()
    {
        QTest::addColumn<QString>("what");
        QTest::newRow("refused") << "refused";
        QTest::newRow("silence past the limit") << "silence";
        QTest::newRow("bad url") << "bad";
        QTest::newRow("cut body") << "cut";
    }
    void fetchBytesNeverRaises()
    {
        QFETCH(QString, what);
        requestLimits().fetchBytesMs = 200;
        QString address = QStringLiteral("/x");
        if (what == "refused") m_fake->refuse();
        if (what == "silence") m_fake->on("GET", "/x", {FakeAnswer::faulty(FakeAnswer::Fault::silence)});
        if (what == "bad") address = QStringLiteral("http://[::1");
        if (what == "cut") {
            FakeAnswer a = FakeAnswer::text(200, QByteArray(64, 'z'));
            a.fault = FakeAnswer::Fault::cutBody;
            m_fake->on("GET", "/x", {a});
        }
        const BytesStatus got = run(fetchBytesStatus(address));
        QCOMPARE(got.status, 0);
        QVERIFY(!got.file);
    }

    void applianceOrigin_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("own");
        QTest::newRow("same") << "http://box:8000" << "http://box:8000/a" << true;
        QTest::newRow("host case") << "http://Box:8000" << "http://box:8000/a" << true;
        QTest::newRow("default port") << "https://box" << "https://box:443/a" << true;
        QTest::newRow("other port") << "http://box:8000" << "http://box:8001/a" << false;
        QTest::newRow("other scheme") << "http://box:8000" << "https://box:8000/a" << false;
        QTest::newRow("user info trick") << "http://box:8000" << "http://box:8000@evil.host/x" << false;
        QTest::newRow("prefix trick") << "http://box" << "http://box.evil.host/x" << false;
        QTest::newRow("no host") << "http://box" << "file:///etc/passwd" << false;
    }
    void applianceOrigin()
    {
        QFETCH(QString, base);
        QFETCH(QString, url);
        QFETCH(bool, own);
        setBackendBase(base);
        QCOMPARE(isApplianceOrigin(QUrl(url)), own);
    }

    void uploadFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("notes \"v2\".txt"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("hello upload");
        f.close();
        m_fake->on("POST", "/api/uploads", {FakeAnswer::json(200, R"({"id":"u1"})"), FakeAnswer::json(200, "[1]")});
        const QJsonObject answer = run(api().uploadFile(path, QStringLiteral("conv-9")));
        QCOMPARE(answer.value("id").toString(), QStringLiteral("u1"));
        const FakeRequest r = m_fake->requests().value(0);
        QCOMPARE(r.authorization(), QByteArray("Bearer tok-1"));
        QVERIFY(r.header("content-type").value_or("").startsWith("multipart/form-data"));
        QVERIFY(r.body.contains("name=\"conversation_id\"\r\n\r\nconv-9\r\n"));
        QVERIFY(r.body.contains("name=\"file\"; filename=\"notes \\\"v2\\\".txt\""));
        QVERIFY(r.body.contains("Content-Type: application/octet-stream"));
        QVERIFY(r.body.contains("hello upload"));
        // An answer that is not an object fails with a type failure.
        QVERIFY(failsWith<json::JsonTypeError>(failureOf(api().uploadFile(path, QString()))));
        // A missing file fails before sending.
        QVERIFY(failureOf(api().uploadFile(dir.filePath("missing"), QString())));
        QCOMPARE(m_fake->requests().size(), 2);
    }

    void transcribe_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("sendsLanguage");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("text");
        QTest::newRow("with language") << "ar" << true << QByteArray(R"({"text":"مرحبا"})") << "مرحبا";
        QTest::newRow("empty language") << "" << false << QByteArray(R"({"text":"hi"})") << "hi";
        QTest::newRow("no text member") << "en" << true << QByteArray(R"({"other":1})") << "";
        QTest::newRow("number text") << "en" << true << QByteArray(R"({"text":3})") << "3";
    }
    void transcribe()
    {
        QFETCH(QString, language);
        QFETCH(bool, sendsLanguage);
        QFETCH(QByteArray, answer);
        QFETCH(QString, text);
        m_fake->on("POST", "/v1/audio/transcriptions", {FakeAnswer::json(200, answer)});
        QCOMPARE(run(api().transcribeBytes(QByteArray("RIFF....WAVE"), language)), text);
        const FakeRequest r = m_fake->requests().value(0);
        QCOMPARE(r.body.contains("name=\"language\""), sendsLanguage);
        QVERIFY(r.body.contains("name=\"file\"; filename=\"audio.wav\""));
        QVERIFY(r.body.contains("RIFF....WAVE"));
    }

    void uploadErrorsGoThroughTheErrorPath()
    {
        m_fake->on("POST", "/v1/audio/transcriptions", {FakeAnswer::json(401, R"({"detail":"expired"})")});
        const auto e = apiFailure(failureOf(api().transcribeBytes(QByteArray("x"), std::nullopt)));
        QVERIFY(e);
        QCOMPARE(e->status(), 401);
        QCOMPARE(m_expired, 1);
    }

    void renewHook()
    {
        int renewals = 0;
        run(renewForRun());  // no hook: completes at once
        setOnRenewToken([&renewals]() -> QCoro::Task<void> {
            ++renewals;
            setBearerToken(QStringLiteral("renewed"));
            co_return;
        });
        run(renewForRun());
        QCOMPARE(renewals, 1);
        QCOMPARE(bearerToken().value_or(QString()), QStringLiteral("renewed"));
        notifySessionExpired();
        QCOMPARE(m_expired, 1);
    }

    // The fake's streamed answers arrive whole however they are cut.
    void fakeStreamsArriveWhole_data()
    {
        QTest::addColumn<int>("split");
        QTest::newRow("whole") << 0;
        QTest::newRow("1 byte") << 1;
        QTest::newRow("2 bytes") << 2;
    }
    void fakeStreamsArriveWhole()
    {
        QFETCH(int, split);
        const QByteArray body = "event: token\ndata: \"é\"\n\n";
        m_fake->on("POST", "/s", {FakeAnswer::events(body, split)});
        const HttpAnswer a = run(exchange(sharedNetwork(), "POST", applianceRequest("/s"), QByteArray("{}")));
        QCOMPARE(a.status, 200);
        QCOMPARE(a.body, body);
    }

    void fakeStreamKeptOpen()
    {
        FakeAnswer open = FakeAnswer::events("data: 1\n\n");
        open.keepOpen = true;
        m_fake->on("GET", "/s", {open});
        auto pending = exchange(sharedNetwork(), "GET", applianceRequest("/s"), std::nullopt);
        FakeStream *stream = run(m_fake->waitForStream());
        QVERIFY(stream);
        stream->push("data: 2\n\n");
        stream->finish();
        const HttpAnswer a = run(std::move(pending));
        QCOMPARE(a.body, QByteArray("data: 1\n\ndata: 2\n\n"));
    }

    void pathSegments()
    {
        QCOMPARE(pathSegment(QStringLiteral("a/b c?#%")), QStringLiteral("a%2Fb%20c%3F%23%25"));
        QCOMPARE(pathSegment(QStringLiteral("run-1.x_y~")), QStringLiteral("run-1.x_y~"));
    }
};

QTEST_GUILESS_MAIN(TestApiClient)
#include "tst_api_client.moc"
