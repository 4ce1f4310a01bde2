#pragma once
// What the user is shown before a risky client tool call runs, and before an MCP
// server that the agent asked for is connected: per tool the things that will run
// (command and folder, connection with its password masked and the query, both
// paths of a move, ...), every value with its control characters made visible,
// and the whole call reachable as text.

#include "core/models.h"
#include "tools/git_tools.h"
#include "tools/mcp.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace qv {

// One line of the confirmation: a caption (a text key, empty for none) and its value.
struct ConfirmLine {
    QString captionKey;
    QString value;
    bool monospace = true;

    friend bool operator==(const ConfirmLine &, const ConfirmLine &) = default;
};

struct ToolConfirmation {
    QString tool;
    QString title;              // "Run {tool} on your machine?"
    QList<ConfirmLine> lines;   // what the call will do; empty: "(no detail)"
    QString fullText;           // the whole call, nothing cut, secrets masked
    bool sudo = false;          // the command runs with sudo
    QStringList outsidePaths;   // paths outside the workspace the call would reach

    friend bool operator==(const ToolConfirmation &, const ToolConfirmation &) = default;
};

// The confirmation of a call run in the workspace folder. outsidePaths: the call's
// outside paths that no verified token covers (they are listed for the user).
// hooks: for a git change, the hooks git will run for it (each one named, those
// that differ from the last commit marked; an empty list says none runs).
ToolConfirmation toolConfirmation(const PendingCall &call, const QString &workspace,
                                  const QStringList &outsidePaths = {},
                                  const std::optional<QList<GitHook>> &hooks = std::nullopt);

// A hook as its question line shows it: where it lies, and its mark when it differs
// from the last commit.
QString hookLineText(const GitHook &hook);

// The confirmation of an MCP server: its full command line and its environment
// variable names with the values masked.
ToolConfirmation mcpConnectConfirmation(const McpServerConfig &config);

// A database connection text with any password in it replaced by "••••".
QString maskConnectionPassword(const QString &connection);

}  // namespace qv
