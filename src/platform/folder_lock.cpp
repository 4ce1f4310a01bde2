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
// Beside its files' lock, the lock file of a folder carries two marks (byte ranges
// of their own, apart from that lock), each held shared: a write under way in the
// folder itself, and a look of git that reads a configuration file there. Each side
// sets its own mark, then tests for the other's without taking it, so two of a kind
// never meet each other and, of a write and a look that begin together, at least
// one sees the other.
enum class Mark { none, writing, looking };
// Each folder has two locks: its files' (held shared by a write or a look there,
// alone by a change of the repository there) and its tree's (held shared by a
// change, a write or a look at or below it, alone by a move or removal of the
// folder).
enum class Lock { files, tree };

// The folder as the system finds it: links resolved as far as it exists, the rest
// (folders not made yet) named below that, as a write that makes them names them.
QString realForm(const QString &folder)
{
    QString rest;
    QString at = QDir::cleanPath(QDir::fromNativeSeparators(folder));
    for (;;) {
        const QString real = QFileInfo(at).canonicalFilePath();
        if (!real.isEmpty()) return QDir::cleanPath(QDir::fromNativeSeparators(real) + rest);
        const QString up = QFileInfo(at).path();
        if (up == at || up.isEmpty() || up == QLatin1String(".")) break;
        rest.prepend(QLatin1Char('/') + QFileInfo(at).fileName());
        at = up;
    }
    return QDir::cleanPath(QDir::fromNativeSeparators(folder));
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

// Sets `mark` on the open lock and tests for the other kind's: busy when another
// holds it (or, on Windows, tests for it at the same moment).
#if defined(Q_OS_WIN)
Took marked(HANDLE h, Mark mark)
{
    const DWORD mine = mark == Mark::writing ? 1 : 2;
    const DWORD theirs = mark == Mark::writing ? 2 : 1;
    OVERLAPPED own{};
    own.Offset = mine;
    if (!::LockFileEx(h, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &own)) return Took::none;
    OVERLAPPED other{};
    other.Offset = theirs;
    if (!::LockFileEx(h, LOCKFILE_FAIL_IMMEDIATELY | LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &other)) {
        const DWORD error = ::GetLastError();
        return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? Took::busy : Took::none;
    }
    ::UnlockFileEx(h, 0, 1, 0, &other);
    return Took::held;
}
#else
Took marked(int fd, Mark mark)
{
    const off_t mine = mark == Mark::writing ? 1 : 2;
    const off_t theirs = mark == Mark::writing ? 2 : 1;
    // Open file description locks: those of another description conflict, in this
    // process too.
    struct flock own{};
    own.l_type = F_RDLCK;
    own.l_whence = SEEK_SET;
    own.l_start = mine;
    own.l_len = 1;
    if (::fcntl(fd, F_OFD_SETLK, &own) != 0) return Took::none;
    struct flock other{};
    other.l_type = F_WRLCK;
    other.l_whence = SEEK_SET;
    other.l_start = theirs;
    other.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &other) != 0) return Took::none;
    return other.l_type == F_UNLCK ? Took::held : Took::busy;
}
#endif

// The lock is made when missing: a lock that one side skipped because it was not
// there yet would let the other side take it unopposed a moment later.
Took take(const QString &folder, Lock lock, Kind kind, FolderLocks &locks, Mark mark = Mark::none)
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
    if (mark != Mark::none) {
        const Took took = marked(h, mark);
        if (took != Took::held) {
            ::CloseHandle(h);
            if (took == Took::busy) locks.byLook = mark == Mark::writing;
            return took == Took::busy ? Took::busy : failed();
        }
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
    if (mark != Mark::none) {
        const Took took = marked(fd, mark);
        if (took != Took::held) {
            ::close(fd);
            if (took == Took::busy) locks.byLook = mark == Mark::writing;
            return took == Took::busy ? Took::busy : failed();
        }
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

QString folderLookBusyText(const QString &where)
{
    return QStringLiteral("%1 was left as it is: git is reading the repository's settings there in another call (what "
                          "it may run is named in files there); try again once that call has ended")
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
    // The folder written in is marked as such: no look of git reads a configuration
    // file of it meanwhile.
    for (const QString &f : upFrom(folder))
        for (const Lock lock : {Lock::files, Lock::tree}) {
            const Mark mark = f == folder && lock == Lock::files ? Mark::writing : Mark::none;
            if (take(f, lock, Kind::shared, locks, mark) == Took::busy) return FolderLocks{{}, true, {}, locks.byLook};
        }
    return locks;
}

FolderLocks takeLookLocks(const QString &folder)
{
    FolderLocks locks;
    const QString real = realForm(folder);
    // As a write's (no change or move meets it there or above), marked as a look; a
    // lock that cannot be had refuses the look as it refuses a change.
    for (const QString &f : upFrom(real))
        for (const Lock lock : {Lock::files, Lock::tree}) {
            const Took took = take(f, lock, Kind::shared, locks, f == real && lock == Lock::files ? Mark::looking : Mark::none);
            if (took == Took::busy) return FolderLocks{{}, true, {}};
            if (took == Took::none) return FolderLocks{{}, false, locks.failed};
        }
    return locks;
}

FolderLocks takeRepositoryLock(const QString &gitFolder)
{
    FolderLocks locks;
    const Took took = take(realForm(gitFolder), Lock::files, Kind::alone, locks);
    if (took == Took::busy) return FolderLocks{{}, true, {}};
    if (took == Took::none) return FolderLocks{{}, false, locks.failed};
    return locks;
}

}  // namespace qv
