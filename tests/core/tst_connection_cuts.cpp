// An exchange ended for lateness or size ends its own connection and no other,
// whatever the network layer did with the connections meanwhile: sent its request
// again on a new connection after the appliance closed the first unanswered, or
// had other connections open while this exchange's request was still going out.
// The appliance is a process of its own (tests/data/conn_appliance.py), so that
// the only sockets of the test process are the client's.

#include "core/answer_bounds.h"
#include "core/api_client.h"
#include "core/stream.h"
#include "tools/net_command.h"
#include "support/coro_test.h"
#include "support/helper_process.h"
#include "support/hostile_process.h"
#include "support/loop_request.h"
#include "support/wait_bound.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <vector>

using namespace qv;
using namespace qv::test;

namespace {

constexpr qint64 kMiB = 1024 * 1024;

// The appliance of these tests, run with its routes' scripts; what it says is kept
// as lines.
class ConnAppliance {
public:
    explicit ConnAppliance(const QStringList &routes, const QStringList &options = {})
    {
        endWithThisProcess(m_process);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList args{QStringLiteral(QV_TEST_DATA_DIR "/conn_appliance.py")};
        for (const QString &r : routes) args << QStringLiteral("--route") << r;
        args << options;
        m_process.start(QStringLiteral("python3"), args);
    }
    ~ConnAppliance()
    {
        m_process.kill();
        m_process.waitForFinished(kWaitBoundMs);
    }
    ConnAppliance(const ConnAppliance &) = delete;
    ConnAppliance &operator=(const ConnAppliance &) = delete;

    // The port once it said it (0 when it never did).
    quint16 port()
    {
        if (!waitFor([](const QByteArray &l) { return l.startsWith("listening on "); })) return 0;
        for (const QByteArray &l : std::as_const(m_lines))
            if (l.startsWith("listening on ")) return quint16(l.mid(13).toUInt());
        return 0;
    }
    // The port whose connections never complete (--full).
    quint16 fullPort()
    {
        if (!port()) return 0;
        for (const QByteArray &l : std::as_const(m_lines))
            if (l.startsWith("full on ")) return quint16(l.mid(8).toUInt());
        return 0;
    }
    // How many lines said so far match.
    int count(const std::function<bool(const QByteArray &)> &match)
    {
        take();
        int n = 0;
        for (const QByteArray &l : std::as_const(m_lines)) n += match(l) ? 1 : 0;
        return n;
    }
    bool waitFor(const std::function<bool(const QByteArray &)> &match, int n = 1)
    {
        return QTest::qWaitFor([&] { return count(match) >= n || m_process.state() == QProcess::NotRunning; },
                               kWaitBoundMs) &&
               count(match) >= n;
    }
    // Requests logged whose target starts with `prefix`.
    int requests(const QByteArray &method, const QByteArray &prefix)
    {
        const QByteArray head = method + ' ' + prefix;
        return count([&](const QByteArray &l) { return l.startsWith("request ") && l.mid(l.indexOf(' ', 8) + 1).startsWith(head); });
    }
    bool waitForRequests(const QByteArray &method, const QByteArray &prefix, int n)
    {
        const QByteArray head = method + ' ' + prefix;
        return waitFor([&](const QByteArray &l) { return l.startsWith("request ") && l.mid(l.indexOf(' ', 8) + 1).startsWith(head); }, n);
    }
    // The same without running the event loop: the client's thread is held busy
    // meanwhile, so whatever the network layer tells it waits until this returns.
    bool waitForBusy(const QByteArray &method, const QByteArray &prefix, int n)
    {
        QElapsedTimer waited;
        waited.start();
        while (requests(method, prefix) < n && m_process.state() == QProcess::Running && waited.elapsed() < kWaitBoundMs)
            m_process.waitForReadyRead(int(std::max<qint64>(1, kWaitBoundMs - waited.elapsed())));
        return requests(method, prefix) >= n;
    }
    void command(const QByteArray &line)
    {
        m_process.write(line + '\n');
        m_process.waitForBytesWritten(kWaitBoundMs);
    }
    QString said()
    {
        take();
        return QString::fromUtf8(m_lines.join(" | "));
    }

private:
    void take()
    {
        m_partial += m_process.readAllStandardOutput();
        qsizetype at;
        while ((at = m_partial.indexOf('\n')) >= 0) {
            m_lines.append(m_partial.left(at));
            m_partial.remove(0, at + 1);
        }
    }
    QProcess m_process;
    QByteArray m_partial;
    QList<QByteArray> m_lines;
};

// How a call started and not awaited ended.
struct Outcome {
    bool done = false;
    QString text;  // "ok: …" or the failure
};

template <typename T>
QString describe(const T &) { return QStringLiteral("ok"); }
inline QString describe(const BytesStatus &b)
{
    return QStringLiteral("ok: status %1%2").arg(b.status).arg(b.tooLarge ? QStringLiteral(", too large") : QString());
}
inline QString describe(const ToolExecResult &r) { return QStringLiteral("ok: ") + r.observation; }

template <typename T>
QCoro::Task<void> settle(QCoro::Task<T> task, std::shared_ptr<Outcome> out)
{
    try {
        const T value = co_await std::move(task);
        out->text = describe(value);
    } catch (const NetworkFailure &f) {
        out->text = QStringLiteral("NetworkFailure: ") + f.message();
    } catch (const std::exception &e) {
        out->text = QStringLiteral("other: ") + QString::fromUtf8(e.what());
    }
    out->done = true;
}

// Calls under way: kept until the test ends.
struct Calls {
    std::vector<QCoro::Task<void>> tasks;
    template <typename T>
    std::shared_ptr<Outcome> start(QCoro::Task<T> task)
    {
        auto out = std::make_shared<Outcome>();
        tasks.push_back(settle(std::move(task), out));
        return out;
    }
};

bool waitDone(const std::shared_ptr<Outcome> &o) { return QTest::qWaitFor([&] { return o->done; }, kWaitBoundMs); }

}  // namespace

