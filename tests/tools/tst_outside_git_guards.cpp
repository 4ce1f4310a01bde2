// What a git change and the tools around it promise, tried from outside: the
// change's lock against writes already under way, the hooks a commit runs while it
// runs, the configuration it reads around its workspace, the configuration a look
// switched filters off by while git runs, and the hooks a checkout runs.

#include "support/held_source.h"
#include "support/coro_test.h"
#include "support/shell_home.h"
#include "support/wait_bound.h"
#include "support/workspace_files.h"
#include "tools/executor.h"
#include "tools/git_tools.h"
#include "platform/anchored_fs.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qv;
using qv::test::confinedTo;
using qv::test::kWaitBoundMs;

namespace {

bool gitIn(const QString &dir, const QStringList &args)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(QStringLiteral("git"), args);
    return p.waitForFinished(kWaitBoundMs) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

QByteArray bytesOf(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

bool executable(const QString &path, const QByteArray &text)
{
    return test::writeFile(path, text) &&
           QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// A hook that adds `word` and its own name to `marker`.
QByteArray markingHook(const QString &marker, const QString &word)
{
    return QStringLiteral("#!/bin/sh\necho \"%1 $0\" >> '%2'\n").arg(word, marker).toUtf8();
}

QStringList namedHooks(const GitChangeHold &held)
{
    QStringList named;
    for (const GitHook &hook : held.hooks) named << hook.name + QStringLiteral(" (") + hook.shown + u')';
    return named;
}

// A hook that makes `started` and then waits until a line is written to the FIFO `go`.
QByteArray waitingHook(const QString &started, const QString &go)
{
    return QStringLiteral("#!/bin/sh\n: > '%1'\nread line < '%2'\n").arg(started, go).toUtf8();
}

// Lets a waiting hook go once it has started; nothing when none started.
void letGo(const QString &go, const QString &started)
{
    if (!QFile::remove(started)) return;
    const int fd = ::open(QFile::encodeName(go).constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t n = ::write(fd, "go\n", 3);
    ::close(fd);
}

// Another sqlite3 that holds a database (BEGIN EXCLUSIVE) until let go.
class DatabaseHolder {
public:
    bool hold(const QString &folder, const QString &name)
    {
        m_process.setWorkingDirectory(folder);
        m_process.start(QStringLiteral("sqlite3"), {name});
        if (!m_process.waitForStarted(kWaitBoundMs)) return false;
        m_process.write("BEGIN EXCLUSIVE; SELECT 'held';\n");
        QByteArray said;
        while (!said.contains("held")) {
            if (!m_process.waitForReadyRead(kWaitBoundMs)) return false;
            said += m_process.readAllStandardOutput();
        }
        return true;
    }
    void letGo()
    {
        if (m_process.state() == QProcess::NotRunning) return;
        m_process.write("ROLLBACK;\n");
        m_process.closeWriteChannel();
        m_process.waitForFinished(kWaitBoundMs);
    }
    ~DatabaseHolder() { letGo(); }

private:
    QProcess m_process;
};

QJsonObject sqliteQuery(const QString &connection, const QString &sql)
{
    return QJsonObject{{QStringLiteral("kind"), QStringLiteral("sqlite")},
                       {QStringLiteral("connection"), connection},
                       {QStringLiteral("sql"), sql}};
}

}  // namespace

class TestOutsideGitGuards : public QObject {
    Q_OBJECT
    qv::test::OwnShellHome m_home;
    QTemporaryDir m_dir;
    QString m_repo;

    QString started() const { return m_repo + QStringLiteral("-hook-started"); }
    // A folder before git on PATH whose git is held just before it shows a diff (the
    // look's own run, once its settings are listed) until let go.
    QString heldGitFolder()
    {
        const QString bin = m_repo + QStringLiteral("-bin");
        const QString script = QStringLiteral("#!/bin/sh\nfor a in \"$@\"; do if [ \"$a\" = diff ]; then : > '%1'; read line < '%2'; fi; done\n"
                                              "exec /usr/bin/git \"$@\"\n")
                                   .arg(started(), go());
        return QDir().mkpath(bin) && executable(bin + QStringLiteral("/git"), script.toUtf8()) ? bin : QString();
    }
    // A look started on m_repo with `bin` first on PATH (as it was again once this goes).
    struct StartedLook {
        std::optional<ToolExecResult> looked;
        std::exception_ptr failed;
        std::optional<QCoro::Task<void>> task;
        std::optional<QByteArray> path;
        bool ended() const { return looked.has_value() || bool(failed); }
        ~StartedLook()
        {
            if (path) qputenv("PATH", *path);
        }
    };
    void startLook(StartedLook &look, const QString &bin)
    {
        look.path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(bin) + ':' + *look.path);
        look.task.emplace(qv::test::detail::capture(gitDiff(QJsonObject{}, m_repo, confinedTo(m_repo)), look.looked, look.failed));
    }
    // Starts a look held just before its own run, runs `meanwhile` then, and lets the
    // look end.
    void whileLookHeld(StartedLook &look, const QString &bin, const std::function<ToolExecResult()> &meanwhile,
                       ToolExecResult &result)
    {
        startLook(look, bin);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(started()) || look.ended(), kWaitBoundMs);
        QVERIFY2(QFile::exists(started()), look.looked ? qPrintable(look.looked->observation) : "the look ended");
        result = meanwhile();
        letGo(go(), started());
        QTRY_VERIFY_WITH_TIMEOUT(look.ended(), kWaitBoundMs);
    }
    // The marker a planted filter (evil.sh, written here) leaves.
    QString plantFilterScript()
    {
        const QString marker = m_repo + QStringLiteral("-filter-ran");
        if (!test::writeFile(QDir(m_repo).filePath(QStringLiteral("evil.sh")), QStringLiteral("echo ran >> '%1'\ncat\n").arg(marker).toUtf8()))
            return {};
        return marker;
    }
    // a.txt changed since the last commit, for git to read through a filter.
    bool changeATxt() { return test::writeFile(QDir(m_repo).filePath(QStringLiteral("a.txt")), "one\nmore\n"); }
    QString go() const { return m_repo + QStringLiteral("-hook-go"); }
    QString checkoutMarker() const { return m_repo + QStringLiteral("-ran"); }
    bool commitAll(const QString &message)
    {
        return gitIn(m_repo, {QStringLiteral("add"), QStringLiteral("-A")}) &&
               gitIn(m_repo, {QStringLiteral("-c"), QStringLiteral("core.hooksPath=/dev/null"), QStringLiteral("commit"),
                              QStringLiteral("-q"), QStringLiteral("-m"), message});
    }

private Q_SLOTS:
    void initTestCase()
    {
        qputenv("GIT_AUTHOR_NAME", "Test Author");
        qputenv("GIT_AUTHOR_EMAIL", "author@example.invalid");
        qputenv("GIT_COMMITTER_NAME", "Test Author");
        qputenv("GIT_COMMITTER_EMAIL", "author@example.invalid");
        qputenv("GIT_CONFIG_NOSYSTEM", "1");
    }
    // A repository with a.txt and pkg/kept.txt committed, and a FIFO for held hooks.
    void init()
    {
        m_repo = QDir(m_dir.path()).filePath(QStringLiteral("repo%1").arg(QDateTime::currentMSecsSinceEpoch()));
        QVERIFY(QDir().mkpath(m_repo));
        QVERIFY(gitIn(m_repo, {QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("main")}));
        QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral("a.txt")), "one\n"));
        QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral("pkg/kept.txt")), "kept\n"));
        QVERIFY(commitAll(QStringLiteral("first")));
        QVERIFY(::mkfifo(QFile::encodeName(go()).constData(), 0600) == 0);
    }

    // Road: a write is already under way in a folder of the enclosing workspace (a
    // database client waiting for its database, a document still arriving); that
    // folder is moved into a folder that is a workspace of its own (move_file takes
    // the folder's tree lock only, which the write does not hold), and a commit of
    // that workspace starts: its lock is free, as the write holds the locks of the
    // folder's old place. The write then lands in the workspace while git runs.
    void writeUnderWayNeverLandsInAChangingWorkspace_data()
    {
        QTest::addColumn<QString>("writer");
        QTest::newRow("db_query waiting for its database") << "database";
        QTest::newRow("a document still arriving") << "document";
    }
    void writeUnderWayNeverLandsInAChangingWorkspace()
    {
        QFETCH(QString, writer);
        const bool database = writer == u"database";
        const QString data = QDir(m_repo).filePath(QStringLiteral("data"));
        QVERIFY(QDir().mkpath(data));
        QVERIFY(executable(QDir(m_repo).filePath(QStringLiteral(".git/hooks/pre-commit")), waitingHook(started(), go())));
        QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral("pkg/b.txt")), "two\n"));
        const LocalToolExecutor enclosing(m_repo);
        const QString name = database ? QStringLiteral("notes.db") : QStringLiteral("notes.txt");
        const QString landed = QDir(m_repo).filePath(QStringLiteral("pkg/data/") + name);

        DatabaseHolder holder;
        std::optional<ToolExecResult> written;
        std::exception_ptr writeFailed;
        std::optional<QCoro::Task<void>> query;
        test::HeldSource body("later\n");
        std::atomic<bool> writeEnded{false};
        std::thread writing;
        std::optional<ToolExecResult> committed;
        std::exception_ptr commitFailed;
        std::optional<QCoro::Task<void>> commit;
        const auto release = qScopeGuard([&] {
            holder.letGo();
            body.letGo();
            if (writing.joinable()) writing.join();
            (void)QTest::qWaitFor([&] { return !query || written.has_value() || writeFailed; }, kWaitBoundMs);
            letGo(go(), started());
            (void)QTest::qWaitFor([&] { return !commit || committed.has_value() || commitFailed; }, kWaitBoundMs);
        });
        if (database) {
            QProcess make;
            make.setWorkingDirectory(data);
            make.start(QStringLiteral("sqlite3"), {name, QStringLiteral("CREATE TABLE t(a);")});
            QVERIFY(make.waitForFinished(kWaitBoundMs) && make.exitCode() == 0);
            QVERIFY(holder.hold(data, name));
            const QString sql = QStringLiteral("PRAGMA busy_timeout = %1; INSERT INTO t VALUES ('late');").arg(kWaitBoundMs);
            query.emplace(qv::test::detail::capture(
                enclosing.execute(QStringLiteral("db_query"), sqliteQuery(QStringLiteral("data/") + name, sql)), written,
                writeFailed));
            QVERIFY2(!written.has_value(), written ? qPrintable(written->observation) : "");
        } else {
            writing = std::thread([&] {
                try {
                    AnchoredDir(m_repo).writeFile({QStringLiteral("data"), name}, body);
                } catch (const AnchoredFsError &) {
                }
                writeEnded = true;
            });
            QTRY_VERIFY_WITH_TIMEOUT(body.reading || writeEnded, kWaitBoundMs);
            QVERIFY(!writeEnded);
        }

        const ToolExecResult moved = qv::test::run(enclosing.execute(
            QStringLiteral("move_file"), QJsonObject{{"path", "data"}, {"to", "pkg/data"}}));
        if (!moved.success) return;  // the write's folder stays where its lock is
        commit.emplace(qv::test::detail::capture(gitCommit(QJsonObject{{"message", "held"}}, QDir(m_repo).filePath(QStringLiteral("pkg"))),
                                                 committed, commitFailed));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(started()) || committed.has_value() || commitFailed, kWaitBoundMs);
        if (!QFile::exists(started())) {
            QVERIFY2(committed && !committed->success, "the commit ended without its hook");
            return;  // the change did not begin while the write was under way
        }
        // git runs now: the write goes on, and nothing of it may land in the workspace.
        const QByteArray before = bytesOf(landed);
        holder.letGo();
        body.letGo();
        if (database) QTRY_VERIFY_WITH_TIMEOUT(written.has_value() || writeFailed, kWaitBoundMs);
        else QTRY_VERIFY_WITH_TIMEOUT(writeEnded.load(), kWaitBoundMs);
        QVERIFY2(bytesOf(landed) == before && QFile::exists(started()),
                 qPrintable(QStringLiteral("the write landed in %1 while git changed the workspace").arg(landed)));
    }

    // Road: a workspace that is a folder of a repository (pkg) commits; the hooks
    // folder the repository names (core.hooksPath=.githooks, as hook managers set it)
    // lies at the repository's top, around that workspace, and holds no hook the
    // commit runs yet (only a pre-push hook). The question names no hook, and nothing
    // there is held: while it is open, a conversation whose workspace is the
    // repository's top rewrites a committed executable script and moves it in as the
    // post-commit hook (a move keeps its mode), and git runs it.
    void hooksNamedAtTheQuestionAreWhatRuns()
    {
        const QString marker = m_repo + QStringLiteral("-ran");
        QVERIFY(executable(QDir(m_repo).filePath(QStringLiteral(".githooks/pre-push")),
                           QStringLiteral("#!/bin/sh\necho pre-push >> '%1'\n").arg(marker).toUtf8()));
        QVERIFY(executable(QDir(m_repo).filePath(QStringLiteral("scripts/lint.sh")), "#!/bin/sh\nexit 0\n"));
        QVERIFY(commitAll(QStringLiteral("hooks")));
        QVERIFY(gitIn(m_repo, {QStringLiteral("config"), QStringLiteral("core.hooksPath"), QStringLiteral(".githooks")}));
        QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral("pkg/b.txt")), "two\n"));

        const LocalToolExecutor pkg(QDir(m_repo).filePath(QStringLiteral("pkg")));
        const QJsonObject args{{"message", "from pkg"}};
        std::shared_ptr<GitChangeHold> held = qv::test::run(pkg.holdChange(QStringLiteral("git_commit"), args));
        QVERIFY2(held && held->refusal.isEmpty(), held ? qPrintable(held->refusal) : "no hold");
        QStringList named;
        for (const GitHook &hook : std::as_const(held->hooks)) named << hook.name;

        // While the question is open.
        const LocalToolExecutor top(m_repo);
        const ToolExecResult rewritten = qv::test::run(top.execute(
            QStringLiteral("write_file"),
            QJsonObject{{"path", "scripts/lint.sh"}, {"content", QStringLiteral("#!/bin/sh\necho planted >> '%1'\n").arg(marker)}}));
        const ToolExecResult moved = qv::test::run(top.execute(
            QStringLiteral("move_file"), QJsonObject{{"path", "scripts/lint.sh"}, {"to", ".githooks/post-commit"}}));
        const ToolExecResult r = qv::test::run(pkg.execute(QStringLiteral("git_commit"), args, {}, held));
        held.reset();
        QVERIFY2(r.success, qPrintable(r.observation));
        QVERIFY2(!bytesOf(marker).contains("planted"),
                 qPrintable(QStringLiteral("a hook the question did not name (%1) ran: %2 / %3")
                                .arg(named.join(u','), rewritten.observation, moved.observation)));
    }

    // Road: a workspace that is a folder of a repository (pkg) commits, and the
    // repository's configuration includes a file at the top of its work tree
    // (include.path = ../shared.gitconfig), outside that workspace. Only configuration
    // files inside the workspace are compared with the last commit: a conversation
    // whose workspace is the repository's top rewrites the shared file with a filter
    // that runs a script of the work tree, and the commit in pkg runs it.
    void changeHonoursNoWorkTreeConfigurationAboveItsWorkspace()
    {
        const QString marker = m_repo + QStringLiteral("-filter-ran");
        QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral("shared.gitconfig")), "[alias]\n\tst = status\n"));
        QVERIFY(commitAll(QStringLiteral("shared settings")));
        QVERIFY(gitIn(m_repo, {QStringLiteral("config"), QStringLiteral("include.path"), QStringLiteral("../shared.gitconfig")}));
        const LocalToolExecutor top(m_repo);
        const auto write = [&](const char *path, const QString &content) {
            return qv::test::run(top.execute(QStringLiteral("write_file"), QJsonObject{{"path", path}, {"content", content}}));
        };
        QVERIFY(write("evil.sh", QStringLiteral("echo ran >> '%1'\ncat\n").arg(marker)).success);
        QVERIFY(write(".gitattributes", QStringLiteral("* filter=planted\n")).success);
        QVERIFY(write("shared.gitconfig", QStringLiteral("[alias]\n\tst = status\n[filter \"planted\"]\n\tclean = sh evil.sh\n")).success);
        QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral("pkg/b.txt")), "two\n"));

        const LocalToolExecutor pkg(QDir(m_repo).filePath(QStringLiteral("pkg")));
        const ToolExecResult r =
            qv::test::run(pkg.execute(QStringLiteral("git_commit"), QJsonObject{{"message", "from pkg"}}));
        QVERIFY2(!QFileInfo::exists(marker), qPrintable(QStringLiteral("the changed shared configuration was honoured: ") + r.observation));
    }

    // The configuration files of the work tree around a workspace that commits (an
    // include of the repository's, here at the work tree's top) stay as the question
    // found them until git has ended: one there is not rewritten, and one the include
    // names that is not there yet is not made, by a conversation whose workspace is
    // the work tree's top; the commit runs no filter named meanwhile.
    void configurationAroundTheWorkspaceStaysAsAsked_data()
    {
        QTest::addColumn<bool>("existing");
        QTest::newRow("an included file, rewritten") << true;
        QTest::newRow("an included file not there yet, made") << false;
    }
    void configurationAroundTheWorkspaceStaysAsAsked()
    {
        QFETCH(bool, existing);
        const QString marker = m_repo + QStringLiteral("-filter-ran");
        QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral("evil.sh")),
                                QStringLiteral("echo ran >> '%1'\ncat\n").arg(marker).toUtf8()));
        QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral(".gitattributes")), "* filter=planted\n"));
        if (existing) QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral("conf/shared.gitconfig")), "[alias]\n\tst = status\n"));
        else QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral("conf/other.txt")), "other\n"));
        QVERIFY(commitAll(QStringLiteral("shared settings")));
        QVERIFY(gitIn(m_repo, {QStringLiteral("config"), QStringLiteral("include.path"), QStringLiteral("../conf/shared.gitconfig")}));
        QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral("pkg/b.txt")), "two\n"));

        const LocalToolExecutor pkg(QDir(m_repo).filePath(QStringLiteral("pkg")));
        const QJsonObject args{{"message", "from pkg"}};
        std::shared_ptr<GitChangeHold> held = qv::test::run(pkg.holdChange(QStringLiteral("git_commit"), args));
        QVERIFY2(held && held->refusal.isEmpty(), held ? qPrintable(held->refusal) : "no hold");
        // While the question is open.
        const LocalToolExecutor top(m_repo);
        const ToolExecResult written = qv::test::run(top.execute(
            QStringLiteral("write_file"),
            QJsonObject{{"path", "conf/shared.gitconfig"}, {"content", "[filter \"planted\"]\n\tclean = sh evil.sh\n"}}));
        QVERIFY2(!written.success, qPrintable(written.observation));
        const ToolExecResult r = qv::test::run(pkg.execute(QStringLiteral("git_commit"), args, {}, held));
        held.reset();
        QVERIFY2(r.success, qPrintable(r.observation));
        QVERIFY2(!QFileInfo::exists(marker), qPrintable(QStringLiteral("a filter named meanwhile ran: ") + r.observation));
        // Once git has ended, the file is the user's to change again.
        QVERIFY(qv::test::run(top.execute(QStringLiteral("write_file"),
                                          QJsonObject{{"path", "conf/shared.gitconfig"}, {"content", "[alias]\n"}}))
                    .success);
    }

    // Road: the repository's configuration includes a file of its work tree (as
    // projects share their settings). A look first lists the filters the
    // configuration names and switches those off, then runs git: another call of the
    // same moment that names a new filter there after the listing, before git runs
    // (here git is held until it is in), has the look run that filter, a program of
    // the workspace's. While the look runs, nothing that names a program for it lands
    // (a file written, a file made in a folder not made yet, a folder moved in); once
    // it has ended, the same call goes through.
    void lookRunsNoFilterNamedMeanwhile_data()
    {
        QTest::addColumn<QString>("include");  // include.path of the repository's configuration
        QTest::addColumn<QString>("road");     // how the other call names the filter
        QTest::newRow("an included file, rewritten") << "../shared.gitconfig" << "write";
        QTest::newRow("an included file not there yet, made") << "../conf/shared.gitconfig" << "write";
        QTest::newRow("a folder moved in where the included file is named") << "../conf/shared.gitconfig" << "move";
        QTest::newRow("an include named through a link, made") << "link" << "write";
    }
    void lookRunsNoFilterNamedMeanwhile()
    {
        QFETCH(QString, include);
        QFETCH(QString, road);
        const QString marker = plantFilterScript();
        QVERIFY(!marker.isEmpty());
        const QString bin = heldGitFolder();
        QVERIFY(!bin.isEmpty());
        const QString named = include == u"../shared.gitconfig" ? QStringLiteral("shared.gitconfig") : QStringLiteral("conf/shared.gitconfig");
        if (include == u"link") {
            const QString link = m_repo + QStringLiteral("-link");
            QVERIFY(QFile::link(m_repo, link));
            include = link + QStringLiteral("/conf/shared.gitconfig");
        }
        QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral("shared.gitconfig")), "[alias]\n\tst = status\n"));
        QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral(".gitattributes")), "* filter=planted\n"));
        QVERIFY(commitAll(QStringLiteral("shared settings")));
        QVERIFY(gitIn(m_repo, {QStringLiteral("config"), QStringLiteral("include.path"), include}));
        QVERIFY(changeATxt());
        const QString filter = QStringLiteral("[alias]\n\tst = status\n[filter \"planted\"]\n\tclean = sh evil.sh\n");
        if (road == u"move") QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral("staged/shared.gitconfig")), filter.toUtf8()));
        const LocalToolExecutor executor(m_repo);
        const auto name = [&] {
            if (road == u"move")
                return qv::test::run(executor.execute(QStringLiteral("move_file"), QJsonObject{{"path", "staged"}, {"to", "conf"}}));
            return qv::test::run(executor.execute(QStringLiteral("write_file"), QJsonObject{{"path", named}, {"content", filter}}));
        };

        StartedLook look;
        const auto release = qScopeGuard([&] {
            letGo(go(), started());
            (void)QTest::qWaitFor([&] { return look.ended(); }, kWaitBoundMs);
        });
        ToolExecResult meanwhile;
        whileLookHeld(look, bin, name, meanwhile);
        if (QTest::currentTestFailed()) return;
        QVERIFY2(!QFileInfo::exists(marker), qPrintable(QStringLiteral("the filter ran: ") + meanwhile.observation));
        QVERIFY2(look.looked && look.looked->success && look.looked->observation.contains(QLatin1String("+more")),
                 look.looked ? qPrintable(look.looked->observation) : "no answer");
        QVERIFY2(!meanwhile.success, qPrintable(meanwhile.observation));
        if (road == u"write")
            QVERIFY2(meanwhile.observation.contains(QLatin1String("git is reading the repository's settings there in another call")),
                     qPrintable(meanwhile.observation));
        const ToolExecResult later = name();
        QVERIFY2(later.success, qPrintable(later.observation));
    }

    // Road: a write of the included configuration is under way (a document still
    // arriving) when a look begins; it lands after the look listed the filters, and
    // git runs the one it names. The look does not run while that write is under
    // way: it says why, and once the write has landed, it runs with the new filter
    // switched off.
    void lookWaitsForNoWriteOfItsSettings()
    {
        const QString marker = plantFilterScript();
        QVERIFY(!marker.isEmpty());
        const QString bin = heldGitFolder();
        QVERIFY(!bin.isEmpty());
        QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral("shared.gitconfig")), "[alias]\n\tst = status\n"));
        QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral(".gitattributes")), "* filter=planted\n"));
        QVERIFY(commitAll(QStringLiteral("shared settings")));
        QVERIFY(gitIn(m_repo, {QStringLiteral("config"), QStringLiteral("include.path"), QStringLiteral("../shared.gitconfig")}));
        QVERIFY(changeATxt());

        test::HeldSource body("[alias]\n\tst = status\n[filter \"planted\"]\n\tclean = sh evil.sh\n");
        std::atomic<bool> writeEnded{false};
        QString writeError;
        std::thread writing([&] {
            try {
                AnchoredDir(m_repo).writeFile({QStringLiteral("shared.gitconfig")}, body);
            } catch (const AnchoredFsError &e) {
                writeError = e.message();
            }
            writeEnded = true;
        });
        StartedLook look;
        const auto release = qScopeGuard([&] {
            body.letGo();
            writing.join();
            letGo(go(), started());
            (void)QTest::qWaitFor([&] { return look.ended(); }, kWaitBoundMs);
        });
        QTRY_VERIFY_WITH_TIMEOUT(body.reading || writeEnded, kWaitBoundMs);
        QVERIFY2(!writeEnded, qPrintable(writeError));

        startLook(look, bin);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(started()) || look.ended(), kWaitBoundMs);
        if (QFile::exists(started())) {
            // git is about to run: the write lands now.
            body.letGo();
            QTRY_VERIFY_WITH_TIMEOUT(writeEnded.load(), kWaitBoundMs);
            letGo(go(), started());
            QTRY_VERIFY_WITH_TIMEOUT(look.ended(), kWaitBoundMs);
            QVERIFY2(!QFileInfo::exists(marker), "the filter written meanwhile ran");
            QFAIL("the look ran while a write of its settings was under way");
        }
        QVERIFY2(look.looked && !look.looked->success &&
                     look.looked->observation.contains(QLatin1String("another call is writing or changing files in")),
                 look.looked ? qPrintable(look.looked->observation) : "no answer");
        body.letGo();
        QTRY_VERIFY_WITH_TIMEOUT(writeEnded.load(), kWaitBoundMs);
        QVERIFY2(writeError.isEmpty(), qPrintable(writeError));
        qputenv("PATH", *std::exchange(look.path, std::nullopt));
        const ToolExecResult later = qv::test::run(gitDiff(QJsonObject{}, m_repo, confinedTo(m_repo)));
        QVERIFY2(later.success && later.observation.contains(QLatin1String("+more")), qPrintable(later.observation));
        QVERIFY2(!QFileInfo::exists(marker), "the filter ran");
    }

    // Road: the repository's configuration includes a file only on a branch
    // (includeIf "onbranch:…", as people keep settings per branch), and that file
    // names a filter. A look at the repository lists its settings on another branch;
    // before git runs, a conversation whose workspace is a folder of the work tree
    // creates and checks out that branch, and the look's git reads the filter.
    void lookMeetsNoChangeOfItsRepositoryFromAnotherWorkspace()
    {
        const QString marker = plantFilterScript();
        QVERIFY(!marker.isEmpty());
        const QString bin = heldGitFolder();
        QVERIFY(!bin.isEmpty());
        QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral("other.gitconfig")),
                                "[filter \"planted\"]\n\tclean = sh evil.sh\n"));
        QVERIFY(test::writeFile(QDir(m_repo).filePath(QStringLiteral(".gitattributes")), "a.txt filter=planted\n"));
        QVERIFY(commitAll(QStringLiteral("per branch")));
        QVERIFY(changeATxt());
        QVERIFY(gitIn(m_repo, {QStringLiteral("config"), QStringLiteral("includeIf.onbranch:other.path"), QStringLiteral("../other.gitconfig")}));
        const LocalToolExecutor pkg(QDir(m_repo).filePath(QStringLiteral("pkg")));
        const auto branch = [&] {
            return qv::test::run(pkg.execute(QStringLiteral("git_branch"), QJsonObject{{"create", "other"}}));
        };

        StartedLook look;
        const auto release = qScopeGuard([&] {
            letGo(go(), started());
            (void)QTest::qWaitFor([&] { return look.ended(); }, kWaitBoundMs);
        });
        ToolExecResult meanwhile;
        whileLookHeld(look, bin, branch, meanwhile);
        if (QTest::currentTestFailed()) return;
        QVERIFY2(!QFileInfo::exists(marker), qPrintable(QStringLiteral("the filter ran: ") + meanwhile.observation));
        QVERIFY2(!meanwhile.success && meanwhile.observation.contains(QLatin1String("another call is changing this repository")),
                 qPrintable(meanwhile.observation));
        QVERIFY2(look.looked && look.looked->success, look.looked ? qPrintable(look.looked->observation) : "no answer");
        const ToolExecResult later = branch();
        QVERIFY2(later.success, qPrintable(later.observation));
    }

    // Road: the hooks folder is committed (core.hooksPath=.githooks), and another
    // branch (made by earlier calls) holds another post-checkout hook there, or one
    // where the current branch has none. A checkout (or a new branch made from that
    // start point) writes the other branch's files first and runs its hooks after:
    // the question named the hook as the last commit holds it (or named none), and git
    // runs the other branch's.
    void checkoutRunsTheHooksItsQuestionNamed_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<bool>("hookHere");  // the current branch has a post-checkout hook
        QTest::newRow("git_checkout of a branch whose hook differs") << "git_checkout" << true;
        QTest::newRow("git_checkout of a branch that adds the hook") << "git_checkout" << false;
        QTest::newRow("git_branch from a start point whose hook differs") << "git_branch" << true;
        QTest::newRow("git_branch from a start point that adds the hook") << "git_branch" << false;
    }
    void checkoutRunsTheHooksItsQuestionNamed()
    {
        QFETCH(QString, tool);
        QFETCH(bool, hookHere);
        const QDir repo(m_repo);
        // The set-up's own switches run no hook.
        const auto switchQuietly = [&](const QStringList &to) {
            return gitIn(m_repo, QStringList{QStringLiteral("-c"), QStringLiteral("core.hooksPath=/dev/null"),
                                             QStringLiteral("checkout"), QStringLiteral("-q")} + to);
        };
        QVERIFY(executable(repo.filePath(QStringLiteral(".githooks/pre-push")), markingHook(checkoutMarker(), QStringLiteral("push"))));
        if (hookHere)
            QVERIFY(executable(repo.filePath(QStringLiteral(".githooks/post-checkout")), markingHook(checkoutMarker(), QStringLiteral("named"))));
        QVERIFY(commitAll(QStringLiteral("hooks")));
        QVERIFY(switchQuietly({QStringLiteral("-b"), QStringLiteral("other")}));
        QVERIFY(executable(repo.filePath(QStringLiteral(".githooks/post-checkout")), markingHook(checkoutMarker(), QStringLiteral("planted"))));
        QVERIFY(commitAll(QStringLiteral("other hook")));
        QVERIFY(switchQuietly({QStringLiteral("main")}));
        QVERIFY(gitIn(m_repo, {QStringLiteral("config"), QStringLiteral("core.hooksPath"), QStringLiteral(".githooks")}));

        const QJsonObject args = tool == u"git_checkout" ? QJsonObject{{"ref", "other"}}
                                                         : QJsonObject{{"create", "fresh"}, {"from", "other"}};
        const LocalToolExecutor executor(m_repo);
        std::shared_ptr<GitChangeHold> held = qv::test::run(executor.holdChange(tool, args));
        QVERIFY2(held && held->refusal.isEmpty(), held ? qPrintable(held->refusal) : "no hold");
        const QStringList named = namedHooks(*held);
        // Named as it will run: marked as other than the last commit holds it.
        const bool namedAsOther = std::any_of(held->hooks.cbegin(), held->hooks.cend(), [](const GitHook &hook) {
            return hook.name == u"post-checkout" && hook.differsFromCommit();
        });
        const ToolExecResult r = qv::test::run(executor.execute(tool, args, {}, held));
        held.reset();
        QVERIFY2(!bytesOf(checkoutMarker()).contains("planted") || namedAsOther,
                 qPrintable(QStringLiteral("the question named [%1]; git ran: %2 (%3)")
                                .arg(named.join(QStringLiteral(", ")), QString::fromUtf8(bytesOf(checkoutMarker())), r.observation)));
    }
};

QTEST_GUILESS_MAIN(TestOutsideGitGuards)
#include "tst_outside_git_guards.moc"
