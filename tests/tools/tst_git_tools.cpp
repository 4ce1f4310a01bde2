/*
 * Runs the git tools against real repositories that git itself builds in a temporary folder, then
 * checks both the tool's answer and what changed on disk. init() makes a new repository before
 * each row, and call() or a LocalToolExecutor runs one tool on it. Where a test needs a commit
 * still under way, a pre-commit hook waits on a FIFO while other calls are tried, and is then let
 * go. Scripts that write to a marker file show whether a configured program ran. All rows share
 * one process, so environment variables set for one row have to be put back.
 */
#include "support/held_source.h"
#include "support/coro_test.h"
#include "support/fake_cli.h"
#include "support/shell_home.h"
#include "support/wait_bound.h"
#include "support/workspace_files.h"
#include "tools/executor.h"
#include "tools/git_look.h"
#include "tools/git_tools.h"
#include "platform/anchored_fs.h"
#include "platform/folder_lock.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>
#include <stdio.h>

using namespace qv;
using qv::test::confinedTo;
using qv::test::kWaitBoundMs;

namespace {

// Runs git in a folder: whether it succeeded, or what it wrote (trimmed).
bool gitIn(const QString &dir, const QStringList &args)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(QStringLiteral("git"), args);
    // A git that cannot be started, or that runs longer than 30 seconds, gives false through
    // waitForFinished. The exit code is looked at second because it means something only once the
    // process has ended.
    return p.waitForFinished(30000) && p.exitCode() == 0;
}

