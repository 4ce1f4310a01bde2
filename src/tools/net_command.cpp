/*
 * Sends one message over TCP and turns whatever comes back into a single tool result, next to the
 * schema that announces the tool. netCommand() runs in two waits, first for the connection and
 * then for the answer, and each wait ends at the first text settled on an Exchange. While the
 * answer grows, its bytes go both into a buffer and through JsonValueWatch, which decides when a
 * full parse is worth trying. A whole JSON value, the read cap, the peer's close, a socket error
 * or the idle timer can each end the second wait. The socket handlers capture the coroutine's
 * locals by reference, so they are detached before the socket is aborted.
 */
#include "tools/net_command.h"

#include "core/answer_bounds.h"

#include "core/json_util.h"

#include <QCoroSignal>
#include <QJsonDocument>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <memory>

namespace qv {

namespace {

QString hostName() { return QString::fromLatin1(kNetDefaultHost); }

// Built with an ordered object so that the members keep the order of insertion in the JSON bytes.
// Both public schema functions start from it, so the two forms cannot drift apart.
json::OrderedObject schemaObject()
{
    const QString host = hostName();
    json::OrderedObject hostProp, portProp, messageProp, properties, parameters, schema;
    hostProp.insert(QStringLiteral("type"), QStringLiteral("string"))
        .insert(QStringLiteral("description"), QStringLiteral("e.g. ") + host);
    portProp.insert(QStringLiteral("type"), QStringLiteral("integer"))
        .insert(QStringLiteral("description"), QStringLiteral("e.g. 9876"));
    messageProp.insert(QStringLiteral("type"), QStringLiteral("string"))
        .insert(QStringLiteral("description"), QStringLiteral("the exact bytes to send, usually a JSON command"));
    properties.insert(QStringLiteral("host"), hostProp)
        .insert(QStringLiteral("port"), portProp)
        .insert(QStringLiteral("message"), messageProp);
    parameters.insert(QStringLiteral("type"), QStringLiteral("object"))
        .insert(QStringLiteral("properties"), properties)
        .insert(QStringLiteral("required"), QJsonArray{QStringLiteral("host"), QStringLiteral("port"),
                                                       QStringLiteral("message")});
    schema.insert(QStringLiteral("name"), QStringLiteral("net_command"))
        .insert(QStringLiteral("description"),
                QStringLiteral("Open a TCP connection to host:port, send a raw text/JSON message, and return the "
                               "response. Use for apps that expose a command socket. For the BlenderMCP addon "
                               "(default ") +
                    host +
                    QStringLiteral(":9876) send JSON: {\"type\":\"execute_code\",\"params\":{\"code\":\"<Blender bpy "
                                   "python>\"}} to run code (e.g. set "
                                   "bpy.data.objects['Cube'].dimensions=(10,10,10)); or "
                                   "{\"type\":\"get_scene_info\",\"params\":{}} ; or "
                                   "{\"type\":\"get_object_info\",\"params\":{\"object_name\":\"Cube\"}}."))
        .insert(QStringLiteral("parameters"), parameters);
    return schema;
}

// One exchange: the first outcome wins, later ones are ignored.
class Exchange : public QObject {
    Q_OBJECT
public:
    // Empty until settled. An empty text still counts as an outcome, which the connecting wait
    // relies on.
    std::optional<QString> outcome;
    void settle(const QString &text)
    {
        if (outcome) return;
        outcome = text;
        // Emitted after the outcome is stored, so the awaiting code finds it on resuming. A settle
        // that comes before anyone awaits leaves only the stored outcome, so callers look at that
        // first.
        Q_EMIT settled();
    }
Q_SIGNALS:
    void settled();
};

bool jsonSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

constexpr const char *kLiterals[] = {"true", "false", "null"};

}  // namespace

QByteArray netCommandSchemaJson() { return schemaObject().toJson(); }
QJsonObject netCommandSchema() { return schemaObject().toObject(); }

std::optional<QString> netRaw(const QByteArray &buffer)
{
    if (buffer.isEmpty()) return std::nullopt;
    return QString::fromUtf8(buffer);
}

// The decoded text is encoded again for the parser, so it judges exactly the text that is
// returned, replacement characters included.
std::optional<QString> netCompleteJson(const QByteArray &buffer)
{
    if (buffer.isEmpty()) return std::nullopt;
    const QString text = QString::fromUtf8(buffer);
    if (!json::parseAny(text.toUtf8())) return std::nullopt;
    return text;
}

void JsonValueWatch::startValue(char c)
{
    if (c == '{' || c == '[') {
        m_phase = Phase::Container;
        m_depth = 1;
    } else if (c == '"') {
        m_phase = Phase::String;
        m_inString = true;
    } else if (c == '-' || isDigit(c)) {
        m_phase = Phase::Number;
        m_numberState = 0;
        // The first character goes through the same grammar: "-" leads to state 1, "0" to 2 and
        // "7" to 3.
        number(c);
    } else if (c == 't' || c == 'f' || c == 'n') {
        m_phase = Phase::Literal;
        m_literal = QByteArray(1, c);
    } else {
        m_phase = Phase::Dead;
    }
}

// A number by its grammar: sign, integer part without leading zeros, fraction,
// exponent. The states that may end a number are 2, 3, 5 and 8.
void JsonValueWatch::number(char c)
{
    const bool digit = isDigit(c);
    const bool e = c == 'e' || c == 'E';
    int next = -1;
    // For example "-0.5e+3" passes through states 1, 2, 4, 5, 6, 7 and 8 and may end there. "01"
    // dies at the "1", since state 2 takes only a point or an exponent.
    switch (m_numberState) {
    case 0: next = c == '-' ? 1 : c == '0' ? 2 : digit ? 3 : -1; break;
    case 1: next = c == '0' ? 2 : digit ? 3 : -1; break;
    case 2: next = c == '.' ? 4 : e ? 6 : -1; break;
    case 3: next = digit ? 3 : c == '.' ? 4 : e ? 6 : -1; break;
    case 4: next = digit ? 5 : -1; break;
    case 5: next = digit ? 5 : e ? 6 : -1; break;
    case 6: next = (c == '+' || c == '-') ? 7 : digit ? 8 : -1; break;
    case 7: next = digit ? 8 : -1; break;
    case 8: next = digit ? 8 : -1; break;
    }
    if (next < 0) m_phase = Phase::Dead;
    else m_numberState = next;
}

// All progress is kept in members, so a piece may end anywhere, even between a backslash and the
// character it escapes.
void JsonValueWatch::feed(QByteArrayView piece)
{
    for (const char c : piece) {
        switch (m_phase) {
        case Phase::Dead:
            return;
        case Phase::Before:
            if (!jsonSpace(c)) startValue(c);
            break;
        case Phase::Container:
        case Phase::String:
            if (m_inString) {
                if (m_escape) m_escape = false;
                else if (c == '\\') m_escape = true;
                else if (c == '"') {
                    m_inString = false;
                    if (m_phase == Phase::String) m_phase = Phase::After;
                }
            } else if (c == '"') {
                m_inString = true;
            } else if (c == '{' || c == '[') {
                ++m_depth;
            } else if (c == '}' || c == ']') {
                // Depth counts both kinds of bracket together, so "[}" also reaches After. The
                // parser called from whole() is what rejects it.
                if (--m_depth == 0) m_phase = Phase::After;
            }
            break;
        case Phase::Number:
            if (jsonSpace(c)) {
                const int s = m_numberState;
                // White space ends a number only in a state where the grammar allows it: "12 " is
                // complete, "12. " is dead.
                m_phase = (s == 2 || s == 3 || s == 5 || s == 8) ? Phase::After : Phase::Dead;
            } else {
                number(c);
            }
            break;
        case Phase::Literal:
            if (jsonSpace(c)) {
                const bool full = std::any_of(std::begin(kLiterals), std::end(kLiterals),
                                              [&](const char *l) { return m_literal == l; });
                m_phase = full ? Phase::After : Phase::Dead;
            } else {
                m_literal.append(c);
                // "tru" may still become a literal and stays alive; "trx" and "truee" are the
                // beginning of none and end the watch.
                const bool prefix = std::any_of(std::begin(kLiterals), std::end(kLiterals), [&](const char *l) {
                    return QByteArrayView(l).startsWith(m_literal);
                });
                if (!prefix) m_phase = Phase::Dead;
            }
            break;
        case Phase::After:
            if (!jsonSpace(c)) m_phase = Phase::Dead;
            break;
        }
    }
}

// The buffer must hold exactly the bytes fed so far. A number or literal needs no white space
// after it to count: "12" is tried at once, while "12." gives nothing and leaves the single check
// unspent.
std::optional<QString> JsonValueWatch::whole(const QByteArray &buffer)
{
    bool could = m_phase == Phase::After;
    if (m_phase == Phase::Number) {
        const int s = m_numberState;
        could = s == 2 || s == 3 || s == 5 || s == 8;
    } else if (m_phase == Phase::Literal) {
        could = std::any_of(std::begin(kLiterals), std::end(kLiterals), [&](const char *l) { return m_literal == l; });
    }
    if (!could || m_checked) return std::nullopt;
    // The value has ended here (or a scalar could end here): what the parser says of
    // it now holds for every longer answer, so it is asked once.
    m_checked = true;
    std::optional<QString> text = netCompleteJson(buffer);
    // The brackets or quotes closed but the content is not JSON, so later pieces need no more
    // scanning.
    if (!text) m_phase = Phase::Dead;
    return text;
}

// The arguments are taken by value because they must outlive the caller's expression while the
// coroutine is suspended.
QCoro::Task<ToolExecResult> netCommand(QJsonObject args, NetLimits limits)
{
    const QString host = argText(args, QStringLiteral("host"), hostName());
    const qint64 port = argInt(args, QStringLiteral("port"), 0);
    const QString message = argText(args, QStringLiteral("message"));
    if (port <= 0 || message.isEmpty())
        co_return ToolExecResult::fail(QStringLiteral("ERROR: net_command needs host, port, and message"));
    const QString where = host + QLatin1Char(':') + QString::number(port);
    const auto unreachable = [&](const QString &why) {
        return ToolExecResult::fail(QStringLiteral("ERROR: cannot reach %1 (%2). Is the service running + listening?")
                                        .arg(where, why));
    };
    // Checked before the cast to quint16, which would wrap: 65616 would become port 80.
    if (port > 65535) co_return unreachable(QStringLiteral("port out of range"));

    // Declared before the exchange and so destroyed after it. The exchange takes its connections
    // with it, so signals from the socket's destructor reach no handler whose captured locals are
    // gone.
    auto socket = std::make_unique<QTcpSocket>();
    auto exchange = std::make_unique<Exchange>();
    QTcpSocket *s = socket.get();
    Exchange *ex = exchange.get();
    QByteArray buffer;
    bool connected = false;
    QString connectError;

    // Connecting: the first of connected or an error.
    QObject::connect(s, &QTcpSocket::connected, ex, [&] {
        connected = true;
        ex->settle({});
    });
    QObject::connect(s, &QTcpSocket::errorOccurred, ex, [&](QAbstractSocket::SocketError) {
        if (!connected) {
            connectError = s->errorString();
            ex->settle({});
        }
    });
    // Qt holds no more of the answer than one read of it.
    s->setReadBufferSize(65536);
    s->connectToHost(host, static_cast<quint16>(port));
    keepFromExchanges(s);
    // An attempt that has already settled must not be awaited, since its signal would not come
    // again.
    if (!ex->outcome) co_await qCoro(ex, &Exchange::settled);
    if (!connected) co_return unreachable(connectError.isEmpty() ? QStringLiteral("connection failed") : connectError);

    // Listening: a fresh exchange for the answer.
    QObject::disconnect(s, nullptr, ex, nullptr);
    // The first exchange already holds its outcome and would ignore any other, so the answer needs
    // a new one.
    exchange = std::make_unique<Exchange>();
    ex = exchange.get();
    QTimer idle;
    idle.setSingleShot(true);
    idle.setInterval(static_cast<int>(limits.idleMs));
    QObject::connect(&idle, &QTimer::timeout, ex, [&] {
        if (buffer.isEmpty()) {
            ex->settle(QStringLiteral("ERROR: no response from %1 (reachable but silent)").arg(where));
        } else {
            ex->settle(QStringLiteral("ERROR: incomplete/invalid response — the service (e.g. the Blender addon) may "
                                      "be busy or need restarting. Got so far: ") +
                       netRaw(buffer)->left(300));
        }
    });
    // Whatever the peer sends, no more than kNetReadMax bytes are taken in: an answer
    // that grows past that is answered with its head, cut as any long answer is.
    JsonValueWatch watch;
    const auto take = [&] {
        // With 79,000 bytes held, at most 1,000 more are read, which keeps the buffer within
        // 80,000. Only the new piece is fed, so the watch and the buffer stay in step.
        const qsizetype room = kNetReadMax - buffer.size();
        if (room <= 0) return;
        const QByteArray piece = s->read(room);
        buffer += piece;
        watch.feed(piece);
    };
    QObject::connect(s, &QTcpSocket::readyRead, ex, [&] {
        take();
        if (const auto whole = watch.whole(buffer)) {
            ex->settle(*whole);
            return;
        }
        if (buffer.size() >= kNetReadMax) {
            ex->settle(*netRaw(buffer));
            return;
        }
        // Each piece that does not settle the answer restarts the timer, so the limit is on
        // silence, not on the whole exchange.
        idle.start();
    });
    QObject::connect(s, &QTcpSocket::disconnected, ex, [&] {
        // Bytes that arrived just before the close are collected first. What was received then
        // stands as the answer even if it is not JSON, so services that reply in plain text and
        // hang up work too.
        take();
        ex->settle(netRaw(buffer).value_or(QStringLiteral("(no response)")));
    });
    QObject::connect(s, &QTcpSocket::errorOccurred, ex, [&](QAbstractSocket::SocketError error) {
        // The disconnected handler settles this case with the text received.
        if (error == QAbstractSocket::RemoteHostClosedError) return;  // the close itself
        ex->settle(QStringLiteral("ERROR: ") + s->errorString());
    });

    // Sent as UTF-8 with nothing added, so a peer that waits for a line end gets one only if the
    // message contains it.
    s->write(message.toUtf8());
    s->flush();
    idle.start();
    if (!ex->outcome) co_await qCoro(ex, &Exchange::settled);
    idle.stop();
    // abort() can emit disconnected, so the handlers are detached first and none runs once the
    // outcome is taken.
    QObject::disconnect(s, nullptr, ex, nullptr);
    QObject::disconnect(&idle, nullptr, ex, nullptr);
    s->abort();

    // Success is read from the beginning of the text, so a failure text settled above has to start
    // with "ERROR". "(no response)" does not, and a peer that closes without a word therefore
    // counts as success.
    const QString text = cutWithMark(*ex->outcome, kNetOutputMax);
    co_return ToolExecResult{text, !text.startsWith(QLatin1String("ERROR"))};
}

QCoro::Task<ToolExecResult> netCommandTool(ToolCall call) { co_return co_await netCommand(call.args); }

}  // namespace qv

#include "net_command.moc"
