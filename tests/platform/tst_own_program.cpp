// The programs the client starts for itself (an MCP server, the recorder, the
// opener): their start, end and signals are the program's own, told as they happen,
// while what they leave behind stays below their holder, never with this process.
#include "platform/own_program.h"
#include "support/coro_test.h"
#include "support/fake_cli.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstdio>

#include <sys/stat.h>

using namespace qv;

namespace {

// The parent of a process, from its stat line (-1 when it cannot be read).
qint64 parentOf(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return -1;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0) return -1;
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() : -1;
}

}  // namespace

class TestOwnProgram : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

    QString file(const QString &name) const { return QDir(m_dir.path()).filePath(name); }

    // Starts `sh -c script` with the given files as $1, $2, ...
    static void startShell(OwnProgram &program, const QString &script, const QStringList &files)
    {
        program.io()->setProgram(QStringLiteral("/bin/sh"));
        program.io()->setArguments(QStringList{QStringLiteral("-c"), script, QStringLiteral("sh")} + files);
        program.start();
        qv::test::run(waitOwnProgramStarted(&program, 30000));
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    // The end is the program's, told when it ends, with what it wrote before it: also
    // when it leaves a child running, which then stays with its holder.
    void theEndIsTheProgramsWhateverItLeft_data()
    {
        QTest::addColumn<QString>("end");
        QTest::addColumn<bool>("leaves");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QProcess::ExitStatus>("status");
        QTest::newRow("exits") << "exit 3" << false << 3 << QProcess::NormalExit;
        QTest::newRow("exits, leaving a child") << "exit 3" << true << 3 << QProcess::NormalExit;
        QTest::newRow("killed") << "kill -KILL $$" << false << int(SIGKILL) << QProcess::CrashExit;
        QTest::newRow("killed, leaving a child") << "kill -KILL $$" << true << int(SIGKILL) << QProcess::CrashExit;
    }
    void theEndIsTheProgramsWhateverItLeft()
    {
        QFETCH(QString, end);
        QFETCH(bool, leaves);
        QFETCH(int, exitCode);
        QFETCH(QProcess::ExitStatus, status);
        const QString self = file(QStringLiteral("self-%1").arg(QTest::currentDataTag()));
        const QString left = file(QStringLiteral("left-%1").arg(QTest::currentDataTag()));
        QString script = QStringLiteral("echo $$ > \"$1\"; printf written; ");
        if (leaves) {
            script += QStringLiteral("setsid sh -c 'echo $$ > \"$1\"; exec sleep 600' sh \"$2\" < /dev/null > /dev/null 2>&1 & "
                                     "while [ ! -s \"$2\" ]; do :; done; ");
        }
        // It ends once the test has seen it run.
        const QString go = file(QStringLiteral("go-%1").arg(QTest::currentDataTag()));
        QVERIFY(::mkfifo(QFile::encodeName(go).constData(), 0600) == 0);
        script += QStringLiteral("read _ < \"$3\"; ") + end;
        OwnProgram program;
        QSignalSpy finished(&program, &OwnProgram::finished);
        startShell(program, script, {self, left, go});
        QCOMPARE(program.state(), QProcess::Running);
        {
            QFile letGo(go);
            QVERIFY(letGo.open(QIODevice::WriteOnly));
            QVERIFY(letGo.write("go\n") == 3);
        }
        QVERIFY(finished.wait(30000) || finished.size() == 1);
        QCOMPARE(finished.size(), 1);
        const qint64 child = qv::test::pidFromFile(left);
        const auto endChild = qScopeGuard([&] {
            if (child > 0) ::kill(pid_t(child), SIGKILL);
            program.io()->waitForFinished();
        });
        QCOMPARE(program.processId(), qv::test::pidFromFile(self));
        QCOMPARE(program.state(), QProcess::NotRunning);
        QCOMPARE(finished.at(0).at(0).toInt(), exitCode);
        QCOMPARE(finished.at(0).at(1).value<QProcess::ExitStatus>(), status);
        QCOMPARE(program.exitCode(), exitCode);
        QCOMPARE(program.exitStatus(), status);
        QCOMPARE(program.io()->readAllStandardOutput(), QByteArray("written"));
        if (!leaves) return;
        // Told while what it left still runs, held below the holder.
        QVERIFY(child > 0);
        QVERIFY(qv::test::processAlive(child));
        QCOMPARE(parentOf(child), program.io()->processId());
        QCOMPARE(program.io()->state(), QProcess::Running);
    }

    void aProgramThatCannotStart_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("missing") << "/nonexistent/quorvane-probe";
        QTest::newRow("not a program") << "/etc/passwd";
    }
    void aProgramThatCannotStart()
    {
        QFETCH(QString, path);
        OwnProgram program;
        QSignalSpy failed(&program, &OwnProgram::failed);
        QSignalSpy finished(&program, &OwnProgram::finished);
        program.io()->setProgram(path);
        program.start();
        qv::test::run(waitOwnProgramStarted(&program, 30000));
        QCOMPARE(failed.size(), 1);
        QVERIFY(program.failedToStart());
        QVERIFY(!program.errorString().isEmpty());
        QCOMPARE(program.state(), QProcess::NotRunning);
        QVERIFY(program.io()->state() == QProcess::NotRunning || program.io()->waitForFinished());
        QCOMPARE(finished.size(), 0);
    }

    // The polite and the hard signal reach the program and what stayed in its group;
    // what it moved out of its group stays, below its holder, which ends as the
    // program did once that has ended too.
    void signalsReachTheProgramsGroup_data()
    {
        QTest::addColumn<bool>("terminate");
        QTest::newRow("polite") << true;
        QTest::newRow("hard") << false;
    }
    void signalsReachTheProgramsGroup()
    {
        QFETCH(bool, terminate);
        const QString inGroup = file(QStringLiteral("group-%1").arg(terminate));
        const QString outside = file(QStringLiteral("outside-%1").arg(terminate));
        OwnProgram program;
        QSignalSpy finished(&program, &OwnProgram::finished);
        startShell(program,
                   QStringLiteral("sleep 600 < /dev/null > /dev/null 2>&1 & echo $! > \"$1\"\n"
                                  // Its number is written once it has left the group.
                                  "setsid sh -c 'echo $$ > \"$1\"; exec sleep 600' sh \"$2\" < /dev/null > /dev/null 2>&1 &\n"
                                  "while [ ! -s \"$2\" ]; do :; done; echo started; wait\n"),
                   {inGroup, outside});
        QCOMPARE(program.state(), QProcess::Running);
        QVERIFY(program.io()->waitForReadyRead(30000));
        const qint64 grouped = qv::test::pidFromFile(inGroup);
        const qint64 apart = qv::test::pidFromFile(outside);
        const auto endApart = qScopeGuard([&] {
            if (apart > 0) ::kill(pid_t(apart), SIGKILL);
            if (grouped > 0) ::kill(pid_t(grouped), SIGKILL);
        });
        QVERIFY(grouped > 0 && apart > 0);

        program.signalGroup(terminate);
        QVERIFY(finished.wait(30000) || finished.size() == 1);
        QCOMPARE(program.exitStatus(), QProcess::CrashExit);
        QCOMPARE(program.exitCode(), terminate ? int(SIGTERM) : int(SIGKILL));
        const qint64 holder = program.io()->processId();
        QVERIFY(program.io()->state() == QProcess::Running);
        QCOMPARE(parentOf(apart), holder);
        QVERIFY(qv::test::processAlive(apart));
        // The one in the group is gone with it (reaped by the holder).
        if (program.io()->state() == QProcess::Running) {
            QSignalSpy holderEnded(program.io(), &QProcess::finished);
            ::kill(pid_t(apart), SIGKILL);
            QVERIFY(holderEnded.wait(30000) || holderEnded.size() == 1);
        }
        QVERIFY(!qv::test::processAlive(grouped));
        QCOMPARE(program.io()->exitStatus(), QProcess::CrashExit);
    }
};

QTEST_GUILESS_MAIN(TestOwnProgram)
#include "tst_own_program.moc"