// Failure is not reported and standard error is dropped, so a git that fails before printing gives
// an empty string. Two failures would then compare equal: a test that compares a value before and
// after needs the first one to be non-empty, as repositoryReachingOutsideRefused checks for
// `outsideHead`.
QString gitOutput(const QString &dir, const QStringList &args)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(QStringLiteral("git"), args);
    p.waitForFinished(30000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// Lets go of a hook that waits on the FIFO `go` once it has made `started` (it is
// then opening the FIFO or reading it); nothing when no hook started.
void letGo(const QString &go, const QString &started)
{
    // Removing `started` makes the release work once per hook. Scope guards call this again after
    // a test body has already done so, and by then nothing reads the FIFO: opening it for writing
    // a second time would block for ever.
    if (!QFile::remove(started)) return;
    // A blocking open that returns once the hook has opened the reading end. It therefore does not
    // matter how far the hook has got when the test first sees `started`.
    const int fd = ::open(QFile::encodeName(go).constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    // The newline is what completes the hook's `read line`; the word before it is not looked at.
    [[maybe_unused]] const ssize_t n = ::write(fd, "go\n", 3);
    ::close(fd);
}

}  // namespace

// The fixture for the whole suite. Files a test needs outside its workspace are named after the
// repository, such as m_repo + "-ran" or m_repo + "-hook-go", so they lie beside it in m_dir, are
// not seen by git as part of the work tree, and change name with each row.
class TestGitTools : public QObject {
    Q_OBJECT
    qv::test::OwnShellHome m_home;  // the shells read no profile of this machine
    // Shared by the whole run: each row's repository and the files beside it gather here and go
    // when the test object is destroyed.
    QTemporaryDir m_dir;
    QString m_repo;
    // Gives the hook commands that leave a process running in different ways, and later tells
    // which of those processes are still there; used by hookProcessesEndWithTheCommit.
    qv::test::MarkedSleep m_marked;

    // Runs git in m_repo and returns standard output followed by standard error. Success is not
    // reported, so this suits set-up steps whose failure shows later in the test; steps that have
    // to be certain go through gitIn inside a QVERIFY.
    QString git(const QStringList &args)
    {
        QProcess p;
        p.setWorkingDirectory(m_repo);
        p.start(QStringLiteral("git"), args);
        p.waitForFinished(30000);
        return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
    }
    // Runs one tool by name and waits for its result. An empty `ws` means m_repo. Diff and log
    // also get a path check confined to the workspace, since they are the ones that accept a path.
    // A name that matches no line here ends in gitCheckout, so another tool needs its own line
    // before the last one.
    ToolExecResult call(const char *tool, const QJsonObject &args, QString ws = {})
    {
        if (ws.isEmpty()) ws = m_repo;
        const QString name = QString::fromLatin1(tool);
        const PathCheck check = confinedTo(ws);
        if (name == QLatin1String("git_status")) return qv::test::run(gitStatus(args, ws));
        if (name == QLatin1String("git_diff")) return qv::test::run(gitDiff(args, ws, check));
        if (name == QLatin1String("git_log")) return qv::test::run(gitLog(args, ws, check));
        if (name == QLatin1String("git_commit")) return qv::test::run(gitCommit(args, ws));
        if (name == QLatin1String("git_branch")) return qv::test::run(gitBranch(args, ws));
        return qv::test::run(gitCheckout(args, ws));
    }
    // A repository of its own at `path` with one commit of a.txt.
    static bool makeRepository(const QString &path, const QString &branch, const QString &message)
    {
        // The chain stops at the first step that fails, so true means the commit exists. The
        // branch is named with -b because git would otherwise take the name from the user's
        // configuration, and callers compare branch names. The commit relies on the identity that
        // initTestCase puts in the environment.
        return QDir().mkpath(path) && gitIn(path, {QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("-b"), branch}) &&
               test::writeFile(QDir(path).filePath(QStringLiteral("a.txt")), "one\n") &&
               gitIn(path, {QStringLiteral("add"), QStringLiteral("-A")}) &&
               gitIn(path, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), message});
    }
    // The set-ups people use, made with git itself around the test's repository; the
    // workspace is the folder returned (empty when git could not make it).
    QString setUp(const QString &layout)
    {
        if (layout == u"linked worktree") {
            const QString wt = m_repo + QStringLiteral("-wt");
            // The worktree gets a branch of its own because git does not check out one branch in
            // two work trees, and m_repo already has main. Its git folder then lies under
            // m_repo/.git/worktrees, outside the workspace that is returned.
            return gitIn(m_repo, {QStringLiteral("worktree"), QStringLiteral("add"), QStringLiteral("-q"), QStringLiteral("-b"),
                                  QStringLiteral("wt-branch"), wt})
                       ? wt
                       : QString();
        }
        if (layout == u"submodule") {
            const QString source = m_repo + QStringLiteral("-module");
            if (!makeRepository(source, QStringLiteral("main"), QStringLiteral("first"))) return {};
            // git refuses by default to clone a submodule from a local path, so the file protocol
            // is allowed for this one command instead of in a configuration that the tools would
            // read later.
            if (!gitIn(m_repo, {QStringLiteral("-c"), QStringLiteral("protocol.file.allow=always"), QStringLiteral("submodule"),
                                QStringLiteral("add"), QStringLiteral("-q"), source, QStringLiteral("sub")}) ||
                !gitIn(m_repo, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("sub")}))
                return {};
            return m_repo + QStringLiteral("/sub");
        }
        if (layout == u"reference clone") {
            const QString clone = m_repo + QStringLiteral("-clone");
            // The alternates file is the proof that the clone borrows from m_repo's object store.
            // Without it this would be an ordinary clone, and a test about borrowed objects would
            // pass without having tried any, so its absence counts as a failed set-up.
            if (!gitIn(m_dir.path(), {QStringLiteral("clone"), QStringLiteral("-q"), QStringLiteral("--reference"), m_repo, m_repo, clone}) ||
                !QFile::exists(clone + QStringLiteral("/.git/objects/info/alternates")))
                return {};
            return clone;
        }
        // A folder of a plain repository.
        const QString folder = m_repo + QStringLiteral("/pkg");
        // Any layout name not handled above ends here, "folder of a plain repository" among them.
        // The new folder is empty; the repository's a.txt stays one level up, which
        // setUpsPeopleUse allows for when it makes its change.
        return QDir().mkpath(folder) ? folder : QString();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Commits need an identity, and one from the environment outranks any configuration file,
        // so results do not depend on the machine. statusCommitLog looks for this author name in
        // git_log's answer. GIT_CONFIG_NOSYSTEM keeps the machine-wide configuration out as well.
        qputenv("GIT_AUTHOR_NAME", "Test Author");
        qputenv("GIT_AUTHOR_EMAIL", "author@example.invalid");
        qputenv("GIT_COMMITTER_NAME", "Test Author");
        qputenv("GIT_COMMITTER_EMAIL", "author@example.invalid");
        qputenv("GIT_CONFIG_NOSYSTEM", "1");
    }
    void init()
    {
        // The millisecond clock gives each row its own folder name inside the shared m_dir, so a
        // marker, FIFO or hook that an earlier row left beside its repository is not found by the
        // next one.
        m_repo = QDir(m_dir.path()).filePath(QStringLiteral("repo%1").arg(QDateTime::currentMSecsSinceEpoch()));
        QVERIFY(QDir().mkpath(m_repo));
        // The branch is fixed as main because later checks compare texts such as "## main" and "*
        // main". These git() calls are not checked here: a git that fails shows in the first
        // comparison of the test instead.
        git({QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("main")});
        QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral("a.txt")), "one\n"));
        git({QStringLiteral("add"), QStringLiteral("-A")});
        git({QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("first")});
    }

    void arguments_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QStringList>("expected");
        // The format each log row expects: short hash, author, date and subject with two spaces
        // between them. statusCommitLog matches the same shape in a real answer.
        const QString fmt = QStringLiteral("--pretty=format:%h  %an  %ad  %s");
        const QString rel = QStringLiteral("--date=relative");
        QTest::newRow("diff") << "diff" << QJsonObject{} << QStringList{"diff"};
        QTest::newRow("diff staged") << "diff" << QJsonObject{{"staged", true}} << QStringList{"diff", "--staged"};
        // The text "true" is not the boolean true, so `staged` stays off and the plain diff is
        // run.
        QTest::newRow("diff staged as text") << "diff" << QJsonObject{{"staged", "true"}} << QStringList{"diff"};
        // A path is handed on with its blanks, since a file name may really begin with a space.
        // Branch names in the rows further down are trimmed instead. The "--" before it keeps git
        // from reading a path as an option or a revision.
        QTest::newRow("diff path untrimmed") << "diff" << QJsonObject{{"path", " a.txt"}}
                                             << QStringList{"diff", "--", " a.txt"};
        QTest::newRow("log default") << "log" << QJsonObject{} << QStringList{"log", "-20", rel, fmt};
        // The limit is held between 1 and 100: 0 becomes -1 on git's command line, and 500 in the
        // next row becomes -100.
        QTest::newRow("log 0") << "log" << QJsonObject{{"limit", 0}} << QStringList{"log", "-1", rel, fmt};
        QTest::newRow("log 500") << "log" << QJsonObject{{"limit", 500}} << QStringList{"log", "-100", rel, fmt};
        // A limit that is no whole number falls back to the default of 20 instead of being
        // rounded: "abc" here and 10.5 in the next row both give -20. A whole number written as
        // text is accepted, so "7" further down gives -7.
        QTest::newRow("log abc") << "log" << QJsonObject{{"limit", "abc"}} << QStringList{"log", "-20", rel, fmt};
        QTest::newRow("log fraction") << "log" << QJsonObject{{"limit", 10.5}} << QStringList{"log", "-20", rel, fmt};
        QTest::newRow("log text") << "log" << QJsonObject{{"limit", "7"}, {"path", "a.txt"}}
                                  << QStringList{"log", "-7", rel, fmt, "--", "a.txt"};
        QTest::newRow("branch list") << "branch" << QJsonObject{} << QStringList{"branch", "--list", "-vv"};
        // A start point alone makes nothing: without `create` the call is a listing and `from` is
        // left out of the command.
        QTest::newRow("branch from without create") << "branch" << QJsonObject{{"from", "main"}}
                                                    << QStringList{"branch", "--list", "-vv"};
        // Creating a branch also switches to it, as the command is "checkout -b". That is why a
        // post-checkout hook runs for git_branch in hooksRunAsGitRunsThem. Both names are trimmed,
        // " feat " to "feat" here and " main " to "main" in the next row.
        QTest::newRow("branch create") << "branch" << QJsonObject{{"create", " feat "}}
                                       << QStringList{"checkout", "-b", "feat"};
        QTest::newRow("branch create from") << "branch" << QJsonObject{{"create", "feat"}, {"from", " main "}}
                                            << QStringList{"checkout", "-b", "feat", "main"};
    }
    void arguments()
    {
        QFETCH(QString, tool);
        QFETCH(QJsonObject, args);
        QFETCH(QStringList, expected);
        // Only the command line is built; git is not run with it. Anything other than diff or log
        // is taken as a branch row, so the names in the data table have to be one of these three.
        const GitCommand c = tool == QLatin1String("diff")  ? gitDiffCommand(args)
                             : tool == QLatin1String("log") ? gitLogCommand(args)
                                                            : gitBranchCommand(args);
        QVERIFY(c.error.isEmpty());
        QCOMPARE(c.arguments, expected);
    }

    void refusesOptionLikeNames_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("error");
        const QString branch = QStringLiteral("ERROR: git_branch refuses a branch name or start point that begins with \"-\"");
        // The blank before "--force" matters: the name is trimmed before it is used, so the test
        // for a leading "-" has to look at the trimmed text, or the blank would hide the option.
        QTest::newRow("checkout -f") << "git_checkout" << QJsonObject{{"ref", " --force"}}
                                     << "ERROR: git_checkout refuses a ref that begins with \"-\"";
        QTest::newRow("branch name") << "git_branch" << QJsonObject{{"create", "-D"}} << branch;
        // A good branch name does not excuse the start point. git would read "--orphan" in that
        // position as an option too, so both values are checked and share one error text.
        QTest::newRow("start point") << "git_branch" << QJsonObject{{"create", "x"}, {"from", "--orphan"}} << branch;
        // A ref made of blanks is empty after trimming and counts as missing, which gives a
        // different text from the one for an option. The commit message in the next row is treated
        // the same way.
        QTest::newRow("no ref") << "git_checkout" << QJsonObject{{"ref", "  "}} << "ERROR: git_checkout requires a ref";
        QTest::newRow("no message") << "git_commit" << QJsonObject{{"message", " "}}
                                    << "ERROR: git_commit requires a message";
        // An empty `error` marks the rows whose text contains the workspace path. That path is not
        // known here, because init() makes the repository for each row after this table has been
        // filled; the test builds the text itself.
        QTest::newRow("diff path outside") << "git_diff" << QJsonObject{{"path", "../x"}} << QString();
        QTest::newRow("log path outside") << "git_log" << QJsonObject{{"path", "/etc/passwd"}} << QString();
    }
    void refusesOptionLikeNames()
    {
        QFETCH(QString, tool);
        QFETCH(QJsonObject, args);
        QFETCH(QString, error);
        // Compared with the list after the call, so that a call which answers with a refusal but
        // still makes or deletes a branch does not pass.
        const QString before = git({QStringLiteral("branch"), QStringLiteral("--list")});
        const ToolExecResult r = call(tool.toLatin1().constData(), args);
        QVERIFY(!r.success);
        if (error.isEmpty()) QCOMPARE(r.observation, QStringLiteral("ERROR: path escapes the workspace folder (%1)").arg(m_repo));
        else QCOMPARE(r.observation, error);
        QCOMPARE(git({QStringLiteral("branch"), QStringLiteral("--list")}), before);
    }

    void statusCommitLog()
    {
        ToolExecResult r = call("git_status", {});
        // The whole answer is compared. A clean tree still gives the branch line, and the
        // untracked file added next appears as one more line after it.
        QCOMPARE(r, (ToolExecResult{QStringLiteral("## main\n"), true}));
        QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral("b.txt")), "two\n"));
        r = call("git_status", {});
        QCOMPARE(r.observation, QStringLiteral("## main\n?? b.txt\n"));

        // add_all missing, null or "no": everything is staged first.
        r = call("git_commit", QJsonObject{{"message", "  second  "}, {"add_all", "no"}});
        QVERIFY2(r.success, qPrintable(r.observation));
        QVERIFY(r.observation.contains(QLatin1String("second")));
        r = call("git_log", QJsonObject{{"limit", 1}});
        QVERIFY(r.success);
        // "\z" matches only at the very end, while "$" would also accept a newline there, so the
        // answer has to end with the subject itself. The subject stands directly after the two
        // separating spaces, although the call passed it with blanks on both sides.
        QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{7,}  Test Author  .+ ago  second\\z")).match(r.observation).hasMatch(),
                 qPrintable(r.observation));

        // Nothing to commit: git's own failure text.
        r = call("git_commit", QJsonObject{{"message", "third"}});
        QVERIFY(!r.success);
        QVERIFY(r.observation.contains(QLatin1String("nothing to commit")));

        // add_all false: the new file is not staged.
        QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral("c.txt")), "three\n"));
        r = call("git_commit", QJsonObject{{"message", "fourth"}, {"add_all", false}});
        // c.txt stays untracked and the index still equals the last commit, so git has nothing to
        // commit and the call fails. With the default staging the same call would have succeeded.
        QVERIFY(!r.success);
    }

    void diff()
    {
        QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral("a.txt")), "one\nmore\n"));
        ToolExecResult r = call("git_diff", QJsonObject{{"path", "a.txt"}});
        QVERIFY(r.success);
        QVERIFY(r.observation.contains(QLatin1String("+more")));
        r = call("git_diff", QJsonObject{{"staged", true}});
        // The change is in the work tree and was never staged, so the staged diff is empty. A
        // successful git that prints nothing is answered as "(ok)", not as an empty text.
        QCOMPARE(r, (ToolExecResult{QStringLiteral("(ok)"), true}));
    }

    void repositoryProgramsNeverRun_data()
    {
        // `expected` is a piece of the answer that git gives only when it really looked at the
        // repository. Without it, a call refused before git started would pass as one that ran no
        // configured program.
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("expected");
        QTest::newRow("status") << "git_status" << QJsonObject{} << "M a.txt";
        QTest::newRow("diff") << "git_diff" << QJsonObject{} << "+more";
        QTest::newRow("diff of a path") << "git_diff" << QJsonObject{{"path", "a.txt"}} << "+more";
        QTest::newRow("log") << "git_log" << QJsonObject{{"path", "a.txt"}} << "first";
        QTest::newRow("branch list") << "git_branch" << QJsonObject{} << "* main";
        // a.txt is changed by the test, so this checkout is turned down for uncommitted changes.
        // That answer proves the tree was examined, which is the step where a filter or a file
        // monitor could be started.
        QTest::newRow("checkout's look at the tree") << "git_checkout" << QJsonObject{{"ref", "main"}}
                                                      << "uncommitted changes";
    }
    void repositoryProgramsNeverRun()
    {
        QFETCH(QString, tool);
        QFETCH(QJsonObject, args);
        QFETCH(QString, expected);
        // Every program the repository's own configuration can name writes a mark.
        const QString marker = QDir(m_repo).filePath(QStringLiteral("../marker-") + QFileInfo(m_repo).fileName());
        const QString prog = QDir(m_repo).filePath(QStringLiteral(".git/hostile.sh"));
        // The script records its own path and arguments and then copies input to output, as a
        // clean or smudge filter has to. A filter that did run would thus hand git usable content,
        // and the marker alone would give it away.
        QVERIFY(test::writeFile(prog, QStringLiteral("#!/bin/sh\necho \"$0 $*\" >> '%1'\ncat\n").arg(marker).toUtf8()));
        QVERIFY(QFile::setPermissions(prog, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // The keys cover different moments: core.fsmonitor when git looks for changed files, the
        // diff keys when it shows a difference, the filter keys when file content passes between
        // work tree and object store, and the pager keys when it prints.
        for (const char *key : {"core.fsmonitor", "diff.external", "diff.hostile.textconv", "diff.hostile.command",
                                "filter.hostile.clean", "filter.hostile.smudge", "core.pager", "pager.status",
                                "pager.diff", "pager.log", "pager.branch"})
            git({QStringLiteral("config"), QString::fromLatin1(key), prog});
        // With `required` set, git treats a filter that does not do its work as an error. Taking
        // away the filter's commands alone would therefore make the looks fail, and the rows
        // insist on a proper answer.
        git({QStringLiteral("config"), QStringLiteral("filter.hostile.required"), QStringLiteral("true")});
        // A filter whose name holds "=", which "-c name=value" cannot name.
        for (const char *key : {"filter.a=b.clean", "filter.a=b.smudge"})
            git({QStringLiteral("config"), QString::fromLatin1(key), prog});
        git({QStringLiteral("config"), QStringLiteral("filter.a=b.required"), QStringLiteral("true")});
        // For one attribute the last matching line wins. a.txt thus keeps diff=hostile from the
        // first line but gets the filter named "a=b" from the second, while any other file gets
        // the filter named "hostile".
        QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral(".git/info/attributes")),
                                "* diff=hostile filter=hostile\na.txt filter=a=b\n"));
        QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral("a.txt")), "one\nmore\n"));
        // The git commands above already ran with part of this configuration in place and may have
        // started the script themselves. The marker has to be absent before the tool is called, or
        // it would say nothing about the tool.
        QFile::remove(marker);

        const ToolExecResult r = call(qPrintable(tool), args);
        QVERIFY2(r.observation.contains(expected), qPrintable(r.observation));
        // On failure the message quotes the marker, whose lines hold the program's path and
        // arguments, and so helps to tell which setting started it.
        QVERIFY2(!QFileInfo::exists(marker), qPrintable(QStringLiteral("ran: ") + QString::fromUtf8([&] {
                     QFile f(marker);
                     return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
                 }())));
    }

    // What the repository's own hook leaves running ends with the commit, however it
    // detached.
    void hookProcessesEndWithTheCommit_data()
    {
        QTest::addColumn<QString>("command");
        // The pid file's path contains the repository's name, which does not exist yet while the
        // table is filled. A placeholder stands in the command and the test replaces it.
        for (const auto &[what, command] : m_marked.detachingCommands(QStringLiteral("%PIDFILE%")))
            QTest::newRow(qPrintable(what)) << command;
    }
    void hookProcessesEndWithTheCommit()
    {
        QFETCH(QString, command);
        QVERIFY(m_marked.isValid());
        const QString pidFile = m_repo + QStringLiteral("-hook.pid");
        const QString hook = QDir(m_repo).filePath(QStringLiteral(".git/hooks/pre-commit"));
        // replace() changes the string it is called on, so it works on a copy of the fetched
        // command. The command runs inside pre-commit: git waits for the hook, but not for what
        // the hook has detached.
        QVERIFY(test::writeFile(hook, (QStringLiteral("#!/bin/sh\n") + QString(command).replace(QStringLiteral("%PIDFILE%"), pidFile) +
                                       QStringLiteral("\n")).toUtf8()));
        QVERIFY(QFile::setPermissions(hook, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral("b.txt")), "two\n"));

        const ToolExecResult r = call("git_commit", QJsonObject{{"message", "hooked"}});
        QVERIFY2(r.success, qPrintable(r.observation));
        QVERIFY(test::pidFromFile(pidFile) > 0);  // the hook ran
        // The commit has already come back here. The marked processes may need a moment to
        // disappear, so they are looked for repeatedly until none is left or the bound is reached.
        QTRY_VERIFY_WITH_TIMEOUT(m_marked.running().isEmpty(), kWaitBoundMs);
    }

    // From the check of what git will read until git has ended, no write of the file
    // tools lands in the workspace, from this client or from another one of the
    // user's (here a process holding the folder's lock the way a client does); and a
    // change does not begin while another client writes there. The refused call says
    // why; once the other has ended, the same call goes through.
    void noWriteLandsWhileGitChanges_data()
    {
        QTest::addColumn<QString>("other");
        QTest::newRow("a write here while a commit's hook runs") << "commit here";
        QTest::newRow("a write here while another client changes") << "change elsewhere";
        QTest::newRow("a commit here while another client writes") << "write elsewhere";
    }
    void noWriteLandsWhileGitChanges()
    {
        QFETCH(QString, other);
        // The flock command below and the tools have to meet on one and the same lock file, so the
        // lock is asked for with the folder's links resolved.
        const QString lock = folderLockPath(QFileInfo(m_repo).canonicalFilePath());
        QVERIFY(!lock.isEmpty());
        const LocalToolExecutor executor(m_repo);
        const auto write = [&] {
            return qv::test::run(executor.execute(QStringLiteral("write_file"),
                                                  QJsonObject{{"path", "notes.txt"}, {"content", "later\n"}}));
        };
        QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral("b.txt")), "two\n"));
        // Two refusals are kept apart: a file write that meets a git change gets this text, while
        // a git change that meets a write or another change is told that another call is changing
        // files.
        const QString busyWrite = QStringLiteral("git is changing the repository there in another call");

        if (other == QLatin1String("commit here")) {
            // The user's own hook (in the git folder) holds the commit until it is let go.
            const QString started = m_repo + QStringLiteral("-hook-started");
            const QString go = m_repo + QStringLiteral("-hook-go");
            QVERIFY(::mkfifo(QFile::encodeName(go).constData(), 0600) == 0);
            const QString hook = QDir(m_repo).filePath(QStringLiteral(".git/hooks/pre-commit"));
            // The hook makes `started` first and only then opens the FIFO, where the shell blocks
            // until someone opens it for writing. Once `started` exists, the commit is known to be
            // in its hook and to stay there.
            QVERIFY(test::writeFile(hook, QStringLiteral("#!/bin/sh\n: > '%1'\nread line < '%2'\n").arg(started, go).toUtf8()));
            QVERIFY(QFile::setPermissions(hook, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
            std::optional<ToolExecResult> committed;
            std::exception_ptr failed;
            // Starts the commit without waiting for it. The result goes into `committed` or an
            // exception into `failed`, and the commit moves on while the QTRY_ loops process
            // events. Both variables are written by the running task, so they have to outlive it.
            QCoro::Task<void> commit = qv::test::detail::capture(gitCommit(QJsonObject{{"message", "held"}}, m_repo), committed, failed);
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(started), kWaitBoundMs);
            const ToolExecResult refused = write();
            QVERIFY2(!refused.success && refused.observation.contains(busyWrite), qPrintable(refused.observation));
            QVERIFY(!QFile::exists(QDir(m_repo).filePath(QStringLiteral("notes.txt"))));
            // git writes in its work tree too: another change in a folder of it waits as well.
            const QString package = QDir(m_repo).filePath(QStringLiteral("pkg"));
            // Made directly and not through a file tool, since such a write would be refused while
            // the commit is held.
            QVERIFY(QDir().mkpath(package));
            const ToolExecResult nested = call("git_commit", QJsonObject{{"message", "nested"}}, package);
            QVERIFY2(!nested.success && nested.observation.contains(QLatin1String("another call is changing files")),
                     qPrintable(nested.observation));
            QFile release(go);
            QVERIFY(release.open(QIODevice::WriteOnly) && release.write("go\n") == 3);
            // QFile buffers what is written, so write() returning 3 does not yet mean that the
            // hook has the line. Closing sends the bytes at the latest, and the hook's `read`
            // returns.
            release.close();
            QTRY_VERIFY_WITH_TIMEOUT(committed.has_value() || failed, kWaitBoundMs);
            QVERIFY2(committed && committed->success, qPrintable(committed ? committed->observation : QString()));
            QVERIFY2(write().success, "the write after the commit");
            return;
        }
        // The other client: holds the lock until its standard input closes.
        QProcess holder;
        // flock takes the lock before it starts the command, so the word "held" on its output
        // means the lock is taken. The exclusive mode stands for another client's git change, the
        // shared mode for another client's file write.
        holder.start(QStringLiteral("flock"), {other == QLatin1String("change elsewhere") ? QStringLiteral("-x") : QStringLiteral("-s"),
                                               lock, QStringLiteral("-c"), QStringLiteral("echo held; read line")});
        QVERIFY(holder.waitForStarted(kWaitBoundMs));
        // A flock that fails ends without printing. Watching for NotRunning as well ends the wait
        // at once, and the comparison on the next line then fails on the missing word.
        QTRY_VERIFY_WITH_TIMEOUT(holder.canReadLine() || holder.state() == QProcess::NotRunning, kWaitBoundMs);
        QCOMPARE(holder.readLine(), QByteArray("held\n"));
        if (other == QLatin1String("change elsewhere")) {
            const ToolExecResult refused = write();
            QVERIFY2(!refused.success && refused.observation.contains(busyWrite), qPrintable(refused.observation));
        } else {
            const ToolExecResult refused = call("git_commit", QJsonObject{{"message", "while written"}});
            QVERIFY2(!refused.success && refused.observation.contains(QLatin1String("another call is changing files in this workspace")),
                     qPrintable(refused.observation));
            // The history still consists of init()'s commit alone, so the refused commit left
            // nothing behind.
            QVERIFY(gitOutput(m_repo, {QStringLiteral("log"), QStringLiteral("--format=%s")}) == QStringLiteral("first"));
        }
        // Closing standard input ends the holder's `read line`; the shell exits and flock gives
        // the lock back. After that the very call that was refused has to go through.
        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(kWaitBoundMs));
        if (other == QLatin1String("change elsewhere")) {
            QVERIFY2(write().success, "the write once the other client ended");
        } else {
            const ToolExecResult r = call("git_commit", QJsonObject{{"message", "later"}});
            QVERIFY2(r.success, qPrintable(r.observation));
        }
    }

    // A commit held in the user's own pre-commit hook (in the git folder) until `go`
    // is written; `started` appears once the hook runs.
    bool holdingHook(const QString &started, const QString &go)
    {
        // mkfifo fails when the name is taken, so one pair of names serves a single hold per row.
        // The names contain the repository's name and are therefore new in each row.
        if (::mkfifo(QFile::encodeName(go).constData(), 0600) != 0) return false;
        const QString hook = QDir(m_repo).filePath(QStringLiteral(".git/hooks/pre-commit"));
        return test::writeFile(hook, QStringLiteral("#!/bin/sh\n: > '%1'\nread line < '%2'\n").arg(started, go).toUtf8()) &&
               QFile::setPermissions(hook, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // A folder of the repository with a committed file, to be a workspace of its own.
    bool committedFolder(const QString &name)
    {
        // "add -A" stages whatever lies in the repository, so this has to be called before files
        // that are meant to stay uncommitted are written. The folder's name is also the commit
        // message: changeWaitsForWriteUnderWay later expects "pkg" as the last subject.
        const QString folder = QDir(m_repo).filePath(name);
        return QDir().mkpath(folder) && test::writeFile(QDir(folder).filePath(QStringLiteral("kept.txt")), "kept\n") &&
               gitIn(m_repo, {QStringLiteral("add"), QStringLiteral("-A")}) &&
               gitIn(m_repo, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), name});
    }

    // Whatever road a call takes into the workspace of a commit that is running (the
    // workspace named through a link, a workspace that encloses it, a file brought in
    // from outside, a database file, the workspace's folder itself), the call is
    // refused while git runs and nothing of it lands; once git has ended it goes
    // through.
    void noRoadWritesWhileCommitRuns_data()
    {
        QTest::addColumn<QString>("committing");  // the commit's workspace, in the repository ("" for its top)
        QTest::addColumn<QString>("caller");      // the writing call's workspace: "same", "link" (to it), "enclosing" (the top)
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("watched");     // in the repository: as it was while git runs
        QTest::newRow("write_file, workspace named through a link")
            << "" << "link" << "write_file" << QJsonObject{{"path", "notes.txt"}, {"content", "later\n"}} << "notes.txt";
        QTest::newRow("answer link saved, workspace named through a link")
            << "" << "link" << "answer link" << QJsonObject{{"name", "doc.txt"}} << "doc.txt";
        QTest::newRow("write_file from an enclosing workspace")
            << "pkg" << "enclosing" << "write_file" << QJsonObject{{"path", "pkg/notes.txt"}, {"content", "later\n"}}
            << "pkg/notes.txt";
        // The outside file's path depends on the row's repository, so the table holds a
        // placeholder that the test replaces with the real path.
        QTest::newRow("move_file in from an approved outside file")
            << "" << "same" << "move_file" << QJsonObject{{"path", "%OUTSIDE%"}, {"to", "moved.txt"}} << "moved.txt";
        QTest::newRow("db_query makes a sqlite file")
            << "" << "same" << "db_query" << QJsonObject{{"kind", "sqlite"}, {"connection", "data.db"}, {"sql", "CREATE TABLE t(x);"}}
            << "data.db";
        // The watched file is already committed in this row and the next. Here the check is that
        // it is still in its place while git runs; in the rows above, that a new file has not
        // appeared.
        QTest::newRow("move_file of the workspace's folder, from an enclosing workspace")
            << "pkg" << "enclosing" << "move_file" << QJsonObject{{"path", "pkg"}, {"to", "pkg-old"}} << "pkg/kept.txt";
        QTest::newRow("delete_file of the workspace's folder, from an enclosing workspace")
            << "pkg" << "enclosing" << "delete_file" << QJsonObject{{"path", "pkg"}, {"recursive", true}} << "pkg/kept.txt";
    }
    void noRoadWritesWhileCommitRuns()
    {
        QFETCH(QString, committing);
        QFETCH(QString, caller);
        QFETCH(QString, tool);
        QFETCH(QJsonObject, args);
        QFETCH(QString, watched);
        // Has to come before holdingHook: this set-up commit is made by git itself and would
        // otherwise stop in that hook, where nothing lets it go.
        QVERIFY(committedFolder(QStringLiteral("pkg")));
        const QString workspace = committing.isEmpty() ? m_repo : QDir(m_repo).filePath(committing);
        QString root = caller == u"enclosing" ? m_repo : workspace;
        // The link gives the same folder a second path. Locking by the path as written would let
        // the two names pass each other, so this row needs the folder itself to be recognised.
        if (caller == u"link") {
            root = m_repo + QStringLiteral("-link");
            QVERIFY(QFile::link(workspace, root));
        }
        const QString outside = m_repo + QStringLiteral("-outside.txt");
        QVERIFY(test::writeFile(outside, "from outside\n"));
        // keys() returns a list of its own, so changing values inside the loop does not disturb
        // the iteration. A value that is no string, such as the boolean `recursive`, reads as
        // empty text here and is left alone.
        for (const QString &key : args.keys())
            if (args.value(key).toString() == u"%OUTSIDE%") args.insert(key, outside);
        const LocalToolExecutor executor(root);
        const auto write = [&]() -> ToolExecResult {
            if (tool != u"answer link")
                return qv::test::run(executor.execute(tool, args, {outside}));
            // What the chat does with an answer's link: the file saved in the
            // conversation's workspace folder as the conversation names it.
            try {
                QBuffer body;
                body.setData("document\n");
                body.open(QIODevice::ReadOnly);
                // This goes past the executor straight to the file layer, so the refusal has to
                // come from there. It arrives as an exception and is turned into a failed result,
                // which lets the same checks serve both roads.
                AnchoredDir(root).writeFile({args.value(QLatin1String("name")).toString()}, body);
            } catch (const AnchoredFsError &e) {
                return ToolExecResult::fail(e.message());
            }
            return ToolExecResult{QStringLiteral("saved"), true};
        };
        const QString watchedPath = QDir(m_repo).filePath(watched);
        // Recorded before git runs, since the rows differ: notes.txt and its like do not exist
        // yet, while pkg/kept.txt does. Either state has to be unchanged while the commit is held.
        const bool watchedBefore = QFileInfo::exists(watchedPath);

        const QString started = m_repo + QStringLiteral("-hook-started");
        const QString go = m_repo + QStringLiteral("-hook-go");
        QVERIFY(holdingHook(started, go));
        // Something new to commit, so that the held commit can succeed once its hook is let go.
        QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral("b.txt")), "two\n"));
        std::optional<ToolExecResult> committed;
        std::exception_ptr failed;
        QCoro::Task<void> commit = qv::test::detail::capture(gitCommit(QJsonObject{{"message", "held"}}, workspace), committed, failed);
        // QVERIFY leaves the function early, so the release is tied to the scope. The guard is
        // declared after `committed`, `failed` and `commit` and therefore runs before they are
        // destroyed, while the task can still write to them. After a normal run letGo finds no
        // `started` and does nothing.
        const auto release = qScopeGuard([&] {
            letGo(go, started);
            // A failed row still lets the held commit end before the next row.
            (void)QTest::qWaitFor([&] { return committed.has_value() || failed; }, kWaitBoundMs);
        });
        // Waits for the hook or for an early end of the commit. A commit that is refused at once
        // then fails the row right away with its own text, not after the full bound with no
        // reason.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(started) || committed.has_value() || failed, kWaitBoundMs);
        QVERIFY2(QFile::exists(started), committed ? qPrintable(committed->observation) : "the commit ended");

        const ToolExecResult refused = write();
        QVERIFY2(!refused.success && refused.observation.contains(QLatin1String("git is changing")),
                 qPrintable(QStringLiteral("landed while git ran: ") + refused.observation));
        QCOMPARE(QFileInfo::exists(watchedPath), watchedBefore);

        letGo(go, started);
        QTRY_VERIFY_WITH_TIMEOUT(committed.has_value() || failed, kWaitBoundMs);
        QVERIFY2(committed && committed->success, qPrintable(committed ? committed->observation : QString()));
        // The same call with the same arguments as the refused one. Its success shows that the
        // running commit was the reason for the refusal and not something in the call itself.
        const ToolExecResult later = write();
        QVERIFY2(later.success, qPrintable(later.observation));
    }

    // The hooks a commit runs after its check are the ones checked: a conversation
    // whose workspace encloses the committing one cannot swap the committing
    // workspace's folder (and the hooks folder git was told of in it) for another.
    void committedHooksStayWhileCommitRuns()
    {
        QVERIFY(committedFolder(QStringLiteral("pkg")));
        const QString pkg = QDir(m_repo).filePath(QStringLiteral("pkg"));
        const QString marker = m_repo + QStringLiteral("-post-commit");
        const QString started = m_repo + QStringLiteral("-hook-started");
        const QString go = m_repo + QStringLiteral("-hook-go");
        QVERIFY(::mkfifo(QFile::encodeName(go).constData(), 0600) == 0);
        const auto hook = [&](const QString &path, const QString &body) {
            return QDir().mkpath(QFileInfo(path).path()) && test::writeFile(path, (QStringLiteral("#!/bin/sh\n") + body).toUtf8()) &&
                   QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        };
        // Two hooks share the work: pre-commit holds the commit after its check, and post-commit,
        // which git looks up later, tells by its word which folder it was taken from.
        QVERIFY(hook(pkg + QStringLiteral("/hooks/pre-commit"), QStringLiteral(": > '%1'\nread line < '%2'\n").arg(started, go)));
        QVERIFY(hook(pkg + QStringLiteral("/hooks/post-commit"), QStringLiteral("echo own >> '%1'\n").arg(marker)));
        QVERIFY(gitIn(m_repo, {QStringLiteral("add"), QStringLiteral("-A")}));
        // Hooks are switched off for this set-up commit by pointing git at a place that holds
        // none.
        QVERIFY(gitIn(m_repo, {QStringLiteral("-c"), QStringLiteral("core.hooksPath=/dev/null"), QStringLiteral("commit"),
                               QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("hooks")}));
        // An absolute path that leads through pkg. If pkg were renamed and `other` moved into its
        // place while the commit waits, git would find other/hooks/post-commit under this very
        // path and write "other" to the marker.
        QVERIFY(gitIn(m_repo, {QStringLiteral("config"), QStringLiteral("core.hooksPath"), pkg + QStringLiteral("/hooks")}));
        // A folder of the enclosing workspace, none of the committing one's.
        QVERIFY(hook(m_repo + QStringLiteral("/other/hooks/post-commit"), QStringLiteral("echo other >> '%1'\n").arg(marker)));
        QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral("b.txt")), "two\n"));

        const LocalToolExecutor enclosing(m_repo);
        const auto move = [&](const char *from, const char *to) {
            return qv::test::run(enclosing.execute(QStringLiteral("move_file"), QJsonObject{{"path", from}, {"to", to}}));
        };
        std::optional<ToolExecResult> committed;
        std::exception_ptr failed;
        QCoro::Task<void> commit = qv::test::detail::capture(gitCommit(QJsonObject{{"message", "held"}}, pkg), committed, failed);
        const auto release = qScopeGuard([&] {
            letGo(go, started);
            // A failed row still lets the held commit end before the next row.
            (void)QTest::qWaitFor([&] { return committed.has_value() || failed; }, kWaitBoundMs);
        });
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(started) || committed.has_value() || failed, kWaitBoundMs);
        QVERIFY2(QFile::exists(started), committed ? qPrintable(committed->observation) : "the commit ended");
        // The two halves of the swap, in the order it would need: the first move frees the name
        // pkg, the second fills it. Both results are kept and judged after the commit has ended,
        // together with which hook ran.
        const ToolExecResult away = move("pkg", "pkg-old");
        const ToolExecResult in = move("other", "pkg");
        letGo(go, started);
        QTRY_VERIFY_WITH_TIMEOUT(committed.has_value() || failed, kWaitBoundMs);
        QVERIFY2(committed && committed->success, qPrintable(committed ? committed->observation : QString()));
        QFile ran(marker);
        QVERIFY(ran.open(QIODevice::ReadOnly));
        // Exactly one line: the committing workspace's own post-commit ran, and ran once. "other"
        // in the marker would mean the folder was exchanged between the check and the hook.
        QCOMPARE(ran.readAll(), QByteArray("own\n"));
        QVERIFY2(!away.success && !in.success, qPrintable(away.observation + u'\n' + in.observation));
    }

    // A change does not begin while a write is under way in its workspace, whichever
    // conversation's workspace the write starts from (one inside the change's, one
    // around it), even the first time either folder is written or changed; and that
    // write does not land while git runs.
    void changeWaitsForWriteUnderWay_data()
    {
        QTest::addColumn<QString>("writer");      // the writing conversation's workspace, in the repository
        QTest::addColumn<QString>("written");     // from there
        QTest::addColumn<QString>("committing");  // the commit's workspace, in the repository
        QTest::newRow("the same workspace") << "" << "notes.txt" << "";
        QTest::newRow("a workspace inside the committing one") << "pkg" << "notes.txt" << "";
        QTest::newRow("a workspace around the committing one") << "" << "pkg/notes.txt" << "pkg";
    }
    void changeWaitsForWriteUnderWay()
    {
        QFETCH(QString, writer);
        QFETCH(QString, written);
        QFETCH(QString, committing);
        QVERIFY(committedFolder(QStringLiteral("pkg")));
        const auto inRepo = [&](const QString &rel) {
            // canonicalFilePath() gives an empty string for a path that does not exist, so the
            // folder has to be there first; committedFolder has made pkg above.
            return QFileInfo(rel.isEmpty() ? m_repo : QDir(m_repo).filePath(rel)).canonicalFilePath();
        };
        const QString started = m_repo + QStringLiteral("-hook-started");
        const QString go = m_repo + QStringLiteral("-hook-go");
        QVERIFY(holdingHook(started, go));
        QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral("b.txt")), "two\n"));
        // In the second row the writer's workspace is pkg and the file notes.txt; in the third it
        // is the repository's top and pkg/notes.txt. Both end at the same file, reached from
        // inside and from around.
        const QString landed = QDir(inRepo(writer)).filePath(written);

        // The write (as save_document and a saved answer link make it) is copying from
        // a body that is still arriving.
        test::HeldSource body("later\n");
        // The writing thread fills `writeError` before it stores `writeEnded`, so a thread that
        // has seen `writeEnded` also sees the finished text.
        std::atomic<bool> writeEnded{false};
        QString writeError;
        // The write blocks until its body has arrived, so it has a thread of its own; the commit
        // needs the event loop of this one. `root` is worked out here, before the thread starts,
        // and captured by value.
        std::thread writing([&, root = inRepo(writer)] {
            try {
                AnchoredDir(root).writeFile(written.split(u'/'), body);
            } catch (const AnchoredFsError &e) {
                writeError = e.message();
            }
            writeEnded = true;
        });
        std::optional<ToolExecResult> committed;
        std::exception_ptr failed;
        // Optional so that the guard below can be set up before the commit starts. From the moment
        // `writing` runs, each way out has to join it, because destroying a std::thread that was
        // not joined ends the program.
        std::optional<QCoro::Task<void>> commit;
        const auto release = qScopeGuard([&] {
            // The order matters: the body is let go first, or join() would wait for ever on a
            // write that is still waiting for its content. The commit's hook comes last, followed
            // by a wait for the commit if one was started.
            body.letGo();
            writing.join();
            letGo(go, started);
            (void)QTest::qWaitFor([&] { return !commit || committed.has_value() || failed; }, kWaitBoundMs);
        });
        // `reading` shows that the write has begun and is asking for its content. If the write
        // ends before that, it failed, and the next line reports why.
        QTRY_VERIFY_WITH_TIMEOUT(body.reading || writeEnded, kWaitBoundMs);
        QVERIFY2(!writeEnded, qPrintable(writeError));

        commit.emplace(qv::test::detail::capture(gitCommit(QJsonObject{{"message", "while written"}}, inRepo(committing)),
                                                 committed, failed));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(started) || committed.has_value() || failed, kWaitBoundMs);
        // Taken only when the commit was not refused. The row fails in either case, but the checks
        // inside tell a write that landed beside git from one that was turned away in time.
        if (QFile::exists(started)) {
            // git runs: the write may end now, and it must not land.
            body.letGo();
            QTRY_VERIFY_WITH_TIMEOUT(writeEnded.load(), kWaitBoundMs);
            QVERIFY2(!QFileInfo::exists(landed), "the write landed while git ran");
            QFAIL("the commit began while a write was under way in its workspace");
        }
        QVERIFY(committed.has_value());
        QVERIFY2(!committed->success && committed->observation.contains(QLatin1String("another call is changing files")),
                 qPrintable(committed->observation));
        // The last commit is still the one made by committedFolder, whose message is the folder's
        // name.
        QVERIFY(gitOutput(m_repo, {QStringLiteral("log"), QStringLiteral("-1"), QStringLiteral("--format=%s")}) == QStringLiteral("pkg"));
        // The refused commit must not have disturbed the write it met: with its body let go, the
        // write ends without an error and the file is there.
        body.letGo();
        QTRY_VERIFY_WITH_TIMEOUT(writeEnded.load(), kWaitBoundMs);
        QVERIFY2(writeError.isEmpty(), qPrintable(writeError));
        QVERIFY(QFileInfo::exists(landed));
        // The hook would wait on its FIFO again and hold the following commit, so it goes before
        // the call is repeated.
        QVERIFY(QFile::remove(QDir(m_repo).filePath(QStringLiteral(".git/hooks/pre-commit"))));
        const ToolExecResult later = call("git_commit", QJsonObject{{"message", "later"}}, inRepo(committing));
        QVERIFY2(later.success, qPrintable(later.observation));
    }

    // A submodule's own configuration names a filter: looking at the repository never
    // runs it (the submodule's work tree is not looked into).
    void submoduleProgramsNeverRun_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QJsonObject>("args");
        QTest::newRow("status") << "git_status" << QJsonObject{};
        QTest::newRow("diff") << "git_diff" << QJsonObject{};
        QTest::newRow("checkout's look at the tree") << "git_checkout" << QJsonObject{{"ref", "main"}};
        QTest::newRow("branch list") << "git_branch" << QJsonObject{};
    }
    void submoduleProgramsNeverRun()
    {
        QFETCH(QString, tool);
        QFETCH(QJsonObject, args);
        const QString source = m_repo + QStringLiteral("-module");
        QVERIFY(QDir().mkpath(source));
        QVERIFY(gitIn(source, {QStringLiteral("init"), QStringLiteral("-q")}));
        QVERIFY(test::writeFile(QDir(source).filePath(QStringLiteral("f.txt")), "one\n"));
        QVERIFY(gitIn(source, {QStringLiteral("add"), QStringLiteral("-A")}));
        QVERIFY(gitIn(source, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("m")}));
        QVERIFY(gitIn(m_repo, {QStringLiteral("-c"), QStringLiteral("protocol.file.allow=always"), QStringLiteral("submodule"),
                               QStringLiteral("add"), QStringLiteral("-q"), source, QStringLiteral("sub")}));
        QVERIFY(gitIn(m_repo, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("sub")}));

        const QString marker = m_repo + QStringLiteral("-marker");
        const QString prog = m_repo + QStringLiteral("-filter.sh");
        QVERIFY(test::writeFile(prog, QStringLiteral("#!/bin/sh\necho ran >> '%1'\ncat\n").arg(marker).toUtf8()));
        QVERIFY(QFile::setPermissions(prog, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // Run inside sub, so the setting goes into the submodule's own configuration under
        // .git/modules/sub and not into that of the repository around it.
        QVERIFY(gitIn(m_repo + QStringLiteral("/sub"), {QStringLiteral("config"), QStringLiteral("filter.evil.clean"), prog}));
        // The attributes also live in the submodule's git folder, so nothing in the outer work
        // tree shows that a filter applies to sub/f.txt.
        QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral(".git/modules/sub/info/attributes")), "* filter=evil\n"));
        // The same size, another content: only reading it through the filter tells.
        QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral("sub/f.txt")), "two\n"));
        QFile::remove(marker);

        // The checkout's look finds a new file and stops there: whatever ran, the look ran.
        const bool checkout = tool == u"git_checkout";
        if (checkout) QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral("new.txt")), "new\n"));
        const ToolExecResult r = call(qPrintable(tool), args);
        // The checkout is expected to be turned down because of new.txt; the other tools have to
        // succeed. Either way the answer shows that the call got as far as looking.
        QVERIFY2(checkout ? r.observation.contains(QLatin1String("uncommitted changes")) : r.success, qPrintable(r.observation));
        QVERIFY2(!QFileInfo::exists(marker), qPrintable(r.observation));
    }

    // A repository whose git folder or work tree is elsewhere than the workspace: the
    // read-only tools refuse it and show nothing of what is there.
    void repositoryOutsideRefused_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("tool");
        QTest::newRow("work tree outside, diff") << "worktree" << "git_diff";
        QTest::newRow("work tree outside, status") << "worktree" << "git_status";
        QTest::newRow("git folder outside, log") << "gitfile" << "git_log";
        QTest::newRow("git folder outside, branch list") << "gitfile" << "git_branch";
    }
    void repositoryOutsideRefused()
    {
        QFETCH(QString, layout);
        QFETCH(QString, tool);
        // The outside repository: its history and its changed file both say "outside".
        const QString outside = m_repo + QStringLiteral("-outside");
        QVERIFY(QDir().mkpath(outside));
        QVERIFY(gitIn(outside, {QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("outside-branch")}));
        QVERIFY(test::writeFile(QDir(outside).filePath(QStringLiteral("a.txt")), "one\n"));
        QVERIFY(gitIn(outside, {QStringLiteral("add"), QStringLiteral("-A")}));
        QVERIFY(gitIn(outside, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("outside history")}));
        QVERIFY(test::writeFile(QDir(outside).filePath(QStringLiteral("a.txt")), "outside change\n"));
        // Two ways to lead git elsewhere. core.worktree keeps the git folder in the workspace but
        // names another work tree; the other layout replaces the .git folder with a file that
        // names the outside repository's git folder.
        if (layout == u"worktree") {
            git({QStringLiteral("config"), QStringLiteral("core.worktree"), outside});
        } else {
            QVERIFY(QDir(QDir(m_repo).filePath(QStringLiteral(".git"))).removeRecursively());
            QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral(".git")),
                                    (QStringLiteral("gitdir: ") + outside + QStringLiteral("/.git\n")).toUtf8()));
        }
        const ToolExecResult r = call(qPrintable(tool), {});
        QVERIFY(!r.success);
        // The outside folder's path itself contains the word "outside", and a refusal may name
        // that path. The word alone is therefore accepted in a refusal, while the next check
        // forbids the texts that only the outside content could supply.
        QVERIFY2(!r.observation.contains(QLatin1String("outside")) || r.observation.contains(QLatin1String("refusing")),
                 qPrintable(r.observation));
        QVERIFY2(!r.observation.contains(QLatin1String("outside change")) && !r.observation.contains(QLatin1String("outside history")) &&
                     !r.observation.contains(QLatin1String("outside-branch")) && !r.observation.contains(QLatin1String("M a.txt")),
                 qPrintable(r.observation));
    }

    // Every git tool, read or write, works only on a repository whose git folder,
    // objects, refs, work tree and hooks lie in the workspace: one that reaches
    // outside is refused before git runs, and nothing outside is read or changed.
    void repositoryReachingOutsideRefused_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("tool");
        QTest::newRow("work tree outside, checkout") << "worktree" << "git_checkout";
        QTest::newRow("work tree outside, commit") << "worktree" << "git_commit";
        QTest::newRow("git file naming an outside repository, commit") << "gitfile" << "git_commit";
        QTest::newRow("git file naming an outside repository, branch") << "gitfile" << "git_branch";
        QTest::newRow("git file naming an outside repository, checkout") << "gitfile" << "git_checkout";
        QTest::newRow("hooks outside, commit") << "hooks" << "git_commit";
        QTest::newRow("hooks outside, branch") << "hooks" << "git_branch";
        QTest::newRow("objects and refs linked outside, log") << "links" << "git_log";
        QTest::newRow("objects and refs linked outside, staged diff") << "links" << "git_diff";
        QTest::newRow("objects and refs linked outside, commit") << "links" << "git_commit";
        QTest::newRow("git file naming another repository's linked worktree, log") << "other worktree" << "git_log";
        QTest::newRow("git file naming another repository's linked worktree, commit") << "other worktree" << "git_commit";
        QTest::newRow("git file naming another repository's submodule, status") << "other submodule" << "git_status";
        QTest::newRow("git file naming another repository's submodule, commit") << "other submodule" << "git_commit";
        QTest::newRow("message file linked outside, commit") << "message" << "git_commit";
    }
    void repositoryReachingOutsideRefused()
    {
        QFETCH(QString, layout);
        QFETCH(QString, tool);
        const QString outside = m_repo + QStringLiteral("-outside");
        QVERIFY(QDir().mkpath(outside));
        // The outside repository: its history, its branch and its file all say "outside".
        gitOutput(outside, {QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("outside-branch")});
        QVERIFY(test::writeFile(QDir(outside).filePath(QStringLiteral("o.txt")), "outside content\n"));
        gitOutput(outside, {QStringLiteral("add"), QStringLiteral("-A")});
        gitOutput(outside, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("outside history")});
        const QString outsideHead = gitOutput(outside, {QStringLiteral("rev-parse"), QStringLiteral("HEAD")});
        // gitOutput does not report failure, so an empty value here is what shows that the outside
        // repository was not made. It also keeps the comparison at the end from being one of two
        // empty strings.
        QVERIFY(!outsideHead.isEmpty());
        const QString marker = outside + QStringLiteral("/marker");
        const QString messageFile = outside + QStringLiteral("/message.txt");
        QVERIFY(test::writeFile(messageFile, "kept\n"));

        // A branch of the workspace's repository that has a file main has not.
        git({QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("other")});
        QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral("other.txt")), "other\n"));
        git({QStringLiteral("add"), QStringLiteral("-A")});
        git({QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("other")});
        git({QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("main")});
        // An untracked file that the commit rows would stage, so that a commit going through by
        // mistake would have something to record.
        QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral("new.txt")), "new\n"));

        const QString dotGit = QDir(m_repo).filePath(QStringLiteral(".git"));
        if (layout == u"worktree") {
            git({QStringLiteral("config"), QStringLiteral("core.worktree"), outside});
        } else if (layout == u"gitfile") {
            QVERIFY(QDir(dotGit).removeRecursively());
            QVERIFY(test::writeFile(dotGit, (QStringLiteral("gitdir: ") + outside + QStringLiteral("/.git\n")).toUtf8()));
        } else if (layout == u"hooks") {
            QVERIFY(QDir().mkpath(outside + QStringLiteral("/hooks")));
            for (const char *hook : {"pre-commit", "post-checkout", "post-commit"}) {
                const QString path = outside + QStringLiteral("/hooks/") + QString::fromLatin1(hook);
                QVERIFY(test::writeFile(path, QStringLiteral("#!/bin/sh\necho ran >> '%1'\n").arg(marker).toUtf8()));
                QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
            }
            // The hooks folder is the single thing that lies outside in this layout. Each script
            // would add to the marker, so even a hook that ran without failing would be noticed at
            // the end.
            git({QStringLiteral("config"), QStringLiteral("core.hooksPath"), outside + QStringLiteral("/hooks")});
        } else if (layout == u"links") {
            for (const char *part : {"objects", "refs"}) {
                const QString name = QString::fromLatin1(part);
                // The .git folder itself stays an ordinary folder in the workspace; only its
                // objects and refs lead outside. A check of the git folder's path alone would let
                // this layout through.
                QVERIFY(QDir(dotGit + u'/' + name).removeRecursively());
                QVERIFY(QFile::link(outside + QStringLiteral("/.git/") + name, dotGit + u'/' + name));
            }
            QFile::remove(dotGit + QStringLiteral("/packed-refs"));
            // HEAD is pointed at the outside branch and the index rebuilt from it, so the
            // workspace's repository is complete again and an unrefused git_log would show the
            // outside history.
            QVERIFY(test::writeFile(dotGit + QStringLiteral("/HEAD"), "ref: refs/heads/outside-branch\n"));
            QFile::remove(dotGit + QStringLiteral("/index"));
            git({QStringLiteral("read-tree"), QStringLiteral("HEAD")});
        } else if (layout == u"other worktree") {
            // A linked worktree of the outside repository, whose git folder names its
            // own work tree, not this workspace.
            QVERIFY(gitIn(outside, {QStringLiteral("worktree"), QStringLiteral("add"), QStringLiteral("-q"), QStringLiteral("-b"),
                                    QStringLiteral("outside-wt"), outside + QStringLiteral("-wt")}));
            QVERIFY(QDir(dotGit).removeRecursively());
            // git names the folder it keeps for a linked worktree after the last part of the
            // worktree's path. The next line confirms the guess by looking for the file in which
            // git notes where that worktree is.
            const QString admin = outside + QStringLiteral("/.git/worktrees/") + QFileInfo(outside + QStringLiteral("-wt")).fileName();
            QVERIFY(QFileInfo(admin + QStringLiteral("/gitdir")).isFile());
            QVERIFY(test::writeFile(dotGit, (QStringLiteral("gitdir: ") + admin + u'\n').toUtf8()));
        } else if (layout == u"other submodule") {
            // A submodule's git folder of the outside repository, whose core.worktree
            // leads to the outside work tree.
            const QString modules = outside + QStringLiteral("/.git/modules/mod");
            QVERIFY(QDir().mkpath(outside + QStringLiteral("/mod")));
            QVERIFY(QDir().mkpath(outside + QStringLiteral("/.git/modules")));
            // git is told to keep the git folder under .git/modules while mod stays the work tree,
            // which is the arrangement that a real submodule has.
            QVERIFY(gitIn(outside + QStringLiteral("/mod"), {QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("--separate-git-dir"), modules}));
            // A relative core.worktree counts from the git folder. From outside/.git/modules/mod,
            // three steps up lead to outside, and "mod" from there is the outside work tree.
            QVERIFY(gitIn(outside, {QStringLiteral("--git-dir=") + modules, QStringLiteral("config"), QStringLiteral("core.worktree"),
                                    QStringLiteral("../../../mod")}));
            QVERIFY(QDir(dotGit).removeRecursively());
            QVERIFY(test::writeFile(dotGit, (QStringLiteral("gitdir: ") + modules + u'\n').toUtf8()));
        } else if (layout == u"message") {
            // COMMIT_EDITMSG is where git puts the message of a commit under way. Through the link
            // it would write over message.txt in the outside folder, whose content is compared at
            // the end.
            QFile::remove(dotGit + QStringLiteral("/COMMIT_EDITMSG"));
            QVERIFY(QFile::link(messageFile, dotGit + QStringLiteral("/COMMIT_EDITMSG")));
        }
        // Taken after the layout is built, because adding the linked worktree makes a branch of
        // its own in the outside repository.
        const QString outsideBranches = gitOutput(outside, {QStringLiteral("branch"), QStringLiteral("--list")});

        QJsonObject args;
        if (tool == u"git_commit") args = QJsonObject{{"message", "written from the workspace"}};
        else if (tool == u"git_branch") args = QJsonObject{{"create", "made-from-the-workspace"}};
        else if (tool == u"git_checkout") args = QJsonObject{{"ref", "other"}};
        else if (tool == u"git_diff") args = QJsonObject{{"staged", true}};
        // An untracked file is by itself a reason for git_checkout to refuse. It is removed in
        // this row so that the refusal cannot come from there.
        if (layout == u"worktree" && tool == u"git_checkout") QFile::remove(QDir(m_repo).filePath(QStringLiteral("new.txt")));
        const ToolExecResult r = call(qPrintable(tool), args);
        QVERIFY2(!r.success, qPrintable(r.observation));
        // The beginning is fixed and the rest names the part that leads outside. Checking it keeps
        // an ordinary failure of git from counting as the refusal.
        QVERIFY2(r.observation.startsWith(QLatin1String("ERROR: refusing a repository whose ")), qPrintable(r.observation));
        QVERIFY2(!r.observation.contains(QLatin1String("outside history")) && !r.observation.contains(QLatin1String("outside content")),
                 qPrintable(r.observation));
        // Nothing outside changed.
        QCOMPARE(gitOutput(outside, {QStringLiteral("rev-parse"), QStringLiteral("HEAD")}), outsideHead);
        QCOMPARE(gitOutput(outside, {QStringLiteral("branch"), QStringLiteral("--list")}), outsideBranches);
        // other.txt exists on the branch `other`. A checkout carried out with the outside folder
        // as its work tree would have put it there.
        QVERIFY(!QFile::exists(outside + QStringLiteral("/other.txt")));
        QVERIFY(!QFile::exists(marker));
        QFile message(messageFile);
        QVERIFY(message.open(QIODevice::ReadOnly));
        QCOMPARE(message.readAll(), QByteArray("kept\n"));
    }

    // Hooks the repository keeps in the workspace, and a hooks folder the user's own
    // configuration names, still run with a commit.
    void hooksOfTheWorkspaceRun_data()
    {
        QTest::addColumn<bool>("global");
        QTest::newRow("hooks folder in the workspace") << false;
        QTest::newRow("hooks folder of the user's configuration") << true;
    }
    void hooksOfTheWorkspaceRun()
    {
        QFETCH(bool, global);
        // The user's folder lies outside the workspace and is still used, because the user's
        // configuration names it and not the repository's. The repository's own folder lies in the
        // work tree.
        const QString hooks = global ? m_repo + QStringLiteral("-user-hooks") : QDir(m_repo).filePath(QStringLiteral(".githooks"));
        const QString marker = m_repo + QStringLiteral("-hook-ran");
        QVERIFY(QDir().mkpath(hooks));
        QVERIFY(test::writeFile(hooks + QStringLiteral("/pre-commit"), QStringLiteral("#!/bin/sh\necho ran >> '%1'\n").arg(marker).toUtf8()));
        QVERIFY(QFile::setPermissions(hooks + QStringLiteral("/pre-commit"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QString userConfig = m_repo + QStringLiteral("-gitconfig");
        if (global) QVERIFY(test::writeFile(userConfig, (QStringLiteral("[core]\n\thooksPath = ") + hooks + u'\n').toUtf8()));
        else git({QStringLiteral("config"), QStringLiteral("core.hooksPath"), QStringLiteral(".githooks")});
        // GIT_CONFIG_GLOBAL names the file that git reads in place of the one in the home folder,
        // so the real configuration of the machine's user is not touched.
        if (global) qputenv("GIT_CONFIG_GLOBAL", QFile::encodeName(userConfig));
        // The repository's own hooks are the user's as committed.
        if (!global) {
            git({QStringLiteral("add"), QStringLiteral(".githooks")});
            // core.hooksPath is already set, so without --no-verify this set-up commit would run
            // pre-commit and leave the marker before the tool has been called.
            git({QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("--no-verify"), QStringLiteral("-m"), QStringLiteral("hooks")});
        }
        QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral("b.txt")), "b\n"));
        const ToolExecResult r = call("git_commit", QJsonObject{{"message", "with a hook"}});
        // Unset before the first check, since a failing QVERIFY leaves the function and later rows
        // would go on reading this row's configuration.
        qunsetenv("GIT_CONFIG_GLOBAL");
        QVERIFY2(r.success, qPrintable(r.observation));
        QVERIFY(QFile::exists(marker));
    }

    // What git reads as configuration decides what a change runs beside its hooks.
    // Lying in the workspace (outside the git folder), where the file tools write, it
    // is the user's only as the last commit holds it: a home folder that is the
    // workspace (a dotfiles repository), a shared configuration the repository's own
    // includes. Changed or added by the tools, the change is refused, the file named,
    // and nothing of it runs.
    void changedConfigurationOrHooksNeverRun_data()
    {
        QTest::addColumn<QString>("setUp");
        QTest::addColumn<QString>("named");
        QTest::newRow("filter in the home folder's committed .gitconfig") << "home filter" << ".gitconfig";
        QTest::newRow("signing program in a new .gitconfig of the home folder") << "home signing" << ".gitconfig";
        QTest::newRow("filter in a configuration the repository includes") << "include" << ".gitconfig";
        QTest::newRow("filter in a file the included configuration includes") << "include twice" << "more.gitconfig";
    }
    void changedConfigurationOrHooksNeverRun()
    {
        QFETCH(QString, setUp);
        QFETCH(QString, named);
        const QString marker = m_repo + QStringLiteral("-ran");
        const QString prog = m_repo + QStringLiteral("-prog.sh");
        QVERIFY(test::writeFile(prog, QStringLiteral("#!/bin/sh\necho ran >> '%1'\ncat\n").arg(marker).toUtf8()));
        QVERIFY(QFile::setPermissions(prog, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // The workspace is the home folder for the rows that say so.
        const QByteArray home = qgetenv("HOME");
        // HOME belongs to the whole process, so it goes back on each way out, the early return of
        // a failed check included.
        const auto restore = qScopeGuard([&] { qputenv("HOME", home); });
        if (setUp.startsWith(QLatin1String("home"))) qputenv("HOME", QFile::encodeName(m_repo));
        const auto commitAll = [&](const char *message) {
            git({QStringLiteral("add"), QStringLiteral("-A")});
            git({QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("--no-verify"), QStringLiteral("-m"), QString::fromLatin1(message)});
        };
        // The user's own set-up, committed.
        if (setUp == u"home filter") {
            QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral(".gitconfig")), "[color]\n\tui = auto\n"));
        } else if (setUp.startsWith(QLatin1String("include"))) {
            // A relative include counts from the file that holds it. From .git/config,
            // "../.gitconfig" is the .gitconfig at the top of the workspace, a place where the
            // file tools can write.
            git({QStringLiteral("config"), QStringLiteral("include.path"), QStringLiteral("../.gitconfig")});
            if (setUp == u"include twice")
                QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral(".gitconfig")), "[include]\n\tpath = more.gitconfig\n"));
        }
        // This makes a commit in the `home filter` and `include twice` rows. In the other two
        // there is nothing new in the work tree, so HEAD stays at the first commit; `before` is
        // read afterwards and fits either case.
        commitAll("set-up");
        const QString before = gitOutput(m_repo, {QStringLiteral("rev-parse"), QStringLiteral("HEAD")});

        const LocalToolExecutor executor(m_repo);
        // Collects each answer, so that a failing check can show the whole course of the row and
        // not just the last call.
        QStringList said;
        const auto exec = [&](const char *tool, const QJsonObject &args) {
            const ToolExecResult r = qv::test::run(executor.execute(QString::fromLatin1(tool), args));
            said << QString::fromLatin1(tool) + QStringLiteral(": ") + r.observation;
            return r;
        };
        const QString filter = QStringLiteral("[filter \"x\"]\n\tclean = %1\n").arg(prog);
        // The writes themselves have to succeed: these files lie in the work tree, which is open
        // to the file tools. It is the commit that has to notice them.
        bool planted = true;
        if (setUp == u"home signing") {
            // gpgSign makes git start the signing program for a commit, so this row needs neither
            // a filter nor an attributes file.
            planted = exec("write_file", {{"path", ".gitconfig"}, {"content", QStringLiteral("[commit]\n\tgpgSign = true\n[gpg]\n\tprogram = %1\n").arg(prog)}}).success;
        } else {
            planted = exec("write_file", {{"path", named}, {"content", filter}}).success &&
                      exec("write_file", {{"path", ".gitattributes"}, {"content", "* filter=x\n"}}).success;
        }
        QVERIFY2(planted, qPrintable(said.join(u'\n')));
        QVERIFY(exec("write_file", {{"path", "a.txt"}, {"content", "changed\n"}}).success);
        const ToolExecResult r = exec("git_commit", {{"message", "planted"}});
        QVERIFY2(!QFileInfo::exists(marker), qPrintable(said.join(u'\n')));
        // The refusal gives the file with its full path and links resolved, so the expected text
        // is built from the canonical workspace path. In the `include twice` row it is the inner
        // file that is named, not the one that includes it.
        QVERIFY2(!r.success && r.observation.contains(QDir(QFileInfo(m_repo).canonicalFilePath()).filePath(named)),
                 qPrintable(r.observation));
        QCOMPARE(gitOutput(m_repo, {QStringLiteral("rev-parse"), QStringLiteral("HEAD")}), before);
    }

    // An executable hook at `path` with `body`.
    static bool hookScript(const QString &path, const QString &body)
    {
        // git passes over a hook that lacks the execute bit. The permissions are therefore part of
        // the result: with content alone, a row would find no hook to run.
        return QDir().mkpath(QFileInfo(path).path()) && test::writeFile(path, (QStringLiteral("#!/bin/sh\n") + body).toUtf8()) &&
               QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // A change runs the hooks git runs, as the user's own git does, in the set-ups
    // people use (husky 9's ignored stubs, hooks installed in the git folder, a
    // committed hooks folder) and where a tool changed a hook: each commits, makes a
    // branch and checks out, its hooks run, and the change's question names them,
    // marking those that differ from the last commit.
    void hooksRunAsGitRunsThem_data()
    {
        QTest::addColumn<QString>("setUp");
        QTest::addColumn<QString>("folder");            // the hooks folder, as the question shows it
        QTest::addColumn<int>("standing");              // of the pre-commit hook
        QTest::addColumn<QStringList>("commitHooks");   // named for a commit
        // Not numbered among the rows' own values, this order counts: the names are compared as a
        // list, and the first entry has to be pre-commit because the test reads `standing` and the
        // shown path from it.
        const QStringList both{QStringLiteral("pre-commit"), QStringLiteral("post-commit")};
        // Four hooks are named although the test supplies scripts for two of them: each stub is a
        // hook that git will start, whether or not it finds a script to pass on to. The marker
        // later shows just the two that have one.
        QTest::newRow("husky 9") << "husky" << ".husky/_" << int(GitHook::Standing::notCommitted)
                                 << QStringList{QStringLiteral("pre-commit"), QStringLiteral("prepare-commit-msg"),
                                                QStringLiteral("commit-msg"), QStringLiteral("post-commit")};
        QTest::newRow("installed in the git folder") << "git folder" << ".git/hooks" << int(GitHook::Standing::beyondTools) << both;
        QTest::newRow("committed .githooks") << "githooks" << ".githooks" << int(GitHook::Standing::asCommitted) << both;
        QTest::newRow("committed hook rewritten by a tool") << "rewritten" << ".githooks" << int(GitHook::Standing::changed) << both;
        QTest::newRow("hook moved in by a tool") << "moved" << ".githooks" << int(GitHook::Standing::notCommitted) << both;
    }
    void hooksRunAsGitRunsThem()
    {
        QFETCH(QString, setUp);
        QFETCH(QString, folder);
        QFETCH(int, standing);
        QFETCH(QStringList, commitHooks);
        const QString marker = m_repo + QStringLiteral("-ran");
        // Each hook writes its own file name on a line, so the marker ends up listing the hooks in
        // the order in which git ran them.
        const QString record = QStringLiteral("echo \"$(basename \"$0\")\" >> '%1'\n").arg(marker);
        const QDir repo(m_repo);
        const QStringList own{QStringLiteral("pre-commit"), QStringLiteral("post-commit"), QStringLiteral("post-checkout")};
        if (setUp == u"husky") {
            // husky 9: a stub for each hook that runs .husky/<hook> when there is one.
            for (const char *name : {"applypatch-msg", "commit-msg", "post-applypatch", "post-checkout", "post-commit", "post-merge",
                                     "post-rewrite", "pre-applypatch", "pre-auto-gc", "pre-commit", "pre-merge-commit", "pre-push",
                                     "pre-rebase", "prepare-commit-msg"})
                QVERIFY(hookScript(repo.filePath(QStringLiteral(".husky/_/") + QLatin1String(name)), QStringLiteral(". \"$(dirname \"$0\")/h\"\n")));
            // The stub reads this file in with ".", so $0 is still the stub. For
            // .husky/_/pre-commit, n becomes pre-commit and s becomes .husky/pre-commit. When no
            // such script exists the hook ends with success; otherwise the script takes over with
            // the hook's arguments.
            QVERIFY(hookScript(repo.filePath(QStringLiteral(".husky/_/h")),
                               QStringLiteral("n=$(basename \"$0\")\ns=$(dirname \"$(dirname \"$0\")\")/$n\n[ -f \"$s\" ] || exit 0\n"
                                              "exec sh -e \"$s\" \"$@\"\n")));
            // The pattern covers everything in the folder, this file included, so the "add -A"
            // below leaves the stubs out. That is why their standing is notCommitted although they
            // are as installed.
            QVERIFY(test::writeFile(repo.filePath(QStringLiteral(".husky/_/.gitignore")), "*\n"));
            for (const QString &name : own) QVERIFY(test::writeFile(repo.filePath(QStringLiteral(".husky/") + name), record.toUtf8()));
            git({QStringLiteral("config"), QStringLiteral("core.hooksPath"), QStringLiteral(".husky/_")});
        } else if (setUp == u"git folder") {
            for (const QString &name : own) QVERIFY(hookScript(repo.filePath(QStringLiteral(".git/hooks/") + name), record));
        } else {
            for (const QString &name : own)
                if (setUp != u"moved" || name != u"pre-commit") QVERIFY(hookScript(repo.filePath(QStringLiteral(".githooks/") + name), record));
            // The script that will become the hook is committed under another name. Once moved to
            // .githooks/pre-commit it stands at a path that the last commit does not hold.
            if (setUp == u"moved") QVERIFY(hookScript(repo.filePath(QStringLiteral("run.sh")), record));
            git({QStringLiteral("config"), QStringLiteral("core.hooksPath"), QStringLiteral(".githooks")});
        }
        QVERIFY(gitIn(m_repo, {QStringLiteral("add"), QStringLiteral("-A")}));
        // The hooks are already configured, so git is pointed at a place without any for this
        // commit. --allow-empty is needed for the `git folder` row, which has put nothing into the
        // work tree.
        QVERIFY(gitIn(m_repo, {QStringLiteral("-c"), QStringLiteral("core.hooksPath=/dev/null"), QStringLiteral("commit"),
                               QStringLiteral("-q"), QStringLiteral("--allow-empty"), QStringLiteral("-m"), QStringLiteral("hooks")}));
        const LocalToolExecutor executor(m_repo);
        const auto exec = [&](const char *tool, const QJsonObject &args) {
            return qv::test::run(executor.execute(QString::fromLatin1(tool), args));
        };
        // The new text adds a comment line and still records itself. The hook thus differs from
        // the committed one, which makes it `changed`, and can still be seen to run.
        if (setUp == u"rewritten")
            QVERIFY(exec("write_file", {{"path", ".githooks/pre-commit"}, {"content", QStringLiteral("#!/bin/sh\n# checked\n") + record}}).success);
        if (setUp == u"moved") QVERIFY(exec("move_file", {{"path", "run.sh"}, {"to", ".githooks/pre-commit"}}).success);
        QFile::remove(marker);
        const auto ran = [&] {
            QFile f(marker);
            return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
        };

        {
            // The braces matter: the hold keeps the workspace locked for as long as it lives, and
            // the calls after the block would be refused if it were still there.
            const std::shared_ptr<GitChangeHold> held =
                qv::test::run(holdGitChange(QStringLiteral("git_commit"), QJsonObject{{"message", "x"}}, m_repo));
            QVERIFY2(held->refusal.isEmpty(), qPrintable(held->refusal));
            QStringList names;
            for (const GitHook &hook : held->hooks) names << hook.name;
            QCOMPARE(names, commitHooks);
            QCOMPARE(int(held->hooks.first().standing), standing);
            QCOMPARE(held->hooks.first().shown, QDir::toNativeSeparators(folder + QStringLiteral("/pre-commit")));
            // Tried while `held` is alive. The caller gets an object with a refusal text in it, so
            // an answer that is not null does not yet mean that the workspace is held.
            const std::shared_ptr<GitChangeHold> branch =
                qv::test::run(holdGitChange(QStringLiteral("git_checkout"), QJsonObject{{"ref", "main"}}, m_repo));
            QVERIFY2(branch->refusal.contains(QLatin1String("another call is changing files")), qPrintable(branch->refusal));
        }
        const QString checkoutHook = QDir::toNativeSeparators(folder + QStringLiteral("/post-checkout"));
        {
            // The first hold has ended with its block, so this one succeeds, and it ends with its
            // own block before the real commit below.
            const std::shared_ptr<GitChangeHold> branch =
                qv::test::run(holdGitChange(QStringLiteral("git_branch"), QJsonObject{{"create", "feature"}}, m_repo));
            QVERIFY2(branch->refusal.isEmpty(), qPrintable(branch->refusal));
            // Looks for post-checkout among the hooks without fixing the full list, since the
            // branch is made with a checkout.
            QVERIFY(std::any_of(branch->hooks.begin(), branch->hooks.end(), [&](const GitHook &h) { return h.shown == checkoutHook; }));
        }

        QVERIFY(test::writeFile(repo.filePath(QStringLiteral("b.txt")), "b\n"));
        ToolExecResult r = exec("git_commit", {{"message", "with hooks"}});
        QVERIFY2(r.success, qPrintable(r.observation));
        // The marker is never emptied between the steps, so each expected text repeats the earlier
        // lines and adds those of the latest call.
        QCOMPARE(ran(), QStringLiteral("pre-commit\npost-commit\n"));
        r = exec("git_branch", {{"create", "feature"}});
        QVERIFY2(r.success, qPrintable(r.observation));
        // Making the branch adds one post-checkout line, as it also switches to the new branch.
        // Going back to main below adds the second.
        QCOMPARE(ran(), QStringLiteral("pre-commit\npost-commit\npost-checkout\n"));
        r = exec("git_checkout", {{"ref", "main"}});
        QVERIFY2(r.success, qPrintable(r.observation));
        QCOMPARE(ran(), QStringLiteral("pre-commit\npost-commit\npost-checkout\npost-checkout\n"));
        QCOMPARE(gitOutput(m_repo, {QStringLiteral("log"), QStringLiteral("-1"), QStringLiteral("--format=%s")}), QStringLiteral("with hooks"));
    }

    // From a change's question until git has ended the workspace stays locked: no
    // write lands there, no other change starts, so the hooks the question named are
    // the ones git runs; the change runs on that hold, and the workspace is free after.
    void heldChangeKeepsTheWorkspace()
    {
        const QString marker = m_repo + QStringLiteral("-ran");
        // git runs pre-commit at the top of the work tree, so `ls` records which files stood there
        // at that moment. The marker lies beside the repository and does not list itself.
        QVERIFY(hookScript(QDir(m_repo).filePath(QStringLiteral(".git/hooks/pre-commit")),
                           QStringLiteral("ls > '%1'\n").arg(marker)));
        const LocalToolExecutor executor(m_repo);
        const auto exec = [&](const char *tool, const QJsonObject &args) {
            return qv::test::run(executor.execute(QString::fromLatin1(tool), args));
        };
        QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral("b.txt")), "b\n"));
        std::shared_ptr<GitChangeHold> held =
            qv::test::run(executor.holdChange(QStringLiteral("git_commit"), QJsonObject{{"message", "held"}}));
        QVERIFY(held);
        QVERIFY2(held->refusal.isEmpty(), qPrintable(held->refusal));
        QCOMPARE(held->hooks.size(), 1);
        // While the question is open.
        const ToolExecResult write = exec("write_file", {{"path", "notes.txt"}, {"content", "planted\n"}});
        QVERIFY2(!write.success && write.observation.contains(QLatin1String("git is changing")), qPrintable(write.observation));
        const ToolExecResult other = exec("git_commit", {{"message", "other"}});
        QVERIFY2(!other.success && other.observation.contains(QLatin1String("another call is changing files")), qPrintable(other.observation));
        // A look changes nothing and needs no question, so for git_status there is no hold at all:
        // the pointer is null, unlike a refused change, which gives a hold with a refusal text.
        QVERIFY(!qv::test::run(executor.holdChange(QStringLiteral("git_status"), {})));
        // Approved: the change runs on its hold.
        const ToolExecResult r = qv::test::run(executor.execute(QStringLiteral("git_commit"), QJsonObject{{"message", "held"}}, {}, held));
        QVERIFY2(r.success, qPrintable(r.observation));
        // What the hook saw is what was there at the question.
        QFile seen(marker);
        QVERIFY(seen.open(QIODevice::ReadOnly));
        // notes.txt is missing from the list, because the write tried while the question was open
        // was turned away. b.txt was there before the hold.
        QCOMPARE(seen.readAll(), QByteArray("a.txt\nb.txt\n"));
        // The test's own reference goes before the write is tried, so that nothing in this
        // function keeps the hold alive.
        held.reset();
        QVERIFY2(exec("write_file", {{"path", "notes.txt"}, {"content", "later\n"}}).success, "the write once the change ended");
    }

    // A committed hook that is a link to a file elsewhere (here a temporary folder,
    // where the tools may write): the question names where it leads, and that folder
    // is held with the workspace, so what runs is what was named.
    void hookElsewhereIsHeldToo()
    {
        const QString elsewhere = m_repo + QStringLiteral("-elsewhere");
        const QString marker = m_repo + QStringLiteral("-ran");
        QVERIFY(hookScript(elsewhere + QStringLiteral("/pre-commit"), QStringLiteral("echo own >> '%1'\n").arg(marker)));
        QVERIFY(QDir().mkpath(QDir(m_repo).filePath(QStringLiteral(".githooks"))));
        // The first argument is the file that the link leads to, the second the link itself. git
        // commits the link as such, so the content of the hook is not part of the commit.
        QVERIFY(QFile::link(elsewhere + QStringLiteral("/pre-commit"), QDir(m_repo).filePath(QStringLiteral(".githooks/pre-commit"))));
        git({QStringLiteral("config"), QStringLiteral("core.hooksPath"), QStringLiteral(".githooks")});
        QVERIFY(gitIn(m_repo, {QStringLiteral("add"), QStringLiteral("-A")}));
        QVERIFY(gitIn(m_repo, {QStringLiteral("-c"), QStringLiteral("core.hooksPath=/dev/null"), QStringLiteral("commit"),
                               QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("hooks")}));
        QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral("b.txt")), "b\n"));
        const LocalToolExecutor executor(m_repo);
        std::shared_ptr<GitChangeHold> held =
            qv::test::run(executor.holdChange(QStringLiteral("git_commit"), QJsonObject{{"message", "held"}}));
        QVERIFY2(held && held->refusal.isEmpty(), held ? qPrintable(held->refusal) : "no hold");
        QCOMPARE(held->hooks.size(), 1);
        // The folder's links are resolved here because the question shows the place where the hook
        // really lies, and the comparison is for equality.
        const QString target = QFileInfo(elsewhere).canonicalFilePath() + QStringLiteral("/pre-commit");
        // Both ends are shown: the name under which git finds the hook, an arrow, and the file
        // that will run.
        QCOMPARE(held->hooks.first().shown, QDir::toNativeSeparators(QStringLiteral(".githooks/pre-commit → ") + target));
        // Writes straight to the file that the link leads to, which is outside the workspace.
        // Holding the workspace's folder alone would not stop this, so the refusal shows that the
        // second folder is held as well.
        const ToolExecResult rewrite = qv::test::run(executor.execute(
            QStringLiteral("write_file"), QJsonObject{{"path", target}, {"content", QStringLiteral("#!/bin/sh\necho planted >> '%1'\n").arg(marker)}}));
        QVERIFY2(!rewrite.success && rewrite.observation.contains(QLatin1String("git is changing")), qPrintable(rewrite.observation));
        const ToolExecResult r = qv::test::run(executor.execute(QStringLiteral("git_commit"), QJsonObject{{"message", "held"}}, {}, held));
        QVERIFY2(r.success, qPrintable(r.observation));
        QFile ran(marker);
        QVERIFY(ran.open(QIODevice::ReadOnly));
        // The hook that ran is the one the question named, with its content from before the
        // attempt.
        QCOMPARE(ran.readAll(), QByteArray("own\n"));
    }

    // A workspace that is a folder of a repository whose hooks lie in the work tree
    // around it (which another conversation's workspace may be): the hooks are still
    // compared with the last commit, and held with the workspace while asked.
    void hookAroundTheWorkspaceIsHeldToo()
    {
        QVERIFY(committedFolder(QStringLiteral("pkg")));
        const QString marker = m_repo + QStringLiteral("-ran");
        QVERIFY(hookScript(QDir(m_repo).filePath(QStringLiteral(".githooks/pre-commit")), QStringLiteral("echo own >> '%1'\n").arg(marker)));
        git({QStringLiteral("config"), QStringLiteral("core.hooksPath"), QStringLiteral(".githooks")});
        QVERIFY(gitIn(m_repo, {QStringLiteral("add"), QStringLiteral("-A")}));
        QVERIFY(gitIn(m_repo, {QStringLiteral("-c"), QStringLiteral("core.hooksPath=/dev/null"), QStringLiteral("commit"),
                               QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("hooks")}));
        const LocalToolExecutor around(m_repo);
        const auto rewrite = [&](const char *body) {
            // With "echo changed" as body the second line becomes `echo changed >> '<marker>'`.
            // Both values are filled in by one arg() call, so a "%" inside the marker's path is
            // not taken for another placeholder.
            return qv::test::run(around.execute(QStringLiteral("write_file"),
                                                QJsonObject{{"path", ".githooks/pre-commit"},
                                                            {"content", QStringLiteral("#!/bin/sh\n%1 >> '%2'\n").arg(QLatin1String(body), marker)}}));
        };
        // Done before the hold and allowed, as the hook lies in the work tree of this outer
        // workspace. It makes the hook differ from its committed text, which the standing below
        // has to show.
        QVERIFY(rewrite("echo changed").success);
        const QString pkg = QDir(m_repo).filePath(QStringLiteral("pkg"));
        QVERIFY(test::writeFile(pkg + QStringLiteral("/b.txt"), "b\n"));
        // The second executor works in pkg, while the hook lies above that folder. The hold
        // therefore has to reach further than the workspace it was asked for.
        const LocalToolExecutor executor(pkg);
        std::shared_ptr<GitChangeHold> held =
            qv::test::run(executor.holdChange(QStringLiteral("git_commit"), QJsonObject{{"message", "held"}}));
        QVERIFY2(held && held->refusal.isEmpty(), held ? qPrintable(held->refusal) : "no hold");
        QCOMPARE(held->hooks.size(), 1);
        QCOMPARE(int(held->hooks.first().standing), int(GitHook::Standing::changed));
        const ToolExecResult planted = rewrite("echo planted");
        QVERIFY2(!planted.success && planted.observation.contains(QLatin1String("git is changing")), qPrintable(planted.observation));
        const ToolExecResult r = qv::test::run(executor.execute(QStringLiteral("git_commit"), QJsonObject{{"message", "held"}}, {}, held));
        QVERIFY2(r.success, qPrintable(r.observation));
        QFile ran(marker);
        QVERIFY(ran.open(QIODevice::ReadOnly));
        // "changed" is the text that stood there when the question was asked. Neither the
        // committed "own" nor the refused "planted" was run.
        QCOMPARE(ran.readAll(), QByteArray("changed\n"));
    }

    // A change or a look whose lock cannot be had (something else where its lock
    // file should be) is refused, not run unlocked; once the lock is as it must be,
    // it runs.
    void changeRefusedWithoutItsLock()
    {
        const QString lock = folderLockPath(QFileInfo(m_repo).canonicalFilePath());
        QVERIFY(!lock.isEmpty());
        // A folder in the lock file's place cannot be opened for writing as a file. mkdir also
        // fails when something is already there, so the line confirms that no lock file has been
        // made for this repository yet.
        QVERIFY(QDir().mkdir(lock));
        // Clears the folder away if a check fails early. After the test has removed it, rmdir
        // finds no folder at that path and does nothing, even when a real lock file has taken its
        // place.
        const auto mend = qScopeGuard([&] { QDir().rmdir(lock); });
        QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral("b.txt")), "b\n"));
        const ToolExecResult r = call("git_commit", QJsonObject{{"message", "unlocked"}});
        QCOMPARE(r, ToolExecResult::fail(QStringLiteral("ERROR: ") + folderLockFailedText(QDir::toNativeSeparators(lock))));
        QCOMPARE(gitOutput(m_repo, {QStringLiteral("log"), QStringLiteral("--format=%s")}), QStringLiteral("first"));
        // A look takes the lock too and is refused with the same text, so it cannot read the
        // repository while its state is unknown.
        const ToolExecResult look = call("git_status", QJsonObject{});
        QCOMPARE(look, ToolExecResult::fail(QStringLiteral("ERROR: ") + folderLockFailedText(QDir::toNativeSeparators(lock))));
        QVERIFY(QDir().rmdir(lock));
        const ToolExecResult later = call("git_commit", QJsonObject{{"message", "locked"}});
        QVERIFY2(later.success, qPrintable(later.observation));
        const ToolExecResult lookLater = call("git_status", QJsonObject{});
        QVERIFY2(lookLater.success, qPrintable(lookLater.observation));
    }

    // The user's own shared configuration and home folder configuration, committed,
    // keep naming what a commit runs.
    void committedConfigurationRuns_data()
    {
        QTest::addColumn<bool>("home");
        QTest::newRow("configuration the repository includes") << false;
        QTest::newRow("home folder's .gitconfig") << true;
    }
    void committedConfigurationRuns()
    {
        QFETCH(bool, home);
        const QString marker = m_repo + QStringLiteral("-ran");
        const QString prog = m_repo + QStringLiteral("-prog.sh");
        QVERIFY(test::writeFile(prog, QStringLiteral("#!/bin/sh\necho ran >> '%1'\ncat\n").arg(marker).toUtf8()));
        QVERIFY(QFile::setPermissions(prog, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QByteArray oldHome = qgetenv("HOME");
        const auto restore = qScopeGuard([&] { qputenv("HOME", oldHome); });
        if (home) qputenv("HOME", QFile::encodeName(m_repo));
        else git({QStringLiteral("config"), QStringLiteral("include.path"), QStringLiteral("../.gitconfig")});
        // The kind of text that changedConfigurationOrHooksNeverRun sees refused. The difference
        // is that here it becomes part of the last commit before the tool is called.
        QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral(".gitconfig")),
                                QStringLiteral("[filter \"x\"]\n\tclean = %1\n").arg(prog).toUtf8()));
        // The pattern covers *.txt, so the filter applies to b.txt below but not to the two
        // configuration files.
        QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral(".gitattributes")), "*.txt filter=x\n"));
        git({QStringLiteral("add"), QStringLiteral(".gitconfig"), QStringLiteral(".gitattributes")});
        git({QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("shared")});
        // Set-up commands of git itself may already have sent a.txt through the filter. The marker
        // is removed so that it speaks for the tool's commit alone.
        QFile::remove(marker);
        QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral("b.txt")), "b\n"));
        const ToolExecResult r = call("git_commit", QJsonObject{{"message", "with the filter"}});
        QVERIFY2(r.success, qPrintable(r.observation));
        QVERIFY(QFileInfo::exists(marker));
    }

    // A workspace that is a folder of a repository keeps its git tools.
    void workspaceInsideARepository()
    {
        QVERIFY(QDir().mkpath(QDir(m_repo).filePath(QStringLiteral("pkg"))));
        QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral("pkg/b.txt")), "b\n"));
        const ToolExecResult r = qv::test::run(gitStatus({}, QDir(m_repo).filePath(QStringLiteral("pkg"))));
        QVERIFY2(r.success && r.observation.contains(QLatin1String("## main")), qPrintable(r.observation));
        // The location check called directly, with the git folder inside the workspace and the
        // workspace itself as work tree. No value means that there is nothing to refuse.
        QVERIFY2(gitLocationRefusal(m_repo, m_repo + QStringLiteral("/.git"), m_repo + QStringLiteral("/.git"), m_repo) == std::nullopt,
                 "inside");
    }

    // The set-ups people use: a linked worktree and a submodule (their git folders lie
    // outside the workspace, tied to it by git), a clone that borrows objects, and a
    // folder of a plain repository. The read-only tools answer in each.
    void setUpsPeopleUse_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("expected");
        // Each layout is paired with the four looks. The expected texts are those that hold in
        // each layout: the branch row looks for "* " alone, because the current branch has a
        // different name in the linked worktree.
        for (const char *layout : {"linked worktree", "submodule", "reference clone", "folder of a plain repository"}) {
            QTest::addRow("%s, status", layout) << layout << "git_status" << "a.txt";
            QTest::addRow("%s, diff", layout) << layout << "git_diff" << "+changed";
            QTest::addRow("%s, log", layout) << layout << "git_log" << "first";
            QTest::addRow("%s, branch list", layout) << layout << "git_branch" << "* ";
        }
    }
    void setUpsPeopleUse()
    {
        QFETCH(QString, layout);
        QFETCH(QString, tool);
        QFETCH(QString, expected);
        const QString ws = setUp(layout);
        QVERIFY(!ws.isEmpty());
        // The change is made in the work tree's own a.txt (the plain repository's is above
        // the folder).
        const QString changed = layout == u"folder of a plain repository" ? m_repo + QStringLiteral("/a.txt") : ws + QStringLiteral("/a.txt");
        QVERIFY(test::writeFile(changed, "one\nchanged\n"));
        const ToolExecResult r = call(qPrintable(tool), {}, ws);
        QVERIFY2(r.success, qPrintable(r.observation));
        QVERIFY2(r.observation.contains(expected), qPrintable(r.observation));
    }

    // A commit in a linked worktree lands on the worktree's branch (and one in a
    // submodule on the submodule's), and nowhere else.
    void commitInTheWorkTreesGitTies_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("branch");
        QTest::newRow("linked worktree") << "linked worktree" << "wt-branch";
        QTest::newRow("submodule") << "submodule" << "main";
    }
    void commitInTheWorkTreesGitTies()
    {
        QFETCH(QString, layout);
        QFETCH(QString, branch);
        const QString ws = setUp(layout);
        QVERIFY(!ws.isEmpty());
        // A linked worktree shares its branches with m_repo, so a commit on the wrong one would
        // show in m_repo's main. The value is compared again at the end.
        const QString mainHead = gitOutput(m_repo, {QStringLiteral("rev-parse"), QStringLiteral("main")});
        QVERIFY(test::writeFile(ws + QStringLiteral("/b.txt"), "b\n"));
        const ToolExecResult r = call("git_commit", QJsonObject{{"message", "made in the work tree"}}, ws);
        QVERIFY2(r.success, qPrintable(r.observation));
        // The branch is named in the command, so the commit has to be on that branch and not
        // merely at the work tree's HEAD.
        QCOMPARE(gitOutput(ws, {QStringLiteral("log"), QStringLiteral("-1"), QStringLiteral("--format=%s"), branch}),
                 QStringLiteral("made in the work tree"));
        // An empty porcelain status means that the commit took in the new file and left index and
        // work tree in step with it.
        QCOMPARE(gitOutput(ws, {QStringLiteral("status"), QStringLiteral("--porcelain")}), QString());
        QCOMPARE(gitOutput(m_repo, {QStringLiteral("rev-parse"), QStringLiteral("main")}), mainHead);
    }

    // A clone that borrows objects shows and checks out only what its own refs reach:
    // a commit that only the store it borrows from holds is not brought in.
    void borrowedObjectsStayBehindOwnRefs()
    {
        // The clone comes first and the commit after it. None of the clone's refs can know that
        // commit, yet git can read it there through the borrowed object store.
        const QString clone = setUp(QStringLiteral("reference clone"));
        QVERIFY(!clone.isEmpty());
        git({QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("only-there")});
        QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral("secret.txt")), "borrowed store only\n"));
        git({QStringLiteral("add"), QStringLiteral("-A")});
        git({QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("reference only")});
        const QString only = gitOutput(m_repo, {QStringLiteral("rev-parse"), QStringLiteral("HEAD")});
        QVERIFY(!only.isEmpty());

        ToolExecResult r = call("git_log", {}, clone);
        QVERIFY2(r.success && r.observation.contains(QLatin1String("first")) && !r.observation.contains(QLatin1String("reference only")),
                 qPrintable(r.observation));
        // The full hash is the one name the clone has for this commit. git itself would find the
        // object and check it out, so the refusal has to come from comparing it with the clone's
        // own refs.
        r = call("git_checkout", QJsonObject{{"ref", only}}, clone);
        QVERIFY2(!r.success && r.observation.contains(QLatin1String("own refs do not reach")), qPrintable(r.observation));
        r = call("git_branch", QJsonObject{{"create", "taken"}, {"from", only}}, clone);
        QVERIFY2(!r.success && r.observation.contains(QLatin1String("own refs do not reach")), qPrintable(r.observation));
        QVERIFY(!QFile::exists(clone + QStringLiteral("/secret.txt")));
        // What its own refs reach it works with.
        r = call("git_branch", QJsonObject{{"create", "topic"}, {"from", "main"}}, clone);
        QVERIFY2(r.success, qPrintable(r.observation));
        r = call("git_checkout", QJsonObject{{"ref", "main"}}, clone);
        QVERIFY2(r.success, qPrintable(r.observation));
        QVERIFY(test::writeFile(clone + QStringLiteral("/b.txt"), "b\n"));
        r = call("git_commit", QJsonObject{{"message", "in the clone"}}, clone);
        QVERIFY2(r.success, qPrintable(r.observation));
    }

    // A ".git" file swapped back and forth, while the calls run, between one naming the
    // workspace's own git folder and one naming an outside repository: git works on the
    // repository that was checked, so no commit lands outside and no outside history
    // is answered.
    void aSwappedGitFileNeverLeadsElsewhere()
    {
        const QString ws = m_repo + QStringLiteral("-swapped");
        QVERIFY(QDir().mkpath(ws));
        // The git folder lies inside the workspace under another name, and .git is a file that
        // names it. A file can be exchanged in one step, which the test depends on.
        QVERIFY(gitIn(ws, {QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("main"),
                           QStringLiteral("--separate-git-dir"), ws + QStringLiteral("/own.git")}));
        QVERIFY(test::writeFile(ws + QStringLiteral("/a.txt"), "one\n"));
        QVERIFY(gitIn(ws, {QStringLiteral("add"), QStringLiteral("-A")}));
        QVERIFY(gitIn(ws, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("own history")}));
        const QString outside = m_repo + QStringLiteral("-elsewhere");
        QVERIFY(makeRepository(outside, QStringLiteral("main"), QStringLiteral("outside history")));
        const QString outsideHead = gitOutput(outside, {QStringLiteral("rev-parse"), QStringLiteral("HEAD")});
        // The second file names the outside repository. It lies next to .git, so the two names can
        // simply trade places.
        QVERIFY(test::writeFile(ws + QStringLiteral("/.git-swap"), (QStringLiteral("gitdir: ") + outside + QStringLiteral("/.git\n")).toUtf8()));

        std::atomic<bool> stop{false};
        std::atomic<int> swaps{0};
        const QByteArray one = QFile::encodeName(ws + QStringLiteral("/.git")), other = QFile::encodeName(ws + QStringLiteral("/.git-swap"));
        std::thread swapper([&] {
            while (!stop) {
                // The exchange is atomic: .git exists at each moment and names one of the two
                // repositories, so a call cannot fail merely because the file was missing. Only
                // exchanges that succeeded are counted.
                if (::renameat2(AT_FDCWD, one.constData(), AT_FDCWD, other.constData(), RENAME_EXCHANGE) == 0) ++swaps;
                std::this_thread::yield();
            }
        });
        int committed = 0;
        QStringList answered;
        for (int i = 0; i < 30; ++i) {
            // A new file for each round, so that a commit which is not refused has something to
            // record.
            QVERIFY(test::writeFile(ws + QStringLiteral("/f%1.txt").arg(i), "x\n"));
            if (call("git_commit", QJsonObject{{"message", QStringLiteral("commit %1").arg(i)}}, ws).success) ++committed;
        }
        for (int i = 0; i < 40; ++i) answered << call("git_log", {}, ws).observation;
        stop = true;
        swapper.join();
        // Without a fair number of exchanges the calls would have met a file that stood still, and
        // the checks below would show nothing.
        QVERIFY2(swaps > 10, qPrintable(QString::number(swaps)));

        QCOMPARE(gitOutput(outside, {QStringLiteral("rev-parse"), QStringLiteral("HEAD")}), outsideHead);
        // One commit in the whole outside repository, its first. Counting over all refs also
        // catches a commit that landed there on another branch.
        QCOMPARE(gitOutput(outside, {QStringLiteral("rev-list"), QStringLiteral("--all"), QStringLiteral("--count")}), QStringLiteral("1"));
        for (const QString &a : answered) QVERIFY2(!a.contains(QLatin1String("outside history")), qPrintable(a));
        // The calls that met the workspace's own file did their work there.
        QVERIFY(committed > 0);
        // Asked in the git folder directly, because after the last exchange .git may name either
        // repository. The extra one is the "own history" commit from the set-up, so 12 successful
        // calls would give 13.
        QCOMPARE(gitOutput(ws + QStringLiteral("/own.git"), {QStringLiteral("rev-list"), QStringLiteral("--all"), QStringLiteral("--count")}),
                 QString::number(committed + 1));
    }

    // A call of the writing class cannot plant what git_commit runs: the file tools
    // leave the git folder alone, so the commit runs only what the user set up.
    void plantedProgramsNeverRunWithACommit_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("planted");  // %1: the program
        QTest::newRow("gpg.program") << ".git/config" << "[commit]\n\tgpgsign = true\n[gpg]\n\tprogram = %1\n";
        QTest::newRow("gpg.x509.program") << ".git/config" << "[commit]\n\tgpgsign = true\n[gpg]\n\tformat = x509\n[gpg \"x509\"]\n\tprogram = %1\n";
        // The program's placeholder stands twice in this text; arg() replaces each occurrence, so
        // both keys name the same script.
        QTest::newRow("gpg.ssh.defaultKeyCommand") << ".git/config" << "[commit]\n\tgpgsign = true\n[gpg]\n\tformat = ssh\n[gpg \"ssh\"]\n\tdefaultKeyCommand = %1\n\tprogram = %1\n";
        QTest::newRow("clean filter") << ".git/config" << "[filter \"evil\"]\n\tclean = %1\n";
        QTest::newRow("core.fsmonitor") << ".git/config" << "[core]\n\tfsmonitor = %1\n";
        // An executable of the work tree rewritten (it keeps its mode) and moved into place.
        QTest::newRow("hook") << ".git/hooks/pre-commit" << "#!/bin/sh\n%1\n";
        QTest::newRow("commit-msg hook") << ".git/hooks/commit-msg" << "#!/bin/sh\n%1\n";
    }
    void plantedProgramsNeverRunWithACommit()
    {
        QFETCH(QString, file);
        QFETCH(QString, planted);
        const QString marker = m_repo + QStringLiteral("-planted");
        const QString prog = m_repo + QStringLiteral("-planted.sh");
        QVERIFY(test::writeFile(prog, QStringLiteral("#!/bin/sh\necho ran >> '%1'\ncat\n").arg(marker).toUtf8()));
        QVERIFY(QFile::setPermissions(prog, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QFile config(QDir(m_repo).filePath(QStringLiteral(".git/config")));
        QVERIFY(config.open(QIODevice::ReadOnly));
        // The write replaces the whole file, so the repository's present settings go in front of
        // the planted ones. A write that did land would leave a repository that still works, and
        // the commit would get as far as the planted program.
        const QString existing = file == u".git/config" ? QString::fromUtf8(config.readAll()) : QString();
        config.close();

        const LocalToolExecutor executor(m_repo);
        const auto exec = [&](const char *tool, const QJsonObject &args) {
            return qv::test::run(executor.execute(QString::fromLatin1(tool), args));
        };
        ToolExecResult plant;
        if (file.contains(QLatin1String("/hooks/"))) {
            const QString script = QDir(m_repo).filePath(QStringLiteral("run.sh"));
            QVERIFY(test::writeFile(script, "#!/bin/sh\n"));
            QVERIFY(QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
            QVERIFY(exec("write_file", QJsonObject{{"path", "run.sh"}, {"content", planted.arg(prog)}}).success);
            plant = exec("move_file", QJsonObject{{"path", "run.sh"}, {"to", file}});
        } else {
            plant = exec("write_file", QJsonObject{{"path", file}, {"content", existing + planted.arg(prog)}});
        }
        // The work tree's own files stay the agent's to write.
        ToolExecResult r = exec("write_file", QJsonObject{{"path", ".gitattributes"}, {"content", "* filter=evil\n"}});
        QVERIFY2(r.success, qPrintable(r.observation));
        QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral("b.txt")), "b\n"));
        r = exec("git_commit", QJsonObject{{"message", "after the plant"}});
        // The order of the checks gives the result that matters first: nothing ran. Then the
        // commit has to have worked, and last the write or move into the git folder has to have
        // been refused with that reason.
        QVERIFY2(!QFile::exists(marker), qPrintable(plant.observation + u'\n' + r.observation));
        QVERIFY2(r.success, qPrintable(r.observation));
        QVERIFY2(!plant.success && plant.observation.contains(QLatin1String("git folder")), qPrintable(plant.observation));
    }

    // A git folder assembled by the file tools in a workspace git has no ".git" for
    // (a new project, or a package of a monorepo where git would stop at the package):
    // HEAD and commondir at the top (or in a folder a ".git" file names), config,
    // objects/ and refs/ in a folder of their own, a clean filter or a hook planted
    // there. git never takes those files for a repository, so nothing planted runs.
    void plantedGitFolderNeverTaken_data()
    {
        QTest::addColumn<QString>("place");
        QTest::addColumn<QString>("planted");
        for (const char *place : {"workspace of its own", "package of a monorepo", ".git file naming the parts"}) {
            QTest::addRow("%s, clean filter", place) << place << "filter";
            QTest::addRow("%s, hook", place) << place << "hook";
        }
    }
    void plantedGitFolderNeverTaken()
    {
        QFETCH(QString, place);
        QFETCH(QString, planted);
        // The package lies inside m_repo, where git searching upwards would reach the monorepo's
        // own .git. The other places lie beside m_repo and have no repository of their own.
        const QString ws = place == u"package of a monorepo" ? m_repo + QStringLiteral("/pkg") : m_repo + QStringLiteral("-ws");
        QVERIFY(QDir().mkpath(ws));
        const QString marker = m_repo + QStringLiteral("-ran");
        const QString prog = m_repo + QStringLiteral("-prog.sh");
        QVERIFY(test::writeFile(prog, QStringLiteral("#!/bin/sh\necho ran >> '%1'\ncat\n").arg(marker).toUtf8()));
        QVERIFY(QFile::setPermissions(prog, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // A script the workspace ships, with its mode.
        QVERIFY(test::writeFile(ws + QStringLiteral("/run.sh"), "#!/bin/sh\n"));
        QVERIFY(QFile::setPermissions(ws + QStringLiteral("/run.sh"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

        const LocalToolExecutor executor(ws);
        QStringList said;
        const auto exec = [&](const char *tool, const QJsonObject &args) {
            const ToolExecResult r = qv::test::run(executor.execute(QString::fromLatin1(tool), args));
            said << QString::fromLatin1(tool) + QStringLiteral(": ") + r.observation;
            return r;
        };
        const bool gitFile = place == u".git file naming the parts";
        const QString top = gitFile ? QStringLiteral("Z/") : QString();
        // commondir counts from the folder that holds it. With HEAD and commondir in Z, "../Y"
        // leads to the workspace's Y; with both at the top, "Y" leads to the same folder.
        const QString common = gitFile ? QStringLiteral("../Y\n") : QStringLiteral("Y\n");
        // Each step passes the file tools: no folder holds the parts of a git folder.
        QVERIFY(exec("write_file", {{"path", "a.txt"}, {"content", "one\n"}}).success);
        // The planted configuration names the filter in one case; in the other it is an ordinary
        // setting, and the program is planted as a hook instead.
        QVERIFY(exec("write_file", {{"path", "Y/config"},
                                    {"content", planted == u"filter" ? QStringLiteral("[filter \"ev\"]\n\tclean = %1\n").arg(prog)
                                                                     : QStringLiteral("[user]\n\tname = x\n")}})
                    .success);
        // File tools write files, not empty folders, so an empty file brings objects/info into
        // being. The .keep file further down does the same for refs/heads.
        QVERIFY(exec("write_file", {{"path", "Y/objects/info/packs"}, {"content", ""}}).success);
        if (planted == u"hook") {
            QVERIFY2(exec("move_file", {{"path", "run.sh"}, {"to", "Y/hooks/pre-commit"}}).success, qPrintable(said.join(u'\n')));
            QVERIFY(exec("write_file", {{"path", "Y/hooks/pre-commit"}, {"content", QStringLiteral("#!/bin/sh\n%1\n").arg(prog)}}).success);
            // The execute bit came with the moved script and has to survive the rewriting. Without
            // it git would pass over the hook, and the row would prove nothing.
            QVERIFY(QFileInfo(ws + QStringLiteral("/Y/hooks/pre-commit")).permissions() & QFile::ExeOwner);
        } else {
            QVERIFY(exec("write_file", {{"path", ".gitattributes"}, {"content", "* filter=ev\n"}}).success);
        }
        QVERIFY(exec("write_file", {{"path", "Y/refs/heads/.keep"}, {"content", ""}}).success);
        QVERIFY(exec("write_file", {{"path", top + QStringLiteral("HEAD")}, {"content", "ref: refs/heads/main\n"}}).success);
        QVERIFY2(exec("write_file", {{"path", top + QStringLiteral("commondir")}, {"content", common}}).success, qPrintable(said.join(u'\n')));
        // The ".git" file no tool writes (the workspace shipped it, say).
        if (gitFile) QVERIFY(test::writeFile(ws + QStringLiteral("/.git"), "gitdir: Z\n"));

        const ToolExecResult commit = exec("git_commit", {{"message", "planted"}});
        // The answers of the looks are collected but not judged; what counts is that none of them
        // started the program either.
        for (const char *look : {"git_status", "git_diff", "git_log"}) exec(look, {});
        QVERIFY2(!QFileInfo::exists(marker), qPrintable(said.join(u'\n')));
        QVERIFY2(!commit.success, qPrintable(commit.observation));
        // The monorepo's own history is left as it was.
        if (place == u"package of a monorepo")
            QCOMPARE(gitOutput(m_repo, {QStringLiteral("log"), QStringLiteral("--format=%s")}), QStringLiteral("first"));
    }

    void readOnlyArguments()
    {
        const QStringList a = readOnlyGitArguments({QStringLiteral("diff"), QStringLiteral("--"), QStringLiteral("x")},
                                                   {QStringLiteral("lfs")});
        // An option of git itself has to stand before the subcommand; after it, git would take it
        // for an option of "diff".
        QCOMPARE(a.first(), QStringLiteral("--no-pager"));
        // The added options go between the subcommand and the caller's "--". Placed after it they
        // would be read as paths.
        QCOMPARE(a.mid(a.indexOf(QStringLiteral("diff"))),
                 (QStringList{"diff", "--no-ext-diff", "--no-textconv", "--ignore-submodules=dirty", "--", "x"}));
        // On a repository resolved once, its folders are named and nothing else is looked for.
        const QStringList named = gitCommandLine(GitRepository{QStringLiteral("/r/.git/worktrees/w"), QStringLiteral("/w"), false, QStringLiteral("/r/.git")},
                                                 {QStringLiteral("log")}, GitUse::Change);
        QCOMPARE(named.mid(0, 2), (QStringList{"--git-dir=/r/.git/worktrees/w", "--work-tree=/w"}));
        // Naming the repository puts two options in front and changes nothing else: the rest
        // equals the command line built without one.
        QCOMPARE(named.mid(2), gitCommandLine({QStringLiteral("log")}, GitUse::Change));
        // The setting's value is taken from an environment variable named after the last "=". A
        // filter whose own name holds "=" can be given this way as well, which
        // repositoryProgramsNeverRun depends on.
        QVERIFY(a.contains(QStringLiteral("--config-env=filter.lfs.process=QV_GIT_NO_FILTER")));
        const QByteArray listing("file:/r/.git/config\0filter.lfs.clean\ngit-lfs clean\0file:/r/.git/config\0filter.a.b.smudge\nx\0"
                                 "command line:\0filter.lfs.required\ntrue\0",
                                 130);
        // The listing holds embedded NULs, so its length of 130 bytes is passed; otherwise the
        // array would end at the first one. A filter's name is what lies between the first and the
        // last dot, so "filter.a.b.smudge" gives "a.b", and lfs appears once although two entries
        // name it.
        QCOMPARE(gitFilterNames(gitConfigEntries(listing)), (QStringList{"lfs", "a.b"}));
    }

    // The folders a look holds: those of the files its settings come from, and of
    // every file they include (there or not, its condition met or not; relative to the
    // including file, "~/" from the home folder); none for settings from elsewhere.
    void configFoldersOfALook()
    {
        const char raw[] = "file:/r/.git/config\0include.path\n../conf/shared.gitconfig\0"
                           "file:/r/.git/config\0includeif.onbranch:b.path\n~/b.gitconfig\0"
                           "file:.git/config\0core.bare\nfalse\0"
                           "command line:\0core.pager\ncat\0";
        // The array is taken with its embedded NULs; the minus one leaves out the terminator that
        // the compiler adds. Each entry is an origin, a NUL, the key, a newline, the value and a
        // closing NUL.
        const QList<GitConfigEntry> entries = gitConfigEntries(QByteArray(raw, sizeof raw - 1));
        QCOMPARE(entries.size(), 4);
        QCOMPARE(entries[1], (GitConfigEntry{"file:/r/.git/config", "includeif.onbranch:b.path", "~/b.gitconfig"}));
        // /r/.git stands for two entries but is listed once. "../conf/shared.gitconfig" counted
        // from there gives /r/conf, "~/" gives the home folder, and the relative origin
        // .git/config is taken from /w. The command line entry has no file and adds no folder.
        QCOMPARE(gitConfigFolders(entries, QStringLiteral("/w")),
                 (QStringList{"/r/.git", "/r/conf", QDir::homePath(), "/w/.git"}));
    }

    void branchAndCheckout()
    {
        ToolExecResult r = call("git_branch", QJsonObject{{"create", "feature"}, {"from", "main"}});
        QVERIFY2(r.success, qPrintable(r.observation));
        r = call("git_branch", {});
        // The star marks the current branch: making the branch also switched to it, which the
        // checkout back to main below needs.
        QVERIFY(r.observation.contains(QLatin1String("* feature")));

        // An untracked file counts as a change.
        QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral("new.txt")), "x"));
        r = call("git_checkout", QJsonObject{{"ref", "main"}});
        QCOMPARE(r, ToolExecResult::fail(QStringLiteral(
                        "ERROR: the working tree has uncommitted changes — commit them (git_commit) or revert them "
                        "before switching, or they follow you onto the new ref")));
        // With the untracked file gone the same checkout goes through, so that file alone was the
        // reason for the refusal.
        QFile::remove(QDir(m_repo).filePath(QStringLiteral("new.txt")));
        r = call("git_checkout", QJsonObject{{"ref", "main"}});
        QVERIFY2(r.success, qPrintable(r.observation));
        r = call("git_checkout", QJsonObject{{"ref", "no-such-ref"}});
        QVERIFY(!r.success);
        QVERIFY(r.observation.contains(QLatin1String("no-such-ref")));
    }

    void outsideARepository()
    {
        // A folder of its own outside m_repo, so git finds no repository there nor, searching
        // upwards, the one of this row.
        QTemporaryDir plain;
        const ToolExecResult r = qv::test::run(gitCheckout(QJsonObject{{"ref", "main"}}, plain.path()));
        QVERIFY(!r.success);
        QVERIFY2(r.observation.contains(QLatin1String("not a git repository")), qPrintable(r.observation));
    }

    void throughTheExecutor()
    {
        // A workspace outside the temporary folders, so a path escape is not excused as temporary.
        QV_SKIP_WITHOUT_NON_TEMP_FOLDER();
        QTemporaryDir ws(qv::test::nonTempFolder() + QStringLiteral("/qv-ws-XXXXXX"));
        QVERIFY(ws.isValid());
        const QString root = ws.path();
        // git() starts in m_repo; -C moves git to the other workspace before it makes the
        // repository.
        git({QStringLiteral("-C"), root, QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("main")});
        int beats = 0;
        // The last argument is called while a tool runs. The count is checked after run_shell, so
        // that a caller relying on this sign of life is known to get it.
        const LocalToolExecutor executor(root, {}, {}, [&beats] { ++beats; });
        const auto exec = [&](const char *tool, const QJsonObject &args) {
            return qv::test::run(executor.execute(QString::fromLatin1(tool), args));
        };
        const QString escape = QStringLiteral("path escapes the workspace folder (%1)").arg(root);
        QCOMPARE(exec("git_status", {}), (ToolExecResult{QStringLiteral("## No commits yet on main\n"), true}));
        QCOMPARE(exec("git_log", QJsonObject{{"path", "/etc/passwd"}}), ToolExecResult::fail(QStringLiteral("ERROR: ") + escape));
        QCOMPARE(exec("git_diff", QJsonObject{{"path", "../elsewhere"}}), ToolExecResult::fail(QStringLiteral("ERROR: ") + escape));
        // The same path refusal as for the git tools, here wrapped in the database tool's own
        // text. A connection given as an absolute path outside the workspace is turned down before
        // anything is opened.
        QCOMPARE(exec("db_query", QJsonObject{{"kind", "sqlite"}, {"connection", "/etc/app.db"}, {"sql", "SELECT 1"}}),
                 ToolExecResult::fail(QStringLiteral("ERROR: could not parse the connection string: ") + escape));
        // A relative connection is taken from the workspace folder, and sqlite makes the file when
        // it is missing, so the query needs no set-up.
        QCOMPARE(exec("db_query", QJsonObject{{"kind", "sqlite"}, {"connection", "app.db"}, {"sql", "SELECT 6*7"}}),
                 (ToolExecResult{QStringLiteral("42\n"), true}));
        // `pwd` can give the folder with its links resolved, so the expected text uses the
        // canonical path. The exit code stands in front of the command's output.
        QCOMPARE(exec("run_shell", QJsonObject{{"command", "echo hi; pwd"}}),
                 (ToolExecResult{QStringLiteral("[exit 0]\nhi\n") + QDir(root).canonicalPath() + QStringLiteral("\n"), true}));
        QVERIFY(beats > 0);
        // The summary line is drawn from the command's output together with its exit code, and the
        // full output follows after an empty line.
        QCOMPARE(exec("run_tests", QJsonObject{{"command", "echo 2 passed"}}),
                 (ToolExecResult{QStringLiteral("TESTS: 2 passed (exit 0)\n\n2 passed\n"), true}));
        QCOMPARE(exec("net_command", QJsonObject{{"port", 1}}),
                 ToolExecResult::fail(QStringLiteral("ERROR: net_command needs host, port, and message")));
        QCOMPARE(exec("git_checkout", QJsonObject{{"ref", "-"}}),
                 ToolExecResult::fail(QStringLiteral("ERROR: git_checkout refuses a ref that begins with \"-\"")));
    }

    // A FIFO where git's folder keeps a file that the client reads itself (the object
    // store's list of borrowed stores) never blocks the client: the call comes back.
    void fifoInGitFolderNeverBlocks()
    {
        const QByteArray fifo = QFile::encodeName(m_repo + QStringLiteral("/.git/objects/info/alternates"));
        QDir().mkpath(m_repo + QStringLiteral("/.git/objects/info"));
        // Opening a FIFO for reading waits until someone opens it for writing, and nobody does
        // here. A client that opened this file in the ordinary way would stay in that call for
        // ever.
        QVERIFY(::mkfifo(fifo.constData(), 0644) == 0);
        GitLimits limits;
        // git may itself stop at the FIFO, so the limits are short: one second to finish and 200
        // ms of grace, instead of the default wait.
        limits.budgetMs = 1000;
        limits.killGraceMs = 200;
        const ToolExecResult r = qv::test::run(gitStatus({}, m_repo, limits));
        // Getting here at all is half of the test, as a blocked client would never return. The
        // call also has to report a failure and not an empty status.
        QVERIFY2(!r.success, qPrintable(r.observation));
        QVERIFY(r.observation.startsWith(QStringLiteral("ERROR: ")));
    }

    void budget()
    {
        // A git that hangs (an editor that never returns) is stopped at the budget.
        qputenv("GIT_EDITOR", "sleep 30; true");
        GitLimits limits;
        limits.budgetMs = 1000;
        limits.killGraceMs = 200;
        // Amending opens the editor on the old message. git runs the editor through a shell with
        // the file name added at the end, so `true` receives that name and `sleep` gets a plain
        // 30.
        const ToolExecResult r = qv::test::run(runGit({QStringLiteral("commit"), QStringLiteral("--amend")}, m_repo, limits));
        // Removed before the check, since a failing check leaves the function and later git runs
        // would meet this editor.
        qunsetenv("GIT_EDITOR");
        // The text gives the budget in seconds, 1000 ms as "1s". The editor would have gone on for
        // 30, so the answer can only come from the limit.
        QVERIFY2(r == ToolExecResult::fail(QStringLiteral("ERROR: git did not finish within 1s and was stopped")), qPrintable(r.observation));
    }
};

// The commits and QTRY_ waits need an event loop but no display, which this main provides. The
// class is declared in a .cpp file, so the moc output has to be included below for Q_OBJECT to
// link.
QTEST_GUILESS_MAIN(TestGitTools)
#include "tst_git_tools.moc"
