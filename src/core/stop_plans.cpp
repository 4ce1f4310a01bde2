#include "core/stop_plans.h"


namespace qv {

StopPlan stopPlan(bool liveStream, const std::optional<QString> &runId)
{
    if (liveStream) return StopPlan{std::nullopt, true};
    if (runId && !runId->isEmpty()) return StopPlan{runId, false};
    return StopPlan{};
}

QString withoutAnswerNotice(const QString &text, const std::optional<QString> &errorId)
{
    const QString sign = QStringLiteral("⚠️");
    QString content = text.startsWith(sign) ? text : sign + QLatin1Char(' ') + text;
    if (errorId) content += QStringLiteral("\n\n`") + *errorId + QStringLiteral("`");
    return content;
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
