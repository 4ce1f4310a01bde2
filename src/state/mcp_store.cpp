/*
 * Keeps the list of MCP servers, starts them through the manager and offers their tools to the
 * agent. The list without environment values goes to the preferences, while those values and the
 * digests of confirmed servers go to the credential store. init() puts the three together,
 * switches off enabled servers whose digest is not on record and connects the rest. Later changes
 * edit m_configs, persist, record a confirmation where one was given, emit changed() and
 * reconnect, in that order. The methods are coroutines, so those that go on using members after a
 * wait first check that the store still exists.
 */
#include "state/mcp_store.h"

#include "core/detach.h"
#include "core/json_util.h"
#include "state/credential_store.h"
#include "state/preference_store.h"
#include "tools/tool_result.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QJsonDocument>
#include <QPointer>
#include <QRegularExpression>

#include <exception>

namespace qv {

namespace {

QString key() { return QString::fromLatin1(kMcpServersKey); }

QString quoted(const QString &s) { return QLatin1Char('"') + s + QLatin1Char('"'); }

// One stored entry; nothing when a member has the wrong type.
std::optional<McpServerConfig> configFromJson(const QJsonValue &value)
{
    if (!value.isObject()) return std::nullopt;
    const QJsonObject o = value.toObject();
    McpServerConfig c;
    const QJsonValue name = o.value(QStringLiteral("name"));
    const QJsonValue command = o.value(QStringLiteral("command"));
    const QJsonValue args = o.value(QStringLiteral("args"));
    const QJsonValue env = o.value(QStringLiteral("env"));
    const QJsonValue enabled = o.value(QStringLiteral("enabled"));
    // An absent member is undefined and passes. One that is present with another type, null
    // included, refuses the whole entry.
    if (!name.isUndefined() && !name.isString()) return std::nullopt;
    if (!command.isUndefined() && !command.isString()) return std::nullopt;
    if (!args.isUndefined() && !args.isArray()) return std::nullopt;
    if (!env.isUndefined() && !env.isObject()) return std::nullopt;
    if (!enabled.isUndefined() && !enabled.isBool()) return std::nullopt;
    c.name = name.toString();
    c.command = command.toString();
    for (const QJsonValue &a : args.toArray()) c.args << json::textForm(a);
    const QJsonObject envObject = env.toObject();
    for (auto it = envObject.begin(); it != envObject.end(); ++it) c.env.insert(it.key(), json::textForm(it.value()));
    // An entry without the member counts as enabled; init() may still switch it off when its
    // digest is not on record.
    c.enabled = enabled.isUndefined() ? true : enabled.toBool();
    return c;
}

// Carries the real values, for the credential store and the digest. The preference document must
// not be built from this; mcpConfigsToJson() writes the names alone.
QJsonObject envValues(const QMap<QString, QString> &env)
{
    QJsonObject o;
    for (auto it = env.begin(); it != env.end(); ++it) o.insert(it.key(), it.value());
    return o;
}

}  // namespace

// --- presets and records ------------------------------------------------------------

McpServerConfig McpPreset::toConfig() const { return McpServerConfig{name, command, args, {}, true}; }

const QList<McpPreset> &mcpPresets()
{
    static const QList<McpPreset> presets{
        {QStringLiteral("filesystem"), QStringLiteral("npx"),
         {QStringLiteral("-y"), QStringLiteral("@modelcontextprotocol/server-filesystem"), QStringLiteral(".")},
         QStringLiteral("Read/write files under a path")},
        {QStringLiteral("git"), QStringLiteral("uvx"), {QStringLiteral("mcp-server-git")},
         QStringLiteral("Git status/diff/log/commit")},
        {QStringLiteral("fetch"), QStringLiteral("uvx"), {QStringLiteral("mcp-server-fetch")},
         QStringLiteral("Fetch a URL as markdown. In strict sovereignty the appliance only lets it reach addresses "
                        "inside your network.")},
        {QStringLiteral("memory"), QStringLiteral("npx"),
         {QStringLiteral("-y"), QStringLiteral("@modelcontextprotocol/server-memory")},
         QStringLiteral("A knowledge-graph memory")},
        {QStringLiteral("sequential-thinking"), QStringLiteral("npx"),
         {QStringLiteral("-y"), QStringLiteral("@modelcontextprotocol/server-sequential-thinking")},
         QStringLiteral("Structured step-by-step reasoning")},
        {QStringLiteral("github"), QStringLiteral("npx"),
         {QStringLiteral("-y"), QStringLiteral("@modelcontextprotocol/server-github")},
         QStringLiteral("GitHub repos/issues/PRs (set GITHUB_TOKEN in env)")},
    };
    return presets;
}

QJsonArray mcpConfigsToJson(const QList<McpServerConfig> &configs)
{
    QJsonArray list;
    for (const McpServerConfig &c : configs) {
        QJsonObject env;
        // A variable TOKEN with the value "abc" is stored as TOKEN with an empty string. The name
        // has to stay, because init() uses it to look the value up in the credential store.
        for (auto it = c.env.begin(); it != c.env.end(); ++it) env.insert(it.key(), QString());
        list.append(QJsonObject{{QStringLiteral("name"), c.name},
                                {QStringLiteral("command"), c.command},
                                {QStringLiteral("args"), QJsonArray::fromStringList(c.args)},
                                {QStringLiteral("env"), env},
                                {QStringLiteral("enabled"), c.enabled}});
    }
    return list;
}

QList<McpServerConfig> mcpConfigsFromJson(const QByteArray &stored, bool *complete)
{
    // Set first, so that each early return below reports an incomplete list.
    if (complete) *complete = false;
    QList<McpServerConfig> configs;
    const std::optional<QJsonValue> value = json::parseAny(stored);
    if (!value || !value->isArray()) return configs;
    for (const QJsonValue &entry : value->toArray()) {
        std::optional<McpServerConfig> c = configFromJson(entry);
        // Reading stops at the first bad entry: if the third of five is bad, the first two are
        // returned and complete stays false. Callers must not write such a list back unasked,
        // since that would drop the other three.
        if (!c) return configs;
        configs << *c;
    }
    if (complete) *complete = true;
    return configs;
}

QString deriveMcpServerName(const QString &command, const QStringList &args)
{
    QString source = command;
    // The first argument without a leading dash is taken as the package; with none, the command
    // itself is the source. For npx with "-y" and "@modelcontextprotocol/server-filesystem" the
    // dash argument is skipped, the part after the last slash is "server-filesystem", and the name
    // becomes "filesystem".
    for (const QString &a : args) {
        if (!a.startsWith(QLatin1Char('-'))) {
            source = a;
            break;
        }
    }
    QString name = source.mid(source.lastIndexOf(QLatin1Char('/')) + 1);
    if (name.startsWith(QLatin1Char('@'))) name.remove(0, 1);
    // The order matters for "mcp-server-git": removing "server-" gives "mcp-git", and removing
    // "mcp-" then gives "git". "blender-mcp" loses its ending and becomes "blender".
    name.remove(QStringLiteral("server-"));
    name.remove(QStringLiteral("-mcp"));
    name.remove(QStringLiteral("mcp-"));
    QString kept;
    for (const QChar c : std::as_const(name)) {
        const char16_t u = c.unicode();
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u == '-')
            kept += c;
    }
    return kept.isEmpty() ? QStringLiteral("mcp") : kept;
}

