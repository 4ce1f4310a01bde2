/*
 * Finds files by name pattern and searches their contents below a folder. Both tools resolve the
 * given path and open its folder from the anchor, then pass through ripgrep, git and an in-process
 * walk until a step gives a usable result. For names, the listing is turned into relative paths,
 * tested by a FindMatcher, sorted and shown relative to the workspace. For contents, the query
 * goes to the program itself, whose output is read only until the answer is full. The opened
 * folder, and for git the held look, must stay alive while a program runs in it.
 */
#include "tools/find_search.h"

#include "platform/programs.h"
#include "platform/run_program.h"
#include "platform/anchored_fs.h"
#include "tools/file_tools.h"
#include "tools/git_look.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <functional>
#include <memory>

#include <algorithm>

namespace qv {

namespace {

constexpr int kProgramTimeoutMs = 25'000;
// The short limit covers the preparatory git steps, so a slow repository delays the next step by
// little compared with the 25 seconds a listing or search may take.
constexpr int kWorkTreeTimeoutMs = 5'000;
constexpr qsizetype kMaxFindResults = 300;
constexpr qsizetype kMaxSearchResults = 300;
constexpr qsizetype kMaxSearchChars = 20'000;
// Bounds reading in the own search walk only: a larger file can still be found by its name, but
// its content is not searched.
constexpr qint64 kMaxSearchFileBytes = 1'000'000;

// Names in a lister's output, each ended by a NUL (a name may hold a line break):
// non-empty, "/" separators, one leading "./" removed.
QStringList outputNames(const ProgramOutput &r)
{
    // With no NUL in a cut output, lastIndexOf gives -1 and nothing is kept. For "a", NUL, "b",
    // NUL, "par" the last NUL is at 3, so four bytes stay and "par" is dropped.
    QByteArray out = r.stdOut;
    // A listing cut short ends inside a name: that one is not taken.
    if (r.cut) out.truncate(out.lastIndexOf('\0') + 1);
    QStringList lines;
    for (const QByteArray &entry : out.split('\0')) {
        QString line = QString::fromLocal8Bit(entry);
        // The NUL after the last name makes split give an empty piece at the end, and an empty
        // output gives one as well.
        if (line.isEmpty()) continue;
        if (line.contains(u'\\')) line.replace(u'\\', u'/');
        if (line.startsWith(QLatin1String("./"))) line.remove(0, 2);
        lines.append(line);
    }
    return lines;
}

// A name shown one to a line: its line breaks written as \n and \r.
QString visibleBreaks(QString name)
{
    // Answers are joined with line breaks, so a raw one inside a name would look like two results.
    name.replace(u'\n', QLatin1String("\\n"));
    name.replace(u'\r', QLatin1String("\\r"));
    return name;
}

// Tests the printed word as well as the exit code, because git can succeed and print "false", for
// example inside a .git folder.
QCoro::Task<bool> inGitWorkTree(QString git, QString runIn)
{
    const QStringList args = readOnlyGitArguments({QStringLiteral("rev-parse"), QStringLiteral("--is-inside-work-tree")});
    const ProgramOutput r = co_await runProgram(git, args, kWorkTreeTimeoutMs, runIn);
    co_return r.ok() && QString::fromLocal8Bit(r.stdOut).trimmed() == QLatin1String("true");
}

// git's argument list for a listing or search in runIn, as every git call that only
// reads is given it, with the locks held until git has ended; refused when the
// repository there reaches outside the workspace or its settings cannot be held
// (the next step is tried then).
QCoro::Task<GitLook> gitLookCommand(QStringList arguments, QString runIn, QString workspace)
{
    GitLimits limits;
    limits.budgetMs = kWorkTreeTimeoutMs;
    co_return co_await gitReadOnlyCommand(arguments, runIn, workspace, limits);
}

// Depth-first walk that carries the relative path in prefix: below "src/" the folder "a" is walked
// with "src/a/". The limit is compared with the shared output list, so it bounds the whole walk
// and not one folder. A folder that cannot be listed adds nothing, and entries that are neither
// folder nor file are passed over.
void walkInto(const QString &folder, const QString &prefix, const FsProbe &fs, qsizetype limit, QStringList &out)
{
    const auto entries = fs.list(folder);
    if (!entries) return;
    const PathStyle style = fs.style();
    for (const DirEntry &e : *entries) {
        if (out.size() >= limit) return;
        if (e.kind == EntryKind::Dir) {
            if (!skipDirs().contains(e.name))
                walkInto(paths::join(folder, e.name, style), prefix + e.name + u'/', fs, limit, out);
        } else if (e.kind == EntryKind::File) {
            out.append(prefix + e.name);
        }
    }
}

// The same walk from an opened folder, each folder below opened without following links.
void walkInto(const AnchoredDir &folder, const QString &prefix, qsizetype limit, QStringList &out, int depth = 0)
{
    // The starting folder has depth 0, so folders down to depth 256 are listed. This bounds both
    // the recursion and the number of folders held open at once.
    if (depth > 256) return;
    QList<FolderEntry> entries;
    try {
        entries = folder.entries();
    } catch (const AnchoredFsError &) {
        // One unreadable folder ends only its own branch; names already collected stay in the
        // output.
        return;
    }
    for (const FolderEntry &e : entries) {
        if (out.size() >= limit) return;
        if (e.kind == NodeKind::Dir) {
            if (skipDirs().contains(e.name)) continue;
            try {
                walkInto(folder.folder({e.name}), prefix + e.name + u'/', limit, out, depth + 1);
            } catch (const AnchoredFsError &) {
                // swapped or gone since it was listed
            }
        } else if (e.kind == NodeKind::File) {
            out.append(prefix + e.name);
        }
    }
}

// Tries two forms of the workspace root, the resolved one first, since a path may lie below only
// one of them. The root itself is shown as "."; a path below neither is shown whole, normalized
// and with forward slashes.
QString relativeToWorkspace(const QString &absolute, const WorkspacePaths &ws)
{
    const PathStyle style = ws.style();
    for (const QString &base : {ws.resolvedRoot(), ws.normalize(QString())}) {
        if (paths::equal(absolute, base, style)) return QStringLiteral(".");
        if (paths::within(absolute, base, style)) return paths::relativeTo(absolute, base, style);
    }
    return paths::toSlashes(paths::normalize(absolute, style));
}

QString withNative(const QString &slashed, PathStyle style)
{
    if (style != PathStyle::Windows) return slashed;
    QString s = slashed;
    s.replace(u'/', u'\\');
    return s;
}

// The own search walk.
struct SearchWalk {
    // Both references point at objects the caller owns, so those must outlive the walk.
    const FsProbe &fs;
    const WorkspacePaths &ws;
    // Set only when the query compiled as an expression; without it, matches looks for lowerQuery
    // in the lowered text.
    std::optional<QRegularExpression> re;
    QString lowerQuery;
    QStringList results;

