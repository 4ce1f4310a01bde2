#include "present/kept_turns.h"

#include <algorithm>

namespace qv {

TurnEnd turnEndFor(bool stoppedByUser, bool failed)
{
    if (stoppedByUser) return TurnEnd::stopped;
    if (failed) return TurnEnd::failed;
    return TurnEnd::worked;
}

int keptAfter(const QList<ChatMessage> &messages)
{
    const int n = int(messages.size());
    if (n > 0 && messages.last().role == QLatin1String("assistant")) return n - 1;
    return n;
}

std::optional<QString> runAgainPrompt(const QList<ChatMessage> &messages, const std::optional<QString> &prompt)
{
    if (prompt && !prompt->trimmed().isEmpty()) return *prompt;
    for (qsizetype i = messages.size() - 1; i >= 0; --i) {
        const ChatMessage &m = messages.at(i);
        if (m.role != QLatin1String("user")) continue;
        if (m.content.trimmed().isEmpty()) return std::nullopt;
        return m.content;
    }
    return std::nullopt;
}

QList<KeptTurn> storedStops(const QList<ChatMessage> &messages)
{
    QList<KeptTurn> out;
    for (qsizetype i = 0; i + 1 < messages.size(); ++i) {
        const ChatMessage &m = messages.at(i);
        if (!m.stopped) continue;
        const bool user = m.role == QLatin1String("user");
        KeptTurn turn;
        turn.after = int(user ? i + 1 : i);
        turn.markAfter = int(i + 1);
        turn.end = TurnEnd::stopped;
        if (m.runId && !m.runId->isEmpty()) turn.runId = m.runId;
        out.append(std::move(turn));
    }
    return out;
}

bool endsStopped(const QList<ChatMessage> &messages) { return !messages.isEmpty() && messages.last().stopped; }

bool endsUnreached(const QList<ChatMessage> &messages)
{
    return !messages.isEmpty() && messages.last().unreached && !messages.last().stopped;
}

void insertKeptTurn(QList<KeptTurn> &turns, KeptTurn turn)
{
    const auto at = std::upper_bound(turns.begin(), turns.end(), turn.after,
                                     [](int after, const KeptTurn &t) { return after < t.after; });
    turns.insert(at, std::move(turn));
}

}  // namespace qv
