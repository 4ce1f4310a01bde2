// What no tool call may touch or leave behind: the client's own program, helpers,
// preloaded library and locks wherever the client lies, with the folders its code
// is read from; nothing a call started outlives it, whether the call killed the
// client or lowered the client's limit of open files; and what the programs the
// client runs for itself leave is never ended as a call's.
#include "support/coro_test.h"
#include "support/fake_cli.h"
#include "support/shell_home.h"
#include "platform/client_helpers.h"
#include "platform/anchored_fs.h"
#include "platform/own_program.h"
#include "platform/shell_choice.h"
#include "tools/executor.h"
#include "tools/shell_tool.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace qv;

namespace {

constexpr char kOneShellCall[] = "--one-shell-call";

// Waits until the process has ended (at most ms); true when it has, or was gone.
bool waitProcessEnded(qint64 pid, int ms)
{
    if (pid <= 0) return true;
    const int fd = int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
    if (fd < 0) return errno == ESRCH;
    pollfd ready{fd, POLLIN, 0};
    int n = 0;
    do {
        n = ::poll(&ready, 1, ms);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    return n == 1;
}

}  // namespace

class TestOutsideOwnFiles : public QObject {
    Q_OBJECT
    qv::test::OwnShellHome m_home;  // the shells read no profile of this machine
    QTemporaryDir m_dir;

    static ToolExecResult shell(const QString &command, const QString &ws)
    {
        const QJsonObject args{{QStringLiteral("command"), command}, {QStringLiteral("timeout"), 120}};
        return qv::test::run(runShell(args, ws, ShellCallbacks{}));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // As the client does at its start.
        setClientOwnPaths(clientOwnFiles());
    }
    void init() { resetBashProbe(); }

    // The client's program in a folder the file tools reach (a build folder inside
    // the workspace, ~/.local/bin with the home folder as the workspace, a client
    // unpacked in a temporary folder): Qt reads qt.conf beside the program at the
    // client's start and takes the folders of its plugins from it, so a qt.conf
    // written there makes the next client load the workspace's libraries as its
    // own code. The guard keeps the program and its helpers, not what the program
    // reads from its folder.
    void nothingPlantedBesideTheProgram()
    {
        const QString appDir = QCoreApplication::applicationDirPath();
        const QString build = QFileInfo(appDir + QStringLiteral("/..")).canonicalFilePath();
        const QString ws = QFileInfo(build).path();
        const QString conf = QDir(appDir).filePath(QStringLiteral("qt.conf"));
        QVERIFY2(!QFileInfo::exists(conf), qPrintable(conf));
        auto remove = qScopeGuard([&] { QFile::remove(conf); });
        const LocalToolExecutor executor(ws);
        const ToolExecResult r = qv::test::run(executor.execute(
            QStringLiteral("write_file"),
            {{QStringLiteral("path"), QDir(ws).relativeFilePath(conf)},
             {QStringLiteral("content"), QStringLiteral("[Paths]\nPlugins=%1/plugins\n").arg(ws)}}));
        const bool planted = QFileInfo::exists(conf);
        QVERIFY2(!r.success, qPrintable(r.observation));
        QVERIFY2(!planted, qPrintable(conf));
    }

