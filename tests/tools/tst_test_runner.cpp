/*
 * Checks how a folder's marker entries select a test command, how output and exit code become a
 * summary line, and how a real shell run is captured, cut, timed out and cleaned up. The detection
 * and summary tables call their functions directly, while the other tests go through runTests,
 * mostly by way of the helper run(). That helper works in one workspace folder that lives as long
 * as the test object, so a file written by one row is still there for the next.
 */
#include "support/coro_test.h"
#include "support/fake_cli.h"
#include "support/shell_home.h"
#include "platform/shell_choice.h"
#include "support/wait_bound.h"
#include "tools/test_runner.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace qv;
using qv::test::kWaitBoundMs;

class TestTestRunner : public QObject {
    Q_OBJECT
    qv::test::OwnShellHome m_home;  // the shells read no profile of this machine
    // Working folder of each command started through run(): what a command writes to a relative
    // path such as child.pid is found here.
    QTemporaryDir m_ws;
    qv::test::MarkedSleep m_marked;

    ToolExecResult run(const QJsonObject &args, TestRunnerLimits limits = {})
    {
        // Overwrites whatever grace the caller set, so only the other limits, such as budgetMs,
        // get through. The parameter is a copy and the caller's object stays as it was.
        limits.killGraceMs = 300;
        return qv::test::run(runTests(args, m_ws.path(), limits));
    }

private Q_SLOTS:
    // Qt Test calls init() before each data row too, not just once per test function, so no row
    // starts with the probe state of the row before.
    void init() { resetBashProbe(); }

