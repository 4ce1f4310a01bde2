/*
 * Runs shell commands through runShell and checks the text and success flag that come back, using
 * real processes and a temporary folder. Small data tests first cover the pure helpers: timeout
 * parsing, sudo detection, script text and the choice of bash. The process tests then go through
 * the shell() helper, which drives the coroutine to its end, or start runShell by hand when they
 * must act while the command is still running. Commands leave process ids in files in the shared
 * folder, and the tests read those to prove that nothing survives the call. The bash probe and
 * environment variables are process-wide state, so tests that change them depend on a reset or
 * restore before the next one.
 */
#include "support/fake_cli.h"
#include "support/coro_test.h"
#include "support/shell_home.h"
#include "platform/process_tree.h"
#include "platform/shell_choice.h"
#include "support/wait_bound.h"
#include "tools/shell_tool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>

using namespace qv;
using qv::test::FakeClients;
using qv::test::kWaitBoundMs;

namespace {

struct SudoLog {
    int asked = 0;
    // Three outcomes are told apart: true for an accepted password, false for a rejected one, and
    // an empty optional when the run proves neither.
    QList<std::optional<bool>> verdicts;
    QStringList passwords;
};

// The password is taken by value so that it lives in the coroutine frame; a reference could dangle
// once the calling lambda has returned.
QCoro::Task<std::optional<QString>> give(std::optional<QString> password) { co_return password; }

// The lambdas hold the raw log and beats pointers, so both must outlive any call that uses the
// result. A null beats is allowed and is checked on each beat; log is dereferenced without a
// check.
ShellCallbacks callbacks(SudoLog *log, std::optional<QString> password, int *beats = nullptr)
{
    ShellCallbacks cb;
    cb.askSudoPassword = [log, password] {
        ++log->asked;
        return give(password);
    };
    cb.sudoVerdict = [log](const QString &pw, std::optional<bool> v) {
        log->passwords << pw;
        log->verdicts << v;
    };
    cb.beat = [beats] {
        if (beats) ++*beats;
    };
    return cb;
}

// Commands that ignore the polite signal make a test wait out the grace time, so it is set to 300
// ms here. The other limits keep their defaults.
ShellLimits quick()
{
    ShellLimits l;
    l.killGraceMs = 300;
    return l;
}

}  // namespace

// One fixture object serves the whole run, so the home, the workspace and the marked program are
// shared by all tests and data rows.
class TestShellTool : public QObject {
    Q_OBJECT
    qv::test::OwnShellHome m_home;
    // Files written by one row are still here for the next. A test that waits for a pid file to
    // appear must remove the old one first, or it would read the pid of an earlier process.
    QTemporaryDir m_ws;
    qv::test::MarkedSleep m_marked;

    // Blocks until the answer is in. Without a log the callbacks write to the local one, which is
    // fine because the call has finished before it goes out of scope. With no password given, a
    // command that needs sudo is refused rather than run.
    ToolExecResult shell(const QString &command, qint64 timeout = 30, ShellLimits limits = quick(),
                         SudoLog *log = nullptr, std::optional<QString> password = std::nullopt, int *beats = nullptr)
    {
        SudoLog own;
        QJsonObject args{{QStringLiteral("command"), command}, {QStringLiteral("timeout"), timeout}};
        return qv::test::run(runShell(args, m_ws.path(), callbacks(log ? log : &own, password, beats), limits));
    }
    QString wsFile(const QString &name) const { return QDir(m_ws.path()).filePath(name); }

private Q_SLOTS:
    void initTestCase()
    {
        // A login bash resets PATH from /etc/profile; the test's own profile puts the
        // fake programs back in front.
        QVERIFY(m_home.setProfile("if [ -n \"$QV_FAKE_PATH\" ]; then PATH=\"$QV_FAKE_PATH:$PATH\"; fi\n"));
    }
    // Runs before each test function and each data row, so a candidate list installed by one test
    // does not carry over, even when that test returned early at a failed check.
    void init() { resetBashProbe(); }

