/*
 * Decides which paths a tool may touch, judging each by where its links lead and not by how it is
 * written. A path is made absolute against the workspace folder, its links are followed as far as
 * it exists, and the result is checked against the program's own folders, the workspace, the
 * approved outside paths and the temporary folders. File-system questions go through a replaceable
 * probe, and the path style is a parameter, so the rules for one system can run on another.
 */
#include "tools/workspace_paths.h"

#include "tools/tool_result.h"

#include <QDir>
#include <QRegularExpression>

namespace qv {

namespace {

// Bounds the recursion of realishFrom, so that links pointing at each other end in an error.
constexpr int kMaxLinkHops = 40;

// Each branch needs one character beyond the temporary folder: /tmp/x matches, /tmp and /tmp/ do
// not. Only forward slashes are known here, so inTemp converts the path first.
const QRegularExpression &windowsTempPattern()
{
    static const QRegularExpression re(
        QStringLiteral("^(?:[a-z]:/users/[^/]+/appdata/local/temp/[^/]|[a-z]:/windows/temp/[^/]"
                       "|/tmp/[^/]|/var/tmp/[^/]|/private/tmp/[^/]"
                       "|/private/var/folders/[^/]+/[^/]+/t/[^/]|/var/folders/[^/]+/[^/]+/t/[^/])"),
        QRegularExpression::CaseInsensitiveOption);
    return re;
}

// On a POSIX machine letter case matters: /TMP is not the temporary folder.
const QRegularExpression &posixTempPattern()
{
    static const QRegularExpression re(
        QStringLiteral("^(?:/tmp/[^/]|/var/tmp/[^/]|/private/tmp/[^/]"
                       "|/private/var/folders/[^/]+/[^/]+/T/[^/]|/var/folders/[^/]+/[^/]+/T/[^/])"));
    return re;
}

}  // namespace

bool inTemp(const QString &path, PathStyle style)
{
    const QString p = paths::toSlashes(path);
    // The match looks only at the start, so /tmp/a/../../etc would pass without this test. The
    // added slash also catches a path that ends in "..".
    if ((p + u'/').contains(QLatin1String("/../"))) return false;
    const QRegularExpression &re = style == PathStyle::Windows ? windowsTempPattern() : posixTempPattern();
    return re.match(p).hasMatch();
}

// The probe is only pointed to, not owned, so one passed in must outlive this object; null selects
// the real file system.
WorkspacePaths::WorkspacePaths(QString root, QStringList outsideApproved, const FsProbe *fs)
    : m_root(std::move(root)), m_outsideApproved(std::move(outsideApproved)), m_fs(fs ? fs : &realFs())
{
}

QString WorkspacePaths::absoluteRoot() const
{
    if (paths::isAbsolute(m_root, style())) return paths::normalize(m_root, style());
    // A relative workspace folder is taken against the working folder of this machine.
    const QString base = style() == hostPathStyle()
        ? QDir::toNativeSeparators(QDir::currentPath())
        : (style() == PathStyle::Windows ? QStringLiteral("C:\\") : QStringLiteral("/"));
    // The working folder serves as base only when the style is the host's; otherwise a fixed root
    // does, so "proj" in Windows style on another system becomes C:\proj.
    return paths::join(base, m_root, style());
}

QString WorkspacePaths::normalize(const QString &path) const
{
    return paths::join(absoluteRoot(), path, style());
}

// Climbs from the full path to the nearest part that resolves, then puts the missing names back.
// If /w/a leads to /d and /w/a/b/new.txt does not exist yet, the result is /d/b/new.txt.
QString WorkspacePaths::realishFrom(const QString &full, int depth) const
{
    QString cur = full;
    QStringList missing;
    for (;;) {
        if (const auto r = m_fs->finalPath(cur)) {
            QString out = *r;
            for (const QString &seg : missing) out = paths::join(out, seg, style());
            return out;
        }
        if (m_fs->isLink(cur)) {
            // A dangling link (or one whose target runs through one): read it and
            // go on from its target, so the destination is what gets checked.
            const auto t = m_fs->readLink(cur);
            // An unreadable link is refused like too long a chain, since its destination cannot be
            // checked.
            if (depth >= kMaxLinkHops || !t)
                throw ToolError(QStringLiteral("too many levels of symbolic links: %1").arg(full));
            // A relative target counts from the link's own folder: /w/l pointing to out/x leads to
            // /w/out/x.
            QString target = paths::isAbsolute(*t, style())
                ? paths::normalize(*t, style())
                : paths::join(paths::parent(cur, style()), *t, style());
            for (const QString &seg : missing) target = paths::join(target, seg, style());
            // Starts over because the target may itself be missing or pass through further links.
            return realishFrom(target, depth + 1);
        }
        const QString up = paths::parent(cur, style());
        // The parent of a root is the root itself, so nothing on the way up resolved and the path
        // is returned as it came.
        if (paths::equal(up, cur, style())) return full;
        // Put in front because the climb meets the innermost name first; the names can then be
        // joined from the outside in.
        missing.prepend(paths::fileName(cur, style()));
        cur = up;
    }
}

QString WorkspacePaths::realish(const QString &path) const { return realishFrom(normalize(path), 0); }

bool WorkspacePaths::approvedOutside(const QString &resolvedPath) const
{
    for (const QString &entry : m_outsideApproved) {
        if (!paths::isAbsolute(entry, style())) continue;
        QString real;
        try {
            real = realishFrom(paths::normalize(entry, style()), 0);
        } catch (const ToolError &) {
            // An entry whose links cannot be followed approves nothing, but the other entries are
            // still tried.
            continue;
        }
        // An entry counts only while it resolves to itself. If a link now leads it elsewhere, the
        // approval does not move along to the new place.
        if (!paths::equal(real, paths::normalize(entry, style()), style())) continue;
        // Equality only: approving /d/x does not open /d/x/y.
        if (paths::equal(resolvedPath, real, style())) return true;
    }
    return false;
}

// Worked out anew on each call, so a change in the links above the workspace is noticed.
QString WorkspacePaths::resolvedRoot() const { return realish(QString()); }

bool WorkspacePaths::isRoot(const QString &resolvedPath) const
{
    return paths::equal(resolvedPath, resolvedRoot(), style());
}

QString WorkspacePaths::escapeMessage() const
{
    return QStringLiteral("path escapes the workspace folder (%1)").arg(m_root);
}

// Splits a resolved path into a starting folder and the names below it. Inside the workspace /w,
// /w/a/b starts at /w; a path outside starts at its file-system root.
WorkspacePaths::Anchoring WorkspacePaths::anchoring(const QString &resolvedPath) const
{
    const QString r = resolvedRoot();
    if (paths::equal(resolvedPath, r, style()) || paths::within(resolvedPath, r, style()))
        return {r, paths::segments(paths::relativeTo(resolvedPath, r, style()), PathStyle::Posix)};
    return {paths::rootOf(resolvedPath, style()), paths::segments(resolvedPath, style())};
}

QStringList WorkspacePaths::ownFolderForms() const
{
    // Plain text work only: the folders come with their links already resolved
    // (see LocalToolExecutor), so the check adds no file-system step between a
    // path's resolution and its use.
    QStringList forms;
    for (const QString &folder : m_ownFolders) {
        if (paths::isAbsolute(folder, style())) forms << paths::normalize(folder, style());
    }
    return forms;
}

bool WorkspacePaths::inOwnFolder(const QString &resolvedPath) const
{
    for (const QString &folder : ownFolderForms()) {
        if (paths::equal(resolvedPath, folder, style()) || paths::within(resolvedPath, folder, style())) return true;
    }
    return false;
}

// Unlike inOwnFolder this is also true for a folder above an own one: with /h/app as own folder,
// /h counts here but not there.
bool WorkspacePaths::holdsOwnFolder(const QString &resolvedPath) const
{
    for (const QString &folder : ownFolderForms()) {
        if (paths::equal(resolvedPath, folder, style()) || paths::within(resolvedPath, folder, style())
            || paths::within(folder, resolvedPath, style()))
            return true;
    }
    return false;
}

QString WorkspacePaths::resolve(const QString &path) const
{
    const QString r = resolvedRoot();
    const QString p = realish(path);
    // Checked before any permission, so an own folder stays refused even inside the workspace, a
    // temporary folder or an approved path.
    if (inOwnFolder(p))
        throw ToolError(QStringLiteral("refusing %1: it lies in Quorvane's own settings and data").arg(path));
    // The resolved path is returned, not the one given, so a caller that uses it works on the
    // place that was checked.
    if (paths::equal(p, r, style()) || paths::within(p, r, style())) return p;
    if (approvedOutside(p) || inTemp(p, style())) return p;
    throw ToolError(escapeMessage());
}

}  // namespace qv
