#pragma once
// The ride-out machine: when a run's stream is cut, the appliance parks a run, or
// a round post is answered parked or not found, the run is ridden out instead of
// ending the turn. `decide` is the pure transition from the state and what the
// last step observed to the next step; `rideOut` carries the steps out through a
// host (RideOutIO) and shows views on the ride-out line. All of it within an
// outage budget of 180 s that starts over whenever the appliance shows life.

#include "core/models.h"
#include "core/ride_out_policy.h"
#include "core/run_recovery.h"

#include <QCoroTask>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace qv {

// The run ids under which the run may appear in the listing; each non-empty text once.
class RideOutTarget {
public:
    RideOutTarget() = default;
    explicit RideOutTarget(const QList<std::optional<QString>> &ids);
    bool contains(const std::optional<QString> &id) const;
    bool isEmpty() const { return m_ids.isEmpty(); }
    const QStringList &ids() const { return m_ids; }
    friend bool operator==(const RideOutTarget &, const RideOutTarget &) = default;

private:
    QStringList m_ids;
};

// Fields that a copy of a state replaces.
struct RideOutChanges {
    std::optional<qint64> since = std::nullopt;
    std::optional<int> waits = std::nullopt;
    std::optional<bool> restarting = std::nullopt;
    std::optional<bool> replayedDone = std::nullopt;
    std::optional<bool> elsewhere = std::nullopt;
    std::optional<QSet<QString>> reposted = std::nullopt;
    std::optional<QSet<QString>> pausesAsked = std::nullopt;
};

struct RideOutState {
    RideOutTarget target;
    qint64 since = 0;
    int waits = 0;
    bool restarting = false;
    bool replayedDone = false;
    bool elsewhere = false;
    QSet<QString> reposted;
    QSet<QString> pausesAsked;

    // A fresh state: no waits, nothing replayed, reposted or attached yet.
    static RideOutState fresh(RideOutTarget target, qint64 since, bool restarting);
    RideOutState copy(const RideOutChanges &changes) const;
    friend bool operator==(const RideOutState &, const RideOutState &) = default;
};

// noAnswer and neverSent end a turn that start-up settles, never a ride-out: the run
// listing got no answer at all, or the turn never reached the server (no run of it
// is known) and the server does not list it.
enum class GiveUp { lost, timeout, elsewhere, failed, runFailed, noAnswer, neverSent };

struct GiveUpStep {
    GiveUp reason;
    friend bool operator==(const GiveUpStep &, const GiveUpStep &) = default;
};
struct OfferStep {
    QString runId;
    friend bool operator==(const OfferStep &, const OfferStep &) = default;
};
struct RepostStep {
    QString requestId;
    friend bool operator==(const RepostStep &, const RepostStep &) = default;
};
struct ResumeStep {
    QString runId;
    friend bool operator==(const ResumeStep &, const ResumeStep &) = default;
};
struct AttachStep {
    QString runId;
    bool resumed = false;
    friend bool operator==(const AttachStep &, const AttachStep &) = default;
};
struct WaitStep {
    qint64 ms = 0;
    friend bool operator==(const WaitStep &, const WaitStep &) = default;
};
using Step = std::variant<GiveUpStep, OfferStep, RepostStep, ResumeStep, AttachStep, WaitStep>;
using Decision = std::pair<RideOutState, Step>;

// What a step observed.
struct Resumed {
    int status = 0;                         // 0 when no answer came
    std::optional<QJsonValue> retryAfter;  // the Retry-After header's text
    QString runId;
};
struct FollowEnded {
    bool reached = false;
    StreamEnd end;
};
struct Unreachable {
    int status = 0;
    std::optional<QJsonValue> retryAfter;
};
struct Listing {
    QJsonValue runs;
};
using Observation = std::variant<Resumed, FollowEnded, Unreachable, Listing>;