    // Whole numbers are clamped to 1 through 1800: 0 and -5 become 1, and 5000 becomes 1800. What
    // cannot be read as a whole number falls back to 30, so 90.5 gives 30 and not 90, while the
    // text "90" is accepted as 90.
    void timeoutArgument_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<qint64>("seconds");
        QTest::newRow("missing") << QJsonValue() << qint64(30);
        QTest::newRow("zero") << QJsonValue(0) << qint64(1);
        QTest::newRow("negative") << QJsonValue(-5) << qint64(1);
        QTest::newRow("text abc") << QJsonValue(QStringLiteral("abc")) << qint64(30);
        QTest::newRow("too large") << QJsonValue(5000) << qint64(1800);
        QTest::newRow("fraction") << QJsonValue(90.5) << qint64(30);
        QTest::newRow("text digits") << QJsonValue(QStringLiteral("90")) << qint64(90);
        QTest::newRow("null") << QJsonValue(QJsonValue::Null) << qint64(30);
    }
    void timeoutArgument()
    {
        QFETCH(QJsonValue, value);
        QFETCH(qint64, seconds);
        QJsonObject args;
        if (!value.isUndefined()) args.insert(QStringLiteral("timeout"), value);
        QCOMPARE(shellTimeoutSeconds(args), seconds);
    }

    // The word must be lower case, stand at the start or after a blank, a pipe or an opening
    // parenthesis, and end as a whole word. That is why "pseudo", "sudoedit" and a full path to
    // sudo do not count.
    void sudoPattern_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("matches");
        QTest::newRow("start") << "sudo apt update" << true;
        QTest::newRow("last word") << "echo hi; sudo" << true;
        QTest::newRow("after && and blank") << "make && sudo make install" << true;
        QTest::newRow("after pipe") << "echo x |sudo tee f" << true;
        QTest::newRow("in subshell") << "(sudo ls)" << true;
        QTest::newRow("pseudo") << "echo pseudo code" << false;
        QTest::newRow("sudoedit") << "sudoedit /etc/hosts" << false;
        QTest::newRow("capital") << "SUDO ls" << false;
        QTest::newRow("path") << "/usr/bin/sudo ls" << false;
    }
    void sudoPattern()
    {
        QFETCH(QString, command);
        QFETCH(bool, matches);
        QCOMPARE(commandNeedsSudo(command), matches);
    }

    // In the sudo form, sudo -v reads the password from standard input and the braces run only if
    // it succeeds. The redirect belongs to the braces alone, so the command cannot read the
    // password. Two newlines come before the closing brace: a trailing comment ends at the first,
    // and if the command ends in a backslash that swallows the first, the second still separates
    // the brace.
    void script()
    {
        QCOMPARE(composeBashScript(QStringLiteral("ls"), false), QStringLiteral("set -o pipefail\nls"));
        QCOMPARE(composeBashScript(QStringLiteral("apt update"), true),
                 QStringLiteral("set -o pipefail\nsudo -S -p '' -v && { apt update\n\n} </dev/null"));
    }

    void bashProbe()
    {
        QCOMPARE(bashProbeListFor(false), QStringList{QStringLiteral("bash")});
        QCOMPARE(bashProbeListFor(true),
                 (QStringList{QStringLiteral("bash"), QStringLiteral("C:\\Program Files\\Git\\bin\\bash.exe"),
                              QStringLiteral("C:\\Program Files\\Git\\usr\\bin\\bash.exe"),
                              QStringLiteral("C:\\Program Files (x86)\\Git\\bin\\bash.exe")}));
        // Only the first line of the banner counts, and case does not matter: "LINUX" there is
        // accepted, while "-linux" on the second line of the msys banner is not.
        QVERIFY(isLinuxBashBanner(QStringLiteral("GNU bash, version 5.2.15(1)-release (x86_64-pc-LINUX-gnu)\nmore")));
        QVERIFY(!isLinuxBashBanner(QStringLiteral("GNU bash, version 5.2.26(1)-release (x86_64-pc-msys)\n-linux")));

        // Candidates that cannot start or do not exit 0 are skipped; the first that answers wins.
        resetBashProbe(QStringList{QStringLiteral("/nonexistent/bash"), QStringLiteral("false"),
                                   QStringLiteral("bash")});
        // Two calls at once share one probe.
        auto first = winBash();
        // Both tasks are created before either is run to its end, so the second request arrives
        // while the first probe is still open.
        auto second = winBash();
        const auto a = qv::test::run(std::move(first));
        const auto b = qv::test::run(std::move(second));
        QVERIFY(a && b);
        QCOMPARE(a->program, QStringLiteral("bash"));
        QVERIFY(a->linuxBash);
        QCOMPARE(b->program, a->program);

        // The outcome holds for the process: a changed list is not looked at again.
        resetBashProbe(QStringList{QStringLiteral("/nonexistent/bash")});
        // When no candidate answers, the result is an empty optional, and asking again gives the
        // same.
        QVERIFY(!qv::test::run(winBash()));
        QVERIFY(!qv::test::run(winBash()));
    }

    // The observation is a header line with the exit code followed by the output exactly as
    // printed; no newline is added when the output has none, as the printf rows show. Success is
    // true only for exit code 0.
    void normalEnd_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("observation");
        QTest::addColumn<bool>("success");
        QTest::newRow("exit 0") << "echo hello" << "[exit 0]\nhello\n" << true;
        QTest::newRow("non-zero exit") << "echo nope; exit 3" << "[exit 3]\nnope\n" << false;
        QTest::newRow("empty output") << "true" << "[exit 0]\n" << true;
        // Without pipefail the pipeline would report the 0 of cat; with it, the 1 of false comes
        // through.
        QTest::newRow("pipefail") << "false | cat" << "[exit 1]\n" << false;
        // The pauses keep the three writes apart, so the expected order a, b, c holds only if both
        // streams are collected in the order they arrive.
        QTest::newRow("stderr joins in order") << "echo a; sleep 0.1; echo b >&2; sleep 0.1; echo c"
                                               << "[exit 0]\na\nb\nc\n" << true;
        // printf turns \377 into the byte 0xFF, which can never occur in valid UTF-8. It becomes a
        // single replacement character and its neighbours are kept.
        QTest::newRow("invalid UTF-8 is replaced") << "printf 'a\\377b'" << "[exit 0]\na\uFFFDb" << true;
        QTest::newRow("arabic and emoji") << "printf 'سلام 😀'" << "[exit 0]\nسلام 😀" << true;
    }
    void normalEnd()
    {
        QFETCH(QString, command);
        QFETCH(QString, observation);
        QFETCH(bool, success);
        const ToolExecResult r = shell(command);
        QCOMPARE(r.observation, observation);
        QCOMPARE(r.success, success);
    }

    void emptyCommand()
    {
        // The callbacks are left empty as well, since a missing command has to be refused before
        // any of them is needed.
        const ToolExecResult r = qv::test::run(runShell(QJsonObject{}, m_ws.path(), {}, quick()));
        QCOMPARE(r, ToolExecResult::fail(QStringLiteral("ERROR: run_shell requires a command")));
    }

    void workingFolder()
    {
        const ToolExecResult r = shell(QStringLiteral("pwd"));
        // The temporary folder may be reached through a symbolic link, so the expectation uses the
        // resolved path.
        QCOMPARE(r.observation, QStringLiteral("[exit 0]\n") + QDir(m_ws.path()).canonicalPath() + QLatin1Char('\n'));
    }

    void cutAtTwentyThousand_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("cut");
        QTest::newRow("exactly 20000") << 20000 << false;
        QTest::newRow("20001") << 20001 << true;
    }
    // The limit applies to the output alone, not to the header: 20000 characters pass unmarked,
    // and with 20001 the first 20000 are kept and the mark is added after them.
    void cutAtTwentyThousand()
    {
        QFETCH(int, size);
        QFETCH(bool, cut);
        // tr turns each zero byte into one letter and no newline follows, so the body is exactly
        // as long as the row asks.
        const ToolExecResult r = shell(QStringLiteral("head -c %1 /dev/zero | tr '\\0' x").arg(size));
        const QString body = r.observation.mid(QStringLiteral("[exit 0]\n").size());
        if (cut) QCOMPARE(body, QString(20000, QLatin1Char('x')) + QStringLiteral("\n…[truncated]"));
        else QCOMPARE(body, QString(20000, QLatin1Char('x')));
    }

    void floodIsCutAndBeats()
    {
        int beats = 0;
        const ToolExecResult r = shell(QStringLiteral("head -c 5000000 /dev/zero | tr '\\0' y"), 30, quick(), nullptr,
                                       std::nullopt, &beats);
        QVERIFY(r.success);
        QVERIFY(r.observation.endsWith(QStringLiteral("\n…[truncated]")));
        // The 13 is the mark: a newline, the ellipsis and the 11 characters of "[truncated]". With
        // the 9 of the header the whole answer is 9 + 20000 + 13 = 20022 characters.
        QCOMPARE(r.observation.size(), qsizetype(QStringLiteral("[exit 0]\n").size() + 20000 + 13));
        QVERIFY(beats > 0);
    }

    // Only the head and the tail are kept while the command runs; the answer is the
    // same text as a cut of the whole output, also where a cut falls inside a
    // surrogate pair or a multi-byte sequence split between reads.
    void keptTextIsTheCutOfTheWhole_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("killed");
        const QString mixed = QStringLiteral("سطر 😀 line ⚠️ x\n");
        // The emoji takes two UTF-16 units, at indexes 19999 and 20000, so a plain cut after 20000
        // units would separate its halves.
        QString pairAtCut = QString(19999, QLatin1Char('a')) + QStringLiteral("😀 tail\n");
        QTest::newRow("under the limit") << mixed.repeated(100) << false;
        QTest::newRow("cut inside a pair") << pairAtCut << false;
        QTest::newRow("long mixed") << mixed.repeated(200000) << false;
        QTest::newRow("killed, tail kept") << mixed.repeated(20000) << true;
        QTest::newRow("killed, short") << mixed.repeated(3) << true;
    }
    // The expected text is worked out from the whole string at once, while the tool sees it in
    // pieces; the two must match to the character. The block size 4093 is prime, so block ends
    // drift through the repeated line instead of hitting the same character each time.
    void keptTextIsTheCutOfTheWhole()
    {
        QFETCH(QString, text);
        QFETCH(bool, killed);
        QFile file(wsFile(QStringLiteral("out.txt")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(text.toUtf8());
        file.close();
        // Small reads, so that sequences are split between them.
        const QString command = QStringLiteral("dd if=out.txt bs=4093 status=none") +
                                (killed ? QStringLiteral("; sleep 30") : QString());
        // dd has long finished when the sleep runs into the 1 s budget, so the killed rows have
        // their full output in before the kill and the tail can be predicted.
        const ToolExecResult r = shell(command, killed ? 1 : 30);
        if (!killed) {
            QCOMPARE(r.observation, QStringLiteral("[exit 0]\n") + cutWithMark(text, kShellOutputMax));
            return;
        }
        const QString marker = QStringLiteral("\nOutput before it was killed:\n");
        const qsizetype at = r.observation.indexOf(marker);
        // A missing marker gives -1. Zero would be wrong too, because the reason for the kill has
        // to stand in front of it.
        QVERIFY(at > 0);
        QCOMPARE(r.observation.mid(at + marker.size()), text.right(kShellKilledTailMax));
    }

    // A chatty command takes a bounded amount of memory, whatever it prints.
    void floodTakesBoundedMemory()
    {
#if defined(__SANITIZE_ADDRESS__)
        QSKIP("the address sanitizer keeps freed memory in quarantine: peak memory says nothing here");
#endif
        // RUSAGE_SELF leaves out the child processes, so only the memory of the reading side
        // counts. On Linux ru_maxrss is in kilobytes, and it is a high-water mark that never
        // falls.
        const auto peakKb = [] {
            rusage usage{};
            getrusage(RUSAGE_SELF, &usage);
            return usage.ru_maxrss;
        };
        const long before = peakKb();
        const ToolExecResult r = shell(QStringLiteral("head -c 67108864 /dev/zero | tr '\\0' z"), 120);
        QVERIFY(r.success);
        QCOMPARE(r.observation, QStringLiteral("[exit 0]\n") + QString(20000, QLatin1Char('z')) +
                                    QStringLiteral("\n…[truncated]"));
        // The command prints 67108864 bytes, which is 64 MiB. Keeping all of it even once as raw
        // bytes would go well past the 24 allowed here, so the check passes only if output is
        // dropped while it is read.
        const long grownMb = (peakKb() - before) / 1024;
        QVERIFY2(grownMb < 24, qPrintable(QStringLiteral("64 MiB of output grew the peak memory by %1 MB").arg(grownMb)));
    }

    void budgetKill()
    {
        // A tick about every 50 ms keeps the command from being silent, so the budget is what ends
        // it. In one second that is some 20 ticks of 5 characters, a short output. The shell
        // writes its own pid first so that its end can be checked afterwards.
        const ToolExecResult r = shell(QStringLiteral("echo $$ > shell.pid; while true; do echo tick; sleep 0.05; done"), 1);
        QVERIFY(!r.success);
        QVERIFY2(r.observation.startsWith(QStringLiteral(
                     "ERROR: command killed: exceeded its 1s budget. If this was legitimately slow (an install or a "
                     "large download), retry with a larger `timeout` (up to 1800s).\nOutput before it was killed:\n")),
                 qPrintable(r.observation));
        // The last of its output, or bash's word on the sleep the polite signal ended
        // (bash reports it when it gets to the sleep's end before its own signal).
        static const QRegularExpression end(QStringLiteral("tick\n([^\n]*Terminated[^\n]*\n)?$"));
        QVERIFY2(end.match(r.observation).hasMatch(), qPrintable(r.observation));
        QTRY_VERIFY_WITH_TIMEOUT(!qv::test::processAlive(qv::test::pidFromFile(wsFile(QStringLiteral("shell.pid")))), kWaitBoundMs);
    }

    // yes prints far more than is kept, so what follows the marker must be exactly the last 1500
    // characters.
    void floodPastBudgetKeepsTail()
    {
        const ToolExecResult r = shell(QStringLiteral("yes 0123456789"), 1);
        QVERIFY(!r.success);
        const QString marker = QStringLiteral("\nOutput before it was killed:\n");
        const qsizetype at = r.observation.indexOf(marker);
        QVERIFY(at > 0);
        QCOMPARE(r.observation.size() - at - marker.size(), qsizetype(1500));
    }

    // The silence limit of 1 s is far below the 30 s budget and sleep prints nothing, so silence
    // must be the reason named. With no output there is also no "Output before it was killed"
    // part, hence the comparison of the whole result.
    void silenceKill()
    {
        ShellLimits limits = quick();
        limits.silenceMs = 1000;
        const ToolExecResult r = shell(QStringLiteral("sleep 30"), 30, limits);
        QCOMPARE(r, ToolExecResult::fail(QStringLiteral(
                        "ERROR: command killed: produced no output for 1s (treated as wedged). If this was "
                        "legitimately slow (an install or a large download), retry with a larger `timeout` (up to "
                        "1800s).")));
    }

    // An ignored signal stays ignored across exec, so both the shell and the sleep survive SIGTERM
    // and end only by a signal they cannot ignore. Because exec keeps the pid, child.pid names the
    // sleep itself and not a wrapper around it.
    void ignoresTerminate()
    {
        const ToolExecResult r = shell(
            QStringLiteral("trap '' TERM; echo $$ > shell.pid; (trap '' TERM; exec sleep 100) & echo $! > child.pid; "
                           "while true; do sleep 0.1; done"),
            1);
        QVERIFY(r.observation.startsWith(QStringLiteral("ERROR: command killed: exceeded its 1s budget.")));
        QTRY_VERIFY_WITH_TIMEOUT(!qv::test::processAlive(qv::test::pidFromFile(wsFile(QStringLiteral("shell.pid")))), kWaitBoundMs);
        QTRY_VERIFY_WITH_TIMEOUT(!qv::test::processAlive(qv::test::pidFromFile(wsFile(QStringLiteral("child.pid")))), kWaitBoundMs);
    }

    // The command's end is its own, not its children's: were it waited for, this
    // would outlast the suite's time limit.
    void childrenDoNotOutliveTheCommand()
    {
        // Both sleeps inherit the output of the command and hold it open, so waiting for end of
        // file would take 1000 seconds. The second is started from a subshell that exits at once,
        // which leaves it orphaned.
        const ToolExecResult r =
            shell(QStringLiteral("sleep 1000 & echo $! > child.pid; (sleep 1000 &) ; echo started"));
        QCOMPARE(r.observation, QStringLiteral("[exit 0]\nstarted\n"));
        const qint64 child = qv::test::pidFromFile(wsFile(QStringLiteral("child.pid")));
        // A pid of zero or less would make the check below say nothing about the real child.
        QVERIFY(child > 0);
        QTRY_VERIFY_WITH_TIMEOUT(!qv::test::processAlive(child), kWaitBoundMs);
    }

    void daemonsDoNotOutliveTheCommand_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("observation");  // how the answer begins
        QTest::addColumn<int>("timeout");
        const QString ok = QStringLiteral("[exit 0]\nstarted\n");
        // The single quotes leave $$ to the inner sh, and exec keeps its pid, so the file names
        // the sleep. The loop waits up to 50 times 0.1 s for the file to have content; otherwise
        // the command could end before the daemon exists and the row would prove nothing.
        const QString daemon = QStringLiteral(
            "setsid sh -c 'echo $$ > daemon.pid; exec sleep 100' < /dev/null > /dev/null 2>&1 & "
            "for i in $(seq 50); do [ -s daemon.pid ] && break; sleep 0.1; done; ");
        // The inner sh exits right after starting the sleep, so the sleep has neither a living
        // parent from the command nor a place in its session.
        QTest::newRow("orphaned in a session of its own")
            << "setsid sh -c 'sleep 100 < /dev/null > /dev/null 2>&1 & echo $! > daemon.pid'; echo started" << ok << 30;
        QTest::newRow("a session of its own, in the background") << daemon + "echo started" << ok << 30;
        // The command undoes what the shell would do at its end.
        QTest::newRow("exit trap removed") << "trap - EXIT; " + daemon + "echo started" << ok << 30;
        // exec replaces bash with true, so no exit trap of the shell can run and the clean-up has
        // to come from outside.
        QTest::newRow("shell replaced") << daemon + "echo started; exec true" << ok << 30;
        // Death by a signal leaves no exit code of its own and is reported as -1. SIGKILL also
        // gives the shell no chance to clean up.
        QTest::newRow("shell killed by the command") << daemon + "echo started; kill -KILL $$" << "[exit -1]" << 30;
        // The daemon is started after the trap and inherits the ignored signal, so the polite
        // signal ends neither it nor the shell.
        QTest::newRow("past its budget, ignoring the polite signal")
            << "trap '' TERM; " + daemon + "echo started; while true; do sleep 0.1; done"
            << "ERROR: command killed: exceeded its 1s budget." << 1;
    }
    void daemonsDoNotOutliveTheCommand()
    {
        QFETCH(QString, command);
        QFETCH(QString, observation);
        QFETCH(int, timeout);
        QFile::remove(wsFile(QStringLiteral("daemon.pid")));
        // A descendant that leaves the command's session (a daemon) is ended with the call too.
        const ToolExecResult r = shell(command, timeout);
        QVERIFY2(r.observation.startsWith(observation), qPrintable(r.observation));
        const qint64 daemon = qv::test::pidFromFile(wsFile(QStringLiteral("daemon.pid")));
        QVERIFY(daemon > 0);
        QTRY_VERIFY_WITH_TIMEOUT(!qv::test::processAlive(daemon), kWaitBoundMs);
    }

    // Whatever the command leaves running ends with the call, however it detached:
    // nothing of it is left once the answer is in.
    void detachedProcessesEndWithTheCall_data()
    {
        QTest::addColumn<QString>("command");
        for (const auto &[what, command] : m_marked.detachingCommands(wsFile(QStringLiteral("daemon.pid"))))
            QTest::newRow(qPrintable(what)) << command;
    }
    void detachedProcessesEndWithTheCall()
    {
        QFETCH(QString, command);
        QVERIFY(m_marked.isValid());
        QFile::remove(wsFile(QStringLiteral("daemon.pid")));
        const ToolExecResult r = shell(command);
        QCOMPARE(r.observation, QStringLiteral("[exit 0]\nstarted\n"));
        // The pid only shows that the detached process was really started; its end is judged by
        // m_marked.running(), which must become empty.
        QVERIFY(qv::test::pidFromFile(wsFile(QStringLiteral("daemon.pid"))) > 0);  // it did run
        QTRY_VERIFY_WITH_TIMEOUT(m_marked.running().isEmpty(), kWaitBoundMs);
    }

    // At the program's exit no event loop is left: what a running command started,
    // wherever it went, is ended before endNow returns.
    void endedAtTheProgramsExit()
    {
        QVERIFY(m_marked.isValid());
        const QString pidFile = wsFile(QStringLiteral("daemon.pid"));
        QFile::remove(pidFile);
        SudoLog log;
        ShellCallbacks cb = callbacks(&log, std::nullopt);
        // The test keeps this handle through cb, so it can end the call from outside while the
        // coroutine is suspended.
        cb.stop = std::make_shared<ChildStop>();
        // A daemon without the environment it was given, in a session of its own,
        // and a shell that ignores the polite signal.
        const QString command =
            QStringLiteral("trap '' TERM; setsid -f env -i sh -c 'echo $$ > \"%1\"; exec \"$0\" 600' \"%2\" "
                           "< /dev/null > /dev/null 2>&1; while true; do sleep 0.1; done")
                .arg(pidFile, m_marked.path());
        // 1800 is the largest budget accepted, so the stop and not a timeout is what ends the
        // command.
        const QJsonObject args{{QStringLiteral("command"), command}, {QStringLiteral("timeout"), 1800}};
        std::optional<ToolExecResult> result;
        // The lambda captures nothing and takes the task and the pointer as parameters, which are
        // stored in the coroutine frame; captures would be gone with the temporary closure. The
        // result is declared before watch and so outlives it.
        auto watch = [](QCoro::Task<ToolExecResult> task, std::optional<ToolExecResult> *out) -> QCoro::Task<void> {
            *out = co_await std::move(task);
        }(runShell(args, m_ws.path(), cb, quick()), &result);
        QTRY_VERIFY_WITH_TIMEOUT(qv::test::pidFromFile(pidFile) > 0, kWaitBoundMs);
        const qint64 daemon = qv::test::pidFromFile(pidFile);
        QVERIFY(!result);

        cb.stop->endNow(300);
        // Waited for without running the event loop, as at the program's exit.
        const auto gone = [&] { return !qv::test::processAlive(daemon) && m_marked.running().isEmpty(); };
        // QTest::qSleep handles no events, so within these at most 2000 times 10 ms nothing that
        // needs the event loop can help. The processes must go by what endNow has already done.
        for (int i = 0; i < 2000 && !gone(); ++i) QTest::qSleep(10);
        QVERIFY(gone());
        // Only now do events run again, which lets the suspended call resume and store its answer.
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), kWaitBoundMs);
        QCOMPARE(*result, ToolExecResult::pageClosed());
    }

    // The page that lent the call goes away: the command is stopped at once, with
    // what it started, whatever it does with the polite signal; a command asked for
    // afterwards does not start.
    void stoppedWithItsPage_data()
    {
        QTest::addColumn<QString>("command");
        QTest::newRow("a loop") << "echo $$ > shell.pid; while true; do sleep 0.05; done";
        QTest::newRow("ignoring the polite signal") << "trap '' TERM; echo $$ > shell.pid; (trap '' TERM; exec sleep 100) & "
                                                       "echo $! > child.pid; while true; do sleep 0.1; done";
        QTest::newRow("with a daemon") << "setsid sh -c 'echo $$ > daemon.pid; exec sleep 100' < /dev/null > /dev/null 2>&1 & "
                                          "echo $$ > shell.pid; while true; do sleep 0.1; done";
    }
    void stoppedWithItsPage()
    {
        QFETCH(QString, command);
        // Rows that do not write child.pid or daemon.pid must find no file from an earlier row,
        // since the pid checks after the stop rely on its absence.
        for (const char *name : {"shell.pid", "child.pid", "daemon.pid"}) QFile::remove(wsFile(QString::fromLatin1(name)));
        SudoLog log;
        ShellCallbacks cb = callbacks(&log, std::nullopt);
        cb.stop = std::make_shared<ChildStop>();
        const QJsonObject args{{QStringLiteral("command"), command}, {QStringLiteral("timeout"), 1800}};
        QCoro::Task<ToolExecResult> call = runShell(args, m_ws.path(), cb, quick());
        std::optional<ToolExecResult> result;
        auto watch = [](QCoro::Task<ToolExecResult> task, std::optional<ToolExecResult> *out) -> QCoro::Task<void> {
            *out = co_await std::move(task);
        }(std::move(call), &result);
        // The stop must meet running processes, so each pid file named in the command is waited
        // for first. Stopping earlier could end the shell before it had started its child or
        // daemon.
        QTRY_VERIFY_WITH_TIMEOUT(qv::test::pidFromFile(wsFile(QStringLiteral("shell.pid"))) > 0, kWaitBoundMs);
        if (command.contains(QLatin1String("child.pid")))
            QTRY_VERIFY_WITH_TIMEOUT(qv::test::pidFromFile(wsFile(QStringLiteral("child.pid"))) > 0, kWaitBoundMs);
        if (command.contains(QLatin1String("daemon.pid")))
            QTRY_VERIFY_WITH_TIMEOUT(qv::test::pidFromFile(wsFile(QStringLiteral("daemon.pid"))) > 0, kWaitBoundMs);
        QVERIFY(!result);

        cb.stop->stopAll();
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), kWaitBoundMs);
        QCOMPARE(*result, ToolExecResult::pageClosed());
        for (const char *name : {"shell.pid", "child.pid", "daemon.pid"}) {
            const qint64 pid = qv::test::pidFromFile(wsFile(QString::fromLatin1(name)));
            // Files this row never wrote give no positive pid and are passed over.
            if (pid > 0) QTRY_VERIFY2_WITH_TIMEOUT(!qv::test::processAlive(pid), name, kWaitBoundMs);
        }

        QFile::remove(wsFile(QStringLiteral("shell.pid")));
        const QJsonObject later{{QStringLiteral("command"), QStringLiteral("echo $$ > shell.pid")}};
        // The same cb, and with it the same already stopped handle, is used again: the stop is
        // lasting and refuses later calls. The missing shell.pid shows that the command did not
        // run at all, rather than being started and then killed.
        QCOMPARE(qv::test::run(runShell(later, m_ws.path(), cb, quick())), ToolExecResult::pageClosed());
        QVERIFY(!QFileInfo::exists(wsFile(QStringLiteral("shell.pid"))));
    }

    void sudo()
    {
        FakeClients fakes;
        fakes.add(QStringLiteral("sudo"), QStringLiteral("sudo"));
        // The profile written in initTestCase puts this folder at the front of PATH, so the login
        // shell finds the fake sudo first. Both variables must be set before the first call.
        qputenv("QV_FAKE_PATH", fakes.binDir().toUtf8());
        qputenv("FAKE_SUDO_PASSWORD", "s3cret");

        // No password: blocked, nothing started.
        SudoLog cancelled;
        ToolExecResult r = shell(QStringLiteral("sudo true"), 30, quick(), &cancelled, std::nullopt);
        QCOMPARE(r, ToolExecResult::fail(QStringLiteral(
                        "BLOCKED: this command needs administrator (root) access, but no password was provided.")));
        QCOMPARE(cancelled.asked, 1);
        // An empty password is treated like none: the call is blocked and the fake sudo has no
        // recorded run.
        r = shell(QStringLiteral("sudo true"), 30, quick(), &cancelled, QString());
        QVERIFY(r.observation.startsWith(QStringLiteral("BLOCKED: ")));
        QVERIFY(fakes.runs(QStringLiteral("sudo")).isEmpty());

        // The right password: sudo reads it from standard input; the command's own input is empty.
        SudoLog right;
        // read meets end of file at once and leaves line empty, so "got[]" shows that the password
        // did not reach the input of the command. The final echo makes the exit code 0.
        r = shell(QStringLiteral("sudo true && read -r line; echo \"got[$line]\""), 30, quick(), &right,
                  QStringLiteral("s3cret"));
        QCOMPARE(r.observation, QStringLiteral("[exit 0]\ngot[]\n"));
        QCOMPARE(right.verdicts, (QList<std::optional<bool>>{true}));
        QCOMPARE(right.passwords, QStringList{QStringLiteral("s3cret")});
        const QList<QJsonObject> runs = fakes.runs(QStringLiteral("sudo"));
        QVERIFY(runs.size() >= 1);
        // The first run is the check put in front of the command; the sudo in the command itself
        // comes after it. The password arrives there as a line with a newline at its end.
        QCOMPARE(runs.first().value(QLatin1String("args")).toArray(),
                 (QJsonArray{QStringLiteral("-S"), QStringLiteral("-p"), QString(), QStringLiteral("-v")}));
        QCOMPARE(runs.first().value(QLatin1String("stdin")).toString(), QStringLiteral("s3cret\n"));
        // Arguments can be seen by other processes on the machine, so the password may appear in
        // none of the runs.
        for (const QJsonObject &run : runs)
            QVERIFY(!run.value(QLatin1String("args")).toArray().contains(QStringLiteral("s3cret")));

        // A wrong password.
        SudoLog wrong;
        // The failed check keeps the braces from running, so the exit code 1 is that of sudo and
        // the note about the rejection is added at the end.
        r = shell(QStringLiteral("sudo true"), 30, quick(), &wrong, QStringLiteral("guess"));
        QVERIFY(!r.success);
        QVERIFY(r.observation.startsWith(QStringLiteral("[exit 1]\nSorry, try again.")));
        QVERIFY(r.observation.endsWith(QStringLiteral("\n(administrator password was rejected)")));
        QCOMPARE(wrong.verdicts, (QList<std::optional<bool>>{false}));

        // The password worked but the command failed: no verdict either way.
        SudoLog failed;
        // The exit code is 1 as with a wrong password, so the code alone must not be taken for a
        // rejection.
        r = shell(QStringLiteral("sudo true; false"), 30, quick(), &failed, QStringLiteral("s3cret"));
        QVERIFY(!r.success);
        QCOMPARE(failed.verdicts, (QList<std::optional<bool>>{std::nullopt}));

        qunsetenv("QV_FAKE_PATH");
        qunsetenv("FAKE_SUDO_PASSWORD");
    }

    void powerShellStandsIn()
    {
        FakeClients fakes;
        fakes.add(QStringLiteral("powershell"), QStringLiteral("powershell"));
        // The only candidate cannot start, so the probe finds no bash and the call falls back to
        // PowerShell.
        resetBashProbe(QStringList{QStringLiteral("/nonexistent/bash")});
        FakeClients::answer(QStringLiteral("powershell"), QStringLiteral("STDOUT"), "hello\n");
        SudoLog log;
        // No password is supplied, so if the sudo rule applied here the call would be blocked
        // instead of printing hello. The command reaches PowerShell unchanged as one argument.
        ToolExecResult r = shell(QStringLiteral("sudo Get-ChildItem"), 30, quick(), &log);
        QCOMPARE(r.observation,
                 QStringLiteral("[note: this Windows machine has no bash (Git Bash not found) — the command ran under "
                                "PowerShell. Use PowerShell syntax here: Select-String instead of grep, Get-Content "
                                "instead of cat.]\n[exit 0]\nhello\n"));
        QCOMPARE(log.asked, 0);  // the sudo rule is for a Linux bash only
        const auto runs = fakes.runs(QStringLiteral("powershell"));
        QCOMPARE(runs.size(), 1);
        QCOMPARE(runs.first().value(QLatin1String("args")).toArray(),
                 (QJsonArray{QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"),
                             QStringLiteral("-Command"), QStringLiteral("sudo Get-ChildItem")}));

        // A killed command carries no note.
        FakeClients::answer(QStringLiteral("powershell"), QStringLiteral("SLEEP_MS"), "5000");
        // The fake takes 5000 ms against a budget of 1 s. The answer has to begin with the error
        // itself, which leaves no room for the note in front.
        r = shell(QStringLiteral("Start-Sleep 5"), 1);
        QVERIFY(r.observation.startsWith(QStringLiteral("ERROR: command killed: exceeded its 1s budget.")));
        FakeClients::clearAnswers(QStringLiteral("powershell"));
    }

    void noShellAtAll()
    {
        // Neither a bash nor PowerShell: the start failure is an error, not a crash.
        resetBashProbe(QStringList{QStringLiteral("/nonexistent/bash")});
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", "/nonexistent");
        const ToolExecResult r = shell(QStringLiteral("echo hi"));
        // PATH is put back before the first check, because a failed check returns from the
        // function and would leave the later code with the broken value.
        qputenv("PATH", path);
        QVERIFY(!r.success);
        QVERIFY2(r.observation.startsWith(QStringLiteral("ERROR: could not start powershell")), qPrintable(r.observation));
    }
};

// Provides an application object without a GUI, whose event loop the waiting checks and the
// coroutines need. The moc file is included below because the Q_OBJECT class is defined in a
// source file.
QTEST_GUILESS_MAIN(TestShellTool)
#include "tst_shell_tool.moc"
