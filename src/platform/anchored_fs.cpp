/*
 * Changes and reads files below an opened anchor folder by descriptor, one name at a time and
 * without following links, so a path swapped meanwhile is refused rather than followed. A change
 * takes its folder locks first, walks to the parent folder, passes the refusals for git folders
 * and for the client's own files, and only then touches the entry. The client's own paths are
 * shared process-wide behind a mutex and must be set before changes can be checked against them.
 * Failures surface as AnchoredFsError. The first part is built on every platform, the descriptor
 * part everywhere but Windows.
 */
#include "platform/anchored_fs.h"

#include <algorithm>

#include <QDir>
#include <QFileInfo>
#include <QtGlobal>
#include <mutex>
#include <optional>
#include <utility>

namespace qv {

// Turns a busy lock result into an exception, so a value that is returned was not busy. Callers
// keep it in a local for the whole change and take it before looking at the disk.
FolderLocks heldForWrite(const QString &anchor, const QStringList &rel, qsizetype folderSegments, const QString &where)
{
    // Callers pass rel.size() - 1, which is -1 for an empty rel; the clamp makes that an empty
    // list of segments. For rel {a, b, f} and 2 segments, the folders a and b are named to the
    // lock.
    FolderLocks locks = takeWriteLocks(anchor, rel.mid(0, std::max<qsizetype>(0, folderSegments)));
    if (locks.busy) throw AnchoredFsError(locks.byLook ? folderLookBusyText(where) : folderBusyText(where));
    return locks;
}

// The counterpart of heldForWrite for a folder that is removed or moved whole, where the change
// reaches everything below it.
FolderLocks heldAsTree(const QString &folder)
{
    FolderLocks locks = takeTreeLock(folder);
    if (locks.busy) throw AnchoredFsError(folderTreeBusyText(folder));
    return locks;
}

namespace {

// The mutex guards the list; setClientOwnPaths and clientOwnPaths both lock it, and nothing else
// touches the list.
struct OwnPaths {
    std::mutex mutex;
    QList<ClientOwnPath> resolved;
};

OwnPaths &ownPaths()
{
    // Made at the first call, which the language guards against concurrent first calls, so no
    // order of static initialisation matters.
    static OwnPaths paths;
    return paths;
}

// The path with the links of its longest existing start resolved, the rest as written.
QString resolvedForm(const QString &path)
{
    // Names are cut off the end until the rest exists. With /a a link to /x and nothing at /a/b,
    // the path /a/b/c gives missing {b, c}, then the real /x, and so /x/b/c.
    QString at = QDir::cleanPath(path);
    QStringList missing;
    for (;;) {
        const QString real = QFileInfo(at).canonicalFilePath();
        if (!real.isEmpty()) {
            QString out = real;
            for (const QString &name : missing) out = out == u'/' ? u'/' + name : out + u'/' + name;
            return out;
        }
        const qsizetype slash = at.lastIndexOf(u'/');
        // Nothing on the way could be resolved, not even the root: the cleaned path is returned as
        // written.
        if (slash < 0 || at == u'/') return QDir::cleanPath(path);
        // Prepending keeps the cut names in path order, since they are found from the last one
        // backwards.
        missing.prepend(at.mid(slash + 1));
        at = slash == 0 ? QStringLiteral("/") : at.left(slash);
    }
}

// Strictly below: a folder is not within itself. The added slash keeps /a/bc from counting as
// inside /a/b, and the root is handled apart because adding a slash to it would give two.
bool isWithin(const QString &path, const QString &folder)
{
    return folder == u'/' ? path.size() > 1 && path.startsWith(u'/') : path.startsWith(folder + u'/');
}

}  // namespace

// Replaces the whole earlier list. Relative and empty paths are dropped, and links are resolved
// now, so a link changed later is not noticed until the next call.
void setClientOwnPaths(const QList<ClientOwnPath> &paths)
{
    QList<ClientOwnPath> resolved;
    const auto add = [&resolved](const QString &path, bool whole) {
        if (path.isEmpty() || !QDir::isAbsolutePath(path)) return;
        for (ClientOwnPath &known : resolved) {
            if (known.path == path) {
                // A path given twice is kept once, and the wider protection wins whatever the
                // order.
                known.wholeFolder = known.wholeFolder || whole;
                return;
            }
        }
        resolved.append({path, whole});
    };
    for (const ClientOwnPath &own : paths) {
        if (own.path.isEmpty() || !QDir::isAbsolutePath(own.path)) continue;
        const QString clean = QDir::cleanPath(own.path);
        // The entry itself (its folder resolved), then what it leads to when it is a link.
        const QFileInfo info(clean);
        const QString folder = resolvedForm(info.path());
        // Both forms are kept because a change can hit either: replacing the link itself, or
        // writing to the file it leads to. When no link is involved the two are equal and add
        // merges them.
        add(folder == u'/' ? u'/' + info.fileName() : folder + u'/' + info.fileName(), own.wholeFolder);
        add(resolvedForm(clean), own.wholeFolder);
    }
    OwnPaths &own = ownPaths();
    // The paths were resolved on disk before this point, so the lock is held only for the swap.
    const std::lock_guard lock(own.mutex);
    own.resolved = std::move(resolved);
}

// Returns a copy, so callers can go through the list without holding the mutex.
QList<ClientOwnPath> clientOwnPaths()
{
    OwnPaths &own = ownPaths();
    const std::lock_guard lock(own.mutex);
    return own.resolved;
}

namespace {

// What a change reaches of the entry it names.
enum class OwnReach {
    Entry,   // the entry itself, whatever it is or holds (a write, a move, a removal)
    NewFolder,  // a folder made where nothing was: only the own entry itself or a place inside an own folder
};

// Whether a change of the entry at `target` (a resolved path) changes a file of the client's own.
std::optional<QString> clientOwnReached(const QString &target, OwnReach reach = OwnReach::Entry)
{
    for (const ClientOwnPath &own : clientOwnPaths()) {
        // The own entry itself is matched for both kinds of reach; places below it count only when
        // the whole folder was declared as the client's own.
        if (target == own.path || (own.wholeFolder && isWithin(target, own.path))) return own.path;
        // Moving or removing a folder above an own file would take that file along: with /h/q/s as
        // an own path, a change of the entry /h/q is refused. A new folder replaces nothing, so it
        // skips this test.
        if (reach == OwnReach::Entry && isWithin(own.path, target)) return own.path;
    }
    return std::nullopt;
}

[[noreturn]] void refuseClientOwn(const QString &where, const QString &own)
{
    throw AnchoredFsError(QStringLiteral("refusing to change %1: %2 is one of Quorvane's own files (its program, "
                                         "helpers, locks, settings and data), which no tool changes")
                              .arg(where, own));
}

}  // namespace

#ifdef Q_OS_WIN
// Works on the path text here: separators are turned to forward slashes and the path is cleaned,
// so that it compares with the stored form.
void refuseClientOwnEntry(const AnchoredDir &folder, const QString &name)
{
    const QString target = QDir::cleanPath(QDir::fromNativeSeparators(folder.path()) + u'/' + name);
    if (const auto own = clientOwnReached(target)) refuseClientOwn(target, *own);
}
#endif

// The rule is the same on every platform, so a name that only Windows would read as .git is
// refused elsewhere too. For example ".GIT. " is trimmed to ".GIT" and matches, while ".gitignore"
// does not.
bool isGitFolderName(const QString &segment)
{
    QString name = segment;
    // Windows drops trailing dots and spaces from a name.
    while (name.endsWith(u'.') || name.endsWith(u' ')) name.chop(1);
    return name.compare(QLatin1String(".git"), Qt::CaseInsensitive) == 0;
}

// Decides by content, so a bare repository with any name is recognised. HEAD and the three parts
// count one point each, and two points make a git folder; kindOf is asked about as few names as
// the answer needs.
bool looksLikeGitFolder(const std::function<NodeKind(const char *name)> &kindOf, GitFolderLook look)
{
    // git takes no folder without HEAD for a git folder; one that gets a new entry may
    // be getting its HEAD, or the part it lacks.
    const bool head = kindOf("HEAD") == NodeKind::File;
    // A folder merely passed through needs HEAD, which settles ordinary folders with one look-up.
    if (!head && look == GitFolderLook::Passed) return false;
    int found = head ? 1 : 0;
    // Besides the usual objects and refs, the commondir file marks the git folder of a linked
    // worktree, which has HEAD but keeps its objects elsewhere.
    const std::pair<const char *, NodeKind> parts[] = {
        {"objects", NodeKind::Dir}, {"refs", NodeKind::Dir}, {"commondir", NodeKind::File}};
    int left = 3;
    for (const auto &[name, kind] : parts) {
        // Stops once the parts left cannot reach two. Without HEAD, when objects and refs are both
        // absent, found is 0 and left is 1, so commondir is not looked up.
        if (found + left < 2) return false;
        --left;
        if (kindOf(name) == kind && ++found == 2) return true;
    }
    return false;
}

}  // namespace qv

