// The Windows side of anchored_fs.h: every folder on the way is opened without
// following reparse points (links, junctions) and held open without delete
// sharing, so it cannot be renamed or replaced while the operation runs; the
// final path of the last handle is checked to lie where the anchor says.

#include "platform/anchored_fs.h"

#include <QtGlobal>

#ifdef Q_OS_WIN

#include "platform/paths.h"

#include <QBuffer>
#include <QRandomGenerator>

#include <optional>
#include <vector>
#include <windows.h>

namespace qv {

namespace {

// Sole owner of one Windows handle: it can be moved but not copied, so the handle is closed
// exactly once, when its last holder is destroyed or gets another one.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : m_h(h) {}
    ~Handle()
    {
        if (valid()) ::CloseHandle(m_h);
    }
    // Leaves the source invalid, so its destructor closes nothing. The vector in Chain relies on
    // this when it grows and moves its elements.
    Handle(Handle &&o) noexcept : m_h(std::exchange(o.m_h, INVALID_HANDLE_VALUE)) {}
    Handle &operator=(Handle &&o) noexcept
    {
        // Without this test, moving an object onto itself would close the handle and then keep the
        // closed value.
        if (this != &o) {
            if (valid()) ::CloseHandle(m_h);
            m_h = std::exchange(o.m_h, INVALID_HANDLE_VALUE);
        }
        return *this;
    }
    // CreateFileW reports failure as INVALID_HANDLE_VALUE, other calls as null; both count as
    // nothing to close.
    bool valid() const { return m_h != INVALID_HANDLE_VALUE && m_h != nullptr; }
    HANDLE get() const { return m_h; }

private:
    HANDLE m_h = INVALID_HANDLE_VALUE;
};

// The system's message for an error code, or "error N" when it has none. The message normally ends
// in a line break, which trimmed() takes off. The system allocates the buffer, so it goes back
// through LocalFree.
QString lastErrorText(DWORD err)
{
    wchar_t *buf = nullptr;
    ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, err, 0, reinterpret_cast<wchar_t *>(&buf), 0, nullptr);
    QString text = buf ? QString::fromWCharArray(buf).trimmed() : QStringLiteral("error %1").arg(err);
    if (buf) ::LocalFree(buf);
    return text;
}

// The default for err is evaluated where fail is called, so the failed system call must be the
// last one made before it. Where other calls come in between, or no system call failed, the caller
// passes the code itself.
[[noreturn]] void fail(const QString &what, const QString &where, DWORD err = ::GetLastError())
{
    throw AnchoredFsError(QStringLiteral("%1 failed: %2: %3").arg(what, where, lastErrorText(err)));
}

// For a reparse point met where a plain file or folder is needed. No system call failed there, so
// no error code is given.
[[noreturn]] void failLink(const QString &what, const QString &where)
{
    throw AnchoredFsError(
        QStringLiteral("%1 failed: %2 is a link now (the path changed while it was in use)").arg(what, where));
}

std::wstring wide(const QString &path) { return QString(QStringLiteral("\\\\?\\") + path).toStdWString(); }

// Appends the first count segments to base. With base "C:\", rel {a, b} and count 1 the result is
// "C:\a", without a doubled separator. A count of 0 or less gives base itself, which is what
// callers get for an empty rel when they pass rel.size() - 1; a count past the end is cut to the
// list.
QString joined(const QString &base, const QStringList &rel, qsizetype count)
{
    QString p = base;
    for (qsizetype i = 0; i < count && i < rel.size(); ++i) {
        if (!p.endsWith(u'\\')) p += u'\\';
        p += rel[i];
    }
    return p;
}

void checkName(const QString &segment)
{
    // A separator would smuggle in several steps as one segment, ".." would climb out of the
    // anchor, and a colon would name a drive or an alternate data stream of a file ("a.txt:x").
    if (segment.isEmpty() || segment == u'.' || segment == QLatin1String("..") || segment.contains(u'/')
        || segment.contains(u'\\') || segment.contains(u':'))
        throw AnchoredFsError(QStringLiteral("not a plain name: %1").arg(segment));
}

