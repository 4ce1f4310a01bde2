#pragma once
// The hostile appliance program (tests/support/bin/hostile_appliance) run by a
// test in one of its modes on a free port; it ends with the object or the test.
// And the test process's own peak of resident memory, by which such a test
// decides.

#include "support/helper_process.h"
#include "support/wait_bound.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTest>

namespace qv::test {

class HostileProcess {
public:
    // `mode`: chunk, huge, endless or headers; `capBytes`: the most it sends on one connection.
    explicit HostileProcess(const QString &mode, qint64 capBytes = qint64(4) * 1024 * 1024 * 1024)
    {
        endWithThisProcess(m_process);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(QV_TEST_BIN_DIR "/hostile_appliance"),
                        {QStringLiteral("--mode"), mode, QStringLiteral("--cap"), QString::number(capBytes)});
    }
    ~HostileProcess()
    {
        m_process.kill();
        m_process.waitForFinished(kWaitBoundMs);
    }
    HostileProcess(const HostileProcess &) = delete;
    HostileProcess &operator=(const HostileProcess &) = delete;

    // "http://127.0.0.1:<port>" once it said its port (empty when it never did).
    QString base()
    {
        static const QByteArray said = "listening on ";
        QByteArray out;
        const bool answered = QTest::qWaitFor(
            [&] {
                out += m_process.readAllStandardOutput();
                return out.contains('\n') || m_process.state() == QProcess::NotRunning;
            },
            kWaitBoundMs);
        const qsizetype at = out.indexOf(said);
        if (!answered || at < 0) return {};
        return QStringLiteral("http://127.0.0.1:") + QString::fromUtf8(out.mid(at + said.size())).trimmed();
    }

private:
    QProcess m_process;
};

// The peak of this process's resident memory in bytes (VmHWM), 0 where unknown.
inline qint64 peakResidentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    return 0;
}

// Starts the peak afresh from the memory held now (false where the system cannot).
inline bool resetPeakResident()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

}  // namespace qv::test
