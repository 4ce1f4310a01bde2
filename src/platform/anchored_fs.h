#pragma once
// File operations below an anchor folder that never follow a link on the way.
//
// The anchor is opened once; every later step starts from what was opened and
// takes one name at a time without following links (Linux: openat with
// O_NOFOLLOW, unlinkat, renameat, fdopendir; Windows: handles opened without
// following reparse points, held open without delete sharing so nothing on the
// way can be swapped, and the final path of the handle checked against the
// anchor). A folder swapped for a link by another process between a path check
// and its use makes the step fail instead of reaching elsewhere.
//
// Paths are given as segments below the anchor (no ".", ".." or empty segment).

#include "platform/folder_lock.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

class QIODevice;

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

namespace qv {

class AnchoredFsError : public std::runtime_error {
public:
    explicit AnchoredFsError(const QString &message);
    QString message() const { return m_message; }

private:
    QString m_message;
};

enum class NodeKind { Missing, File, Dir, Link, Other };

class AnchoredDir;

// A repository's git folder is never written into, made, removed or moved by a file
// operation (what git runs is named there: its configuration, hooks, attributes):
// a folder named ".git" (as Windows and case-blind file systems read the name too),
// and a folder that holds a git folder's parts (the folder a ".git" file names, a
// linked worktree's or a submodule's git folder, a bare repository). These two are
// shared by both sides.
bool isGitFolderName(const QString &segment);
// A change of a folder's files holds, while it is under way, the locks that keep a
// git change from reading them and the folders it writes under from being moved or
// removed meanwhile, and a move or removal of a folder that folder's tree lock
// (folder_lock.h); AnchoredFsError when another call holds them. Also shared.
FolderLocks heldForWrite(const QString &anchor, const QStringList &rel, qsizetype folderSegments, const QString &where);
FolderLocks heldAsTree(const QString &folder);
// Whether a folder whose entries `kindOf` tells (by name, links not followed) is a
// git folder: HEAD with objects, refs or commondir, for a folder a write passes
// through; for the folder that is to get a new entry, any two of the four (a git
// folder half made is never completed either).
enum class GitFolderLook { Passed, Receiving };
bool looksLikeGitFolder(const std::function<NodeKind(const char *name)> &kindOf, GitFolderLook look);

// The client's own files, which no write of a tool changes wherever they lie (in a
// temporary folder, in a workspace, in the home folder that is one): its program,
// helpers and preload library, the folder of the locks, its data and settings
// folders. No file is written onto one, and none is moved, removed or renamed onto
// or away from one, nor a folder that holds one; nothing is made or changed inside
// one given as a whole folder. They are told by their paths with every link
// resolved (an entry that is a link is kept as the link and as what it leads to),
// against the place a write really reaches (the folder it goes through as the
// system names the opened folder, and the entry's name).
struct ClientOwnPath {
    QString path;              // absolute
    bool wholeFolder = false;  // everything inside is the client's too
};
// Set once at the client's start (before the first tool call) and by tests; the
// paths are resolved here. Replaces what was set before.
void setClientOwnPaths(const QList<ClientOwnPath> &paths);
// The paths as set, resolved (for tests and for messages).
QList<ClientOwnPath> clientOwnPaths();
// Throws AnchoredFsError when a change of the entry `name` in the open folder (a
// write onto it, its removal, a move onto or away from it) would change one of the
// client's own files. Every change of this module goes through it; the database
// tool calls it for the files its client writes.
void refuseClientOwnEntry(const AnchoredDir &folder, const QString &name);

struct NodeInfo {
    NodeKind kind = NodeKind::Missing;
    qint64 size = 0;
};

struct FolderEntry {
    QString name;
    NodeKind kind = NodeKind::Missing;  // of the entry itself, a link not followed
};

struct WriteOutcome {
    bool existed = false;
    qint64 oldSize = 0;
};

class AnchoredDir {
public:
    // Opens the folder (an absolute path, already checked: links in it are followed).
    // Throws AnchoredFsError when it is not a folder that can be opened.
    explicit AnchoredDir(const QString &folder);
    ~AnchoredDir();
    AnchoredDir(AnchoredDir &&) noexcept;
    AnchoredDir &operator=(AnchoredDir &&) noexcept;
    AnchoredDir(const AnchoredDir &) = delete;
    AnchoredDir &operator=(const AnchoredDir &) = delete;

    const QString &path() const { return m_path; }

    // The folder the segments name, opened the same way from this one: a link on the
    // way or at the end, or something missing, throws.
    AnchoredDir folder(const QStringList &rel) const;
    // The entries of this very folder ("." and ".." left out).
    QList<FolderEntry> entries() const;
    // A path by which a program started while this object lives reaches this very
    // folder, whatever happens to its path meanwhile (its working folder): Linux
    // "/proc/self/fd/N" (the child has the descriptor until it starts the program);
    // Windows the folder's path (held open without delete sharing, it cannot be
    // renamed or replaced).
    QString programPath() const;
    // The descriptor (Linux) or handle (Windows) this object owns and closes.
    std::intptr_t handle() const { return m_handle; }

    // What the segments name, the last one not followed; Missing when something on
    // the way is missing. A link on the way (not at the end) throws.
    NodeInfo info(const QStringList &rel) const;
    // The bytes of a regular file (a link at the end is refused). Throws when the
    // file is larger than `maxBytes`.
    QByteArray readFile(const QStringList &rel, qint64 maxBytes) const;
    // Replaces or creates the file: a new file made next to it (exclusive), written
    // and flushed to disk, then renamed over the old one, which keeps its permissions
    // (a hard link to the old file is left as it was). Missing folders are made.
    WriteOutcome writeFile(const QStringList &rel, const QByteArray &bytes) const;
    // The same with the bytes `source` gives from where it stands to its end, read a
    // piece at a time (never held whole). A read that fails leaves the old file as it was.
    WriteOutcome writeFile(const QStringList &rel, QIODevice &source) const;
    // Makes the folders that are missing.
    void makeFolders(const QStringList &rel) const;
    // Removes a file, a link (the link itself) or an empty folder.
    void removeEntry(const QStringList &rel) const;
    // Removes a folder with everything in it; links inside are removed as links.
    void removeTree(const QStringList &rel) const;
    // Renames one entry to another place below `to` (missing folders of the target made).
    // Without `replace`, an existing target is refused.
    static void rename(const AnchoredDir &from, const QStringList &fromRel, const AnchoredDir &to,
                       const QStringList &toRel, bool replace);

private:
    AnchoredDir(QString path, std::intptr_t handle);

    QString m_path;
    std::intptr_t m_handle = -1;
};

}  // namespace qv
