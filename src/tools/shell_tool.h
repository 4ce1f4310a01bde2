#pragma once
// run_shell: one shell command in the workspace folder, under a bash when one
// answers (else PowerShell), with a time budget, a silence limit, the sudo
// password asked of the user through the chat page, and the whole process tree
// stopped when the command is killed or ends.

#include "tools/executor.h"
#include "tools/tool_result.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace qv {

// What the chat page lends a shell call.
struct ShellCallbacks {
    // Asks the user for the administrator password; none or empty means no.
    std::function<QCoro::Task<std::optional<QString>>()> askSudoPassword;
    // Tells the chat page whether the password worked (none: cannot tell).
    std::function<void(const QString &password, std::optional<bool> verdict)> sudoVerdict;
    // The run is alive (called for every chunk of output).
    std::function<void()> beat;
    // Ends the command when the page goes away (ChildStop, platform/process_tree.h).
    std::shared_ptr<ChildStop> stop;
};

// The limits a shell call runs under; tests shorten them.
struct ShellLimits {
    qint64 silenceMs = 120'000;
    qint64 pollMs = 250;
    int killGraceMs = 2000;
};

inline constexpr qint64 kShellMaxTimeoutSeconds = 1800;
inline constexpr qsizetype kShellOutputMax = 20'000;
inline constexpr qsizetype kShellKilledTailMax = 1'500;

// The `timeout` argument in seconds: whole numbers only (default 30), clamped 1 … 1800.
qint64 shellTimeoutSeconds(const QJsonObject &args);
// Whether the command uses sudo as a word of its own.
bool commandNeedsSudo(const QString &command);
// The script given to bash: pipefail first, and with a password the sudo wrap.
QString composeBashScript(const QString &command, bool withPassword);

// The tool. `workDir` is the normalised workspace folder.
QCoro::Task<ToolExecResult> runShell(QJsonObject args, QString workDir, ShellCallbacks callbacks,
                                     ShellLimits limits = {});

// The executor's handler of run_shell.
QCoro::Task<ToolExecResult> runShellTool(ToolCall call);

}  // namespace qv
