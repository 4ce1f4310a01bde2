#pragma once
// How far one user turn got, and the one rule by which that changes: a pure
// transition from a state and what just happened to the turn's run to the next
// state. The names are the ones the history stores.

#include <QString>

#include <optional>

namespace qv {

// Declaration order is fixed.
enum class TurnState {
    sent,       // sent, the run works
    ridingOut,  // the run is being reached again (or the start has not reached the server yet)
    unreached,  // ended on its end line: the server was not reached or the task could not go on
    approval,   // the run waits for the user's approval
    question,   // the run waits for the user's answer
    declined,   // the run goes on after the user declined its last call
    stopped,    // the user stopped it
    answered,
    failed,
    left,  // a new turn took over while this one waited for the user
};

// What happened to the turn's run, as its driver tells the record.
enum class TurnEvent {
    working,
    workingAfterDecline,
    ridingOut,
    endLine,
    approvalAsked,
    questionAsked,
    stopped,
    failed,
    answered,
    // The run is over without an answer, a stop or a failure (a new turn took over).
    over,
};

// "sent", "riding_out", "unreached", "approval", "question", "declined", "stopped",
// "answered", "failed", "left".
QString turnStateName(TurnState state);
// None for a name that is none of those.
std::optional<TurnState> turnStateNamed(const QString &name);

// Whether a turn in this state came to an end (an answer, a failure, a stop, its end
// line, or a new turn).
bool turnEnded(TurnState state);

// The state after event. A turn without an end follows its run. A stopped turn and
// one on its end line are taken up again when their run is followed again (a resume,
// a run taken up at start), and keep their end otherwise; a stop stands over an end
// line. An answered, failed or left turn keeps its end whatever comes.
TurnState nextTurnState(TurnState state, TurnEvent event);

}  // namespace qv
