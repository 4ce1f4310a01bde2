#pragma once
// Finished turns the chat page keeps on screen between the messages, how each ended,
// where it goes in the thread and what "Run again" sends after a stopped run.

#include "core/ride_out.h"
#include "core/run_events.h"
#include "core/conversation.h"

#include <QJsonArray>
#include <QList>
#include <QString>

#include <optional>

namespace qv {

// Declaration order is fixed.
// left: a new turn took over while the turn waited for the user (an approval or an
// answer it asked for was dropped).
enum class TurnEnd { worked, stopped, failed, left };

// stopped when the user stopped the turn, else failed when it failed, else left when
// a new turn dropped what it waited for, else worked.
TurnEnd turnEndFor(bool stoppedByUser, bool failed, bool left = false);

// A settled turn, made once by the chat page and never changed.
struct KeptTurn {
    QList<LoopEvent> events;
    int after = 0;  // drawn after this many messages
    TurnEnd end = TurnEnd::worked;
    bool usedTool = false;  // the turn's last round used a tool
    std::optional<QString> runId;
    int resumedSteps = 0;  // tool steps not in events
    // A stopped turn's marker goes after this many messages: after the turn's last
    // message, also when its trace goes before an answer or notice the turn stored.
    // None: right after the trace.
    std::optional<int> markAfter;
    // The turn ended on its end line (the server was not reached, or its task could
    // not be continued): why. The line stays under its trace.
    std::optional<GiveUp> endLine;

    friend bool operator==(const KeptTurn &, const KeptTurn &) = default;
};

// The name a record gives the reason its end line shows ("lost", "timeout", ...),
// and back (none or an unknown name: timeout).
QString giveUpName(GiveUp reason);
GiveUp giveUpNamed(const std::optional<QString> &name);

// The number of messages, less one when the last one is the assistant's: a kept turn
// whose answer is stored goes just before that answer, else after the last message.
int keptAfter(const QList<ChatMessage> &messages);

// What "Run again" sends: prompt when it is not blank; else the newest user message's
// content when that is not blank (older ones are not tried); else none.
std::optional<QString> runAgainPrompt(const QList<ChatMessage> &messages, const std::optional<QString> &prompt);

// Whether the conversation's last turn was stopped by the user and nothing came after.
bool endsStopped(const QList<ChatMessage> &messages);
// Whether the conversation's last turn could not reach the server and nothing came after.
bool endsUnreached(const QList<ChatMessage> &messages);

// The trace of a turn as the history keeps it ({"kind", "data"} each), and back.
// What the trace never draws (model waits, the sovereignty manifest) is not kept;
// the text streamed between two other steps is kept as one step; an entry that
// cannot be read is skipped.
QJsonArray keptSteps(const QList<LoopEvent> &events);
QList<LoopEvent> stepsFromRecord(const QJsonArray &steps);

// The index of the message whose turn record is the conversation's last; none
// without one.
std::optional<int> lastRecorded(const QList<ChatMessage> &messages);
// The turns the history records, as kept turns with their traces, in message order:
// the trace after the turn's messages (before its answer), a stopped turn's marker
// after its last message, a turn that ended on its end line failed when its task
// could not be continued, with its line. The conversation's last recorded turn is left out unless
// it ended with an answer, a failure or a new turn (see lastRecorded); so is the
// turn at `live`, which its run draws from what it holds.
QList<KeptTurn> recordedTurns(const QList<ChatMessage> &messages, std::optional<int> live = std::nullopt);

// Adds turn to a list kept sorted by `after`, behind the turns with the same place.
void insertKeptTurn(QList<KeptTurn> &turns, KeptTurn turn);

}  // namespace qv
