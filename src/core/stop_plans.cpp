#include "core/stop_plans.h"

#include "state/chat_store.h"

namespace qv {

StopPlan stopPlan(bool liveStream, const std::optional<QString> &runId)
{
    if (liveStream) return StopPlan{std::nullopt, true};
    if (runId && !runId->isEmpty()) return StopPlan{runId, false};
    return StopPlan{};
}

QString withoutAnswerNotice(const QString &text, const std::optional<QString> &errorId)
{
    QString content = QStringLiteral("⚠️ ") + text;
    if (errorId) content += QStringLiteral("\n\n`") + *errorId + QStringLiteral("`");
    return content;
}

void settleWithoutAnswer(ChatStore &store, const QString &conversationId, const QString &text,
                         const std::optional<QString> &errorId, bool stopped)
{
    if (stopped) return;
    store.addMessageTo(conversationId, QStringLiteral("assistant"), withoutAnswerNotice(text, errorId), std::nullopt,
                       std::nullopt, std::nullopt, true);
    store.setStatus(conversationId, QStringLiteral("error"));
}

bool settleRideOutWithoutAnswer(ChatStore &store, const QString &conversationId, bool viewShown)
{
    if (!viewShown) return false;
    store.setStatus(conversationId, QStringLiteral("done"));
    return true;
}

SendRoute sendRoute(const SendSituation &s)
{
    if (s.working) {
        if (!s.attachments) return SendRoute::inject;
        return s.queued ? SendRoute::refuseQueueFull : SendRoute::waitWithAttachments;
    }
    if (s.pending && s.queued) return SendRoute::refuseQueueFull;
    return SendRoute::start;
}

bool countsAsAttachments(qsizetype images, qsizetype documents, bool imageAnalysis)
{
    return documents > 0 || (imageAnalysis && images > 0);
}

}  // namespace qv
