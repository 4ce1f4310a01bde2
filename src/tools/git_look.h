#pragma once
// A look of git (a call that only reads): its command line switches off every
// content filter the repository's configuration names, and the locks it holds keep
// that configuration as it was listed until git has ended. The configuration is
// listed with the folders of the files it comes from (and of every file it
// includes, there or not) held as looks hold them (folder_lock.h), and listed again
// until every folder it names was held before the listing began: no write of the
// tools lands in those files meanwhile, so what was switched off is what git reads.

#include "platform/folder_lock.h"
#include "tools/git_tools.h"
#include "tools/tool_result.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

namespace qv {

// One entry of a configuration listing (`git config --list --show-origin -z`).
struct GitConfigEntry {
    QString origin;  // "file:<path>", "command line:", …
    QString key;     // as git gives it (section and name in lower case)
    QString value;
    friend bool operator==(const GitConfigEntry &, const GitConfigEntry &) = default;
};
QList<GitConfigEntry> gitConfigEntries(const QByteArray &listing);
// The filter names the entries hold (filter.<name>.<key>), each once.
QStringList gitFilterNames(const QList<GitConfigEntry> &entries);
// The folders of the files the entries come from and of every file an include
// names (there or not, its condition met or not); relative names are taken from
// the including file's folder, and a file read from `runIn` (where git ran) when
// git names it relative. A file read through a link gives the folder it lies in too.
QStringList gitConfigFolders(const QList<GitConfigEntry> &entries, const QString &runIn);
// The folders of the files git reads a repository's configuration from, whether
// they are there or not: its git folder and common folder, and the user's own
// (global) ones where the environment puts them.
QStringList gitStandardConfigFolders(const GitRepository &repository);

// A look's command line, held.
struct GitLook {
    QStringList arguments;  // git's full argument list; empty when refused
    FolderLocks locks;      // held until git has ended
    QString refusal;        // "ERROR: …", or empty
};
// Whether the look takes its own locks, or runs inside a change's hold (which holds
// the workspace alone, and would meet a look's locks as another call's).
enum class LookLocks { taken, heldByChange };
// The look on a repository resolved already.
QCoro::Task<GitLook> gitReadOnlyCommand(GitRepository repository, QStringList arguments, QString runIn,
                                        GitLimits limits = {}, LookLocks locks = LookLocks::taken);
// The look in runIn, refused when the repository there reaches outside the workspace.
QCoro::Task<GitLook> gitReadOnlyCommand(QStringList arguments, QString runIn, QString workspace, GitLimits limits = {});
// Runs a look in a repository that lies within the workspace.
QCoro::Task<ToolExecResult> runGitReadOnly(QStringList arguments, QString workDir, GitLimits limits = {});
QCoro::Task<ToolExecResult> runGitReadOnlyOn(GitRepository repository, QStringList arguments, QString workDir,
                                             GitLimits limits = {}, LookLocks locks = LookLocks::taken);

}  // namespace qv
