/*
 * Reads, lists, writes, moves and deletes files for tool calls, and builds the listings and hints
 * that go back as text. Each tool first resolves the given path through the call's paths, then
 * placePath turns the result into an open anchor folder and a relative part, and the content is
 * read or changed through that anchor. Errors of the anchored layer become a ToolError or a failed
 * result. Moving and deleting check for the workspace root and the client's own folders before
 * they open anything.
 */
#include "tools/file_tools.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <algorithm>

namespace qv {

namespace {

// 50 × 1,048,576 bytes. A file of exactly this size is still read.
constexpr qint64 kMaxReadBytes = 52'428'800;
constexpr qint64 kBinaryProbeBytes = 8'192;
constexpr qsizetype kMaxListing = 500;

QString quoted(const QString &s) { return u'"' + s + u'"'; }

// Only the first 8,192 bytes are looked at. Text in UTF-16 with plain Latin letters has zero bytes
// and so counts as binary too.
bool hasZeroByteAtStart(const QByteArray &bytes) { return bytes.left(kBinaryProbeBytes).contains('\0'); }

// Non-empty segments between slashes or backslashes.
QStringList anySlashSegments(const QString &p)
{
    QStringList out;
    qsizetype start = 0;
    // Runs one step past the last character so that the final segment is closed like the others:
    // "a//b\c" gives a, b, c.
    for (qsizetype i = 0; i <= p.size(); ++i) {
        if (i == p.size() || p[i] == u'/' || p[i] == u'\\') {
            if (i > start) out.append(p.mid(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

}  // namespace

// Splits a resolved path into an opened anchor folder and the path below it. Callers pass the
// result of resolve, not raw argument text, as the confinement check happens there. A failure to
// open the anchor leaves as a ToolError, so callers need no catch of their own for this step.
PlacedPath placePath(const WorkspacePaths &paths, const QString &resolvedPath)
{
    WorkspacePaths::Anchoring a = paths.anchoring(resolvedPath);
    try {
        return {AnchoredDir(a.anchor), std::move(a.rel)};
    } catch (const AnchoredFsError &e) {
        throw ToolError(e.message());
    }
}

std::optional<QString> decodeUtf8Strict(const QByteArray &bytes)
{
    // Stateless: a sequence cut at the end is an error, not state kept for more input.
    QStringDecoder dec(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The type must be QString and not auto: decode returns a lazy object, and the bytes are
    // decoded only on conversion to a string. hasError below would otherwise be asked before any
    // decoding took place.
    QString text = dec.decode(bytes);
    if (dec.hasError()) return std::nullopt;
    return text;
}

// Splits at \n, \r\n or a lone \r and drops the breaks. A break at the end adds no empty line:
// "a\r\nb\n" gives a and b, "\n" gives one empty line, and empty text gives none.
QStringList splitTextLines(QStringView text)
{
    QStringList out;
    qsizetype start = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text[i];
        if (c == u'\n' || c == u'\r') {
            out.append(text.mid(start, i - start).toString());
            // Skips the \n of a \r\n pair, which would otherwise count as a second, empty line.
            if (c == u'\r' && i + 1 < n && text[i + 1] == u'\n') ++i;
            start = i + 1;
        }
    }
    if (start < n) out.append(text.mid(start).toString());
    return out;
}

// Edit distance (insert, delete, replace, each costing 1) scaled to 0 through 1 by the longer
// length. "utils.h" against "util.h" has distance 1 and longer length 7, so the result is about
// 0.86. The comparison is case-sensitive; closestNames lowers both sides first.
double similarity(const QString &a, const QString &b)
{
    // Also keeps the division at the end from being 0 / 0 when both are empty.
    if (a.isEmpty() || b.isEmpty()) return 0.0;
    const qsizetype m = a.size(), n = b.size();
    // Two rows of the distance table are enough, since a cell needs only its left, upper and
    // upper-left neighbours.
    QList<qsizetype> prev(n + 1), cur(n + 1);
    for (qsizetype j = 0; j <= n; ++j) prev[j] = j;
    for (qsizetype i = 1; i <= m; ++i) {
        cur[0] = i;
        for (qsizetype j = 1; j <= n; ++j) {
            const qsizetype cost = a[i - 1] == b[j - 1] ? 0 : 1;
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
        }
        // After the swap prev holds the row just finished, which is why the result is read from
        // prev and not from cur.
        std::swap(prev, cur);
    }
    return 1.0 - double(prev[n]) / double(std::max(m, n));
}

// Returns at most three candidates, best first, in their own spelling. For "utils.h", "util.h"
// scores about 0.86 and is kept, while for "a.txt" the name "b.md" scores 0.2 and is dropped.
QStringList closestNames(const QString &name, const QStringList &candidates)
{
    const QString lower = name.toLower();
    QList<QPair<double, QString>> kept;
    for (const QString &c : candidates) {
        const double s = similarity(lower, c.toLower());
        if (s >= 0.6) kept.append({s, c});
    }
    // Stable, so that equally close names keep the order of the candidates.
    std::stable_sort(kept.begin(), kept.end(), [](const auto &x, const auto &y) { return x.first > y.first; });
    QStringList out;
    for (qsizetype i = 0; i < kept.size() && i < 3; ++i) out.append(kept[i].second);
    return out;
}

namespace {

QString listingText(QStringList names)
{
    // Sorted before the cut, so a long folder shows the first 500 names in order and not an
    // arbitrary 500. With 620 entries the note says 500 of 620.
    std::sort(names.begin(), names.end());
    const qsizetype total = names.size();
    if (total == 0) return QStringLiteral("(empty)");
    QString text = names.mid(0, kMaxListing).join(u'\n');
    if (total > kMaxListing)
        text += QStringLiteral("\n\n[list_dir: showing %1 of %2 entries. Narrow with a subdirectory path, or use "
                               "search_files to find a name directly.]")
                    .arg(kMaxListing)
                    .arg(total);
    return text;
}

}  // namespace

QString listingOf(const QString &folder, const FsProbe &fs)
{
    const auto entries = fs.list(folder);
    if (!entries) throw ToolError(QStringLiteral("cannot list the folder %1").arg(folder));
    QStringList names;
    names.reserve(entries->size());
    // The slash marks folders for the reader and is added before sorting, so it takes part in the
    // order.
    for (const DirEntry &e : *entries) names.append(e.kind == EntryKind::Dir ? e.name + u'/' : e.name);
    return listingText(std::move(names));
}

// Lists through an already opened folder instead of a path, so the tools use this form after
// openPlacedFolder. The text has the same shape as that of the probe version.
QString listingOf(const AnchoredDir &folder)
{
    QList<FolderEntry> entries;
    try {
        entries = folder.entries();
    } catch (const AnchoredFsError &e) {
        throw ToolError(QStringLiteral("cannot list the folder %1 (%2)").arg(folder.path(), e.message()));
    }
    QStringList names;
    names.reserve(entries.size());
    for (const FolderEntry &e : entries) names.append(e.kind == NodeKind::Dir ? e.name + u'/' : e.name);
    return listingText(std::move(names));
}

// Opens the folder itself, where placePath opens only its anchor. The try covers the way from the
// anchor down; placePath has already converted its own errors.
AnchoredDir openPlacedFolder(const WorkspacePaths &paths, const QString &resolvedFolder)
{
    const PlacedPath placed = placePath(paths, resolvedFolder);
    try {
        return placed.dir.folder(placed.rel);
    } catch (const AnchoredFsError &e) {
        throw ToolError(e.message());
    }
}

// Explains a missing path by how far it exists. If the parent folder is there, it offers similar
// names or else the folder's files; if not, it names the deepest folder that exists and its
// subdirectories. The given text is what the messages show, while the probing uses the resolved
// path.
QString missingFileHint(const QString &resolved, const QString &given, const FsProbe &fs)
{
    const PathStyle style = fs.style();
    if (fs.isLink(resolved))
        return QStringLiteral("ERROR: %1 exists but is a broken symlink — it cannot be read as text.").arg(given);

    const QString parent = paths::parent(resolved, style);
    const QString name = paths::fileName(resolved, style);
    if (fs.isDir(parent)) {
        // Holds only regular files, since the hint is about something to read, and leaves out the
        // missing name itself so that it is never suggested back.
        QStringList files;
        if (const auto entries = fs.list(parent))
            for (const DirEntry &e : *entries)
                if (e.kind == EntryKind::File && e.name != name) files.append(e.name);
        const QStringList close = closestNames(name, files);
        if (!close.isEmpty())
            return QStringLiteral("ERROR: no such file: %1 — did you mean: %2?").arg(given, close.join(QStringLiteral(", ")));
        std::sort(files.begin(), files.end());
        QString listed;
        if (files.isEmpty()) listed = QStringLiteral("(no files)");
        else {
            // At most 20 names; the ellipsis appears from the 21st on.
            listed = files.mid(0, 20).join(QStringLiteral(", "));
            if (files.size() > 20) listed += QStringLiteral(", …");
        }
        return QStringLiteral("ERROR: no such file: %1 — that directory contains: %2").arg(given, listed);
    }

    QString folder = parent;
    while (!folder.isEmpty()) {
        if (fs.isDir(folder)) break;
        const QString up = paths::parent(folder, style);
        // The parent of a file-system root is the root itself. Turning that case into an empty
        // string ends the climb, which would otherwise loop forever.
        folder = paths::equal(up, folder, style) ? QString() : up;
    }
    if (folder.isEmpty())
        return QStringLiteral("ERROR: no such file: %1 — its directory does not exist either.").arg(given);

    const QStringList givenSegs = anySlashSegments(given);
    auto segmentCount = [](const QString &p) { return anySlashSegments(p).size(); };
    // Works out how many segments of the given text lie within the existing folder, so the message
    // can use the caller's own spelling. For given "src/lib/x/a.txt", resolved
    // "/w/src/lib/x/a.txt" and existing "/w/src" this is 4 + 2 - 5 = 1, which shows "src". If only
    // "/w" exists it is 0, which shows ".".
    const qsizetype keep = givenSegs.size() + segmentCount(folder) - segmentCount(resolved);
    const QString shown = keep <= 0 ? QStringLiteral(".") : givenSegs.mid(0, keep).join(u'/');

    QStringList subdirs;
    if (const auto entries = fs.list(folder))
        for (const DirEntry &e : *entries)
            if (e.kind == EntryKind::Dir) subdirs.append(e.name);
    std::sort(subdirs.begin(), subdirs.end());
    QString subText;
    if (!subdirs.isEmpty()) {
        subText = QStringLiteral("\nSubdirectories there:");
        for (const QString &s : subdirs.mid(0, 8)) subText += QStringLiteral("\n  ") + s + u'/';
    }
    return QStringLiteral("ERROR: no such file: %1 — the path breaks below %2/ — that directory exists, what "
                          "follows it does not.")
               .arg(given, shown)
        + subText;
}

// Returns a window of whole lines, bounded by offset, limit and max_chars, with a footer that
// tells how to go on. The checks run from cheap to costly: dangling link, size, zero bytes, then
// the UTF-8 decoding. A folder is answered with its listing as a success, and anything else gets
// the hint of missingFileHint.
QCoro::Task<ToolExecResult> readFileTool(ToolCall call)
{
    const QString given = argText(call.args, QStringLiteral("path"));
    {
        // A dangling link is named as one, without following it.
        const QString lexical = call.paths.normalize(given);
        const FsProbe &fs = call.paths.fs();
        if (fs.isLink(lexical) && !fs.exists(lexical)) {
            // Called only for its refusal; the result is dropped. A parent out of bounds throws
            // here, before the answer below could reveal that the link exists.
            call.paths.resolve(paths::parent(lexical, call.paths.style()));
            co_return ToolExecResult::fail(
                QStringLiteral("ERROR: %1 exists but is a broken symlink — it cannot be read as text.").arg(given));
        }
    }
    const QString resolved = call.paths.resolve(given);
    const QFileInfo fi(resolved);
    if (fi.isFile()) {
        const qint64 size = fi.size();
        if (size > kMaxReadBytes)
            co_return ToolExecResult::fail(
                QStringLiteral("ERROR: %1 is %2 MB — too large to read whole. Use search_files to find the relevant "
                               "lines, then read_file with offset/limit to page just that region.")
                    .arg(quoted(given), QString::number(double(size) / 1048576.0, 'f', 1)));
        QByteArray bytes;
        try {
            const PlacedPath at = placePath(call.paths, resolved);
            // The limit is passed again because the file can grow or be replaced after the size
            // check above.
            bytes = at.dir.readFile(at.rel, kMaxReadBytes);
        } catch (const AnchoredFsError &e) {
            throw ToolError(QStringLiteral("could not read %1: %2").arg(given, e.message()));
        }
        if (hasZeroByteAtStart(bytes))
            co_return ToolExecResult::fail(
                QStringLiteral("ERROR: %1 looks like a binary file — read_file returns text only.").arg(quoted(given)));

        qint64 offset = argInt(call.args, QStringLiteral("offset"), 1);
        // Lines count from 1, so zero and negative offsets mean the first line.
        if (offset < 1) offset = 1;
        qint64 limit = argInt(call.args, QStringLiteral("limit"), 400);
        if (limit <= 0) limit = 400;
        qint64 maxChars = argInt(call.args, QStringLiteral("max_chars"), 7000);
        if (maxChars <= 0) maxChars = 7000;
        // Zero or less has already become 7000, so only real requests are clamped: 500 becomes
        // 2000 and 50000 becomes 20000.
        maxChars = std::clamp<qint64>(maxChars, 2000, 20000);

        const auto text = decodeUtf8Strict(bytes);
        if (!text) throw ToolError(QStringLiteral("%1 is not valid UTF-8 text").arg(given));

        QString out;
        // counter numbers every line of the file, even past the window, because the footer needs
        // the total. shown counts the lines put out, and spent the characters used by them.
        qint64 counter = 0, shown = 0, spent = 0;
        const QStringView view(*text);
        const qsizetype n = view.size();
        qsizetype start = 0;
        auto takeLine = [&](QStringView line) {
            ++counter;
            if (counter >= offset && shown < limit && spent < maxChars) {
                const qint64 remaining = maxChars - spent;
                // A line that does not fit is cut, not dropped. With max_chars 2000 and 1900
                // spent, a line of 300 characters gives its first 100 and the note, and setting
                // spent to the maximum keeps later lines out.
                if (line.size() > remaining) {
                    out += line.left(remaining);
                    out += QStringLiteral("…[line %1 is %2 characters; cut at %3 — search_files finds text inside it]")
                               .arg(counter)
                               .arg(line.size())
                               .arg(remaining);
                    spent = maxChars;
                } else {
                    out += line;
                    // One more for the line break. A line that fits exactly takes spent one past
                    // the maximum, which the test above treats as full.
                    spent += line.size() + 1;
                }
                out += u'\n';
                ++shown;
            }
        };
        // Breaks lines by the same rules as splitTextLines, but over a view, so no string is made
        // for lines outside the window.
        for (qsizetype i = 0; i < n; ++i) {
            const QChar c = view[i];
            if (c == u'\n' || c == u'\r') {
                takeLine(view.mid(start, i - start));
                if (c == u'\r' && i + 1 < n && view[i + 1] == u'\n') ++i;
                start = i + 1;
            }
        }
        // The last line when the file does not end in a break.
        if (start < n) takeLine(view.mid(start));
        const qint64 total = counter;

        // An empty file is let through whatever the offset, and is answered as empty below.
        if (total >= 1 && offset > total)
            co_return ToolExecResult::fail(
                QStringLiteral("ERROR: offset %1 is past end of file (%2 lines)").arg(offset).arg(total));
        if (total == 0) co_return ToolExecResult::ok(QStringLiteral("(empty file)"));
        // At least one line has been shown here, since offset lies within the file and both limits
        // start above zero. Offset 401 with 400 lines shown gives last 800, and the footer of a
        // 1000-line file asks for offset 801. A cut line counts as shown, so the next offset goes
        // past its remainder.
        const qint64 last = offset + shown - 1;
        if (last < total)
            out += QStringLiteral("\n[read_file: showing lines %1–%2 of %3. Call read_file again with offset=%4 to "
                                  "read the next part.]")
                       .arg(offset)
                       .arg(last)
                       .arg(total)
                       .arg(last + 1);
        else if (offset > 1)
            out += QStringLiteral("\n[read_file: showing lines %1–%2 of %3 (end of file).]")
                       .arg(offset)
                       .arg(last)
                       .arg(total);
        co_return ToolExecResult::ok(out);
    }
    if (fi.isDir())
        co_return ToolExecResult::ok(QStringLiteral("NOTE: %1 is a directory, not a file — use list_dir for "
                                                    "directories.\nIts entries:\n")
                                         .arg(quoted(resolved))
                                     + listingOf(openPlacedFolder(call.paths, resolved)));
    // Neither a regular file nor a folder was found behind the path.
    co_return ToolExecResult::fail(missingFileHint(resolved, given, call.paths.fs()));
}

// Answers with the folder's listing. A path that names something other than a folder still
// succeeds, with a note and the listing of its parent, and only a missing path fails.
QCoro::Task<ToolExecResult> listDirTool(ToolCall call)
{
    const QString given = argText(call.args, QStringLiteral("path"), QStringLiteral("."));
    const QString resolved = call.paths.resolve(given);
    // Listed from a descriptor reached without following links: a folder swapped for
    // a link since the check is refused, never listed through.
    const PlacedPath placed = placePath(call.paths, resolved);
    NodeInfo node;
    try {
        // The kind is asked through the anchor, the same way the folder is opened afterwards, and
        // not through the full path.
        node = placed.dir.info(placed.rel);
    } catch (const AnchoredFsError &e) {
        throw ToolError(e.message());
    }
    if (node.kind == NodeKind::Dir) co_return ToolExecResult::ok(listingOf(openPlacedFolder(call.paths, resolved)));
    if (node.kind != NodeKind::Missing) {
        const QString parent = paths::parent(resolved, call.paths.style());
        co_return ToolExecResult::ok(QStringLiteral("NOTE: %1 is a file, not a directory — use read_file to read "
                                                    "it.\nListing its parent directory (%2) instead:\n")
                                         .arg(quoted(resolved), parent)
                                     + listingOf(openPlacedFolder(call.paths, parent)));
    }
    co_return ToolExecResult::fail(QStringLiteral("ERROR: no such directory: %1").arg(given));
}

// Replaces the whole content or creates the file. A missing target passes both kind checks and
// reaches the write, while the answer is worded from the outcome of the write and not from the
// earlier look.
QCoro::Task<ToolExecResult> writeFileTool(ToolCall call)
{
    const QString given = argText(call.args, QStringLiteral("path"));
    const QString resolved = call.paths.resolve(given);
    const QString content = argText(call.args, QStringLiteral("content"));
    const PlacedPath at = placePath(call.paths, resolved);
    WriteOutcome outcome;
    try {
        const NodeKind kind = at.dir.info(at.rel).kind;
        if (kind == NodeKind::Dir)
            co_return ToolExecResult::fail(QStringLiteral("ERROR: %1 is a directory, not a file").arg(quoted(given)));
        // A pipe or device would block or swallow the write: only regular files are written.
        if (kind == NodeKind::Other)
            co_return ToolExecResult::fail(QStringLiteral("ERROR: %1 is not a regular file").arg(quoted(given)));
        // A new file renamed over the old one: a hard link to the old file elsewhere is not written through.
        outcome = at.dir.writeFile(at.rel, content.toUtf8());
    } catch (const AnchoredFsError &e) {
        throw ToolError(QStringLiteral("could not write %1: %2").arg(given, e.message()));
    }

    // Counts breaks plus one, so "a\nb" is 2 and "a\n" is 2 as well; empty content is 0.
    const qsizetype lines = content.isEmpty() ? 0 : content.count(u'\n') + 1;
    if (outcome.existed)
        co_return ToolExecResult::ok(
            QStringLiteral("Overwrote %1 (%2 lines, was %3 bytes)").arg(given).arg(lines).arg(outcome.oldSize));
    co_return ToolExecResult::ok(QStringLiteral("Created %1 (%2 lines)").arg(given).arg(lines));
}

// Moves a file or folder within the reach of the call's paths. Both ends are resolved and checked
// alike, because a target can do as much harm as a source once overwrite is set.
QCoro::Task<ToolExecResult> moveFileTool(ToolCall call)
{
    const QString given = argText(call.args, QStringLiteral("path"));
    const QString givenTo = argText(call.args, QStringLiteral("to"));
    const bool overwrite = argFlag(call.args, QStringLiteral("overwrite"), false);
    const QString from = call.paths.resolve(given);
    const QString to = call.paths.resolve(givenTo);
    if (call.paths.isRoot(from) || call.paths.isRoot(to))
        co_return ToolExecResult::fail(QStringLiteral("ERROR: refusing to move the workspace root itself"));
    // Catches a folder above the client's own ones: moving or replacing it would take them along.
    if (call.paths.holdsOwnFolder(from) || call.paths.holdsOwnFolder(to))
        co_return ToolExecResult::fail(
            QStringLiteral("ERROR: refusing to move a folder that holds Quorvane's own settings and data"));
    // Source and target get an anchor each, as they may lie under different ones, for example when
    // one is an approved outside path.
    const PlacedPath source = placePath(call.paths, from);
    const PlacedPath target = placePath(call.paths, to);
    try {
        if (source.dir.info(source.rel).kind == NodeKind::Missing)
            co_return ToolExecResult::fail(QStringLiteral("ERROR: no such file or directory: %1").arg(given));
        if (target.dir.info(target.rel).kind != NodeKind::Missing && !overwrite)
            co_return ToolExecResult::fail(
                QStringLiteral("ERROR: %1 already exists — pass overwrite:true to replace it").arg(givenTo));
        // The flag goes to the rename too, since a target can appear after the check above.
        AnchoredDir::rename(source.dir, source.rel, target.dir, target.rel, overwrite);
    } catch (const AnchoredFsError &e) {
        // Returned and not thrown, so that the text says that the move failed; execute would put
        // only "ERROR: " before the message.
        co_return ToolExecResult::fail(QStringLiteral("ERROR: move failed: ") + e.message());
    }
    co_return ToolExecResult::ok(QStringLiteral("moved %1 -> %2").arg(given, givenTo));
}

// Deletes one entry, or a whole folder when recursive is set. The refusals for the root and for
// folders holding the client's own data come first and do not depend on recursive.
QCoro::Task<ToolExecResult> deleteFileTool(ToolCall call)
{
    const QString given = argText(call.args, QStringLiteral("path"));
    const bool recursive = argFlag(call.args, QStringLiteral("recursive"), false);
    const QString resolved = call.paths.resolve(given);
    if (call.paths.isRoot(resolved))
        co_return ToolExecResult::fail(QStringLiteral("ERROR: refusing to delete the workspace root itself"));
    if (call.paths.holdsOwnFolder(resolved))
        co_return ToolExecResult::fail(
            QStringLiteral("ERROR: refusing to delete a folder that holds Quorvane's own settings and data"));
    const PlacedPath at = placePath(call.paths, resolved);
    try {
        const NodeKind kind = at.dir.info(at.rel).kind;
        if (kind == NodeKind::Missing)
            co_return ToolExecResult::fail(QStringLiteral("ERROR: no such file or directory: %1").arg(given));
        if (kind == NodeKind::Dir) {
            // Holds for an empty folder too: its content is not looked at before refusing.
            if (!recursive)
                co_return ToolExecResult::fail(
                    QStringLiteral("ERROR: %1 is a directory — pass recursive:true to delete it").arg(given));
            // Links inside are removed as links; their targets are never entered.
            at.dir.removeTree(at.rel);
        } else {
            // Whatever is not a folder ends up here, including pipes and devices, which
            // writeFileTool refuses.
            at.dir.removeEntry(at.rel);
        }
    } catch (const AnchoredFsError &e) {
        co_return ToolExecResult::fail(QStringLiteral("ERROR: delete failed: ") + e.message());
    }
    co_return ToolExecResult::ok(QStringLiteral("deleted %1").arg(given));
}

}  // namespace qv
