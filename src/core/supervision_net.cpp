/*
 * Turns what a ride-out and the round preview ask for into calls on the shared API client and
 * attached LoopRun streams, and their answers into plain outcome values. NetRideOutIO and
 * NetRoundPreviewIO catch the exceptions of the calls they await and answer with an empty or
 * failed outcome, so their callers branch on values. SentRound::send and the model-wait fetch let
 * exceptions through. The coroutines of NetRideOutIO use its members after they resume, so the
 * host must outlive them.
 */
#include "core/supervision_net.h"

#include "core/api_client.h"
#include "core/ride_out_policy.h"
#include "core/stream.h"

#include <QPointer>

namespace qv {

namespace {

// Takes the round by value: the copy lives in the coroutine's frame, so the SentRound that send()
// was called on may go away while the post is under way.
QCoro::Task<FinalPayload> postAgain(SentRound round, std::function<bool()> cancelled, OutageWaiting waiting)
{
    co_return co_await api().toolResult(round.requestId, round.results, round.approvalMode, round.clientToolSchemas,
                                        round.context, round.model, round.supervisorMode, std::move(cancelled),
                                        std::move(waiting));
}

std::optional<QJsonValue> headerValue(const std::optional<QString> &text)
{
    if (!text) return std::nullopt;
    return QJsonValue(*text);
}

// An attached stream the preview holds: closing detaches without stopping the run.
class AttachedPreview final : public PreviewStream {
public:
    explicit AttachedPreview(LoopRun *run) : m_run(run) {}
    ~AttachedPreview() override { close(); }
    void close() override
    {
        // Null after an earlier close() or once the run is destroyed elsewhere, so the destructor
        // may call this again.
        if (!m_run) return;
        m_run->close();
        // Deferred, because close() may be called from a handler of the run's own events, with the
        // run still on the call stack.
        m_run->deleteLater();
        m_run = nullptr;
    }

private:
    QPointer<LoopRun> m_run;
};

}  // namespace

QCoro::Task<FinalPayload> SentRound::send(std::function<bool()> cancelled, OutageWaiting waiting) const
{
    return postAgain(*this, std::move(cancelled), std::move(waiting));
}

NetRideOutIO::NetRideOutIO(Follow follow, Cancelled cancelled, Show show, ResumeBody resumeBody,
                           std::optional<SentRound> held)
    : m_follow(std::move(follow)), m_cancelled(std::move(cancelled)), m_show(std::move(show)),
      m_resumeBody(std::move(resumeBody)), m_held(std::move(held))
{
}

bool NetRideOutIO::cancelled() { return m_cancelled && m_cancelled(); }

void NetRideOutIO::show(std::optional<RideOutView> view)
{
    if (m_show) m_show(std::move(view));
}

QCoro::Task<RepostOutcome> NetRideOutIO::repost()
{
    if (!m_held) co_return RepostOutcome{};
    const SentRound round = *m_held;
    // While the repost finds no appliance, the line says the server is being reached.
    auto waited = std::make_shared<bool>(false);
    // The flag is shared because the callback is handed on by value; it records whether this
    // repost put up the waiting line, so that only then is the line cleared after success.
    OutageWaiting waiting = [this, waited](bool restarting) {
        if (cancelled()) return;
        *waited = true;
        show(RideOutWaiting{restarting});
    };
    try {
        // A ride-out given up stops the post's retries at the next try.
        FinalPayload payload = co_await round.send(m_cancelled, waiting);
        if (*waited && !cancelled()) show(std::nullopt);
        co_return RepostOutcome{std::nullopt, std::move(payload)};
    } catch (const RunParked &parked) {
        co_return RepostOutcome{parked.asEnd(), std::nullopt};
    } catch (const ApplianceAway &) {
        // Reported as a cut with the shutdown mark, which sets it apart from the empty outcome of
        // other failures.
        StreamEnd away = StreamEnd::of(StreamEndKind::cut);
        away.shutdown = true;
        co_return RepostOutcome{away, std::nullopt};
    } catch (...) {
        co_return RepostOutcome{};
    }
}

QCoro::Task<AttachOutcome> NetRideOutIO::attach(QString runId, bool resumed)
{
    // The run has no parent, so this pointer owns it; deletion waits for the event loop because
    // the last reference may be dropped inside the run's own code.
    std::shared_ptr<LoopRun> run(LoopRun::attach(runId), [](LoopRun *r) { r->deleteLater(); });
    std::optional<FinalPayload> payload;
    try {
        // Called before the hook below is installed: a QCoro task runs at once up to its first
        // suspension, so a frame hook set by then is wrapped. One set later would replace the
        // cancellation check.
        QCoro::Task<std::optional<FinalPayload>> following = m_follow ? m_follow(run, resumed) : run->done();
        // A ride-out that is no longer wanted (stopped, superseded, its page gone)
        // lets go of the stream at its next frame, before the frame becomes an event,
        // so its follow shows nothing more; the run goes on on the appliance. The
        // follow's own frame hook, if it set one, runs after this check.
        QPointer<LoopRun> weak(run.get());
        // Holds the run weakly, since a shared pointer inside the run's own hook would keep the
        // run alive forever.
        run->onFrame = [weak, cancelled = m_cancelled, theirs = std::move(run->onFrame)] {
            if (cancelled && cancelled()) {
                if (weak) weak->close();
                return;
            }
            if (theirs) theirs();
        };
        payload = co_await std::move(following);
    } catch (...) {
        payload.reset();
    }
    // Filled in after a failed follow too: the end and status come from the run itself, and only
    // status 200 counts as attached.
    co_return AttachOutcome{run->end(), std::move(payload), run->attachStatus() == 200};
}

QJsonObject NetRideOutIO::resumeBody() { return m_resumeBody ? m_resumeBody() : QJsonObject{}; }

bool NetRideOutIO::canRepost() { return m_held.has_value(); }

QCoro::Task<ResumeAnswer> NetRideOutIO::resumeRun(QString runId, QJsonObject body)
{
    try {
        const ResumeOutcome answer = co_await api().resumeRun(runId, body);
        co_return ResumeAnswer{answer.status, headerValue(answer.retryAfter), answer.body};
    } catch (...) {
        co_return ResumeAnswer{};
    }
}

QCoro::Task<PollAnswer> NetRideOutIO::pollRuns()
{
    try {
        const RunsPoll poll = co_await api().pollRuns();
        // Without a list the answer carries JSON null, and the status and retry header still reach
        // the caller.
        co_return PollAnswer{poll.status, headerValue(poll.retryAfter),
                             poll.runs ? QJsonValue(*poll.runs) : QJsonValue()};
    } catch (...) {
        co_return PollAnswer{};
    }
}

QCoro::Task<std::optional<QJsonArray>> NetRoundPreviewIO::listRuns()
{
    try {
        co_return co_await api().listRuns();
    } catch (...) {
        // No value means the listing failed, which differs from an empty list.
        co_return std::nullopt;
    }
}

std::unique_ptr<PreviewStream> NetRoundPreviewIO::attach(QString runId, std::function<void(const LoopEvent &)> onEvent)
{
    LoopRun *run = LoopRun::attach(runId);
    // The run is also the connection's context; the returned preview holds the run, so dropping it
    // ends the events.
    onEachEvent(run, run, [onEvent = std::move(onEvent)](const LoopEvent &event) {
        if (onEvent) onEvent(event);
    });
    return std::make_unique<AttachedPreview>(run);
}

ModelWaitPoll::Fetch modelWaitFetch(QString runId)
{
    return [runId]() -> QCoro::Task<std::optional<ModelWait>> {
        // Captures belong to the lambda object, not the coroutine frame; this copy keeps the id
        // valid if the fetch function is destroyed while the request is under way.
        const QString id = runId;
        const std::optional<QJsonValue> answer = co_await api().modelWait(id);
        if (!answer) co_return std::nullopt;
        co_return modelWaitFromAnswer(*answer);
    };
}

}  // namespace qv
