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

namespace {

bool keptKind(LoopKind kind)
{
    return kind != LoopKind::token && kind != LoopKind::modelBusy && kind != LoopKind::sovereignty;
}

std::optional<LoopKind> kindNamed(const QString &name)
{
    for (int k = int(LoopKind::think); k <= int(LoopKind::message); ++k)
        if (loopKindName(LoopKind(k)) == name) return LoopKind(k);
    return std::nullopt;
}

// Where the turn that begins at message `at` ends: the next message that begins a
// recorded turn, else the end.
int spanEnd(const QList<ChatMessage> &messages, int at)
{
    for (int j = at + 1; j < int(messages.size()); ++j)
        if (messages.at(j).turn) return j;
    return int(messages.size());
}

}  // namespace

QJsonArray keptSteps(const QList<LoopEvent> &events)
{
    QJsonArray out;
    for (const LoopEvent &e : events) {
        if (!keptKind(e.kind())) continue;
        out.append(QJsonObject{{QStringLiteral("kind"), loopKindName(e.kind())}, {QStringLiteral("data"), e.data()}});
    }
    return out;
}

QList<LoopEvent> stepsFromRecord(const QJsonArray &steps)
{
    QList<LoopEvent> out;
    for (const QJsonValue &v : steps) {
        const QJsonObject o = v.toObject();
        const auto kind = kindNamed(o.value(QStringLiteral("kind")).toString());
        if (!kind || !keptKind(*kind)) continue;
        out.append(LoopEvent(*kind, o.value(QStringLiteral("data"))));
    }
    return out;
}

std::optional<int> lastRecorded(const QList<ChatMessage> &messages)
{
    for (int i = int(messages.size()) - 1; i >= 0; --i)
        if (messages.at(i).turn) return i;
    return std::nullopt;
}

QList<KeptTurn> recordedTurns(const QList<ChatMessage> &messages)
{
    QList<KeptTurn> out;
    QList<QPair<int, int>> spans;
    const std::optional<int> last = lastRecorded(messages);
    for (int i = 0; i < int(messages.size()); ++i) {
        const std::optional<TurnRecord> &record = messages.at(i).turn;
        if (!record) continue;
        const int end = spanEnd(messages, i);
        spans.append({i, end});
        const bool current = last && i == *last;
        // The current turn stays the run's own while it has no end, was stopped or
        // ended on its end line: the run record draws it.
        if (current && (!record->ended() || record->state == QLatin1String("stopped") ||
                        record->state == QLatin1String("unreached")))
            continue;
        KeptTurn turn;
        turn.events = stepsFromRecord(record->steps);
        turn.after = keptAfter(messages.mid(0, end));
        if (record->state == QLatin1String("stopped")) {
            turn.end = TurnEnd::stopped;
            turn.markAfter = end;
        } else if (record->state == QLatin1String("failed")) {
            turn.end = TurnEnd::failed;
        }
        // A turn with nothing to show keeps no trace, as a live one does.
        if (turn.events.isEmpty() && turn.end != TurnEnd::stopped) continue;
        turn.usedTool = record->usedTool;
        turn.runId = record->runId;
        turn.resumedSteps = record->resumed;
        insertKeptTurn(out, std::move(turn));
    }
    for (const KeptTurn &stop : storedStops(messages)) {
        const int marked = stop.markAfter.value_or(stop.after) - 1;
        const bool recorded = std::any_of(spans.cbegin(), spans.cend(), [marked](const QPair<int, int> &s) {
            return marked >= s.first && marked < s.second;
        });
        if (!recorded) insertKeptTurn(out, stop);
    }
    return out;
}

void insertKeptTurn(QList<KeptTurn> &turns, KeptTurn turn)
{
    const auto at = std::upper_bound(turns.begin(), turns.end(), turn.after,
                                     [](int after, const KeptTurn &t) { return after < t.after; });
    turns.insert(at, std::move(turn));
}

}  // namespace qv