// Only the command is required, since connectFromTool() accepts missing args and derives a missing
// name. The three property names must match those it reads.
QJsonObject mcpConnectSchema()
{
    const QJsonObject properties{
        {QStringLiteral("command"),
         QJsonObject{{QStringLiteral("type"), QStringLiteral("string")},
                     {QStringLiteral("description"), QStringLiteral("launcher, e.g. uvx / npx / python")}}},
        {QStringLiteral("args"),
         QJsonObject{{QStringLiteral("type"), QStringLiteral("array")},
                     {QStringLiteral("items"), QJsonObject{{QStringLiteral("type"), QStringLiteral("string")}}},
                     {QStringLiteral("description"), QStringLiteral("arguments, e.g. [\"blender-mcp\"]")}}},
        {QStringLiteral("name"),
         QJsonObject{{QStringLiteral("type"), QStringLiteral("string")},
                     {QStringLiteral("description"), QStringLiteral("optional friendly name for the server")}}},
    };
    return QJsonObject{
        {QStringLiteral("name"), QStringLiteral("mcp_connect")},
        {QStringLiteral("description"),
         QStringLiteral(
             "Connect to an MCP server so its tools become available to you. Provide the launch \"command\" (e.g. "
             "\"uvx\", \"npx\", \"python\") and \"args\" (e.g. [\"blender-mcp\"], or "
             "[\"-y\",\"@modelcontextprotocol/server-filesystem\",\"/path\"]). Returns the tools the server exposes; "
             "afterwards CALL them by their listed mcp_<server>_<tool> names. The connection is SAVED and stays "
             "available in future chats. Use this whenever the user asks to connect to / use an MCP server or an "
             "app that speaks MCP.")},
        {QStringLiteral("parameters"),
         QJsonObject{{QStringLiteral("type"), QStringLiteral("object")},
                     {QStringLiteral("properties"), properties},
                     {QStringLiteral("required"), QJsonArray{QStringLiteral("command")}}}},
    };
}

