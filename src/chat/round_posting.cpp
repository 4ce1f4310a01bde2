// Round posts of the round host under the model-wait poll, and the round preview.
#include "chat/round_host.h"

#include "chat/chat_run.h"
#include "core/api_client.h"
#include "state/auth_store.h"

namespace qv {

QCoro::Task<FinalPayload> RoundHost::askingForModelWait(QString conversationId, RoundPost post)
{
    auto alive = m_alive;
    ChatRun &run = m_c.ensureRun(conversationId);
    const std::optional<QString> watched = modelWaitRunId(run.turnRunId, run.runId);
    AuthStore *auth = m_c.mounted() ? m_c.context().auth : nullptr;
    ModelWaitPoll *mine = nullptr;
    if (watched && auth) {
        const QString startUser = auth->userId();
        const QString startBase = m_c.applianceBase();
        auto isDone = [this, alive, conversationId, auth, startUser, startBase] {
            if (!*alive || !m_c.mounted()) return true;
            const ChatRun *r = m_c.runFor(conversationId);
            return !r || r->stopRequested || auth->userId() != startUser || m_c.applianceBase() != startBase;
        };
        auto onWait = [this, alive, conversationId](const ModelWait &wait) {
            if (!*alive || !m_c.mounted()) return;
            ChatRun *r = m_c.runFor(conversationId);
            if (!r || r->stopRequested) return;
            r->modelWait = wait;
            m_c.redraw(conversationId);
        };
        auto poll = std::make_unique<ModelWaitPoll>(*m_c.context().clock, modelWaitFetch(*watched), isDone, onWait);
        mine = poll.get();
        if (run.modelWaitPoll) run.modelWaitPoll->stop();
        run.modelWaitPoll = std::move(poll);
    }

    // While the post finds no appliance, the conversation shows the reconnecting line
    // (or that the server restarts), as a send and a ride-out do; the post's end
    // takes it away, and an outage past the budget ends the turn as theirs do.
    auto waited = std::make_shared<bool>(false);
    OutageWaiting waiting = [this, alive, conversationId, waited](bool restarting) {
        if (!*alive || !m_c.mounted()) return;
        ChatRun *r = m_c.runFor(conversationId);
        if (!r || r->stopRequested) return;
        *waited = true;
        r->rideOutView = RideOutWaiting{restarting};
        m_c.redraw(conversationId);
    };

    std::optional<FinalPayload> result;
    std::exception_ptr failure;
    try {
        result = co_await post(waiting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (*alive) {
        if (*waited && run.rideOutView && std::holds_alternative<RideOutWaiting>(*run.rideOutView)) {
            run.rideOutView.reset();
            if (m_c.mounted()) m_c.redraw(conversationId);
        }
        // A later post may have put its own poller in place (destroying this one).
        if (mine && run.modelWaitPoll.get() == mine) {
            mine->stop();
            run.modelWaitPoll.reset();
        }
        if (run.modelWait) {
            run.modelWait.reset();
            if (m_c.mounted()) m_c.redraw(conversationId);
        }
    }
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
}

RoundPreview *RoundHost::previewRound(const QString &conversationId, qint64 observationsToHide)
{
    ChatRun &run = m_c.ensureRun(conversationId);
    if (!m_c.mounted() || !run.runId || run.runId->isEmpty()) return nullptr;
    auto self = std::make_shared<RoundPreview *>(nullptr);
    auto cancelled = [this, alive = m_alive, conversationId, self] {
        if (!*alive || !m_c.mounted()) return true;
        const ChatRun *r = m_c.runFor(conversationId);
        return !r || r->stopRequested || r->preview.get() != *self;
    };
    auto onEvent = [this, alive = m_alive, conversationId, self](const LoopEvent &event) {
        if (!*alive || !m_c.mounted()) return;
        ChatRun *r = m_c.runFor(conversationId);
        if (!r || r->preview.get() != *self) return;
        r->beat();
        r->previewShown.add(r->events, event);
        m_c.redraw(conversationId);
        m_c.scrollToEnd(false);
    };
    auto preview = std::make_unique<RoundPreview>(*m_c.context().clock, cancelled, observationsToHide, *run.runId, onEvent,
                                                  m_options.previewIO);
    *self = preview.get();
    if (run.preview) run.preview->end();
    run.preview = std::move(preview);
    run.preview->start();
    return *self;
}

void RoundHost::endPreview(const QString &conversationId, RoundPreview *preview)
{
    ChatRun &run = m_c.ensureRun(conversationId);
    // A preview that a newer one replaced has ended with its destruction.
    if (preview && run.preview.get() == preview) {
        preview->end();
        run.preview.reset();
    }
    if (run.previewShown.takeBack(run.events) && m_c.mounted()) m_c.redraw(conversationId);
}

}  // namespace qv