#ifndef Q_OS_WIN

#include <QBuffer>
#include <QFile>
#include <QRandomGenerator>

#include <optional>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace {

// One open descriptor, closed when it goes.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    // Leaves -1 behind, so that the moved-from object closes nothing.
    Fd(Fd &&o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
    Fd &operator=(Fd &&o) noexcept
    {
        if (this != &o) {
            if (m_fd >= 0) ::close(m_fd);
            m_fd = std::exchange(o.m_fd, -1);
        }
        return *this;
    }
    int get() const { return m_fd; }
    // Gives the descriptor away: from here the caller must close it, and the destructor does
    // nothing.
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd = -1;
};

QString errnoText(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

// Builds the path for messages, locks and the own-file check, but not for opening anything. With
// base /w and rel {a, b}, a count of 1 gives /w/a; a count of 0 or -1 gives the base alone.
QString shown(const QString &base, const QStringList &rel, qsizetype count)
{
    QString p = base;
    for (qsizetype i = 0; i < count && i < rel.size(); ++i) p += u'/' + rel[i];
    return p;
}

// Callers pass errno by value, so later calls cannot change what is reported. ELOOP gets its own
// wording because an open with O_NOFOLLOW reports a link that way.
[[noreturn]] void fail(int err, const QString &what, const QString &where)
{
    if (err == ELOOP)
        throw AnchoredFsError(
            QStringLiteral("%1 failed: %2 is a link now (the path changed while it was in use)").arg(what, where));
    throw AnchoredFsError(QStringLiteral("%1 failed: %2: %3").arg(what, where, errnoText(err)));
}

// Keeps a walk below its anchor: an empty name, a dot name or one with a slash would let a single
// step stay, climb or cross several folders.
QByteArray nameBytes(const QString &segment)
{
    if (segment.isEmpty() || segment == u'.' || segment == QLatin1String("..") || segment.contains(u'/'))
        throw AnchoredFsError(QStringLiteral("not a plain name: %1").arg(segment));
    return QFile::encodeName(segment);
}

// O_NOFOLLOW covers only the last part of a path, which is enough because name is a single
// segment. On failure the caller reads errno, and an interrupted call is repeated.
int openDirAt(int dirFd, const QByteArray &name)
{
    int fd;
    do {
        fd = ::openat(dirFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Looks at the entry itself, so a link is reported as a link and never as what it points to.
NodeKind kindAt(int dirFd, const char *name)
{
    struct stat st {};
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return NodeKind::Missing;
    if (S_ISLNK(st.st_mode)) return NodeKind::Link;
    if (S_ISDIR(st.st_mode)) return NodeKind::Dir;
    if (S_ISREG(st.st_mode)) return NodeKind::File;
    return NodeKind::Other;
}

[[noreturn]] void refuseGitFolder(const QString &where)
{
    throw AnchoredFsError(QStringLiteral("refusing to change %1, which is or lies in a repository's git folder (its "
                                         "configuration and hooks name the programs git runs)")
                              .arg(where));
}

// A write that passes through the open folder is refused when it is a git folder.
void refuseGitFolder(int dirFd, const QString &where, GitFolderLook look = GitFolderLook::Passed)
{
    // The names are looked up through the open descriptor, so the folder judged is the one the
    // change will go through.
    if (looksLikeGitFolder([dirFd](const char *name) { return kindAt(dirFd, name); }, look)) refuseGitFolder(where);
}

// The folder's path as the system names the opened folder (every link resolved),
// or `shownPath` when it cannot tell.
QString openedPath(int dirFd, const QString &shownPath)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirFd);
    char buf[4096];
    const ssize_t n = ::readlink(link, buf, sizeof buf);
    // readlink adds no end mark and cuts silently, so a completely filled buffer may hold only
    // part of the path and is not used.
    if (n <= 0 || n >= ssize_t(sizeof buf) || buf[0] != '/') return QDir::cleanPath(shownPath);
    const QString path = QFile::decodeName(QByteArray(buf, n));
    // Linux adds this ending for a folder that was removed, so the text is no path of an existing
    // folder.
    if (path.endsWith(QLatin1String(" (deleted)"))) return QDir::cleanPath(shownPath);
    return path;
}

// A change of the entry `name` in the open folder is refused when it would change
// one of the client's own files.
void refuseClientOwnAt(int dirFd, const QString &folderShown, const QString &name, const QString &where,
                       OwnReach reach = OwnReach::Entry)
{
    // Own paths are stored with their links resolved, so the folder must be in the same form. The
    // path the caller shows may still lead through a link above the anchor.
    const QString folder = openedPath(dirFd, folderShown);
    if (const auto own = clientOwnReached(folder == u'/' ? u'/' + name : folder + u'/' + name, reach))
        refuseClientOwn(where, *own);
}

// The folder holding the last segment, reached one name at a time from the anchor,
// no link followed. Missing folders are made when `create`.
// Returns an invalid descriptor (errno ENOENT) when one is missing and not made.
Fd walkParents(int anchor, const QString &anchorPath, const QStringList &rel, qsizetype count, bool create,
               const QString &what, bool writing = false)
{
    // Works on a copy, so the caller keeps the anchor open; with a count of 0 this copy is the
    // result.
    Fd cur(::fcntl(anchor, F_DUPFD_CLOEXEC, 0));
    if (cur.get() < 0) fail(errno, what, anchorPath);
    // The anchor itself may be a git folder, or have become one, so it is checked before the first
    // step.
    if (writing) refuseGitFolder(cur.get(), anchorPath);
    for (qsizetype i = 0; i < count; ++i) {
        const QByteArray name = nameBytes(rel[i]);
        // The name is refused before the step, so a .git that does not exist yet is not made
        // either.
        if (writing && isGitFolderName(rel[i])) refuseGitFolder(shown(anchorPath, rel, i + 1));
        int next = openDirAt(cur.get(), name);
        if (next < 0 && errno == ENOENT && create) {
            if (writing) {
                // Making a folder here adds an entry, so the stricter look applies: a folder
                // holding only objects and commondir is already refused.
                refuseGitFolder(cur.get(), shown(anchorPath, rel, i), GitFolderLook::Receiving);
                refuseClientOwnAt(cur.get(), shown(anchorPath, rel, i), rel[i], shown(anchorPath, rel, i + 1),
                                  OwnReach::NewFolder);
            }
            // EEXIST means another process made the name in between. That is accepted, since the
            // open that follows still refuses a link or a file there.
            if (::mkdirat(cur.get(), name.constData(), 0777) != 0 && errno != EEXIST)
                fail(errno, what, shown(anchorPath, rel, i + 1));
            next = openDirAt(cur.get(), name);
        }
        if (next < 0) {
            if (errno == ENOENT && !create) return Fd();
            // Saved because the look-up below may overwrite errno. The look-up is needed because
            // opening a link with O_DIRECTORY can be reported as ENOTDIR, which would hide that
            // the path changed.
            const int err = errno;
            // A link (or a file) where a folder was: nothing below it is reached.
            struct stat st {};
            if (::fstatat(cur.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                fail(ELOOP, what, shown(anchorPath, rel, i + 1));
            fail(err, what, shown(anchorPath, rel, i + 1));
        }
        // The assignment closes the parent, so a long path does not pile up descriptors.
        cur = Fd(next);
        if (writing) refuseGitFolder(cur.get(), shown(anchorPath, rel, i + 1));
    }
    return cur;
}

// The entry a write names last (the file written, the entry removed or moved): never
// named as a git folder. (A folder removed or moved whole is looked into where it is
// opened; a file written or an empty folder removed is no git folder.)
void refuseGitEntry(const QString &name, const QString &where)
{
    if (isGitFolderName(name)) refuseGitFolder(where);
}

// Leaves errno set on failure; callers use it to tell a missing entry from a real error.
bool statAt(int dirFd, const QByteArray &name, struct stat &st)
{
    return ::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

NodeKind kindOf(const struct stat &st)
{
    if (S_ISLNK(st.st_mode)) return NodeKind::Link;
    if (S_ISDIR(st.st_mode)) return NodeKind::Dir;
    if (S_ISREG(st.st_mode)) return NodeKind::File;
    return NodeKind::Other;
}

// What a write from a device takes from it at a time.
constexpr qsizetype kWritePiece = 1 << 20;

void writeAll(int fd, const QByteArray &bytes, const QString &where)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        // write may take only part: of 10 bytes it may accept 4, and the next round offers the
        // other 6 from offset 4.
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno, QStringLiteral("write"), where);
        }
        // A write that takes nothing without an error would otherwise repeat without end.
        if (n == 0) fail(EIO, QStringLiteral("write"), where);
        done += n;
    }
}

// The names in the open folder ("." and ".." left out); none when it cannot be listed.
std::optional<QList<QByteArray>> namesIn(int dirFd)
{
    // fdopendir takes over the descriptor it gets, and closedir closes it. The copy keeps the
    // caller's dirFd open.
    const int listFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (listFd < 0) return std::nullopt;
    DIR *dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return std::nullopt;
    }
    ::rewinddir(dir);  // the copy shares its reading place with the folder's own descriptor
    // The names are collected before the caller acts on them, so removing entries cannot disturb
    // the listing.
    QList<QByteArray> names;
    while (const dirent *e = ::readdir(dir)) {
        const QByteArray n(e->d_name);
        if (n != "." && n != "..") names.append(n);
    }
    ::closedir(dir);
    return names;
}

