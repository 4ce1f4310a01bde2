// A tool's program that kills the reaper of its call (the process that started it)
// leaves nothing running: what it started, in a session of its own, ends with the
// call on each road a tool's program takes (run_shell, run_tests, a git hook of
// git_commit that kills git's parent), and at the client's exit.
#include "support/coro_test.h"
#include "support/fake_cli.h"
#include "support/shell_home.h"
#include "support/wait_bound.h"
#include "support/workspace_files.h"
#include "platform/process_tree.h"
#include "platform/shell_choice.h"
#include "tools/git_tools.h"
#include "tools/shell_tool.h"
#include "tools/test_runner.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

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
};

QTEST_GUILESS_MAIN(TestKilledReaper)
#include "tst_killed_reaper.moc"
