#pragma once
// The decisions of the settings page that need no view: the password length
// rule, the health line and the health failure text, the always-allow rule
// texts, the pinned key id's form, and the MCP section's custom server, filesystem
// folder and row status.

#include "state/mcp_store.h"
#include "tools/mcp.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace qv {

// A new password is sent only with at least 8 characters, counted as typed.
inline constexpr int kMinPasswordLength = 8;
bool newPasswordLongEnough(const QString &password);

// The health answer in one line.
struct HealthLine {
    enum class Look { healthy, noStatus, other };
    Look look = Look::noStatus;
    QString text;  // "<status>  ·  v<version>"
};
HealthLine healthLine(const QJsonObject &answer);
// The failure text of a health check refused with status and message: the message,
// then " (HTTP <status>)" unless it already says so.
QString healthFailureText(int status, const QString &message);

// An always-allow rule's title: the kind text when "code" is a non-empty text,
// else "label", else "kind", else empty (values other than text in their text form).
QString autoAllowanceTitle(const QJsonObject &rule);
// The rule's "id" and "workspace" as text (empty when absent).
QString autoAllowanceId(const QJsonObject &rule);
QString autoAllowanceWorkspace(const QJsonObject &rule);
// The rules without every rule whose id is `id`.
QList<QJsonObject> withoutAutoAllowance(const QList<QJsonObject> &rules, const QString &id);

// Whether a trimmed pinned key id has the form of a key id: 1 to 128 of the
// characters A-Z a-z 0-9 . _ : - (no white space or control characters inside).
bool pinnedKeyIdWellFormed(const QString &trimmed);

// The custom server of the dialog: none when the trimmed name or command is empty;
// the trimmed argument text split at runs of white space (no quoting).
std::optional<McpServerConfig> customMcpServer(const QString &name, const QString &command, const QString &args);
// Environment entries "NAME=value" separated by white space; none when an entry
// has no "=" or an empty name.
std::optional<QMap<QString, QString>> parseMcpEnv(const QString &text);

// The filesystem server limited to one folder: its preset with the folder in place
// of the working folder ".".
McpServerConfig filesystemServerFor(const McpPreset &preset, const QString &folder);
// Whether a folder is the root of a file system ("/", "C:\", "\\server\share").
bool isFileSystemRoot(const QString &folder);

// One configured server's row.
struct McpRowLook {
    enum class Icon { connected, paused, waiting };
    Icon icon = Icon::waiting;
    QString status;  // the status text shown after the command
};
// A switched-off server shows "disabled" and never connected; a switched-on one the
// store's status, or "…" when none was recorded.
McpRowLook mcpRowLook(const McpServerConfig &config, const std::optional<QString> &storeStatus);
// "<command> <args joined by spaces>  ·  <status>", control characters made visible.
QString mcpRowDetail(const McpServerConfig &config, const QString &status);

}  // namespace qv