// Opens an entry itself (a reparse point is opened, never followed), sharing read
// and write but not delete, so it cannot be renamed or removed while held.
Handle openEntry(const QString &path, DWORD access)
{
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder at all. OPEN_EXISTING
    // means nothing is created here, so a missing entry comes back as an invalid handle with the
    // reason in GetLastError.
    return Handle(::CreateFileW(wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// Asks the open handle, not the path, so the answer is about the very object that was opened, even
// if the path names something else by now.
bool attributesOf(HANDLE h, BY_HANDLE_FILE_INFORMATION &info) { return ::GetFileInformationByHandle(h, &info) != 0; }

QString finalPathOf(HANDLE h)
{
    wchar_t buf[32768];
    const DWORD n = ::GetFinalPathNameByHandleW(h, buf, DWORD(std::size(buf)), FILE_NAME_NORMALIZED);
    // When the buffer is too small the call returns the size it needs, so n at or above the buffer
    // size means nothing usable was written.
    if (n == 0 || n >= std::size(buf)) return {};
    return paths::stripLongPrefix(QString::fromWCharArray(buf, int(n)), PathStyle::Windows);
}

// Refuses without looking at anything; the overload below decides first, by the folder's contents,
// and then ends here.
[[noreturn]] void refuseGitFolder(const QString &where)
{
    throw AnchoredFsError(QStringLiteral("refusing to change %1, which is or lies in a repository's git folder (its "
                                         "configuration and hooks name the programs git runs)")
                              .arg(where));
}

// A write that passes through the folder (held open on the way, so its path stays
// what it is) is refused when it is a git folder.
void refuseGitFolder(const QString &folder, const QString &where, GitFolderLook look = GitFolderLook::Passed)
{
    // Answers by name for looksLikeGitFolder. GetFileAttributesW describes a link itself, so a
    // link called "HEAD" is reported as a link and not as what it leads to.
    const auto kindOf = [&folder](const char *name) {
        const DWORD attrs = ::GetFileAttributesW(wide(folder + u'\\' + QLatin1String(name)).c_str());
        if (attrs == INVALID_FILE_ATTRIBUTES) return NodeKind::Missing;
        if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return NodeKind::Link;
        return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? NodeKind::Dir : NodeKind::File;
    };
    if (looksLikeGitFolder(kindOf, look)) refuseGitFolder(where);
}

// The entry a write names last: never a git folder, nor named as one.
void refuseGitEntry(const QString &path, const QString &name)
{
    // The name is tested first and needs no existing entry, so creating a ".git" is refused as
    // well. The contents are tested next, which catches a bare repository with an ordinary name. A
    // link is not looked into, because the operation would touch the link and not its target.
    if (isGitFolderName(name)) refuseGitFolder(path);
    const DWORD attrs = ::GetFileAttributesW(wide(path).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT))
        refuseGitFolder(path, path);
}

// The folders on the way, each held open; the last one is the folder holding the
// last segment. Missing folders are made when `create`; when one is missing and
// not made, the chain stops short (`complete` false).
struct Chain {
    // In order from the anchor downwards, the anchor itself not included. The handles close with
    // the Chain, so callers keep it in a local variable until their work is done.
    std::vector<Handle> held;
    // The path of the deepest folder reached; the anchor's own path when no segment was walked.
    QString folder;
    bool complete = true;
};

// Walks the first count segments one at a time, opening and checking each before the next. Callers
// pass rel.size() - 1 to reach the folder of the last segment, or rel.size() when the last segment
// is a folder to open or make. For {a, b, c.txt} and count 2 it holds anchor\a and anchor\a\b, and
// folder ends as anchor\a\b. With writing, the anchor and each folder passed are also checked for
// being a git folder.
Chain walkParents(const QString &anchorPath, HANDLE anchor, const QStringList &rel, qsizetype count, bool create,
                  const QString &what, bool writing = false)
{
    Chain chain;
    chain.folder = anchorPath;
    // Taken from the handle because the anchor may have been opened through a link. If C:\w is a
    // junction to D:\data, this is D:\data, and the comparison at the end has to be made with that
    // place.
    const QString anchorFinal = finalPathOf(anchor);
    if (writing) refuseGitFolder(anchorPath, anchorPath);
    for (qsizetype i = 0; i < count; ++i) {
        checkName(rel[i]);
        const QString next = joined(anchorPath, rel, i + 1);
        // Tested before the open, so a missing ".git" is not created on the way either.
        if (writing && isGitFolderName(rel[i])) refuseGitFolder(next);
        Handle h = openEntry(next, FILE_READ_ATTRIBUTES);
        if (!h.valid()) {
            // Saved at once, since the calls that follow may overwrite the last error.
            const DWORD err = ::GetLastError();
            if ((err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) && create) {
                // The current folder is about to get a new entry, so the stricter look applies:
                // two of the four git parts are enough to refuse.
                if (writing) refuseGitFolder(chain.folder, chain.folder, GitFolderLook::Receiving);
                // Another process may have made the folder since the failed open. That is
                // accepted, because the entry is opened again and goes through the same checks
                // below, so a link put there is still refused.
                if (!::CreateDirectoryW(wide(next).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
                    fail(what, next);
                h = openEntry(next, FILE_READ_ATTRIBUTES);
                if (!h.valid()) fail(what, next);
            } else if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
                // The caller decides what a missing folder means: info reports Missing, the others
                // throw. The final path is not compared in this case.
                chain.complete = false;
                return chain;
            } else {
                fail(what, next, err);
            }
        }
        BY_HANDLE_FILE_INFORMATION info{};
        if (!attributesOf(h.get(), info)) fail(what, next);
        // A junction carries the folder attribute too, so the link test has to come before the
        // folder test.
        if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) failLink(what, next);
        if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            throw AnchoredFsError(QStringLiteral("%1 failed: %2 is not a folder").arg(what, next));
        chain.held.push_back(std::move(h));
        chain.folder = next;
        if (writing) refuseGitFolder(next, next);
    }
    // What is held is where the anchor says: no link was taken on the way.
    if (!chain.held.empty()) {
        // Checking the deepest handle covers the whole way, since its final path contains all the
        // folders above it. With the anchor at D:\data and segments a and b, the handle must lie
        // at D:\data\a\b; if a had led to E:\x, the path would read E:\x\b and the call fails.
        const QString finalHeld = finalPathOf(chain.held.back().get());
        const QString expected = joined(anchorFinal, rel, count);
        if (anchorFinal.isEmpty() || !paths::equal(finalHeld, expected, PathStyle::Windows))
            failLink(what, chain.folder);
    }
    return chain;
}

// The kinds of a folder's entries by name, links not followed.
NodeKind entryKind(const QString &folder, const char *name)
{
    const DWORD attrs = ::GetFileAttributesW(wide(folder + u'\\' + QLatin1String(name)).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return NodeKind::Missing;
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return NodeKind::Link;
    return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? NodeKind::Dir : NodeKind::File;
}

// The first repository found inside the folder, at any depth, links not followed: a
// folder holding a ".git" entry (a folder, a file or a link), or a folder that is a
// git folder itself.
std::optional<QString> repositoryInside(const QString &folder, int depth)
{
    if (depth > 512) return std::nullopt;  // too deep to be removed either
    WIN32_FIND_DATAW data{};
    HANDLE find = ::FindFirstFileExW(wide(folder + QStringLiteral("\\*")).c_str(), FindExInfoBasic, &data,
                                     FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return std::nullopt;
    // The listing is gathered and the search closed before descending, so deep trees do not keep a
    // search handle open per level.
    QList<QPair<QString, DWORD>> entries;
    do {
        const QString name = QString::fromWCharArray(data.cFileName);
        if (name != u'.' && name != QLatin1String("..")) entries.append({name, data.dwFileAttributes});
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
    // All names of this folder are looked at before any subfolder is entered, so a folder with its
    // own ".git" is reported itself, even if sub\.git exists as well.
    for (const auto &entry : entries) {
        if (isGitFolderName(entry.first)) return folder;
    }
    for (const auto &[name, attrs] : entries) {
        if (!(attrs & FILE_ATTRIBUTE_DIRECTORY) || (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        const QString path = folder + u'\\' + name;
        // Catches a subfolder that is itself a git folder, such as a bare repository. The starting
        // folder is not tested this way here; removeTree and rename have already put it through
        // refuseGitEntry.
        if (looksLikeGitFolder([&path](const char *part) { return entryKind(path, part); }, GitFolderLook::Passed))
            return path;
        if (auto found = repositoryInside(path, depth + 1)) return found;
    }
    return std::nullopt;
}

// Empties the folder but leaves the folder itself to the caller. A failure sets ok to false and
// the work goes on with the next entry. Nothing sets ok back to true, so the caller starts with
// true and reads it once at the end.
void removeContents(const QString &folder, bool &ok, int depth)
{
    // The same bound as in repositoryInside, which stops looking at this depth because nothing
    // below is removed. Raising this one alone would let the removal go deeper than the search for
    // repositories.
    if (depth > 512) {
        ok = false;
        return;
    }
    WIN32_FIND_DATAW data{};
    HANDLE find = ::FindFirstFileExW(wide(folder + QStringLiteral("\\*")).c_str(), FindExInfoBasic, &data,
                                     FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
        ok = false;
        return;
    }
    // Names are collected first, so entries are not deleted while the search still runs, and no
    // open search handle stands in the way of removing the folder.
    QList<QPair<QString, DWORD>> entries;
    do {
        const QString name = QString::fromWCharArray(data.cFileName);
        if (name != u'.' && name != QLatin1String("..")) entries.append({name, data.dwFileAttributes});
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
    for (const auto &[name, attrs] : entries) {
        const QString path = folder + u'\\' + name;
        const std::wstring w = wide(path);
        // An entry named as a git folder is never removed.
        if (isGitFolderName(name)) {
            // repositoryInside found no such entry before the removal began, so this one appeared
            // since. It stays, and the caller reports that not everything was removed.
            ok = false;
            continue;
        }
        // A junction or folder link needs RemoveDirectoryW, a file link DeleteFileW; the folder
        // attribute of the link tells which.
        if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
            // The link itself goes; its target is never entered.
            const bool gone = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(w.c_str()) : ::DeleteFileW(w.c_str());
            if (!gone) ok = false;
            continue;
        }
        if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
            {
                // The listing may be out of date, so the entry is opened and looked at again
                // before it is entered. The inner block closes the handle before the folder is
                // removed below, as an open handle can keep a deleted folder's name in place.
                Handle h = openEntry(path, FILE_READ_ATTRIBUTES);
                BY_HANDLE_FILE_INFORMATION info{};
                if (!h.valid() || !attributesOf(h.get(), info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                    // Swapped since it was listed: remove the entry itself, never what it points at.
                    if (!::RemoveDirectoryW(w.c_str()) && !::DeleteFileW(w.c_str())) ok = false;
                    continue;
                }
                removeContents(path, ok, depth + 1);
            }
            if (!::RemoveDirectoryW(w.c_str())) ok = false;
            continue;
        }
        // DeleteFileW refuses a read-only file. Just that bit is cleared: attributes 0x21
        // (read-only and archive) become 0x20.
        if (attrs & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesW(w.c_str(), attrs & ~DWORD(FILE_ATTRIBUTE_READONLY));
        if (!::DeleteFileW(w.c_str())) ok = false;
    }
}

}  // namespace

// The text is kept twice: as UTF-8 for code that catches std::exception and calls what(), and as a
// QString for message().
AnchoredFsError::AnchoredFsError(const QString &message) : std::runtime_error(message.toStdString()), m_message(message)
{
}

AnchoredDir::AnchoredDir(const QString &folder) : m_path(folder)
{
    // FILE_FLAG_OPEN_REPARSE_POINT is left out here, unlike in openEntry, so links in the anchor's
    // own path are followed. m_path keeps the path as it was given, not the resolved one.
    HANDLE h = ::CreateFileW(wide(folder).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail(QStringLiteral("open"), folder);
    m_handle = reinterpret_cast<std::intptr_t>(h);
}

// Takes over the handle; the new object closes it.
AnchoredDir::AnchoredDir(QString path, std::intptr_t handle) : m_path(std::move(path)), m_handle(handle) {}

AnchoredDir::~AnchoredDir()
{
    // -1 is the value of INVALID_HANDLE_VALUE and marks an object that was moved from.
    if (m_handle != -1) ::CloseHandle(reinterpret_cast<HANDLE>(m_handle));
}

AnchoredDir AnchoredDir::folder(const QStringList &rel) const
{
    const QString where = joined(m_path, rel, rel.size());
    // The chain holds every folder on the way while the last one is opened.
    const Chain chain =
        walkParents(m_path, reinterpret_cast<HANDLE>(m_handle), rel, rel.size(), false, QStringLiteral("open"));
    // A chain that stops short is not a failed call at this point, so the error code is given
    // explicitly.
    if (!chain.complete) fail(QStringLiteral("open"), where, ERROR_PATH_NOT_FOUND);
    const Handle h = openEntry(where, FILE_READ_ATTRIBUTES);
    if (!h.valid()) fail(QStringLiteral("open"), where);
    // h closes its handle at the end of this function, so the returned object gets a duplicate of
    // its own that outlives both h and the chain.
    HANDLE own = INVALID_HANDLE_VALUE;
    if (!::DuplicateHandle(::GetCurrentProcess(), h.get(), ::GetCurrentProcess(), &own, 0, FALSE, DUPLICATE_SAME_ACCESS))
        fail(QStringLiteral("open"), where);
    return AnchoredDir(where, reinterpret_cast<std::intptr_t>(own));
}

QList<FolderEntry> AnchoredDir::entries() const
{
    QList<FolderEntry> out;
    WIN32_FIND_DATAW data{};
    HANDLE find = ::FindFirstFileExW(wide(m_path + QStringLiteral("\\*")).c_str(), FindExInfoBasic, &data,
                                     FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) fail(QStringLiteral("list"), m_path);
    do {
        const QString name = QString::fromWCharArray(data.cFileName);
        if (name == u'.' || name == QLatin1String("..")) continue;
        NodeKind kind = NodeKind::File;
        // The link test comes first because a junction has both attributes and must be listed as a
        // link, not as a folder to enter.
        if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) kind = NodeKind::Link;
        else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) kind = NodeKind::Dir;
        out.append({name, kind});
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
    return out;
}

QString AnchoredDir::programPath() const { return m_path; }

AnchoredDir::AnchoredDir(AnchoredDir &&o) noexcept : m_path(std::move(o.m_path)), m_handle(std::exchange(o.m_handle, -1))
{
}

AnchoredDir &AnchoredDir::operator=(AnchoredDir &&o) noexcept
{
    if (this != &o) {
        if (m_handle != -1) ::CloseHandle(reinterpret_cast<HANDLE>(m_handle));
        m_path = std::move(o.m_path);
        m_handle = std::exchange(o.m_handle, -1);
    }
    return *this;
}

NodeInfo AnchoredDir::info(const QStringList &rel) const
{
    // No segments means this folder itself, which is already open.
    if (rel.isEmpty()) return {NodeKind::Dir, 0};
    const Chain chain = walkParents(m_path, reinterpret_cast<HANDLE>(m_handle), rel, rel.size() - 1, false,
                                    QStringLiteral("look-up"));
    if (!chain.complete) return {};
    checkName(rel.last());
    const Handle h = openEntry(joined(m_path, rel, rel.size()), FILE_READ_ATTRIBUTES);
    if (!h.valid()) return {};
    BY_HANDLE_FILE_INFORMATION info{};
    if (!attributesOf(h.get(), info)) return {};
    // The size comes in two 32-bit halves. The high one is widened before the shift: high 1 and
    // low 5 give 4294967301 bytes.
    const qint64 size = (qint64(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return {NodeKind::Link, 0};
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return {NodeKind::Dir, 0};
    if (::GetFileType(h.get()) == FILE_TYPE_DISK) return {NodeKind::File, size};
    return {NodeKind::Other, 0};
}

QByteArray AnchoredDir::readFile(const QStringList &rel, qint64 maxBytes) const
{
    const QString where = joined(m_path, rel, rel.size());
    const Chain chain = walkParents(m_path, reinterpret_cast<HANDLE>(m_handle), rel, rel.size() - 1, false,
                                    QStringLiteral("read"));
    // Tested before rel.last() is used below, which needs a list that is not empty.
    if (!chain.complete || rel.isEmpty()) fail(QStringLiteral("read"), where, ERROR_FILE_NOT_FOUND);
    checkName(rel.last());
    const Handle h = openEntry(where, GENERIC_READ);
    if (!h.valid()) fail(QStringLiteral("read"), where);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!attributesOf(h.get(), info)) fail(QStringLiteral("read"), where);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) failLink(QStringLiteral("read"), where);
    // openEntry can open folders too, so a folder has to be turned away here.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        throw AnchoredFsError(QStringLiteral("read failed: %1 is not a regular file").arg(where));
    QByteArray out;
    char buf[65536];
    // Reads to the actual end instead of trusting the reported size, so a file that grows
    // meanwhile is still held to the limit. The limit is tested after each piece: at most 64 KiB
    // beyond maxBytes is read, and a file of exactly maxBytes passes.
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) fail(QStringLiteral("read"), where);
        if (n == 0) break;
        out.append(buf, qsizetype(n));
        if (out.size() > maxBytes) throw AnchoredFsError(QStringLiteral("read failed: %1 is too large").arg(where));
    }
    return out;
}

// Wraps the bytes in a read-only buffer, so both forms share the same checks and the same
// replacement.
WriteOutcome AnchoredDir::writeFile(const QStringList &rel, const QByteArray &bytes) const
{
    QBuffer source;
    source.setData(bytes);
    source.open(QIODevice::ReadOnly);
    return writeFile(rel, source);
}

WriteOutcome AnchoredDir::writeFile(const QStringList &rel, QIODevice &source) const
{
    const QString what = QStringLiteral("write");
    const QString where = joined(m_path, rel, rel.size());
    // Taken before the walk, which may already create folders. Being declared first, the locks are
    // released last, after the handles are closed.
    const FolderLocks locks = heldForWrite(m_path, rel, rel.size() - 1, where);
    if (rel.isEmpty()) fail(what, where, ERROR_DIRECTORY);
    const Chain chain = walkParents(m_path, reinterpret_cast<HANDLE>(m_handle), rel, rel.size() - 1, true, what, true);
    checkName(rel.last());
    refuseGitEntry(where, rel.last());
    // The temporary file is a new entry in this folder, so the stricter look applies even when the
    // target already exists.
    refuseGitFolder(chain.folder, chain.folder, GitFolderLook::Receiving);
    WriteOutcome outcome;
    DWORD oldAttrs = FILE_ATTRIBUTE_NORMAL;
    // The handle lives just for this if statement. Left open, it could make the replacement at the
    // end fail.
    if (const Handle old = openEntry(where, FILE_READ_ATTRIBUTES); old.valid()) {
        BY_HANDLE_FILE_INFORMATION info{};
        if (!attributesOf(old.get(), info)) fail(what, where);
        if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) failLink(what, where);
        if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) fail(what, where, ERROR_DIRECTORY);
        if (::GetFileType(old.get()) != FILE_TYPE_DISK)
            throw AnchoredFsError(QStringLiteral("%1 is not a regular file").arg(where));
        outcome.existed = true;
        outcome.oldSize = (qint64(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
        // The new file is created with the old one's hidden, system and archive bits; other bits
        // are dropped, so hidden plus read-only (0x3) becomes hidden (0x2). FILE_ATTRIBUTE_NORMAL
        // is valid only by itself, so it stands in when no bit is left.
        oldAttrs = info.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
        if (oldAttrs == 0) oldAttrs = FILE_ATTRIBUTE_NORMAL;
    }
    QString tmp;
    Handle out;
    for (int attempt = 0; attempt < 16 && !out.valid(); ++attempt) {
        // Made in the target's own folder so that the final move stays on one volume. The name is
        // cut to 100 characters to fit the usual 255 for one name: a dot, 100 characters, ".qv-"
        // and at most 13 base-36 digits make 118.
        tmp = chain.folder + u'\\' + u'.' + rel.last().left(100) + QStringLiteral(".qv-")
            + QString::number(QRandomGenerator::system()->generate64(), 36);
        // CREATE_NEW fails when the name is taken, so an existing file or link is never written
        // through; that case alone leads to another random name, up to 16 times. Share mode 0
        // keeps other programs from opening the half-written file.
        out = Handle(::CreateFileW(wide(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, oldAttrs, nullptr));
        if (!out.valid() && ::GetLastError() != ERROR_FILE_EXISTS) fail(what, where);
    }
    if (!out.valid()) fail(what, where);
    bool ok = true;
    bool readFailed = false;
    QByteArray piece(1 << 20, Qt::Uninitialized);
    while (ok) {
        const qint64 got = source.read(piece.data(), piece.size());
        // 0 is the end of the source, a negative result a failed read. Both leave ok true, so
        // readFailed has to carry the difference.
        if (got <= 0) {
            readFailed = got < 0;
            break;
        }
        qint64 done = 0;
        // WriteFile may take less than it was offered, so the rest is offered again. A write that
        // succeeds with 0 bytes counts as a failure, otherwise this loop would not end.
        while (ok && done < got) {
            DWORD n = 0;
            ok = ::WriteFile(out.get(), piece.constData() + done, DWORD(got - done), &n, nullptr) && n > 0;
            done += n;
        }
    }
    // Flushed before the move, so the target's name does not come to stand for a file whose bytes
    // are not on disk yet.
    ok = ok && ::FlushFileBuffers(out.get());
    // Read before the file is closed and the temporary one deleted, since both may change the last
    // error. It has a meaning only when ok is false.
    const DWORD err = ::GetLastError();
    // Closed before the move: with share mode 0 the file could not be renamed while this handle is
    // open.
    out = Handle();
    // Must come before the move. ok is still true after a failed read, so without this branch a
    // file cut short would replace the old one.
    if (readFailed) {
        ::DeleteFileW(wide(tmp).c_str());
        throw AnchoredFsError(QStringLiteral("write failed: %1: what was to be written could not be read (%2)")
                                  .arg(where, source.errorString()));
    }
    if (!ok || !::MoveFileExW(wide(tmp).c_str(), wide(where).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        // With ok true it was the move that failed and its error is current; otherwise the saved
        // error of the write or flush applies.
        const DWORD moveErr = ok ? ::GetLastError() : err;
        ::DeleteFileW(wide(tmp).c_str());
        fail(what, where, moveErr);
    }
    return outcome;
}

void AnchoredDir::makeFolders(const QStringList &rel) const
{
    const FolderLocks locks = heldForWrite(m_path, rel, rel.size(), joined(m_path, rel, rel.size()));
    // All segments are folders here, so the whole of rel is walked. Folders that exist already are
    // passed through, and the returned chain is dropped at once because nothing follows.
    walkParents(m_path, reinterpret_cast<HANDLE>(m_handle), rel, rel.size(), true, QStringLiteral("making folders"), true);
}

void AnchoredDir::removeEntry(const QStringList &rel) const
{
    const QString where = joined(m_path, rel, rel.size());
    const FolderLocks locks = heldForWrite(m_path, rel, rel.size() - 1, where);
    // Walked without creating: a missing folder on the way ends in the error below instead of
    // being made just to delete from it.
    const Chain chain = walkParents(m_path, reinterpret_cast<HANDLE>(m_handle), rel, rel.size() - 1, false,
                                    QStringLiteral("delete"), true);
    if (!chain.complete || rel.isEmpty()) fail(QStringLiteral("delete"), where, ERROR_FILE_NOT_FOUND);
    checkName(rel.last());
    refuseGitEntry(where, rel.last());
    // DeleteFileW handles files and file links, RemoveDirectoryW empty folders and folder links.
    // Neither follows a link, and a folder with something in it makes both fail.
    if (::DeleteFileW(wide(where).c_str()) || ::RemoveDirectoryW(wide(where).c_str())) return;
    fail(QStringLiteral("delete"), where);
}

void AnchoredDir::removeTree(const QStringList &rel) const
{
    const QString where = joined(m_path, rel, rel.size());
    const FolderLocks locks = heldForWrite(m_path, rel, rel.size() - 1, where);
    const Chain chain = walkParents(m_path, reinterpret_cast<HANDLE>(m_handle), rel, rel.size() - 1, false,
                                    QStringLiteral("delete"), true);
    if (!chain.complete || rel.isEmpty()) fail(QStringLiteral("delete"), where, ERROR_FILE_NOT_FOUND);
    checkName(rel.last());
    refuseGitEntry(where, rel.last());
    bool ok = true;
    {
        // Decides on the opened entry whether there is a tree to enter at all. A file or a link is
        // removed as a single entry and the function returns from inside the block. The block also
        // ends the handle before the folder itself is removed.
        const Handle h = openEntry(where, FILE_READ_ATTRIBUTES);
        BY_HANDLE_FILE_INFORMATION info{};
        if (!h.valid() || !attributesOf(h.get(), info)) fail(QStringLiteral("delete"), where);
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            if (::DeleteFileW(wide(where).c_str()) || ::RemoveDirectoryW(wide(where).c_str())) return;
            fail(QStringLiteral("delete"), where);
        }
        // Held while the tree is searched and emptied. The search runs to its end before the first
        // deletion, so a refusal leaves the folder as it was.
        const FolderLocks tree = heldAsTree(where);
        // A repository inside goes with its history: nothing of the folder is removed.
        if (const auto repository = repositoryInside(where, 0))
            throw AnchoredFsError(QStringLiteral("refusing to delete %1: it holds the repository %2, and no tool removes a "
                                                 "repository's git folder (its history may exist nowhere else)")
                                      .arg(where, *repository));
        removeContents(where, ok, 0);
    }
    // When something inside could not be removed, the folder itself is not tried. What was deleted
    // up to then stays deleted.
    if (!ok || !::RemoveDirectoryW(wide(where).c_str()))
        throw AnchoredFsError(QStringLiteral("could not remove everything inside %1").arg(where));
}

void AnchoredDir::rename(const AnchoredDir &from, const QStringList &fromRel, const AnchoredDir &to,
                         const QStringList &toRel, bool replace)
{
    const QString what = QStringLiteral("move");
    const QString fromWhere = joined(from.m_path, fromRel, fromRel.size());
    const QString toWhere = joined(to.m_path, toRel, toRel.size());
    const FolderLocks fromLocks = heldForWrite(from.m_path, fromRel, fromRel.size() - 1, fromWhere);
    const FolderLocks toLocks = heldForWrite(to.m_path, toRel, toRel.size() - 1, toWhere);
    // An empty list stands for an anchor itself, which can be neither moved nor replaced.
    if (fromRel.isEmpty() || toRel.isEmpty()) fail(what, fromWhere, ERROR_ACCESS_DENIED);
    const Chain a = walkParents(from.m_path, reinterpret_cast<HANDLE>(from.m_handle), fromRel, fromRel.size() - 1,
                                false, what, true);
    // Settled before the target side is walked, so no target folders are made when the source's
    // folder is missing.
    if (!a.complete) fail(what, fromWhere, ERROR_PATH_NOT_FOUND);
    const Chain b = walkParents(to.m_path, reinterpret_cast<HANDLE>(to.m_handle), toRel, toRel.size() - 1, true, what, true);
    checkName(fromRel.last());
    checkName(toRel.last());
    // Both ends are checked: the source must not be a git folder that leaves its place, the target
    // not one that is replaced or newly named so.
    refuseGitEntry(fromWhere, fromRel.last());
    refuseGitEntry(toWhere, toRel.last());
    // A repository inside moves without its ties: its work tree's .git file, a
    // submodule's recorded place and a worktree's gitdir name the old place.
    const DWORD movedAttrs = ::GetFileAttributesW(wide(fromWhere).c_str());
    // Declared outside the block that fills them, so the tree locks last until the move is done.
    // For a file or a link they stay empty.
    std::optional<FolderLocks> fromTree;
    std::optional<FolderLocks> toTree;
    if (movedAttrs != INVALID_FILE_ATTRIBUTES && (movedAttrs & FILE_ATTRIBUTE_DIRECTORY) &&
        !(movedAttrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
        fromTree.emplace(heldAsTree(fromWhere));
        toTree.emplace(heldAsTree(toWhere));
        if (const auto repository = repositoryInside(fromWhere, 0))
            throw AnchoredFsError(QStringLiteral("refusing to move %1: it holds the repository %2, which git ties to "
                                                 "where it is")
                                      .arg(fromWhere, *repository));
    }
    // The target's folder is the one that gets a new entry, so the stricter look is for it; the
    // source's folder had the ordinary one during its walk.
    refuseGitFolder(b.folder, b.folder, GitFolderLook::Receiving);
    // Without the replace flag the system itself refuses an existing target, so there is no gap
    // between a test and the move. Copying is not allowed as a substitute, so a move to another
    // volume fails.
    if (!::MoveFileExW(wide(fromWhere).c_str(), wide(toWhere).c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0))
        fail(what, fromWhere);
}

}  // namespace qv

#endif