    bool matches(const QString &text) const
    {
        if (re) return re->match(text).hasMatch();
        return text.toLower().contains(lowerQuery);
    }

    // A file whose name matches gives one line, its path, and is not read. Otherwise every
    // matching line gives "path:number: text", trimmed, until the cap is reached. The file is
    // opened by its bare name within dir; the full path serves only for display.
    void searchFile(const AnchoredDir &dir, const QString &path, const QString &name)
    {
        const QString shown = withNative(relativeToWorkspace(path, ws), fs.style());
        if (matches(name)) {
            results.append(shown);
            return;
        }
        QByteArray bytes;
        try {
            bytes = dir.readFile({name}, kMaxSearchFileBytes);
        } catch (const AnchoredFsError &) {
            return;  // too large, unreadable, or swapped since it was listed
        }
        // A file that is not valid UTF-8, as most binary files are not, is skipped whole rather
        // than searched in a garbled form.
        const auto text = decodeUtf8Strict(bytes);
        if (!text) return;
        qsizetype lineNo = 0;
        for (const QString &line : splitTextLines(*text)) {
            // Counted before the match test, so lines that do not match still count and the first
            // line is number 1.
            ++lineNo;
            if (!matches(line)) continue;
            results.append(QStringLiteral("%1:%2: %3").arg(shown).arg(lineNo).arg(line.trimmed()));
            if (results.size() >= kMaxSearchResults) return;
        }
    }

