#include "core/api_client.h"
#include "core/detach.h"
#include "core/json_util.h"
#include "core/report.h"
#include "support/coro_test.h"
#include "support/fake_appliance.h"
#include "support/virtual_clock.h"
#include "support/wait_bound.h"

#include <QCoreApplication>
#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <stdexcept>

using namespace qv;
using qv::test::FakeAnswer;
using qv::test::FakeAppliance;
using qv::test::FakeRequest;
using qv::test::kWaitBoundMs;

namespace {

const QByteArray kPath = "/api/diagnostics/client";

ReportedError err(const QString &text = QStringLiteral("it broke"), const QString &type = QStringLiteral("std::runtime_error"))
{
    return {type, text};
}

std::optional<QString> report(const ReportedError &e, const QString &stack = QStringLiteral("at main.cpp:10"),
                              const QString &op = QStringLiteral("load"))
{
    return test::run(reportError(e, QStringLiteral("runtime"), op, stack));
}

QStringList spoolLines()
{
    const auto file = reportSpoolFile();
    if (!file) return {};
    QFile f(*file);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

QJsonObject lineAt(int i) { return QJsonDocument::fromJson(spoolLines().value(i).toUtf8()).object(); }

void writeSpoolFile(const QList<QByteArray> &lines)
{
    QFile f(*reportSpoolFile());
    if (!f.open(QIODevice::WriteOnly)) qFatal("cannot write the spool");
    for (const QByteArray &l : lines) f.write(l + "\n");
}

QByteArray payloadLine(const QString &key, const QString &message)
{
    return json::compact(QJsonObject{{QStringLiteral("__key"), key},
                                     {QStringLiteral("payload"), QJsonObject{{QStringLiteral("message"), message}}}});
}

// The child of the terminate test: an exception nobody catches.
int runTerminateChild()
{
    int argc = 1;
    char name[] = "child";
    char *argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    test::run(initReporting());
    installGlobalErrorReporting();
    throw std::logic_error("nobody catches this at /home/carol/x");
}

}  // namespace

class TestReport : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    std::unique_ptr<test::ScopedVirtualClock> m_clock;
    FakeAppliance *m_fake = nullptr;
    int m_n = 0;

    void signIn()
    {
        setBackendBase(m_fake->baseUrl());
        setBearerToken(QStringLiteral("tok-123"));
    }
    void signOut() { setBearerToken(std::nullopt); }
    void advance(qint64 ms) { m_clock->clock.advance(ms); }

private Q_SLOTS:
    void init()
    {
        m_clock = std::make_unique<test::ScopedVirtualClock>();
        resetReporting();
        qputenv("APPDATA", m_dir.filePath(QStringLiteral("a%1").arg(++m_n)).toUtf8());
        test::run(initReporting());
        QVERIFY(reportSpoolFile());
        m_fake = new FakeAppliance(this);
        QVERIFY(m_fake->start());
        signIn();
    }
    void cleanup()
    {
        delete m_fake;
        m_fake = nullptr;
        setBackendBase(QString());
        setBearerToken(std::nullopt);
        m_clock.reset();
        setDetachedErrorHandler({});
    }

