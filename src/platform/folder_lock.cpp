#include "platform/folder_lock.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "platform/app_dirs.h"

#if defined(Q_OS_WIN)
#include <qt_windows.h>
#else
#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qv {

namespace {

enum class Kind { shared, alone };
enum class Took { held, none, busy };
// Each folder has two locks: its files' (held shared by a write there, alone by a
// change of the repository there) and its tree's (held shared by a change at or
// below it, alone by a move or removal of the folder).
enum class Lock { files, tree };

// The folder as the system finds it (links resolved) where it exists.
QString realForm(const QString &folder)
{
    const QString real = QFileInfo(folder).canonicalFilePath();
    return QDir::cleanPath(QDir::fromNativeSeparators(real.isEmpty() ? folder : real));
}

QString keyOf(QString folder)
{
    folder = QDir::cleanPath(QDir::fromNativeSeparators(folder));
#if defined(Q_OS_WIN)
    folder = folder.toLower();
#endif
    return QString::fromLatin1(QCryptographicHash::hash(folder.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString lockPath(const QString &folder, Lock lock)
{
    static const QString locks = folderLocksFolder();
    if (locks.isEmpty()) return {};
    return QDir(locks).filePath(keyOf(folder) + (lock == Lock::files ? QStringLiteral(".lock") : QStringLiteral(".tree")));
}

// The lock is made when missing: a lock that one side skipped because it was not
// there yet would let the other side take it unopposed a moment later.
Took take(const QString &folder, Lock lock, Kind kind, FolderLocks &locks)
{
    const QString path = lockPath(folder, lock);
    if (path.isEmpty()) {
        const std::optional<QString> data = appSupportDir();
        locks.failed = data ? QDir::toNativeSeparators(QDir(*data).filePath(QStringLiteral("locks")))
                            : QStringLiteral("the client's lock folder");
        return Took::none;
    }
    const auto failed = [&] {
        locks.failed = QDir::toNativeSeparators(path);
        return Took::none;
    };
#if defined(Q_OS_WIN)
    const HANDLE h = ::CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16()),
                                   GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return failed();
    OVERLAPPED at{};
    const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (kind == Kind::alone ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    if (!::LockFileEx(h, flags, 0, 1, 0, &at)) {
        const DWORD error = ::GetLastError();
        ::CloseHandle(h);
        return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? Took::busy : failed();
    }
    locks.held.emplace_back(reinterpret_cast<std::intptr_t>(h));
#else
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_CREAT;
    // The lock folder is the client's own and made along with it: a missing one is
    // not made again here (a lock another holds in the one that went would not be seen).
    const int fd = ::open(QFile::encodeName(path).constData(), flags, 0600);
    if (fd < 0) return failed();
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return failed();
    }
    if (::flock(fd, (kind == Kind::alone ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        return error == EWOULDBLOCK ? Took::busy : failed();
    }
    locks.held.emplace_back(std::intptr_t(fd));
#endif
    return Took::held;
}

// The folder and each one above it, up to the top.
QStringList upFrom(QString folder)
{
    QStringList chain;
    for (;;) {
        chain << folder;
        const QString up = QFileInfo(folder).path();
        if (up == folder || up.isEmpty() || up == QLatin1String(".")) break;
        folder = up;
    }
    return chain;
}

}  // namespace

namespace {

// The folder of the locks in the client's own data folder, made for this user alone
// (never a temporary folder, where any tool may write); empty when it cannot be had.
QString makeLocksFolder()
{
    const std::optional<QString> data = appSupportDir();
    if (!data || data->isEmpty() || !QDir().mkpath(*data)) return {};
    const QString folder = QDir::cleanPath(QDir(*data).filePath(QStringLiteral("locks")));
#if defined(Q_OS_WIN)
    if (!QDir().mkpath(folder)) return {};
#else
    const QByteArray path = QFile::encodeName(folder);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return {};
    struct stat st{};
    if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return {};
    // One made by an earlier version with wider rights is narrowed.
    if ((st.st_mode & 077) && ::chmod(path.constData(), 0700) != 0) return {};
#endif
    return folder;
}

}  // namespace

QString folderLocksFolder()
{
    // Resolved once, at the first use (start-up): every lock of the process is in it.
    static const QString folder = makeLocksFolder();
    return folder;
}

FolderLock::FolderLock(std::intptr_t handle) : m_handle(handle) {}

FolderLock::FolderLock(FolderLock &&o) noexcept : m_handle(o.m_handle) { o.m_handle = -1; }

FolderLock::~FolderLock()
{
    if (m_handle == -1) return;
#if defined(Q_OS_WIN)
    ::CloseHandle(reinterpret_cast<HANDLE>(m_handle));  // the lock goes with the handle
#else
    ::close(int(m_handle));  // the lock goes with the last descriptor
#endif
}

QString folderLockPath(const QString &folder) { return lockPath(realForm(folder), Lock::files); }

FolderLocks takeChangeLock(const QString &folder)
{
    FolderLocks locks;
    const QString real = realForm(folder);
    // A lock that cannot be had refuses the change as one held by another does: git
    // never runs unlocked.
    const auto held = [&](const QString &f, Lock lock, Kind kind) {
        const Took took = take(f, lock, kind, locks);
        if (took == Took::busy) locks.busy = true;
        return took == Took::held;
    };
    bool ok = held(real, Lock::files, Kind::alone);
    const QStringList chain = upFrom(real);
    for (const QString &f : chain) ok = ok && held(f, Lock::tree, Kind::shared);
    // git writes in the work tree as well (a checkout): a write in each folder above.
    for (qsizetype i = 1; i < chain.size(); ++i) ok = ok && held(chain[i], Lock::files, Kind::shared);
    if (!ok) return FolderLocks{{}, locks.busy, locks.busy ? QString() : locks.failed};
    return locks;
}

FolderLocks takeTreeLock(const QString &folder)
{
    FolderLocks locks;
    if (take(realForm(folder), Lock::tree, Kind::alone, locks) == Took::busy) return FolderLocks{{}, true, {}};
    return locks;
}

QString folderTreeBusyText(const QString &where)
{
    return QStringLiteral("%1 was left as it is: git is changing the repository there in another call, or another call "
                          "is writing in it; try again once that call has ended")
        .arg(where);
}

QString folderBusyText(const QString &where)
{
    return QStringLiteral("%1 was left as it is: git is changing the repository there in another call (it reads what it "
                          "runs from these files); try again once that call has ended")
        .arg(where);
}

QString folderLockFailedText(const QString &lock)
{
    return QStringLiteral("refusing to run git: the lock that keeps this workspace's files as they are while git runs "
                          "cannot be taken (%1 is missing or is not a lock file of this client's), and git does not run "
                          "unlocked")
        .arg(lock);
}

FolderLocks takeWriteLocks(const QString &anchor, const QStringList &below)
{
    FolderLocks locks;
    const QString top = realForm(anchor);
    const QString folder = below.isEmpty() ? top : QDir::cleanPath(top + QLatin1Char('/') + below.join(QLatin1Char('/')));
    // The tree lock of each folder too: the folder the write lands in is neither moved
    // nor removed while it is under way (it would land wherever the folder went).
    for (const QString &f : upFrom(folder))
        for (const Lock lock : {Lock::files, Lock::tree})
            if (take(f, lock, Kind::shared, locks) == Took::busy) return FolderLocks{{}, true, {}};
    return locks;
}

}  // namespace qv
