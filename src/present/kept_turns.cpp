/*
 * Converts between the turn records stored on messages and the turns drawn from them. keptSteps
 * packs loop events into JSON and stepsFromRecord unpacks them; recordedTurns walks the messages,
 * takes each record's span from turnSpanEnd and builds a KeptTurn with its end and its place.
 * insertKeptTurn keeps that list sorted by `after`, which its own search relies on. Stored names
 * are read back by comparing with the functions that give them, so the two directions agree.
 */
#include "present/kept_turns.h"

#include "core/turn_record.h"

#include <algorithm>

namespace qv {

// More than one flag may be set, so the order is a ranking: a stop by the user outranks a failure,
// and a failure outranks leaving.
TurnEnd turnEndFor(bool stoppedByUser, bool failed, bool left)
{
    if (stoppedByUser) return TurnEnd::stopped;
    if (failed) return TurnEnd::failed;
    if (left) return TurnEnd::left;
    return TurnEnd::worked;
}

QString giveUpName(GiveUp reason)
{
    switch (reason) {
    case GiveUp::lost: return QStringLiteral("lost");
    case GiveUp::timeout: return QStringLiteral("timeout");
    case GiveUp::elsewhere: return QStringLiteral("elsewhere");
    case GiveUp::failed: return QStringLiteral("failed");
    case GiveUp::runFailed: return QStringLiteral("run_failed");
    case GiveUp::noAnswer: return QStringLiteral("no_answer");
    case GiveUp::neverSent: return QStringLiteral("never_sent");
    }
    return QStringLiteral("lost");
}

// A missing or unknown name reads as timeout. A new reason has to join this list too, or its
// stored name would come back as timeout.
GiveUp giveUpNamed(const std::optional<QString> &name)
{
    for (GiveUp g : {GiveUp::lost, GiveUp::timeout, GiveUp::elsewhere, GiveUp::failed, GiveUp::runFailed,
                     GiveUp::noAnswer, GiveUp::neverSent})
        if (name == giveUpName(g)) return g;
    return GiveUp::timeout;
}

// Counts the messages that stand before the turn's steps, leaving out a closing answer: user,
// assistant gives 1, and so does user alone.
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
        // A blank newest user message ends the search, so an older prompt is never run in its
        // place.
        if (m.content.trimmed().isEmpty()) return std::nullopt;
        return m.content;
    }
    return std::nullopt;
}

namespace {

// The state of the conversation's last recorded turn when nothing came after it.
std::optional<TurnState> lastTurnEnd(const QList<ChatMessage> &messages)
{
    const std::optional<int> last = lastRecorded(messages);
    if (!last || turnSpanEnd(messages, *last) != int(messages.size())) return std::nullopt;
    return messages.at(*last).turn->state;
}

}  // namespace

// An empty optional equals no state, so a conversation without a recorded turn at its end gives
// false here and below.
bool endsStopped(const QList<ChatMessage> &messages) { return lastTurnEnd(messages) == TurnState::stopped; }

bool endsUnreached(const QList<ChatMessage> &messages) { return lastTurnEnd(messages) == TurnState::unreached; }

namespace {

// Applied both when writing and when reading, so a stored record that holds these kinds still
// yields no steps for them.
bool keptKind(LoopKind kind) { return kind != LoopKind::modelBusy && kind != LoopKind::sovereignty; }

std::optional<LoopKind> kindNamed(const QString &name)
{
    // Needs the enumerators from think to message to be contiguous; the steps of a kind outside
    // that range would be dropped on reading.
    for (int k = int(LoopKind::think); k <= int(LoopKind::message); ++k)
        if (loopKindName(LoopKind(k)) == name) return LoopKind(k);
    return std::nullopt;
}

}  // namespace

// Joins runs of streamed text: tokens "He" and "llo", a tool step, then token "!" become three
// steps, with "Hello" first.
QJsonArray keptSteps(const QList<LoopEvent> &events)
{
    QJsonArray out;
    QString words;  // the streamed text since the last other step, kept as one step
    const auto flush = [&out, &words] {
        if (words.isEmpty()) return;
        // exchange hands over the text and empties `words` in one go, ready for the next run.
        out.append(QJsonObject{{QStringLiteral("kind"), loopKindName(LoopKind::token)},
                               {QStringLiteral("data"), std::exchange(words, QString())}});
    };
    for (const LoopEvent &e : events) {
        // Skipped before any flush, so text on both sides of a dropped step still joins into one.
        if (!keptKind(e.kind())) continue;
        if (e.kind() == LoopKind::token) {
            words += e.text();
            continue;
        }
        // The text gathered so far has to go out first, or it would land behind the step it
        // preceded.
        flush();
        out.append(QJsonObject{{QStringLiteral("kind"), loopKindName(e.kind())}, {QStringLiteral("data"), e.data()}});
    }
    // Writes out text that no other step followed.
    flush();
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

QList<KeptTurn> recordedTurns(const QList<ChatMessage> &messages, std::optional<int> live)
{
    QList<KeptTurn> out;
    const std::optional<int> last = lastRecorded(messages);
    for (int i = 0; i < int(messages.size()); ++i) {
        const std::optional<TurnRecord> &record = messages.at(i).turn;
        // An empty `live` equals no index, so nothing is skipped on its account.
        if (!record || i == live) continue;
        const int end = turnSpanEnd(messages, i);
        const bool current = last && i == *last;
        // The current turn stays the run's own while it has no end, was stopped or
        // ended on its end line: the run record draws it.
        if (current && (!record->ended() || record->state == TurnState::stopped ||
                        record->state == TurnState::unreached))
            continue;
        KeptTurn turn;
        turn.events = stepsFromRecord(record->steps);
        // Only the messages up to the span's end count, so a user message and its answer at the
        // start give 1 and the steps stand before the answer. The stop mark below uses the span's
        // end itself.
        turn.after = keptAfter(messages.mid(0, end));
        if (record->state == TurnState::stopped) {
            turn.end = TurnEnd::stopped;
            turn.markAfter = end;
        } else if (record->state == TurnState::failed) {
            turn.end = TurnEnd::failed;
        } else if (record->state == TurnState::left) {
            turn.end = TurnEnd::left;
        } else if (record->state == TurnState::unreached) {
            turn.endLine = giveUpNamed(record->end);
            // Other reasons keep the default end and show by their end line alone.
            if (*turn.endLine == GiveUp::lost) turn.end = TurnEnd::failed;
        }
        // A turn with nothing to show keeps no trace, as a live one does.
        if (turn.events.isEmpty() && turn.end != TurnEnd::stopped && !turn.endLine) continue;
        turn.usedTool = record->usedTool;
        turn.runId = record->runId;
        turn.resumedSteps = record->resumed;
        insertKeptTurn(out, std::move(turn));
    }
    return out;
}

void insertKeptTurn(QList<KeptTurn> &turns, KeptTurn turn)
{
    // upper_bound goes past equal entries, so turns with the same place keep their order of
    // insertion: 3 added to 1, 3, 3 lands last.
    const auto at = std::upper_bound(turns.begin(), turns.end(), turn.after,
                                     [](int after, const KeptTurn &t) { return after < t.after; });
    turns.insert(at, std::move(turn));
}

}  // namespace qv
