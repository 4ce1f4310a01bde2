#include "tools/git_tools.h"

#include "platform/bounded_read.h"
#include "platform/folder_lock.h"
#include "platform/process_tree.h"
#include "tools/git_look.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#if !defined(Q_OS_WIN)
#include <unistd.h>
#endif

#include <algorithm>
#include <exception>
#include <limits>

namespace qv {

namespace {

QString fail(const QString &text) { return QStringLiteral("ERROR: ") + text; }

bool startsWithDash(const QString &s) { return s.startsWith(QLatin1Char('-')); }

// Refusals of a path the confinement rule does not allow; nothing runs then.
QString checkPath(const PathCheck &check, const QString &path)
{
    if (path.isEmpty() || !check) return {};
    try {
        check(path);
    } catch (const std::exception &e) {
        return fail(QString::fromUtf8(e.what()));
    }
    return {};
}

// The values the read-only command line switches filters off with.
constexpr char kGitNoFilterVariable[] = "QV_GIT_NO_FILTER";
constexpr char kGitFilterNotRequiredVariable[] = "QV_GIT_FILTER_NOT_REQUIRED";

}  // namespace

ChildSpec gitSpec(const QStringList &arguments, const QString &runIn, const GitLimits &limits)
{
    ChildSpec spec;
    spec.extraEnv.insert(QLatin1String(kGitNoFilterVariable), QString());
    spec.extraEnv.insert(QLatin1String(kGitFilterNotRequiredVariable), QStringLiteral("false"));
    spec.program = QStringLiteral("git");
    spec.arguments = arguments;
    spec.workDir = runIn;
    spec.capture = OutputCapture::Separate;
    spec.budgetMs = limits.budgetMs;
    spec.killGraceMs = limits.killGraceMs;
    return spec;
}

qint64 gitLogLimit(const QJsonObject &args)
{
    return std::clamp<qint64>(argInt(args, QStringLiteral("limit"), 20), 1, 100);
}

GitCommand gitDiffCommand(const QJsonObject &args)
{
    GitCommand c;
    c.arguments << QStringLiteral("diff");
    if (argFlag(args, QStringLiteral("staged"), false)) c.arguments << QStringLiteral("--staged");
    const QString path = argText(args, QStringLiteral("path"));
    if (!path.isEmpty()) c.arguments << QStringLiteral("--") << path;
    return c;
}

GitCommand gitLogCommand(const QJsonObject &args)
{
    GitCommand c;
    c.arguments << QStringLiteral("log") << QStringLiteral("-%1").arg(gitLogLimit(args))
                << QStringLiteral("--date=relative") << QStringLiteral("--pretty=format:%h  %an  %ad  %s");
    const QString path = argText(args, QStringLiteral("path"));
    if (!path.isEmpty()) c.arguments << QStringLiteral("--") << path;
    return c;
}

GitCommand gitBranchCommand(const QJsonObject &args)
{
    GitCommand c;
    const QString create = argText(args, QStringLiteral("create")).trimmed();
    const QString from = argText(args, QStringLiteral("from")).trimmed();
    if (create.isEmpty()) {
        c.arguments << QStringLiteral("branch") << QStringLiteral("--list") << QStringLiteral("-vv");
        return c;
    }
    // A name or start point that begins with "-" would be read by git as an option.
    if (startsWithDash(create) || startsWithDash(from)) {
        c.error = fail(QStringLiteral("git_branch refuses a branch name or start point that begins with \"-\""));
        return c;
    }
    c.arguments << QStringLiteral("checkout") << QStringLiteral("-b") << create;
    if (!from.isEmpty()) c.arguments << from;
    return c;
}

QCoro::Task<ToolExecResult> runGit(QStringList arguments, QString workDir, GitLimits limits)
{
    try {
        ChildSpec spec = gitSpec(arguments, workDir, limits);
        // Enough of each stream for the characters shown, however they are encoded.
        spec.keptBytes = 12 * kGitOutputMax;
        const ChildOutcome outcome = co_await runChild(spec);
        if (outcome.end == ChildOutcome::End::FailedToStart)
            co_return ToolExecResult::fail(fail(QStringLiteral("could not start git: ") + outcome.startError));
        if (outcome.end != ChildOutcome::End::Exited) {
            co_return ToolExecResult::fail(
                fail(QStringLiteral("git did not finish within %1s and was stopped").arg(limits.budgetMs / 1000)));
        }
        QString output = decodeOutput(outcome.out, OutputDecoding::SystemCodePage) +
                         decodeOutput(outcome.err, OutputDecoding::SystemCodePage);
        output = cutWithMark(output, kGitOutputMax);
        const bool ok = outcome.exitCode == 0;
        if (output.isEmpty()) output = ok ? QStringLiteral("(ok)") : QStringLiteral("git failed");
        co_return ToolExecResult{output, ok};
    } catch (const std::exception &e) {
        co_return ToolExecResult::fail(fail(QString::fromUtf8(e.what())));
    }
}

QStringList gitCommandLine(const QStringList &arguments, GitUse use, const QStringList &filters)
{
    // Never a program of the repository's own choosing beyond what the change itself
    // runs (its hooks, its content filters): no file-system monitor, no pager, no
    // automatic upkeep left running after the call, no transport.
    // git looks for a repository only through a ".git" entry: a folder that merely
    // holds a git folder's parts (the workspace itself, a folder in it) is never taken
    // for one.
    QStringList out{QStringLiteral("--no-pager"),
                    QStringLiteral("-c"), QStringLiteral("safe.bareRepository=explicit"),
                    QStringLiteral("-c"), QStringLiteral("core.fsmonitor=false"),
                    QStringLiteral("-c"), QStringLiteral("core.pager=cat"),
                    QStringLiteral("-c"), QStringLiteral("gc.auto=0"),
                    QStringLiteral("-c"), QStringLiteral("maintenance.auto=false"),
                    QStringLiteral("-c"), QStringLiteral("protocol.allow=never")};
    if (use == GitUse::ReadOnly) {
        // A look never goes into a submodule either, which would run a git of its own
        // under the submodule's configuration (its filters, its monitor).
        out << QStringLiteral("-c") << QStringLiteral("core.hooksPath=/dev/null")
            << QStringLiteral("-c") << QStringLiteral("diff.external=")
            << QStringLiteral("-c") << QStringLiteral("log.showSignature=false")
            << QStringLiteral("-c") << QStringLiteral("submodule.recurse=false")
            << QStringLiteral("-c") << QStringLiteral("diff.ignoreSubmodules=dirty")
            << QStringLiteral("-c") << QStringLiteral("status.submoduleSummary=false");
        for (const QString &name : filters) {
            // "-c" splits at the first "=", which a filter's name may hold; "--config-env"
            // at the last, and takes the value from git's environment (gitSpec gives it;
            // a start without it ends at once with git's own complaint).
            for (const char *var : {"clean", "smudge", "process"})
                out << QStringLiteral("--config-env=filter.%1.%2=%3")
                           .arg(name, QLatin1String(var), QLatin1String(kGitNoFilterVariable));
            out << QStringLiteral("--config-env=filter.%1.required=%2")
                       .arg(name, QLatin1String(kGitFilterNotRequiredVariable));
        }
    }
    if (arguments.isEmpty()) return out;
    out << arguments.first();
    const QString sub = arguments.first();
    if (use == GitUse::ReadOnly &&
        (sub == QLatin1String("diff") || sub == QLatin1String("log") || sub == QLatin1String("show")))
        out << QStringLiteral("--no-ext-diff") << QStringLiteral("--no-textconv");
    // The option wins over each submodule's own "ignore" setting (.gitmodules).
    if (use == GitUse::ReadOnly && (sub == QLatin1String("diff") || sub == QLatin1String("status")))
        out << QStringLiteral("--ignore-submodules=dirty");
    out << arguments.mid(1);
    return out;
}

QStringList gitCommandLine(const GitRepository &repository, const QStringList &arguments, GitUse use,
                           const QStringList &filters)
{
    // The folders resolved once, named outright: git reads no ".git" file, no
    // GIT_DIR and no core.worktree to find them again.
    QStringList out{QStringLiteral("--git-dir=") + repository.gitDir};
    if (!repository.workTree.isEmpty()) out << QStringLiteral("--work-tree=") + repository.workTree;
    return out << gitCommandLine(arguments, use, filters);
}

QStringList readOnlyGitArguments(const QStringList &arguments, const QStringList &filters)
{
    return gitCommandLine(arguments, GitUse::ReadOnly, filters);
}

namespace {

QString realPath(const QString &p)
{
    const QString c = QFileInfo(p).canonicalFilePath();
    return c.isEmpty() ? QDir::cleanPath(p) : c;
}

bool within(const QString &path, const QString &base)
{
    return path == base || path.startsWith(base.endsWith(u'/') ? base : base + u'/');
}

// Where a path really leads: a link's target (also one that does not exist yet, which
// git would create), any other path as it resolves.
QString leadsTo(const QFileInfo &entry)
{
    if (!entry.isSymLink()) return realPath(entry.absoluteFilePath());
    const QString target = entry.symLinkTarget();
    const QFileInfo t(target);
    if (t.exists()) return realPath(target);
    return QDir(realPath(t.absolutePath())).filePath(t.fileName());
}

// The folders a repository's files may lie in: the workspace, and for a workspace
// that is a folder of a plain repository, that repository's own git folder.
struct RepositoryPlace {
    std::optional<QString> refusal;
    QStringList bases;
};

// The git folder names the work tree as its own: a linked worktree's git folder
// (<common>/worktrees/<id>) whose gitdir file names the work tree's ".git" file, or a
// git folder (a submodule's) whose own core.worktree is that work tree.
bool tiedToWorkTree(const QString &git, const QString &common, const QString &top, const QString &worktree)
{
    if (top.isEmpty()) return false;
    if (!worktree.isEmpty() && realPath(worktree) == top) return true;
    if (realPath(QFileInfo(git).absolutePath()) != common + QStringLiteral("/worktrees")) return false;
    const BoundedRead pointer = readRegularFile(git + QStringLiteral("/gitdir"), 4096, true);
    if (!pointer.ok()) return false;
    const QString named = QFile::decodeName(pointer.bytes.trimmed());
    const QString dotGit = top + QStringLiteral("/.git");
    return !named.isEmpty() && QFileInfo(dotGit).isFile() && !QFileInfo(dotGit).isSymLink() &&
           realPath(QDir(git).absoluteFilePath(named)) == realPath(dotGit);
}

RepositoryPlace placeRepository(const QString &workspace, const QString &gitDir, const QString &commonDir,
                                const QString &topLevel, const QString &worktree = {})
{
    const QString ws = realPath(workspace), git = realPath(gitDir), common = realPath(commonDir);
    const QString top = topLevel.isEmpty() ? QString() : realPath(topLevel);
    const bool inside = within(git, ws) && within(common, ws) && (top.isEmpty() || within(top, ws));
    // A workspace that is a folder of a plain repository (its own ".git" folder at the
    // top of its work tree) keeps working as before.
    const bool enclosing = !top.isEmpty() && within(ws, top) && git == common && git == realPath(top + QStringLiteral("/.git")) &&
                           QFileInfo(top + QStringLiteral("/.git")).isDir() && !QFileInfo(top + QStringLiteral("/.git")).isSymLink();
    if (inside) return {std::nullopt, {ws}};
    // There the repository's own work tree (its git folder at its top) is its place.
    if (enclosing) return {std::nullopt, {ws, top}};
    // A linked worktree or a submodule whose git folder lies elsewhere: git ties that
    // folder to this work tree, so it and its common folder are the repository's own.
    if (!top.isEmpty() && within(ws, top) && tiedToWorkTree(git, common, top, worktree))
        return {std::nullopt, {ws, top, git, common}};
    return {fail(QStringLiteral("refusing a repository whose git folder (%1) or work tree (%2) lies outside the workspace")
                     .arg(git == common ? git : git + QStringLiteral(", ") + common, top.isEmpty() ? QStringLiteral("none") : top)),
            {}};
}

std::optional<QString> outsideRefusal(const QString &what, const QString &path)
{
    return fail(QStringLiteral("refusing a repository whose %1 (%2) lies outside the workspace").arg(what, path));
}

bool withinAny(const QString &path, const QStringList &bases)
{
    return std::any_of(bases.begin(), bases.end(), [&](const QString &b) { return within(path, b); });
}

// Whether an object folder borrows from a store outside the bases (objects/info/
// alternates, one path a line, relative ones from the object folder), followed to a
// few levels.
bool borrowsOutside(const QString &objects, const QStringList &bases, int depth = 0)
{
    if (depth > 4) return false;
    // Read as git reads it, but never blocked on a FIFO nor past a bound: what cannot
    // be read that way is taken as borrowing from outside.
    const QString alternates = objects + QStringLiteral("/info/alternates");
    const BoundedRead file = readRegularFile(alternates, qint64(1) << 20);
    if (file.kind == BoundedRead::Kind::TooLarge) return true;
    if (file.kind == BoundedRead::Kind::NotRegular) return !QFileInfo(alternates).isDir();
    if (!file.ok()) return false;
    const QList<QByteArray> lines = file.bytes.split('\n');
    for (QByteArray line : lines) {
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith('#')) continue;
        if (line.startsWith('"') && line.endsWith('"') && line.size() >= 2) line = line.mid(1, line.size() - 2);
        const QString given = QFile::decodeName(line);
        const QString path = realPath(QDir::isAbsolutePath(given) ? given : QDir(objects).filePath(given));
        if (!withinAny(path, bases) || borrowsOutside(path, bases, depth + 1)) return true;
    }
    return false;
}

}  // namespace

