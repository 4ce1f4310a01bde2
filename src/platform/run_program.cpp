#include "platform/run_program.h"

#include <QCoroSignal>
#include <QProcess>
#include <QTimer>

#include <memory>

namespace qv {

namespace {

// QProcess's signals carry a private tag that QCoro's signal awaiter cannot pass
// on safely; this relays state changes through a plain signal.
class StateRelay : public QObject {
    Q_OBJECT
public:
    explicit StateRelay(QProcess *proc)
    {
        connect(proc, &QProcess::stateChanged, this, [this](QProcess::ProcessState) { Q_EMIT changed(); });
    }
Q_SIGNALS:
    void changed();
};

}  // namespace

QCoro::Task<ProgramOutput> runProgram(QString program, QStringList args, int timeoutMs)
{
    ProgramOutput out;
    auto proc = std::make_unique<QProcess>();
    proc->setProcessChannelMode(QProcess::SeparateChannels);
    proc->setStandardInputFile(QProcess::nullDevice());
    // Standard error is not wanted; sending it nowhere keeps a chatty program from blocking.
    proc->setStandardErrorFile(QProcess::nullDevice());
    StateRelay relay(proc.get());
    proc->start(program, args, QIODevice::ReadOnly);
    // Follow the state rather than the started signal: a program that cannot be
    // started never sends it.
    while (proc->state() == QProcess::Starting) co_await qCoro(&relay, &StateRelay::changed);
    if (proc->state() == QProcess::NotRunning && proc->error() == QProcess::FailedToStart) co_return out;
    out.started = true;

    QTimer limit;
    bool timedOut = false;
    if (timeoutMs > 0) {
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, proc.get(), [&]() {
            timedOut = true;
            proc->kill();
        });
        limit.start(timeoutMs);
    }
    while (proc->state() != QProcess::NotRunning) co_await qCoro(&relay, &StateRelay::changed);
    limit.stop();
    out.stdOut = proc->readAllStandardOutput();
    out.finished = !timedOut && proc->exitStatus() == QProcess::NormalExit;
    out.exitCode = out.finished ? proc->exitCode() : -1;
    co_return out;
}

}  // namespace qv

#include "run_program.moc"
