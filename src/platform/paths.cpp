/*
 * Takes paths apart, joins and compares them as text, by the rules of the style passed in, so
 * Windows paths can be handled on any host. A path loses its long-path prefix, rootOf() finds its
 * root, and normalize() splits the rest and resolves "." and ".."; most other functions cut or
 * compare that normal form. The disk is not consulted, so links are not followed and ".." simply
 * removes the segment before it. No state is kept between calls.
 */
#include "platform/paths.h"

namespace qv {

PathStyle hostPathStyle()
{
#ifdef Q_OS_WIN
    return PathStyle::Windows;
#else
    return PathStyle::Posix;
#endif
}

namespace paths {
namespace {

bool isDriveLetter(QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// A Windows path that names no root but still is not plain relative:
// "\x" (rooted on the current drive) or "C:x" (relative to a drive's folder).
QString windowsHalfRoot(const QString &p)
{
    // Meaningful only once rootOf() has come back empty, as both callers make sure: "C:\x" would
    // give "C:" here as well.
    if (!p.isEmpty() && isSeparator(p[0], PathStyle::Windows)) return QStringLiteral("\\");
    if (p.size() >= 2 && isDriveLetter(p[0]) && p[1] == u':') return p.left(2);
    return {};
}

QStringList splitSegments(QStringView rest, PathStyle style)
{
    QStringList out;
    qsizetype start = 0;
    // Runs one step past the end so that the last segment is closed like the others; the size test
    // in the condition has to stay first, as there is no character to read there. Empty segments
    // are dropped: "a//b/" gives "a" and "b".
    for (qsizetype i = 0; i <= rest.size(); ++i) {
        if (i == rest.size() || isSeparator(rest[i], style)) {
            if (i > start) out.append(rest.mid(start, i - start).toString());
            start = i + 1;
        }
    }
    return out;
}

QString rootWithSeparators(const QString &root, PathStyle style)
{
    if (style == PathStyle::Posix) return root;
    QString r = root;
    r.replace(u'/', u'\\');
    return r;
}

}  // namespace

bool isSeparator(QChar c, PathStyle style)
{
    // In POSIX style a backslash is an ordinary character of a name.
    return c == u'/' || (style == PathStyle::Windows && c == u'\\');
}

QChar separator(PathStyle style) { return style == PathStyle::Windows ? u'\\' : u'/'; }

QString stripLongPrefix(const QString &path, PathStyle style)
{
    // The length test guards the four characters read next.
    if (style != PathStyle::Windows || path.size() < 4) return path;
    const bool prefixed = isSeparator(path[0], style) && isSeparator(path[1], style) && path[2] == u'?'
        && isSeparator(path[3], style);
    if (!prefixed) return path;
    const QString rest = path.mid(4);
    // The network form gets its two leading backslashes back: "\\?\UNC\srv\share" leaves
    // "UNC\srv\share" here and returns "\\srv\share". A drive path needs nothing more: "\\?\C:\x"
    // returns "C:\x".
    if (rest.size() >= 4 && rest.left(3).compare(QLatin1String("UNC"), Qt::CaseInsensitive) == 0
        && isSeparator(rest[3], style))
        return QStringLiteral("\\\\") + rest.mid(4);
    return rest;
}

// Gives the root in one spelling, on Windows with backslashes and a trailing one, so it can be
// longer than the text it came from: "\\srv\share" gives "\\srv\share\". Empty means the path is
// not absolute, which includes "\x" and "C:x".
QString rootOf(const QString &input, PathStyle style)
{
    const QString path = stripLongPrefix(input, style);
    if (style == PathStyle::Posix) return path.startsWith(u'/') ? QStringLiteral("/") : QString();
    if (path.size() >= 3 && isDriveLetter(path[0]) && path[1] == u':' && isSeparator(path[2], style))
        return path.left(2) + u'\\';
    if (path.size() >= 3 && isSeparator(path[0], style) && isSeparator(path[1], style)
        && !isSeparator(path[2], style)) {
        // \\server\share\ ; a missing share leaves the server alone as the root.
        qsizetype i = 2;
        while (i < path.size() && !isSeparator(path[i], style)) ++i;
        const QString server = path.mid(2, i - 2);
        qsizetype j = i + 1;
        while (j < path.size() && !isSeparator(path[j], style)) ++j;
        // In "\\srv\share\x" the separators stand at 5 and 11, so five characters from 6 on are
        // the share. For a bare "\\srv" i is already the size, and the share stays empty.
        const QString share = i < path.size() ? path.mid(i + 1, j - i - 1) : QString();
        if (share.isEmpty()) return QStringLiteral("\\\\") + server + u'\\';
        return QStringLiteral("\\\\") + server + u'\\' + share + u'\\';
    }
    return {};
}

bool isAbsolute(const QString &path, PathStyle style) { return !rootOf(path, style).isEmpty(); }

// The result has no trailing separator unless it is a bare root. Empty input stays empty, while a
// path whose segments cancel out, such as "a/..", becomes ".".
QString normalize(const QString &input, PathStyle style)
{
    if (input.isEmpty()) return {};
    const QString path = stripLongPrefix(input, style);
    QString root = rootOf(path, style);
    qsizetype restFrom = 0;
    bool anchored = !root.isEmpty();  // ".." cannot climb above the start
    if (anchored) {
        // Skip the root's text in the input, which may use either separator and
        // may lack the trailing one (a bare "\\server\share").
        if (style == PathStyle::Windows && root.startsWith(QLatin1String("\\\\"))) {
            // The root is skipped by counting segments, since its length need not match the
            // input's. "\\srv\share\..\x" has two root segments; the ".." after them finds nothing
            // to remove, and the result is "\\srv\share\x".
            const QStringList parts = splitSegments(QStringView(path).mid(2), style);
            const QStringList rootParts = splitSegments(QStringView(root).mid(2), style);
            QStringList rest = parts.mid(rootParts.size());
            QString text = rest.join(u'\\');
            QStringList segs = splitSegments(text, style);
            QStringList out;
            for (const QString &s : segs) {
                if (s == QLatin1String(".")) continue;
                if (s == QLatin1String("..")) {
                    if (!out.isEmpty()) out.removeLast();
                    continue;
                }
                out.append(s);
            }
            return root + out.join(u'\\');
        }
        // "/" and a drive root such as "C:/" are as long in the input as in the root's own
        // spelling, so the length serves as the offset.
        restFrom = root.size();
    } else if (style == PathStyle::Windows) {
        root = windowsHalfRoot(path);
        restFrom = root.size();
        anchored = root == QLatin1String("\\");
        root = rootWithSeparators(root, style);
    }
    const QStringList segs = splitSegments(QStringView(path).mid(restFrom), style);
    QStringList out;
    for (const QString &s : segs) {
        if (s == QLatin1String(".")) continue;
        if (s == QLatin1String("..")) {
            // A ".." that is already kept must not be removed by the next one, or "../.." would
            // shrink to ".". So "a/../../b" becomes "../b", while "/../b" becomes "/b".
            if (!out.isEmpty() && out.last() != QLatin1String("..")) {
                out.removeLast();
            } else if (!anchored && root.isEmpty()) {
                out.append(s);
            }
            continue;
        }
        out.append(s);
    }
    QString result = rootWithSeparators(root, style) + out.join(separator(style));
    if (result.isEmpty()) return QStringLiteral(".");
    return result;
}

QString join(const QString &base, const QString &rel, PathStyle style)
{
    // An absolute second path replaces the base altogether.
    if (isAbsolute(rel, style)) return normalize(rel, style);
    if (rel.isEmpty()) return normalize(base, style);
    if (style == PathStyle::Windows) {
        const QString half = windowsHalfRoot(rel);
        if (half == QLatin1String("\\")) {
            const QString r = rootOf(base, style);
            // "\x" keeps only the base's root: with "C:\a" it gives "C:\x", with "\\srv\share\a"
            // it gives "\\srv\share\x".
            return normalize(r.isEmpty() ? rel : r + rel.mid(1), style);
        }
        if (!half.isEmpty()) {
            // "C:x": relative to base when base is on the same drive.
            const QString r = rootOf(base, style);
            // A root of three characters is a drive's, as a server's has at least four. "c:x" on
            // "C:\a" becomes "C:\a\x".
            if (r.size() == 3 && r.left(2).compare(half, Qt::CaseInsensitive) == 0)
                return normalize(base + u'\\' + rel.mid(2), style);
            // On another drive, or without a drive in the base, the path is placed at that drive's
            // root: "D:x" on "C:\a" becomes "D:\x".
            return normalize(half + u'\\' + rel.mid(2), style);
        }
    }
    return normalize(base + separator(style) + rel, style);
}

QStringList segments(const QString &input, PathStyle style)
{
    const QString path = stripLongPrefix(input, style);
    const QString root = rootOf(path, style);
    // A path without a root is split as it stands, with "." and ".." kept: "a/../b" gives three
    // segments, "/a/../b" only "b".
    if (root.isEmpty()) return splitSegments(path, style);
    const QString n = normalize(path, style);
    return splitSegments(QStringView(n).mid(root.size()), style);
}

QString parent(const QString &input, PathStyle style)
{
    const QString n = normalize(input, style);
    const QString root = rootOf(n, style);
    // A root is its own parent, so a loop that climbs has to stop when the path no longer changes.
    if (!root.isEmpty() && n.size() <= root.size()) return n;
    const qsizetype cut = n.lastIndexOf(separator(style));
    if (cut < 0) return QStringLiteral(".");
    // The last separator belongs to the root and must stay: in "C:\a" it stands at 2, inside a
    // root of three characters, and the result is "C:\".
    if (cut < root.size()) return root;
    // Reached for a Windows path such as "\x", which rootOf() does not count as rooted; its parent
    // is "\".
    if (cut == 0) return n.left(1);
    return n.left(cut);
}

QString fileName(const QString &input, PathStyle style)
{
    const QString n = normalize(input, style);
    const QString root = rootOf(n, style);
    // A bare root has no file name. A trailing separator elsewhere is already gone, so "a/b/"
    // gives "b".
    if (!root.isEmpty() && n.size() <= root.size()) return {};
    const qsizetype cut = n.lastIndexOf(separator(style));
    return cut < 0 ? n : n.mid(cut + 1);
}

// Changes A to Z only, one character for one, so the length stays the same; other letters still
// have to match exactly in equal() and within().
QString asciiLower(const QString &text)
{
    QString out = text;
    for (QChar &c : out)
        if (c >= u'A' && c <= u'Z') c = QChar(c.unicode() + 32);
    return out;
}

bool equal(const QString &a, const QString &b, PathStyle style)
{
    const QString x = normalize(a, style);
    const QString y = normalize(b, style);
    if (style == PathStyle::Windows) return asciiLower(x) == asciiLower(y);
    return x == y;
}

bool within(const QString &path, const QString &folder, PathStyle style)
{
    QString p = normalize(path, style);
    QString f = normalize(folder, style);
    if (style == PathStyle::Windows) {
        p = asciiLower(p);
        f = asciiLower(f);
    }
    // The closing separator keeps "/a/bc" from counting as inside "/a/b". A root already ends in
    // one and must not get a second.
    if (!f.endsWith(separator(style))) f += separator(style);
    // The folder itself is not within itself: it is shorter than the prefix it would have to start
    // with.
    return p.size() > f.size() && p.startsWith(f);
}

QString relativeTo(const QString &path, const QString &base, PathStyle style)
{
    const QString p = normalize(path, style);
    if (equal(p, base, style)) return {};
    // Outside the base the whole normalized path comes back, in its own separators; an empty
    // result means the two are the same.
    if (!within(p, base, style)) return p;
    QString b = normalize(base, style);
    if (!b.endsWith(separator(style))) b += separator(style);
    // Cuts by length, which holds even where the base differs in case: "C:\a\b\c" under "c:\A"
    // loses five characters and gives "b/c".
    return toSlashes(p.mid(b.size()));
}

QString toSlashes(const QString &path)
{
    QString out = path;
    out.replace(u'\\', u'/');
    return out;
}

}  // namespace paths
}  // namespace qv