std::optional<QString> gitLocationRefusal(const QString &workspace, const QString &gitDir, const QString &commonDir,
                                          const QString &topLevel)
{
    return placeRepository(workspace, gitDir, commonDir, topLevel).refusal;
}

namespace {

// The git folder a ".git" file names (relative to the file's folder, as git reads
// it), or none when the file is no such pointer.
std::optional<QString> namedByGitFile(const QString &dotGit)
{
    QFile file(dotGit);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    QByteArray text = file.read(4096);
    if (!text.startsWith("gitdir: ")) return std::nullopt;
    text = text.mid(8);
    while (text.endsWith('\n') || text.endsWith('\r')) text.chop(1);
    if (text.isEmpty()) return std::nullopt;
    const QString named = QFile::decodeName(text);
    return realPath(QDir::isAbsolutePath(named) ? named : QFileInfo(dotGit).absoluteDir().filePath(named));
}

// A folder git takes for a repository's git folder by itself: HEAD, objects and refs
// of its own (no common folder elsewhere).
bool wholeGitFolder(const QString &folder)
{
    const QFileInfo head(folder + QStringLiteral("/HEAD"));
    return head.isFile() && QFileInfo(folder + QStringLiteral("/objects")).isDir() &&
           QFileInfo(folder + QStringLiteral("/refs")).isDir() && !QFileInfo::exists(folder + QStringLiteral("/commondir"));
}

// The refusal of a repository git found otherwise than its own commands lay one
// out, or none. git's layouts: the work tree's top holds ".git", a folder that is the
// git folder or a file (or link) that names it; a git folder with a common folder
// elsewhere is a linked worktree's (<common>/worktrees/<id>, whose gitdir file names
// this work tree's ".git" back); a common folder is a repository's git folder by
// itself. A git folder is never the work tree, nor around it, and a repository
// without a work tree (the workspace in its git folder) is not worked on.
std::optional<QString> layoutRefusal(const GitLayout &layout)
{
    const QString git = realPath(layout.gitDir), common = realPath(layout.commonDir);
    if (layout.topLevel.isEmpty())
        return fail(QStringLiteral("refusing a repository whose git folder (%1) has no work tree: the git tools work "
                                   "only in a work tree whose top holds its .git")
                        .arg(git));
    const QString top = realPath(layout.topLevel);
    if (within(top, git) || within(top, common))
        return fail(QStringLiteral("refusing a repository whose git folder (%1) is its own work tree (%2)")
                        .arg(within(top, git) ? git : common, top));
    const QString dotGit = top + QStringLiteral("/.git");
    const QFileInfo entry(dotGit);
    std::optional<QString> named;
    if (entry.isDir()) named = realPath(dotGit);
    else if (entry.isFile() && !entry.isSymLink()) named = namedByGitFile(dotGit);
    if (!named || *named != git)
        return fail(QStringLiteral("refusing a repository whose git folder (%1) is not the one the .git at the top "
                                   "of its work tree (%2) names: git would take it only for files laid out as one")
                        .arg(git, top));
    if (common != git) {
        bool linked = false;
        QFile back(git + QStringLiteral("/gitdir"));
        if (realPath(QFileInfo(git).absolutePath()) == common + QStringLiteral("/worktrees") &&
            back.open(QIODevice::ReadOnly)) {
            const QString path = QFile::decodeName(back.read(4096).trimmed());
            linked = !path.isEmpty() && realPath(QDir(git).absoluteFilePath(path)) == realPath(dotGit);
        }
        if (!linked)
            return fail(QStringLiteral("refusing a repository whose git folder (%1) takes its objects and settings from "
                                       "%2 without being one of its linked worktrees")
                            .arg(git, common));
    }
    if (!wholeGitFolder(common))
        return fail(QStringLiteral("refusing a repository whose common git folder (%1) is not a repository's git folder "
                                   "by itself")
                        .arg(common));
    return std::nullopt;
}

}  // namespace