// One entry per server name, which is why names in the list must be unique. Renaming a server
// would need its entry moved to the new key.
QString mcpEnvSecretKey(const QString &serverName) { return QStringLiteral("qv_mcp_env_v1::") + serverName; }

QString mcpServerDigest(const McpServerConfig &config)
{
    // The enabled flag is left out, so switching a server off and on keeps its digest, while a
    // changed argument or environment value gives a new one that needs confirming again.
    // QJsonObject orders its keys, so equal settings give equal text.
    const QJsonObject launch{{QStringLiteral("name"), config.name},
                             {QStringLiteral("command"), config.command},
                             {QStringLiteral("args"), QJsonArray::fromStringList(config.args)},
                             {QStringLiteral("env"), envValues(config.env)}};
    return QString::fromLatin1(
        QCryptographicHash::hash(json::compact(launch), QCryptographicHash::Sha256).toHex());
}

// --- the store ------------------------------------------------------------------------

McpStore::McpStore(Clock &clock, QObject *parent) : QObject(parent), m_manager(new McpManager(clock, this))
{
    // The manager's changes are passed on as the store's own, so listeners need to connect to the
    // store alone.
    QObject::connect(m_manager, &McpManager::changed, this, &McpStore::changed);
}

McpStore::~McpStore() = default;

