// The chat controller: the runs taken up, and the turns settled, at start and at sign-in.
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

namespace {

// A conversation as the recovery choice reads it.
class ChatView final : public RecoverableChat {
public:
    explicit ChatView(const Conversation &conversation) : m_conversation(&conversation) {}
    QString id() const override { return m_conversation->id; }
    QList<Row> rows() const override
    {
        QList<Row> out;
        const QList<ChatMessage> &messages = m_conversation->messages;
        for (int i = 0; i < int(messages.size()); ++i) {
            const ChatMessage &m = messages.at(i);
            // A turn's record names the run it went to; older histories keep it on the message.
            const std::optional<QString> runId = m.turn && m.turn->runId ? m.turn->runId : m.runId;
            Row row(m.role, m.verdict || m.modelUsed, runId && !runId->isEmpty() ? runId : std::nullopt, m.at,
                    m.turn.has_value());
            row.followup = isFollowup(messages, i);
            out.append(row);
        }
        return out;
    }

private:
    const Conversation *m_conversation;
};

}  // namespace

// --- start-up recovery ------------------------------------------------------------------------------------

QCoro::Task<void> ChatController::recoverRuns()
{
    auto alive = m_alive;
    if (!m_context.api || !m_context.chats) co_return;
    const std::optional<QJsonArray> listing = co_await m_context.api->listRuns();
    if (!*alive) co_return;
    if (!listing || listing->isEmpty()) {
        settleOpenTurns({}, listing.has_value());
        co_return;
    }
    // A conversation with a turn in hand (working, or a turn typed while the listing
    // was on its way and still starting) is the user's: an older run is not taken up there.
    QSet<QString> busy;
    for (const auto &[id, run] : m_runs) {
        if (run->busy()) busy.insert(id);
    }
    const QList<Conversation> chats = m_context.chats->chats();
    // A conversation whose last turn the user stopped keeps its stop: its run is
    // not taken up again. Nor is one whose last turn never reached the server: no run of the
    // appliance belongs to it.
    for (const Conversation &c : chats)
        if (endsStopped(c.messages) || endsUnreached(c.messages)) busy.insert(c.id);
    std::vector<ChatView> views;
    views.reserve(size_t(chats.size()));
    for (const Conversation &c : chats) views.emplace_back(c);
    QList<const RecoverableChat *> refs;
    for (const ChatView &v : views) refs.append(&v);
    QList<RecoverTarget> targets = pickRunsToRecover(*listing, refs, busy);
    QSet<QString> takenUp;
    for (const RecoverTarget &t : targets) takenUp.insert(t.conversationId);
    targets.removeIf([](const RecoverTarget &t) { return recoveredRuns().contains(t.runId); });
    for (const RecoverTarget &t : targets) {
        recoveredRuns().insert(t.runId);
        m_takenUp.insert(t.runId);
    }
    settleOpenTurns(takenUp, true);
    for (const RecoverTarget &t : targets) detach(recoverOne(t), QStringLiteral("recover run"));
}

void ChatController::settleOpenTurns(const QSet<QString> &takenUp, bool listed)
{
    if (m_disposed || !m_context.chats) return;
    for (const Conversation &c : m_context.chats->chats()) {
        if (takenUp.contains(c.id)) continue;
        ChatRun &run = ensureRun(c.id);
        if (!run.openAtStart || run.busy()) continue;
        run.openAtStart = false;
        const OpenTurnEnd end = openTurnEnd(listed, run.turnRunId || run.runId);
        if (end.settled) {
            run.recording = true;
            run.failed = true;
        }
        run.rideOutView = RideOutEnded{end.line};
        redraw(c.id);
    }
}

QCoro::Task<void> ChatController::recoverOne(RecoverTarget target)
{
    if (m_disposed || !m_context.chats) co_return;
    const auto conversation = m_context.chats->byId(target.conversationId);
    if (!conversation) co_return;
    const QString cid = target.conversationId;
    ChatRun &run = ensureRun(cid);
    if (run.busy()) co_return;
    // A queued turn kept from before goes once this run ends with its answer, as it
    // would have; a run that ends otherwise leaves it waiting for the user's Send.
    run.queuedHeld = false;
    run.queueAfterRecovery = true;
    run.openAtStart = false;
    run.recording = true;
    run.failed = false;
    m_state.priorStatus.insert(cid, conversation->status);
    const std::optional<Decision> step = startupStep(target, retryNow());
    const auto prepare = [&] {
        // The trace shown before the close stays; the run's replay adds what it lacks.
        run.startReplay();
        run.stopRequested = false;
        run.pendingApproval.reset();
        run.workspace = conversation->workspace ? conversation->workspace : defaultWorkspace();
        run.model = conversation->model;
        run.runId = target.runId;
        run.sentTurn.reset();
        run.turnStartCount = int(conversation->messages.size());
        // The waiting turn is the last one begun, whatever follow-ups it took.
        const std::optional<int> begun = lastTurnBeginning(conversation->messages);
        run.turnId = begun ? conversation->messages.at(*begun).clientTurnId : std::nullopt;
        run.lastSentText.reset();
    };
    if (!step) {
        const std::shared_ptr<LoopRun> loop = owned(LoopRun::attach(target.runId));
        prepare();
        run.loop = loop;
        run.turnStamp = nextTurnStamp();
        run.turnStartedAtMs = m_context.clock->wallMs();
        redraw(cid);
        m_context.chats->setStatus(cid, QStringLiteral("running"));
        run.startWatchdog(mountedTest(), stallAction(cid));
        DriveOptions options;
        options.recovered = true;
        options.listedDone = target.listedDone;
        co_await drive(loop, cid, options);
        co_return;
    }
    prepare();
    run.newTurn();
    run.learn({target.runId, target.loopRunId});
    redraw(cid);
    m_context.chats->setStatus(cid, QStringLiteral("running"));
    run.startWatchdog(mountedTest(), stallAction(cid));
    co_await roundHost().rideOutAndSettle(cid, *step);
}

}  // namespace qv
