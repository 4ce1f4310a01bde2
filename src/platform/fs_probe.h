#pragma once
// What the path checks of the tools ask of the file system: existence, links,
// final paths and listings that do not follow links. The real probe asks this
// machine; the fake (fs_probe_fake.h) holds a tree in memory in either path style.

#include "platform/paths.h"

#include <QList>
#include <QString>

#include <optional>

namespace qv {

enum class EntryKind { File, Dir, Link, Other };

struct DirEntry {
    QString name;
    EntryKind kind = EntryKind::Other;  // of the entry itself: a link is Link
    bool operator==(const DirEntry &) const = default;
};

class FsProbe {
public:
    virtual ~FsProbe();
    virtual PathStyle style() const = 0;

    // Links followed.
    virtual bool exists(const QString &path) const = 0;
    virtual bool isDir(const QString &path) const = 0;
    virtual bool isFile(const QString &path) const = 0;
    // The entry itself is a symbolic link (or junction), whether or not its target exists.
    virtual bool isLink(const QString &path) const = 0;
    // The text a link holds (its immediate target, possibly relative to the link's folder).
    virtual std::optional<QString> readLink(const QString &path) const = 0;
    // The path with every link resolved, when the path exists; none otherwise
    // (also for a path running through a dangling link or a link loop).
    virtual std::optional<QString> finalPath(const QString &path) const = 0;
    // The direct entries of a folder, links not followed; none when it cannot be listed.
    virtual std::optional<QList<DirEntry>> list(const QString &folder) const = 0;
};

// The probe of this machine (host path style).
const FsProbe &realFs();

}  // namespace qv
