/*
 * Maps what happens to a turn's run onto the turn's state, and states onto their stored names. An
 * event first meets turnEnded: an open turn takes whatever state reached gives, while an ended one
 * mostly keeps its end. Names come back through turnStateNamed, which searches with turnStateName
 * itself, so the two directions cannot drift apart. Nothing here is remembered between calls; the
 * caller keeps the returned state.
 */
#include "core/turn_state.h"

#include <array>

namespace qv {

namespace {

// Every state must be listed: turnStateNamed tries only these, so one left out would have a name
// that never reads back.
constexpr std::array<TurnState, 10> kStates{TurnState::sent,     TurnState::ridingOut, TurnState::unreached,
                                            TurnState::approval, TurnState::question,  TurnState::declined,
                                            TurnState::stopped,  TurnState::answered,  TurnState::failed,
                                            TurnState::left};

TurnState reached(TurnEvent event)
{
    switch (event) {
    case TurnEvent::working: return TurnState::sent;
    case TurnEvent::workingAfterDecline: return TurnState::declined;
    case TurnEvent::ridingOut: return TurnState::ridingOut;
    case TurnEvent::endLine: return TurnState::unreached;
    case TurnEvent::approvalAsked: return TurnState::approval;
    case TurnEvent::questionAsked: return TurnState::question;
    case TurnEvent::stopped: return TurnState::stopped;
    case TurnEvent::failed: return TurnState::failed;
    case TurnEvent::answered: return TurnState::answered;
    case TurnEvent::over: return TurnState::left;
    }
    // Reached only by a value outside the enumerators; without a default, a compiler can warn
    // about an event that has no case.
    return TurnState::left;
}

}  // namespace

QString turnStateName(TurnState state)
{
    switch (state) {
    case TurnState::sent: return QStringLiteral("sent");
    case TurnState::ridingOut: return QStringLiteral("riding_out");
    case TurnState::unreached: return QStringLiteral("unreached");
    case TurnState::approval: return QStringLiteral("approval");
    case TurnState::question: return QStringLiteral("question");
    case TurnState::declined: return QStringLiteral("declined");
    case TurnState::stopped: return QStringLiteral("stopped");
    case TurnState::answered: return QStringLiteral("answered");
    case TurnState::failed: return QStringLiteral("failed");
    case TurnState::left: return QStringLiteral("left");
    }
    return QStringLiteral("left");
}

std::optional<TurnState> turnStateNamed(const QString &name)
{
    for (TurnState s : kStates)
        if (turnStateName(s) == name) return s;
    return std::nullopt;
}

bool turnEnded(TurnState state)
{
    switch (state) {
    case TurnState::sent:
    case TurnState::ridingOut:
    case TurnState::approval:
    case TurnState::question:
    case TurnState::declined: return false;
    case TurnState::unreached:
    case TurnState::stopped:
    case TurnState::answered:
    case TurnState::failed:
    case TurnState::left: return true;
    }
    return true;
}

TurnState nextTurnState(TurnState state, TurnEvent event)
{
    // An open turn follows the event directly: question then working gives sent, approval then
    // over gives left.
    if (!turnEnded(state)) return reached(event);
    switch (state) {
    case TurnState::stopped:
    case TurnState::unreached:
        switch (event) {
        case TurnEvent::over: return state;
        case TurnEvent::endLine: return state == TurnState::stopped ? state : reached(event);
        // Any other event replaces the end: stopped then working gives sent, unreached then
        // answered gives answered.
        default: return reached(event);
        }
    default: return state;
    }
}

}  // namespace qv