// The first repository found inside the open folder, at any depth, links not
// followed: a folder holding a ".git" entry (a folder, a file or a link), or a
// folder that is a git folder itself. Its path, shown from `where`.
std::optional<QString> repositoryInside(int dirFd, const QString &where, int depth)
{
    if (depth > 512) return std::nullopt;  // too deep to be removed either
    const auto names = namesIn(dirFd);
    if (!names) return std::nullopt;
    // The folder's own names are checked before any subfolder is opened, so a repository at this
    // level is found without descending.
    for (const QByteArray &n : *names) {
        if (isGitFolderName(QFile::decodeName(n))) return where;
    }
    for (const QByteArray &n : *names) {
        if (kindAt(dirFd, n.constData()) != NodeKind::Dir) continue;
        const Fd sub(openDirAt(dirFd, n));
        if (sub.get() < 0) continue;
        const QString path = where + u'/' + QFile::decodeName(n);
        // Finds a repository without a .git entry, such as a bare one, by what the subfolder
        // holds.
        if (looksLikeGitFolder([&sub](const char *name) { return kindAt(sub.get(), name); }, GitFolderLook::Passed))
            return path;
        if (auto found = repositoryInside(sub.get(), path, depth + 1)) return found;
    }
    return std::nullopt;
}

// Everything inside the open folder, links removed as links; an entry named as a git
// folder is never removed. False when something stayed.
bool removeContents(int dirFd, int depth)
{
    if (depth > 512) return false;
    const auto names = namesIn(dirFd);
    if (!names) return false;
    bool ok = true;
    for (const QByteArray &n : *names) {
        if (isGitFolderName(QFile::decodeName(n))) {
            // The result is false from here on, but the other entries are still removed; the
            // folder itself stays because it is not empty.
            ok = false;
            continue;
        }
        // Removing without AT_REMOVEDIR is tried first, so files and links need no look-up. A
        // folder answers EISDIR on Linux and EPERM by POSIX, and only those two lead to the
        // descent below.
        if (::unlinkat(dirFd, n.constData(), 0) == 0 || errno == ENOENT) continue;
        if (errno != EISDIR && errno != EPERM) {
            ok = false;
            continue;
        }
        const int sub = openDirAt(dirFd, n);
        if (sub < 0) {
            // Swapped for a link or a file since: remove that entry itself.
            if (::unlinkat(dirFd, n.constData(), 0) != 0 && errno != ENOENT) ok = false;
            continue;
        }
        Fd subFd(sub);
        if (!removeContents(subFd.get(), depth + 1)) ok = false;
        // Works only on an empty folder, so whatever the recursion left behind also keeps its
        // folder.
        if (::unlinkat(dirFd, n.constData(), AT_REMOVEDIR) != 0 && errno != ENOENT) ok = false;
    }
    return ok;
}