GitPlacement gitPlacement(const QString &workspace, const GitLayout &layout)
{
    const RepositoryPlace place = placeRepository(workspace, layout.gitDir, layout.commonDir, layout.topLevel, layout.worktree);
    if (place.refusal) return {place.refusal};
    if (const auto refusal = layoutRefusal(layout)) return {refusal};
    // What git reads and writes through the git folder: each entry there that is a
    // link (objects, refs, logs, the index, COMMIT_EDITMSG, …) must lead inside too.
    const QString common = realPath(layout.commonDir);
    QStringList folders{realPath(layout.gitDir), common, common + QStringLiteral("/refs"), common + QStringLiteral("/logs")};
    if (!layout.objects.isEmpty()) folders << realPath(layout.objects);
    folders.removeDuplicates();
    for (const QString &folder : folders) {
        const QFileInfoList entries =
            QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QFileInfo &entry : entries) {
            if (!entry.isSymLink()) continue;
            const QString to = leadsTo(entry);
            if (!withinAny(to, place.bases))
                return {outsideRefusal(QStringLiteral("git folder's %1").arg(QDir(realPath(layout.gitDir)).relativeFilePath(entry.absoluteFilePath())), to)};
        }
    }
    GitPlacement placement;
    if (!layout.objects.isEmpty()) {
        const QString objects = realPath(layout.objects);
        if (!withinAny(objects, place.bases)) return {outsideRefusal(QStringLiteral("object folder"), objects)};
        // A clone that borrows objects (git clone --reference) writes only its own;
        // what it shows is what its own refs reach.
        placement.borrowsOutside = borrowsOutside(objects, place.bases);
    }
    if (!layout.hooks.isEmpty()) {
        const QString hooks = realPath(layout.hooks);
        if (!withinAny(hooks, place.bases)) return {outsideRefusal(QStringLiteral("hooks folder"), hooks)};
    }
    return placement;
}

namespace {

// Where a path of the repository's configuration leads (relative ones from the git folder).
QString fromGitFolder(const QString &gitDir, const QString &value)
{
    return QDir::cleanPath(QDir::isAbsolutePath(value) ? value : QDir(gitDir).filePath(value));
}

}  // namespace

