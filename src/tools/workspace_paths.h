#pragma once
// The workspace confinement every path-taking tool obeys: a path is joined to the
// workspace folder, normalised, its links resolved as far as it exists, and it is
// accepted only when it lies within the (resolved) workspace folder, is one of
// the call's approved outside paths exactly, or lies inside a temporary folder,
// and never when it lies in one of the client's own folders (its settings, data,
// journal and history), wherever the workspace lies.
//
// A dangling link is followed by reading it, so a link inside the workspace that
// points at a missing place outside never lets a tool create or write there.

#include "platform/fs_probe.h"

#include <QString>
#include <QStringList>

namespace qv {

// Inside a user's or the system's temporary folder (not the folder itself).
bool inTemp(const QString &path, PathStyle style);

class WorkspacePaths {
public:
    // `root` is kept as given (it is quoted in the refusal text). The probe must
    // outlive this object.
    explicit WorkspacePaths(QString root, QStringList outsideApproved = {}, const FsProbe *fs = &realFs());

    const QString &root() const { return m_root; }
    const QStringList &outsideApproved() const { return m_outsideApproved; }
    // The client's own folders (absolute paths, each as given and with its links
    // resolved): no path in them is accepted, and no tool may remove or move a
    // folder that holds one.
    void setOwnFolders(QStringList folders) { m_ownFolders = std::move(folders); }
    const QStringList &ownFolders() const { return m_ownFolders; }
    PathStyle style() const { return m_fs->style(); }
    const FsProbe &fs() const { return *m_fs; }

    // A relative path joined to the workspace folder, then normalised; the
    // empty path names the workspace folder.
    QString normalize(const QString &path) const;
    // Links of the longest existing prefix resolved. Throws ToolError on a link loop.
    QString realish(const QString &path) const;
    // The exact approved outside path (an absolute entry that passes through no link).
    bool approvedOutside(const QString &resolvedPath) const;
    // The resolved path, or ToolError "path escapes the workspace folder (<root>)".
    QString resolve(const QString &path) const;
    // The workspace folder with its links resolved.
    QString resolvedRoot() const;
    // The resolved path names the workspace folder itself.
    bool isRoot(const QString &resolvedPath) const;

    // The resolved path is one of the client's own folders, lies in one, or holds
    // one (a folder that deleting or moving would take the client's files with).
    bool holdsOwnFolder(const QString &resolvedPath) const;

    // The refusal text.
    QString escapeMessage() const;

    // Where a resolved path is reached from when it is used: the resolved workspace
    // folder and the names below it, or the top of the file system and every name
    // of the path (an approved outside path, a temporary one).
    struct Anchoring {
        QString anchor;
        QStringList rel;
    };
    Anchoring anchoring(const QString &resolvedPath) const;

private:
    QString absoluteRoot() const;
    QString realishFrom(const QString &normalized, int depth) const;
    // The own folders normalised.
    QStringList ownFolderForms() const;
    bool inOwnFolder(const QString &resolvedPath) const;

    QString m_root;
    QStringList m_outsideApproved;
    QStringList m_ownFolders;
    const FsProbe *m_fs;
};

}  // namespace qv
