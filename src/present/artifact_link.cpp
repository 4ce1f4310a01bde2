/*
 * Finds artifact links in an answer's markdown and derives from each a file name to save under and
 * a path to request. scanArtifactLinks matches the links, keeps those whose target contains the
 * artifact marker and names them through artifactFileName, which reduces label and URL to one
 * harmless path component. artifactRequestPath works separately on the target: it decodes it,
 * resolves dot segments and refuses a result that has left the marker's path. isStartupPath
 * answers whether a path is one that a shell or desktop session runs by itself.
 */
#include "present/artifact_link.h"

#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <QUrl>

namespace qv {

namespace {

// Besides format controls, this covers the ASCII control characters and the characters that
// Windows forbids in file names.
bool isUnsafe(char16_t c)
{
    if (c <= 0x1F || c == 0x7F) return true;
    switch (c) {
    case u'<': case u'>': case u':': case u'"': case u'/': case u'\\': case u'|': case u'?': case u'*':
    // Direction and other format controls: they let a name read differently
    // from what it is ("txt.exe" shown as "exe.txt").
    case 0x061C: case 0x200E: case 0x200F:
        return true;
    default:
        break;
    }
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool isWindowsReserved(const QString &name)
{
    // Only the part before the first dot counts, without its trailing spaces, since Windows
    // reserves the name with any extension: "con .tar.gz" gives "CON".
    QString base = name.section(QLatin1Char('.'), 0, 0);
    while (base.endsWith(QLatin1Char(' '))) base.chop(1);
    base = base.toUpper();
    static const QSet<QString> plain = {QStringLiteral("CON"), QStringLiteral("PRN"), QStringLiteral("AUX"),
                                        QStringLiteral("NUL")};
    if (plain.contains(base)) return true;
    if (base == QLatin1String("CONIN$") || base == QLatin1String("CONOUT$")) return true;
    // COM0-9 and LPT0-9, and with the superscript digits Windows also takes as digits.
    if (base.size() == 4 && (base.startsWith(QLatin1String("COM")) || base.startsWith(QLatin1String("LPT")))) {
        const char16_t d = base.at(3).unicode();
        if ((d >= u'0' && d <= u'9') || d == 0x00B9 || d == 0x00B2 || d == 0x00B3) return true;
    }
    return false;
}

// Files that a shell or the desktop session reads and runs at sign-in or start.
bool isStartupName(const QString &name)
{
    static const QSet<QString> names = {
        QStringLiteral(".bashrc"),      QStringLiteral(".bash_profile"), QStringLiteral(".bash_login"),
        QStringLiteral(".bash_logout"), QStringLiteral(".profile"),      QStringLiteral(".zshrc"),
        QStringLiteral(".zshenv"),      QStringLiteral(".zprofile"),     QStringLiteral(".zlogin"),
        QStringLiteral(".zlogout"),     QStringLiteral(".login"),        QStringLiteral(".logout"),
        QStringLiteral(".cshrc"),       QStringLiteral(".tcshrc"),       QStringLiteral(".kshrc"),
        QStringLiteral(".mkshrc"),      QStringLiteral(".xsessionrc"),   QStringLiteral(".xsession"),
        QStringLiteral(".xprofile"),    QStringLiteral(".xinitrc"),      QStringLiteral(".xserverrc"),
        QStringLiteral(".pam_environment"), QStringLiteral(".inputrc"),  QStringLiteral(".envrc"),
    };
    return names.contains(name.toLower());
}

// A dot and one to eight ASCII letters or digits at the very end: "report.pdf" matches, "Chapter
// 2" doesn't.
const QRegularExpression &hasExtensionRe()
{
    static const QRegularExpression re(QStringLiteral("\\.[A-Za-z0-9]{1,8}\\z"));
    return re;
}

// Group 1 is the label, which may be empty; group 2 is the target, which ends at the first ")" or
// white space. A link with a title after its target doesn't match.
const QRegularExpression &linkRe()
{
    static const QRegularExpression re(QStringLiteral("\\[([^\\]]*)\\]\\(([^)\\s]+)\\)"));
    return re;
}

// Returns one bare file name, or empty when nothing usable is left. The steps depend on their
// order: reserved and startup names are tested last, because removing characters can produce one,
// as "CON:" becomes "CON" and is returned as "_CON".
QString clean(const QString &text)
{
    // The last path component, "/" and "\" both separating, trailing ones ignored.
    const QStringList parts = text.trimmed().split(QRegularExpression(QStringLiteral("[/\\\\]")), Qt::SkipEmptyParts);
    QString name = parts.isEmpty() ? QString() : parts.last();

    QString kept;
    kept.reserve(name.size());
    for (QChar c : name)
        if (!isUnsafe(c.unicode())) kept += c;
    name = kept.trimmed();
    if (name == QLatin1String(".") || name == QLatin1String("..")) return {};
    while (!name.isEmpty() && (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' '))))
        name.chop(1);
    // Keeps the end, not the start, so that the extension survives.
    if (name.size() > 120) name = name.right(120);
    if (!name.isEmpty() && (isWindowsReserved(name) || isStartupName(name))) name.prepend(QLatin1Char('_'));
    return name;
}

// Empty for an invalid URL or a path that ends in "/", which lets artifactFileName fall back on
// the label.
QString lastSegment(const QString &href)
{
    const QUrl url(href, QUrl::StrictMode);
    if (!url.isValid()) return {};
    const QString path = url.path(QUrl::FullyDecoded);
    if (path.isEmpty() || path.endsWith(QLatin1Char('/'))) return {};
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// Dot segments removed as a URI path resolves them.
QStringList resolvedSegments(const QString &path)
{
    QStringList out;
    const QStringList segments = path.split(QLatin1Char('/'));
    for (qsizetype i = 0; i < segments.size(); ++i) {
        const QString &seg = segments.at(i);
        const bool last = i == segments.size() - 1;
        if (seg == QLatin1String(".")) {
            if (last) out << QString();
        } else if (seg == QLatin1String("..")) {
            // The first segment is never removed. For an absolute path it is the empty string
            // before the leading "/", so "/../a" gives "/a".
            if (out.size() > 1) out.removeLast();
            // A final dot segment names a folder, so an empty last segment keeps the slash:
            // "/a/b/.." becomes "/a/".
            if (last) out << QString();
        } else {
            out << seg;
        }
    }
    return out;
}

}  // namespace

bool isArtifactHref(const QString &href) { return href.contains(kArtifactMarker); }

// Accepts both separators and ignores case. It looks at the file name first, then at neighbouring
// folders, so "/home/u/.config/autostart/x.desktop" is found by its folders whatever the file is
// called.
bool isStartupPath(const QString &path)
{
    const QStringList segments = QString(path).replace(QLatin1Char('\\'), QLatin1Char('/')).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (!segments.isEmpty() && isStartupName(segments.last())) return true;
    for (qsizetype i = 0; i + 1 < segments.size(); ++i) {
        const QString folder = segments.at(i + 1).toLower();
        if (segments.at(i).toLower() == QLatin1String(".config")
            && (folder == QLatin1String("autostart") || folder == QLatin1String("environment.d")
                || folder == QLatin1String("plasma-workspace")))
            return true;
        if (segments.at(i).toLower() == QLatin1String("autostart") && i > 0
            && segments.at(i - 1).toLower() == QLatin1String("xdg"))
            return true;
    }
    return false;
}

// Anything before the marker, such as scheme and host, is dropped. A link without the marker is
// returned unchanged, and nullopt means that the path must not be requested.
std::optional<QString> artifactRequestPath(const QString &href)
{
    const qsizetype at = href.indexOf(kArtifactMarker);
    if (at < 0) return href;
    QString rest = href.mid(at);
    // The fragment goes first, because a "?" after "#" belongs to the fragment and not to the
    // query.
    const qsizetype hash = rest.indexOf(QLatin1Char('#'));
    if (hash >= 0) rest.truncate(hash);
    QString query;
    const qsizetype q = rest.indexOf(QLatin1Char('?'));
    if (q >= 0) {
        query = rest.mid(q);
        rest.truncate(q);
    }
    // Decoding must precede the dot segments, or "%2e%2e" would pass as an ordinary name. It
    // happens once: "%252e" becomes "%2e" and is encoded back to "%252e".
    const QString decoded = QString::fromUtf8(QByteArray::fromPercentEncoding(rest.toUtf8()));
    const QStringList segments = resolvedSegments(decoded);
    const QString joined = segments.join(QLatin1Char('/'));
    // Tested on the resolved path: enough ".." segments lead out of the marker's path, and then
    // there is no request.
    if (!joined.startsWith(kArtifactMarker)) return std::nullopt;
    QStringList encoded;
    // Each segment is encoded by itself, so the joining slashes stay, while a decoded "?" or "#"
    // in a name can't start a query or fragment. The query was never decoded and is added as it
    // came.
    for (const QString &seg : segments) encoded << QString::fromLatin1(QUrl::toPercentEncoding(seg));
    return encoded.join(QLatin1Char('/')) + query;
}

// A label with an extension wins as the name the reader saw. Otherwise the URL's last segment is
// preferred, since it may carry the extension: label "Report" with ".../q3.pdf" gives "q3.pdf".
QString artifactFileName(const QString &href, const QString &label)
{
    const QString cleanLabel = clean(label);
    if (hasExtensionRe().match(cleanLabel).hasMatch()) return cleanLabel;
    const QString cleanSegment = clean(lastSegment(href));
    if (!cleanSegment.isEmpty()) return cleanSegment;
    if (!cleanLabel.isEmpty()) return cleanLabel;
    return QStringLiteral("document");
}

QList<ArtifactEntry> scanArtifactLinks(const QString &answer)
{
    QList<ArtifactEntry> entries;
    QSet<QString> seen;
    auto it = linkRe().globalMatch(answer);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const QString target = m.captured(2);
        if (!isArtifactHref(target)) continue;
        const QString name = artifactFileName(target, m.captured(1));
        // Entries are unique by file name, not by target: of two links that give the same name,
        // the first in the answer is kept.
        if (seen.contains(name)) continue;
        seen.insert(name);
        entries.append({target, name});
    }
    return entries;
}

}  // namespace qv
