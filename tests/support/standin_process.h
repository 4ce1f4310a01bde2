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
        return at < 0 ? QString() : QString::fromUtf8(out.mid(at + said.size())).trimmed();
    }

private:
    QProcess m_process;
};

}  // namespace qv::test
