#include "platform/process_tree.h"
#include "platform/run_program.h"
#include "support/coro_test.h"
#include "support/fake_cli.h"
#include "support/virtual_clock.h"
#include "support/wait_bound.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>

using namespace qv;

class TestRunProgram : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void outcomes_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("started");
        QTest::addColumn<bool>("finished");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("stdOut");
        const QString sh = QStringLiteral("sh");
        QTest::newRow("exit code kept") << sh << QStringList{"-c", "exit 3"} << true << true << 3 << QByteArray();
        QTest::newRow("standard error dropped")
            << sh << QStringList{"-c", "echo out; echo err >&2"} << true << true << 0 << QByteArray("out\n");
        QTest::newRow("standard input is empty")
            << sh << QStringList{"-c", "cat; echo done"} << true << true << 0 << QByteArray("done\n");
        QTest::newRow("crash") << sh << QStringList{"-c", "kill -9 $$"} << true << false << -1 << QByteArray();
        QTest::newRow("missing path") << "/nonexistent/quorvane-probe" << QStringList{} << false << false << -1
                                      << QByteArray();
        QTest::newRow("a file that is not a program") << "/etc/passwd" << QStringList{} << false << false << -1
                                                      << QByteArray();
        QTest::newRow("bare name not on PATH")
            << "quorvane-no-such-program" << QStringList{} << false << false << -1 << QByteArray();
    }
    void outcomes()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, args);
        QFETCH(bool, started);
        QFETCH(bool, finished);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, stdOut);
        const ProgramOutput out = test::run(runProgram(program, args, 20'000));
        QCOMPARE(out.started, started);
        QCOMPARE(out.finished, finished);
        QCOMPARE(out.exitCode, exitCode);
        QCOMPARE(out.stdOut, stdOut);
        QCOMPARE(out.ok(), started && finished && exitCode == 0);
    }

    // Reading stops once the caller has enough: an endless output ends there,
    // a short one runs to its end as without the test.
    void stopsOnceTheOutputIsEnough_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("stopped");
        QTest::newRow("endless output") << "yes" << true;
        QTest::newRow("ends before it is enough") << "echo short; exit 4" << false;
    }
    void stopsOnceTheOutputIsEnough()
    {
        QFETCH(QString, script);
        QFETCH(bool, stopped);
        qint64 seen = 0;
        const auto enough = [&seen](QByteArrayView chunk) {
            seen += chunk.size();
            return seen >= 100'000;
        };
        const ProgramOutput out = test::run(runProgram(QStringLiteral("sh"), {QStringLiteral("-c"), script}, 0, {}, enough));
        QVERIFY(out.started);
        QCOMPARE(out.stoppedEarly, stopped);
        QCOMPARE(out.finished, !stopped);
        QCOMPARE(qint64(out.stdOut.size()), seen);  // nothing kept after it was enough
        if (stopped) {
            QVERIFY(out.stdOut.size() >= 100'000);
            QVERIFY(out.stdOut.startsWith("y\ny\n"));
        } else {
            QCOMPARE(out.stdOut, QByteArray("short\n"));
            QCOMPARE(out.exitCode, 4);
        }
    }

    // Run to its end, the program would finish (after 30 s); stopped at the limit it does not.
    void limitKillsOutright()
    {
        const ProgramOutput out = test::run(runProgram("sh", {"-c", "echo early; trap '' TERM; sleep 30"}, 300));
        QVERIFY(out.started);
        QVERIFY(!out.finished);
        QVERIFY(!out.ranToEnd());
        QCOMPARE(out.exitCode, -1);
    }

    // The client's waits may read a virtual clock (a test's), which moves only when
    // something sleeps on it; a program runs in real time, and its limit holds in
    // real time: a probe that never ends does not hold its caller for ever.
    void limitHoldsWhateverTheClientsClock()
    {
        test::ScopedVirtualClock virtualClock;
        auto task = runProgram("sh", {"-c", "trap '' TERM; sleep 600"}, 300);
        QTRY_VERIFY_WITH_TIMEOUT(task.isReady(), test::kWaitBoundMs);
        const ProgramOutput out = test::run(std::move(task));
        QVERIFY(out.started);
        QVERIFY(!out.finished);
    }

    // The loop is held (a loaded machine, a slow clipboard owner) past the runner's
    // waits, so a child's start or end and the end of a wait reach the loop in one
    // pass: nothing of the finished wait may be touched afterwards.
    void loopHeldPastTheWaits_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("holdMs");
        QTest::newRow("held while starting") << QStringLiteral("echo ok") << 120;
        QTest::newRow("held while ending") << QStringLiteral("sleep 0.1; echo ok") << 400;
    }
    void loopHeldPastTheWaits()
    {
        QFETCH(QString, script);
        QFETCH(int, holdMs);
        for (int round = 0; round < 8; ++round) {
            auto task = runProgram("sh", {"-c", script}, 20'000);
            QThread::msleep(holdMs);
            const ProgramOutput out = test::run(std::move(task));
            QVERIFY(out.ok());
            QCOMPARE(out.stdOut, QByteArray("ok\n"));
            // What is still queued is delivered now.
            QTest::qWait(20);
        }
    }

    // A descendant that leaves the program's session and drops its environment is
    // ended (and waited for) before the call comes back, whatever the names of the
    // programs hold (spaces and parentheses).
    void unmarkedDescendantEndsWithTheCall()
    {
#ifndef Q_OS_LINUX
        QSKIP("the process table is read on Linux");
#else
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // A process is named after its program (a script's after the script).
        const QString script = dir.filePath(QStringLiteral("a) 1 2 (b"));
        const QString sleeper = dir.filePath(QStringLiteral("s) 1 2 (x"));
        const QString sleep = QStandardPaths::findExecutable(QStringLiteral("sleep"));
        QVERIFY(!sleep.isEmpty());
        QVERIFY(QFile::copy(sleep, sleeper));
        QFile file(script);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n"
                   "env -i setsid \"$2\" 100 </dev/null >/dev/null 2>&1 &\n"
                   "echo $! > \"$1\"\n"
                   "sleep 1\n");
        file.close();
        QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QString pidFile = dir.filePath(QStringLiteral("daemon.pid"));
        ChildSpec spec;
        spec.program = script;
        spec.arguments = QStringList{pidFile, sleeper};
        spec.budgetMs = 20'000;
        const ChildOutcome out = test::run(runChild(spec));
        QCOMPARE(int(out.end), int(ChildOutcome::End::Exited));
        QCOMPARE(out.exitCode, 0);
        const qint64 daemon = test::pidFromFile(pidFile);
        QVERIFY(daemon > 0);
        // Ended (and waited for) before the call came back.
        const bool alive = test::processAlive(daemon);
        if (alive) ::kill(pid_t(daemon), SIGKILL);
        QVERIFY(!alive);
#endif
    }

    // The program kills the reaper that started it: what it left comes to this
    // process, which ends it before the call comes back, however deep it lies and
    // whatever the program did to its mark.
    void reaperKilledByItsProgram_data()
    {
        // sh lines; "$3" is a script that leaves the marked sleep ("$2") below a chain
        // of as many sessions as its first argument says, writing its pid to "$1".
        QTest::addColumn<QString>("detach");
        const QString chain = QStringLiteral("setsid -f sh \"$3\" %1 \"$1\" \"$2\" < /dev/null > /dev/null 2>&1");
        QTest::newRow("a session of its own") << chain.arg(0);
        // Each round of ending hands the next process down to this one.
        QTest::newRow("below a chain of sessions") << chain.arg(3);
        QTest::newRow("its mark lowered") << QStringLiteral("prlimit --pid $$ --rttime=1000:1000; ") + chain.arg(0);
        // The limit of this process, the reaper's parent, lowered to nothing (last:
        // it stays so for the rest of this process).
        QTest::newRow("the client's own limit lowered")
            << QStringLiteral("prlimit --pid \"$(sed 's/.*) . \\([0-9]*\\).*/\\1/' /proc/$PPID/stat)\" --rttime=0:0 || exit 9; ") +
                   chain.arg(0);
    }
    void reaperKilledByItsProgram()
    {
#ifndef Q_OS_LINUX
        QSKIP("the reaper is Linux's");
#else
        QFETCH(QString, detach);
        test::MarkedSleep marked;
        QVERIFY(marked.isValid());
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString pidFile = dir.filePath(QStringLiteral("daemon.pid"));
        const QString chain = dir.filePath(QStringLiteral("chain.sh"));
        QFile script(chain);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("if [ \"$1\" -gt 0 ]; then setsid sh \"$0\" $(($1 - 1)) \"$2\" \"$3\" & wait\n"
                     "else echo $$ > \"$2\"; exec \"$3\" 600; fi\n");
        script.close();
        ChildSpec spec;
        spec.program = QStringLiteral("sh");
        spec.arguments = QStringList{
            QStringLiteral("-c"),
            detach + QStringLiteral("\ni=0; while [ ! -s \"$1\" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n"
                                    "kill -KILL $PPID; sleep 600"),
            QStringLiteral("sh"), pidFile, marked.path(), chain};
        spec.budgetMs = 120'000;
        const ChildOutcome out = test::run(runChild(spec));
        QCOMPARE(int(out.end), int(ChildOutcome::End::Exited));
        QVERIFY(out.crashed);  // the reaper, killed
        const qint64 daemon = test::pidFromFile(pidFile);
        QVERIFY(daemon > 0);
        // Ended (and waited for) before the call came back.
        QVERIFY(!test::processAlive(daemon));
        QVERIFY(marked.running().isEmpty());
#endif
    }

    void runsInTheGivenFolder()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString real = QFileInfo(dir.path()).canonicalFilePath();
        const ProgramOutput out = test::run(runProgram("sh", {"-c", "pwd -P"}, 20'000, dir.path()));
        QVERIFY(out.ok());
        QCOMPARE(QString::fromLocal8Bit(out.stdOut).trimmed(), real);
        const ProgramOutput gone = test::run(runProgram("sh", {"-c", "pwd"}, 20'000, dir.filePath("missing")));
        QVERIFY(!gone.started);
    }
};

QTEST_GUILESS_MAIN(TestRunProgram)
#include "tst_run_program.moc"
