#pragma once
// Locks that keep the files of a folder as they are while git reads what it will
// run from them. A git change holds the lock of its workspace alone, from its check
// of the configuration and hooks git will read until git has ended. Every write of
// the file tools holds, shared, the lock of each folder from the one it writes in up
// to the top whose lock a change has made, and always its anchor's (the
// workspace). So no write lands between the check and git's run, whether it comes
// from this client or another one of the user's. The locks are files in the user's
// own runtime folder, one per folder, named by a hash of the folder's path.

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
};

// A git change's lock on `folder` (an absolute path with its links resolved).
FolderLocks takeChangeLock(const QString &folder);
// A write's locks: `anchor` is the folder the write starts from (its lock is made
// when missing), `below` the folders from there to the one it writes in.
FolderLocks takeWriteLocks(const QString &anchor, const QStringList &below);
// What a write refused for a lock says.
QString folderBusyText(const QString &where);
// Where the lock of `folder` lives (empty when the runtime folder cannot be had).
QString folderLockPath(const QString &folder);

}  // namespace qv
