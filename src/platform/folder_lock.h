#pragma once
// Locks that keep the files of a folder as they are while git reads what it will
// run from them. A git change holds the lock of its workspace's files alone, from
// its check of the configuration and hooks git will read until git has ended, and
// the tree lock of that folder and of each one above it shared (it writes in the
// work tree too, so it also holds the files' lock of each folder above, shared). Every
// write of the file tools (and every database client run) holds, shared, both locks of
// the folder it writes in and of each one above it, for as long as it is under way; a
// move or removal of a folder holds that folder's tree lock alone. So nothing lands in
// the workspace between the check and git's run, the workspace is not moved away or
// swapped meanwhile, and no folder is moved or removed while a write under it is under
// way (a write already begun never lands where its folder went), whether the other
// call comes from this client or another one of the user's. A look of git (a call
// that only reads) holds, from its listing of the configuration until git has ended,
// the locks a write would hold in the folder of each file that configuration is read
// from (or may be), shared, and marks that folder as read: no write lands in it and
// no change or move meets it meanwhile, while looks run side by side and a write
// elsewhere never meets one. The
// locks are files in a folder of the client's own (in its data folder, for this
// user alone), two per folder, named by a hash of the folder's path with its links
// resolved; none is ever waited for. A change whose lock cannot be had (the lock
// folder gone, something else where a lock file should be) does not run.

#include <QList>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace qv {

class FolderLock {
public:
    explicit FolderLock(std::intptr_t handle);
    FolderLock(FolderLock &&) noexcept;
    FolderLock &operator=(FolderLock &&) = delete;
    FolderLock(const FolderLock &) = delete;
    FolderLock &operator=(const FolderLock &) = delete;
    ~FolderLock();

private:
    std::intptr_t m_handle = -1;
};

struct FolderLocks {
    std::vector<FolderLock> held;
    // Another holds a lock that this one cannot share: nothing is held.
    bool busy = false;
    // A lock that could not be had (the path of its file, or of the lock folder):
    // for a change or a look, nothing is held; a write goes on without it (no change
    // or look can hold it).
    QString failed;
    // busy: what holds it is a look of git that reads its settings there.
    bool byLook = false;
};

// A git change's locks for the workspace `folder`.
FolderLocks takeChangeLock(const QString &folder);
// A look's locks for `folder`, where a file git reads its configuration from lies
// (or may come to lie).
FolderLocks takeLookLocks(const QString &folder);
// A change's lock of the repository whose git folder (or common git folder) is
// `gitFolder`, held alone: no look at that repository from another workspace runs
// meanwhile.
FolderLocks takeRepositoryLock(const QString &gitFolder);
// A move or removal of the folder `folder`.
FolderLocks takeTreeLock(const QString &folder);
// A write's locks: `anchor` is the folder the write starts from, `below` the
// folders from there to the one it writes in.
FolderLocks takeWriteLocks(const QString &anchor, const QStringList &below);
// What a write refused for a lock says.
QString folderBusyText(const QString &where);
// What a write refused for a look of git says.
QString folderLookBusyText(const QString &where);
// What a move or removal of a folder refused for its tree lock says.
QString folderTreeBusyText(const QString &where);
// What a change refused for a lock it cannot have says.
QString folderLockFailedText(const QString &lock);
// The folder of the locks: "locks" in the client's data folder (appSupportDir),
// made at the first call for this user alone (0700) and named the same for the
// whole process; empty when it cannot be had (then no change runs).
QString folderLocksFolder();
// Where the lock of `folder` lives (empty when the lock folder cannot be had).
QString folderLockPath(const QString &folder);

}  // namespace qv
