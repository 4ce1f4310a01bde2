#include "tools/net_command.h"

#include "core/json_util.h"

#include <QCoroSignal>
#include <QJsonDocument>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <exception>
#include <memory>

namespace qv {

namespace {

QString hostName() { return QString::fromLatin1(kNetDefaultHost); }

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
    std::optional<QString> outcome;
    void settle(const QString &text)
    {
        if (outcome) return;
        outcome = text;
        Q_EMIT settled();
    }
Q_SIGNALS:
    void settled();
};

bool mayEndJson(const QByteArray &buffer)
{
    for (qsizetype i = buffer.size() - 1; i >= 0; --i) {
        const char c = buffer.at(i);
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
        return c == '}' || c == ']' || c == '"' || (c >= '0' && c <= '9') || c == 'e' || c == 'l';
    }
    return false;
}

}  // namespace

QByteArray netCommandSchemaJson() { return schemaObject().toJson(); }
QJsonObject netCommandSchema() { return schemaObject().toObject(); }

std::optional<QString> netRaw(const QByteArray &buffer)
{
    if (buffer.isEmpty()) return std::nullopt;
    return QString::fromUtf8(buffer);
}

std::optional<QString> netCompleteJson(const QByteArray &buffer)
{
    if (buffer.isEmpty()) return std::nullopt;
    const QString text = QString::fromUtf8(buffer);
    if (!json::parseAny(text.toUtf8())) return std::nullopt;
    return text;
}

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
    if (port > 65535) co_return unreachable(QStringLiteral("port out of range"));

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
    s->connectToHost(host, static_cast<quint16>(port));
    if (!ex->outcome) co_await qCoro(ex, &Exchange::settled);
    if (!connected) co_return unreachable(connectError.isEmpty() ? QStringLiteral("connection failed") : connectError);

    // Listening: a fresh exchange for the answer.
    QObject::disconnect(s, nullptr, ex, nullptr);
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
    QObject::connect(s, &QTcpSocket::readyRead, ex, [&] {
        buffer += s->readAll();
        if (mayEndJson(buffer)) {
            if (const auto whole = netCompleteJson(buffer)) {
                ex->settle(*whole);
                return;
            }
        }
        idle.start();
    });
    QObject::connect(s, &QTcpSocket::disconnected, ex, [&] {
        buffer += s->readAll();
        ex->settle(netRaw(buffer).value_or(QStringLiteral("(no response)")));
    });
    QObject::connect(s, &QTcpSocket::errorOccurred, ex, [&](QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::RemoteHostClosedError) return;  // the close itself
        ex->settle(QStringLiteral("ERROR: ") + s->errorString());
    });

    s->write(message.toUtf8());
    s->flush();
    idle.start();
    if (!ex->outcome) co_await qCoro(ex, &Exchange::settled);
    idle.stop();
    QObject::disconnect(s, nullptr, ex, nullptr);
    QObject::disconnect(&idle, nullptr, ex, nullptr);
    s->abort();

    const QString text = cutWithMark(*ex->outcome, kNetOutputMax);
    co_return ToolExecResult{text, !text.startsWith(QLatin1String("ERROR"))};
}

QCoro::Task<ToolExecResult> netCommandTool(ToolCall call) { co_return co_await netCommand(call.args); }

}  // namespace qv

#include "net_command.moc"