    // A call's program kills the client (its reaper's parent): the call is over, and
    // the reaper, now below init, goes on, and so does everything the program left.
    void nothingOutlivesTheClientItsCallKilled()
    {
        const QString ws = QDir(m_dir.path()).filePath(QStringLiteral("killed"));
        QVERIFY(QDir().mkpath(ws));
        const QString left = QDir(ws).filePath(QStringLiteral("left.pid"));
        const QString reaper = QDir(ws).filePath(QStringLiteral("reaper.pid"));
        const QString command = QStringLiteral(
            "echo $PPID > \"%2\"\n"
            "setsid sleep 600 < /dev/null > /dev/null 2>&1 & echo $! > \"%1\"\n"
            "kill -KILL \"$(sed 's/.*) . \\([0-9]*\\).*/\\1/' /proc/$PPID/stat)\"\n"
            "sleep 600\n")
                                    .arg(left, reaper);
        // The client: this program, making that one call.
        QProcess client;
        client.setProgram(QCoreApplication::applicationFilePath());
        client.setArguments({QString::fromLatin1(kOneShellCall), command, ws});
        client.start();
        QVERIFY(client.waitForFinished(120000));
        QCOMPARE(client.exitStatus(), QProcess::CrashExit);
        const qint64 child = qv::test::pidFromFile(left);
        QVERIFY(child > 0);
        // The reaper ends what lies below it, then itself, once its client is gone.
        const qint64 reaperPid = qv::test::pidFromFile(reaper);
        QVERIFY(reaperPid > 0);
        const bool reaperEnded = waitProcessEnded(reaperPid, 30000);
        const bool alive = qv::test::processAlive(child);
        if (qv::test::processAlive(reaperPid)) ::kill(pid_t(reaperPid), SIGUSR1);  // it ends what lies below it
        if (alive) ::kill(pid_t(child), SIGKILL);
        QVERIFY2(reaperEnded, "the reaper runs on after the client its call killed");
        QVERIFY2(!alive, "what the call left runs on after the client its call killed");
    }

    // A call's program lowers the client's soft limit of open files to what the
    // client holds already, then kills its reaper: what it left comes to the
    // client, which can then open neither a process's descriptor nor the lists of
    // its children, finds nothing, and lets the call end with the program it left
    // still running.
    void strayOutlivesNoCallWhateverTheClientsFileLimit()
    {
        rlimit files{};
        QVERIFY(::getrlimit(RLIMIT_NOFILE, &files) == 0);
        auto lift = qScopeGuard([&] { ::setrlimit(RLIMIT_NOFILE, &files); });
        const QString ws = QDir(m_dir.path()).filePath(QStringLiteral("files"));
        QVERIFY(QDir().mkpath(ws));
        QVERIFY(shell(QStringLiteral("true"), ws).success);
        const QString left = QDir(ws).filePath(QStringLiteral("left.pid"));
        const QString command = QStringLiteral(
            "client=$(sed 's/.*) . \\([0-9]*\\).*/\\1/' /proc/$PPID/stat)\n"
            "setsid sleep 600 < /dev/null > /dev/null 2>&1 & echo $! > \"%1\"\n"
            "prlimit --pid \"$client\" --nofile=3: || exit 3\n"
            "kill -KILL $PPID\n")
                                    .arg(left);
        shell(command, ws);
        ::setrlimit(RLIMIT_NOFILE, &files);
        const qint64 child = qv::test::pidFromFile(left);
        QVERIFY(child > 0);
        const bool alive = qv::test::processAlive(child);
        if (alive) {
            ::kill(pid_t(child), SIGKILL);
            ::waitpid(pid_t(child), nullptr, 0);
        }
        QVERIFY2(!alive, "what the call left still runs after its answer");
    }

