#pragma once
// Where a turn's record sits in a conversation's messages and which messages are
// its own: a turn begins at a user message, and the directions the user typed while
// its run worked (its follow-ups, named in its record) are its own too. A record is
// found by the client turn id of the message that began the turn, never by counting.

#include "core/conversation.h"
#include "core/run_events.h"

#include <QJsonArray>
#include <QList>
#include <QString>

#include <optional>

namespace qv {

// Whether message i is a follow-up direction an earlier turn's record names.
bool isFollowup(const QList<ChatMessage> &messages, int i);
// The user message that begins the turn message i belongs to: the nearest user
// message at or before it that is no follow-up. None before the first turn.
std::optional<int> turnBeginning(const QList<ChatMessage> &messages, int i);
// The last user message that begins a turn; none without one.
std::optional<int> lastTurnBeginning(const QList<ChatMessage> &messages);
// Where the turn that begins at message `at` ends: the next user message that is not
// one of its follow-ups, else the end.
int turnSpanEnd(const QList<ChatMessage> &messages, int at);
// The user message whose client turn id is id; none when none is, or id is none.
std::optional<int> turnWithId(const QList<ChatMessage> &messages, const std::optional<QString> &id);

// The trace a record keeps when its run shows `now` ({"kind", "data"} each): a trace
// once shown never loses a step, so a shorter one (a run followed again that replays
// only part of it, or nothing yet) leaves the one held.
QJsonArray keptTrace(const QJsonArray &held, const QJsonArray &now);

// How far a run's replay has matched the trace shown before it was followed again:
// the step it stands at, and within streamed text kept as one step, the characters.
struct ReplayCursor {
    qsizetype at = 0;
    qsizetype offset = 0;
};
// Whether a step the run replays is one of the first `held` steps of the trace shown
// (then the cursor moves past it): an equal step at or after the cursor (the same
// kind and data, an answer mark aside; a tool call by its tool and arguments and
// what came of it by its tool, as this client and the appliance word them apart),
// or streamed text that continues the text at the cursor. A new step leaves the
// cursor where it is.
bool takeReplayed(const QList<LoopEvent> &shown, qsizetype held, ReplayCursor &cursor, const LoopEvent &step);

// A mark an older history keeps on the message a turn ended on: stopped by the user,
// else ended on its end line.
struct LegacyMark {
    int at = 0;
    bool stopped = false;
};
// Moves each mark into the record of the turn its message belongs to (made when that
// turn has none); the marked message's run id names the turn's run when the record
// names none. A record that ended otherwise keeps its end.
void adoptLegacyMarks(QList<ChatMessage> &messages, const QList<LegacyMark> &marks);

}  // namespace qv