class TestConnectionCuts : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    void pointAt(quint16 port, const QString &host = QStringLiteral("127.0.0.1"))
    {
        setBackendBase(QStringLiteral("http://%1:%2").arg(host).arg(port));
        setBearerToken(QStringLiteral("tok-1"));
        setOnSessionExpired({});
        setOnRenewToken({});
    }

    // The other connection of a row: a run's stream, or a tool's own socket to the
    // same appliance (net_command), once it is under way.
    struct Other {
        LoopRun *run = nullptr;
        QStringList texts;
        std::shared_ptr<Outcome> tool;
    };
    // Another conversation's run, its stream's events kept.
    void openStream(Other &o)
    {
        o.run = new LoopRun(loopRequest(), this);
        onEachEvent(o.run, o.run, [&o](const LoopEvent &e) { o.texts.append(e.text()); });
    }
    // Its stream has brought its first frame.
    static void waitFirstFrame(ConnAppliance &app, Other &o)
    {
        QVERIFY2(QTest::qWaitFor([&] { return o.texts.contains(QStringLiteral("s0")) || o.run->isDone(); }, kWaitBoundMs),
                 qPrintable(app.said()));
        QVERIFY2(o.texts.contains(QStringLiteral("s0")), qPrintable(app.said()));
    }
    void startOther(const QString &other, ConnAppliance &app, quint16 port, Calls &calls, Other &o,
                    const QString &toolHost = QStringLiteral("127.0.0.1"))
    {
        if (other == QLatin1String("stream")) {
            openStream(o);
            waitFirstFrame(app, o);
        } else {
            NetLimits limits;
            limits.idleMs = kWaitBoundMs;
            o.tool = calls.start(netCommand(
                QJsonObject{{"host", toolHost}, {"port", int(port)}, {"message", "{\"type\":\"ping\"}"}}, limits));
            QVERIFY2(app.waitFor([](const QByteArray &l) { return l.startsWith("tool "); }), qPrintable(app.said()));
        }
    }
    // The other connection goes on: what the appliance sends on it next arrives.
    void checkOther(const QString &other, ConnAppliance &app, Other &o)
    {
        if (other == QLatin1String("stream")) {
            app.command("push s s1");
            QVERIFY2(QTest::qWaitFor([&] { return o.texts.contains(QStringLiteral("s1")) || o.run->isDone(); }, kWaitBoundMs),
                     qPrintable(o.texts.join(' ')));
            QVERIFY2(o.texts.contains(QStringLiteral("s1")),
                     qPrintable(QStringLiteral("the stream ended: %1; %2").arg(o.texts.join(' '), app.said())));
            QVERIFY(!o.run->isDone());
        } else {
            app.command("go tool");
            QVERIFY(waitDone(o.tool));
            QVERIFY2(o.tool->text.contains(QLatin1String("{\"ok\":true}")), qPrintable(o.tool->text));
        }
    }