QByteArray temporaryName(const QByteArray &name)
{
    // The cut keeps the result within the usual limit of 255 bytes: 1 + 100 + 4 + at most 13
    // base-36 digits of a 64-bit number make 118.
    return "." + name.left(100) + ".qv-" + QByteArray::number(QRandomGenerator::system()->generate64(), 36);
}

}  // namespace

// The text is kept twice: as a standard string for what(), and as the QString it came from.
AnchoredFsError::AnchoredFsError(const QString &message) : std::runtime_error(message.toStdString()), m_message(message)
{
}

void refuseClientOwnEntry(const AnchoredDir &folder, const QString &name)
{
    refuseClientOwnAt(int(folder.handle()), folder.path(), name, shown(folder.path(), {name}, 1));
}

AnchoredDir::AnchoredDir(const QString &folder) : m_path(folder)
{
    // Links are followed here, and only here: the caller's folder may well lie behind one.
    // Afterwards the descriptor stands for the folder, so renaming or replacing its path does not
    // redirect later calls.
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail(errno, QStringLiteral("open"), folder);
    m_handle = fd;
}

// Takes over an already opened handle, which the destructor closes.
AnchoredDir::AnchoredDir(QString path, std::intptr_t handle) : m_path(std::move(path)), m_handle(handle) {}

