#pragma once
// Round preview: while a round post is pending, poll the run listing with short,
// growing waits and, once the run is listed live, attach to its event stream and
// show the round's new events. When the post returns the page ends the preview and
// takes the previewed events back out (PreviewShown).

#include "core/event_log.h"
#include "core/run_events.h"

#include <QCoroTask>
#include <QJsonArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace qv {

class Clock;

// The first waits of the poll; every later one is kRoundPreviewLaterWaitMs.
inline const QList<qint64> roundPreviewWaitsMs{150, 250, 400, 700, 1'000};
inline constexpr qint64 kRoundPreviewLaterWaitMs = 1'500;
qint64 roundPreviewWaitMs(qsizetype attempt);

// The filter of a preview: how many observation events are still to hide.
struct RoundFrames {
    qint64 observationsToHide = 0;

    // Whether the event is shown, and the filter for the next event.
    std::pair<bool, RoundFrames> shows(const LoopEvent &event) const;
    friend bool operator==(const RoundFrames &, const RoundFrames &) = default;
};

bool roundIsListedLive(const QJsonArray &runs, const QString &runId);

// An attached event stream as the preview holds it; closing detaches without
// stopping the run.
class PreviewStream {
public:
    virtual ~PreviewStream() = default;
    virtual void close() = 0;
};

// What the preview needs of the appliance.
class RoundPreviewIO {
public:
    virtual ~RoundPreviewIO() = default;
    // The run listing's "runs", or none when the request failed.
    virtual QCoro::Task<std::optional<QJsonArray>> listRuns() = 0;
    // Attaches to the run's stream; each event goes to onEvent until the stream is closed.
    virtual std::unique_ptr<PreviewStream> attach(QString runId, std::function<void(const LoopEvent &)> onEvent) = 0;
};

class RoundPreview {
public:
    using Cancelled = std::function<bool()>;
    using OnEvent = std::function<void(const LoopEvent &)>;

    // clock: what the poll waits on; it outlives the poll's last sleep.
    RoundPreview(Clock &clock, Cancelled cancelled, qint64 observationsToHide, QString runId, OnEvent onEvent,
                 std::shared_ptr<RoundPreviewIO> io);
    ~RoundPreview();  // ends the preview
    RoundPreview(const RoundPreview &) = delete;
    RoundPreview &operator=(const RoundPreview &) = delete;

    // Starts the poll without waiting for it (once).
    void start();
    // Ends the preview, once: stops the poll and closes an attached stream.
    void end();

    bool ended() const;
    bool attached() const;
    const QString &runId() const { return m_runId; }

private:
    struct Shared;
    static QCoro::Task<void> poll(std::shared_ptr<Shared> shared);
    QString m_runId;
    std::shared_ptr<Shared> m_shared;
};

// Which events previews added to a run's event list. Events are remembered by
// their place in the list (the list only grows while a preview runs), checked
// against the event itself before one is taken out.
class PreviewShown {
public:
    // Remembers the event and appends it to the list.
    void add(EventLog &events, const LoopEvent &event);
    // False when nothing is remembered; else removes every remembered event from
    // the list, forgets them, true.
    bool takeBack(EventLog &events);
    // Forgets the remembered events and leaves them in the list.
    void keep();
    bool isEmpty() const { return m_added.isEmpty(); }

private:
    QList<std::pair<qsizetype, LoopEvent>> m_added;
};

}  // namespace qv
