/*
 * Runs one shell command in the workspace and turns the way it ended into a text with a success
 * flag. The tool handler unpacks the call for runShell, which reads the arguments, picks a shell,
 * may ask for the sudo password, builds the script, awaits the child process and then sorts its
 * outcome. Ends other than a normal exit are answered first, so exit code and output are read only
 * after a real exit. Once a password was given, a stopped, killed or finished command reports a
 * verdict on it.
 */
#include "tools/shell_tool.h"

#include "platform/process_tree.h"
#include "platform/shell_choice.h"

#include <QRegularExpression>

#include <exception>

namespace qv {

namespace {

const QString kPowerShellNote = QStringLiteral(
    "[note: this Windows machine has no bash (Git Bash not found) — the command ran under PowerShell. "
    "Use PowerShell syntax here: Select-String instead of grep, Get-Content instead of cat.]\n");

const QRegularExpression &sudoRe()
{
    // A plain text match, with no parsing of the command: "ls; sudo id" and "$(sudo id)" match,
    // "sudoedit" and "pseudo" do not.
    static const QRegularExpression re(QStringLiteral("(^|[\\s;&|(])sudo(\\s|$)"));
    return re;
}

QString exitLine(int code) { return QStringLiteral("[exit %1]\n").arg(code); }

}  // namespace

qint64 shellTimeoutSeconds(const QJsonObject &args)
{
    // A missing timeout gives 30; 0 is raised to 1 and 5000 is lowered to 1800, so the budget
    // computed from it is never zero or negative.
    return std::clamp<qint64>(argInt(args, QStringLiteral("timeout"), 30), 1, kShellMaxTimeoutSeconds);
}

bool commandNeedsSudo(const QString &command) { return sudoRe().match(command).hasMatch(); }

QString composeBashScript(const QString &command, bool withPassword)
{
    QString script = command;
    // sudo -S reads the password from standard input and -v only checks it, so the command runs
    // only after it was accepted. /dev/null keeps the command itself from reading that input. The
    // newlines before the brace stop a trailing comment or here-document from swallowing it.
    if (withPassword) script = QStringLiteral("sudo -S -p '' -v && { ") + command + QStringLiteral("\n\n} </dev/null");
    // With pipefail, "false | cat" exits 1 instead of 0, so a failure early in a pipe still
    // reaches the exit code.
    return QStringLiteral("set -o pipefail\n") + script;
}

// The parameters are taken by value because the coroutine suspends at each wait and must not
// depend on the caller's temporaries.
QCoro::Task<ToolExecResult> runShell(QJsonObject args, QString workDir, ShellCallbacks callbacks,
                                     ShellLimits limits)
{
    try {
        const QString command = argText(args, QStringLiteral("command"));
        if (command.isEmpty()) co_return ToolExecResult::fail(QStringLiteral("ERROR: run_shell requires a command"));
        const qint64 timeout = shellTimeoutSeconds(args);
        const bool needsSudo = commandNeedsSudo(command);
        QString bashProgram;
        bool linuxBash = false;
        {
            std::optional<BashChoice> choice = co_await winBash();
            if (choice) {
                bashProgram = choice->program;
                linuxBash = choice->linuxBash;
            }
        }
        const bool haveBash = !bashProgram.isEmpty();

        std::optional<QString> password;
        // The password is asked for only when the chosen bash is flagged linuxBash; under any
        // other shell the command goes on unwrapped.
        if (needsSudo && haveBash && linuxBash) {
            if (callbacks.askSudoPassword) {
                QCoro::Task<std::optional<QString>> asking = callbacks.askSudoPassword();
                std::optional<QString> answer = co_await std::move(asking);
                password = answer;
            }
            // No callback, no answer and an empty answer all count as a refusal, and nothing has
            // been started yet.
            if (!password || password->isEmpty()) {
                co_return ToolExecResult::fail(QStringLiteral(
                    "BLOCKED: this command needs administrator (root) access, but no password was provided."));
            }
        }
        // Does nothing unless a password was given; an empty optional means the outcome does not
        // tell whether it was right.
        const auto verdict = [&](std::optional<bool> v) {
            if (password && callbacks.sudoVerdict) callbacks.sudoVerdict(*password, v);
        };

        ChildSpec spec;
        // What the command leaves behind ends with it (runChild).
        const QString script = composeBashScript(command, password.has_value());
        setShellCommand(spec, bashProgram, script, command);
        spec.workDir = workDir;
        // The password travels through standard input, so it is not part of the script text; the
        // newline ends the line that sudo -S reads.
        if (password) spec.input = password->toUtf8() + '\n';
        spec.capture = OutputCapture::Merged;
        spec.decoding = OutputDecoding::SystemCodePage;
        spec.budgetMs = timeout * 1000;
        spec.silenceMs = limits.silenceMs;
        spec.pollMs = limits.pollMs;
        spec.killGraceMs = limits.killGraceMs;
        spec.onOutput = callbacks.beat;
        spec.stop = callbacks.stop;
        // Only what the answer can show is kept: its head and, for a killed command, its tail.
        spec.mergedHeadMax = kShellOutputMax;
        spec.mergedTailMax = kShellKilledTailMax;

        const ChildOutcome outcome = co_await runChild(spec);
        if (outcome.end == ChildOutcome::End::FailedToStart) {
            co_return ToolExecResult::fail(QStringLiteral("ERROR: could not start %1: %2")
                                               .arg(spec.program, outcome.startError));
        }
        // Tested before the general case below, which would otherwise report a closed page as a
        // wedged command.
        if (outcome.end == ChildOutcome::End::Stopped) {
            verdict(std::nullopt);
            co_return ToolExecResult::pageClosed();
        }
        if (outcome.end != ChildOutcome::End::Exited) {
            verdict(std::nullopt);
            const QString reason = outcome.end == ChildOutcome::End::OverBudget
                                       ? QStringLiteral("exceeded its %1s budget").arg(timeout)
                                       : QStringLiteral("produced no output for %1s (treated as wedged)")
                                             .arg(limits.silenceMs / 1000);
            QString text = QStringLiteral("ERROR: command killed: ") + reason +
                           QStringLiteral(". If this was legitimately slow (an install or a large download), "
                                          "retry with a larger `timeout` (up to %1s).")
                               .arg(kShellMaxTimeoutSeconds);
            const QString &tail = outcome.mergedTail;
            if (!tail.trimmed().isEmpty()) text += QStringLiteral("\nOutput before it was killed:\n") + tail;
            co_return ToolExecResult::fail(text);
        }

        // merged holds only the kept head, so the full size is passed beside it to decide whether
        // the truncation mark is due.
        const QString output = cutWithMark(outcome.merged, outcome.mergedSize, kShellOutputMax);
        const int code = outcome.exitCode;
        if (password) {
            if (output.contains(QLatin1String("incorrect password")) ||
                output.contains(QLatin1String("Sorry, try again"))) {
                verdict(false);
                co_return ToolExecResult::fail(exitLine(code) + output +
                                               QStringLiteral("\n(administrator password was rejected)"));
            }
            // Exit 0 proves the password, since the command runs only after sudo accepted it.
            // Another code may come from the command itself, so it proves nothing.
            verdict(code == 0 ? std::optional<bool>(true) : std::nullopt);
        }
        QString text = haveBash ? QString() : kPowerShellNote;
        text += exitLine(code) + output;
        // A sweep error makes the call fail even after exit 0, but the output gathered so far is
        // still returned.
        if (!outcome.sweepError.isEmpty()) {
            text += QStringLiteral("\nERROR: ") + outcome.sweepError;
            co_return ToolExecResult::fail(text);
        }
        co_return ToolExecResult{text, code == 0};
    } catch (const std::exception &e) {
        co_return ToolExecResult::fail(QStringLiteral("ERROR: ") + QString::fromUtf8(e.what()));
    }
}

QCoro::Task<ToolExecResult> runShellTool(ToolCall call)
{
    ShellCallbacks callbacks{call.askSudoPassword, call.sudoVerdict, call.beat, call.stop};
    // The empty path stands for the workspace folder itself.
    const QString workDir = call.paths.normalize(QString());
    co_return co_await runShell(call.args, workDir, callbacks);
}

}  // namespace qv
