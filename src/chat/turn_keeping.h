#pragma once
// The record of a turn as its run drives it: which message holds the record (the one
// whose client turn id began the turn), what the run's latest change means for the
// record, and how a run record takes up a history's current turn again.

#include "chat/chat_run.h"
#include "core/conversation.h"
#include "core/turn_state.h"

#include <QList>
#include <QString>

#include <optional>

namespace qv {

// What the run's state means for its turn. recorded: the state its record holds (a
// stop stands while nothing works on the turn, whatever the run left before it);
// answered: an answer or notice of the assistant follows the turn's message;
// closing: a new turn takes over. None while the run only rests between two of its
// steps (nothing changes then).
std::optional<TurnEvent> turnEventOf(const ChatRun &run, std::optional<TurnState> recorded, bool answered,
                                     bool closing);

// The message whose record the run keeps: the one its turn id names, else (a turn
// begun by an older client) the turn that the message the run counted belongs to.
std::optional<int> recordedAt(const ChatRun &run, const QList<ChatMessage> &messages);

// The state of the record of the run's current turn; none without one.
std::optional<TurnState> currentState(const ChatRun &run, const QList<ChatMessage> &messages);
// Whether the run's current turn is stopped, as its record says, and nothing works on it.
bool stoppedNow(const ChatRun &run, const QList<ChatMessage> &messages);

// The record of the turn at message `at` once what just happened to its run (a stop,
// say) is told to it; none while the run does not follow that record.
std::optional<TurnRecord> toldRecord(const ChatRun &run, const QList<ChatMessage> &messages, int at, TurnEvent event);

// The record of the turn at message `at` after the run's latest change: its state
// moved by what the run tells, its trace, run and follow-ups kept. None when a new
// turn takes over one that already ended (it keeps its record).
std::optional<TurnRecord> nextRecord(const ChatRun &run, const QList<ChatMessage> &messages, int at, bool closing);

// How a turn that came back from the history without an end ends when no listed run
// takes it up. listed: the appliance answered the listing; runKnown: the turn names
// its run. Without a listing whether the run goes on cannot be told: the line says
// the server did not answer and the record stays open for the next start. Else the
// turn is settled: it could not be continued, or (no run known) it never reached
// the server.
struct OpenTurnEnd {
    GiveUp line = GiveUp::noAnswer;
    bool settled = false;
};
OpenTurnEnd openTurnEnd(bool listed, bool runKnown);

// A run record takes up the history's last turn as its current one when that turn
// was stopped, ended on its end line or has no end (the thread draws the others
// from their records).
void takeUpRecords(ChatRun &run, const QList<ChatMessage> &messages);

}  // namespace qv
