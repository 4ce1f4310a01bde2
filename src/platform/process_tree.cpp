#include "platform/process_tree.h"

#include "core/clock.h"
#include "platform/programs.h"

#include <QCoroProcess>
#include <QPointer>

#include <chrono>
#include <memory>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace qv {

void startInOwnGroup(QProcess &process)
{
#ifdef Q_OS_UNIX
    // Runs in the child between fork and exec: a new session, so the child leads a
    // process group that its descendants inherit.
    process.setChildProcessModifier([] { ::setsid(); });
#else
    // Windows: the child is put into a job object after it starts (see signalTree).
    Q_UNUSED(process);
#endif
}

void signalTree(qint64 pid, bool terminate)
{
    if (pid <= 0) return;
#ifdef Q_OS_UNIX
    ::kill(-static_cast<pid_t>(pid), terminate ? SIGTERM : SIGKILL);
#else
    // Windows has no polite signal for a console tree: kill the tree by its root.
    Q_UNUSED(terminate);
    QProcess::startDetached(QStringLiteral("taskkill"),
                            {QStringLiteral("/T"), QStringLiteral("/F"), QStringLiteral("/PID"),
                             QString::number(pid)});
#endif
}

QCoro::Task<void> killTree(QProcess *process, int graceMs)
{
    QPointer<QProcess> guard(process);
    if (!guard || guard->state() == QProcess::NotRunning) co_return;
    const qint64 pid = guard->processId();
    signalTree(pid, true);
    bool gone = co_await qCoro(guard.data()).waitForFinished(std::chrono::milliseconds(graceMs));
    if (!guard) co_return;
    signalTree(pid, false);
    if (!gone && guard->state() != QProcess::NotRunning) {
        guard->kill();
        co_await qCoro(guard.data()).waitForFinished(std::chrono::milliseconds(10000));
    }
}

QStringDecoder outputDecoder(OutputDecoding decoding)
{
    if (decoding == OutputDecoding::StrictUtf8) return QStringDecoder(QStringDecoder::Utf8);
    return QStringDecoder(QStringDecoder::System);
}

QString decodeOutput(const QByteArray &bytes, OutputDecoding decoding, bool *error)
{
    QStringDecoder decoder = outputDecoder(decoding);
    QString text = decoder(bytes);
    if (error) *error = decoder.hasError();
    return text;
}

namespace {

struct Gathered {
    QString merged;
    QByteArray out, err;
    QStringDecoder outDecoder, errDecoder;
    bool decodeError = false;
    bool finished = false;
    bool crashed = false;
    int exitCode = -1;
    qint64 lastOutputMs = 0;
    qint64 bytes = 0;
};

}  // namespace