AnchoredDir::~AnchoredDir()
{
    if (m_handle >= 0) ::close(int(m_handle));
}

AnchoredDir AnchoredDir::folder(const QStringList &rel) const
{
    const QString where = shown(m_path, rel, rel.size());
    // The count covers the last segment too, so the folder itself is opened and not just its
    // parent. An empty rel gives a second, independent handle to the same folder.
    Fd fd = walkParents(int(m_handle), m_path, rel, rel.size(), false, QStringLiteral("open"));
    if (fd.get() < 0) fail(ENOENT, QStringLiteral("open"), where);
    return AnchoredDir(where, fd.release());
}

// Links are listed as links. The order is the one the system returns, not sorted.
QList<FolderEntry> AnchoredDir::entries() const
{
    const int fd = ::fcntl(int(m_handle), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) fail(errno, QStringLiteral("list"), m_path);
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        const int err = errno;
        ::close(fd);
        fail(err, QStringLiteral("list"), m_path);
    }
    ::rewinddir(dir);  // the copy shares its reading place with the original
    QList<FolderEntry> out;
    while (const dirent *e = ::readdir(dir)) {
        const QByteArray name(e->d_name);
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (!statAt(::dirfd(dir), name, st)) continue;  // gone since
        out.append({QFile::decodeName(name), kindOf(st)});
    }
    ::closedir(dir);
    return out;
}

// The kernel resolves self to whichever process uses the path, so it holds only where this
// descriptor is open under the same number. The descriptor is close-on-exec, so a started program
// no longer has it.
QString AnchoredDir::programPath() const { return QStringLiteral("/proc/self/fd/%1").arg(m_handle); }