QCoro::Task<void> McpStore::init()
{
    // The store can be deleted while a coroutine waits. The pointer then turns null, and the
    // coroutine must end without touching a member.
    QPointer<McpStore> self(this);
    const std::optional<QString> stored = preferences().getString(key());
    if (stored) {
        bool complete = false;
        QList<McpServerConfig> configs = mcpConfigsFromJson(stored->toUtf8(), &complete);
        // Values still kept in the document (written before secrets moved to the
        // credential store) are used and moved there; the others are read from it.
        bool clearValues = false;
        // Works on the local list, because a reference into m_configs could dangle if the list
        // changed during the wait.
        for (McpServerConfig &c : configs) {
            if (c.env.isEmpty()) continue;
            const std::optional<QString> secret = co_await credentials().read(mcpEnvSecretKey(c.name));
            if (!self) co_return;
            const std::optional<QJsonValue> parsed = secret ? json::parseAny(secret->toUtf8()) : std::nullopt;
            const QJsonObject values = (parsed && parsed->isObject()) ? parsed->toObject() : QJsonObject{};
            for (auto it = c.env.begin(); it != c.env.end(); ++it) {
                // A value still in the document wins over the one in the credential store and
                // marks the document for rewriting.
                if (!it.value().isEmpty()) {
                    clearValues = true;
                    continue;
                }
                const QJsonValue v = values.value(it.key());
                // A name with no string value in the credential store keeps its empty value, and
                // the server stays in the list.
                if (v.isString()) it.value() = v.toString();
            }
        }
        m_configs = configs;
        // An unreadable tail stays stored until the next change overwrites it.
        if (clearValues && complete) {
            // Writes the values to the credential store and the document again without them. With
            // an incomplete list this would cut off the entries that could not be read, hence the
            // condition.
            co_await persist();
            if (!self) co_return;
        }
    }

    // What the user confirmed. Without a record yet, the list as stored now is
    // what an earlier version of the client ran, and is taken as confirmed.
    const std::optional<QString> record = co_await credentials().read(QString::fromLatin1(kMcpConfirmedKey));
    if (!self) co_return;
    const std::optional<QJsonValue> parsed = record ? json::parseAny(record->toUtf8()) : std::nullopt;
    if (parsed && parsed->isArray()) {
        for (const QJsonValue &v : parsed->toArray()) {
            if (v.isString()) m_confirmed.insert(v.toString());
        }
        for (McpServerConfig &c : m_configs) {
            // Compared only after the environment values were filled in above, since they are part
            // of the digest; with empty values a confirmed server would not match.
            if (c.enabled && !m_confirmed.contains(mcpServerDigest(c))) {
                qWarning().noquote() << "Quorvane: the MCP server" << c.name
                                     << "was never confirmed here and is not started";
                // Switched off in memory only; the stored document follows at the next persist().
                c.enabled = false;
            }
        }
    } else {
        for (const McpServerConfig &c : std::as_const(m_configs)) {
            if (c.enabled) m_confirmed.insert(mcpServerDigest(c));
        }
        co_await persistConfirmed();
        if (!self) co_return;
    }
    // Emitted before connecting, so listeners can show the list while servers are still starting.
    Q_EMIT changed();
    bool anyEnabled = false;
    for (const McpServerConfig &c : std::as_const(m_configs)) anyEnabled = anyEnabled || c.enabled;
    if (anyEnabled) co_await reconnect();
}

QCoro::Task<void> McpStore::reconnect()
{
    QPointer<McpStore> self(this);
    // A counter and not a flag, because reconnects can overlap: the first to finish must not end
    // the connecting state of the second.
    ++m_connecting;
    Q_EMIT changed();
    QList<McpTool> tools;
    std::exception_ptr failure;
    try {
        tools = co_await m_manager->connectServers(m_configs);
    } catch (...) {
        // Held back so that the counter is lowered and changed() emitted on failure too; it is
        // thrown on to the caller at the end.
        failure = std::current_exception();
    }
    if (!self) co_return;
    // After a failure the tools of the last successful connect stay in the list.
    if (!failure) m_tools = tools;
    --m_connecting;
    Q_EMIT changed();
    if (failure) std::rethrow_exception(failure);
}

// Names must be unique because toggle(), remove() and the credential key all find a server by
// name. With "git" and "git-2" in the list, "git" gives "git-3".
QString McpStore::uniqueName(const QString &wanted) const
{
    const auto taken = [this](const QString &n) {
        for (const McpServerConfig &c : m_configs) {
            if (c.name == n) return true;
        }
        return false;
    };
    if (!taken(wanted)) return wanted;
    for (int i = 2;; ++i) {
        const QString candidate = wanted + QLatin1Char('-') + QString::number(i);
        if (!taken(candidate)) return candidate;
    }
}