QCoro::Task<ChildOutcome> runChild(ChildSpec spec)
{
    ChildOutcome outcome;
    auto process = std::make_unique<QProcess>();
    auto state = std::make_shared<Gathered>();
    state->outDecoder = outputDecoder(spec.decoding);
    state->errDecoder = outputDecoder(spec.decoding);

    // A bare name is looked up on PATH only, never in the working folder.
    QString program = spec.program;
    if (!program.contains(QLatin1Char('/')) && !program.contains(QLatin1Char('\\'))) {
        const std::optional<QString> found = findProgram(program);
        if (!found) {
            outcome.end = ChildOutcome::End::FailedToStart;
            outcome.startError = QStringLiteral("%1 was not found on PATH").arg(program);
            co_return outcome;
        }
        program = *found;
    }
    QProcess *p = process.get();
    p->setProgram(program);
    p->setArguments(spec.arguments);
    if (!spec.workDir.isEmpty()) p->setWorkingDirectory(spec.workDir);
    if (!spec.extraEnv.isEmpty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(spec.extraEnv);
        p->setProcessEnvironment(env);
    }
    // Not wanted at all: sent nowhere rather than gathered.
    if (spec.capture == OutputCapture::StdoutOnly) p->setStandardErrorFile(QProcess::nullDevice());
    startInOwnGroup(*p);

    const auto onChunk = [state, p, capture = spec.capture, beat = spec.onOutput](QProcess::ProcessChannel channel) {
        const QByteArray chunk = channel == QProcess::StandardOutput ? p->readAllStandardOutput()
                                                                      : p->readAllStandardError();
        if (chunk.isEmpty()) return;
        state->bytes += chunk.size();
        state->lastOutputMs = clock().monotonicMs();
        if (capture == OutputCapture::Merged) {
            QStringDecoder &decoder =
                channel == QProcess::StandardOutput ? state->outDecoder : state->errDecoder;
            state->merged += decoder(chunk);
            if (decoder.hasError()) state->decodeError = true;
        } else if (channel == QProcess::StandardOutput) {
            state->out += chunk;
        } else {
            state->err += chunk;
        }
        if (beat) beat();
    };
    QObject::connect(p, &QProcess::readyReadStandardOutput, p,
                     [onChunk] { onChunk(QProcess::StandardOutput); });
    QObject::connect(p, &QProcess::readyReadStandardError, p,
                     [onChunk] { onChunk(QProcess::StandardError); });
    QObject::connect(p, &QProcess::finished, p, [state, p, onChunk](int code, QProcess::ExitStatus status) {
        onChunk(QProcess::StandardOutput);
        onChunk(QProcess::StandardError);
        state->finished = true;
        state->crashed = status != QProcess::NormalExit;
        state->exitCode = state->crashed ? -1 : code;
        Q_UNUSED(p);
    });

    p->start(QIODevice::ReadWrite);
    // A failed start is reported by an error, never by `started`: look at the state.
    for (int i = 0; i < 600 && p->state() == QProcess::Starting; ++i)
        co_await qCoro(p).waitForStarted(std::chrono::milliseconds(50));
    if (p->state() != QProcess::Running) {
        outcome.end = ChildOutcome::End::FailedToStart;
        outcome.startError = p->errorString();
        if (p->state() != QProcess::NotRunning) co_await killTree(p, 0);
        co_return outcome;
    }
    const qint64 pid = p->processId();
    if (!spec.input.isEmpty()) p->write(spec.input);
    p->closeWriteChannel();

    const qint64 startMs = clock().monotonicMs();
    state->lastOutputMs = startMs;
    const auto overLimit = [&](qint64 since, qint64 limit) {
        const qint64 elapsed = clock().monotonicMs() - since;
        // For a limit of whole seconds this is "whole seconds elapsed reach the limit".
        return elapsed >= limit;
    };

    ChildOutcome::End end = ChildOutcome::End::Exited;
    while (!state->finished) {
        co_await qCoro(p).waitForFinished(std::chrono::milliseconds(spec.pollMs));
        if (state->finished) break;
        if (spec.budgetMs > 0 && overLimit(startMs, spec.budgetMs)) {
            end = ChildOutcome::End::OverBudget;
        } else if (spec.silenceMs > 0 && overLimit(state->lastOutputMs, spec.silenceMs)) {
            end = ChildOutcome::End::Silent;
        }
        if (end != ChildOutcome::End::Exited) {
            co_await killTree(p, spec.killGraceMs);
            break;
        }
    }
    // Whatever the command left running in its group goes with it.
    signalTree(pid, false);
    if (p->state() != QProcess::NotRunning) {
        p->kill();
        co_await qCoro(p).waitForFinished(std::chrono::seconds(10));
    }

    outcome.end = end;
    outcome.exitCode = end == ChildOutcome::End::Exited ? state->exitCode : -1;
    outcome.crashed = end == ChildOutcome::End::Exited && state->crashed;
    outcome.merged = std::move(state->merged);
    outcome.out = std::move(state->out);
    outcome.err = std::move(state->err);
    outcome.decodeError = state->decodeError;
    outcome.bytesRead = state->bytes;
    QObject::disconnect(p, nullptr, nullptr, nullptr);
    co_return outcome;
}

}  // namespace qv
