#include "core/turn_record.h"

#include <QSet>

namespace qv {

namespace {

bool isUser(const ChatMessage &m) { return m.role == QLatin1String("user"); }

// The client turn ids every record before message `before` names as follow-ups.
QSet<QString> followupsBefore(const QList<ChatMessage> &messages, int before)
{
    QSet<QString> out;
    for (int j = 0; j < before && j < int(messages.size()); ++j)
        if (messages.at(j).turn)
            for (const QString &id : messages.at(j).turn->followups) out.insert(id);
    return out;
}

bool namedIn(const ChatMessage &m, const QSet<QString> &ids)
{
    return !m.turn && m.clientTurnId && ids.contains(*m.clientTurnId);
}

}  // namespace

bool isFollowup(const QList<ChatMessage> &messages, int i)
{
    if (i < 0 || i >= int(messages.size()) || !isUser(messages.at(i))) return false;
    return namedIn(messages.at(i), followupsBefore(messages, i));
}

std::optional<int> turnBeginning(const QList<ChatMessage> &messages, int i)
{
    i = std::min(i, int(messages.size()) - 1);
    const QSet<QString> ids = followupsBefore(messages, i);
    for (; i >= 0; --i) {
        const ChatMessage &m = messages.at(i);
        if (isUser(m) && !namedIn(m, ids)) return i;
    }
    return std::nullopt;
}

std::optional<int> lastTurnBeginning(const QList<ChatMessage> &messages)
{
    return turnBeginning(messages, int(messages.size()) - 1);
}

int turnSpanEnd(const QList<ChatMessage> &messages, int at)
{
    QSet<QString> own;
    if (at >= 0 && at < int(messages.size()) && messages.at(at).turn)
        for (const QString &id : messages.at(at).turn->followups) own.insert(id);
    for (int j = at + 1; j < int(messages.size()); ++j)
        if (isUser(messages.at(j)) && !namedIn(messages.at(j), own)) return j;
    return int(messages.size());
}

std::optional<int> turnWithId(const QList<ChatMessage> &messages, const std::optional<QString> &id)
{
    if (!id || id->isEmpty()) return std::nullopt;
    for (int i = int(messages.size()) - 1; i >= 0; --i)
        if (isUser(messages.at(i)) && messages.at(i).clientTurnId == id) return i;
    return std::nullopt;
}

namespace {

QJsonValue unmarked(const QJsonValue &data)
{
    if (!data.isObject()) return data;
    QJsonObject o = data.toObject();
    o.remove(QStringLiteral("answered"));
    return o;
}

// What makes two tool steps the same step however each side words it: the call by
// its tool and arguments (this client writes them "arguments", the appliance "args"),
// what came of it by its tool (the appliance keeps its own summary of the observation
// the client showed). Any other step is the same only with the same data.
QJsonValue stepIdentity(LoopKind kind, const QJsonValue &data)
{
    const QJsonValue plain = unmarked(data);
    if (!plain.isObject() || (kind != LoopKind::action && kind != LoopKind::observe)) return plain;
    const QJsonObject o = plain.toObject();
    const QJsonValue tool = o.value(QLatin1String("tool"));
    if (!tool.isString()) return plain;
    if (kind == LoopKind::observe) return QJsonObject{{QStringLiteral("tool"), tool}};
    const QJsonValue args =
        o.contains(QLatin1String("arguments")) ? o.value(QLatin1String("arguments")) : o.value(QLatin1String("args"));
    return QJsonObject{{QStringLiteral("tool"), tool}, {QStringLiteral("arguments"), args}};
}

}  // namespace

bool takeReplayed(const QList<LoopEvent> &shown, qsizetype held, ReplayCursor &cursor, const LoopEvent &step)
{
    const qsizetype end = std::min(held, shown.size());
    if (cursor.at < 0 || cursor.at >= end) return false;
    if (step.kind() == LoopKind::token) {
        // Streamed text is matched where the replay stands only: a word recurs too
        // often to be looked for further on.
        const LoopEvent &here = shown.at(cursor.at);
        const QString words = step.text();
        if (here.kind() != LoopKind::token || words.isEmpty()) return false;
        const QString text = here.text();
        if (QStringView(text).mid(cursor.offset).startsWith(words)) {
            cursor.offset += words.size();
            if (cursor.offset >= text.size()) cursor = ReplayCursor{cursor.at + 1, 0};
            return true;
        }
        return false;
    }
    const QJsonValue data = stepIdentity(step.kind(), step.data());
    for (qsizetype i = cursor.at; i < end; ++i)
        if (shown.at(i).kind() == step.kind() && stepIdentity(step.kind(), shown.at(i).data()) == data) {
            cursor = ReplayCursor{i + 1, 0};
            return true;
        }
    return false;
}

QJsonArray keptTrace(const QJsonArray &held, const QJsonArray &now) { return now.size() < held.size() ? held : now; }

void adoptLegacyMarks(QList<ChatMessage> &messages, const QList<LegacyMark> &marks)
{
    for (const LegacyMark &mark : marks) {
        const std::optional<int> at = turnBeginning(messages, mark.at);
        if (!at) continue;
        ChatMessage &begun = messages[*at];
        TurnRecord record = begun.turn.value_or(TurnRecord());
        record.state = nextTurnState(record.state, mark.stopped ? TurnEvent::stopped : TurnEvent::endLine);
        const std::optional<QString> &runId = messages.at(mark.at).runId;
        if (!record.runId && runId) record.runId = runId;
        begun.turn = record;
    }
}

}  // namespace qv
