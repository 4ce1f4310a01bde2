// The chat controller: stop, withdraw, run again and resume.
#include "chat/chat_controller.h"
#include "chat/controller_parts.h"
#include "chat/composer_controls.h"

#include "chat/chat_settle.h"
#include "chat/round_host.h"
#include "chat/turn_keeping.h"
#include "core/api_client.h"
#include "core/detach.h"
#include "core/server_transcript.h"
#include "core/stream.h"
#include "i18n/tr.h"
#include "platform/clock.h"
#include "present/artifact_link.h"
#include "present/kept_turns.h"
#include "present/run_cards.h"
#include "core/conversation.h"
#include "core/turn_record.h"
#include "present/run_status.h"
#include "state/chat_mode.h"
#include "state/mcp_store.h"
#include "state/preference_store.h"
#include "state/sovereignty_store.h"
#include "tools/endpoint_sensor.h"
#include "tools/git_tools.h"
#include "tools/net_command.h"
#include "tools/project_rules.h"
#include "tools/usb_sensor.h"

#include <QCoroSignal>
#include <QCryptographicHash>
#include <QJsonArray>

namespace qv {

// --- stop, withdraw, run again, resume -----------------------------------------------------------------

QCoro::Task<void> ChatController::stop()
{
    // A stop needs a run record for the active chat; without one there is nothing to cancel and
    // the call ends quietly.
    if (m_disposed || !m_context.chats) co_return;
    const std::optional<QString> activeId = m_context.chats->activeId();
    ChatRun *found = runFor(activeId);
    if (!found) co_return;
    ChatRun &run = *found;
    run.stopRequested = true;
    const QString key = activeId.value_or(QString());
    // The mark goes in here and comes out before the first co_await, so it covers just the
    // synchronous calls between, such as cancel() and setStatus().
    m_stopping.insert(key);
    // This copy keeps the stream alive after run.loop is reset; cancel(), stopSent() and done()
    // below still need it.
    const std::shared_ptr<LoopRun> loop = run.loop;
    // Read before the stream forgets it on cancel.
    std::optional<QString> stoppedRun = loop && loop->runId() ? loop->runId() : run.runId;
    if (!stoppedRun) stoppedRun = run.turnRunId;
    // The turn's record names the stopped run, whose steps the trace can bring back.
    if (!run.runId) run.runId = stoppedRun;
    // The plan sees run.runId after the line above filled it, so a turn with no stream that only
    // knows its turnRunId can still be stopped by id.
    const StopPlan plan = stopPlan(loop != nullptr, loop && loop->runId() ? loop->runId() : run.runId);
    std::optional<QCoro::Task<void>> request;
    StopToken token;
    if (plan.cancelStream) {
        const bool knewRunId = loop->runId().has_value();
        // The token is a fresh allocation because waitStop compares its address; the value 0
        // carries no meaning.
        if (knewRunId) run.stopToken = token = std::make_shared<const int>(0);
        // The record lets go of the stream before cancelling it, so anything cancel() runs at once
        // already finds run.loop empty.
        run.loop.reset();
        loop->cancel();
        if (knewRunId) request = loop->stopSent();
    } else if (plan.runId && m_context.api) {
        run.stopToken = token = std::make_shared<const int>(0);
        request = m_context.api->stopRun(*plan.runId);
    }
    run.loop.reset();
    run.stopWatchdog();
    run.endRideOut();
    run.endModelWait();
    run.endPreview();
    const std::optional<QString> cid = m_context.chats->activeId();
    if (cid) m_context.chats->setStatus(*cid, QStringLiteral("done"));
    const std::optional<QString> queuedText = run.queued ? std::optional<QString>(run.queued->text) : std::nullopt;
    // Directions the run did not take are folded into the queued turn's text. An existing queued
    // turn keeps its chat, images and documents; without one, the new turn belongs to this chat
    // and has no attachments.
    const auto folded = untakenToNext(run.followups, queuedText);
    if (folded && cid) {
        const QueuedTurn old = run.queued.value_or(QueuedTurn());
        run.queued = QueuedTurn(run.queued ? old.chatId : *cid, folded->second, old.images, old.docs);
        keepQueue(*cid);
    }
    FollowupRows rows = folded ? folded->first : run.followups;
    // Rows still waiting after the fold are dropped, since the stopped run will not take them;
    // rows in other states stay.
    rows.removeIf([](const FollowupRow &r) { return r.state == FollowupState::waiting; });
    run.followups = rows;
    if (cid) tellTurn(*cid, TurnEvent::stopped);
    run.answering = false;
    run.approving = false;
    m_stopping.remove(key);
    if (cid) redraw(*cid);
    // The request is detached so that the stop settles on screen without waiting for the
    // appliance; waitStop tries the queue again later.
    if (request) detach(waitStop(token, std::move(*request), cid), QStringLiteral("stop request"));
    if (!cid) co_return;
    if (!plan.cancelStream) {
        maybeDrainQueue(*cid);
    } else {
        auto alive = m_alive;
        // The queue is tried only after the cancelled stream has wound down. The controller may be
        // gone by then, so the copied flag is checked before any member is touched.
        co_await loop->done();
        if (*alive) maybeDrainQueue(*cid);
    }
}

// Waits for the stop request or for kStopWaitMs, whichever ends first, then clears the token and
// tries the queue. Both share one gate, so a request that hangs cannot hold the queued turn for
// good.
QCoro::Task<void> ChatController::waitStop(StopToken token, QCoro::Task<void> request,
                                           std::optional<QString> conversationId)
{
    auto alive = m_alive;
    auto gate = std::make_shared<FeatureLoad>();
    // The list holds weak pointers, so it does not keep gates alive; expired ones are swept here
    // so that it does not grow with repeated stops.
    m_stopWaits.removeIf([](const std::weak_ptr<FeatureLoad> &w) { return w.expired(); });
    m_stopWaits.append(gate);
    // The handle must stay in a named local: destroying it cancels the timer, and the time limit
    // with it.
    const std::unique_ptr<PeriodicTimer> limit = timers().after(kStopWaitMs, [gate] { gate->finish(); });
    detach(finishWhenDone(std::move(request), gate), QStringLiteral("stop post"));
    co_await passed(gate);
    if (!*alive || !conversationId) co_return;
    ChatRun *run = runFor(conversationId);
    // A newer stop puts its own token in the record. If stop A is followed by stop B, A's wait
    // finds B's token here and leaves both it and the queue alone.
    if (!run || run->stopToken != token) co_return;
    run->stopToken.reset();
    maybeDrainQueue(*conversationId);
}

QCoro::Task<void> ChatController::withdraw(QString conversationId, QString rowId)
{
    auto alive = m_alive;
    ChatRun *found = runFor(conversationId);
    if (!found || m_disposed) co_return;
    ChatRun &run = *found;
    const std::optional<QString> runId = run.loop && run.loop->runId() ? run.loop->runId() : run.runId;
    const auto row = std::find_if(run.followups.cbegin(), run.followups.cend(),
                                  [&rowId](const FollowupRow &r) { return r.id == rowId; });
    // Only a waiting row of a known run can be withdrawn, and a row already asking is skipped, so
    // a repeated click sends no second request.
    if (!runId || runId->isEmpty() || row == run.followups.cend() || row->state != FollowupState::waiting ||
        row->withdraw == FollowupWithdraw::asking)
        co_return;
    const auto stamp = run.turnStamp;
    const qsizetype at = row - run.followups.cbegin();
    run.followups[at] = run.followups.at(at).withWithdraw(FollowupWithdraw::asking);
    redraw(conversationId);
    const WithdrawAnswer answer = co_await withdrawInjected(*runId, rowId);
    // The flag comes first because run is a reference into the controller's records. A changed
    // stamp means a new turn began during the wait, so the answer no longer applies.
    if (!*alive || run.turnStamp != stamp) co_return;
    // The row is looked up by id again, as its index may have shifted while the answer was on its
    // way.
    run.followups = afterWithdraw(run.followups, rowId, answer);
    redraw(conversationId);
    maybeDrainQueue(conversationId);
}

QCoro::Task<void> ChatController::runAgain(QString conversationId)
{
    ChatRun *run = runFor(conversationId);
    const auto conversation = m_context.chats ? m_context.chats->byId(conversationId) : std::nullopt;
    if (m_disposed || !run || !conversation) co_return;
    if (run->working() || run->starting || run->pendingApproval) co_return;
    const std::optional<QString> prompt = runAgainPrompt(conversation->messages, run->lastSentText);
    if (!prompt) co_return;
    // Settling first lets the finished turn's events go and clears its failed mark before send()
    // begins the next turn.
    run->settleTurn();
    redraw(conversationId);
    SendOptions options;
    options.overrideText = *prompt;
    options.cid = conversationId;
    options.origin = QStringLiteral("run_again");
    co_await send(std::move(options));
}

QCoro::Task<void> ChatController::resumeOffered(QString conversationId)
{
    ChatRun *run = runFor(conversationId);
    if (m_disposed || !run || !run->rideOutView || !std::holds_alternative<RideOutOffer>(*run->rideOutView)) co_return;
    if (run->working() || run->starting) co_return;
    // The id is copied out now, because the calls below may replace the view that holds it.
    const QString offeredRunId = std::get<RideOutOffer>(*run->rideOutView).runId;
    // An earlier stop leaves this flag set; resuming takes it back.
    run->stopRequested = false;
    tellTurn(conversationId, TurnEvent::ridingOut);
    if (m_context.chats) m_context.chats->setStatus(conversationId, QStringLiteral("running"));
    run->startWatchdog(mountedTest(), stallAction(conversationId));
    // The offered id must be learnt before learnedTarget() is built, or the ride-out's target
    // would lack it.
    run->learn({offeredRunId});
    const RideOutState state = RideOutState::fresh(run->learnedTarget(), retryNow(), false);
    const Decision start{state, ResumeStep{offeredRunId}};
    co_await roundHost().rideOutAndSettle(conversationId, start);
}

}  // namespace qv
