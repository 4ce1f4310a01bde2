#include "platform/run_program.h"

#include <QCoroSignal>
#include <QProcess>
#include <QTimer>

#include <memory>

namespace qv {

QCoro::Task<ProgramOutput> runProgram(QString program, QStringList args, int timeoutMs)
{
    ProgramOutput out;
    auto proc = std::make_unique<QProcess>();
    proc->setProcessChannelMode(QProcess::SeparateChannels);
    proc->setStandardInputFile(QProcess::nullDevice());
    // Standard error is not wanted; sending it nowhere keeps a chatty program from blocking.
    proc->setStandardErrorFile(QProcess::nullDevice());
    proc->start(program, args, QIODevice::ReadOnly);
    // Follow the state rather than the started signal: a program that cannot be
    // started never sends it.
    while (proc->state() == QProcess::Starting) co_await qCoro(proc.get(), &QProcess::stateChanged);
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
    while (proc->state() != QProcess::NotRunning) co_await qCoro(proc.get(), &QProcess::stateChanged);
    limit.stop();
    out.stdOut = proc->readAllStandardOutput();
    out.finished = !timedOut && proc->exitStatus() == QProcess::NormalExit;
    out.exitCode = out.finished ? proc->exitCode() : -1;
    co_return out;
}

}  // namespace qv
