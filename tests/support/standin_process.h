#pragma once
// The stand-in appliance program (tests/support/bin/standin_appliance) run by a
// test on a free port, keeping its runs for as long as it lives (and, given a
// state file, across its own restarts); it ends with the object or the test.

#include "support/helper_process.h"
#include "support/wait_bound.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTest>

#include <csignal>

namespace qv::test {

class StandInProcess {
public:
    explicit StandInProcess(const QString &stateFile = {})
    {
        QStringList args{QStringLiteral("--port"), QStringLiteral("0")};
        if (!stateFile.isEmpty()) args << QStringLiteral("--state") << stateFile;
        endWithThisProcess(m_process);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(QV_TEST_BIN_DIR "/standin_appliance"), args);
    }
    ~StandInProcess()
    {
        m_process.kill();
        m_process.waitForFinished(kWaitBoundMs);
    }
    StandInProcess(const StandInProcess &) = delete;
    StandInProcess &operator=(const StandInProcess &) = delete;

    // The address it listens on, once it said so (empty when it never did).
    QString base()
    {
        static const QByteArray said = "listening on ";
        QByteArray out;
        const bool answered = QTest::qWaitFor([&] {
            out += m_process.readAllStandardOutput();
            return out.contains('\n') || m_process.state() == QProcess::NotRunning;
        }, kWaitBoundMs);
        if (!answered) return {};
        const qsizetype at = out.indexOf(said);
        if (at < 0) return {};
        const QByteArray rest = out.mid(at + said.size());
        return QString::fromUtf8(rest.left(rest.indexOf('\n'))).section(QLatin1Char(' '), 0, 0).trimmed();
    }

    // Takes the stand-in down (its streams cut, connections refused) or brings it
    // back on the same address; true once it said so.
    bool down() { return signalled(SIGUSR1, "appliance down ("); }
    bool up() { return signalled(SIGUSR2, "appliance back on "); }

private:
    bool signalled(int number, const QByteArray &said)
    {
        m_process.readAllStandardOutput();
        if (m_process.state() != QProcess::Running || ::kill(pid_t(m_process.processId()), number) != 0) return false;
        QByteArray out;
        return QTest::qWaitFor([&] {
            out += m_process.readAllStandardOutput();
            return out.contains(said) || m_process.state() == QProcess::NotRunning;
        }, kWaitBoundMs) && out.contains(said);
    }

    QProcess m_process;
};

}  // namespace qv::test