    // Every folder is opened from the one above it without following links.
    void walk(const AnchoredDir &dir, const QString &folder, int depth = 0)
    {
        // The results are shared by the whole recursion, so the cap covers the search as a whole;
        // the same test in the loop stops the outer levels once an inner one has filled it.
        if (results.size() >= kMaxSearchResults || depth > 256) return;
        QList<FolderEntry> entries;
        try {
            entries = dir.entries();
        } catch (const AnchoredFsError &) {
            return;
        }
        for (const FolderEntry &e : entries) {
            if (results.size() >= kMaxSearchResults) return;
            // The path is carried along beside the opened folder for display only; opening goes
            // through dir and the entry's name.
            const QString child = paths::join(folder, e.name, fs.style());
            if (e.kind == NodeKind::Dir) {
                if (skipDirs().contains(e.name)) continue;
                try {
                    walk(dir.folder({e.name}), child, depth + 1);
                } catch (const AnchoredFsError &) {
                }
            } else if (e.kind == NodeKind::File) {
                searchFile(dir, child, e.name);
            }
        }
    }
};

const QString kPlainTextNote =
    QStringLiteral("[note: the query is not a valid regular expression — searched for it as plain text]\n");

// ripgrep's lines for "." ("./name:…") as for the folder named ("<folder>/name:…").
QByteArray underFolder(const QByteArray &out, const QString &folder)
{
    // The prefix is encoded to bytes because the output has not been decoded yet. With the folder
    // "/w", the line "./src/a.cpp:3:x" becomes "/w/src/a.cpp:3:x"; a line without "./" is copied
    // unchanged.
    const QByteArray prefix = QFile::encodeName(folder) + '/';
    QByteArray shown;
    shown.reserve(out.size() + out.count('\n') * prefix.size());
    for (qsizetype start = 0; start < out.size();) {
        qsizetype end = out.indexOf('\n', start);
        // The end lies just past the line break, so breaks are copied with their lines; a last
        // line without one runs to the end of the output.
        end = end < 0 ? out.size() : end + 1;
        const QByteArrayView line(out.constData() + start, end - start);
        if (line.startsWith("./")) shown.append(prefix).append(line.sliced(2));
        else shown.append(line);
        start = end;
    }
    return shown;
}

// Says when a searcher's output holds a whole answer: the first kMaxSearchChars
// characters do not change once that many were decoded, so the rest is not read.
std::function<bool(QByteArrayView)> answerFull()
{
    struct Head {
        // Keeps its state between chunks, so a multi-byte character split across two chunks is
        // still decoded as one.
        QStringDecoder decoder{QStringDecoder::System, QStringDecoder::Flag::ConvertInitialBom};
        // Counted in UTF-16 units, the same measure by which searchAnswer cuts the text.
        qsizetype units = 0;
    };
    // std::function needs a callable that can be copied, and its copies must add to one count,
    // hence the shared state. Each program run needs a new answerFull(), or the count of the run
    // before would stop it too soon.
    auto head = std::make_shared<Head>();
    return [head](QByteArrayView chunk) {
        head->units += QString(head->decoder(chunk)).size();
        return head->units >= kMaxSearchChars;
    };
}

// The output as the search's answer (its start, when reading stopped once it was full).
ToolExecResult searchAnswer(const QString &note, const QByteArray &out)
{
    // Decoded before cutting, so the limit counts characters and not bytes. The cut may fall
    // inside a line, and the note comes on top of the limit.
    const QString text = QString::fromLocal8Bit(out);
    if (text.isEmpty()) return ToolExecResult::ok(note + QStringLiteral("(no matches)"));
    return ToolExecResult::ok(note + text.left(kMaxSearchChars));
}

}  // namespace

// Names are compared exactly, letter case included, and at every depth. The folder a walk starts
// from is not tested, so a search aimed directly at "build" still enters it.
const QStringList &skipDirs()
{
    static const QStringList names{
        QStringLiteral(".git"),        QStringLiteral("node_modules"), QStringLiteral("build"),
        QStringLiteral("dist"),        QStringLiteral("out"),          QStringLiteral("target"),
        QStringLiteral("bin"),         QStringLiteral("obj"),          QStringLiteral(".venv"),
        QStringLiteral("venv"),        QStringLiteral("__pycache__"),  QStringLiteral(".dart_tool"),
        QStringLiteral("Pods"),        QStringLiteral(".next"),        QStringLiteral(".nuxt"),
        QStringLiteral("coverage"),    QStringLiteral(".gradle"),      QStringLiteral(".cache"),
        QStringLiteral("vendor"),      QStringLiteral(".terraform"),   QStringLiteral("DerivedData"),
        QStringLiteral(".mypy_cache"), QStringLiteral(".pytest_cache"), QStringLiteral(".tox"),
    };
    return names;
}

namespace {

// "*" any run of characters, "?" one character, within one segment (no "/" in either).
bool wildcardMatch(QStringView pattern, QStringView text)
{
    // Greedy matching that goes back only to the latest star: star is its place in the pattern,
    // mark the place in the text where its run currently ends. For "a*bc" and "abbc" the star
    // first takes nothing, "b" matches, then "c" meets the second "b"; mark moves on to 2, the
    // star takes one "b", and "bc" matches the rest.
    qsizetype p = 0, t = 0, star = -1, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == u'?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == u'*') {
            star = p++;
            mark = t;
        } else if (star >= 0) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*') ++p;
    // When the text is used up only stars may be left: "ab*" matches "ab", "ab?" does not.
    return p == pattern.size();
}

}  // namespace

