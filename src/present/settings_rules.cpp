/*
 * Holds the rules and wording behind the settings: password length, the health line, automatic
 * allowances, key ids and the setup and display of MCP servers. The functions work on their
 * arguments alone and store nothing, so the caller saves or shows what they return. Input that
 * cannot be used comes back as false or as an empty optional, without a reason.
 */
#include "present/settings_rules.h"

#include "core/json_util.h"
#include "i18n/always_kinds.h"
#include "i18n/tr.h"
#include "present/approval_texts.h"

#include <QDir>
#include <QRegularExpression>

namespace qv {

// Counts UTF-16 units of the untrimmed text, so spaces count and a character outside the basic
// plane counts as two.
bool newPasswordLongEnough(const QString &password) { return password.size() >= kMinPasswordLength; }

HealthLine healthLine(const QJsonObject &answer)
{
    HealthLine line;
    const QJsonValue status = answer.value(QLatin1String("status"));
    std::optional<QString> shown;
    // A status that is not text, or is blank, counts as missing. The comparison below is
    // case-sensitive, so "Healthy" gets the look other.
    if (status.isString() && !status.toString().trimmed().isEmpty()) shown = status.toString().trimmed();
    if (!shown)
        line.look = HealthLine::Look::noStatus;
    else if (*shown == QLatin1String("healthy"))
        line.look = HealthLine::Look::healthy;
    else
        line.look = HealthLine::Look::other;
    const QJsonValue version = answer.value(QLatin1String("version"));
    const QString v = version.isUndefined() || version.isNull() ? QStringLiteral("?") : json::textForm(version);
    // An answer with status " healthy " and no version reads "healthy  ·  v?".
    line.text = shown.value_or(qv::tr(QStringLiteral("health_no_status"))) + QStringLiteral("  ·  v") + v;
    return line;
}

QString healthFailureText(int status, const QString &message)
{
    const QString tag = QStringLiteral("HTTP ") + QString::number(status);
    // Avoids naming the code twice: with 503, "timeout" becomes "timeout (HTTP 503)", while a
    // message already holding "HTTP 503" stays as it is.
    if (message.contains(tag)) return message;
    return message + QStringLiteral(" (") + tag + QLatin1Char(')');
}

QString autoAllowanceTitle(const QJsonObject &rule)
{
    const QJsonValue code = rule.value(QLatin1String("code"));
    if (code.isString() && !code.toString().isEmpty()) return alwaysKindText(rule);
    // The label comes before the kind. A label that is present but empty still ends the search, as
    // only null and absent are passed over.
    for (const char *key : {"label", "kind"}) {
        const QJsonValue v = rule.value(QLatin1String(key));
        if (!v.isUndefined() && !v.isNull()) return json::textForm(v);
    }
    return {};
}

QString autoAllowanceId(const QJsonObject &rule) { return json::textForm(rule.value(QLatin1String("id"))); }

QString autoAllowanceWorkspace(const QJsonObject &rule)
{
    const QJsonValue v = rule.value(QLatin1String("workspace"));
    return v.isNull() ? QString() : json::textForm(v);
}

// Removes each rule whose id has this text form, duplicates included, and keeps the order of the
// rest. An unknown id gives back an equal list.
QList<QJsonObject> withoutAutoAllowance(const QList<QJsonObject> &rules, const QString &id)
{
    QList<QJsonObject> out;
    for (const QJsonObject &r : rules)
        if (autoAllowanceId(r) != id) out.append(r);
    return out;
}

bool pinnedKeyIdWellFormed(const QString &trimmed)
{
    // The anchors \A and \z hold the whole text; $ would also accept a trailing line break. The
    // caller must trim first, since a space fails the match.
    static const QRegularExpression form(QStringLiteral("\\A[A-Za-z0-9._:\\-]{1,128}\\z"));
    return form.match(trimmed).hasMatch();
}

std::optional<McpServerConfig> customMcpServer(const QString &name, const QString &command, const QString &args)
{
    static const QRegularExpression spaces(QStringLiteral("\\s+"));
    const QString n = name.trimmed();
    const QString c = command.trimmed();
    if (n.isEmpty() || c.isEmpty()) return std::nullopt;
    McpServerConfig config;
    config.name = n;
    config.command = c;
    const QString a = args.trimmed();
    // Trimmed and tested first because split keeps empty parts: blank input would otherwise add
    // one empty argument. Quotes have no meaning here, so "a b" in quotes becomes two arguments.
    if (!a.isEmpty()) config.args = a.split(spaces);
    config.enabled = true;
    return config;
}

std::optional<QMap<QString, QString>> parseMcpEnv(const QString &text)
{
    static const QRegularExpression spaces(QStringLiteral("\\s+"));
    QMap<QString, QString> env;
    for (const QString &entry : text.split(spaces, Qt::SkipEmptyParts)) {
        const qsizetype eq = entry.indexOf(QLatin1Char('='));
        // Rejects an entry without "=" or without a name before it, and with it the whole text.
        // Blank text is valid and gives an empty map.
        if (eq <= 0) return std::nullopt;
        // Splits at the first "=" only, so A=b=c sets A to "b=c" and A= sets it to empty. A
        // repeated name keeps its last value.
        env.insert(entry.left(eq), entry.mid(eq + 1));
    }
    return env;
}

McpServerConfig filesystemServerFor(const McpPreset &preset, const QString &folder)
{
    McpServerConfig config = preset.toConfig();
    // Looks for an argument that is exactly ".", the preset's place for the folder, not for a dot
    // inside one. Without it the folder goes last.
    const qsizetype dot = config.args.lastIndexOf(QStringLiteral("."));
    if (dot >= 0)
        config.args[dot] = folder;
    else
        config.args.append(folder);
    return config;
}

// Judges the spelling alone, without touching the disk. "/", "C:", "C:\" and "//host/share/" are
// roots; "C:/docs" and "//host/share/docs" are not, and neither is blank text.
bool isFileSystemRoot(const QString &folder)
{
    static const QRegularExpression drive(QStringLiteral("\\A[A-Za-z]:[/\\\\]*\\z"));
    static const QRegularExpression share(QStringLiteral("\\A[/\\\\]{2}[^/\\\\]+[/\\\\]+[^/\\\\]+[/\\\\]*\\z"));
    static const QRegularExpression slashes(QStringLiteral("\\A[/\\\\]+\\z"));
    const QString f = folder.trimmed();
    if (f.isEmpty()) return false;
    return slashes.match(f).hasMatch() || drive.match(f).hasMatch() || share.match(f).hasMatch();
}

McpRowLook mcpRowLook(const McpServerConfig &config, const std::optional<QString> &storeStatus)
{
    McpRowLook look;
    // A disabled server shows as paused whatever status the store still holds for it.
    if (!config.enabled) {
        look.icon = McpRowLook::Icon::paused;
        look.status = qv::tr(QStringLiteral("disabled_status"));
        return look;
    }
    look.status = storeStatus.value_or(QStringLiteral("…"));
    // A prefix test, so a status with details after "connected" also counts. The "…" used when no
    // status is known falls to waiting.
    look.icon = look.status.startsWith(QLatin1String("connected")) ? McpRowLook::Icon::connected
                                                                    : McpRowLook::Icon::waiting;
    return look;
}

QString mcpRowDetail(const McpServerConfig &config, const QString &status)
{
    QStringList parts{config.command};
    parts.append(config.args);
    // The arguments are joined for reading only: one that contains a space looks like two. Command
    // and status each pass through visibleControls before the separator is put between them.
    return visibleControls(parts.join(QLatin1Char(' ')), true) + QStringLiteral("  ·  ") +
           visibleControls(status, true);
}

}  // namespace qv
