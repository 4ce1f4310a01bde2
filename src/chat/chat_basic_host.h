#pragma once
// The round host the chat controller starts with: it holds the roads that need
// nothing beyond one stream (the first ride-out step, the calm end of an
// unreachable appliance, the settling of a run taken up at start) and ends the
// longer roads (client tools, ride-outs, approvals, questions) as a run that
// could not go on. A fuller host derives from it and takes those roads over.

#include "chat/chat_ports.h"

namespace qv {

class ChatController;

class BasicRoundHost : public ChatRoundHost {
public:
    explicit BasicRoundHost(ChatController &controller) : m_controller(controller) {}

    QCoro::Task<void> runClientTools(QString conversationId, ClientToolRequest request, qint64 traceCursor,
                                     bool announced) override;
    Decision firstStep(const ChatRun &run, const StreamEnd &end) override;
    QCoro::Task<void> rideOutAndSettle(QString conversationId, Decision start) override;
    void endCalmly(QString conversationId) override;
    void settleRecovered(std::optional<FinalPayload> payload, QString conversationId, bool listedDone) override;
    QCoro::Task<void> answerQuestion(QString conversationId, PendingQuestion question, QuestionReply reply) override;
    QCoro::Task<void> submitApproval(QString conversationId, QMap<QString, bool> decisions,
                                     QStringList always) override;

    // Ends a recovery with nothing to show: the conversation's earlier status comes back.
    void endRecovery(const QString &conversationId);

protected:
    ChatController &controller() const { return m_controller; }

private:
    // Ends a recovery whose run the appliance lists as stopped: a stopped turn.
    void settleRecoveredStop(const QString &conversationId, const FinalPayload &payload);

    ChatController &m_controller;
};

}  // namespace qv