QCoro::Task<void> McpStore::persist()
{
    QPointer<McpStore> self(this);
    preferences().setString(key(), QString::fromUtf8(QJsonDocument(mcpConfigsToJson(m_configs)).toJson(QJsonDocument::Compact)));
    // Collected before the first wait, as m_configs may change while a write is under way and the
    // loop over it would then be invalid.
    QList<QPair<QString, QString>> secrets;
    for (const McpServerConfig &c : std::as_const(m_configs)) {
        if (!c.env.isEmpty()) secrets.append({mcpEnvSecretKey(c.name), QString::fromUtf8(json::compact(envValues(c.env)))});
    }
    for (const auto &[secretKey, secret] : secrets) {
        co_await credentials().write(secretKey, secret);  // false: kept for this process only
        if (!self) co_return;
    }
}

QCoro::Task<void> McpStore::persistConfirmed()
{
    QStringList digests(m_confirmed.begin(), m_confirmed.end());
    // A set has no fixed order; sorting makes the same confirmations give the same text.
    digests.sort();
    // No member is used after this wait, so no check that the store still exists is needed here.
    co_await credentials().write(QString::fromLatin1(kMcpConfirmedKey),
                                 QString::fromUtf8(json::compact(QJsonArray::fromStringList(digests))));
}

QCoro::Task<void> McpStore::confirmServers(QString name)
{
    for (const McpServerConfig &c : std::as_const(m_configs)) {
        // Takes only enabled entries, so the caller must set the flag first; for a disabled server
        // the record is written again unchanged.
        if (c.name == name && c.enabled) m_confirmed.insert(mcpServerDigest(c));
    }
    co_await persistConfirmed();
}

// The config is taken by value, since a reference could dangle once the coroutine waits. The
// returned name can differ from the one given: adding a second "fetch" answers "fetch-2". If
// connecting throws, the server is already saved and confirmed.
QCoro::Task<QString> McpStore::add(McpServerConfig config)
{
    QPointer<McpStore> self(this);
    config.name = uniqueName(config.name);
    const QString name = config.name;
    m_configs << config;
    co_await persist();
    if (!self) co_return name;
    co_await confirmServers(name);
    if (!self) co_return name;
    Q_EMIT changed();
    co_await reconnect();
    co_return name;
}

QCoro::Task<void> McpStore::remove(QString name)
{
    QPointer<McpStore> self(this);
    const qsizetype before = m_configs.size();
    m_configs.removeIf([&name](const McpServerConfig &c) { return c.name == name; });
    co_await persist();
    if (!self) co_return;
    // An unchanged size means no server had this name, and then no credential entry is removed.
    if (m_configs.size() != before) {
        co_await credentials().remove(mcpEnvSecretKey(name));
        if (!self) co_return;
    }
    Q_EMIT changed();
    co_await reconnect();
}

QCoro::Task<void> McpStore::toggle(QString name, bool enabled)
{
    QPointer<McpStore> self(this);
    for (McpServerConfig &c : m_configs) {
        // Must come before confirmServers(), which skips disabled entries.
        if (c.name == name) c.enabled = enabled;
    }
    co_await persist();
    if (!self) co_return;
    if (enabled) {
        co_await confirmServers(name);
        if (!self) co_return;
    }
    Q_EMIT changed();
    co_await reconnect();
}

