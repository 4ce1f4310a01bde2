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

// The name a record gives the reason its end line shows ("lost", "timeout", ...),
// and back (none or an unknown name: timeout).
QString giveUpName(GiveUp reason);
GiveUp giveUpNamed(const std::optional<QString> &name);

// What the run's state means for its turn. answered: an answer of the assistant
// follows the turn's message; closing: a new turn takes over. None while the run
// only rests between two of its steps (nothing changes then).
std::optional<TurnEvent> turnEventOf(const ChatRun &run, bool answered, bool closing);

// The message whose record the run keeps: the one its turn id names, else (a turn
// begun by an older client) the turn that the message the run counted belongs to.
std::optional<int> recordedAt(const ChatRun &run, const QList<ChatMessage> &messages);

// The record of the turn at message `at` after the run's latest change: its state
// moved by what the run tells, its trace, run and follow-ups kept. None when a new
// turn takes over one that already ended (it keeps its record).
std::optional<TurnRecord> nextRecord(const ChatRun &run, const QList<ChatMessage> &messages, int at, bool closing);

// A run record takes up the history's turns: the earlier ones as kept turns with
// their traces, the last one (stopped, on its end line, or without an end) as the
// run's current turn.
void takeUpRecords(ChatRun &run, const QList<ChatMessage> &messages);

}  // namespace qv
