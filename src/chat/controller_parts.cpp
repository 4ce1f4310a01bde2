/*
 * Holds the run ids shared across the process, defers a stream's deletion to the event loop, and
 * pairs a gate's waiters with the task that opens it.
 */
#include "chat/controller_parts.h"

#include <QCoroSignal>

namespace qv {

QSet<QString> &recoveredRuns()
{
    static QSet<QString> ids;
    return ids;
}

std::shared_ptr<LoopRun> owned(LoopRun *run)
{
    return std::shared_ptr<LoopRun>(run, [](LoopRun *r) { r->deleteLater(); });
}

QCoro::Task<void> passed(std::shared_ptr<FeatureLoad> gate)
{
    if (!gate->isFinished()) co_await qCoro(gate.get(), &FeatureLoad::finished);
}

QCoro::Task<void> finishWhenDone(QCoro::Task<void> task, std::shared_ptr<FeatureLoad> gate)
{
    try {
        co_await std::move(task);
    } catch (...) {
    }
    // Reached after success and after an exception alike, so a failed task cannot leave waiters in
    // passed suspended.
    gate->finish();
}

}  // namespace qv
