#include "support/coro_test.h"
#include "tools/net_command.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <functional>

using namespace qv;

namespace {

// A peer on loopback that plays a script once the message has arrived: each step
// writes bytes after a delay; `close` ends the connection after the last step.
struct Step {
    int afterMs;
    QByteArray bytes;
};

class Peer : public QObject {
public:
    QList<Step> steps;
    bool closeAtEnd = false;
    QByteArray received;

    Peer()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            QTcpSocket *s = m_server.nextPendingConnection();
            connect(s, &QTcpSocket::readyRead, this, [this, s] {
                const bool first = received.isEmpty();
                received += s->readAll();
                if (first) play(s);
            });
        });
    }
    int port() const { return m_server.serverPort(); }

private:
    void play(QTcpSocket *s)
    {
        int at = 0;
        for (const Step &step : steps) {
            at += step.afterMs;
            QTimer::singleShot(at, s, [s, bytes = step.bytes] { s->write(bytes); s->flush(); });
        }
        if (closeAtEnd) QTimer::singleShot(at + 20, s, [s] { s->disconnectFromHost(); });
    }
    QTcpServer m_server;
};

QJsonObject call(int port, const QString &message = QStringLiteral("{\"type\":\"get_scene_info\",\"params\":{}}"))
{
    return QJsonObject{{QStringLiteral("host"), QStringLiteral("127.0.0.1")},
                       {QStringLiteral("port"), port},
                       {QStringLiteral("message"), message}};
}

NetLimits shortIdle()
{
    NetLimits l;
    l.idleMs = 400;
    return l;
}

}  // namespace