QCoro::Task<GitResolution> resolveGitRepository(QString runIn, QString workspace, GitLimits limits)
{
    GitResolution resolution;
    try {
        // Where the repository's git folder, objects, hooks and work tree really are (a
        // ".git" file, core.worktree, core.hooksPath and the like can put them
        // anywhere), as git itself finds them: asked once, in one run, whose answers
        // all come from one reading of the ".git" file. Every later call names them.
        // (Nothing here runs a hook: the hooks folder is asked for as a change sees it.)
        const QStringList where = gitCommandLine({}, GitUse::Change)
                                  << QStringLiteral("rev-parse") << QStringLiteral("--path-format=absolute")
                                  << QStringLiteral("--git-dir") << QStringLiteral("--git-common-dir")
                                  << QStringLiteral("--is-bare-repository") << QStringLiteral("--git-path")
                                  << QStringLiteral("objects") << QStringLiteral("--git-path") << QStringLiteral("hooks")
                                  << QStringLiteral("--show-toplevel");
        const ChildOutcome located = co_await runChild(gitSpec(where, runIn, limits));
        const QStringList lines = decodeOutput(located.out, OutputDecoding::SystemCodePage).split(u'\n');
        const bool bare = lines.value(2).trimmed() == QLatin1String("true");
        GitLayout layout;
        layout.gitDir = lines.value(0).trimmed();
        layout.commonDir = lines.value(1).trimmed();
        layout.objects = lines.value(3).trimmed();
        if (!bare) layout.topLevel = lines.value(5).trimmed();
        const bool exited = located.end == ChildOutcome::End::Exited;
        if (!exited || layout.gitDir.isEmpty() || layout.commonDir.isEmpty() ||
            (located.exitCode != 0 && !bare) || (!bare && layout.topLevel.isEmpty())) {
            // Not a repository (or no git): git's own words say so; nothing else runs.
            QString said = decodeOutput(located.err, OutputDecoding::SystemCodePage).trimmed();
            if (located.end == ChildOutcome::End::FailedToStart) said = QStringLiteral("could not start git: ") + located.startError;
            else if (!exited) said = QStringLiteral("git did not finish within %1s and was stopped").arg(limits.budgetMs / 1000);
            resolution.failure = fail(said.isEmpty() ? QStringLiteral("not a git repository") : said);
            co_return resolution;
        }
        GitRepository repository;
        repository.gitDir = realPath(layout.gitDir);
        repository.workTree = layout.topLevel.isEmpty() ? QString() : realPath(layout.topLevel);
        repository.commonDir = realPath(layout.commonDir);
        // A hooks folder and a work tree the repository's own configuration names; the
        // user's own (global) choice of a hooks folder is theirs to make.
        const QStringList configured = gitCommandLine(repository, {}, GitUse::Change)
                                       << QStringLiteral("config") << QStringLiteral("-z") << QStringLiteral("--show-scope")
                                       << QStringLiteral("--get-regexp") << QStringLiteral("^core\\.(hookspath|worktree)$");
        const ChildOutcome scope = co_await runChild(gitSpec(configured, runIn, limits));
        if (scope.outCut) {
            resolution.failure = fail(QStringLiteral("refusing a repository whose configuration is too large to read"));
            co_return resolution;
        }
        if (scope.end == ChildOutcome::End::Exited && scope.exitCode == 0) {
            const QList<QByteArray> fields = scope.out.split('\0');
            for (qsizetype i = 0; i + 1 < fields.size(); i += 2) {
                const QByteArray origin = fields[i];
                const QByteArray entry = fields[i + 1];
                if (origin != "local" && origin != "worktree") continue;
                const QByteArray key = entry.left(entry.indexOf('\n'));
                const QString value = QFile::decodeName(entry.mid(key.size() + 1));
                if (key == "core.hookspath") layout.hooks = lines.value(4).trimmed();
                else if (key == "core.worktree" && !value.isEmpty()) layout.worktree = fromGitFolder(repository.gitDir, value);
            }
        }
        const GitPlacement placement = gitPlacement(workspace, layout);
        if (placement.refusal) {
            resolution.failure = *placement.refusal;
            co_return resolution;
        }
        repository.borrowsOutside = placement.borrowsOutside;
        resolution.repository = repository;
    } catch (const std::exception &e) {
        resolution.failure = fail(QString::fromUtf8(e.what()));
    }
    co_return resolution;
}

namespace {
// Brace-initialised lists inside a coroutine trip GCC 12: build them here.
template <typename... Items>
QStringList list(const Items &...items)
{
    QStringList out;
    (out << ... << QString::fromLatin1(items));
    return out;
}

// A look (on the read-only command line unless told: none runs a hook or a filter).
QCoro::Task<ChildOutcome> look(GitRepository repository, QStringList arguments, QString workDir, GitLimits limits,
                               GitUse use = GitUse::ReadOnly)
{
    ChildSpec spec = gitSpec(gitCommandLine(repository, arguments, use), workDir, limits);
    spec.extraEnv.insert(QStringLiteral("GIT_LITERAL_PATHSPECS"), QStringLiteral("1"));
    co_return co_await runChild(spec);
}

bool answered(const ChildOutcome &outcome) { return outcome.end == ChildOutcome::End::Exited && outcome.exitCode == 0; }

inline constexpr qint64 kComparedMax = 1 << 20;

// Why the file (or link) at `path`, in the work tree, is not as the repository's last
// commit holds it, or none when it is. A configuration file may differ only in line
// ends (git reads "\r\n" there as a line end); anything else must be byte for byte,
// mode and kind included.
// `absent` (when given) tells whether the last commit holds no such file at all.
QCoro::Task<std::optional<QString>> differenceFromCommit(GitRepository repository, QString path, bool configuration,
                                                         QString workDir, GitLimits limits, bool *absent = nullptr)
{
    if (absent) *absent = true;
    const QString rel = QDir(repository.workTree).relativeFilePath(path);
    if (repository.workTree.isEmpty() || rel.isEmpty() || rel == QLatin1String("..") || rel.startsWith(QLatin1String("../")) ||
        QDir::isAbsolutePath(rel))
        co_return QStringLiteral("it lies outside the repository's work tree");
    QStringList tree = list("ls-tree", "-z", "-l", "--full-tree", "HEAD", "--");
    tree << rel;
    const ChildOutcome listed = co_await look(repository, tree, workDir, limits);
    if (!answered(listed)) co_return QStringLiteral("the repository has no commit that holds it");
    // "<mode> <type> <object> <size>\t<path>"
    const QByteArray entry = listed.out.left(listed.out.indexOf('\0'));
    const qsizetype tab = entry.indexOf('\t');
    const QList<QByteArray> fields = entry.left(tab).simplified().split(' ');
    if (tab < 0 || fields.size() != 4 || QFile::decodeName(entry.mid(tab + 1)) != rel || fields[1] != "blob")
        co_return QStringLiteral("the last commit does not hold it");
    if (absent) *absent = false;
    const QByteArray mode = fields[0];
    const QFileInfo disk(path);
    bool sizeOk = false;
    const qint64 size = fields[3].toLongLong(&sizeOk);
    if (!sizeOk || size > kComparedMax || (!disk.isSymLink() && disk.size() > kComparedMax))
        co_return QStringLiteral("it is too large to be compared with the last commit");
    QByteArray now;
    if (mode == "120000") {
        if (!disk.isSymLink()) co_return QStringLiteral("it is no longer the link the last commit holds");
    } else if (mode == "100644" || mode == "100755") {
        if (disk.isSymLink() || !disk.isFile()) co_return QStringLiteral("it is no longer the file the last commit holds");
#ifndef Q_OS_WIN
        if (!configuration && ((mode == "100755") != bool(disk.permissions() & QFile::ExeOwner)))
            co_return QStringLiteral("its mode changed since the last commit");
#endif
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) co_return QStringLiteral("it cannot be read");
        now = file.read(kComparedMax + 1);
    } else {
        co_return QStringLiteral("the last commit does not hold it as a file");
    }
    QStringList show = list("cat-file", "blob");
    show << QString::fromLatin1(fields[2]);
    const ChildOutcome shown = co_await look(repository, show, workDir, limits);
    if (!answered(shown)) co_return QStringLiteral("its last committed content cannot be read");
    QByteArray then = shown.out;
    if (mode == "120000") {
        // The link's own text, as git stores it.
        const QString target = QFileInfo(path).symLinkTarget();
        const QString committed = QDir::cleanPath(QFileInfo(path).absoluteDir().absoluteFilePath(QFile::decodeName(then)));
        if (QDir::cleanPath(target) != committed) co_return QStringLiteral("it leads elsewhere than the last commit has it");
        co_return std::nullopt;
    }
    if (configuration) {
        now.replace("\r\n", "\n");
        then.replace("\r\n", "\n");
    }
    if (now != then) co_return QStringLiteral("it changed since the last commit");
    co_return std::nullopt;
}

