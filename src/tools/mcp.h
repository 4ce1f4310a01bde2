#pragma once
// Local MCP servers: programs launched as child processes that speak JSON-RPC 2.0
// over their standard input and output. McpManager starts the enabled servers,
// lists their tools under qualified names and calls them for the agent.

#include <QCoroTask>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include "platform/fs_probe.h"
#include "platform/paths.h"

#include <functional>
#include <stdexcept>

namespace qv {

// One configured server.
struct McpServerConfig {
    QString name;
    QString command;
    QStringList args;
    QMap<QString, QString> env;  // extra environment variables (secrets)
    bool enabled = true;

    bool operator==(const McpServerConfig &) const = default;
};

// One tool of a connected server.
struct McpTool {
    QString server;
    QString name;           // as the server gave it
    QString qualifiedName;  // as the agent sees it
    QString description;
    QJsonObject inputSchema;

    // {"name": qualified name, "description", "parameters": input schema}
    QJsonObject schema() const;
    bool operator==(const McpTool &) const = default;
};

// A failed exchange with a server (time-out, error reply, a server that cannot start).
class McpError : public std::runtime_error {
public:
    explicit McpError(const QString &message);
    QString message() const { return QString::fromUtf8(what()); }
};

class Clock;
class McpConnection;

class McpManager : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kRequestLimitMs = 30'000;

    // clock: what the request limit runs on.
    explicit McpManager(Clock &clock, QObject *parent = nullptr);
    ~McpManager() override;

    // Stops every server, then starts the enabled ones one after another; gives the
    // tools of all that started. A connect that begins while another runs waits for it.
    QCoro::Task<QList<McpTool>> connectServers(QList<McpServerConfig> configs);
    // Kills every server (with the programs it started) and forgets the connections.
    QCoro::Task<void> disconnectAll();

    bool handles(const QString &qualifiedName) const;
    // The tool's result as text. A failed exchange throws McpError; a name no server
    // handles gives an "ERROR: " text.
    QCoro::Task<QString> call(QString qualifiedName, QJsonObject arguments);

    // Server name → "connected (N tools)" or "error: …"; a server without an entry is
    // disabled or still starting.
    const QMap<QString, QString> &status() const { return m_status; }
    // The tools of the live connections, in order.
    QList<McpTool> tools() const;
    // Names of the live connections, in the order they were started.
    QStringList connectionNames() const;
    // What a live connection's server answered to "initialize" (empty when none).
    QJsonObject initializeResult(const QString &serverName) const;
    // Process ids of the live connections' programs (0 for one that is not running).
    QList<qint64> processIds() const;

    // The limit of one request (30 s); tests shorten it.
    void setRequestLimitMs(qint64 ms) { m_limitMs = ms; }
    qint64 requestLimitMs() const { return m_limitMs; }

Q_SIGNALS:
    // A status changed or the set of connections changed.
    void changed();
    void connectFinished();

private:
    QCoro::Task<McpConnection *> start(McpServerConfig config);
    QList<McpConnection *> m_connections;
    QMap<QString, QString> m_status;
    Clock &m_clock;
    qint64 m_limitMs = kRequestLimitMs;
    bool m_connecting = false;
};

// --- launching --------------------------------------------------------------

// The environment of a launched server: `base` with PATH extended by the usual
// program folders (each once; entries split and joined with the path style's own
// list separator, ";" on Windows), then the config's own variables over it; PATH
// then keeps none of its relative or empty entries (cleanPathIn).
QProcessEnvironment mcpLaunchEnvironment(const QProcessEnvironment &base,
                                         const QMap<QString, QString> &extra,
                                         PathStyle style = hostPathStyle());

// The program to start for `command`: a command with a path separator as it is, else
// the first PATH entry of `env` holding it (on Windows with a PATHEXT ending such as
// ".cmd"), else the command unchanged. `isExecutable` (none: any file) judges a file found.
QString resolveMcpCommand(const QString &command, const QProcessEnvironment &env,
                          PathStyle style = hostPathStyle(), const FsProbe &fs = realFs(),
                          bool (*isExecutable)(const QString &path) = nullptr);

// --- names and results ------------------------------------------------------

// "mcp_" + cleaned server + "_" + cleaned tool, cut to 64 characters.
QString mcpQualifiedName(const QString &server, const QString &tool);

// The text of a tool result's content list, cut at 20,000 characters.
QString mcpResultText(const QJsonArray &content);

// The text form of an error reply's "error" value: a text as it is, an object as
// "{key: value, …}", a list as "[a, b]".
QString mcpErrorText(const QJsonValue &error);

}  // namespace qv
