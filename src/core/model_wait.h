#pragma once
// Model wait, activity and availability: a run's wait for a busy model (from its
// events, or polled from the appliance while a round post is pending), the model
// activity of the live footer, and whether a pinned or local model can be used.

#include "core/run_events.h"

#include <QCoroTask>
#include <QHashFunctions>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace qv {

class Clock;

struct ModelWait {
    bool waiting = false;
    qint64 seconds = 0;

    static ModelWait none() { return {}; }
    // "ModelWait(true, 12s)".
    QString toString() const;
    friend bool operator==(const ModelWait &, const ModelWait &) = default;
};
size_t qHash(const ModelWait &wait, size_t seed = 0) noexcept;

std::optional<ModelWait> modelWaitOf(const LoopEvent &event);
ModelWait modelWaitFromAnswer(const QJsonValue &answer);
QList<LoopEvent> withoutModelWait(const QList<LoopEvent> &events);
std::optional<QString> modelWaitRunId(const std::optional<QString> &first, const std::optional<QString> &second);

// Asks for a run's model wait while a round post is pending: first after 3 s, then
// every 10 s, until stopped, until isDone says so, or until a fetch gives none. Time
// runs on the clock it is given, which outlives the poll's last sleep. A poll stopped while a fetch is under way never hands
// the late answer on.
class ModelWaitPoll {
public:
    using Fetch = std::function<QCoro::Task<std::optional<ModelWait>>()>;
    using IsDone = std::function<bool()>;
    using OnWait = std::function<void(const ModelWait &)>;

    static constexpr qint64 kFirstTickMs = 3'000;
    static constexpr qint64 kTickMs = 10'000;

    // Starts the poll.
    ModelWaitPoll(Clock &clock, Fetch fetch, IsDone isDone, OnWait onWait);
    ~ModelWaitPoll();  // stops it
    ModelWaitPoll(const ModelWaitPoll &) = delete;
    ModelWaitPoll &operator=(const ModelWaitPoll &) = delete;

    void stop();
    bool stopped() const;

private:
    struct Shared;
    static QCoro::Task<void> loop(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> m_shared;
};

struct ActivityView {
    bool processing = false;
    std::optional<qint64> promptTokens;
    bool othersBusy = false;

    friend bool operator==(const ActivityView &, const ActivityView &) = default;
};

// The answer of the model activity endpoint (none counts as an empty map).
ActivityView activityView(const std::optional<QJsonValue> &answer);

enum class LocalBlock { missing, busy, wontFit };

// Why a local model cannot be used now, or none when it can.
std::optional<LocalBlock> localBlock(const QJsonObject &entry);
// The text key of a block ("model_missing", "model_busy", "model_wont_fit").
QString localBlockKey(LocalBlock block);
// Why the pinned model cannot be used, or none.
std::optional<QString> pinUnavailableReason(const std::optional<QString> &pinned, const QJsonArray &entries);

}  // namespace qv
