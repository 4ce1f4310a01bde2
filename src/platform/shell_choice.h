#pragma once
// Which shell runs shell text: a bash when one answers, else PowerShell.
//
// The probe runs once per process (the first shell or test command) and its
// outcome, "no bash" included, holds until the process ends. A call that arrives
// while the probe runs waits for that same probe. When a candidate that is there
// could not be started at all (the client cannot start programs just now), the
// call goes on with it, so its own start says why, and the next call probes again.

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <optional>

namespace qv {

struct ChildSpec;

struct BashChoice {
    QString program;         // the candidate that answered, as listed
    bool linuxBash = false;  // a Linux bash (its banner names a "-linux" build)
};

// The bash candidates of a platform, in the order they are tried: "bash" on PATH,
// then, on Windows, the three places Git for Windows installs it.
QStringList bashProbeListFor(bool windows);
// The candidates of this platform.
QStringList bashProbeList();

// True when the first line of `bash --version` output names a Linux build.
bool isLinuxBashBanner(const QString &versionOutput);

// The chosen bash, or none when no candidate answers (PowerShell stands in).
QCoro::Task<std::optional<BashChoice>> winBash();

// The program that stands in when there is no bash.
QString powerShellProgram();
// Its arguments for one command.
QStringList powerShellArguments(const QString &command);

// Sets the program and arguments of `spec` for shell text: `bashScript` through
// `bashProgram` ("-lc") when there is a bash (the name is not empty), else
// `command` through PowerShell. The command gets PATH as the user has it.
void setShellCommand(ChildSpec &spec, const QString &bashProgram, const QString &bashScript, const QString &command);

// Test seam: forgets the probe's outcome and, when given, probes these candidates
// instead of the platform's from then on (an empty optional restores them).
void resetBashProbe(std::optional<QStringList> candidates = std::nullopt);

}  // namespace qv
