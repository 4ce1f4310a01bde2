/*
 * Polls the run listing until one run is live, then attaches to its stream and forwards the events
 * that pass a filter. The detached poll shares its state with RoundPreview through a shared
 * pointer, so it can finish a sleep or a request after the preview object is gone. end() sets a
 * flag in that state, which the poll reads after each await and the stream callback reads before
 * each event. PreviewShown works apart from this: it records where events went into a log so that
 * they can be taken out again.
 */
#include "core/round_preview.h"

#include "core/detach.h"
#include "core/json_util.h"
#include "platform/clock.h"

#include <QJsonObject>

#include <algorithm>

namespace qv {

// Attempts 0 to 4 take the listed waits, 150 to 1000 ms; attempt 5, or a negative one, gets 1500.
qint64 roundPreviewWaitMs(qsizetype attempt)
{
    return attempt >= 0 && attempt < roundPreviewWaitsMs.size() ? roundPreviewWaitsMs.at(attempt)
                                                                 : kRoundPreviewLaterWaitMs;
}

std::pair<bool, RoundFrames> RoundFrames::shows(const LoopEvent &event) const
{
    switch (event.kind()) {
    case LoopKind::observe:
        // With two left to hide, the first two observations are dropped and the third is shown.
        // Other kinds do not change the count.
        if (observationsToHide > 0) return {false, RoundFrames{observationsToHide - 1}};
        return {true, *this};
    case LoopKind::notice: {
        const bool partial = event.data().isObject() &&
                             event.data().toObject().value(QStringLiteral("code")) ==
                                 QJsonValue(QStringLiteral("reattached_partial"));
        return {!partial, *this};
    }
    case LoopKind::sovereignty:
    case LoopKind::followup:
    case LoopKind::modelBusy:
    case LoopKind::finalAnswer:
    case LoopKind::error:
    case LoopKind::message:
        return {false, *this};
    default:
        return {true, *this};
    }
}

bool roundIsListedLive(const QJsonArray &runs, const QString &runId)
{
    for (const QJsonValue &v : runs) {
        if (!v.isObject()) continue;
        const QJsonObject e = v.toObject();
        if (e.value(QStringLiteral("run_id")) != QJsonValue(runId)) continue;
        const QJsonValue done = e.value(QStringLiteral("done"));
        // A missing or non-boolean done does not count as live; it must be exactly false.
        if (!(done.isBool() && !done.toBool())) continue;
        if (json::isPresent(e.value(QStringLiteral("state")))) continue;
        return true;
    }
    return false;
}

struct RoundPreview::Shared {
    Clock *clock = nullptr;
    Cancelled cancelled;
    OnEvent onEvent;
    QString runId;
    std::shared_ptr<RoundPreviewIO> io;
    RoundFrames frames;
    std::unique_ptr<PreviewStream> stream;
    bool started = false;
    bool ended = false;

    bool over() const { return ended || (cancelled && cancelled()); }
};

RoundPreview::RoundPreview(Clock &clock, Cancelled cancelled, qint64 observationsToHide, QString runId,
                           OnEvent onEvent, std::shared_ptr<RoundPreviewIO> io)
    : m_runId(runId), m_shared(std::make_shared<Shared>())
{
    m_shared->clock = &clock;
    m_shared->cancelled = std::move(cancelled);
    m_shared->onEvent = std::move(onEvent);
    m_shared->runId = std::move(runId);
    m_shared->io = std::move(io);
    m_shared->frames = RoundFrames{observationsToHide};
}

RoundPreview::~RoundPreview() { end(); }

void RoundPreview::start()
{
    if (m_shared->started || m_shared->ended) return;
    m_shared->started = true;
    detach(poll(m_shared), QStringLiteral("RoundPreview"));
}

void RoundPreview::end()
{
    if (m_shared->ended) return;
    m_shared->ended = true;
    // The stream is moved out first, so attached() is already false while close() runs. As ended
    // is set by then, an event delivered during the close is dropped.
    if (auto stream = std::move(m_shared->stream)) stream->close();
}

bool RoundPreview::ended() const { return m_shared->ended; }

bool RoundPreview::attached() const { return m_shared->stream != nullptr; }

QCoro::Task<void> RoundPreview::poll(std::shared_ptr<Shared> s)
{
    for (qsizetype attempt = 0;; ++attempt) {
        co_await s->clock->sleep(roundPreviewWaitMs(attempt));
        // end() or a cancellation may have come during the sleep, so this is checked again after
        // each await.
        if (s->over()) co_return;
        std::optional<QJsonArray> runs;
        try {
            if (s->io) runs = co_await s->io->listRuns();
        } catch (...) {
            runs.reset();
        }
        if (s->over()) co_return;
        // A failed request, a null io and a run not yet live all lead to the next, longer wait.
        // There is no limit on attempts, and attach is reached only with a valid io.
        if (!runs || !roundIsListedLive(*runs, s->runId)) continue;

        // The shared state owns the stream, so a strong pointer in the stream's callback could
        // form a cycle that keeps both alive.
        std::weak_ptr<Shared> weak = s;
        s->stream = s->io->attach(s->runId, [weak](const LoopEvent &event) {
            const auto shared = weak.lock();
            if (!shared || shared->over()) return;
            const auto [shown, next] = shared->frames.shows(event);
            shared->frames = next;
            if (shown && shared->onEvent) shared->onEvent(event);
        });
        co_return;
    }
}

void PreviewShown::add(EventLog &events, const LoopEvent &event)
{
    m_added.append({events.size(), event});
    events.append(event);
}

bool PreviewShown::takeBack(EventLog &events)
{
    if (m_added.isEmpty()) return false;
    // Highest index first, so a removal never shifts one still to come: taking out 3 before 5
    // would move the event at 5 to 4.
    std::sort(m_added.begin(), m_added.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    for (const auto &[index, event] : std::as_const(m_added))
        if (index < events.size() && events.at(index) == event) events.removeAt(index);
    m_added.clear();
    return true;
}

void PreviewShown::keep() { m_added.clear(); }

}  // namespace qv