// What git reads as configuration decides what a change runs beside its hooks
// (filters, signing programs, the hooks folder itself). The refusal of a change for
// which any such file lies in the repository's work tree (the workspace or around it,
// outside every git folder: where the file tools of this conversation or another one
// write) and is not as the last commit holds it, or none. git itself says which
// files it reads (includes followed, in this repository's context); a link on the way
// is checked as well as what it leads to. `beyond` gets the folders of those that lie
// outside the workspace, and of the files an include names in the work tree that do
// not exist yet, to be held with the change as the workspace is. The hooks are
// programs the repository holds, run as git runs them and named in the call's
// question (gitHooksToRun).
QCoro::Task<std::optional<QString>> configurationRefusal(GitRepository repository, QString workspace, QString workDir,
                                                         GitLimits limits, QStringList *beyond = nullptr)
{
    const QString zone = realPath(workspace);
    const QStringList places{zone, repository.workTree.isEmpty() ? zone : realPath(repository.workTree)};
    const ChildOutcome where =
        co_await look(repository, list("rev-parse", "--path-format=absolute", "--git-common-dir"), workDir, limits, GitUse::Change);
    const ChildOutcome config = co_await look(repository, list("config", "--list", "--show-origin", "-z"), workDir, limits);
    if (!answered(where) || !answered(config)) {
        const QString said = decodeOutput(answered(where) ? config.err : where.err, OutputDecoding::SystemCodePage).trimmed();
        co_return fail(QStringLiteral("refusing to run git: it could not say which configuration it reads (%1)")
                           .arg(said.isEmpty() ? QStringLiteral("no answer") : said));
    }
    const QStringList gitFolders{repository.gitDir,
                                 realPath(decodeOutput(where.out, OutputDecoding::SystemCodePage).split(u'\n').value(0).trimmed())};
    const auto writable = [&](const QString &path) { return withinAny(path, places) && !withinAny(path, gitFolders); };
    const auto holdBeyond = [&](const QString &path) {
        if (!beyond || within(path, zone) || !writable(path)) return;
        const QString folder = QFileInfo(path).path();
        if (!beyond->contains(folder)) beyond->append(folder);
    };
    QStringList named;
    // "<origin>\0<key>\n<value>\0" for each entry.
    const QList<QByteArray> fields = config.out.split('\0');
    for (qsizetype i = 0; i + 1 < fields.size(); i += 2) {
        if (!fields[i].startsWith("file:")) continue;
        const QString file = QFile::decodeName(fields[i].mid(5));
        if (!named.contains(file)) named.append(file);
        // An include of a file that is not there yet (git skips it): made meanwhile, it
        // would be read.
        const QByteArray &entry = fields[i + 1];
        const QByteArray key = entry.left(entry.indexOf('\n')).toLower();
        if (key != "include.path" && !(key.startsWith("includeif.") && key.endsWith(".path"))) continue;
        QString target = QFile::decodeName(entry.mid(key.size() + 1));
        if (target.startsWith(QLatin1String("~/"))) target = QDir::home().filePath(target.mid(2));
        const QFileInfo included(QDir::isAbsolutePath(target) ? target : QFileInfo(file).absoluteDir().filePath(target));
        if (!included.exists() && !included.isSymLink())
            holdBeyond(QDir(realPath(included.absolutePath())).filePath(included.fileName()));
    }
    for (const QString &n : std::as_const(named)) {
        QStringList checked;
        const QFileInfo info(n);
        // The link itself (in a folder as it really is), then what git reads through it.
        if (info.isSymLink()) {
            const QString link = QDir(realPath(info.absolutePath())).filePath(info.fileName());
            if (writable(link)) checked << link;
        }
        if (info.exists() && !info.isDir()) {
            const QString real = realPath(n);
            if (writable(real)) checked << real;
        }
        for (const QString &path : std::as_const(checked)) {
            holdBeyond(path);
            if (const auto why = co_await differenceFromCommit(repository, path, true, workDir, limits)) {
                co_return fail(QStringLiteral("refusing to run git: it would read the configuration file %1, which lies "
                                              "in the repository's work tree and is not as its last commit holds it (%2), "
                                              "so what it names could be anyone's program; commit or restore it yourself "
                                              "first")
                                   .arg(QDir::toNativeSeparators(path), *why));
            }
        }
    }
    co_return std::nullopt;
}

bool runsAsHook(const QFileInfo &file)
{
    if (!file.exists() || !file.isFile()) return false;
#if defined(Q_OS_WIN)
    return true;
#else
    // git skips (with a hint) a hook that is not executable.
    return ::access(QFile::encodeName(file.absoluteFilePath()).constData(), X_OK) == 0;
#endif
}

