#pragma once
// The user's MCP servers: kept under "qv_mcp_servers_v1" in the preference store
// (environment values in the credential store, the document keeps only their
// names), connected through the process's one McpManager after every change, and
// the "mcp_connect" client tool with which the agent adds a server.

#include "tools/mcp.h"

#include <QCoroTask>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

namespace qv {

class Clock;

inline constexpr const char *kMcpServersKey = "qv_mcp_servers_v1";

// A ready-made server offered by the settings page.
struct McpPreset {
    QString name;
    QString command;
    QStringList args;
    QString description;

    // Its name, command and arguments, no environment, enabled.
    McpServerConfig toConfig() const;
};

// The presets, in the order they are offered.
const QList<McpPreset> &mcpPresets();

// The stored form of the list: env holds the variable names only (empty values).
QJsonArray mcpConfigsToJson(const QList<McpServerConfig> &configs);
// Reads the stored list entry by entry, stopping at the first unreadable entry;
// text that is not a JSON list gives nothing. Env values are as stored. `complete`
// tells whether every entry was read.
QList<McpServerConfig> mcpConfigsFromJson(const QByteArray &stored, bool *complete = nullptr);

// The name a server asked for by "mcp_connect" gets when none is given.
QString deriveMcpServerName(const QString &command, const QStringList &args);

// The schema of the "mcp_connect" client tool.
QJsonObject mcpConnectSchema();

// The credential-store key of one server's environment values.
QString mcpEnvSecretKey(const QString &serverName);

// The credential-store key of the servers the user confirmed (added, switched on
// or allowed when the agent asked), kept as digests of what each one launches.
inline constexpr const char *kMcpConfirmedKey = "qv_mcp_confirmed_v1";
// The digest of one server: its name, command, arguments and environment.
QString mcpServerDigest(const McpServerConfig &config);

// Asks the user whether a server that the agent asked for may be connected; the
// config carries the name it is saved under, its command and arguments.
using McpConnectConfirm = std::function<QCoro::Task<bool>(McpServerConfig)>;

class McpStore : public QObject {
    Q_OBJECT
public:
    // clock: what its servers' request limit runs on.
    explicit McpStore(Clock &clock, QObject *parent = nullptr);
    ~McpStore() override;

    const QList<McpServerConfig> &configs() const { return m_configs; }
    McpManager &manager() { return *m_manager; }
    const McpManager &manager() const { return *m_manager; }
    // The tools of the last finished connect.
    const QList<McpTool> &tools() const { return m_tools; }
    bool connecting() const { return m_connecting > 0; }

    // Loads the stored list (and its secrets), then connects when any server is
    // enabled. A server that is stored enabled but that the user never confirmed
    // (the list was changed behind the client's back) is kept switched off. A list
    // stored before confirmations were recorded is taken as confirmed once.
    QCoro::Task<void> init();
    // Connects every enabled server again.
    QCoro::Task<void> reconnect();
    // Stores the config under a unique name (name, name-2, name-3, …), reconnects,
    // and gives that name.
    QCoro::Task<QString> add(McpServerConfig config);
    QCoro::Task<void> remove(QString name);
    QCoro::Task<void> toggle(QString name, bool enabled);

    // The "mcp_connect" client tool; never throws. The server is saved disabled and
    // connected only once the installed confirmation says yes.
    QCoro::Task<QString> connectFromTool(QJsonObject arguments);
    void setConnectConfirm(McpConnectConfirm confirm) { m_confirm = std::move(confirm); }

    // The "mcp_connect" schema, then the schema of every tool in tools().
    QJsonArray toolSchemas() const;

Q_SIGNALS:
    void changed();

private:
    QString uniqueName(const QString &wanted) const;
    // Writes the document at once, then the secrets.
    QCoro::Task<void> persist();
    // Records the named servers as confirmed by the user.
    QCoro::Task<void> confirmServers(QString name);
    QCoro::Task<void> persistConfirmed();

    McpManager *m_manager;
    QList<McpServerConfig> m_configs;
    QList<McpTool> m_tools;
    int m_connecting = 0;
    McpConnectConfirm m_confirm;
    QSet<QString> m_confirmed;  // digests
};

}  // namespace qv
