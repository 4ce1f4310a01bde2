#pragma once
// The six git tools: each turns its arguments into git's argument list (never a
// shell line) and runs git in the workspace folder through one runner.

#include "platform/folder_lock.h"
#include "platform/process_tree.h"
#include "tools/executor.h"
#include "tools/tool_result.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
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
// How git is started with the arguments in `runIn` (its output and errors kept
// apart, within the limits, with the environment its command lines count on).
ChildSpec gitSpec(const QStringList &arguments, const QString &runIn, const GitLimits &limits);

// What a git call may do.
enum class GitUse {
    ReadOnly,  // only looks
    Change,    // the change a git tool makes (commit, branch, checkout)
};
// A repository resolved once: the folders every later git call on it names
// explicitly (--git-dir, --work-tree), so git never looks for its repository again.
struct GitRepository {
    QString gitDir;    // the git folder (a linked worktree's or a submodule's own one)
    QString workTree;  // empty for a bare repository
    // Objects borrowed (objects/info/alternates) from a store outside the workspace.
    bool borrowsOutside = false;
    QString commonDir;  // the common git folder (a linked worktree's repository's)
};
// The full argument list of every git call a tool starts, the one place where git is
// told what it may run and, given a repository, which one it works on. Either use: no file-system monitor, pager, automatic upkeep
// or transport. ReadOnly: nothing else the repository's configuration names either
// (hooks, external diff, text conversion, signature checks, and the content filters
// named in `filters`). Change keeps the repository's hooks (refused beforehand where
// they lie outside the workspace; run as git runs them, and named in the call's
// question) and content filters, which the change needs.
// Without a repository it is only for finding one (git looks for it itself then).
// ReadOnly looks never go into a submodule's work tree (its own configuration names
// programs of its own): only the commits the repository records for it are compared.
QStringList gitCommandLine(const GitRepository &repository, const QStringList &arguments, GitUse use,
                           const QStringList &filters = {});
QStringList gitCommandLine(const QStringList &arguments, GitUse use, const QStringList &filters = {});
// gitCommandLine for ReadOnly.
QStringList readOnlyGitArguments(const QStringList &arguments, const QStringList &filters = {});
// The refusal of a repository whose git folder, common folder or work tree (empty for
// a bare one) lies outside the workspace, or none. A workspace inside the work tree of
// a plain repository (its ".git" folder at the top) is accepted.
std::optional<QString> gitLocationRefusal(const QString &workspace, const QString &gitDir, const QString &commonDir,
                                          const QString &topLevel);
// Where git finds a repository's parts (absolute paths; topLevel empty for a bare one;
// worktree the core.worktree the repository's own configuration names, if any).
struct GitLayout {
    QString gitDir, commonDir, topLevel, objects, hooks, worktree;
};
// What the workspace may do with a repository: its refusal, or whether it borrows
// objects from a store outside the workspace.
struct GitPlacement {
    std::optional<QString> refusal;
    bool borrowsOutside = false;
};
// The refusal of a repository that reaches outside the workspace, or none: its git
// folder, common folder or work tree (gitLocationRefusal), a link in the git folder
// (or in its refs, logs or objects folder) that leads outside, its object folder, or
// its hooks folder outside. A git folder outside that git itself ties to this work
// tree is the repository's own: a linked worktree's (<common>/worktrees/<id>, whose
// gitdir file names the work tree's .git file) and a submodule's (whose core.worktree
// leads back to the work tree). Objects borrowed from a store outside are allowed and
// said in borrowsOutside.
GitPlacement gitPlacement(const QString &workspace, const GitLayout &layout);
// The repository that git, in runIn, finds (asked once), with its refusal for the
// workspace, or git's own answer where there is none.
struct GitResolution {
    std::optional<GitRepository> repository;
    QString failure;  // the refusal, or what git said when it found no repository
};
QCoro::Task<GitResolution> resolveGitRepository(QString runIn, QString workspace, GitLimits limits = {});
// The looks (git calls that only read, with their locks) are in git_look.h.

// A hook git runs for a change, as git finds it in the repository's hooks folder.
struct GitHook {
    // How it stands against the repository's last commit. Only a hook the file tools
    // could have written (in the workspace, outside every git folder) is compared.
    enum class Standing {
        beyondTools,   // in a git folder or outside the workspace: the user's own
        asCommitted,   // as the last commit holds it
        notCommitted,  // the last commit holds no such file (ignored, generated, new)
        changed,       // other than the last commit holds it
    };
    QString name;   // "pre-commit"
    QString path;   // as git runs it, absolute
    QString shown;  // relative to the workspace where it lies there, else the path
    Standing standing = Standing::beyondTools;

    bool differsFromCommit() const { return standing == Standing::notCommitted || standing == Standing::changed; }
    friend bool operator==(const GitHook &, const GitHook &) = default;
};
// The hooks git may run for each change tool's call, in the order it runs them;
// empty where the call makes no change (git_branch without a name to create).
QStringList gitChangeHookNames(const QString &tool, const QJsonObject &args);

// A git change held from its question until git has ended: the workspace's change
// lock (folder_lock.h), so no file tool writes there meanwhile, and its repository's
// (no look at it runs meanwhile); the repository resolved once; the hooks git will
// run for it. What the question named is what
// runs. A refusal (no repository, a lock another call holds or that cannot be had, a
// configuration file git would read that the tools may have changed) is what the
// call answers instead of running.
struct GitChangeHold {
    FolderLocks locks;
    std::optional<GitRepository> repository;
    QString refusal;  // "ERROR: …", or empty
    QList<GitHook> hooks;
};
QCoro::Task<std::shared_ptr<GitChangeHold>> holdGitChange(QString tool, QJsonObject args, QString workDir,
                                                          GitLimits limits = {});

QCoro::Task<ToolExecResult> gitStatus(QJsonObject args, QString workDir, GitLimits limits = {});
QCoro::Task<ToolExecResult> gitDiff(QJsonObject args, QString workDir, PathCheck check, GitLimits limits = {});
QCoro::Task<ToolExecResult> gitLog(QJsonObject args, QString workDir, PathCheck check, GitLimits limits = {});
// The changes, on a hold taken before (for the question) or taken here.
QCoro::Task<ToolExecResult> gitCommit(QJsonObject args, QString workDir, GitLimits limits = {},
                                      std::shared_ptr<GitChangeHold> held = {});
QCoro::Task<ToolExecResult> gitBranch(QJsonObject args, QString workDir, GitLimits limits = {},
                                      std::shared_ptr<GitChangeHold> held = {});
QCoro::Task<ToolExecResult> gitCheckout(QJsonObject args, QString workDir, GitLimits limits = {},
                                        std::shared_ptr<GitChangeHold> held = {});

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