private Q_SLOTS:
    void init()
    {
        requestLimits() = RequestLimits{};
        requestLimits().answerBytes = kMiB;
        requestLimits().downloadBytes = kMiB;
        requestLimits().downloadFolder = m_dir.path();
        setAnswerLimitBytes(kMiB);
        setHeaderLimitMs(30'000);
        setWorkHeaderLimitMs(30'000);
    }
    void cleanup()
    {
        requestLimits() = RequestLimits{};
        setAnswerLimitBytes(256 * kMiB);
        setHeaderLimitMs(120'000);
        setWorkHeaderLimitMs(600'000);
        setBackendBase(QString());
        setBearerToken(std::nullopt);
    }

    // The appliance closed the first connection of an exchange unanswered and the
    // network layer sent the request again on a new one; the other connection too
    // was made again that way (another conversation's stream) or is not an exchange
    // at all (a tool's socket). The exchange is then ended on its second connection:
    // the other connection goes on.
    void anExchangeEndedOnItsSecondConnectionLeavesTheOthers_data()
    {
        QTest::addColumn<QString>("road");
        QTest::addColumn<QString>("end");
        QTest::addColumn<QString>("other");
        QTest::addColumn<QString>("failure");
        for (const QString &other : {QStringLiteral("stream"), QStringLiteral("tool")}) {
            QTest::addRow("late listing, %s", qPrintable(other))
                << "listing" << "late" << other << "^NetworkFailure: the answer's headers did not come within 3 s$";
            QTest::addRow("large listing, %s", qPrintable(other))
                << "listing" << "large" << other << "^NetworkFailure: the answer is larger than 1 MB$";
            QTest::addRow("large download, %s", qPrintable(other))
                << "download" << "large" << other << "^ok: status 0, too large$";
            QTest::addRow("late stream, %s", qPrintable(other))
                << "stream" << "late" << other << "^timed out: the answer's headers did not come within 3 s$";
        }
    }
    void anExchangeEndedOnItsSecondConnectionLeavesTheOthers()
    {
        QFETCH(QString, road);
        QFETCH(QString, end);
        QFETCH(QString, other);
        QFETCH(QString, failure);
        // Long enough for the other connection to be under way before it passes.
        if (end == QLatin1String("late")) setHeaderLimitMs(3000);
        const QByteArray second = end == QLatin1String("late") ? "silent" : "huge@g";
        const bool streamCut = road == QLatin1String("stream");
        const QByteArray prefix = streamCut ? "/agent/loop/stream" : road == QLatin1String("listing") ? "/api/" : "/files/";
        QStringList routes;
        if (streamCut)
            routes << QStringLiteral("POST /agent/loop/stream=drop,silent,drop,stream:s");
        else
            routes << QString::fromLatin1("GET " + prefix + "=drop," + second)
                   << QStringLiteral("POST /agent/loop/stream=drop,stream:s");
        ConnAppliance app(routes);
        const quint16 port = app.port();
        QVERIFY(port);
        pointAt(port);
        Calls calls;
        Other o;
        LoopRun *cutRun = nullptr;
        const auto gone = qScopeGuard([&] {
            delete o.run;
            delete cutRun;
        });

        std::shared_ptr<Outcome> cut;
        if (streamCut) {
            cut = std::make_shared<Outcome>();
            cutRun = new LoopRun(loopRequest(), this);
            onEachEvent(cutRun, cutRun, [cut](const LoopEvent &e) {
                if (e.kind() == LoopKind::error) cut->text = e.text();
            });
            connect(cutRun, &LoopRun::eventsClosed, cutRun, [cut] { cut->done = true; });
        } else {
            cut = road == QLatin1String("listing") ? calls.start(api().get(QStringLiteral("/api/conversations")))
                                                   : calls.start(fetchBytesStatus(QStringLiteral("/files/report.pdf")));
        }
        // Its request went out twice: the second connection is the one it waits on.
        QVERIFY2(app.waitForRequests(streamCut ? "POST" : "GET", prefix, 2), qPrintable(app.said()));
        startOther(other, app, port, calls, o);
        if (QTest::currentTestFailed()) return;
        QVERIFY2(!cut->done, qPrintable(cut->text));  // the row is not what it says otherwise

        if (end == QLatin1String("large")) app.command("go g");
        QVERIFY(waitDone(cut));
        QVERIFY2(QRegularExpression(failure).match(cut->text).hasMatch(), qPrintable(cut->text));
        checkOther(other, app, o);
    }

    // An exchange whose connection never completes (its server's queue of
    // connections is full) holds the turn to connect until it gives up waiting for
    // it; a tool's socket, or another conversation's stream sent again on a new
    // connection after its first closed unanswered, is made meanwhile. The stuck
    // exchange ends for lateness: the other connection goes on.
    void anExchangeThatNeverConnectsLeavesTheOthers_data()
    {
        QTest::addColumn<QString>("other");
        QTest::newRow("stream") << "stream";
        QTest::newRow("tool") << "tool";
    }
    void anExchangeThatNeverConnectsLeavesTheOthers()
    {
        QFETCH(QString, other);
        setHeaderLimitMs(3000);
        ConnAppliance app({QStringLiteral("POST /agent/loop/stream=drop@h,stream:s")}, {QStringLiteral("--full")});
        const quint16 port = app.port();
        const quint16 full = app.fullPort();
        QVERIFY(port && full);
        pointAt(port);
        Calls calls;
        Other o;
        const auto gone = qScopeGuard([&o] { delete o.run; });
        if (other == QLatin1String("stream")) {
            openStream(o);
            QVERIFY2(app.waitForRequests("POST", "/agent/loop/stream", 1), qPrintable(app.said()));
        }
        // A file of another server (a full address), which never takes the connection.
        const auto stuck = calls.start(fetchBytesStatus(QStringLiteral("http://127.0.0.1:%1/report.pdf").arg(full)));
        if (other == QLatin1String("stream")) {
            app.command("go h");  // closed unanswered: the start goes again on a new connection
            QVERIFY2(app.waitForRequests("POST", "/agent/loop/stream", 2), qPrintable(app.said()));
            waitFirstFrame(app, o);
        } else {
            startOther(other, app, port, calls, o);
            if (QTest::currentTestFailed()) return;
        }
        QVERIFY2(!stuck->done, qPrintable(stuck->text));
        QVERIFY(waitDone(stuck));
        QCOMPARE(stuck->text, QStringLiteral("ok: status 0"));
        checkOther(other, app, o);
    }

    // An upload whose body the appliance does not take: its request is not out, so
    // it holds the turn to connect while the other connection is made (a tool's
    // socket, or a stream's start sent again after its first connection closed
    // unanswered). The upload ends for lateness; the other connection goes on.
    void anUploadEndedBeforeItsBodyWentLeavesTheOthers_data()
    {
        QTest::addColumn<QString>("other");
        QTest::newRow("stream") << "stream";
        QTest::newRow("tool") << "tool";
    }
    void anUploadEndedBeforeItsBodyWentLeavesTheOthers()
    {
        QFETCH(QString, other);
        setWorkHeaderLimitMs(3000);
        ConnAppliance app({QStringLiteral("POST /api/uploads=headonly"),
                           QStringLiteral("POST /agent/loop/stream=drop@h,stream:s")});
        const quint16 port = app.port();
        QVERIFY(port);
        pointAt(port);
        const QString path = m_dir.filePath(QStringLiteral("big.bin"));
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            const QByteArray block(kMiB, 'u');
            for (int i = 0; i < 64; ++i) QVERIFY(file.write(block) == block.size());
        }
        Calls calls;
        Other o;
        const auto gone = qScopeGuard([&o] { delete o.run; });
        if (other == QLatin1String("stream")) {
            // The stream's start waits on its first connection, sent before the upload.
            openStream(o);
            QVERIFY2(app.waitForRequests("POST", "/agent/loop/stream", 1), qPrintable(app.said()));
        }
        const auto upload = calls.start(api().uploadFile(path, QStringLiteral("conv-1")));
        QVERIFY2(app.waitForRequests("POST", "/api/uploads", 1), qPrintable(app.said()));
        if (other == QLatin1String("stream")) {
            app.command("go h");  // closed unanswered: the start goes again on a new connection
            waitFirstFrame(app, o);
        } else {
            startOther(other, app, port, calls, o);
            if (QTest::currentTestFailed()) return;
        }
        QVERIFY2(!upload->done, qPrintable(upload->text));
        QVERIFY(waitDone(upload));
        QVERIFY2(upload->text.startsWith(QLatin1String("NetworkFailure: the answer's headers did not come within 3 s")),
                 qPrintable(upload->text));
        checkOther(other, app, o);
    }

    // A connection opened while an exchange's request goes again on a new
    // connection (the appliance closed its first one unanswered) is not the
    // exchange's: a tool's socket to the same appliance, or to another server at
    // the appliance's port number, opened while the first connection waited; or
    // another exchange's request sent again at the same moment, while the client's
    // thread was busy (so that the network layer's news of both new connections
    // reaches it once both are open). The exchange is then ended for
    // lateness on its new connection: the other connection goes on.
    void aConnectionOpenedWhileAnExchangeIsSentAgainIsLeftAlone_data()
    {
        QTest::addColumn<QString>("road");
        QTest::addColumn<QString>("host");  // how the client names the appliance
        QTest::addColumn<QString>("other");
        QTest::addColumn<QString>("failure");
        const QString late = QStringLiteral("^NetworkFailure: the answer's headers did not come within 3 s$");
        const QString lateStream = QStringLiteral("^timed out: the answer's headers did not come within 3 s$");
        for (const QString &host : {QStringLiteral("127.0.0.1"), QStringLiteral("localhost")}) {
            QTest::addRow("listing at %s, tool", qPrintable(host)) << "listing" << host << "tool" << late;
            QTest::addRow("listing at %s, tool to another host", qPrintable(host)) << "listing" << host << "twin" << late;
            QTest::addRow("listing at %s, download sent again", qPrintable(host)) << "listing" << host << "download" << late;
            QTest::addRow("stream at %s, tool", qPrintable(host)) << "stream" << host << "tool" << lateStream;
        }
    }
    void aConnectionOpenedWhileAnExchangeIsSentAgainIsLeftAlone()
    {
        QFETCH(QString, road);
        QFETCH(QString, host);
        QFETCH(QString, other);
        QFETCH(QString, failure);
        setHeaderLimitMs(3000);
        const bool streamCut = road == QLatin1String("stream");
        const QByteArray verb = streamCut ? "POST" : "GET";
        const QByteArray prefix = streamCut ? "/agent/loop/stream" : "/api/";
        QStringList routes{QString::fromLatin1(verb + ' ' + prefix + "=drop@x,silent")};
        if (other == QLatin1String("download")) routes << QStringLiteral("GET /files/=drop@y,part@z");
        QStringList options;
        if (other == QLatin1String("twin")) options << QStringLiteral("--twin");
        ConnAppliance app(routes, options);
        const quint16 port = app.port();
        QVERIFY(port);
        pointAt(port, host);
        Calls calls;
        Other o;
        LoopRun *cutRun = nullptr;
        const auto gone = qScopeGuard([&] {
            delete o.run;
            delete cutRun;
        });
        std::shared_ptr<Outcome> fetched;
        if (other == QLatin1String("download")) {
            // It waits on its first connection, sent before the exchange.
            fetched = calls.start(fetchBytesStatus(QStringLiteral("/files/report.pdf")));
            QVERIFY2(app.waitForRequests("GET", "/files/", 1), qPrintable(app.said()));
        }
        std::shared_ptr<Outcome> cut;
        if (streamCut) {
            cut = std::make_shared<Outcome>();
            cutRun = new LoopRun(loopRequest(), this);
            onEachEvent(cutRun, cutRun, [cut](const LoopEvent &e) {
                if (e.kind() == LoopKind::error) cut->text = e.text();
            });
            connect(cutRun, &LoopRun::eventsClosed, cutRun, [cut] { cut->done = true; });
        } else {
            cut = calls.start(api().get(QStringLiteral("/api/conversations")));
        }
        QVERIFY2(app.waitForRequests(verb, prefix, 1), qPrintable(app.said()));

        if (other == QLatin1String("download")) {
            // Both sent again, the exchange first, while the client's thread is busy.
            app.command("go x");
            QVERIFY2(app.waitForBusy(verb, prefix, 2), qPrintable(app.said()));
            app.command("go y");
            QVERIFY2(app.waitForBusy("GET", "/files/", 2), qPrintable(app.said()));
        } else {
            // Opened while the exchange's first connection waits for its answer.
            startOther(QStringLiteral("tool"), app, port, calls, o,
                       other == QLatin1String("twin") ? QStringLiteral("127.0.0.2") : QStringLiteral("127.0.0.1"));
            if (QTest::currentTestFailed()) return;
            app.command("go x");
            QVERIFY2(app.waitForRequests(verb, prefix, 2), qPrintable(app.said()));
        }
        QVERIFY2(!cut->done, qPrintable(cut->text));
        QVERIFY(waitDone(cut));
        QVERIFY2(QRegularExpression(failure).match(cut->text).hasMatch(), qPrintable(cut->text));
        if (other == QLatin1String("download")) {
            // The rest of its answer comes only now, on its connection, which is still there.
            QVERIFY2(!fetched->done, qPrintable(fetched->text));
            app.command("go z");
            QVERIFY(waitDone(fetched));
            QVERIFY2(fetched->text == QLatin1String("ok: status 200"), qPrintable(fetched->text + QStringLiteral("; ") + app.said()));
            QCOMPARE(app.requests("GET", "/files/"), 2);  // not sent a third time
        } else {
            checkOther(QStringLiteral("tool"), app, o);
        }
    }

    // A tool's socket to the appliance opened in the same instant as an exchange is
    // sent (before the network layer has said anything of the exchange's own
    // connection) is not the exchange's. The exchange then ends for lateness or
    // size: the tool's connection goes on.
    void aToolSocketOpenedAsAnExchangeIsSentIsLeftAlone_data()
    {
        QTest::addColumn<QString>("road");
        QTest::addColumn<QString>("end");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<bool>("toolFirst");  // the tool's socket is open before the exchange is sent
        QTest::addRow("late listing at 127.0.0.1, tool's socket open before")
            << "listing" << "late" << "127.0.0.1" << "^NetworkFailure: the answer's headers did not come within 3 s$" << true;
        QTest::addRow("late listing at [::1], tool's socket open before")
            << "listing" << "late" << "[::1]" << "^NetworkFailure: the answer's headers did not come within 3 s$" << true;
        for (const QString &host : {QStringLiteral("127.0.0.1"), QStringLiteral("localhost"), QStringLiteral("[::1]")}) {
            QTest::addRow("late listing at %s", qPrintable(host))
                << "listing" << "late" << host << "^NetworkFailure: the answer's headers did not come within 3 s$" << false;
            QTest::addRow("large listing at %s", qPrintable(host))
                << "listing" << "large" << host << "^NetworkFailure: the answer is larger than 1 MB$" << false;
            QTest::addRow("large download at %s", qPrintable(host))
                << "download" << "large" << host << "^ok: status 0, too large$" << false;
            QTest::addRow("late stream at %s", qPrintable(host))
                << "stream" << "late" << host << "^timed out: the answer's headers did not come within 3 s$" << false;
        }
    }
    void aToolSocketOpenedAsAnExchangeIsSentIsLeftAlone()
    {
        QFETCH(QString, road);
        QFETCH(QString, end);
        QFETCH(QString, host);
        QFETCH(QString, failure);
        QFETCH(bool, toolFirst);
        if (end == QLatin1String("late")) setHeaderLimitMs(3000);
        const bool streamCut = road == QLatin1String("stream");
        const QByteArray verb = streamCut ? "POST" : "GET";
        const QByteArray prefix = streamCut ? "/agent/loop/stream" : road == QLatin1String("listing") ? "/api/" : "/files/";
        const QByteArray step = end == QLatin1String("late") ? "silent" : "huge@g";
        const bool six = host.startsWith(QLatin1Char('['));
        ConnAppliance app({QString::fromLatin1(verb + ' ' + prefix + '=' + step)},
                          six ? QStringList{QStringLiteral("--v6")} : QStringList{});
        const quint16 port = app.port();
        QVERIFY(port);
        pointAt(port, host);
        Calls calls;
        NetLimits limits;
        limits.idleMs = kWaitBoundMs;
        const auto openTool = [&] {
            return calls.start(netCommand(
                QJsonObject{{"host", six ? "::1" : "127.0.0.1"}, {"port", int(port)}, {"message", "{\"type\":\"ping\"}"}},
                limits));
        };
        std::shared_ptr<Outcome> tool;
        if (toolFirst) {
            tool = openTool();
            QVERIFY2(app.waitFor([](const QByteArray &l) { return l.startsWith("tool "); }), qPrintable(app.said()));
        }
        std::unique_ptr<LoopRun> cutRun;
        std::shared_ptr<Outcome> cut;
        // The exchange and the tool's socket, started one after the other at once.
        if (streamCut) {
            cut = std::make_shared<Outcome>();
            cutRun = std::make_unique<LoopRun>(loopRequest(), this);
            onEachEvent(cutRun.get(), cutRun.get(), [cut](const LoopEvent &e) {
                if (e.kind() == LoopKind::error) cut->text = e.text();
            });
            connect(cutRun.get(), &LoopRun::eventsClosed, cutRun.get(), [cut] { cut->done = true; });
        } else {
            cut = road == QLatin1String("listing") ? calls.start(api().get(QStringLiteral("/api/conversations")))
                                                   : calls.start(fetchBytesStatus(QStringLiteral("/files/report.pdf")));
        }
        if (!toolFirst) tool = openTool();
        QVERIFY2(app.waitFor([](const QByteArray &l) { return l.startsWith("tool "); }), qPrintable(app.said()));
        QVERIFY2(app.waitForRequests(verb, prefix, 1), qPrintable(app.said()));
        QVERIFY2(!cut->done, qPrintable(cut->text));

        if (end == QLatin1String("large")) app.command("go g");
        QVERIFY(waitDone(cut));
        QVERIFY2(QRegularExpression(failure).match(cut->text).hasMatch(), qPrintable(cut->text));
        QVERIFY2(!tool->done, qPrintable(tool->text));
        app.command("go tool");
        QVERIFY(waitDone(tool));
        QVERIFY2(tool->text.contains(QLatin1String("{\"ok\":true}")), qPrintable(tool->text));
    }

    // Many exchanges sent in the same instant while a run's stream is open, all but
    // one of them ended for lateness at about the same moment (the appliance named
    // by address or by name, over IPv4 or IPv6): the stream goes on, the answered
    // one is answered, and none is sent twice.
    void aBurstOfExchangesEndedTogetherLeavesTheOthers_data()
    {
        QTest::addColumn<QString>("host");
        QTest::newRow("127.0.0.1") << "127.0.0.1";
        QTest::newRow("localhost") << "localhost";
        QTest::newRow("[::1]") << "[::1]";
    }
    void aBurstOfExchangesEndedTogetherLeavesTheOthers()
    {
        QFETCH(QString, host);
        setHeaderLimitMs(3000);
        const bool six = host.startsWith(QLatin1Char('['));
        ConnAppliance app({QStringLiteral("GET /api/conversations=silent"), QStringLiteral("GET /api/models=json"),
                           QStringLiteral("POST /agent/loop/stream=stream:s")},
                          six ? QStringList{QStringLiteral("--v6")} : QStringList{});
        const quint16 port = app.port();
        QVERIFY(port);
        pointAt(port, host);
        Calls calls;
        Other o;
        const auto gone = qScopeGuard([&o] { delete o.run; });
        // The stream is sent in the same instant as the burst, and waits its turn with it.
        openStream(o);
        constexpr int kLate = 4;
        std::vector<std::shared_ptr<Outcome>> late;
        for (int i = 0; i < kLate; ++i) late.push_back(calls.start(api().get(QStringLiteral("/api/conversations"))));
        const auto answered = calls.start(api().get(QStringLiteral("/api/models")));
        waitFirstFrame(app, o);
        QVERIFY(waitDone(answered));
        QVERIFY2(answered->text == QLatin1String("ok"), qPrintable(answered->text));
        for (const auto &l : late) {
            QVERIFY(waitDone(l));
            QVERIFY2(l->text == QLatin1String("NetworkFailure: the answer's headers did not come within 3 s"),
                     qPrintable(l->text));
        }
        checkOther(QStringLiteral("stream"), app, o);
        // Each went out once: none was sent again when the others were ended.
        QVERIFY2(app.requests("GET", "/api/conversations") == kLate, qPrintable(app.said()));
        QCOMPARE(app.requests("GET", "/api/models"), 1);
        QCOMPARE(app.requests("POST", "/agent/loop/stream"), 1);
    }

    // Another conversation's run, attached to, or a download, its first connection
    // closed unanswered, is sent again on a new connection while an exchange sent
    // meanwhile still holds the turn to connect (the client's thread was busy, so the
    // network layer's news of both connections reaches it once both are open). That
    // exchange then ends for lateness, size or a flood: the other goes on, on the
    // connection it was made again on.
    void aConnectionMadeAgainInAnotherExchangesTurnIsLeftAlone_data()
    {
        QTest::addColumn<QString>("other");
        QTest::addColumn<QString>("step");  // how the exchange's server answers
        QTest::addColumn<QString>("failure");
        for (const QString &other : {QStringLiteral("attached run"), QStringLiteral("download")}) {
            QTest::addRow("%s, late listing", qPrintable(other))
                << other << "silent" << "^NetworkFailure: the answer's headers did not come within 3 s$";
            QTest::addRow("%s, large listing", qPrintable(other))
                << other << "huge@g" << "^NetworkFailure: the answer is larger than 1 MB$";
            QTest::addRow("%s, listing flooded with headers", qPrintable(other))
                << other << "flood:headers@g" << "^NetworkFailure: the answer's headers did not come within 3 s$";
        }
    }
    void aConnectionMadeAgainInAnotherExchangesTurnIsLeftAlone()
    {
        QFETCH(QString, other);
        QFETCH(QString, step);
        QFETCH(QString, failure);
        setHeaderLimitMs(3000);
        const bool run = other == QLatin1String("attached run");
        const QByteArray prefix = run ? "/agent/runs/" : "/files/";
        ConnAppliance app({QString::fromLatin1("GET " + prefix + (run ? "=drop@x,stream:s" : "=drop@x,part@z")),
                           QStringLiteral("GET /api/conversations=") + step, QStringLiteral("GET /api/models=json")});
        const quint16 port = app.port();
        QVERIFY(port);
        pointAt(port);
        Calls calls;
        Other o;
        std::shared_ptr<Outcome> fetched;
        const auto gone = qScopeGuard([&o] { delete o.run; });
        if (run) {
            o.run = LoopRun::attach(QStringLiteral("run-1"), this);
            onEachEvent(o.run, o.run, [&o](const LoopEvent &e) { o.texts.append(e.text()); });
        } else {
            fetched = calls.start(fetchBytesStatus(QStringLiteral("/files/report.pdf")));
        }
        QVERIFY2(app.waitForRequests("GET", prefix, 1), qPrintable(app.said()));
        // An exchange answered after it: the turn to connect is free again.
        const auto answered = calls.start(api().get(QStringLiteral("/api/models")));
        QVERIFY(waitDone(answered));
        QVERIFY2(answered->text == QLatin1String("ok"), qPrintable(answered->text));

        // Sent with the turn free, at once; then the other is sent again, while the
        // client's thread is busy.
        const auto cut = calls.start(api().get(QStringLiteral("/api/conversations")));
        app.command("go x");
        QVERIFY2(app.waitForBusy("GET", "/api/conversations", 1), qPrintable(app.said()));
        QVERIFY2(app.waitForBusy("GET", prefix, 2), qPrintable(app.said()));
        if (run) {
            QVERIFY2(QTest::qWaitFor([&] { return o.texts.contains(QStringLiteral("s0")) || o.run->isDone(); }, kWaitBoundMs),
                     qPrintable(app.said()));
            QVERIFY2(o.texts.contains(QStringLiteral("s0")), qPrintable(app.said()));
        }
        QVERIFY2(!cut->done, qPrintable(cut->text));

        app.command("go g");
        QVERIFY(waitDone(cut));
        QVERIFY2(QRegularExpression(failure).match(cut->text).hasMatch(), qPrintable(cut->text));
        if (run) {
            checkOther(QStringLiteral("stream"), app, o);
        } else {
            QVERIFY2(!fetched->done, qPrintable(fetched->text));
            app.command("go z");
            QVERIFY(waitDone(fetched));
            QVERIFY2(fetched->text == QLatin1String("ok: status 200"),
                     qPrintable(fetched->text + QStringLiteral("; ") + app.said()));
        }
        QCOMPARE(app.requests("GET", "/api/conversations"), 1);
        QCOMPARE(app.requests("GET", prefix), 2);
    }
};

QTEST_GUILESS_MAIN(TestConnectionCuts)
#include "tst_connection_cuts.moc"
