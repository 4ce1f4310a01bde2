/*
 * Runs a TCP request-and-answer call against small servers on loopback and compares its text and
 * success flag with exact expectations. The servers live in the same thread as the call, so both
 * sides advance through one event loop while the coroutine is being run. One server plays a timed
 * script for ordinary, partial, silent and closing answers; the other writes until the client
 * leaves, to show that reading is bounded. The JSON checks need no network: they hold the
 * incremental watcher to the same verdict as the parser that sees the whole text. Servers must be
 * configured before the call is run, since they read their settings when the message arrives.
 */
#include "support/coro_test.h"
#include "support/wait_bound.h"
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
    // Counted from the previous step, not from the arrival of the message.
    int afterMs;
    QByteArray bytes;
};

class Peer : public QObject {
public:
    // Read once, when the first bytes of the message arrive; later changes have no effect on the
    // script.
    QList<Step> steps;
    bool closeAtEnd = false;
    // Also serves as the mark that the script has started: it is empty only until the first read.
    QByteArray received;

    Peer()
    {
        // Port 0 lets the system pick a free port, so tests running side by side do not collide;
        // port() reports the choice.
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            QTcpSocket *s = m_server.nextPendingConnection();
            connect(s, &QTcpSocket::readyRead, this, [this, s] {
                // Must be taken before the append. A message that arrives in several reads then
                // starts the script once, while all its bytes are still collected.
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
        // Delays add up into offsets from the start: steps of 0, 400 and 400 ms fire at 0, 400 and
        // 800 ms. All timers are set at once, so the sum is what keeps the steps in order.
        int at = 0;
        for (const Step &step : steps) {
            at += step.afterMs;
            // The socket is the timer's context, so a step still pending when the socket is
            // destroyed is dropped instead of using a dead pointer. The bytes are copied because
            // the step is only a reference into the list.
            QTimer::singleShot(at, s, [s, bytes = step.bytes] { s->write(bytes); s->flush(); });
        }
        // The extra 20 ms puts the close after the last write. With no steps the connection closes
        // 20 ms after the message arrives, having sent nothing.
        if (closeAtEnd) QTimer::singleShot(at + 20, s, [s] { s->disconnectFromHost(); });
    }
    QTcpServer m_server;
};

// Builds the arguments with a numeric port and a literal address, so no name lookup is involved.
// Tests that need another form overwrite a key afterwards.
QJsonObject call(int port, const QString &message = QStringLiteral("{\"type\":\"get_scene_info\",\"params\":{}}"))
{
    return QJsonObject{{QStringLiteral("host"), QStringLiteral("127.0.0.1")},
                       {QStringLiteral("port"), port},
                       {QStringLiteral("message"), message}};
}

// A peer that answers without end: it writes a piece of `fill` each time the last
// one has gone out, up to `total` bytes, then closes. It records how much the
// system took from it before the client went away.
class EndlessPeer : public QObject {
public:
    // 64 MiB, or 1024 pieces of the default fill: far more than the call should ever read.
    qint64 total = qint64(64) << 20;
    QByteArray start;
    QByteArray fill = QByteArray(65536, 'a');
    // Counts bytes reported as written to the system, whereas m_queued counts bytes handed to the
    // socket. Only this one tells how far the peer really got.
    qint64 sent = 0;
    bool clientGone = false;
    bool finished = false;

    EndlessPeer()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            QTcpSocket *s = m_server.nextPendingConnection();
            connect(s, &QTcpSocket::readyRead, this, [this, s] {
                s->readAll();
                if (!m_started) {
                    m_started = true;
                    // With a start, the first piece of fill follows from bytesWritten. Without one
                    // nothing has been written and that signal would never come, so the chain has
                    // to be started directly.
                    if (!start.isEmpty()) m_queued += s->write(start);
                    else more(s);
                }
            });
            connect(s, &QTcpSocket::bytesWritten, this, [this, s](qint64 n) {
                sent += n;
                // Waiting for an empty buffer keeps at most one piece queued in the socket, so the
                // peer's own memory stays small however long it runs.
                if (s->bytesToWrite() == 0) more(s);
            });
            // A close begun by the peer sets finished first and so is not counted as the client
            // leaving. The error signal is handled alike, because a client may also go away with a
            // reset.
            connect(s, &QTcpSocket::disconnected, this, [this] { clientGone = !finished; });
            connect(s, &QTcpSocket::errorOccurred, this, [this] { clientGone = !finished; });
        });
    }
    int port() const { return m_server.serverPort(); }