// The hooks of `names` that git will run in the repository (its hooks folder as the
// change sees it), each with how it stands against the last commit.
// A hook is compared with the last commit wherever a file tool could have written it:
// outside every git folder, in the workspace or in the repository's work tree around
// it (another conversation's workspace may be that). `beyond` gets the folders where
// a hook, or what it leads to, lies outside the workspace and every git folder (the
// work tree around a workspace, a file elsewhere that a link leads to), and the hooks
// folder itself when it lies there: whether or not it holds a hook the change runs
// now, nothing is written or moved into it until git has ended. `switchTo` names
// the commit a checkout switches the work tree to (its hooks are what run after).
QCoro::Task<std::optional<QList<GitHook>>> gitHooksToRun(GitRepository repository, QStringList names, QString workspace,
                                                         QString workDir, GitLimits limits, QStringList *beyond,
                                                         std::optional<QString> switchTo)
{
    const ChildOutcome where = co_await look(
        repository, list("rev-parse", "--path-format=absolute", "--git-common-dir", "--git-path", "hooks"), workDir, limits,
        GitUse::Change);
    if (!answered(where)) co_return std::nullopt;
    const QStringList lines = decodeOutput(where.out, OutputDecoding::SystemCodePage).split(u'\n');
    const QString hooks = lines.value(1).trimmed();
    const QString zone = realPath(workspace);
    const QStringList gitFolders{repository.gitDir, realPath(lines.value(0).trimmed())};
    const QStringList places{zone, repository.workTree.isEmpty() ? zone : realPath(repository.workTree)};
    const auto writable = [&](const QString &path) { return withinAny(path, places) && !withinAny(path, gitFolders); };
    const auto holdBeyond = [&](const QString &path) {
        if (within(path, zone) || withinAny(path, gitFolders) || !beyond) return;
        const QString folder = QFileInfo(path).path();
        if (!beyond->contains(folder)) beyond->append(folder);
    };
    QList<GitHook> found;
    if (hooks.isEmpty()) co_return found;
    const auto holdFolder = [&](const QString &folder) {
        if (within(folder, zone) || withinAny(folder, gitFolders) || !beyond || beyond->contains(folder)) return;
        beyond->append(folder);
    };
    // The folder as named (a link there too, which a tool could replace by a
    // folder), then what it leads to.
    const QFileInfo hooksFolder(QDir::cleanPath(hooks));
    holdFolder(QDir(realPath(hooksFolder.absolutePath())).filePath(hooksFolder.fileName()));
    holdFolder(realPath(hooksFolder.absoluteFilePath()));
    for (const QString &name : std::as_const(names)) {
        const QString path = QDir::cleanPath(QDir(hooks).filePath(name));
        const QFileInfo info(path);
        if (!runsAsHook(info)) continue;
        GitHook hook;
        hook.name = name;
        hook.path = QDir::toNativeSeparators(path);
        const QString place = QDir(realPath(info.absolutePath())).filePath(info.fileName());
        hook.shown = QDir::toNativeSeparators(within(place, zone) ? QDir(zone).relativeFilePath(place) : path);
        // The hook as named (a link there too), then what it leads to.
        QStringList compared;
        if (writable(place)) compared << place;
        const QString real = realPath(path);
        if (real != place && writable(real)) compared << real;
        // What runs lies elsewhere: the question names it, and it is held as the
        // workspace is.
        if (real != place && !within(real, zone) && !withinAny(real, gitFolders))
            hook.shown += QStringLiteral(" → ") + QDir::toNativeSeparators(real);
        holdBeyond(place);
        if (real != place) holdBeyond(real);
        if (!compared.isEmpty()) hook.standing = GitHook::Standing::asCommitted;
        for (const QString &p : std::as_const(compared)) {
            bool absent = false;
            if (!co_await differenceFromCommit(repository, p, false, workDir, limits, &absent)) continue;
            hook.standing = absent && hook.standing != GitHook::Standing::changed ? GitHook::Standing::notCommitted
                                                                                 : GitHook::Standing::changed;
        }
        found.append(hook);
    }
    // A change that switches the work tree to another commit writes that commit's
    // files first and runs its hooks after: a hook the switch writes (changed, added
    // or taken away) is named as other than the last commit holds it, a hook that is
    // not there yet too.
    if (switchTo && !repository.workTree.isEmpty()) {
        const QString folderRel = QDir(realPath(repository.workTree)).relativeFilePath(realPath(hooks));
        // Only a hooks folder of the work tree (never one in a git folder) is written by a switch.
        const bool inWorkTree = !folderRel.isEmpty() && folderRel != QLatin1String("..") &&
                                !folderRel.startsWith(QLatin1String("../")) && !QDir::isAbsolutePath(folderRel) &&
                                !withinAny(realPath(hooks), gitFolders);
        QStringList verify = list("rev-parse", "--verify", "--quiet", "--end-of-options");
        verify << *switchTo + QStringLiteral("^{commit}");
        // (g++ 12 miscompiles a co_await inside a conditional expression.)
        ChildOutcome target;
        if (inWorkTree) target = co_await look(repository, verify, workDir, limits);
        // A name that is no commit switches nothing (git's own command then says why).
        if (inWorkTree && answered(target)) {
            const QString commit = decodeOutput(target.out, OutputDecoding::SystemCodePage).trimmed();
            const bool whole = folderRel == QLatin1String(".");
            QStringList head = list("rev-parse", "--verify", "--quiet", "HEAD^{commit}");
            const ChildOutcome current = co_await look(repository, head, workDir, limits);
            // Against the commit the work tree stands on; with none yet, every hook the
            // switch writes is new. What is listed is named from the top of the work tree.
            QStringList written;
            if (answered(current)) {
                written = list("diff", "--name-only", "-z", "--no-renames", "--no-ext-diff", "--no-textconv", "HEAD");
                // A look reads paths literally, named from where it runs.
                const QString there = QDir(realPath(workDir)).relativeFilePath(realPath(hooks));
                written << commit << QStringLiteral("--") << (there.isEmpty() ? QStringLiteral(".") : there);
            } else {
                written = list("ls-tree", "-r", "-z", "--name-only", "--full-tree");
                written << commit << QStringLiteral("--");
                if (!whole) written << folderRel + u'/';
            }
            const ChildOutcome listing = co_await look(repository, written, workDir, limits);
            if (!answered(listing)) co_return std::nullopt;
            for (const QByteArray &entry : listing.out.split('\0')) {
                if (entry.isEmpty()) continue;
                const QString rel = QFile::decodeName(entry);
                const QFileInfo at(rel);
                if (QDir::cleanPath(at.path()) != QDir::cleanPath(folderRel) || !names.contains(at.fileName())) continue;
                const auto same = std::find_if(found.begin(), found.end(), [&](const GitHook &h) { return h.name == at.fileName(); });
                if (same != found.end()) {
                    same->standing = GitHook::Standing::changed;
                    continue;
                }
                GitHook hook;
                hook.name = at.fileName();
                const QString path = QDir::cleanPath(QDir(hooks).filePath(hook.name));
                hook.path = QDir::toNativeSeparators(path);
                const QString place = QDir(realPath(QFileInfo(path).absolutePath())).filePath(hook.name);
                hook.shown = QDir::toNativeSeparators(within(place, zone) ? QDir(zone).relativeFilePath(place) : path);
                hook.standing = GitHook::Standing::notCommitted;
                found.append(hook);
            }
            // In the order git runs them.
            std::stable_sort(found.begin(), found.end(), [&](const GitHook &a, const GitHook &b) {
                return names.indexOf(a.name) < names.indexOf(b.name);
            });
        }
    }
    co_return found;
}

