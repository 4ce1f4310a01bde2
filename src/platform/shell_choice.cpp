#include "platform/shell_choice.h"

#include "platform/process_tree.h"
#include "platform/programs.h"

#include <QCoroSignal>
#include <QFileInfo>
#include <QObject>

namespace qv {

namespace {

class ProbeDone : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void done();
};

struct ProbeState {
    enum class Phase { NotProbed, Probing, Done } phase = Phase::NotProbed;
    std::optional<BashChoice> choice;
    std::optional<QStringList> candidates;
    quint64 generation = 0;  // bumped by a reset, so a probe that was running is ignored
};

ProbeState &probeState()
{
    static ProbeState state;
    return state;
}

ProbeDone &probeDone()
{
    static ProbeDone notifier;
    return notifier;
}

// What the probe found; `kept` is false when a candidate that is there could not
// be started at all (the client's own means of starting programs failed), which
// says nothing about whether there is a bash.
struct ProbeOutcome {
    std::optional<BashChoice> choice;
    bool kept = true;
};

bool candidateIsThere(const QString &candidate)
{
    if (!candidate.contains(u'/') && !candidate.contains(u'\\')) return findProgram(candidate).has_value();
    return QFileInfo(candidate).isFile();
}

QCoro::Task<ProbeOutcome> probe(QStringList candidates)
{
    for (const QString &candidate : candidates) {
        ChildSpec spec;
        spec.program = candidate;
        spec.arguments = {QStringLiteral("--version")};
        spec.capture = OutputCapture::Separate;
        spec.budgetMs = 30'000;  // a candidate that hangs must not hold every shell call
        ChildOutcome outcome;
        try {
            outcome = co_await runChild(spec);
        } catch (...) {
            continue;
        }
        // The call goes on with this candidate, whose own start then says why.
        if (outcome.end == ChildOutcome::End::FailedToStart && candidateIsThere(candidate))
            co_return ProbeOutcome{BashChoice{candidate, false}, false};
        if (outcome.end != ChildOutcome::End::Exited || outcome.exitCode != 0) continue;
        const QString text = decodeOutput(outcome.out, OutputDecoding::SystemCodePage);
        co_return ProbeOutcome{BashChoice{candidate, isLinuxBashBanner(text)}, true};
    }
    co_return ProbeOutcome{};
}

}  // namespace

QStringList bashProbeListFor(bool windows)
{
    QStringList list{QStringLiteral("bash")};
    if (windows) {
        list << QStringLiteral("C:\\Program Files\\Git\\bin\\bash.exe")
             << QStringLiteral("C:\\Program Files\\Git\\usr\\bin\\bash.exe")
             << QStringLiteral("C:\\Program Files (x86)\\Git\\bin\\bash.exe");
    }
    return list;
}

QStringList bashProbeList()
{
#ifdef Q_OS_WIN
    return bashProbeListFor(true);
#else
    return bashProbeListFor(false);
#endif
}

bool isLinuxBashBanner(const QString &versionOutput)
{
    const qsizetype lf = versionOutput.indexOf(QLatin1Char('\n'));
    const QString first = lf < 0 ? versionOutput : versionOutput.left(lf);
    return first.contains(QLatin1String("-linux"), Qt::CaseInsensitive);
}

QCoro::Task<std::optional<BashChoice>> winBash()
{
    ProbeState &state = probeState();
    while (state.phase == ProbeState::Phase::Probing) co_await qCoro(&probeDone(), &ProbeDone::done);
    // QCoro 0.8 moves from a non-const lvalue given to co_return: hand it a copy.
    if (state.phase == ProbeState::Phase::Done) co_return std::optional<BashChoice>(state.choice);

    state.phase = ProbeState::Phase::Probing;
    const quint64 generation = state.generation;
    ProbeOutcome found;
    try {
        found = co_await probe(state.candidates.value_or(bashProbeList()));
    } catch (...) {
        found = ProbeOutcome{};
    }
    if (generation == state.generation) {
        // An outcome that is not kept is probed again by the next call.
        state.choice = found.choice;
        state.phase = found.kept ? ProbeState::Phase::Done : ProbeState::Phase::NotProbed;
        Q_EMIT probeDone().done();
    }
    co_return std::optional<BashChoice>(found.choice);
}

QString powerShellProgram() { return QStringLiteral("powershell"); }

QStringList powerShellArguments(const QString &command)
{
    return {QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"), QStringLiteral("-Command"), command};
}

void setShellCommand(ChildSpec &spec, const QString &bashProgram, const QString &bashScript, const QString &command)
{
    // The user's own command line: it runs with the user's PATH, as in a terminal.
    spec.userPath = true;
    if (!bashProgram.isEmpty()) {
        spec.program = bashProgram;
        spec.arguments = {QStringLiteral("-lc"), bashScript};
    } else {
        spec.program = powerShellProgram();
        spec.arguments = powerShellArguments(command);
    }
}

void resetBashProbe(std::optional<QStringList> candidates)
{
    ProbeState &state = probeState();
    state.phase = ProbeState::Phase::NotProbed;
    state.choice.reset();
    state.candidates = std::move(candidates);
    ++state.generation;
    Q_EMIT probeDone().done();
}

}  // namespace qv

#include "shell_choice.moc"