// Every outcome is answered as text for the agent, beginning with "ERROR", "BLOCKED" or
// "Connected"; exceptions are turned into such text at the end. The server is saved disabled
// first, then the user is asked, and toggle() starts it only after a yes.
QCoro::Task<QString> McpStore::connectFromTool(QJsonObject arguments)
{
    QPointer<McpStore> self(this);
    const QString gone = QStringLiteral("ERROR: mcp_connect failed: the MCP settings are closed");
    try {
        const QString command = argText(arguments, QStringLiteral("command")).trimmed();
        if (command.isEmpty())
            co_return QStringLiteral("ERROR: mcp_connect needs a \"command\" (e.g. \"uvx\", \"npx\", \"python\").");

        QStringList args;
        const QJsonValue given = arguments.value(QStringLiteral("args"));
        // The agent may send args in several forms. An array gives one argument per element, the
        // string "-y pkg ." is split at whitespace into three, and a single value such as 8080
        // becomes one argument.
        if (given.isArray()) {
            for (const QJsonValue &a : given.toArray()) args << json::textForm(a);
        } else if (given.isString()) {
            args = given.toString().trimmed().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
        } else if (json::isPresent(given)) {
            args << json::textForm(given);
        }

        QString wanted = argText(arguments, QStringLiteral("name")).trimmed();
        if (wanted.isEmpty()) wanted = deriveMcpServerName(command, args);

        // Saved disabled: a server the agent asked for runs only once the user said yes.
        McpServerConfig config{uniqueName(wanted), command, args, {}, false};
        // The name after uniqueName(), not the wanted one; everything below finds the server by
        // it.
        const QString name = config.name;
        m_configs << config;
        co_await persist();
        if (!self) co_return gone;
        Q_EMIT changed();

        // With no way to ask, the entry stays in the list disabled, ready for the user to enable.
        if (!m_confirm) {
            co_return QStringLiteral("BLOCKED: the MCP server ") + quoted(name)
                + QStringLiteral(" was saved disabled; it connects once the user enables it in the MCP server "
                                 "settings.");
        }
        // Copied so that the function object outlives the wait even if m_confirm is replaced while
        // the user is deciding.
        const McpConnectConfirm confirm = m_confirm;
        const bool approved = co_await confirm(config);
        if (!self) co_return gone;

        // The list can change while the question is open, so the entry is looked up again and not
        // assumed to be there.
        bool stillThere = false;
        for (const McpServerConfig &c : std::as_const(m_configs)) stillThere = stillThere || c.name == name;
        if (!stillThere)
            co_return QStringLiteral("ERROR: mcp_connect failed: the server ") + quoted(name)
                + QStringLiteral(" was removed before it was confirmed");
        if (!approved) {
            // Only a disabled entry is removed: if the user enabled the server elsewhere while the
            // question was open, the decline leaves it in place.
            m_configs.removeIf([&name](const McpServerConfig &c) { return c.name == name && !c.enabled; });
            co_await persist();
            if (!self) co_return gone;
            Q_EMIT changed();
            co_return QStringLiteral("BLOCKED: the user declined to connect the MCP server ") + quoted(name)
                + QLatin1Char('.');
        }

        // Saves the enabled flag, records the confirmation and waits for the reconnect, so the
        // status and tools read below are those after the attempt. If connecting throws, the catch
        // below answers and the server stays enabled.
        co_await toggle(name, true);
        if (!self) co_return gone;

        const QString status = m_manager->status().value(name);
        QStringList names;
        for (const McpTool &t : std::as_const(m_tools)) {
            if (t.server == name) names << t.qualifiedName;
        }
        // Success is judged by the tools listed for this server; the status is only quoted in the
        // answer.
        if (!names.isEmpty()) {
            co_return QStringLiteral("Connected MCP server ") + quoted(name) + QStringLiteral(" (") + status
                + QStringLiteral("). You can now call these tools directly: ") + names.join(QStringLiteral(", "))
                + QLatin1Char('.');
        }
        co_return QStringLiteral("ERROR: connected ") + quoted(name) + QStringLiteral(" but got no tools (") + status
            + QStringLiteral("). Check the command/args, or that its dependencies (e.g. uv/uvx/npx, or the target "
                             "app) are installed and running.");
    } catch (...) {
        co_return QStringLiteral("ERROR: mcp_connect failed: ") + describeError(std::current_exception());
    }
}

QJsonArray McpStore::toolSchemas() const
{
    // The connect tool comes first and is offered even with no server connected, so the agent can
    // add the first one. Two servers with three tools each give seven schemas.
    QJsonArray schemas{mcpConnectSchema()};
    for (const McpTool &t : m_tools) schemas.append(t.schema());
    return schemas;
}

}  // namespace qv
