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

// The full argument list of a git call that only reads: every program the
// repository's configuration can name is switched off (file-system monitor, hooks,
// pager, external diff, text conversion, signature checks, automatic upkeep, and
// the content filters named in `filters`).
QStringList readOnlyGitArguments(const QStringList &arguments, const QStringList &filters = {});
// The filter names a configuration listing (`git config -z --get-regexp ^filter\.`) holds.
QStringList gitFilterNames(const QByteArray &configListing);
// The refusal of a repository whose git folder, common folder or work tree (empty for
// a bare one) lies outside the workspace, or none. A workspace inside the work tree of
// a plain repository (its ".git" folder at the top) is accepted.
std::optional<QString> gitLocationRefusal(const QString &workspace, const QString &gitDir, const QString &commonDir,
                                          const QString &topLevel);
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
