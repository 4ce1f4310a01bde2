#pragma once
// The six git tools: each turns its arguments into git's argument list (never a
// shell line) and runs git in the workspace folder through one runner.

#include "tools/executor.h"
#include "tools/tool_result.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace qv {

// Checks a path against the workspace confinement rule: returns the resolved path
// or throws with the refusal text.
using PathCheck = std::function<QString(const QString &path)>;

struct GitLimits {
    qint64 budgetMs = 30'000;
    int killGraceMs = 2000;
};

inline constexpr qsizetype kGitOutputMax = 20'000;

// git's argument list for a tool, or an "ERROR: …" text in `error`.
struct GitCommand {
    QStringList arguments;
    QString error;
};
GitCommand gitDiffCommand(const QJsonObject &args);
GitCommand gitLogCommand(const QJsonObject &args);
GitCommand gitBranchCommand(const QJsonObject &args);
// "-20" for the default; whole numbers only, clamped 1 … 100.
qint64 gitLogLimit(const QJsonObject &args);

// Runs git with the arguments in the folder.
QCoro::Task<ToolExecResult> runGit(QStringList arguments, QString workDir, GitLimits limits = {});

// What a git call may do.
enum class GitUse {
    ReadOnly,  // only looks
    Change,    // the change a git tool makes (commit, branch, checkout)
};
// The full argument list of every git call a tool starts, the one place where git is
// told what it may run. Either use: no file-system monitor, pager, automatic upkeep
// or transport. ReadOnly: nothing else the repository's configuration names either
// (hooks, external diff, text conversion, signature checks, and the content filters
// named in `filters`). Change keeps the repository's hooks (refused beforehand where
// they lie outside the workspace) and content filters, which the change needs.
QStringList gitCommandLine(const QStringList &arguments, GitUse use, const QStringList &filters = {});
// gitCommandLine for ReadOnly.
QStringList readOnlyGitArguments(const QStringList &arguments, const QStringList &filters = {});
// The filter names a configuration listing (`git config -z --get-regexp ^filter\.`) holds.
QStringList gitFilterNames(const QByteArray &configListing);
// The refusal of a repository whose git folder, common folder or work tree (empty for
// a bare one) lies outside the workspace, or none. A workspace inside the work tree of
// a plain repository (its ".git" folder at the top) is accepted.
std::optional<QString> gitLocationRefusal(const QString &workspace, const QString &gitDir, const QString &commonDir,
                                          const QString &topLevel);
// Where git finds a repository's parts (absolute paths; topLevel empty for a bare one).
struct GitLayout {
    QString gitDir, commonDir, topLevel, objects, hooks;
};
// The refusal of a repository that reaches outside the workspace, or none: its git
// folder, common folder or work tree (gitLocationRefusal), a link in the git folder
// (or in its refs, logs or objects folder) that leads outside, its object folder or an
// alternate object store it borrows from, or its hooks folder outside.
std::optional<QString> gitLayoutRefusal(const QString &workspace, const GitLayout &layout);
// Asks git, in runIn, where the repository there has its parts and gives
// gitLayoutRefusal's answer for the workspace (none outside a repository).
QCoro::Task<std::optional<QString>> gitRepositoryRefusal(QString runIn, QString workspace, GitLimits limits = {});
// The full argument list of a git call that only reads in runIn (the filters the
// repository names switched off), or none with the refusal in *refusal when the
// repository reaches outside the workspace.
QCoro::Task<std::optional<QStringList>> gitReadOnlyCommand(QStringList arguments, QString runIn, QString workspace,
                                                           GitLimits limits = {}, QString *refusal = nullptr);
// Runs a git call that only reads, with readOnlyGitArguments, in a repository that
// lies within the workspace.
QCoro::Task<ToolExecResult> runGitReadOnly(QStringList arguments, QString workDir, GitLimits limits = {});

QCoro::Task<ToolExecResult> gitStatus(QJsonObject args, QString workDir, GitLimits limits = {});
QCoro::Task<ToolExecResult> gitDiff(QJsonObject args, QString workDir, PathCheck check, GitLimits limits = {});
QCoro::Task<ToolExecResult> gitLog(QJsonObject args, QString workDir, PathCheck check, GitLimits limits = {});
QCoro::Task<ToolExecResult> gitCommit(QJsonObject args, QString workDir, GitLimits limits = {});
QCoro::Task<ToolExecResult> gitBranch(QJsonObject args, QString workDir, GitLimits limits = {});
QCoro::Task<ToolExecResult> gitCheckout(QJsonObject args, QString workDir, GitLimits limits = {});

// The executor's handlers.
QCoro::Task<ToolExecResult> gitStatusTool(ToolCall call);
QCoro::Task<ToolExecResult> gitDiffTool(ToolCall call);
QCoro::Task<ToolExecResult> gitLogTool(ToolCall call);
QCoro::Task<ToolExecResult> gitCommitTool(ToolCall call);
QCoro::Task<ToolExecResult> gitBranchTool(ToolCall call);
QCoro::Task<ToolExecResult> gitCheckoutTool(ToolCall call);

// The workspace folder a call's programs run in, and its confinement as a PathCheck.
QString toolWorkDir(const ToolCall &call);
PathCheck toolPathCheck(const ToolCall &call);

}  // namespace qv