// Relies on findMatcher having lowered the pattern, and lowers only the path here. A plain needle
// is looked for in the whole path, folders included. A glob without "/" sees the last segment
// alone, so "*.cpp" is tested against "main.cpp" for "src/main.cpp".
bool FindMatcher::operator()(const QString &relativePath) const
{
    if (!glob) return relativePath.toLower().contains(needle);
    const QString lower = wholePath ? relativePath.toLower() : relativePath.mid(relativePath.lastIndexOf(u'/') + 1).toLower();
    if (segments.isEmpty()) return re.match(lower).hasMatch();
    const QStringView view(lower);
    qsizetype start = 0;
    for (qsizetype i = 0; i < segments.size(); ++i) {
        const qsizetype slash = view.indexOf(u'/', start);
        const bool last = i == segments.size() - 1;
        if (last != (slash < 0)) return false;  // the number of segments differs
        const QStringView seg = last ? view.mid(start) : view.mid(start, slash - start);
        if (!wildcardMatch(segments[i], seg)) return false;
        start = slash + 1;
    }
    return true;
}

std::optional<FindMatcher> findMatcher(const QString &pattern)
{
    QString p = pattern.trimmed();
    // Lets a pattern typed with Windows separators work. It also means that a backslash cannot
    // escape a wildcard.
    p.replace(u'\\', u'/');
    while (p.startsWith(QLatin1String("./"))) p.remove(0, 2);
    if (p.isEmpty()) return std::nullopt;
    p = p.toLower();
    FindMatcher m;
    if (!p.contains(u'*') && !p.contains(u'?')) {
        m.needle = p;
        return m;
    }
    m.glob = true;
    m.wholePath = p.contains(u'/');
    QString rx;
    for (qsizetype i = 0; i < p.size();) {
        if (p.mid(i, 3) == QLatin1String("**/")) {
            rx += QLatin1String("(?:.*/)?");
            i += 3;
        } else if (p[i] == u'*') {
            while (i < p.size() && p[i] == u'*') ++i;
            // A run of stars not followed by "/" counts as one star and stays within its segment,
            // as in wildcardMatch.
            rx += QLatin1String("[^/]*");
        } else if (p[i] == u'?') {
            rx += QLatin1String("[^/]");
            ++i;
        } else {
            rx += QRegularExpression::escape(p.mid(i, 1));
            ++i;
        }
    }
    m.re = QRegularExpression(QRegularExpression::anchoredPattern(rx), QRegularExpression::DotMatchesEverythingOption);
    if (!p.contains(QLatin1String("**/"))) m.segments = p.split(u'/');
    return m;
}

// Compares the raw query, so a capital in an escape counts too: "foo" ignores case, while "Foo"
// and "\S+" keep it.
bool smartCaseInsensitive(const QString &query) { return query == query.toLower(); }

QStringList walkFiles(const QString &folder, const FsProbe &fs, qsizetype limit)
{
    QStringList out;
    walkInto(folder, QString(), fs, limit, out);
    return out;
}

QStringList walkFiles(const AnchoredDir &folder, qsizetype limit)
{
    QStringList out;
    walkInto(folder, QString(), limit, out);
    return out;
}