// One git command of a held change: git runs what its configuration names only when
// that is the user's own (configurationRefusal), checked again before each command
// (a hook of the one before may have written in the work tree).
QCoro::Task<ToolExecResult> runHeldChange(GitRepository repository, QStringList arguments, QString workDir,
                                          GitLimits limits)
{
    if (const auto refusal = co_await configurationRefusal(repository, workDir, workDir, limits))
        co_return ToolExecResult::fail(*refusal);
    co_return co_await runGit(gitCommandLine(repository, arguments, GitUse::Change), workDir, limits);
}

// A repository that borrows objects shows only what its own refs reach: a commit
// that only the borrowed store holds is not brought into the work tree. None when the
// name is no commit (git's own command then says what it is).
QCoro::Task<std::optional<QString>> unreachedRefusal(GitRepository repository, QString ref, QString workDir,
                                                     GitLimits limits)
{
    if (!repository.borrowsOutside || ref.isEmpty()) co_return std::nullopt;
    QStringList verify = list("rev-parse", "--verify", "--quiet", "--end-of-options");
    verify << ref + QStringLiteral("^{commit}");
    const ChildOutcome named = co_await runChild(gitSpec(gitCommandLine(repository, verify, GitUse::ReadOnly), workDir, limits));
    const QString commit = decodeOutput(named.out, OutputDecoding::SystemCodePage).trimmed();
    if (named.end != ChildOutcome::End::Exited || named.exitCode != 0 || commit.isEmpty()) co_return std::nullopt;
    QStringList reach = list("rev-list", "-n", "1");
    reach << commit << QStringLiteral("--not") << QStringLiteral("--all");
    const ChildOutcome reached = co_await runChild(gitSpec(gitCommandLine(repository, reach, GitUse::ReadOnly), workDir, limits));
    if (reached.end == ChildOutcome::End::Exited && reached.exitCode == 0 && reached.out.trimmed().isEmpty())
        co_return std::nullopt;
    co_return fail(QStringLiteral("refusing %1: this repository's own refs do not reach that commit (its objects are borrowed "
                                  "from a store outside the workspace)")
                       .arg(ref));
}
}  // namespace

QCoro::Task<ToolExecResult> gitStatus(QJsonObject args, QString workDir, GitLimits limits)
{
    Q_UNUSED(args);
    co_return co_await runGitReadOnly(list("status", "--branch", "--short"), workDir, limits);
}

QCoro::Task<ToolExecResult> gitDiff(QJsonObject args, QString workDir, PathCheck check, GitLimits limits)
{
    const QString refused = checkPath(check, argText(args, QStringLiteral("path")));
    if (!refused.isEmpty()) co_return ToolExecResult::fail(refused);
    co_return co_await runGitReadOnly(gitDiffCommand(args).arguments, workDir, limits);
}

QCoro::Task<ToolExecResult> gitLog(QJsonObject args, QString workDir, PathCheck check, GitLimits limits)
{
    const QString refused = checkPath(check, argText(args, QStringLiteral("path")));
    if (!refused.isEmpty()) co_return ToolExecResult::fail(refused);
    co_return co_await runGitReadOnly(gitLogCommand(args).arguments, workDir, limits);
}

QStringList gitChangeHookNames(const QString &tool, const QJsonObject &args)
{
    // As git 2.39 runs them (automatic upkeep, and with it pre-auto-gc, is off); the
    // reference-transaction hook also for a checkout, as later versions run it there.
    if (tool == u"git_commit")
        return list("pre-commit", "prepare-commit-msg", "commit-msg", "post-commit", "reference-transaction",
                    "post-index-change");
    if (tool == u"git_checkout" || (tool == u"git_branch" && !gitBranchCommand(args).arguments.startsWith(QStringLiteral("branch"))))
        return list("post-checkout", "reference-transaction", "post-index-change");
    return {};
}

QCoro::Task<std::shared_ptr<GitChangeHold>> holdGitChange(QString tool, QJsonObject args, QString workDir,
                                                          GitLimits limits)
{
    auto held = std::make_shared<GitChangeHold>();
    // From here until git has ended, no write of the file tools lands in the workspace
    // (this client's or another one's): what is checked and named is what git runs.
    held->locks = takeChangeLock(realPath(workDir));
    if (held->locks.busy) {
        held->refusal = fail(QStringLiteral("refusing to run git: another call is changing files in this workspace right "
                                            "now; try again once it has ended"));
        co_return held;
    }
    if (!held->locks.failed.isEmpty()) {
        held->refusal = fail(folderLockFailedText(held->locks.failed));
        co_return held;
    }
    const GitResolution resolved = co_await resolveGitRepository(workDir, workDir, limits);
    if (!resolved.repository) {
        held->refusal = resolved.failure;
        co_return held;
    }
    held->repository = resolved.repository;
    // The repository's own folders too (another workspace may be a folder of its
    // work tree, or a worktree of it): a look at it reads them.
    QStringList ownFolders;
    ownFolders << resolved.repository->gitDir << resolved.repository->commonDir;
    ownFolders.removeDuplicates();
    for (const QString &folder : std::as_const(ownFolders)) {
        FolderLocks there = takeRepositoryLock(folder);
        if (there.busy || !there.failed.isEmpty()) {
            held->refusal = there.busy ? fail(QStringLiteral("refusing to run git: another call is changing this repository "
                                                             "or reading its settings right now; try again once it has ended"))
                                       : fail(folderLockFailedText(there.failed));
            co_return held;
        }
        for (FolderLock &lock : there.held) held->locks.held.push_back(std::move(lock));
    }
    QStringList beyond;
    if (const auto refusal = co_await configurationRefusal(*resolved.repository, workDir, workDir, limits, &beyond)) {
        held->refusal = *refusal;
        co_return held;
    }
    // The commit a checkout (or a new branch from a start point) switches the work tree to.
    std::optional<QString> switchTo;
    if (tool == u"git_checkout") {
        switchTo = argText(args, QStringLiteral("ref")).trimmed();
    } else if (tool == u"git_branch") {
        const QStringList made = gitBranchCommand(args).arguments;
        if (made.value(0) == u"checkout") switchTo = made.value(3, QStringLiteral("HEAD"));
    }
    if (switchTo && (switchTo->isEmpty() || startsWithDash(*switchTo))) switchTo.reset();
    const auto hooks = co_await gitHooksToRun(*resolved.repository, gitChangeHookNames(tool, args), workDir, workDir, limits,
                                              &beyond, switchTo);
    if (!hooks) {
        held->refusal = fail(QStringLiteral("refusing to run git: it could not say which hooks it runs"));
        co_return held;
    }
    for (const QString &folder : std::as_const(beyond)) {
        FolderLocks there = takeChangeLock(folder);
        if (there.busy || !there.failed.isEmpty()) {
            held->refusal = there.busy ? fail(QStringLiteral("refusing to run git: another call is changing files in %1, where "
                                                             "a hook it would run or a configuration file it reads lies; try again once "
                                                             "it has ended")
                                                  .arg(QDir::toNativeSeparators(folder)))
                                       : fail(folderLockFailedText(there.failed));
            co_return held;
        }
        for (FolderLock &lock : there.held) held->locks.held.push_back(std::move(lock));
    }
    held->hooks = *hooks;
    co_return held;
}