    void redaction_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("url credentials") << "GET https://ana:s3cret@box.local:8000/api?x=1 failed" << "GET https://«redacted»@box.local:8000/api?x=1 failed";
        QTest::newRow("url credentials, other scheme") << "postgres+psycopg://u:p@db/x" << "postgres+psycopg://«redacted»@db/x";
        QTest::newRow("url user without password") << "ssh://git@host/x" << "ssh://git@host/x";
        QTest::newRow("bearer") << "Authorization: Bearer abcdefgh.ijk-LMN_~+/" << "Authorization: Bearer «redacted»";
        QTest::newRow("bearer lower case, padding") << "bearer\tQUJDREVGR0g==" << "bearer\t«redacted»";
        QTest::newRow("bearer too short") << "Bearer abc1234" << "Bearer abc1234";
        QTest::newRow("vendor token") << "key sk-ant-api03-abcdefghijklmnop end" << "key «redacted» end";
        QTest::newRow("github token") << "ghp_0123456789abcdefABCDEF0123456789abcd" << "«redacted»";
        QTest::newRow("vendor prefix inside a word") << "mask-abcdefghijklmnop" << "mask-abcdefghijklmnop";
        QTest::newRow("vendor token too short") << "sk-abc123" << "sk-abc123";
        QTest::newRow("vendor prefix case exact") << "SK-abcdefghijklmnop" << "SK-abcdefghijklmnop";
        QTest::newRow("api_key") << "/x?api_key=A1B2&y=2" << "/x?api_key=«redacted»&y=2";
        QTest::newRow("api-key and apikey") << "?api-key=1&apikey=2" << "?api-key=«redacted»&apikey=«redacted»";
        QTest::newRow("access_token any case") << "&Access-Token=abc def" << "&Access-Token=«redacted» def";
        QTest::newRow("token secret password pwd") << "?token=a&secret=b&PASSWORD=c&pwd=d" << "?token=«redacted»&secret=«redacted»&PASSWORD=«redacted»&pwd=«redacted»";
        QTest::newRow("other parameter stays") << "?page=2&tokens=3" << "?page=2&tokens=3";
        QTest::newRow("posix home") << "open /home/alice/proj/a.txt: denied" << "open /home/~/proj/a.txt: denied";
        QTest::newRow("mac home") << "at /Users/Bob O/x" << "at /Users/~ O/x";
        QTest::newRow("home stops at quote") << "\"/home/eve\"" << "\"/home/~\"";
        QTest::newRow("windows profile") << "C:\\Users\\alice\\AppData\\x" << "C:\\Users\\~\\AppData\\x";
        QTest::newRow("windows profile, slashes, any case") << "d:/users/Bob/x" << "d:/users/~/x";
        QTest::newRow("windows profile, doubled separators") << "C:\\\\Users\\\\eve\\\\x" << "C:\\\\Users\\\\~\\\\x";
        QTest::newRow("several rules") << "https://u:p@h/?token=abc /home/z" << "https://«redacted»@h/?token=«redacted» /home/~";
        QTest::newRow("nothing to hide") << "plain text 123" << "plain text 123";
        QTest::newRow("signed token without bearer")
            << "sent eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhbmEifQ.c2lnbmF0dXJlLXBhcnQ, failed"
            << "sent «redacted», failed";
        QTest::newRow("dotted names are not tokens") << "qv.core.stream eyJ.x.y" << "qv.core.stream eyJ.x.y";
    }
    void redaction()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(redactText(input), expected);
    }

    void postedReport()
    {
        m_fake->on("POST", kPath, {FakeAnswer::json(200, R"({"error_id":"err-42"})")});
        const QString longMessage = QString(5000, QLatin1Char('m'));
        const auto id = test::run(reportError(err(longMessage + QStringLiteral(" Bearer abcdefghijkl")), QStringLiteral("toolkit"),
                                              QStringLiteral("paint"), QString(25000, QLatin1Char('s'))));
        QCOMPARE(id, std::optional<QString>(QStringLiteral("err-42")));
        const auto reqs = m_fake->requestsTo(kPath);
        QCOMPARE(reqs.size(), 1);
        const FakeRequest &r = reqs.first();
        QCOMPARE(r.method, QByteArray("POST"));
        QCOMPARE(r.authorization(), QByteArray("Bearer tok-123"));
        QCOMPARE(r.header("content-type"), std::optional<QByteArray>("application/json"));
        // Members in wire order.
        QVERIFY(r.body.startsWith("{\"app\":\"desktop\",\"app_version\":\"" QV_APP_VERSION "\",\"os\":\"linux\",\"component\":\"toolkit\",\"op\":\"paint\",\"exc_type\":\"std::runtime_error\",\"message\":\"mmm"));
        QVERIFY(r.body.endsWith("\"severity\":\"error\",\"ctx\":{}}"));
        const QJsonObject body = QJsonDocument::fromJson(r.body).object();
        QCOMPARE(body.value(QStringLiteral("message")).toString(), longMessage.left(4000));
        QCOMPARE(body.value(QStringLiteral("stack")).toString().size(), 20000);
        QVERIFY(spoolLines().isEmpty());
    }

    void sessionTokenRedactedWherever()
    {
        m_fake->on("POST", kPath, {FakeAnswer::json(200, "{}")});
        setBearerToken(QStringLiteral("opaque-session-7f3a9c"));
        test::run(reportError(err(QStringLiteral("header X-Auth: opaque-session-7f3a9c refused")), QStringLiteral("runtime"),
                              QStringLiteral("op"), QStringLiteral("at token=opaque-session-7f3a9c;")));
        const QJsonObject body = QJsonDocument::fromJson(m_fake->requestsTo(kPath).value(0).body).object();
        QCOMPARE(body.value(QStringLiteral("message")).toString(), QStringLiteral("header X-Auth: «redacted» refused"));
        QCOMPARE(body.value(QStringLiteral("stack")).toString(), QStringLiteral("at token=«redacted»;"));
        QCOMPARE(m_fake->requestsTo(kPath).value(0).authorization(), QByteArray("Bearer opaque-session-7f3a9c"));
    }

    void cutKeepsPairsWhole()
    {
        m_fake->on("POST", kPath, {FakeAnswer::json(200, "{}")});
        const QString text = QString(3999, QLatin1Char('x')) + QStringLiteral("\U0001F600tail");
        QCOMPARE(test::run(reportError(err(text), QStringLiteral("runtime"), QStringLiteral("op"), QString())), std::nullopt);
        const QJsonObject body = QJsonDocument::fromJson(m_fake->requestsTo(kPath).value(0).body).object();
        QCOMPARE(body.value(QStringLiteral("message")).toString(), QString(3999, QLatin1Char('x')));
    }

    // What becomes of a report by the appliance's answer.
    void answers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("fault");
        QTest::addColumn<QString>("id");   // "-" for none
        QTest::addColumn<bool>("spooled");
        QTest::newRow("200 with id") << 200 << QByteArray(R"({"error_id":"e1"})") << 0 << "e1" << false;
        QTest::newRow("201 without id") << 201 << QByteArray("{}") << 0 << "-" << false;
        QTest::newRow("200 id not text") << 200 << QByteArray(R"({"error_id":7})") << 0 << "-" << false;
        QTest::newRow("200 not an object") << 200 << QByteArray("[1]") << 0 << "-" << false;
        QTest::newRow("200 not JSON") << 200 << QByteArray("<html>") << 0 << "-" << false;
        QTest::newRow("401 spooled") << 401 << QByteArray("{}") << 0 << "-" << true;
        QTest::newRow("500 spooled") << 500 << QByteArray("{}") << 0 << "-" << true;
        QTest::newRow("503 spooled") << 503 << QByteArray("") << 0 << "-" << true;
        QTest::newRow("403 dropped") << 403 << QByteArray("{}") << 0 << "-" << false;
        QTest::newRow("404 dropped") << 404 << QByteArray("{}") << 0 << "-" << false;
        QTest::newRow("no answer dropped") << 200 << QByteArray("{}") << int(FakeAnswer::Fault::drop) << "-" << false;
        QTest::newRow("cut body dropped") << 200 << QByteArray(R"({"error_id":"e1"})") << int(FakeAnswer::Fault::cutBody) << "-" << false;
    }
    void answers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, fault);
        QFETCH(QString, id);
        QFETCH(bool, spooled);
        FakeAnswer a = FakeAnswer::json(status, body);
        a.fault = FakeAnswer::Fault(fault);
        m_fake->on("POST", kPath, {a});
        QCOMPARE(report(err()).value_or(QStringLiteral("-")), id);
        QCOMPARE(spoolLines().size(), spooled ? 1 : 0);
        if (spooled) {
            QCOMPARE(lineAt(0).value(QStringLiteral("__key")).toString(), QStringLiteral("desktop|std::runtime_error|load|at main.cpp:0"));
            QCOMPARE(lineAt(0).value(QStringLiteral("payload")).toObject().value(QStringLiteral("message")).toString(), QStringLiteral("it broke"));
        }
    }

    void refusedConnectionDrops()
    {
        m_fake->refuse();
        QCOMPARE(report(err()), std::nullopt);
        QVERIFY(spoolLines().isEmpty());
    }

    void deduplication()
    {
        m_fake->on("POST", kPath, {FakeAnswer::json(200, R"({"error_id":"e"})")});
        QCOMPARE(report(err(), QStringLiteral("at a.cpp:10")), std::optional<QString>(QStringLiteral("e")));
        advance(30'000);
        // Only the line numbers differ: the same report.
        QCOMPARE(report(err(), QStringLiteral("at a.cpp:999")), std::nullopt);
        // Another operation or type is another report.
        QCOMPARE(report(err(), QStringLiteral("at a.cpp:10"), QStringLiteral("save")), std::optional<QString>(QStringLiteral("e")));
        QCOMPARE(report(err(QStringLiteral("x"), QStringLiteral("qv::ApiException")), QStringLiteral("at a.cpp:10")), std::optional<QString>(QStringLiteral("e")));
        // The time is not renewed by a dropped repeat: 60 s after the first it goes again.
        advance(30'000);
        QCOMPARE(report(err(), QStringLiteral("at a.cpp:12")), std::optional<QString>(QStringLiteral("e")));
        QCOMPARE(m_fake->requestsTo(kPath).size(), 4);
    }

    void signedOutSpoolsMergesAndFlushes()
    {
        signOut();
        QCOMPARE(report(err()), std::nullopt);
        QCOMPARE(spoolLines().size(), 1);
        const QString first = spoolLines().first();
        QVERIFY(first.startsWith(QStringLiteral("{\"__key\":\"desktop|std::runtime_error|load|at main.cpp:0\",\"payload\":{\"app\":\"desktop\",")));
        QVERIFY(!lineAt(0).contains(QStringLiteral("repeat_count")));
        report(err());  // within 60 s: dropped by the de-duplication
        QCOMPARE(spoolLines(), QStringList{first});
        advance(60'000);
        report(err());
        QCOMPARE(spoolLines().size(), 1);
        QCOMPARE(lineAt(0).value(QStringLiteral("repeat_count")).toInt(), 2);
        advance(60'000);
        report(err(), QStringLiteral("at main.cpp:77"));  // the spool key folds the digits too
        QCOMPARE(lineAt(0).value(QStringLiteral("repeat_count")).toInt(), 3);
        QVERIFY(spoolLines().first().startsWith(QStringLiteral("{\"__key\":\"desktop|")));
        QVERIFY(spoolLines().first().endsWith(QStringLiteral(",\"repeat_count\":3}")));

        // Signing in sends the payload once and empties the spool.
        m_fake->on("POST", kPath, {FakeAnswer::json(200, "{}")});
        signIn();
        QCOMPARE(test::run(flushPendingReports()), 1);
        const auto reqs = m_fake->requestsTo(kPath);
        QCOMPARE(reqs.size(), 1);
        QVERIFY(reqs.first().body.startsWith("{\"app\":\"desktop\""));
        QVERIFY(!reqs.first().body.contains("repeat_count"));
        QVERIFY(!reqs.first().body.contains("__key"));
        QCOMPARE(reqs.first().authorization(), QByteArray("Bearer tok-123"));
        QVERIFY(spoolLines().isEmpty());
        QCOMPARE(test::run(flushPendingReports()), 0);
        QCOMPARE(m_fake->requestsTo(kPath).size(), 1);
    }

    void withoutSpoolFileDropped()
    {
        resetReporting();
        signOut();
        QCOMPARE(report(err()), std::nullopt);
        QCOMPARE(reportSpoolFile(), std::nullopt);
    }

    void flushKeepsFailuresAndDropsJunk()
    {
        writeSpoolFile({"not json", payloadLine("k1", "one"), "{\"__key\":\"k2\"}", "{\"__key\":\"k3\",\"payload\":null}",
                        payloadLine("k4", "four"), "", "   "});
        m_fake->on("POST", kPath, [](const FakeRequest &r) {
            return r.body.contains("four") ? FakeAnswer::json(500, "{}") : FakeAnswer::json(200, "{}");
        });
        signOut();
        QCOMPARE(test::run(flushPendingReports()), 0);  // no session: nothing touched
        QCOMPARE(spoolLines().size(), 7);
        signIn();
        QCOMPARE(test::run(flushPendingReports()), 1);
        QCOMPARE(m_fake->requestsTo(kPath).size(), 2);
        QCOMPARE(spoolLines(), QStringList{QString::fromUtf8(payloadLine("k4", "four"))});
        // No answer at all also keeps the line.
        m_fake->refuse();
        QCOMPARE(test::run(flushPendingReports()), 0);
        QCOMPARE(spoolLines().size(), 1);
    }

    void spoolLimits()
    {
        QList<QByteArray> lines;
        for (int i = 0; i < 51; ++i) lines.append(payloadLine(QStringLiteral("k%1").arg(i), QStringLiteral("m%1").arg(i)));
        writeSpoolFile(lines);
        m_fake->on("POST", kPath, {FakeAnswer::json(500, "{}")});
        QCOMPARE(test::run(flushPendingReports()), 0);
        QStringList now = spoolLines();
        QCOMPARE(now.size(), 50);
        QCOMPARE(now.first(), QString::fromUtf8(lines.at(1)));
        QCOMPARE(now.last(), QString::fromUtf8(lines.at(50)));

        // Over 1,048,576 characters: the oldest lines go, but one line always stays.
        const QString big(600'000, QLatin1Char('b'));
        writeSpoolFile({payloadLine("a", big), payloadLine("b", big), payloadLine("c", QStringLiteral("small"))});
        test::run(flushPendingReports());
        now = spoolLines();
        QCOMPARE(now.size(), 2);
        QVERIFY(now.first().contains(QStringLiteral("\"__key\":\"b\"")));
        writeSpoolFile({payloadLine("huge", QString(1'200'000, QLatin1Char('h')))});
        test::run(flushPendingReports());
        QCOMPARE(spoolLines().size(), 1);
    }

    void undecodableSpoolReadsEmpty()
    {
        writeSpoolFile({"{\"__key\":\"x\",\"payload\":{\"m\":\"\xff\xfe\"}}"});
        QCOMPARE(test::run(flushPendingReports()), 0);
        QCOMPARE(m_fake->requestsTo(kPath).size(), 0);
        signOut();
        report(err());
        QCOMPARE(spoolLines().size(), 1);
        QVERIFY(spoolLines().first().contains(QStringLiteral("it broke")));
    }

    // While one report is posted, further errors are dropped at once, before the
    // de-duplication sees them.
    void sendingFlagDropsOverlap()
    {
        FakeAnswer slow = FakeAnswer::json(200, R"({"error_id":"slow"})");
        slow.streamed = true;
        slow.pieces = {{QByteArray(), 300}};
        m_fake->on("POST", kPath, {slow, FakeAnswer::json(200, R"({"error_id":"fast"})")});
        std::optional<QString> first;
        bool done = false;
        auto task = [&]() -> QCoro::Task<void> {
            auto t = reportError(err(QStringLiteral("a")), QStringLiteral("runtime"), QStringLiteral("op"), QString());
            first = co_await std::move(t);
            done = true;
        };
        auto running = task();
        QVERIFY(m_fake->requestsTo(kPath).isEmpty() || !done);
        QCOMPARE(report(err(QStringLiteral("b"), QStringLiteral("Other"))), std::nullopt);
        test::run(std::move(running));
        QVERIFY(done);
        QCOMPARE(first, std::optional<QString>(QStringLiteral("slow")));
        // The dropped one was never recorded: it goes through now.
        QCOMPARE(report(err(QStringLiteral("b"), QStringLiteral("Other"))), std::optional<QString>(QStringLiteral("fast")));
    }

    // A report spooled while a flush is under way survives the flush's write-back.
    void spoolDuringFlushKept()
    {
        writeSpoolFile({payloadLine("old", "flushed-one")});
        m_fake->on("POST", kPath, [](const FakeRequest &r) {
            if (r.body.contains("flushed-one")) {
                FakeAnswer slow = FakeAnswer::json(200, "{}");
                slow.streamed = true;
                slow.pieces = {{QByteArray(), 300}};
                return slow;
            }
            return FakeAnswer::json(500, "{}");
        });
        int delivered = -1;
        auto flush = [&]() -> QCoro::Task<void> {
            auto t = flushPendingReports();
            delivered = co_await std::move(t);
        };
        auto running = flush();
        test::run([this]() -> QCoro::Task<void> { co_await m_fake->waitForRequests(1); }());
        QCOMPARE(report(err(QStringLiteral("during"))), std::nullopt);  // answered 500: spooled
        QCOMPARE(spoolLines().size(), 2);
        test::run(std::move(running));
        QCOMPARE(delivered, 1);
        const QStringList left = spoolLines();
        QCOMPARE(left.size(), 1);
        QVERIFY(left.first().contains(QStringLiteral("during")));
    }

    void detachedFailuresReported()
    {
        signOut();
        installGlobalErrorReporting();
        detach([]() -> QCoro::Task<void> {
            throw std::runtime_error("lost in the background at /home/dan/w");
            co_return;
        }(), QStringLiteral("sync.upload"));
        QTRY_COMPARE_WITH_TIMEOUT(spoolLines().size(), 1, kWaitBoundMs);
        const QJsonObject p = lineAt(0).value(QStringLiteral("payload")).toObject();
        QCOMPARE(p.value(QStringLiteral("component")).toString(), QString::fromLatin1(kRuntimeComponent));
        QCOMPARE(p.value(QStringLiteral("op")).toString(), QStringLiteral("uncaught"));
        QCOMPARE(p.value(QStringLiteral("severity")).toString(), QStringLiteral("critical"));
        QCOMPARE(p.value(QStringLiteral("exc_type")).toString(), QStringLiteral("std::runtime_error"));
        QCOMPARE(p.value(QStringLiteral("message")).toString(), QStringLiteral("lost in the background at /home/~/w"));
        QCOMPARE(p.value(QStringLiteral("stack")).toString(), QStringLiteral("at sync.upload"));
    }

    void terminateSpoolsBeforeTheEnd()
    {
        const QString appData = m_dir.filePath(QStringLiteral("terminate"));
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QV_REPORT_TERMINATE_CHILD"), QStringLiteral("1"));
        env.insert(QStringLiteral("APPDATA"), appData);
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForFinished(10000));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);  // the runtime's own handling still ran
        QFile f(appData + QStringLiteral("/Quorvane/pending-reports.jsonl"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QJsonObject line = QJsonDocument::fromJson(f.readAll().trimmed()).object();
        const QJsonObject p = line.value(QStringLiteral("payload")).toObject();
        QCOMPARE(p.value(QStringLiteral("exc_type")).toString(), QStringLiteral("std::logic_error"));
        QCOMPARE(p.value(QStringLiteral("message")).toString(), QStringLiteral("nobody catches this at /home/~/x"));
        QCOMPARE(p.value(QStringLiteral("severity")).toString(), QStringLiteral("critical"));
        QCOMPARE(p.value(QStringLiteral("op")).toString(), QStringLiteral("uncaught"));
    }

    void errorDescriptions()
    {
        QCOMPARE(ReportedError::from(std::make_exception_ptr(ApiException(500, QStringLiteral("boom")))).type, QStringLiteral("ApiException"));
        QCOMPARE(ReportedError::from(std::make_exception_ptr(std::out_of_range("r"))).type, QStringLiteral("std::out_of_range"));
        QCOMPARE(ReportedError::from(std::make_exception_ptr(std::out_of_range("r"))).text, QStringLiteral("r"));
        QCOMPARE(ReportedError::from(std::make_exception_ptr(42)).type, QStringLiteral("unknown"));
    }
};

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet("QV_REPORT_TERMINATE_CHILD")) return runTerminateChild();
    QCoreApplication app(argc, argv);
    TestReport test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_report.moc"