// A step whose program is absent, fails or is refused falls through to the next. The parameters
// are taken by value or as pointers; what the pointers name must live until the task has ended.
QCoro::Task<QStringList> filesUnder(QString folder, const FsProbe *fs, const AnchoredDir *opened, QString workspace)
{
    if (workspace.isEmpty()) workspace = folder;
    const QString runIn = opened ? opened->programPath() : folder;
    if (const auto rg = findProgram(QStringLiteral("rg"))) {
        const QStringList args{QStringLiteral("--files"), QStringLiteral("--null"), QStringLiteral("--color"),
                               QStringLiteral("never")};
        const ProgramOutput r = co_await runProgram(*rg, args, kProgramTimeoutMs, runIn);
        // Exit code 1 means that ripgrep found no files. That is an answer, so an empty list is
        // returned and git is not tried.
        if (r.ranToEnd() && (r.exitCode == 0 || r.exitCode == 1)) co_return outputNames(r);
    }
    if (const auto git = findProgram(QStringLiteral("git"))) {
        if (co_await inGitWorkTree(*git, runIn)) {
            // Lists tracked and untracked files but leaves out ignored ones; -z ends each name
            // with the NUL that outputNames splits on.
            const QStringList listing{QStringLiteral("ls-files"), QStringLiteral("-co"), QStringLiteral("-z"),
                                      QStringLiteral("--exclude-standard")};
            // Stays in scope across the run below, since it holds the locks on the repository's
            // settings.
            GitLook look = co_await gitLookCommand(listing, runIn, workspace);
            if (look.refusal.isEmpty()) {
                // Prepended in reverse order, so that "-c" ends up directly before its value and
                // both stand before the subcommand, where git expects its global options.
                look.arguments.prepend(QStringLiteral("core.quotepath=off"));
                look.arguments.prepend(QStringLiteral("-c"));
                const ProgramOutput r = co_await runProgram(*git, look.arguments, kProgramTimeoutMs, runIn);
                if (r.ok()) co_return outputNames(r);
            }
        }
    }
    // fs is used only when no opened folder was given, and must not be null then.
    co_return opened ? walkFiles(*opened) : walkFiles(folder, *fs);
}

QCoro::Task<ToolExecResult> findFilesTool(ToolCall call)
{
    const QString pattern = hasArg(call.args, QStringLiteral("pattern")) ? argText(call.args, QStringLiteral("pattern"))
                                                                        : argText(call.args, QStringLiteral("query"));
    const auto matcher = findMatcher(pattern);
    if (!matcher) co_return ToolExecResult::fail(QStringLiteral("ERROR: find_files requires a pattern"));
    const QString given = argText(call.args, QStringLiteral("path"), QStringLiteral("."));
    const QString folder = call.paths.resolve(given);
    if (!call.paths.fs().isDir(folder))
        co_return ToolExecResult::fail(QStringLiteral("ERROR: no such directory: %1").arg(given));

    // The programs run in the folder opened without following links, so a folder
    // swapped for a link after the check is never walked.
    const AnchoredDir opened = openPlacedFolder(call.paths, folder);
    const QStringList files = co_await filesUnder(folder, &call.paths.fs(), &opened, toolWorkDir(call));
    QStringList kept;
    for (const QString &f : files)
        if ((*matcher)(f)) kept.append(f);
    // Sorted before the cap is applied, so which 300 names are shown does not depend on the order
    // in which the lister gave them.
    std::sort(kept.begin(), kept.end());
    const qsizetype total = kept.size();
    QStringList lines;
    const PathStyle style = call.paths.style();
    for (qsizetype i = 0; i < total && i < kMaxFindResults; ++i)
        lines.append(visibleBreaks(relativeToWorkspace(paths::join(folder, kept[i], style), call.paths)));
    // The message spells out the number, so it must be changed together with kMaxFindResults.
    if (total > kMaxFindResults)
        lines.append(QStringLiteral("[note: more than 300 files match — these are the first 300; narrow the pattern]"));
    if (lines.isEmpty()) co_return ToolExecResult::ok(QStringLiteral("(no files match)"));
    co_return ToolExecResult::ok(lines.join(u'\n'));
}

