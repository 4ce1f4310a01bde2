/*
 * Picks the stored assistant answers whose run steps must be brought back, and turns a steps
 * answer into events like those of a live run. stepEvents converts the steps and closes a
 * non-empty list with finalStepEvent, while stoppedTurnEvents builds on it and falls back to the
 * closing event alone. No state is kept between calls, and malformed steps are passed over rather
 * than reported.
 */
#include "core/restored_steps.h"

#include "core/json_util.h"

#include <QJsonArray>
#include <QJsonObject>

namespace qv {

QList<AnswerToRestore> answersToRestore(const QList<ChatMessage> &messages, const QSet<QString> &drawn)
{
    QList<AnswerToRestore> out;
    for (qsizetype i = 0; i < messages.size(); ++i) {
        const ChatMessage &m = messages.at(i);
        // A run already in drawn is skipped, but two messages sharing a run id both come out,
        // since nothing here merges them.
        if (m.role != QLatin1String("assistant") || !m.runId || m.runId->isEmpty() || drawn.contains(*m.runId))
            continue;
        out.append(AnswerToRestore{i, *m.runId});
    }
    return out;
}

QList<LoopEvent> stepEvents(const QJsonValue &answer)
{
    const QJsonObject o = answer.toObject();
    const QJsonValue stepsValue = o.value(QStringLiteral("steps"));
    const QJsonArray steps = stepsValue.isArray() ? stepsValue.toArray() : QJsonArray{};
    QList<LoopEvent> out;
    for (const QJsonValue &v : steps) {
        if (!v.isObject()) continue;
        const QJsonObject step = v.toObject();
        const QString kind = json::str(step, QStringLiteral("kind"));
        const QJsonValue payload = step.value(QStringLiteral("payload"));
        // The user's own steps: the decisions on held calls and the answers to
        // questions, as the live trace shows them ({"approval_id", "calls": [{"name",
        // "approved"}]} and {"question_id", "question", "answered"}).
        if (kind == QLatin1String("approval") || kind == QLatin1String("question")) {
            // The user's own steps need an object as payload; action and observe payloads are
            // handed on whatever their type.
            if (!payload.isObject()) continue;
            out.append(LoopEvent(kind == QLatin1String("approval") ? LoopKind::approvalGiven : LoopKind::question, payload));
            continue;
        }
        if (kind != QLatin1String("action") && kind != QLatin1String("observe")) continue;
        if (const auto agent = json::nonEmptyStr(step, QStringLiteral("agent"))) {
            // A step of agent "a1" with kind "action" becomes "subagent:a1", its own kind and
            // payload nested one level down.
            out.append(loopEventFrom(QStringLiteral("subagent:") + *agent,
                                     QJsonObject{{QStringLiteral("kind"), kind}, {QStringLiteral("payload"), payload}}));
        } else {
            out.append(loopEventFrom(kind, payload));
        }
    }
    // Must stay ahead of the closing event: stoppedTurnEvents recognises a run without steps by
    // this empty list.
    if (out.isEmpty()) return {};
    out.append(finalStepEvent(answer));
    return out;
}

QList<LoopEvent> stoppedTurnEvents(const QJsonValue &answer)
{
    const QList<LoopEvent> steps = stepEvents(answer);
    return steps.isEmpty() ? QList<LoopEvent>{finalStepEvent(answer)} : steps;
}

// A missing stop_reason becomes an empty string, a missing run_id null.
LoopEvent finalStepEvent(const QJsonValue &answer)
{
    const QJsonObject o = answer.toObject();
    const QJsonValue stop = o.value(QStringLiteral("stop_reason"));
    const QJsonValue runId = o.value(QStringLiteral("run_id"));
    return LoopEvent(LoopKind::finalAnswer,
                         QJsonObject{{QStringLiteral("answer"), QString()},
                                     {QStringLiteral("success"), true},
                                     {QStringLiteral("stop_reason"), json::isPresent(stop) ? stop : QJsonValue(QString())},
                                     {QStringLiteral("iterations"), 0},
                                     {QStringLiteral("run_id"), json::isPresent(runId) ? runId : QJsonValue()}});
}

}  // namespace qv
