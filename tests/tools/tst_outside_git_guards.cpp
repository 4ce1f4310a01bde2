// What a git change and the tools around it promise, tried from outside: the
// change's lock against writes already under way, the hooks a commit runs while it
// runs, and the configuration it reads around its workspace.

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
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qv;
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
    QString go() const { return m_repo + QStringLiteral("-hook-go"); }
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
};

QTEST_GUILESS_MAIN(TestOutsideGitGuards)
#include "tst_outside_git_guards.moc"