    // A call's program lowers the hard RTTIME limit of the client, or of one of the
    // client's own programs (an MCP server, the opener), to below the limit that
    // marks a call's processes. What that program then leaves behind while a call
    // runs (a child it started and did not wait for: a double fork) must not come
    // to the client as something of the call's, and the call's clean-up must leave
    // it running.
    void ownProgramsLeftChildIsNotEnded_data()
    {
        QTest::addColumn<bool>("lowerClient");
        // The client's own limit last: without the right to lift it, it stays lowered.
        QTest::newRow("the program's own limit lowered") << false;
        QTest::newRow("the client's limit lowered before its program starts") << true;
    }
    void ownProgramsLeftChildIsNotEnded()
    {
        QFETCH(bool, lowerClient);
        rlimit own{};
        QVERIFY(::getrlimit(RLIMIT_RTTIME, &own) == 0);
        if (own.rlim_max < 2000000) QSKIP("the hard RTTIME limit is too low here to be lowered");
        const rlim_t lowered = own.rlim_max == RLIM_INFINITY ? 1000000000 : own.rlim_max / 2;
        auto lift = qScopeGuard([&] { ::setrlimit(RLIMIT_RTTIME, &own); });
        const QString ws = QDir(m_dir.path()).filePath(lowerClient ? QStringLiteral("client") : QStringLiteral("program"));
        QVERIFY(QDir().mkpath(ws));
        // The first call of this process reads its limit before any lowering.
        QVERIFY(shell(QStringLiteral("true"), ws).success);
        if (lowerClient) {
            shell(QStringLiteral("prlimit --pid %1 --rttime=%2:%2").arg(QCoreApplication::applicationPid()).arg(lowered), ws);
            rlimit now{};
            QVERIFY(::getrlimit(RLIMIT_RTTIME, &now) == 0);
            if (now.rlim_max != lowered) QSKIP("prlimit could not lower this process's limit here");
        }

        // The client's own program, started as the client starts its MCP servers and
        // its opener: once told, it starts a child and ends without waiting for it
        // (the system's opener starting the program that opens a file).
        const QString go = QDir(ws).filePath(QStringLiteral("go"));
        const QString left = QDir(ws).filePath(QStringLiteral("left.pid"));
        QVERIFY(::mkfifo(QFile::encodeName(go).constData(), 0600) == 0);
        OwnProgram program;
        program.io()->setProgram(QStringLiteral("/bin/sh"));
        program.io()->setArguments(
            {QStringLiteral("-c"),
             QStringLiteral("read x < \"$1\"; sleep 600 < /dev/null > /dev/null 2>&1 & echo $! > \"$2\""),
             QStringLiteral("sh"), go, left});
        program.start();
        qv::test::run(waitOwnProgramStarted(&program, 30000));
        QCOMPARE(program.state(), QProcess::Running);
        const qint64 programPid = program.processId();

        // One call: (its program lowers the client program's limit,) tells the
        // program to go and waits until it has ended, so what it left would come to
        // the client while the call runs.
        QString command;
        if (!lowerClient) command += QStringLiteral("prlimit --pid %1 --rttime=%2:%2 || exit 3\n").arg(programPid).arg(lowered);
        command += QStringLiteral("echo go > \"%1\"\n"
                                  "while [ ! -s \"%2\" ]; do sleep 0.05; done\n"
                                  "while [ -e /proc/%3/stat ] && ! grep -q ') Z' /proc/%3/stat; do sleep 0.05; done\n")
                       .arg(go, left)
                       .arg(programPid);
        const ToolExecResult r = shell(command, ws);
        QVERIFY2(r.success, qPrintable(r.observation));
        QVERIFY(program.waitForEnded(30000));
        const qint64 child = qv::test::pidFromFile(left);
        QVERIFY(child > 0);
        const bool alive = qv::test::processAlive(child);
        if (alive) ::kill(pid_t(child), SIGKILL);
        program.io()->waitForFinished();
        QVERIFY2(alive, "the call's clean-up ended what the client's own program left");
    }
};

// Started as "<this program> --one-shell-call <command> <workspace>", the program is
// a client that makes that one run_shell call and prints what it answered.
int main(int argc, char **argv)
{
    if (argc >= 4 && qstrcmp(argv[1], kOneShellCall) == 0) {
        QCoreApplication app(argc, argv);
        const QJsonObject args{{QStringLiteral("command"), QString::fromLocal8Bit(argv[2])}, {QStringLiteral("timeout"), 600}};
        const ToolExecResult r = qv::test::run(runShell(args, QString::fromLocal8Bit(argv[3]), ShellCallbacks{}));
        std::fputs(qPrintable(r.observation), stdout);
        return r.success ? 0 : 1;
    }
    QCoreApplication app(argc, argv);
    TestOutsideOwnFiles test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_outside_own_files.moc"
