#pragma once
// What the chat controller's own files share: the process-wide set of runs taken
// up at start, the owner of a stream, and the waits on a feature gate.

#include "core/history_compose.h"
#include "core/stream.h"

#include <QCoroTask>
#include <QSet>
#include <QString>

#include <memory>

namespace qv {

// Run ids taken up at start in this process.
QSet<QString> &recoveredRuns();

// A stream owned by the controller: deleted later, on the event loop.
std::shared_ptr<LoopRun> owned(LoopRun *run);

// Completes when the gate finishes (at once when it has).
QCoro::Task<void> passed(std::shared_ptr<FeatureLoad> gate);
// Awaits the task (whatever it throws), then finishes the gate.
QCoro::Task<void> finishWhenDone(QCoro::Task<void> task, std::shared_ptr<FeatureLoad> gate);

}  // namespace qv