QCoro::Task<ToolExecResult> gitCommit(QJsonObject args, QString workDir, GitLimits limits,
                                      std::shared_ptr<GitChangeHold> held)
{
    const QString message = argText(args, QStringLiteral("message")).trimmed();
    if (message.isEmpty()) co_return ToolExecResult::fail(fail(QStringLiteral("git_commit requires a message")));
    if (!held) held = co_await holdGitChange(QStringLiteral("git_commit"), args, workDir, limits);
    if (!held->refusal.isEmpty()) co_return ToolExecResult::fail(held->refusal);
    const GitRepository repository = *held->repository;
    if (argFlag(args, QStringLiteral("add_all"), true)) {
        const ToolExecResult added = co_await runHeldChange(repository, list("add", "-A"), workDir, limits);
        if (!added.success && added.observation.startsWith(QLatin1String("ERROR: refusing"))) co_return added;
    }
    QStringList commit = list("commit", "-m");
    commit << message;
    co_return co_await runHeldChange(repository, commit, workDir, limits);
}

QCoro::Task<ToolExecResult> gitBranch(QJsonObject args, QString workDir, GitLimits limits,
                                      std::shared_ptr<GitChangeHold> held)
{
    const GitCommand c = gitBranchCommand(args);
    if (!c.error.isEmpty()) co_return ToolExecResult::fail(c.error);
    // Listing only reads; creating a branch checks it out, which is the user's approved change.
    if (c.arguments.value(0) == QLatin1String("branch")) {
        const GitResolution resolved = co_await resolveGitRepository(workDir, workDir, limits);
        if (!resolved.repository) co_return ToolExecResult::fail(resolved.failure);
        co_return co_await runGitReadOnlyOn(*resolved.repository, c.arguments, workDir, limits);
    }
    if (!held) held = co_await holdGitChange(QStringLiteral("git_branch"), args, workDir, limits);
    if (!held->refusal.isEmpty()) co_return ToolExecResult::fail(held->refusal);
    if (const auto refusal = co_await unreachedRefusal(*held->repository, c.arguments.value(3), workDir, limits))
        co_return ToolExecResult::fail(*refusal);
    co_return co_await runHeldChange(*held->repository, c.arguments, workDir, limits);
}

QCoro::Task<ToolExecResult> gitCheckout(QJsonObject args, QString workDir, GitLimits limits,
                                        std::shared_ptr<GitChangeHold> held)
{
    const QString ref = argText(args, QStringLiteral("ref")).trimmed();
    if (ref.isEmpty()) co_return ToolExecResult::fail(fail(QStringLiteral("git_checkout requires a ref")));
    // A ref that begins with "-" would be read by git as an option.
    if (startsWithDash(ref))
        co_return ToolExecResult::fail(fail(QStringLiteral("git_checkout refuses a ref that begins with \"-\"")));
    // A repository that reaches outside the workspace is refused before anything runs.
    if (!held) held = co_await holdGitChange(QStringLiteral("git_checkout"), args, workDir, limits);
    if (!held->refusal.isEmpty()) co_return ToolExecResult::fail(held->refusal);
    const GitRepository repository = *held->repository;
    const ToolExecResult status =
        co_await runGitReadOnlyOn(repository, list("status", "--porcelain"), workDir, limits, LookLocks::heldByChange);
    const QString seen = status.observation.trimmed();
    if (status.success && !seen.isEmpty() && seen != QLatin1String("(ok)")) {
        co_return ToolExecResult::fail(fail(QStringLiteral(
            "the working tree has uncommitted changes — commit them (git_commit) or revert them before "
            "switching, or they follow you onto the new ref")));
    }
    if (const auto refusal = co_await unreachedRefusal(repository, ref, workDir, limits))
        co_return ToolExecResult::fail(*refusal);
    QStringList checkout = list("checkout");
    checkout << ref;
    co_return co_await runHeldChange(repository, checkout, workDir, limits);
}

QString toolWorkDir(const ToolCall &call) { return call.paths.normalize(QString()); }

PathCheck toolPathCheck(const ToolCall &call)
{
    return [paths = call.paths](const QString &path) { return paths.resolve(path); };
}

QCoro::Task<ToolExecResult> gitStatusTool(ToolCall call) { co_return co_await gitStatus(call.args, toolWorkDir(call)); }
QCoro::Task<ToolExecResult> gitDiffTool(ToolCall call)
{
    co_return co_await gitDiff(call.args, toolWorkDir(call), toolPathCheck(call));
}
QCoro::Task<ToolExecResult> gitLogTool(ToolCall call)
{
    co_return co_await gitLog(call.args, toolWorkDir(call), toolPathCheck(call));
}
QCoro::Task<ToolExecResult> gitCommitTool(ToolCall call)
{
    co_return co_await gitCommit(call.args, toolWorkDir(call), GitLimits{}, call.held);
}
QCoro::Task<ToolExecResult> gitBranchTool(ToolCall call)
{
    co_return co_await gitBranch(call.args, toolWorkDir(call), GitLimits{}, call.held);
}
QCoro::Task<ToolExecResult> gitCheckoutTool(ToolCall call)
{
    co_return co_await gitCheckout(call.args, toolWorkDir(call), GitLimits{}, call.held);
}

}  // namespace qv