AnchoredDir::AnchoredDir(AnchoredDir &&o) noexcept : m_path(std::move(o.m_path)), m_handle(std::exchange(o.m_handle, -1))
{
}

AnchoredDir &AnchoredDir::operator=(AnchoredDir &&o) noexcept
{
    if (this != &o) {
        if (m_handle >= 0) ::close(int(m_handle));
        m_path = std::move(o.m_path);
        m_handle = std::exchange(o.m_handle, -1);
    }
    return *this;
}

NodeInfo AnchoredDir::info(const QStringList &rel) const
{
    if (rel.isEmpty()) return {NodeKind::Dir, 0};
    const Fd parent = walkParents(int(m_handle), m_path, rel, rel.size() - 1, false, QStringLiteral("look-up"));
    // A missing folder on the way gives the same default result as a missing entry, while a link
    // or a file in its place has already thrown in walkParents.
    if (parent.get() < 0) return {};
    struct stat st {};
    if (!statAt(parent.get(), nameBytes(rel.last()), st)) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        fail(errno, QStringLiteral("look-up"), shown(m_path, rel, rel.size()));
    }
    return {kindOf(st), qint64(st.st_size)};
}

QByteArray AnchoredDir::readFile(const QStringList &rel, qint64 maxBytes) const
{
    const QString where = shown(m_path, rel, rel.size());
    if (rel.isEmpty()) fail(EISDIR, QStringLiteral("read"), where);
    const Fd parent = walkParents(int(m_handle), m_path, rel, rel.size() - 1, false, QStringLiteral("read"));
    if (parent.get() < 0) fail(ENOENT, QStringLiteral("read"), where);
    // O_NONBLOCK keeps the open from waiting on a pipe without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. The type can then be checked on the open file
    // itself.
    const Fd fd(::openat(parent.get(), nameBytes(rel.last()).constData(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) fail(errno, QStringLiteral("read"), where);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail(errno, QStringLiteral("read"), where);
    if (!S_ISREG(st.st_mode))
        throw AnchoredFsError(QStringLiteral("read failed: %1 is not a regular file").arg(where));
    if (st.st_size > maxBytes) throw AnchoredFsError(QStringLiteral("read failed: %1 is too large").arg(where));
    QByteArray out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno, QStringLiteral("read"), where);
        }
        if (n == 0) break;
        out.append(buf, n);
        // Checked again because the file may grow after its size was read. With maxBytes 10, a
        // file of 10 bytes is returned and one of 11 is refused.
        if (out.size() > maxBytes) throw AnchoredFsError(QStringLiteral("read failed: %1 is too large").arg(where));
    }
    return out;
}

WriteOutcome AnchoredDir::writeFile(const QStringList &rel, const QByteArray &bytes) const
{
    QBuffer source;
    source.setData(bytes);
    source.open(QIODevice::ReadOnly);
    return writeFile(rel, source);
}

