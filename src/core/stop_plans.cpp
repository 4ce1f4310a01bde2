/*
 * Decides how to stop a run and where a new message goes, and turns a queued turn into JSON and
 * back. The decisions use only their arguments, so callers gather the state first and act on the
 * result. A message with attachments cannot join a working run, which is why sendRoute looks at
 * the queue.
 */
#include "core/stop_plans.h"

#include <QJsonArray>


namespace qv {

StopPlan stopPlan(bool liveStream, const std::optional<QString> &runId)
{
    // A live stream wins even when a run id is known; the id is then left out.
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
    // Nothing is working here, yet a pending start with a turn already queued leaves no room for
    // another.
    if (s.pending && s.queued) return SendRoute::refuseQueueFull;
    return SendRoute::start;
}

bool countsAsAttachments(qsizetype images, qsizetype documents, bool imageAnalysis)
{
    return documents > 0 || (imageAnalysis && images > 0);
}

QJsonObject QueuedTurn::toJson() const
{
    QJsonObject o{{QStringLiteral("text"), text}};
    if (!images.isEmpty()) o.insert(QStringLiteral("images"), QJsonArray::fromStringList(images));
    if (!docs.isEmpty()) {
        QJsonArray list;
        for (const QJsonObject &d : docs) list.append(d);
        o.insert(QStringLiteral("docs"), list);
    }
    return o;
}

// The JSON holds no chat id, so the caller supplies it. Missing keys give empty text or lists, and
// elements of the wrong type are skipped.
QueuedTurn QueuedTurn::fromJson(const QString &chatId, const QJsonObject &o)
{
    QueuedTurn turn(chatId, o.value(QStringLiteral("text")).toString());
    for (const QJsonValue &v : o.value(QStringLiteral("images")).toArray())
        if (v.isString()) turn.images.append(v.toString());
    for (const QJsonValue &v : o.value(QStringLiteral("docs")).toArray())
        if (v.isObject()) turn.docs.append(v.toObject());
    return turn;
}

}  // namespace qv
