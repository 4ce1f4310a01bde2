/*
 * Holds the state changes of one conversation's run: its watchdog, ride-out, model wait, preview,
 * replay and learnt run ids. A turn opens with newTurn(), which gives it a fresh stamp, and closes
 * with settleTurn(), which lets its events go once nothing is active or pending. In between,
 * beat() records signs of life that the timer-driven watchdogTick() measures silence against.
 */
#include "chat/chat_run.h"

#include "core/stream.h"
#include "core/turn_record.h"
#include "platform/clock.h"

#include <atomic>

namespace qv {

quint64 nextTurnStamp()
{
    // The counter is incremented before it is returned, so the first stamp is 1.
    static std::atomic<quint64> counter{0};
    return ++counter;
}

ChatRun::ChatRun(const Clock &clock, TimerPort &timers) : m_clock(clock), m_timers(timers) {}

ChatRun::~ChatRun() = default;

bool ChatRun::working() const { return loop || toolsRunning || ridingOut || answering || approving; }

bool ChatRun::busy() const { return working() || starting; }

bool ChatRun::holdsChat() const { return busy() || pendingApproval || pendingQuestion || queued; }

bool ChatRun::over() const { return !working() && !pendingApproval && !pendingQuestion; }

std::optional<TurnEnd> ChatRun::ended(std::optional<TurnState> recorded) const
{
    if (!over()) return std::nullopt;
    return turnEndFor(recorded == TurnState::stopped, failed);
}

bool ChatRun::waitingForModel() const { return modelWait && modelWait->waiting; }

void ChatRun::beat()
{
    lastBeat = m_clock.monotonicMs();
    stalled = false;
}

void ChatRun::startWatchdog(std::function<bool()> isMounted, std::function<void()> onStall)
{
    // The beat comes before the early return, so calling this on a running watchdog still restarts
    // the silence.
    beat();
    if (watchdog) return;
    m_isMounted = std::move(isMounted);
    m_onStall = std::move(onStall);
    watchdog = m_timers.every(kChatWatchdogTickMs, [this] { watchdogTick(); });
}

void ChatRun::stopWatchdog()
{
    watchdog.reset();
    m_isMounted = {};
    m_onStall = {};
    lastBeat.reset();
    stalled = false;
}

void ChatRun::watchdogTick()
{
    if (m_isMounted && !m_isMounted()) return;
    // A stall is reported once; further ticks stop here until beat() clears the flag.
    if (!loop || stalled) return;
    const qint64 now = m_clock.monotonicMs();
    if (toolsRunning) {
        // Client tools may keep the stream silent for long, so their time is not counted: silence
        // starts from the last tick that saw them running.
        lastBeat = now;
        return;
    }
    if (!lastBeat) return;
    // Silence is only checked on ticks. With ticks at multiples of 5,000 ms and a last beat at
    // 2,000, the tick at 150,000 sees 148,000 and passes; the one at 155,000 sees 153,000 and
    // reports.
    if (now - *lastBeat >= kChatStallAfterMs) {
        stalled = true;
        // The callback may stop the watchdog: call a copy.
        if (auto onStall = m_onStall) onStall();
    }
}

void ChatRun::endRideOut()
{
    ++rideOutGeneration;
    ridingOut = false;
    rideOutView.reset();
    unreached = false;
}

void ChatRun::endModelWait()
{
    if (modelWaitPoll) modelWaitPoll->stop();
    modelWaitPoll.reset();
    modelWait.reset();
}

void ChatRun::endPreview()
{
    if (preview) preview->end();
    preview.reset();
    previewShown.keep();
}

void ChatRun::newTurn()
{
    turnStartedAtMs = m_clock.wallMs();
    endRideOut();
    usedTool = false;
    resumedStepCount = 0;
    endModelWait();
    turnRunId.reset();
    lastRound.reset();
    learnedRunIds.clear();
    turnStamp = nextTurnStamp();
}

void ChatRun::settleTurn()
{
    const bool idle = !loop && !toolsRunning && !ridingOut && !answering && !approving && !pendingApproval &&
                      !pendingQuestion;
    if (!events.isEmpty() && turnStartCount && idle) {
        events.clear();
        // The replay counts steps in the events just cleared, so it must end with them.
        endReplay();
    }
    failed = false;
    // The turn is settled: its record in the history stays as it was last written.
    recording = false;
}

void ChatRun::startReplay()
{
    replayHeld = events.size();
    replayCursor = ReplayCursor();
}

bool ChatRun::replayed(const LoopEvent &step)
{
    // A held count of 0 still means a replay is under way; only an absent one skips the matching.
    return replayHeld && takeReplayed(events.list(), *replayHeld, replayCursor, step);
}

void ChatRun::endReplay()
{
    replayHeld.reset();
    replayCursor = ReplayCursor();
}

void ChatRun::paused(const FinalPayload &payload)
{
    if (!payload.runId.isEmpty()) turnRunId = payload.runId;
}

void ChatRun::learn(const QList<std::optional<QString>> &ids)
{
    for (const auto &id : ids) {
        // Given "a", none, "", "a" and "b", an empty list ends up as "a", "b".
        if (id && !id->isEmpty() && !learnedRunIds.contains(*id)) learnedRunIds.append(*id);
    }
}

RideOutTarget ChatRun::learnedTarget() const
{
    QList<std::optional<QString>> ids;
    for (const QString &id : learnedRunIds) ids.append(id);
    return RideOutTarget(ids);
}

}  // namespace qv
