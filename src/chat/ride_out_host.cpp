// The ride-out of the round host: the page operations lent to the ride-out
// machine and the settling of its outcome.
#include "chat/round_host.h"

#include "chat/chat_run.h"
#include "chat/chat_settle.h"
#include "core/stop_plans.h"
#include "core/stream.h"
#include "present/run_cards.h"
#include "state/chat_store.h"
#include "state/sovereignty_store.h"

namespace qv {

namespace {

bool asksForTools(const FinalPayload &payload)
{
    // An empty call list counts as no request, so such a payload goes to handleFinal instead of
    // starting a tool chain.
    return payload.pendingClientTools && !payload.pendingClientTools->calls.isEmpty();
}

}  // namespace

QJsonObject RoundHost::resumeBody(const QString &conversationId)
{
    const ChatRun &run = m_c.ensureRun(conversationId);
    std::optional<QString> model = run.model;
    // The model noted at turn start wins; the store's is read only without one, and the result may
    // still be none.
    if (!model) {
        if (ChatStore *chats = m_c.context().chats)
            if (const std::optional<Conversation> conversation = chats->byId(conversationId)) model = conversation->model;
    }
    const QJsonObject context{{QStringLiteral("cwd"), workspaceFor(conversationId)},
                              {QStringLiteral("cap_enforcement"), m_c.enforceCap()},
                              {QStringLiteral("conversation_id"), conversationId}};
    return resumeBodyFor(m_c.approvalMode(), m_c.clientToolSchemas(), context, clientMachineTools(), model,
                         m_c.state().supervisor);
}

QCoro::Task<void> RoundHost::rideOutAndSettle(QString conversationId, Decision start)
{
    auto alive = m_alive;
    const QString cid = conversationId;
    ChatRun &run = m_c.ensureRun(cid);
    // Raising the generation makes an earlier ride-out of this conversation stale: once this one
    // holds 5, a ride-out started with 4 gets null from current() and true from cancelled(), so it
    // no longer touches the run.
    const qint64 generation = ++run.rideOutGeneration;
    run.ridingOut = true;
    run.rideOutView.reset();
    m_c.redraw(cid);

    auto current = [this, alive, cid, generation]() -> ChatRun * {
        if (!*alive || !m_c.mounted()) return nullptr;
        ChatRun *r = m_c.runFor(cid);
        return r && r->rideOutGeneration == generation ? r : nullptr;
    };
    NetRideOutIO::Follow follow = [this, alive, cid](std::shared_ptr<LoopRun> loop,
                                                     bool resumed) -> QCoro::Task<std::optional<FinalPayload>> {
        if (!*alive) co_return std::nullopt;
        ChatRun &r = m_c.ensureRun(cid);
        // Set up before listen(), so that steps the trace already holds are matched from the first
        // one on; a resumed stream skips this.
        if (!resumed) r.startReplay();
        r.loop = loop;
        r.runId = loop->runId();
        m_c.redraw(cid);
        r.beat();
        m_c.listen(loop, cid, true);
        std::optional<FinalPayload> payload = co_await loop->done();
        if (!*alive) co_return payload;
        ChatRun &after = m_c.ensureRun(cid);
        // Another stream may have been installed during the wait, so the field is cleared only
        // while it still holds this one.
        if (m_c.mounted() && after.loop == loop) {
            after.loop.reset();
            m_c.redraw(cid);
        }
        const StreamEnd end = loop->end();
        after.learn({end.runId, end.loopRunId, payload ? std::optional<QString>(payload->runId) : std::nullopt});
        co_return payload;
    };
    NetRideOutIO::Cancelled cancelled = [this, alive, cid, generation] {
        // The flag is tested before m_c, which must not be touched once the host is gone; the
        // answer true then ends the ride-out.
        if (!*alive || !m_c.mounted()) return true;
        const ChatRun *r = m_c.runFor(cid);
        return !r || r->stopRequested || r->rideOutGeneration != generation;
    };
    NetRideOutIO::Show show = [this, current, cid](std::optional<RideOutView> view) {
        if (ChatRun *r = current()) {
            r->rideOutView = std::move(view);
            m_c.redraw(cid);
        }
    };
    // Built when the ride-out asks for it, so it carries the approval mode and supervisor setting
    // of that moment.
    NetRideOutIO::ResumeBody body = [this, alive, cid] { return *alive ? resumeBody(cid) : QJsonObject{}; };
    auto io = std::make_shared<NetRideOutIO>(follow, cancelled, show, body, run.lastRound);

    const RideOutResult result = co_await rideOut(std::move(start), io);
    ChatRun *r = current();
    if (!r) co_return;
    r->ridingOut = false;
    m_c.redraw(cid);
    // current() does not look at stopRequested, so a stopped run still has ridingOut cleared and
    // is redrawn; only the settling below is left out.
    if (r->stopRequested) co_return;
    m_c.pageState().priorStatus.remove(cid);

    if (!result.payload) {
        if (result.view) {
            if (ChatStore *chats = m_c.context().chats)
                settleRideOutWithoutAnswer(*chats, cid, true, givenUp(*result.view));
            r->stopWatchdog();
            m_c.redraw(cid);
            // While the view offers to follow the run again, the queued turn stays where it is;
            // with another view the queue may move on.
            if (!std::holds_alternative<RideOutOffer>(*result.view)) m_c.maybeDrainQueue(cid);
        } else {
            m_c.handleFinal(std::nullopt, cid);
        }
        co_return;
    }
    const FinalPayload &payload = *result.payload;
    r->learn({payload.runId});
    r->paused(payload);
    if (asksForTools(payload)) {
        // After a repost the batch counts as unannounced without a look at the events; otherwise
        // the turn's events decide.
        const bool announced = result.reposted ? false : batchAnnounced(r->events.list(), *payload.pendingClientTools);
        co_await runClientTools(cid, *payload.pendingClientTools, payload.traceCursor, announced);
        co_return;
    }
    m_c.handleFinal(payload, cid);
}

}  // namespace qv
