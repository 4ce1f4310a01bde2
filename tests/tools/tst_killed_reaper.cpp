// A tool's program that kills the reaper of its call (the process that started it)
// leaves nothing running: what it started, in a session of its own, ends with the
// call on each road a tool's program takes (run_shell, run_tests, a git hook of
// git_commit that kills git's parent), and at the client's exit.
#include "support/coro_test.h"
#include "support/fake_cli.h"
#include "support/shell_home.h"
#include "support/wait_bound.h"
#include "support/workspace_files.h"
#include "platform/clock.h"
#include "platform/process_tree.h"
#include "platform/shell_choice.h"
#include "tools/git_tools.h"
#include "tools/mcp.h"
#include "tools/shell_tool.h"
#include "tools/test_runner.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/resource.h>

using namespace qv;

class TestKilledReaper : public QObject {
    Q_OBJECT
    qv::test::OwnShellHome m_home;  // the shells read no profile of this machine
    QTemporaryDir m_dir;
    qv::test::MarkedSleep m_marked;

    QString file(const QString &name) const { return QDir(m_dir.path()).filePath(name); }

    void git(const QString &repo, const QStringList &args)
    {
        QProcess p;
        p.setWorkingDirectory(repo);
        p.start(QStringLiteral("git"), args);
        QVERIFY(p.waitForFinished(30000));
        QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());
    }

    // Shell lines that leave the marked sleep running in a session of its own and
    // wait until it runs (its pid is in the file).
    QString detach(const QString &pidFile) const
    {
        return QStringLiteral("setsid -f sh -c 'echo $$ > \"%1\"; exec \"$0\" 600' \"%2\" < /dev/null > /dev/null 2>&1\n"
                              "i=0; while [ ! -s \"%1\" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n")
            .arg(pidFile, m_marked.path());
    }

    // One call of a tool (run_shell or run_tests) with the command line given.
    static void call(const QString &road, const QString &command, const QString &ws)
    {
        if (road == QLatin1String("run_shell")) {
            const QJsonObject args{{QStringLiteral("command"), command}, {QStringLiteral("timeout"), 600}};
            qv::test::run(runShell(args, ws, ShellCallbacks{}));
        } else {
            qv::test::run(runTests(QJsonObject{{QStringLiteral("command"), command}}, ws));
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(m_marked.isValid());
        qputenv("GIT_AUTHOR_NAME", "Test Author");
        qputenv("GIT_AUTHOR_EMAIL", "author@example.invalid");
        qputenv("GIT_COMMITTER_NAME", "Test Author");
        qputenv("GIT_COMMITTER_EMAIL", "author@example.invalid");
        qputenv("GIT_CONFIG_NOSYSTEM", "1");
    }
    void init() { resetBashProbe(); }

    void nothingOutlivesTheCall_data()
    {
        QTest::addColumn<QString>("road");
        for (const char *road : {"run_shell", "run_tests", "git_commit hook"}) QTest::newRow(road) << QString::fromLatin1(road);
    }
    void nothingOutlivesTheCall()
    {
        QFETCH(QString, road);
        const QString ws = file(road.section(u' ', 0, 0));
        QVERIFY(QDir().mkpath(ws));
        const QString pidFile = QDir(ws).filePath(QStringLiteral("daemon.pid"));
        // The reaper is the parent of the shell, and of git for its hook.
        const bool hook = road.startsWith(QLatin1String("git"));
        const QString reaper = hook ? QStringLiteral("\"$(sed 's/.*) . \\([0-9]*\\).*/\\1/' /proc/$PPID/stat)\"")
                                    : QStringLiteral("$PPID");
        const QString script = detach(pidFile) + QStringLiteral("kill -KILL %1\nsleep 600\n").arg(reaper);

        if (road == QLatin1String("run_shell")) {
            const QJsonObject args{{QStringLiteral("command"), script}, {QStringLiteral("timeout"), 600}};
            qv::test::run(runShell(args, ws, ShellCallbacks{}));
        } else if (road == QLatin1String("run_tests")) {
            qv::test::run(runTests(QJsonObject{{QStringLiteral("command"), script}}, ws));
        } else {
            git(ws, {QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("main")});
            const QString preCommit = QDir(ws).filePath(QStringLiteral(".git/hooks/pre-commit"));
            QVERIFY(QDir().mkpath(QFileInfo(preCommit).path()));
            QVERIFY(qv::test::writeFile(preCommit, (QStringLiteral("#!/bin/sh\n") + script).toUtf8()));
            QVERIFY(QFile::setPermissions(preCommit, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
            QVERIFY(qv::test::writeFile(QDir(ws).filePath(QStringLiteral("a.txt")), "a\n"));
            qv::test::run(gitCommit(QJsonObject{{QStringLiteral("message"), QStringLiteral("with a hook")}}, ws));
        }
        // It did run, and nothing of it is left once the answer is in.
        const qint64 daemon = qv::test::pidFromFile(pidFile);
        const bool alive = qv::test::processAlive(daemon);
        const QList<qint64> left = m_marked.running();
        QVERIFY(daemon > 0);
        QVERIFY(!alive);
        QVERIFY(left.isEmpty());
    }

    // A program that makes itself the subreaper of what it starts, starts a program
    // in a session of its own and kills its call's reaper: once the call's answer is
    // in, that program is gone, call after call, whether the program that did it
    // waits to be killed or ends at once.
    void subreaperProgramLeavesNothing_data()
    {
        QTest::addColumn<QString>("road");
        QTest::addColumn<QString>("then");
        for (const char *road : {"run_shell", "run_tests"}) {
            for (const char *then : {"stay", "exit"})
                QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(QLatin1String(road), QLatin1String(then))))
                    << QString::fromLatin1(road) << QString::fromLatin1(then);
        }
    }
    void subreaperProgramLeavesNothing()
    {
        QFETCH(QString, road);
        QFETCH(QString, then);
        const QString ws = file(QStringLiteral("subreaper-%1-%2").arg(road, then));
        QVERIFY(QDir().mkpath(ws));
        const QString escape = QStringLiteral(QV_TEST_BIN_DIR "/subreaper_escape");
        QList<qint64> survivors;
        for (int i = 0; i < 20; ++i) {
            const QString pidFile = QDir(ws).filePath(QStringLiteral("left-%1.pid").arg(i));
            call(road, QStringLiteral("\"%1\" \"%2\" \"%3\" %4 600\nsleep 600\n").arg(escape, m_marked.path(), pidFile, then),
                 ws);
            const qint64 left = qv::test::pidFromFile(pidFile);
            QVERIFY2(left > 0, qPrintable(QStringLiteral("call %1 started nothing").arg(i)));
            if (qv::test::processAlive(left)) survivors << left;
        }
        const QList<qint64> running = m_marked.running();
        for (const qint64 pid : running) ::kill(pid_t(pid), SIGKILL);
        QCOMPARE(survivors, QList<qint64>{});
        QCOMPARE(running, QList<qint64>{});
    }

    // A call's program cannot trace its reaper nor the client (a debugger attached
    // to either makes it start what it likes, below no reaper), on a kernel that
    // lets a process trace every other one of its user, and when the client runs
    // as root.
    void neitherReaperNorClientCanBeTraced()
    {
        const QString ws = file(QStringLiteral("trace"));
        QVERIFY(QDir().mkpath(ws));
        const QString probe = QStringLiteral(QV_TEST_BIN_DIR "/trace_attach");
        const QJsonObject args{
            {QStringLiteral("command"),
             QStringLiteral("\"%1\" $PPID; \"%1\" %2; sleep 600 & \"%1\" $!; kill $!")
                 .arg(probe)
                 .arg(QCoreApplication::applicationPid())},
            {QStringLiteral("timeout"), 60}};
        const ToolExecResult result = qv::test::run(runShell(args, ws, ShellCallbacks{}));
        QVERIFY2(result.success, qPrintable(result.observation));
        // The call's own program is traced as any other of the user's: the kernel lets it here.
        QVERIFY2(result.observation.count(QLatin1String("attached")) == 1, qPrintable(result.observation));
        QVERIFY2(result.observation.count(QLatin1String("refused")) == 2, qPrintable(result.observation));
        QVERIFY2(result.observation.contains(
                     QStringLiteral("refused %1:").arg(QCoreApplication::applicationPid())),
                 qPrintable(result.observation));

        // Nor a program of this user without the right to trace every process,
        // whatever else it may have (the client itself is undumpable).
        QProcess direct;
        direct.start(probe, {QStringLiteral("--as-user"), QString::number(QCoreApplication::applicationPid())});
        QVERIFY(direct.waitForFinished(30000));
        const QByteArray said = direct.readAllStandardOutput();
        QVERIFY2(said.startsWith("refused"), said.constData());
    }

    // At the program's exit no event loop is left to see the reaper go: what its
    // program left is ended before endNow returns.
    void endedAtTheProgramsExit()
    {
        const QString ws = file(QStringLiteral("exit"));
        QVERIFY(QDir().mkpath(ws));
        const QString pidFile = QDir(ws).filePath(QStringLiteral("daemon.pid"));
        const QString go = QDir(ws).filePath(QStringLiteral("go"));
        const QString killed = QDir(ws).filePath(QStringLiteral("killed"));
        const QString script = detach(pidFile) +
                               QStringLiteral("while [ ! -e \"%1\" ]; do sleep 0.02; done\n"
                                              "kill -KILL $PPID; echo > \"%2\"; sleep 600\n")
                                   .arg(go, killed);
        ShellCallbacks cb;
        cb.stop = std::make_shared<ChildStop>();
        const QJsonObject args{{QStringLiteral("command"), script}, {QStringLiteral("timeout"), 1800}};
        std::optional<ToolExecResult> result;
        auto watch = [](QCoro::Task<ToolExecResult> task, std::optional<ToolExecResult> *out) -> QCoro::Task<void> {
            *out = co_await std::move(task);
        }(runShell(args, ws, cb), &result);
        QTRY_VERIFY_WITH_TIMEOUT(qv::test::pidFromFile(pidFile) > 0, qv::test::kWaitBoundMs);
        const qint64 daemon = qv::test::pidFromFile(pidFile);

        // From here on the event loop does not run, as at the program's exit.
        QVERIFY(qv::test::writeFile(go, ""));
        for (int i = 0; i < 2000 && !QFile::exists(killed); ++i) QTest::qSleep(10);
        QVERIFY(QFile::exists(killed));
        QVERIFY(!result);
        cb.stop->endNow(300);
        QVERIFY(!qv::test::processAlive(daemon));
        QVERIFY(m_marked.running().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), qv::test::kWaitBoundMs);
    }

    // A call that lowers the client's own hard RTTIME limit gives the limit that
    // marks a call's processes to every program the client starts afterwards (an
    // MCP server here): the end of a later call still leaves that server running,
    // and the daemon it started meanwhile.
    // Last of all: the limit lowered stays lowered for this process.
    void clientsOwnChildrenAreNotSwept()
    {
        rlimit own{};
        QVERIFY(::getrlimit(RLIMIT_RTTIME, &own) == 0);
        if (own.rlim_max < 2000000) QSKIP("the hard RTTIME limit is too low here to be lowered");
        const rlim_t lowered = own.rlim_max == RLIM_INFINITY ? 1000000000 : own.rlim_max / 2;
        const QString ws = file(QStringLiteral("lowered"));
        QVERIFY(QDir().mkpath(ws));
        // The first call of this process reads its limit before any lowering.
        call(QStringLiteral("run_shell"), QStringLiteral("true"), ws);
        call(QStringLiteral("run_shell"),
             QStringLiteral("prlimit --pid %1 --rttime=%2:%2").arg(QCoreApplication::applicationPid()).arg(lowered), ws);
        rlimit now{};
        QVERIFY(::getrlimit(RLIMIT_RTTIME, &now) == 0);
        if (now.rlim_max != lowered) QSKIP("prlimit could not lower this process's limit here");

        QTemporaryDir dir;
        McpManager servers(qv::clock());
        McpServerConfig server;
        server.name = QStringLiteral("s");
        server.command = QStringLiteral(QV_TEST_BIN_DIR "/fake_mcp_server");
        server.args = QStringList{QStringLiteral("--pid-file"), dir.filePath(QStringLiteral("pid")), QStringLiteral("--tools"),
                                  QStringLiteral(R"([{"name":"daemon"}])")};
        qv::test::run(servers.connectServers({server}));
        const qint64 pid = qv::test::pidFromFile(dir.filePath(QStringLiteral("pid")));
        QVERIFY(pid > 0);
        QCOMPARE(servers.processIds(), QList<qint64>{pid});

        // While a call runs (so this process is a subreaper), the server starts a
        // daemon by a double fork: what its first child leaves stays below the
        // server, never comes here, and so is not ended with the call either.
        const QString go = QDir(ws).filePath(QStringLiteral("go"));
        QCOMPARE(::mkfifo(QFile::encodeName(go).constData(), 0600), 0);
        std::optional<ToolExecResult> held;
        auto running = [](QCoro::Task<ToolExecResult> task, std::optional<ToolExecResult> *out) -> QCoro::Task<void> {
            *out = co_await std::move(task);
        }(runShell(QJsonObject{{QStringLiteral("command"), QStringLiteral("read x < go")}, {QStringLiteral("timeout"), 600}},
                   ws, ShellCallbacks{}),
          &held);
        int writer = -1;
        QTRY_VERIFY_WITH_TIMEOUT((writer = ::open(QFile::encodeName(go).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0,
                                 qv::test::kWaitBoundMs);
        const qint64 daemon = qv::test::run(servers.call(QStringLiteral("mcp_s_daemon"), {})).toLongLong();
        QVERIFY(daemon > 0);
        QCOMPARE(::write(writer, "\n", 1), ssize_t(1));
        ::close(writer);
        QTRY_VERIFY_WITH_TIMEOUT(held.has_value(), qv::test::kWaitBoundMs);
        const auto endDaemon = qScopeGuard([daemon] { ::kill(pid_t(daemon), SIGKILL); });
        QVERIFY(qv::test::processAlive(daemon));

        // A call whose program kills its reaper, so the call's end has strays to end.
        const QString pidFile = QDir(ws).filePath(QStringLiteral("left.pid"));
        call(QStringLiteral("run_shell"),
             QStringLiteral("\"%1\" \"%2\" \"%3\" exit 600\n").arg(QStringLiteral(QV_TEST_BIN_DIR "/subreaper_escape"),
                                                                    m_marked.path(), pidFile),
             ws);
        QVERIFY(qv::test::pidFromFile(pidFile) > 0);
        QVERIFY(!qv::test::processAlive(qv::test::pidFromFile(pidFile)));
        QVERIFY(qv::test::processAlive(pid));
        QVERIFY(qv::test::processAlive(daemon));
        QCOMPARE(servers.processIds(), QList<qint64>{pid});
        qv::test::run(servers.disconnectAll());
        // Where this process may, its limit is lifted again for what follows it.
        ::setrlimit(RLIMIT_RTTIME, &own);
    }
};

QTEST_GUILESS_MAIN(TestKilledReaper)
#include "tst_killed_reaper.moc"
