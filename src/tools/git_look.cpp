/*
 * Turns a reading git call into a command line that can be run while the files git takes its
 * settings from are held still. Folders are collected first, from the environment and the
 * repository, then locked, then git lists its settings; the parsed entries yield both the filters
 * to switch off and further folders to lock, which sends the loop round again. The result carries
 * either arguments with their locks or a refusal, so a caller tests the refusal first and keeps
 * the result alive until its git run has ended. The run functions at the end do both.
 */
#include "tools/git_look.h"

#include "platform/process_tree.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <exception>
#include <limits>

namespace qv {

namespace {

// The prefix also keeps a refusal non-empty when the text is empty, as an exception's message can
// be; callers tell refusal from success by isEmpty() alone.
QString fail(const QString &text) { return QStringLiteral("ERROR: ") + text; }

// How often the configuration is listed before a look gives up on its files
// settling: each listing holds the folders the one before named.
constexpr int kListings = 4;

// "~/" has to be tested first, since Qt counts such a path as relative and would join it to the
// folder. From /w/.git, "../shared.cfg" becomes /w/shared.cfg.
QString absoluteFrom(const QString &folder, const QString &path)
{
    if (path.startsWith(QLatin1String("~/"))) return QDir::cleanPath(QDir::home().filePath(path.mid(2)));
    return QDir::cleanPath(QDir::isAbsolutePath(path) ? path : QDir(folder).filePath(path));
}

void addOnce(QStringList &list, const QString &item)
{
    if (!item.isEmpty() && !list.contains(item)) list.append(item);
}

// The folder of `file`, and of each place a link on its way leads to.
void addFoldersOf(QStringList &folders, const QString &file)
{
    QString at = file;
    // The bound ends a circle of links. Each hop's folder counts, because replacing a link changes
    // what is read as much as editing its target: a ~/.gitconfig that links to /dot/gitconfig
    // gives both the home folder and /dot.
    for (int hop = 0; hop < 8; ++hop) {
        const QFileInfo info(at);
        addOnce(folders, QDir::cleanPath(info.absolutePath()));
        if (!info.isSymLink()) break;
        at = absoluteFrom(info.absolutePath(), info.symLinkTarget());
    }
    // Catches links among the parent folders, which the hops don't see: with /a/conf linked to /b,
    // the file /a/conf/x gave /a/conf above and gives /b here. The path is empty for a file that
    // doesn't exist, and then the hops' folders are what is left.
    const QString real = QFileInfo(file).canonicalFilePath();
    if (!real.isEmpty()) addOnce(folders, QFileInfo(real).absolutePath());
}

// Expects a key in lower case already; the condition between "includeif." and ".path" may hold
// anything, dots included.
bool isInclude(const QString &key)
{
    return key == QLatin1String("include.path") ||
           (key.startsWith(QLatin1String("includeif.")) && key.endsWith(QLatin1String(".path")));
}

}  // namespace

QList<GitConfigEntry> gitConfigEntries(const QByteArray &listing)
{
    // "<origin>\0<key>\n<value>\0" for each entry ("<key>\0" for one without a value).
    QList<GitConfigEntry> entries;
    const QList<QByteArray> fields = listing.split('\0');
    // Fields go in pairs, and the final \0 leaves an empty last field: one entry splits into three
    // fields, so i = 0 is read and i = 2 fails the test. A lone trailing field is dropped too.
    for (qsizetype i = 0; i + 1 < fields.size(); i += 2) {
        const QByteArray &entry = fields[i + 1];
        // The first line end parts key from value, so a value of several lines stays whole.
        const qsizetype end = entry.indexOf('\n');
        GitConfigEntry e;
        e.origin = QFile::decodeName(fields[i]);
        e.key = QString::fromUtf8(end < 0 ? entry : entry.left(end));
        if (end >= 0) e.value = QFile::decodeName(entry.mid(end + 1));
        entries.append(e);
    }
    return entries;
}

QStringList gitFilterNames(const QList<GitConfigEntry> &entries)
{
    QStringList names;
    for (const GitConfigEntry &e : entries) {
        // The name lies between the first and the last dot, as it may hold dots itself:
        // "filter.a.b.clean" has them at 6 and 10 and gives "a.b". "filter.clean" has a single
        // dot, hence no name, and is skipped.
        const qsizetype first = e.key.indexOf(u'.'), last = e.key.lastIndexOf(u'.');
        if (!e.key.startsWith(QLatin1String("filter.")) || last <= first) continue;
        addOnce(names, e.key.mid(first + 1, last - first - 1));
    }
    return names;
}

QStringList gitConfigFolders(const QList<GitConfigEntry> &entries, const QString &runIn)
{
    QStringList folders;
    for (const GitConfigEntry &e : entries) {
        // Entries from other origins, such as the command line, have no file whose folder could be
        // held.
        if (!e.origin.startsWith(QLatin1String("file:"))) continue;
        const QString file = absoluteFrom(runIn, e.origin.mid(5));
        addFoldersOf(folders, file);
        // Included from there: read now, or once it is made or its condition holds.
        if (isInclude(e.key.toLower()) && !e.value.isEmpty())
            addFoldersOf(folders, absoluteFrom(QFileInfo(file).absolutePath(), e.value));
    }
    return folders;
}

// The listing can't name a file that doesn't exist yet, so these folders are worked out without
// it; otherwise a settings file created during the look would go unnoticed.
QStringList gitStandardConfigFolders(const GitRepository &repository)
{
    QStringList folders;
    addOnce(folders, QDir::cleanPath(repository.gitDir));
    addOnce(folders, QDir::cleanPath(repository.commonDir));
    const QString global = qEnvironmentVariable("GIT_CONFIG_GLOBAL");
    const QString home = qEnvironmentVariable("HOME");
    // A file named here stands in for both of the user's usual ones, so neither of those is added.
    if (!global.isEmpty()) {
        addFoldersOf(folders, absoluteFrom(QDir::currentPath(), global));
    } else {
        if (!home.isEmpty()) addFoldersOf(folders, QDir(home).filePath(QStringLiteral(".gitconfig")));
        const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
        if (!xdg.isEmpty()) addFoldersOf(folders, QDir(xdg).filePath(QStringLiteral("git/config")));
        else if (!home.isEmpty()) addFoldersOf(folders, QDir(home).filePath(QStringLiteral(".config/git/config")));
    }
    // The system's file is read where it lies (the listing names it) unless the
    // environment names another.
    const QString system = qEnvironmentVariable("GIT_CONFIG_SYSTEM");
    if (!system.isEmpty() && qEnvironmentVariableIsEmpty("GIT_CONFIG_NOSYSTEM"))
        addFoldersOf(folders, absoluteFrom(QDir::currentPath(), system));
    return folders;
}

QCoro::Task<GitLook> gitReadOnlyCommand(GitRepository repository, QStringList arguments, QString runIn,
                                        GitLimits limits, LookLocks locks)
{
    GitLook look;
    try {
        const QStringList standard = gitStandardConfigFolders(repository);
        // Names the folders whose locks are in look.locks. It grows only before a listing starts,
        // which is what the settled test below relies on.
        QStringList held;
        QStringList wanted = standard;
        for (int listing = 0; listing < kListings; ++listing) {
            if (locks == LookLocks::taken) {
                for (const QString &folder : std::as_const(wanted)) {
                    if (held.contains(folder)) continue;
                    FolderLocks there = takeLookLocks(folder);
                    if (there.busy || !there.failed.isEmpty()) {
                        look.locks.held.clear();
                        look.refusal =
                            there.busy
                                ? fail(QStringLiteral("refusing to run git: another call is writing or changing files in "
                                                      "%1, where a file git reads its settings from lies; try again once it "
                                                      "has ended")
                                           .arg(QDir::toNativeSeparators(folder)))
                                : fail(folderLockFailedText(there.failed));
                        co_return look;
                    }
                    // The locks move into the result, so they outlast this pass and pass on to the
                    // caller.
                    for (FolderLock &lock : there.held) look.locks.held.push_back(std::move(lock));
                    held.append(folder);
                }
            }
            // No filter names are given here: they are what this listing is to find out. "-z"
            // yields the \0-separated form gitConfigEntries reads.
            const QStringList list = gitCommandLine(repository, {}, GitUse::ReadOnly)
                                     << QStringLiteral("config") << QStringLiteral("--list") << QStringLiteral("--show-origin")
                                     << QStringLiteral("-z");
            ChildSpec spec = gitSpec(list, runIn, limits);
            // Every name counts, and the listing is no longer than the repository's
            // configuration files.
            spec.keptBytes = std::numeric_limits<qsizetype>::max();
            const ChildOutcome listed = co_await runChild(spec);
            if (listed.end != ChildOutcome::End::Exited || listed.exitCode != 0) {
                // What git cannot list it cannot be told to leave alone.
                QString said = decodeOutput(listed.err, OutputDecoding::SystemCodePage).trimmed();
                if (listed.end == ChildOutcome::End::FailedToStart) said = QStringLiteral("could not start git: ") + listed.startError;
                else if (listed.end != ChildOutcome::End::Exited)
                    said = QStringLiteral("git did not finish within %1s and was stopped").arg(limits.budgetMs / 1000);
                look.locks.held.clear();
                look.refusal = fail(QStringLiteral("refusing to run git: it could not list its settings (%1)")
                                        .arg(said.isEmpty() ? QStringLiteral("no answer") : said));
                co_return look;
            }
            const QList<GitConfigEntry> entries = gitConfigEntries(listed.out);
            // Built afresh, so a folder only an earlier listing named can't keep the loop going;
            // its lock stays held all the same.
            wanted = standard;
            for (const QString &folder : gitConfigFolders(entries, runIn)) addOnce(wanted, folder);
            // If the first listing names /x beside the standard folders, /x isn't in held and the
            // pass doesn't count; the second locks /x, lists again and settles if nothing new
            // turns up. Inside a change's hold no locks are taken here, so the first listing is
            // final.
            const bool settled =
                locks == LookLocks::heldByChange ||
                std::all_of(wanted.begin(), wanted.end(), [&](const QString &folder) { return held.contains(folder); });
            if (settled) {
                look.arguments = gitCommandLine(repository, arguments, GitUse::ReadOnly, gitFilterNames(entries));
                co_return look;
            }
        }
        look.refusal = fail(QStringLiteral("refusing to run git: the files it reads its settings from kept changing while "
                                           "they were listed; try again"));
    } catch (const std::exception &e) {
        look.refusal = fail(QString::fromUtf8(e.what()));
    }
    // Reached when the listings ran out or something threw: a refused look keeps no locks.
    look.locks.held.clear();
    co_return look;
}

QCoro::Task<GitLook> gitReadOnlyCommand(QStringList arguments, QString runIn, QString workspace, GitLimits limits)
{
    const GitResolution resolved = co_await resolveGitRepository(runIn, workspace, limits);
    if (!resolved.repository) {
        GitLook look;
        look.refusal = resolved.failure;
        co_return look;
    }
    // Uses the default LookLocks::taken, so this form isn't for a caller already inside a change's
    // hold.
    co_return co_await gitReadOnlyCommand(*resolved.repository, arguments, runIn, limits);
}

QCoro::Task<ToolExecResult> runGitReadOnlyOn(GitRepository repository, QStringList arguments, QString workDir,
                                             GitLimits limits, LookLocks locks)
{
    // Held until git has ended.
    const GitLook look = co_await gitReadOnlyCommand(repository, arguments, workDir, limits, locks);
    if (!look.refusal.isEmpty()) co_return ToolExecResult::fail(look.refusal);
    // Awaited here rather than handed back as a task, so that `look`, and the locks in it, live
    // until git has ended.
    co_return co_await runGit(look.arguments, workDir, limits);
}

QCoro::Task<ToolExecResult> runGitReadOnly(QStringList arguments, QString workDir, GitLimits limits)
{
    // The working folder serves as the workspace too, so a repository that resolution places
    // outside it is refused before the look begins.
    const GitLook look = co_await gitReadOnlyCommand(arguments, workDir, workDir, limits);
    if (!look.refusal.isEmpty()) co_return ToolExecResult::fail(look.refusal);
    co_return co_await runGit(look.arguments, workDir, limits);
}

}  // namespace qv