QCoro::Task<ToolExecResult> searchFilesTool(ToolCall call)
{
    const QString query = hasArg(call.args, QStringLiteral("query")) ? argText(call.args, QStringLiteral("query"))
                                                                    : argText(call.args, QStringLiteral("pattern"));
    // Only an empty query is refused; it is not trimmed, so one made of spaces is searched for as
    // it stands.
    if (query.isEmpty()) co_return ToolExecResult::fail(QStringLiteral("ERROR: search requires a query"));
    const QString folder = call.paths.resolve(argText(call.args, QStringLiteral("path"), QStringLiteral(".")));
    // The programs run in the folder opened without following links and search "."
    // there, so a folder swapped for a link after the check is never searched.
    // A single file is searched by its name in its folder, opened the same way.
    std::optional<AnchoredDir> opened;
    QString target = QStringLiteral(".");
    const bool isFolder = call.paths.fs().isDir(folder);
    if (isFolder) {
        opened.emplace(openPlacedFolder(call.paths, folder));
    } else if (call.paths.fs().isFile(folder)) {
        opened.emplace(openPlacedFolder(call.paths, paths::parent(folder, call.paths.style())));
        target = paths::fileName(folder, call.paths.style());
    }
    // Nothing there (or nothing that can be searched): nothing is run.
    if (!opened) co_return ToolExecResult::ok(QStringLiteral("(no matches)"));
    const QString runIn = opened->programPath();
    // When the programs run under another path than the resolved one, they are given the relative
    // target and the folder's lines are renamed afterwards. When both are equal, the full path is
    // passed and the output already carries it.
    const bool fromDot = runIn != folder;

    if (const auto rg = findProgram(QStringLiteral("rg"))) {
        auto rgArgs = [&](bool fixed) {
            // -m bounds the matches for each file, not the total; the total is bounded by
            // answerFull. The "--" keeps a query that begins with "-" from being read as an
            // option.
            QStringList a{QStringLiteral("-n"), QStringLiteral("--no-heading"), QStringLiteral("--color"),
                          QStringLiteral("never"), QStringLiteral("-S"), QStringLiteral("-m"), QStringLiteral("300")};
            if (fixed) a.append(QStringLiteral("-F"));
            a << QStringLiteral("--") << query << (fromDot ? target : folder);
            return a;
        };
        ProgramOutput r = co_await runProgram(*rg, rgArgs(false), kProgramTimeoutMs, runIn, answerFull());
        QString note;
        // Exit code 2 is ripgrep's error code. With no output it is taken as a rejected
        // expression, and the query is run again as plain text. With output, some matches were
        // found despite the error, and they are kept.
        if (r.ranToEnd() && r.exitCode == 2 && r.stdOut.isEmpty()) {
            note = kPlainTextNote;
            r = co_await runProgram(*rg, rgArgs(true), kProgramTimeoutMs, runIn, answerFull());
        }
        // Done before searchAnswer cuts the text, so the limit counts the longer names that are
        // shown.
        if (fromDot && isFolder) r.stdOut = underFolder(r.stdOut, folder);
        // A run stopped because the answer was full counts as a success whatever its exit code.
        if (r.stoppedEarly || (r.ranToEnd() && (r.exitCode != 2 || !r.stdOut.isEmpty())))
            co_return searchAnswer(note, r.stdOut);
    }

    if (const auto git = findProgram(QStringLiteral("git")); git && isFolder) {
        // Held until the last git run has ended.
        std::optional<GitLook> base;
        // Asked for with no arguments, this gives the common start of the command, to which
        // gitArgs adds the grep part; one hold then serves both possible runs.
        if (co_await inGitWorkTree(*git, runIn)) base.emplace(co_await gitLookCommand({}, runIn, toolWorkDir(call)));
        if (base && base->refusal.isEmpty()) {
            auto gitArgs = [&](const QString &mode) {
                QStringList a = base->arguments;
                a << QStringLiteral("grep") << QStringLiteral("-n") << QStringLiteral("-I") << mode;
                // git grep has no smart-case option of its own, so the choice ripgrep makes
                // through -S is made here.
                if (smartCaseInsensitive(query)) a.append(QStringLiteral("-i"));
                a << QStringLiteral("-m") << QStringLiteral("300") << QStringLiteral("--") << query;
                return a;
            };
            ProgramOutput r = co_await runProgram(*git, gitArgs(QStringLiteral("-E")), kProgramTimeoutMs, runIn, answerFull());
            QString note;
            // git grep exits with 1 when nothing matches; any other non-zero code leads to the
            // second run, with the query as fixed text.
            if (r.ranToEnd() && r.exitCode != 0 && r.exitCode != 1) {
                note = kPlainTextNote;
                r = co_await runProgram(*git, gitArgs(QStringLiteral("-F")), kProgramTimeoutMs, runIn, answerFull());
            }
            if (r.stoppedEarly || (r.ranToEnd() && (r.exitCode == 0 || r.exitCode == 1)))
                co_return searchAnswer(note, r.stdOut);
        }
    }

    SearchWalk walk{call.paths.fs(), call.paths, std::nullopt, query.toLower(), {}};
    QRegularExpression re(query, smartCaseInsensitive(query) ? QRegularExpression::CaseInsensitiveOption
                                                             : QRegularExpression::NoPatternOption);
    // An invalid expression leaves walk.re empty, and the walk then searches for the query as
    // plain text.
    if (re.isValid()) walk.re = re;
    if (isFolder) walk.walk(*opened, folder);
    if (walk.results.isEmpty()) co_return ToolExecResult::ok(QStringLiteral("(no matches)"));
    co_return ToolExecResult::ok(walk.results.join(u'\n').left(kMaxSearchChars));
}

}  // namespace qv