class TestNetCommand : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void schema()
    {
        const QByteArray expected =
            "{\"name\":\"net_command\",\"description\":\"Open a TCP connection to host:port, send a raw text/JSON message, "
            "and return the response. Use for apps that expose a command socket. For the BlenderMCP addon (default "
            "localhost:9876) send JSON: {\\\"type\\\":\\\"execute_code\\\",\\\"params\\\":{\\\"code\\\":\\\"<Blender bpy "
            "python>\\\"}} to run code (e.g. set bpy.data.objects['Cube'].dimensions=(10,10,10)); or "
            "{\\\"type\\\":\\\"get_scene_info\\\",\\\"params\\\":{}} ; or "
            "{\\\"type\\\":\\\"get_object_info\\\",\\\"params\\\":{\\\"object_name\\\":\\\"Cube\\\"}}.\",\"parameters\":"
            "{\"type\":\"object\",\"properties\":{\"host\":{\"type\":\"string\",\"description\":\"e.g. localhost\"},"
            "\"port\":{\"type\":\"integer\",\"description\":\"e.g. 9876\"},\"message\":{\"type\":\"string\","
            "\"description\":\"the exact bytes to send, usually a JSON command\"}},\"required\":[\"host\",\"port\","
            "\"message\"]}}";
        QCOMPARE(netCommandSchemaJson(), expected);
        QCOMPARE(netCommandSchema().value(QLatin1String("name")).toString(), QStringLiteral("net_command"));
    }

    void completeJson_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("complete");
        QTest::newRow("object") << QByteArray("{\"a\":1}") << true;
        QTest::newRow("number") << QByteArray(" 42 \n") << true;
        QTest::newRow("true") << QByteArray("true") << true;
        QTest::newRow("text") << QByteArray("\"hi\"") << true;
        QTest::newRow("half") << QByteArray("{\"a\":") << false;
        QTest::newRow("two values") << QByteArray("{} {}") << false;
        QTest::newRow("empty") << QByteArray() << false;
        QTest::newRow("blank") << QByteArray("  ") << false;
    }
    void completeJson()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, complete);
        QCOMPARE(netCompleteJson(bytes).has_value(), complete);
    }

    void badArguments_data()
    {
        QTest::addColumn<QJsonObject>("args");
        QTest::newRow("no port") << QJsonObject{{"message", "x"}};
        QTest::newRow("port 0") << QJsonObject{{"port", 0}, {"message", "x"}};
        QTest::newRow("negative") << QJsonObject{{"port", -3}, {"message", "x"}};
        QTest::newRow("fraction") << QJsonObject{{"port", 9876.5}, {"message", "x"}};
        QTest::newRow("empty message") << QJsonObject{{"port", 9876}, {"message", ""}};
    }
    void badArguments()
    {
        QFETCH(QJsonObject, args);
        QCOMPARE(qv::test::run(netCommand(args)),
                 ToolExecResult::fail(QStringLiteral("ERROR: net_command needs host, port, and message")));
    }

    void wholeJsonInTwoChunks()
    {
        Peer peer;
        peer.steps = {{50, "{\"status\":\"ok\","}, {150, "\"result\":[1,2]}"}};  // never closes
        // Answered without waiting for the idle limit: were it waited for, this
        // would outlast the suite's time limit.
        NetLimits limits;
        limits.idleMs = 600'000;
        const ToolExecResult r = qv::test::run(netCommand(call(peer.port()), limits));
        QCOMPARE(r, (ToolExecResult{QStringLiteral("{\"status\":\"ok\",\"result\":[1,2]}"), true}));
        QCOMPARE(peer.received, QByteArray("{\"type\":\"get_scene_info\",\"params\":{}}"));
    }

    void bareValueIsComplete()
    {
        Peer peer;
        peer.steps = {{0, "true"}};
        QCOMPARE(qv::test::run(netCommand(call(peer.port()), shortIdle())), (ToolExecResult{QStringLiteral("true"), true}));
    }

    void portAsText()
    {
        Peer peer;
        peer.steps = {{0, "7"}};
        QJsonObject args = call(peer.port());
        args.insert(QStringLiteral("port"), QString::number(peer.port()));
        QCOMPARE(qv::test::run(netCommand(args, shortIdle())), (ToolExecResult{QStringLiteral("7"), true}));
    }

    void halfJsonThenQuiet()
    {
        Peer peer;
        peer.steps = {{0, "{\"status\":\"working\",\"detail\":\""}};
        const ToolExecResult r = qv::test::run(netCommand(call(peer.port()), shortIdle()));
        QCOMPARE(r, ToolExecResult::fail(QStringLiteral(
                        "ERROR: incomplete/invalid response — the service (e.g. the Blender addon) may be busy or need "
                        "restarting. Got so far: {\"status\":\"working\",\"detail\":\"")));
    }

    void twoValuesThenQuiet()
    {
        Peer peer;
        peer.steps = {{0, "{\"a\":1}{\"b\":2}"}};
        const ToolExecResult r = qv::test::run(netCommand(call(peer.port()), shortIdle()));
        QVERIFY(r.observation.startsWith(QStringLiteral("ERROR: incomplete/invalid response")));
        QVERIFY(r.observation.endsWith(QStringLiteral("Got so far: {\"a\":1}{\"b\":2}")));
    }

    void incompleteShowsOnlyThreeHundred()
    {
        Peer peer;
        peer.steps = {{0, "[" + QByteArray(1000, '1')}};
        const ToolExecResult r = qv::test::run(netCommand(call(peer.port()), shortIdle()));
        QVERIFY(r.observation.endsWith(QStringLiteral("Got so far: [") + QString(299, QLatin1Char('1'))));
    }

    void idleRestartsOnData()
    {
        // Non-JSON data every 400 ms keeps the call listening past one idle period of 1 s.
        Peer peer;
        peer.steps = {{0, "a"}, {400, "b"}, {400, "c"}, {400, "d"}};
        peer.closeAtEnd = true;
        NetLimits limits;
        limits.idleMs = 1000;
        const ToolExecResult r = qv::test::run(netCommand(call(peer.port()), limits));
        QCOMPARE(r, (ToolExecResult{QStringLiteral("abcd"), true}));
    }

    void silentPeer()
    {
        Peer peer;
        const ToolExecResult r = qv::test::run(netCommand(call(peer.port()), shortIdle()));
        QCOMPARE(r, ToolExecResult::fail(
                        QStringLiteral("ERROR: no response from 127.0.0.1:%1 (reachable but silent)").arg(peer.port())));
    }

    void closes_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("observation");
        QTest::addColumn<bool>("success");
        QTest::newRow("nothing") << QByteArray() << "(no response)" << true;
        QTest::newRow("plain text") << QByteArray("pong\n") << "pong\n" << true;
        QTest::newRow("text that reads ERROR") << QByteArray("ERROR in addon") << "ERROR in addon" << false;
        QTest::newRow("malformed UTF-8 replaced") << QByteArray("a\xff" "b") << "a\uFFFDb" << true;
    }
    void closes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, observation);
        QFETCH(bool, success);
        Peer peer;
        if (!bytes.isEmpty()) peer.steps = {{0, bytes}};
        peer.closeAtEnd = true;
        QCOMPARE(qv::test::run(netCommand(call(peer.port()), shortIdle())), (ToolExecResult{observation, success}));
    }

    void longReplyIsCut()
    {
        Peer peer;
        const QByteArray big = "\"" + QByteArray(30000, 'z') + "\"";
        peer.steps = {{0, big}};
        const ToolExecResult r = qv::test::run(netCommand(call(peer.port()), shortIdle()));
        QVERIFY(r.success);
        QCOMPARE(r.observation, QString::fromLatin1(big.left(20000)) + QStringLiteral("\n…[truncated]"));
    }

    void unreachable()
    {
        QTcpServer closed;
        closed.listen(QHostAddress::LocalHost, 0);
        const int port = closed.serverPort();
        closed.close();
        ToolExecResult r = qv::test::run(netCommand(call(port)));
        QCOMPARE(r, ToolExecResult::fail(
                        QStringLiteral("ERROR: cannot reach 127.0.0.1:%1 (Connection refused). Is the service running + listening?")
                            .arg(port)));
        r = qv::test::run(netCommand(call(70000)));
        QCOMPARE(r, ToolExecResult::fail(QStringLiteral(
                        "ERROR: cannot reach 127.0.0.1:70000 (port out of range). Is the service running + listening?")));
        QJsonObject args = call(9);
        args.insert(QStringLiteral("host"), QStringLiteral("no-such-host.invalid"));
        r = qv::test::run(netCommand(args));
        QVERIFY(r.observation.startsWith(QStringLiteral("ERROR: cannot reach no-such-host.invalid:9 (")));
    }
};

QTEST_GUILESS_MAIN(TestNetCommand)
#include "tst_net_command.moc"
