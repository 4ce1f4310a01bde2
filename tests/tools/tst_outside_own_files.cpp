// What no tool call may touch or leave behind: the client's own program, helpers,
// preloaded library and locks wherever the client lies, with the folders its code
// is read from; and nothing a call started outlives it, whether the call killed the
// client or lowered the client's limit of open files.
#include "support/coro_test.h"
#include "support/fake_cli.h"
#include "support/shell_home.h"
#include "platform/client_helpers.h"
#include "platform/anchored_fs.h"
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
#include <sys/syscall.h>
#include <sys/resource.h>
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