private:
    void more(QTcpSocket *s)
    {
        if (clientGone || finished) return;
        // Checked before the write, so the last piece may carry the count past the total by less
        // than its own length.
        if (m_queued >= total) {
            // Set before the disconnect, since the disconnected signal may be emitted inside that
            // call and its handler reads this flag.
            finished = true;
            s->disconnectFromHost();
            return;
        }
        m_queued += s->write(fill);
    }
    QTcpServer m_server;
    bool m_started = false;
    qint64 m_queued = 0;
};

// For tests in which the call may have to wait out the idle limit: 400 ms keeps them quick, and
// the other limits stay at their defaults.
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
        // Compared byte for byte, so key order, spacing and wording all count: any change to the
        // schema has to be repeated here.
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
        // Each value is valid alone, but the text must hold exactly one.
        QTest::newRow("two values") << QByteArray("{} {}") << false;
        QTest::newRow("empty") << QByteArray() << false;
        QTest::newRow("blank") << QByteArray("  ") << false;
    }
    void completeJson()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, complete);
        // Only the verdict is compared here; the text returned for a complete value is not.
        QCOMPARE(netCompleteJson(bytes).has_value(), complete);
    }

    // These rows must end with the argument error, so no server is started. A port that is too
    // large is not among them: unreachable() shows that it gets a different message.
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
        // The first piece arrives at 50 ms and is an open object; the second, at 200 ms, closes
        // it. The answer can be recognised only from both pieces joined.
        peer.steps = {{50, "{\"status\":\"ok\","}, {150, "\"result\":[1,2]}"}};  // never closes
        // Answered without waiting for the idle limit: were it waited for, this
        // would outlast the suite's time limit.
        NetLimits limits;
        limits.idleMs = 600'000;
        const ToolExecResult r = qv::test::run(netCommand(call(peer.port()), limits));
        QCOMPARE(r, (ToolExecResult{QStringLiteral("{\"status\":\"ok\",\"result\":[1,2]}"), true}));
        // The message must arrive exactly as given, with no newline or other terminator added.
        QCOMPARE(peer.received, QByteArray("{\"type\":\"get_scene_info\",\"params\":{}}"));
    }

    void bareValueIsComplete()
    {
        Peer peer;
        // An answer need not be an object or a list: a lone literal is one whole JSON value.
        peer.steps = {{0, "true"}};
        QCOMPARE(qv::test::run(netCommand(call(peer.port()), shortIdle())), (ToolExecResult{QStringLiteral("true"), true}));
    }

    void portAsText()
    {
        Peer peer;
        peer.steps = {{0, "7"}};
        QJsonObject args = call(peer.port());
        // Replaces the number with its decimal text, which the call must accept as the same port.
        args.insert(QStringLiteral("port"), QString::number(peer.port()));
        QCOMPARE(qv::test::run(netCommand(args, shortIdle())), (ToolExecResult{QStringLiteral("7"), true}));
    }

    void halfJsonThenQuiet()
    {
        Peer peer;
        // The text stops inside an open string and the peer neither goes on nor closes, so the
        // idle limit ends the call. The failure must still show what had arrived.
        peer.steps = {{0, "{\"status\":\"working\",\"detail\":\""}};
        const ToolExecResult r = qv::test::run(netCommand(call(peer.port()), shortIdle()));
        QCOMPARE(r, ToolExecResult::fail(QStringLiteral(
                        "ERROR: incomplete/invalid response — the service (e.g. the Blender addon) may be busy or need "
                        "restarting. Got so far: {\"status\":\"working\",\"detail\":\"")));
    }

    void twoValuesThenQuiet()
    {
        Peer peer;
        // The first object is whole on its own, but both arrive in a single write and together are
        // not one value. The call must not return the first and drop the second.
        peer.steps = {{0, "{\"a\":1}{\"b\":2}"}};
        const ToolExecResult r = qv::test::run(netCommand(call(peer.port()), shortIdle()));
        QVERIFY(r.observation.startsWith(QStringLiteral("ERROR: incomplete/invalid response")));
        QVERIFY(r.observation.endsWith(QStringLiteral("Got so far: {\"a\":1}{\"b\":2}")));
    }

    void incompleteShowsOnlyThreeHundred()
    {
        Peer peer;
        // The reply is 1001 bytes and never closes its list. The error quotes the first 300
        // characters: the bracket and 299 digits.
        peer.steps = {{0, "[" + QByteArray(1000, '1')}};
        const ToolExecResult r = qv::test::run(netCommand(call(peer.port()), shortIdle()));
        QVERIFY(r.observation.endsWith(QStringLiteral("Got so far: [") + QString(299, QLatin1Char('1'))));
    }

    void idleRestartsOnData()
    {
        // Non-JSON data every 400 ms keeps the call listening past one idle period of 1 s.
        Peer peer;
        // The bytes leave at about 0, 400, 800 and 1200 ms and the close follows at 1220 ms. Each
        // gap is shorter than the limit of 1000 ms, but the whole is longer, so a limit counted
        // from the start would lose the "d".
        peer.steps = {{0, "a"}, {400, "b"}, {400, "c"}, {400, "d"}};
        peer.closeAtEnd = true;
        NetLimits limits;
        limits.idleMs = 1000;
        const ToolExecResult r = qv::test::run(netCommand(call(peer.port()), limits));
        QCOMPARE(r, (ToolExecResult{QStringLiteral("abcd"), true}));
    }

    void silentPeer()
    {
        // No steps and no close: the connection opens and the message is taken, but nothing comes
        // back. That is a failure, unlike a peer that closes without a word, which closes()
        // expects to succeed.
        Peer peer;
        const ToolExecResult r = qv::test::run(netCommand(call(peer.port()), shortIdle()));
        QCOMPARE(r, ToolExecResult::fail(
                        QStringLiteral("ERROR: no response from 127.0.0.1:%1 (reachable but silent)").arg(peer.port())));
    }

    // Once the peer closes, whatever has arrived is the answer, so text that is not JSON is
    // returned instead of being reported as incomplete.
    void closes_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("observation");
        QTest::addColumn<bool>("success");
        QTest::newRow("nothing") << QByteArray() << "(no response)" << true;
        QTest::newRow("plain text") << QByteArray("pong\n") << "pong\n" << true;
        // The close itself is normal; the success flag is false because the text begins with
        // ERROR.
        QTest::newRow("text that reads ERROR") << QByteArray("ERROR in addon") << "ERROR in addon" << false;
        // The literal is split after the escape because b is a hex digit and would otherwise be
        // read as part of it. The lone byte 0xFF becomes one U+FFFD and its neighbours survive.
        QTest::newRow("malformed UTF-8 replaced") << QByteArray("a\xff" "b") << "a\uFFFDb" << true;
    }
    void closes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, observation);
        QFETCH(bool, success);
        Peer peer;
        // An empty row adds no step, so the peer closes without writing.
        if (!bytes.isEmpty()) peer.steps = {{0, bytes}};
        peer.closeAtEnd = true;
        QCOMPARE(qv::test::run(netCommand(call(peer.port()), shortIdle())), (ToolExecResult{observation, success}));
    }

    void longReplyIsCut()
    {
        Peer peer;
        // A whole JSON string of 30002 bytes. The cut keeps the opening quote and 19999 letters
        // and then adds the marker, so the observation is no longer valid JSON although the call
        // succeeded.
        const QByteArray big = "\"" + QByteArray(30000, 'z') + "\"";
        peer.steps = {{0, big}};
        const ToolExecResult r = qv::test::run(netCommand(call(peer.port()), shortIdle()));
        QVERIFY(r.success);
        QCOMPARE(r.observation, QString::fromLatin1(big.left(20000)) + QStringLiteral("\n…[truncated]"));
    }

    // A peer that never stops (plain text, a number that never ends, a list that is
    // never closed) is read only up to a small multiple of what is kept: the call
    // ends with the head, cut, and the client closes the connection long before the
    // peer is done.
    void endlessPeerIsCut_data()
    {
        QTest::addColumn<QByteArray>("start");
        QTest::addColumn<QByteArray>("fill");
        QTest::newRow("text") << QByteArray() << QByteArray(65536, 'a');
        QTest::newRow("a number that never ends") << QByteArray() << QByteArray(65536, '7');
        QTest::newRow("open lists") << QByteArray() << QByteArray(65536, '[');
        // Each piece ends as a value could end: it is not parsed again after each.
        QTest::newRow("an object a digit at a time") << QByteArray("{\"a\":") << QByteArray("1");
    }
    void endlessPeerIsCut()
    {
        QFETCH(QByteArray, start);
        QFETCH(QByteArray, fill);
        EndlessPeer peer;
        peer.start = start;
        peer.fill = fill;
        NetLimits limits;
        // Ten minutes of idle time, so that the bound on reading, and not silence, is what ends
        // the call.
        limits.idleMs = 600'000;
        const ToolExecResult r = qv::test::run(netCommand(call(peer.port()), limits));
        // Rebuilds the beginning of what the peer sends, piece by piece until it is long enough,
        // and is then cut at the same limit as the real output. This works for a fill of one byte
        // as well as for one of 65536.
        QString head = QString::fromLatin1(start);
        while (head.size() < kNetOutputMax) head += QString::fromLatin1(fill);
        QCOMPARE(r, (ToolExecResult{head.left(kNetOutputMax) + QStringLiteral("\n…[truncated]"), true}));
        // The call may return before the peer has noticed the close, so the event loop has to run
        // a little longer.
        QTRY_VERIFY_WITH_TIMEOUT(peer.clientGone, qv::test::kWaitBoundMs);
        // A count below the total means that the peer was stopped midway and did not run to its
        // end.
        QVERIFY2(peer.sent < peer.total, qPrintable(QString::number(peer.sent)));
    }

    // The answer is followed piece by piece: at every length it is whole exactly when
    // the whole text parses as one value, and once it can never be whole the watch
    // says so.
    void watchAgreesWithParser_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // The string inside holds brackets and an escaped quote, which must count neither as
        // nesting nor as the end of the string.
        QTest::newRow("object") << QByteArray("{\"a\":[1,{\"b\":\"x}]\\\"\"}],\"c\":null} \n");
        QTest::newRow("nested lists") << QByteArray("[[[], [1, 2.5e-3, -0, true]], \"[\"]");
        QTest::newRow("numbers") << QByteArray("-12.75E+10 ");
        QTest::newRow("number then junk") << QByteArray("12x");
        QTest::newRow("leading zero") << QByteArray("012");
        QTest::newRow("literal") << QByteArray("  false  ");
        QTest::newRow("bad literal") << QByteArray("nul1");
        QTest::newRow("text") << QByteArray("\"a\\u00e9\\\"b\" ");
        QTest::newRow("two values") << QByteArray("{\"a\":1}{\"b\":2}");
        QTest::newRow("two numbers") << QByteArray("1 2");
        QTest::newRow("broken object") << QByteArray("{\"a\" 1} ");
        QTest::newRow("mismatched") << QByteArray("[1}");
        QTest::newRow("control in text") << QByteArray("\"a\tb\"");
        QTest::newRow("not JSON") << QByteArray("hello");
        // Characters of two and four bytes, and a stray 0xFF, all within strings. Short steps
        // split the characters between pieces, so the watch must not depend on receiving whole
        // ones.
        QTest::newRow("utf-8") << QByteArray("{\"\xd8\xb3\":\"\xf0\x9f\x98\x80\xff\"}");
    }
    void watchAgreesWithParser()
    {
        QFETCH(QByteArray, bytes);
        // Steps of 1 test every length; longer ones put several tokens, or the end of one and the
        // start of the next, into a single piece.
        for (qsizetype step : {1, 2, 3, 7}) {
            JsonValueWatch watch;
            QByteArray buffer;
            bool done = false;
            // Stops at the first whole value, so the step decides what is seen. For "12x" a step
            // of 1 ends at "1" and a step of 2 at "12", while a step of 3 sees the junk at once
            // and finds no value.
            for (qsizetype at = 0; at < bytes.size() && !done; at += step) {
                const QByteArray piece = bytes.mid(at, step);
                buffer += piece;
                watch.feed(piece);
                const std::optional<QString> seen = watch.whole(buffer);
                // Compares the returned text as well as whether there is one, so both ways must
                // produce the same string.
                QCOMPARE(seen, netCompleteJson(buffer));
                done = seen.has_value();
                if (watch.hopeless()) {
                    // Hopeless is a promise about all later input, so every longer beginning of
                    // the row, from the present length to the full text, must fail to parse too.
                    for (qsizetype end = buffer.size(); end <= bytes.size(); ++end)
                        QVERIFY(!netCompleteJson(bytes.left(end)));
                    break;
                }
            }
        }
    }

    void unreachable()
    {
        // Listening and closing again yields a port that was free a moment ago and now has no
        // listener, so the connection is refused at once.
        QTcpServer closed;
        closed.listen(QHostAddress::LocalHost, 0);
        const int port = closed.serverPort();
        closed.close();
        ToolExecResult r = qv::test::run(netCommand(call(port)));
        QCOMPARE(r, ToolExecResult::fail(
                        QStringLiteral("ERROR: cannot reach 127.0.0.1:%1 (Connection refused). Is the service running + listening?")
                            .arg(port)));
        // 70000 is above 65535, the highest TCP port. It gets past the argument check and is
        // reported as unreachable, with its own reason.
        r = qv::test::run(netCommand(call(70000)));
        QCOMPARE(r, ToolExecResult::fail(QStringLiteral(
                        "ERROR: cannot reach 127.0.0.1:70000 (port out of range). Is the service running + listening?")));
        QJsonObject args = call(9);
        // The .invalid domain is reserved and never resolves, so the lookup fails before the port
        // matters. The reason in parentheses depends on the system, hence only the beginning is
        // compared.
        args.insert(QStringLiteral("host"), QStringLiteral("no-such-host.invalid"));
        r = qv::test::run(netCommand(args));
        QVERIFY(r.observation.startsWith(QStringLiteral("ERROR: cannot reach no-such-host.invalid:9 (")));
    }
};

QTEST_GUILESS_MAIN(TestNetCommand)
#include "tst_net_command.moc"