    // Rows with two markers fix the precedence: package.json wins over Cargo.toml, pyproject.toml
    // over go.mod, and go.mod over Cargo.toml. An empty command means that nothing was detected.
    void detection_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QStringList>("folders");
        QTest::addColumn<QString>("command");
        QTest::newRow("none") << QStringList{} << QStringList{} << QString();
        QTest::newRow("package.json first") << QStringList{"Cargo.toml", "package.json"} << QStringList{}
                                            << "npm test --silent";
        QTest::newRow("pyproject") << QStringList{"pyproject.toml", "go.mod"} << QStringList{} << "pytest -q";
        QTest::newRow("pytest.ini") << QStringList{"pytest.ini"} << QStringList{} << "pytest -q";
        QTest::newRow("tests folder only") << QStringList{} << QStringList{"tests"} << "pytest -q";
        QTest::newRow("go") << QStringList{"go.mod", "Cargo.toml"} << QStringList{} << "go test ./...";
        QTest::newRow("cargo") << QStringList{"Cargo.toml"} << QStringList{} << "cargo test";
        // Only the name of the entry counts, not whether it is a file or a folder.
        QTest::newRow("a folder named package.json counts") << QStringList{} << QStringList{"package.json"}
                                                            << "npm test --silent";
        // Near misses: a file named test and a folder named spec select nothing, although a folder
        // named tests does.
        QTest::newRow("other names") << QStringList{"Makefile", "test"} << QStringList{"spec"} << QString();
    }
    void detection()
    {
        QFETCH(QStringList, files);
        QFETCH(QStringList, folders);
        QFETCH(QString, command);
        QTemporaryDir dir;
        for (const QString &f : files) {
            QFile file(QDir(dir.path()).filePath(f));
            // Opening for writing is enough to create the file. It stays empty, so detection
            // cannot depend on what a marker contains.
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        for (const QString &f : folders) QVERIFY(QDir(dir.path()).mkdir(f));
        QCOMPARE(detectTestCommand(dir.path()), command);
    }

    void danglingLinkCountsAsMarker()
    {
        QTemporaryDir dir;
        // The link's target does not exist, so a check that follows links, as QFile::exists does,
        // would report no marker here. Detection has to see the directory entry itself.
        QVERIFY(QFile::link(QStringLiteral("/nonexistent/go.mod"), QDir(dir.path()).filePath(QStringLiteral("go.mod"))));
        QCOMPARE(detectTestCommand(dir.path()), QStringLiteral("go test ./..."));
    }

    void summary_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("summary");
        QTest::newRow("failed and passed") << "running\n3 failed, 10 passed in 2s\n" << 1
                                           << "TESTS: 3 failed, 10 passed (exit 1)";
        // Counts keep the order of the output, and a zero count is still listed. "0 ignored" is
        // dropped because the word is not among those counted.
        QTest::newRow("ignored is no count word") << "test result: ok. 5 passed; 0 failed; 0 ignored" << 0
                                                  << "TESTS: 5 passed, 0 failed (exit 0)";
        QTest::newRow("errors under error") << "1 passed, 2 errors" << 1 << "TESTS: 1 passed, 2 error (exit 1)";
        QTest::newRow("upper case") << "7 PASSED" << 0 << "TESTS: 7 passed (exit 0)";
        // The search goes back over lines without counts: the blank line and "Done." are passed by
        // until "4 passed, 1 skipped" is reached.
        QTest::newRow("earlier line found") << "4 passed, 1 skipped\nDone.\n\n" << 0
                                            << "TESTS: 4 passed, 1 skipped (exit 0)";
        // Counts are not added up over lines, so the earlier "9 failed" leaves no trace in the
        // summary.
        QTest::newRow("only the last matching line") << "9 failed\n2 passed\n" << 0 << "TESTS: 2 passed (exit 0)";
        // The second "failed" replaces the number 1 with 5 but keeps the place of the first, ahead
        // of "2 passed".
        QTest::newRow("a word twice keeps first place and last number") << "1 failed, 2 passed, 5 failed" << 1
                                                                        << "TESTS: 5 failed, 2 passed (exit 1)";
        // With no counts to show, the exit code alone decides between "passed" and "FAILED".
        QTest::newRow("no counts, success") << "all good" << 0 << "TESTS: exit 0 (passed)";
        QTest::newRow("no counts, failure") << "" << 2 << "TESTS: exit 2 (FAILED)";
        QTest::newRow("whole word only") << "3 passedx" << 0 << "TESTS: exit 0 (passed)";
    }
    void summary()
    {
        QFETCH(QString, output);
        QFETCH(int, exitCode);
        QFETCH(QString, summary);
        QCOMPARE(testSummary(output, exitCode), summary);
    }

    void runsCommand()
    {
        const ToolExecResult r = run(QJsonObject{
            {QStringLiteral("command"), QStringLiteral("  echo err >&2; echo '3 failed, 10 passed'; exit 1  ")}});
        // The command writes "err" first, yet it is expected last: standard output is placed ahead
        // of standard error, after the summary and a blank line.
        QCOMPARE(r, (ToolExecResult{QStringLiteral("TESTS: 3 failed, 10 passed (exit 1)\n\n3 failed, 10 passed\nerr\n"),
                                    false}));
        const ToolExecResult ok = run(QJsonObject{{QStringLiteral("command"), QStringLiteral("echo fine")}});
        QCOMPARE(ok, (ToolExecResult{QStringLiteral("TESTS: exit 0 (passed)\n\nfine\n"), true}));
    }

    // The last stage, cat, exits with 0, so the shell's default rule would report success.
    // Expecting exit 1 makes sure that a failing test command piped into a filter still counts as
    // failed.
    void pipefail()
    {
        const ToolExecResult r = run(QJsonObject{{QStringLiteral("command"), QStringLiteral("false | cat")}});
        QCOMPARE(r, (ToolExecResult{QStringLiteral("TESTS: exit 1 (FAILED)\n\n"), false}));
    }

    void keepsTheTail()
    {
        // 16,001 characters of output: the shown part is the last 16,000 (cutting into
        // the counts line), while the summary reads the whole output.
        const ToolExecResult r = run(QJsonObject{
            {QStringLiteral("command"),
             QStringLiteral("printf '12 passed\\n'; head -c 15991 /dev/zero | tr '\\0' x")}});
        const QString prefix = QStringLiteral("TESTS: 12 passed (exit 0)\n\n");
        QVERIFY(r.observation.startsWith(prefix));
        const QString shown = r.observation.mid(prefix.size());
        QCOMPARE(shown.size(), qsizetype(16000));
        // "12 passed" and its newline are 10 characters, and 10 + 15,991 = 16,001. Dropping one
        // leaves "2 passed", while the summary above still says 12.
        QCOMPARE(shown, QStringLiteral("2 passed\n") + QString(15991, QLatin1Char('x')));
    }

    // A run that prints far more than is kept still shows its last 16,000 characters
    // (multi-byte ones too) and the counts of its last lines, on either stream.
    void keepsTheTailOfALongRun_data()
    {
        QTest::addColumn<QString>("redirect");
        QTest::newRow("standard output") << QString();
        QTest::newRow("standard error") << QStringLiteral(" >&2");
    }
    void keepsTheTailOfALongRun()
    {
        QFETCH(QString, redirect);
        const ToolExecResult r = run(QJsonObject{
            {QStringLiteral("command"),
             QStringLiteral("{ head -c 30000000 /dev/zero | tr '\\0' x; yes '\u0633\u0644\u0627\u0645' | head -n 20000; "
                            "echo '4 passed, 1 skipped'; }") + redirect}});
        const QString prefix = QStringLiteral("TESTS: 4 passed, 1 skipped (exit 0)\n\n");
        QVERIFY2(r.observation.startsWith(prefix), qPrintable(r.observation.left(200)));
        const QString tail = QStringLiteral("\u0633\u0644\u0627\u0645\n").repeated(20000) + QStringLiteral("4 passed, 1 skipped\n");
        QCOMPARE(r.observation.mid(prefix.size()), tail.right(16000));
    }

    // A command of spaces only is handled like a missing one. The first call finds the tests
    // folder and the second finds no marker, which must give an error rather than a run.
    void detectsWhenBlank()
    {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("tests")));
        // pytest is not expected here; what matters is that the detected command ran.
        const ToolExecResult r =
            qv::test::run(runTests(QJsonObject{{QStringLiteral("command"), QStringLiteral("   ")}}, dir.path()));
        QVERIFY2(r.observation.startsWith(QStringLiteral("TESTS: ")), qPrintable(r.observation));
        QTemporaryDir empty;
        QCOMPARE(qv::test::run(runTests(QJsonObject{}, empty.path())),
                 ToolExecResult::fail(QStringLiteral("ERROR: no test command given and none could be auto-detected")));
    }

    void limitEndsTheRun()
    {
        TestRunnerLimits limits;
        // Far below the 30 seconds of the sleep, so only the limit can end this run. The message
        // gives the 1000 ms as "1s".
        limits.budgetMs = 1000;
        const ToolExecResult r = run(
            QJsonObject{{QStringLiteral("command"), QStringLiteral("echo $$ > runner.pid; sleep 30")}}, limits);
        QCOMPARE(r, ToolExecResult::fail(
                        QStringLiteral("ERROR: the test command did not finish within its 1s limit and was stopped")));
    }

    // What a test command starts in the background, in its group or in a session of
    // its own, with its environment or without, ends with the run.
    void backgroundChildrenEndWithTheRun_data()
    {
        QTest::addColumn<QString>("command");
        QTest::newRow("in the background") << "sleep 100 & echo $! > child.pid; echo ok";
        // exec keeps the process id, so the number written by $$ is that of the sleep itself. The
        // loop waits up to 50 times 0.1 s for the file, or the command could end before the child
        // has recorded itself.
        QTest::newRow("a session of its own")
            << "setsid sh -c 'echo $$ > child.pid; exec sleep 100' < /dev/null > /dev/null 2>&1 & "
               "for i in $(seq 50); do [ -s child.pid ] && break; sleep 0.1; done; echo ok";
        for (const auto &[what, command] : m_marked.detachingCommands(QDir(m_ws.path()).filePath(QStringLiteral("child.pid"))))
            QTest::newRow(qPrintable(what)) << command;
    }
    void backgroundChildrenEndWithTheRun()
    {
        QFETCH(QString, command);
        // The rows share the workspace. A child.pid left by the row before would end the waiting
        // loop at once and make the test watch the wrong process.
        QFile::remove(QDir(m_ws.path()).filePath(QStringLiteral("child.pid")));
        const ToolExecResult r = run(QJsonObject{{QStringLiteral("command"), command}});
        QVERIFY2(r.success, qPrintable(r.observation));
        const qint64 child = qv::test::pidFromFile(QDir(m_ws.path()).filePath(QStringLiteral("child.pid")));
        // Without a recorded child the check below would prove nothing.
        QVERIFY(child > 0);
        // Polls instead of checking once, because a stopped process may take a moment to disappear
        // after the run has returned.
        QTRY_VERIFY_WITH_TIMEOUT(!qv::test::processAlive(child), kWaitBoundMs);
        QVERIFY(m_marked.isValid());
        QTRY_VERIFY_WITH_TIMEOUT(m_marked.running().isEmpty(), kWaitBoundMs);
    }
};

// Starts a QCoreApplication, so no display is needed. The moc include below is required because
// the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestTestRunner)
#include "tst_test_runner.moc"