// The content goes to a temporary file in the same folder, which then takes the name in one step.
// A reader sees the old file or the new one, never a half-written one, and a failure leaves the
// old file in place.
WriteOutcome AnchoredDir::writeFile(const QStringList &rel, QIODevice &source) const
{
    const QString where = shown(m_path, rel, rel.size());
    const FolderLocks locks = heldForWrite(m_path, rel, rel.size() - 1, where);
    const QString what = QStringLiteral("write");
    if (rel.isEmpty()) fail(EISDIR, what, where);
    const Fd parent = walkParents(int(m_handle), m_path, rel, rel.size() - 1, true, what, true);
    refuseGitEntry(rel.last(), where);
    // walkParents looked at the folder as one passed through. Here it receives an entry, so a
    // folder with objects and refs but no HEAD is refused too, as this write might supply the
    // HEAD.
    refuseGitFolder(parent.get(), shown(m_path, rel, rel.size() - 1), GitFolderLook::Receiving);
    refuseClientOwnAt(parent.get(), shown(m_path, rel, rel.size() - 1), rel.last(), where);
    const QByteArray name = nameBytes(rel.last());

    WriteOutcome outcome;
    struct stat old {};
    if (statAt(parent.get(), name, old)) {
        if (S_ISLNK(old.st_mode)) fail(ELOOP, what, where);
        if (S_ISDIR(old.st_mode)) fail(EISDIR, what, where);
        if (!S_ISREG(old.st_mode)) throw AnchoredFsError(QStringLiteral("%1 is not a regular file").arg(where));
        outcome.existed = true;
        outcome.oldSize = qint64(old.st_size);
    } else if (errno != ENOENT) {
        fail(errno, what, where);
    }

    QByteArray tmp;
    Fd fd;
    for (int attempt = 0; attempt < 16 && fd.get() < 0; ++attempt) {
        tmp = temporaryName(name);
        // O_EXCL guarantees a new file. When an old file is replaced, the copy starts readable by
        // its owner only, so content from a private file is not exposed before the old permissions
        // are set; a new file gets 0666 less the umask.
        fd = Fd(::openat(parent.get(), tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         outcome.existed ? 0600 : 0666));
        if (fd.get() < 0 && errno != EEXIST) fail(errno, what, where);
    }
    if (fd.get() < 0) fail(EEXIST, what, where);
    try {
        // One piece of 1 MiB is reused, so memory use does not grow with the size of the source.
        QByteArray piece(kWritePiece, Qt::Uninitialized);
        for (;;) {
            const qint64 n = source.read(piece.data(), piece.size());
            if (n < 0)
                throw AnchoredFsError(QStringLiteral("write failed: %1: what was to be written could not be read (%2)")
                                          .arg(where, source.errorString()));
            if (n == 0) break;
            writeAll(fd.get(), QByteArray::fromRawData(piece.constData(), qsizetype(n)), where);
        }
        if (outcome.existed) {
            // The owner is kept where this user may keep it; the permissions always.
            if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0) { /* another owner: the file becomes ours */ }
            // Comes after the change of owner, which can clear the set-user and set-group bits.
            // The mask drops the file type: 0100644 becomes 0644.
            if (::fchmod(fd.get(), old.st_mode & 07777) != 0) fail(errno, what, where);
        }
        // The data must be on disk before the rename, or a crash could leave the name pointing to
        // an incomplete file.
        if (::fsync(fd.get()) != 0) fail(errno, what, where);
        // Released first, so that Fd does not close the number a second time. A close can still
        // report a failed write, and here the old file has not been replaced yet.
        if (::close(fd.release()) != 0) fail(errno, what, where);
        if (::renameat(parent.get(), tmp.constData(), parent.get(), name.constData()) != 0) fail(errno, what, where);
    } catch (...) {
        ::unlinkat(parent.get(), tmp.constData(), 0);
        throw;
    }
    return outcome;
}

void AnchoredDir::makeFolders(const QStringList &rel) const
{
    const FolderLocks locks = heldForWrite(m_path, rel, rel.size(), shown(m_path, rel, rel.size()));
    // Folders that exist are passed through unchanged. If a later segment fails, the ones already
    // made stay.
    walkParents(int(m_handle), m_path, rel, rel.size(), true, QStringLiteral("making folders"), true);
}

void AnchoredDir::removeEntry(const QStringList &rel) const
{
    const QString where = shown(m_path, rel, rel.size());
    const FolderLocks locks = heldForWrite(m_path, rel, rel.size() - 1, where);
    if (rel.isEmpty()) fail(EBUSY, QStringLiteral("delete"), where);
    const Fd parent = walkParents(int(m_handle), m_path, rel, rel.size() - 1, false, QStringLiteral("delete"), true);
    if (parent.get() < 0) fail(ENOENT, QStringLiteral("delete"), where);
    refuseGitEntry(rel.last(), where);
    refuseClientOwnAt(parent.get(), shown(m_path, rel, rel.size() - 1), rel.last(), where);
    const QByteArray name = nameBytes(rel.last());
    if (::unlinkat(parent.get(), name.constData(), 0) == 0) return;
    // Removes an empty folder only; one with content fails and is left as it is, which is what
    // removeTree is for.
    if (errno == EISDIR && ::unlinkat(parent.get(), name.constData(), AT_REMOVEDIR) == 0) return;
    fail(errno, QStringLiteral("delete"), where);
}

void AnchoredDir::removeTree(const QStringList &rel) const
{
    const QString where = shown(m_path, rel, rel.size());
    const FolderLocks locks = heldForWrite(m_path, rel, rel.size() - 1, where);
    if (rel.isEmpty()) fail(EBUSY, QStringLiteral("delete"), where);
    const Fd parent = walkParents(int(m_handle), m_path, rel, rel.size() - 1, false, QStringLiteral("delete"), true);
    if (parent.get() < 0) fail(ENOENT, QStringLiteral("delete"), where);
    refuseGitEntry(rel.last(), where);
    refuseClientOwnAt(parent.get(), shown(m_path, rel, rel.size() - 1), rel.last(), where);
    const QByteArray name = nameBytes(rel.last());
    // A file or a link is done here: a link goes as a link, and what it points to is untouched.
    if (::unlinkat(parent.get(), name.constData(), 0) == 0) return;
    if (errno != EISDIR && errno != EPERM) fail(errno, QStringLiteral("delete"), where);
    const int sub = openDirAt(parent.get(), name);
    if (sub < 0) {
        if (::unlinkat(parent.get(), name.constData(), 0) == 0) return;
        fail(errno, QStringLiteral("delete"), where);
    }
    const Fd subFd(sub);
    // Taken before looking inside, and held through the search and the removal.
    const FolderLocks tree = heldAsTree(where);
    refuseGitFolder(subFd.get(), where);
    // A repository inside goes with its history: nothing of the folder is removed.
    if (const auto repository = repositoryInside(subFd.get(), where, 0))
        throw AnchoredFsError(QStringLiteral("refusing to delete %1: it holds the repository %2, and no tool removes a "
                                             "repository's git folder (its history may exist nowhere else)")
                                  .arg(where, *repository));
    // Starts only after the whole tree was searched for repositories, since nothing removed here
    // can be brought back.
    const bool ok = removeContents(subFd.get(), 0);
    // If something stayed, the folder itself is not tried. The exception then means a partial
    // removal, not an untouched folder.
    if (!ok || ::unlinkat(parent.get(), name.constData(), AT_REMOVEDIR) != 0)
        throw AnchoredFsError(QStringLiteral("could not remove everything inside %1").arg(where));
}