// What the ride-out line shows.
struct RideOutWaiting {
    bool restarting = false;
    friend bool operator==(const RideOutWaiting &, const RideOutWaiting &) = default;
};
struct RideOutResuming {
    friend bool operator==(const RideOutResuming &, const RideOutResuming &) = default;
};
struct RideOutOffer {
    QString runId;
    friend bool operator==(const RideOutOffer &, const RideOutOffer &) = default;
};
struct RideOutEnded {
    GiveUp reason;
    friend bool operator==(const RideOutEnded &, const RideOutEnded &) = default;
};
struct RideOutModelWait {
    friend bool operator==(const RideOutModelWait &, const RideOutModelWait &) = default;
};
struct RideOutApprovalAway {
    friend bool operator==(const RideOutApprovalAway &, const RideOutApprovalAway &) = default;
};
using RideOutView =
    std::variant<RideOutWaiting, RideOutResuming, RideOutOffer, RideOutEnded, RideOutModelWait, RideOutApprovalAway>;

// The text key of the line for a view ("ride_out_reconnecting", …), none without a view.
std::optional<QString> rideOutKey(const std::optional<RideOutView> &view);
inline const QString kRideOutResumeKey = QStringLiteral("ride_out_resume");

struct RideOutResult {
    std::optional<FinalPayload> payload;
    bool reposted = false;
    std::optional<RideOutView> view;

    bool isEmpty() const { return !payload && !reposted && !view; }
};

// Outcomes of the host's operations.
struct RepostOutcome {
    std::optional<StreamEnd> end;
    std::optional<FinalPayload> payload;
};
struct AttachOutcome {
    StreamEnd end;
    std::optional<FinalPayload> payload;
    bool reached = false;  // the attach request was answered 200
};
// The appliance's answer to a resume request.
struct ResumeAnswer {
    int status = 0;  // 0 when no answer came
    std::optional<QJsonValue> retryAfter;
    std::optional<QJsonObject> body;
};
// The appliance's answer to a poll of the run listing.
struct PollAnswer {
    int status = 0;  // 0 when no answer came
    std::optional<QJsonValue> retryAfter;
    QJsonValue runs;
};

// What rideOut needs of its host and of the appliance.
class RideOutIO {
public:
    virtual ~RideOutIO() = default;
    // Asked before each step and after each awaited operation.
    virtual bool cancelled() = 0;
    // Puts the view on the ride-out line; none clears it.
    virtual void show(std::optional<RideOutView> view) = 0;
    virtual QCoro::Task<RepostOutcome> repost() = 0;
    // Attaches to the run's stream and follows it to its end.
    virtual QCoro::Task<AttachOutcome> attach(QString runId, bool resumed) = 0;
    virtual QJsonObject resumeBody() = 0;
    virtual bool canRepost() = 0;
    virtual QCoro::Task<ResumeAnswer> resumeRun(QString runId, QJsonObject body) = 0;
    virtual QCoro::Task<PollAnswer> pollRuns() = 0;
};

// Runs the machine from (state, first step) until a payload, a view left on the
// line, or cancellation (the empty result, nothing shown).
QCoro::Task<RideOutResult> rideOut(Decision start, std::shared_ptr<RideOutIO> io);

Decision decide(const RideOutState &state, const Observation &observation, qint64 now, bool canRepost);
Decision waitStep(const RideOutState &state, qint64 now, const std::optional<QJsonValue> &retryAfter);
Decision firstStep(const RideOutState &state, const StreamEnd &end, qint64 now);
std::optional<Decision> startupStep(const RecoverTarget &target, qint64 now);

// The awaiting, live and interrupted entries of the run in the listing.
struct FoundRun {
    std::optional<QJsonObject> awaiting;
    std::optional<QJsonObject> live;
    std::optional<QJsonObject> interrupted;
};
FoundRun findRun(const QJsonValue &runs, const RideOutTarget &target);

QJsonObject resumeBodyFor(const QString &approvalMode, const QList<QJsonObject> &clientToolSchemas,
                          const QJsonObject &context, const QStringList &clientMachineTools,
                          const std::optional<QString> &model, bool supervisorMode);

}  // namespace qv
