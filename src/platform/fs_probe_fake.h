#pragma once
// An in-memory file tree for tests of path checks, in either path style: folders,
// files and symbolic links (absolute or relative, dangling, looping).

#include "platform/fs_probe.h"

#include <QMap>

namespace qv {

class FakeFs final : public FsProbe {
public:
    explicit FakeFs(PathStyle style);

    // Each adds the missing parent folders (as folders, links not followed).
    void addDir(const QString &path);
    void addFile(const QString &path);
    void addLink(const QString &path, const QString &target);

    PathStyle style() const override { return m_style; }
    bool exists(const QString &path) const override;
    bool isDir(const QString &path) const override;
    bool isFile(const QString &path) const override;
    bool isLink(const QString &path) const override;
    std::optional<QString> readLink(const QString &path) const override;
    std::optional<QString> finalPath(const QString &path) const override;
    std::optional<QList<DirEntry>> list(const QString &folder) const override;

private:
    struct Node {
        QString path;  // as added, normalised
        EntryKind kind = EntryKind::Dir;
        QString target;
    };
    QString key(const QString &path) const;
    const Node *node(const QString &normalizedPath) const;
    void addParents(const QString &path);
    std::optional<QString> resolve(const QString &path, bool followLast, int &hops) const;
    EntryKind kindOf(const QString &resolved) const;

    PathStyle m_style;
    QMap<QString, Node> m_nodes;
};

}  // namespace qv
