#pragma once
// The local tool executor: runs one client tool call against one workspace folder
// and answers with a ToolExecResult. It never throws: an unknown tool, a refused
// path and any failure of a tool become an "ERROR: " observation.
//
// Tools are handlers in one table (tool name → handler, see executor.cpp). Each
// handler gets a ToolCall: the arguments, the workspace confinement bound to this
// call's approved outside paths, and the executor's callbacks. A handler reports
// a failure by returning a result or by throwing (ToolError or any std::exception).

#include "tools/tool_result.h"
#include "tools/workspace_paths.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace qv {

class ChildStop;
struct GitChangeHold;

// Asks the user for the administrator password; none when refused.
using AskSudoPassword = std::function<QCoro::Task<std::optional<QString>>()>;
// Tells the page whether a password worked (true), failed (false) or is unknown (none).
using SudoVerdict = std::function<void(const QString &password, std::optional<bool> verdict)>;
// Tells the page the run is alive.
using Beat = std::function<void()>;

// One call as a tool handler sees it. Handlers are coroutines: take it by value.
struct ToolCall {
    QString name;
    QJsonObject args;
    WorkspacePaths paths;  // the workspace with this call's approved outside paths
    AskSudoPassword askSudoPassword;
    SudoVerdict sudoVerdict;
    Beat beat;
    // Ends the call's commands when the page that asked for the call goes away.
    std::shared_ptr<ChildStop> stop;
    // A git change held since its question (LocalToolExecutor::holdChange), or none.
    std::shared_ptr<GitChangeHold> held;

    const QString &root() const { return paths.root(); }
    // `paths.resolve(argText(args, key, fallback))`.
    QString resolveArg(const QString &key, const QString &fallback = {}) const;
};

using ToolHandler = QCoro::Task<ToolExecResult> (*)(ToolCall call);

class LocalToolExecutor {
public:
    LocalToolExecutor(QString root, AskSudoPassword askSudoPassword = {}, SudoVerdict sudoVerdict = {},
                      Beat beat = {});

    // Runs one call with its approved outside paths (the call's "outside_approved");
    // a git change on the hold taken for its question, when given.
    QCoro::Task<ToolExecResult> execute(QString toolName, QJsonObject arguments,
                                        QStringList outsideApproved = {},
                                        std::shared_ptr<GitChangeHold> held = {}) const;

    // A git change (git_commit, git_checkout, git_branch making a branch) held before
    // its question is asked: the workspace locked and the hooks git will run named
    // (git_tools.h), until the call that is given the hold has ended. None for any
    // other call.
    QCoro::Task<std::shared_ptr<GitChangeHold>> holdChange(QString toolName, QJsonObject arguments) const;

    const QString &root() const { return m_root; }

    // The client's own folders that the calls may not reach (by default the
    // application-data and settings folders of this machine). Their links are
    // resolved here, once.
    void setOwnFolders(const QStringList &folders);

    // What stops the commands of the calls, once their page goes away.
    void setChildStop(std::shared_ptr<ChildStop> stop) { m_stop = std::move(stop); }

    // For tests: the file-system probe the path checks use (the real one by default).
    void setFsProbe(const FsProbe *fs) { m_fs = fs ? fs : &realFs(); }

private:
    QString m_root;
    AskSudoPassword m_askSudoPassword;
    SudoVerdict m_sudoVerdict;
    Beat m_beat;
    std::shared_ptr<ChildStop> m_stop;
    const FsProbe *m_fs = &realFs();
    QStringList m_ownFolders;
};

// True for the twelve tools that change the machine or reach out of it.
bool isRiskyTool(const QString &toolName);

// The handler of a tool name (exact, case-sensitive), or nullptr.
ToolHandler toolHandler(const QString &toolName);

}  // namespace qv