void AnchoredDir::rename(const AnchoredDir &from, const QStringList &fromRel, const AnchoredDir &to,
                         const QStringList &toRel, bool replace)
{
    const QString what = QStringLiteral("move");
    const QString fromWhere = shown(from.m_path, fromRel, fromRel.size());
    const QString toWhere = shown(to.m_path, toRel, toRel.size());
    // Both ends are locked before anything is checked, because the move changes the source's
    // folder as well as the target's.
    const FolderLocks fromLocks = heldForWrite(from.m_path, fromRel, fromRel.size() - 1, fromWhere);
    const FolderLocks toLocks = heldForWrite(to.m_path, toRel, toRel.size() - 1, toWhere);
    if (fromRel.isEmpty()) fail(EBUSY, what, fromWhere);
    if (toRel.isEmpty()) fail(EBUSY, what, toWhere);
    const Fd fromParent = walkParents(int(from.m_handle), from.m_path, fromRel, fromRel.size() - 1, false, what, true);
    if (fromParent.get() < 0) fail(ENOENT, what, fromWhere);
    refuseGitEntry(fromRel.last(), fromWhere);
    refuseClientOwnAt(fromParent.get(), shown(from.m_path, fromRel, fromRel.size() - 1), fromRel.last(), fromWhere);
    // Declared outside the block, so the tree locks last until the move is done and not only while
    // the folder is inspected.
    std::optional<FolderLocks> fromTree;
    std::optional<FolderLocks> toTree;
    // Opens only if the source is a folder; a file or a link needs no tree lock and no search for
    // repositories.
    if (const int moved = openDirAt(fromParent.get(), nameBytes(fromRel.last())); moved >= 0) {
        const Fd movedFd(moved);
        fromTree.emplace(heldAsTree(fromWhere));
        toTree.emplace(heldAsTree(toWhere));
        refuseGitFolder(movedFd.get(), fromWhere);
        // A repository inside moves without its ties: its work tree's .git file, a
        // submodule's recorded place and a worktree's gitdir name the old place.
        if (const auto repository = repositoryInside(movedFd.get(), fromWhere, 0))
            throw AnchoredFsError(QStringLiteral("refusing to move %1: it holds the repository %2, which git ties to "
                                                 "where it is")
                                      .arg(fromWhere, *repository));
    }
    // Missing target folders are made only now, so a move refused because of its source leaves no
    // new folders behind.
    const Fd toParent = walkParents(int(to.m_handle), to.m_path, toRel, toRel.size() - 1, true, what, true);
    refuseGitEntry(toRel.last(), toWhere);
    refuseGitFolder(toParent.get(), shown(to.m_path, toRel, toRel.size() - 1), GitFolderLook::Receiving);
    refuseClientOwnAt(toParent.get(), shown(to.m_path, toRel, toRel.size() - 1), toRel.last(), toWhere);
    const QByteArray fromName = nameBytes(fromRel.last());
    const QByteArray toName = nameBytes(toRel.last());
    if (!replace) {
        // With this flag the kernel checks for an existing target and moves in one step.
        if (::renameat2(fromParent.get(), fromName.constData(), toParent.get(), toName.constData(), RENAME_NOREPLACE)
            == 0)
            return;
        // EINVAL and ENOSYS mean that the filesystem or the kernel does not offer the flag; the
        // look-up below then makes the check. An EEXIST is reported with the target's path, as
        // that is the place in the way.
        if (errno != EINVAL && errno != ENOSYS) fail(errno, what, errno == EEXIST ? toWhere : fromWhere);
        struct stat st {};
        if (statAt(toParent.get(), toName, st)) fail(EEXIST, what, toWhere);
    }
    // An existing file at the target is replaced in one step. Nothing is copied, so a move to
    // another filesystem fails with the system's error.
    if (::renameat(fromParent.get(), fromName.constData(), toParent.get(), toName.constData()) != 0)
        fail(errno, what, fromWhere);
}

}  // namespace qv

#endif
