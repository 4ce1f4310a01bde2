/*
 * Looks a tool name up in a static table, packs what the call needs into one ToolCall and awaits
 * the handler. The executor keeps only settings shared by calls, and execute copies them at its
 * start, so a setter affects later calls and not one already running. For a git change, holdChange
 * comes first and its result is passed to execute as the held argument.
 */
#include "tools/executor.h"

#include "core/detach.h"
#include "platform/app_dirs.h"
#include "tools/edit_blocks.h"
#include "tools/db_query.h"
#include "tools/file_tools.h"
#include "tools/git_tools.h"
#include "tools/net_command.h"
#include "tools/shell_tool.h"
#include "tools/test_runner.h"
#include "tools/find_search.h"
#include "tools/save_document.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <exception>

namespace qv {

namespace {

// The dispatch table. Tools without an entry answer as unknown tools.
const QHash<QString, ToolHandler> &handlers()
{
    static const QHash<QString, ToolHandler> table = {
        {QStringLiteral("read_file"), &readFileTool},
        {QStringLiteral("list_dir"), &listDirTool},
        {QStringLiteral("write_file"), &writeFileTool},
        {QStringLiteral("move_file"), &moveFileTool},
        {QStringLiteral("delete_file"), &deleteFileTool},
        {QStringLiteral("apply_patch"), &applyPatchTool},
        {QStringLiteral("find_files"), &findFilesTool},
        {QStringLiteral("search_files"), &searchFilesTool},
        {QStringLiteral("save_document"), &saveDocumentTool},
        {QStringLiteral("run_shell"), &runShellTool},
        {QStringLiteral("run_tests"), &runTestsTool},
        {QStringLiteral("git_status"), &gitStatusTool},
        {QStringLiteral("git_diff"), &gitDiffTool},
        {QStringLiteral("git_commit"), &gitCommitTool},
        {QStringLiteral("git_log"), &gitLogTool},
        {QStringLiteral("git_branch"), &gitBranchTool},
        {QStringLiteral("git_checkout"), &gitCheckoutTool},
        {QStringLiteral("db_query"), &dbQueryTool},
        {QStringLiteral("net_command"), &netCommandTool},
    };
    return table;
}

}  // namespace

// Uses the paths of this call, so only outside paths approved for this very call widen what the
// argument may name.
QString ToolCall::resolveArg(const QString &key, const QString &fallback) const
{
    return paths.resolve(argText(args, key, fallback));
}

LocalToolExecutor::LocalToolExecutor(QString root, AskSudoPassword askSudoPassword, SudoVerdict sudoVerdict,
                                     Beat beat)
    : m_root(std::move(root)),
      m_askSudoPassword(std::move(askSudoPassword)),
      m_sudoVerdict(std::move(sudoVerdict)),
      m_beat(std::move(beat))
{
    // Set here so that the client's folders are guarded even when no one calls setOwnFolders; a
    // later call replaces this list.
    setOwnFolders(clientOwnFolders());
}

void LocalToolExecutor::setOwnFolders(const QStringList &folders)
{
    m_ownFolders.clear();
    for (const QString &folder : folders) {
        m_ownFolders << folder;
        // The folder as the path checks see it once links are resolved.
        const QString real = QFileInfo(folder).canonicalFilePath();
        // canonicalFilePath is empty for a folder that does not exist yet, which then stays listed
        // only as given. If /home/u/data links to /mnt/data, both spellings are kept.
        if (!real.isEmpty() && real != folder) m_ownFolders << QDir::toNativeSeparators(real);
    }
}

ToolHandler toolHandler(const QString &toolName) { return handlers().value(toolName, nullptr); }

QCoro::Task<ToolExecResult> LocalToolExecutor::execute(QString toolName, QJsonObject arguments,
                                                       QStringList outsideApproved,
                                                       std::shared_ptr<GitChangeHold> held) const
{
    // Everything the call needs is copied now: the call never reads the executor again.
    WorkspacePaths paths(m_root, outsideApproved, m_fs);
    // Must come before the paths are moved into the call below, or the handler would run without
    // the own-folder rule.
    paths.setOwnFolders(m_ownFolders);
    ToolCall call{toolName, arguments, std::move(paths), m_askSudoPassword, m_sudoVerdict, m_beat, m_stop, std::move(held)};
    const ToolHandler handler = toolHandler(toolName);
    if (!handler) co_return ToolExecResult::fail(QStringLiteral("ERROR: unknown client tool \"%1\"").arg(toolName));
    try {
        // Handlers are coroutines, so their exceptions surface at this co_await; returning the
        // task without awaiting it would bypass the catches.
        co_return co_await handler(std::move(call));
    } catch (const ToolError &e) {
        co_return ToolExecResult::fail(QStringLiteral("ERROR: ") + e.message());
    } catch (...) {
        co_return ToolExecResult::fail(QStringLiteral("ERROR: ") + describeError(std::current_exception()));
    }
}

QCoro::Task<std::shared_ptr<GitChangeHold>> LocalToolExecutor::holdChange(QString toolName, QJsonObject arguments) const
{
    // No hook names means that the call is no git change to hold, and the caller gets a null
    // pointer, which execute accepts.
    if (gitChangeHookNames(toolName, arguments).isEmpty()) co_return std::shared_ptr<GitChangeHold>();
    const QString workDir = WorkspacePaths(m_root, {}, m_fs).normalize(QString());
    co_return co_await holdGitChange(toolName, arguments, workDir);
}

// Of the nineteen tools in the handler table, the seven left out are read_file, list_dir,
// find_files, search_files, git_status, git_diff and git_log. An unlisted name gives false, so a
// new tool that changes something must be added here as well as to the table.
bool isRiskyTool(const QString &toolName)
{
    static const QSet<QString> risky = {
        QStringLiteral("write_file"), QStringLiteral("apply_patch"),  QStringLiteral("move_file"),
        QStringLiteral("delete_file"), QStringLiteral("git_branch"),  QStringLiteral("git_checkout"),
        QStringLiteral("run_shell"),  QStringLiteral("run_tests"),    QStringLiteral("git_commit"),
        QStringLiteral("net_command"), QStringLiteral("db_query"),    QStringLiteral("save_document"),
    };
    return risky.contains(toolName);
}

}  // namespace qv
