#include "chat/chat_basic_host.h"

#include "chat/chat_controller.h"
#include "chat/chat_settle.h"
#include "state/chat_store.h"

namespace qv {

QCoro::Task<void> BasicRoundHost::runClientTools(QString conversationId, ClientToolRequest, qint64, bool)
{
    m_controller.handleFinal(std::nullopt, conversationId);
    co_return;
}

Decision BasicRoundHost::firstStep(const ChatRun &run, const StreamEnd &end)
{
    const qint64 now = retryNow();
    bool restarting = end.shutdown;
    if (end.kind == StreamEndKind::parked) restarting = end.reason.value_or(QString()) != QLatin1String("model_unavailable");
    const RideOutState state = RideOutState::fresh(run.learnedTarget(), now, restarting);
    return qv::firstStep(state, end, now);
}

QCoro::Task<void> BasicRoundHost::rideOutAndSettle(QString conversationId, Decision)
{
    ChatRun &run = m_controller.ensureRun(conversationId);
    if (run.stopRequested) co_return;
    m_controller.pageState().priorStatus.remove(conversationId);
    m_controller.handleFinal(std::nullopt, conversationId);
}

void BasicRoundHost::endCalmly(QString conversationId)
{
    ChatRun &run = m_controller.ensureRun(conversationId);
    run.endRideOut();
    run.stopWatchdog();
    // The end line stays with the turn's record: after a sign-in or a restart too. The
    // turn did not come to its end: the conversation is not marked done.
    if (ChatStore *chats = m_controller.context().chats) chats->setStatus(conversationId, QStringLiteral("error"));
    run.loop.reset();
    run.rideOutView = RideOutEnded{GiveUp::timeout};
    m_controller.redraw(conversationId);
    m_controller.maybeDrainQueue(conversationId);
}

void BasicRoundHost::settleRecovered(std::optional<FinalPayload> payload, QString conversationId, bool listedDone)
{
    const bool tools = payload && payload->pendingClientTools && !payload->pendingClientTools->calls.isEmpty();
    if (!tools) {
        const bool approval = payload && payload->pendingApproval && !payload->pendingApproval->pending.isEmpty();
        // A run that waits for the user's answer to its question shows the question
        // again, as one that waits for an approval shows its card.
        const bool question = payload && payload->pendingQuestion;
        const bool answer = payload && !payload->answer.trimmed().isEmpty();
        if (!approval && !question && !answer) {
            if (payload && stoppedOnAppliance(payload->stopReason)) {
                settleRecoveredStop(conversationId, *payload);
                return;
            }
            // A run that failed without an answer says so once: a later start finds
            // its notice already after the question.
            if (payload && !payload->success &&
                !m_controller.rowsSinceLastQuestion(conversationId).contains(noAnswerNotice(payload->stopReason))) {
                m_controller.handleFinal(payload, conversationId);
                return;
            }
            if (payload && !payload->success) m_controller.ensureRun(conversationId).failed = true;
            endRecovery(conversationId);
            return;
        }
        m_controller.handleFinal(payload, conversationId);
        return;
    }
    if (listedDone) {
        endRecovery(conversationId);
        return;
    }
    m_controller.handleFinal(payload, conversationId);
}

void BasicRoundHost::settleRecoveredStop(const QString &conversationId, const FinalPayload &payload)
{
    // The run was stopped while no window followed it (the client stops its runs
    // when it closes): the turn shows as stopped, with Run again, and the history
    // keeps the stop for the next start.
    ChatRun &run = m_controller.ensureRun(conversationId);
    run.paused(payload);
    m_controller.tellTurn(conversationId, TurnEvent::stopped);
    endRecovery(conversationId);
}

void BasicRoundHost::endRecovery(const QString &conversationId)
{
    m_controller.ensureRun(conversationId).stopWatchdog();
    const std::optional<QString> prior = m_controller.pageState().priorStatus.take(conversationId);
    if (ChatStore *chats = m_controller.context().chats) chats->setStatus(conversationId, prior);
    m_controller.redraw(conversationId);
    m_controller.maybeDrainQueue(conversationId);
}

QCoro::Task<void> BasicRoundHost::answerQuestion(QString, PendingQuestion, QuestionReply) { co_return; }

QCoro::Task<void> BasicRoundHost::submitApproval(QString, QMap<QString, bool>, QStringList) { co_return; }

}  // namespace qv
