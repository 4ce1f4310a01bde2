#pragma once
// The appliance side of run supervision: the held round of client tool results
// that a ride-out may post again (SentRound), the ride-out host built from the chat
// page's operations (NetRideOutIO), the round preview's appliance access
// (NetRoundPreviewIO) and the model-wait fetch of a run.

#include "core/json_util.h"
#include "core/model_wait.h"
#include "core/models.h"
#include "core/ride_out.h"
#include "core/round_preview.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace qv {

class LoopRun;

// The last client-tool results post of a run, kept for posting again.
struct SentRound {
    QString requestId;
    json::OrderedObject results;  // call id → result, in call order
    QString approvalMode;         // "auto" or "ask"
    std::optional<QString> model;
    QJsonObject context;          // {"cwd": workspace}
    QList<QJsonObject> clientToolSchemas;
    bool supervisorMode = false;

    // Posts it again through the retrying round post; fails as that post fails
    // (RunParked, ApplianceAway, ApiException, …).
    // `cancelled`, when given, is asked between the post's tries; `waiting` is told of
    // each wait for an unreachable appliance.
    QCoro::Task<FinalPayload> send(std::function<bool()> cancelled = {}, OutageWaiting waiting = {}) const;
};

// The ride-out host of the chat page.
class NetRideOutIO final : public RideOutIO {
public:
    // Makes the run the conversation's live stream (clearing the turn's events when
    // resumed is false), follows it and gives its final payload or none.
    using Follow = std::function<QCoro::Task<std::optional<FinalPayload>>(std::shared_ptr<LoopRun> run, bool resumed)>;
    using Cancelled = std::function<bool()>;
    using Show = std::function<void(std::optional<RideOutView>)>;
    using ResumeBody = std::function<QJsonObject()>;

    NetRideOutIO(Follow follow, Cancelled cancelled, Show show, ResumeBody resumeBody, std::optional<SentRound> held);

    bool cancelled() override;
    void show(std::optional<RideOutView> view) override;
    QCoro::Task<RepostOutcome> repost() override;
    QCoro::Task<AttachOutcome> attach(QString runId, bool resumed) override;
    QJsonObject resumeBody() override;
    bool canRepost() override;
    QCoro::Task<ResumeAnswer> resumeRun(QString runId, QJsonObject body) override;
    QCoro::Task<PollAnswer> pollRuns() override;

private:
    Follow m_follow;
    Cancelled m_cancelled;
    Show m_show;
    ResumeBody m_resumeBody;
    std::optional<SentRound> m_held;
};

// The round preview's listing and attach through the process-wide API client.
class NetRoundPreviewIO final : public RoundPreviewIO {
public:
    QCoro::Task<std::optional<QJsonArray>> listRuns() override;
    std::unique_ptr<PreviewStream> attach(QString runId, std::function<void(const LoopEvent &)> onEvent) override;
};

// The fetch of a ModelWaitPoll for a run: the run's model wait, none when the
// appliance did not answer 200.
ModelWaitPoll::Fetch modelWaitFetch(QString runId);

}  // namespace qv
