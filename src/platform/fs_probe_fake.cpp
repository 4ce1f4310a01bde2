/*
 * Keeps a file tree in a map from normalised path to node and answers path questions by walking
 * it. Adding an entry fills in its missing parents. A question goes through resolve, which takes
 * the path one segment at a time and replaces links by what they lead to, and then looks at the
 * node reached. isLink and readLink leave a link in the last segment as it is; the other questions
 * follow it. A root counts as a folder without needing a node.
 */
#include "platform/fs_probe_fake.h"

namespace qv {

namespace {
// Bounds the links followed in one walk, so that a loop of links ends with no result instead of
// recursing on.
constexpr int kMaxLinkHops = 40;
}

FakeFs::FakeFs(PathStyle style) : m_style(style) {}

QString FakeFs::key(const QString &path) const
{
    const QString n = paths::normalize(path, m_style);
    // On Windows paths that differ only in ASCII case share one node, while the node's own path is
    // stored without this lowering.
    return m_style == PathStyle::Windows ? paths::asciiLower(n) : n;
}

const FakeFs::Node *FakeFs::node(const QString &normalizedPath) const
{
    auto it = m_nodes.constFind(key(normalizedPath));
    return it == m_nodes.constEnd() ? nullptr : &it.value();
}

void FakeFs::addParents(const QString &path)
{
    const QString p = paths::parent(path, m_style);
    // A root is its own parent, which ends the recursion.
    if (paths::equal(p, path, m_style)) return;
    // A parent already there is left alone, even a link. An entry to be found through a link has
    // to be added under the link's target, since lookups continue from there.
    if (!m_nodes.contains(key(p))) {
        addParents(p);
        if (paths::segments(p, m_style).isEmpty()) return;  // a root is always there
        m_nodes.insert(key(p), Node{paths::normalize(p, m_style), EntryKind::Dir, {}});
    }
}

void FakeFs::addDir(const QString &path)
{
    addParents(path);
    // Inserting replaces a node with the same key, so adding a path again can change its kind.
    m_nodes.insert(key(path), Node{paths::normalize(path, m_style), EntryKind::Dir, {}});
}

void FakeFs::addFile(const QString &path)
{
    addParents(path);
    m_nodes.insert(key(path), Node{paths::normalize(path, m_style), EntryKind::File, {}});
}

void FakeFs::addLink(const QString &path, const QString &target)
{
    addParents(path);
    m_nodes.insert(key(path), Node{paths::normalize(path, m_style), EntryKind::Link, target});
}

// With /a a link to "b" and a file /b/c, "/a/c" meets the link first, resolves /b, then joins "c"
// to that and gives /b/c. The caller starts hops at 0, and the recursion shares it, so links
// inside targets count towards the same limit.
std::optional<QString> FakeFs::resolve(const QString &path, bool followLast, int &hops) const
{
    if (!paths::isAbsolute(path, m_style)) return std::nullopt;
    const QString n = paths::normalize(path, m_style);
    const QStringList segs = paths::segments(n, m_style);
    QString cur = paths::rootOf(n, m_style);
    for (qsizetype i = 0; i < segs.size(); ++i) {
        const QString candidate = paths::join(cur, segs[i], m_style);
        const Node *nd = node(candidate);
        if (!nd) return std::nullopt;
        const bool last = i == segs.size() - 1;
        if (nd->kind == EntryKind::Link && (!last || followLast)) {
            // The 40th link is still followed; the 41st ends the walk.
            if (++hops > kMaxLinkHops) return std::nullopt;
            const QString t = paths::isAbsolute(nd->target, m_style)
                ? nd->target
                : paths::join(paths::parent(candidate, m_style), nd->target, m_style);
            // The target is followed to its end even when followLast is false, because later
            // segments are joined to the result.
            const auto r = resolve(t, true, hops);
            if (!r) return std::nullopt;
            cur = *r;
            continue;
        }
        if (nd->kind == EntryKind::File && !last) return std::nullopt;
        // Takes the path stored in the node, so the result has the spelling of the added entry,
        // not of the question.
        cur = nd->path;
    }
    return cur;
}

EntryKind FakeFs::kindOf(const QString &resolved) const
{
    if (paths::segments(resolved, m_style).isEmpty()) return EntryKind::Dir;
    const Node *nd = node(resolved);
    return nd ? nd->kind : EntryKind::Other;
}

bool FakeFs::exists(const QString &path) const { return finalPath(path).has_value(); }

bool FakeFs::isDir(const QString &path) const
{
    const auto r = finalPath(path);
    return r && kindOf(*r) == EntryKind::Dir;
}

bool FakeFs::isFile(const QString &path) const
{
    const auto r = finalPath(path);
    return r && kindOf(*r) == EntryKind::File;
}

bool FakeFs::isLink(const QString &path) const
{
    int hops = 0;
    // The last segment is not followed, so a dangling link is still found to be a link.
    const auto r = resolve(path, false, hops);
    if (!r) return false;
    const Node *nd = node(*r);
    return nd && nd->kind == EntryKind::Link;
}

std::optional<QString> FakeFs::readLink(const QString &path) const
{
    int hops = 0;
    const auto r = resolve(path, false, hops);
    if (!r) return std::nullopt;
    const Node *nd = node(*r);
    if (!nd || nd->kind != EntryKind::Link) return std::nullopt;
    return nd->target;
}

std::optional<QString> FakeFs::finalPath(const QString &path) const
{
    int hops = 0;
    return resolve(path, true, hops);
}

std::optional<QList<DirEntry>> FakeFs::list(const QString &folder) const
{
    const auto r = finalPath(folder);
    if (!r || kindOf(*r) != EntryKind::Dir) return std::nullopt;
    const QString k = key(*r);
    QList<DirEntry> out;
    for (const Node &nd : m_nodes) {
        // The second test keeps a root that was added as a node out of its own listing, as its
        // parent is itself.
        if (key(paths::parent(nd.path, m_style)) == k && !paths::equal(nd.path, *r, m_style))
            out.append(DirEntry{paths::fileName(nd.path, m_style), nd.kind});
    }
    return out;
}

}  // namespace qv
