#pragma once
// Follow-up turns: directions the user typed while a run works, injected into the
// run. The records of such follow-ups and the pure functions that move them between
// their states, turn the run's follow-up events into user messages and place them
// among the steps of a resumed round. Rows are immutable: every function gives a
// new list.

#include "core/run_events.h"

#include <QJsonArray>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>
#include <utility>

namespace qv {

enum class FollowupState { waiting, taken, next };
enum class FollowupWithdraw { asking, read };

struct FollowupRow {
    QString id;
    QString clientTurnId;
    QString text;
    FollowupState state = FollowupState::waiting;
    std::optional<FollowupWithdraw> withdraw;

    FollowupRow() = default;
    FollowupRow(QString id, QString clientTurnId, QString text, FollowupState state,
                std::optional<FollowupWithdraw> withdraw = std::nullopt)
        : id(std::move(id)), clientTurnId(std::move(clientTurnId)), text(std::move(text)), state(state),
          withdraw(withdraw)
    {
    }
    FollowupRow withState(FollowupState s) const { return {id, clientTurnId, text, s, withdraw}; }
    FollowupRow withWithdraw(std::optional<FollowupWithdraw> w) const { return {id, clientTurnId, text, state, w}; }

    friend bool operator==(const FollowupRow &, const FollowupRow &) = default;
};
using FollowupRows = QList<FollowupRow>;

// A follow-up as the run's `followup` event reports it.
struct FollowupFrame {
    QString id;
    QString clientTurnId;
    QString text;
    std::optional<qint64> step;

    friend bool operator==(const FollowupFrame &, const FollowupFrame &) = default;
};

// A user message to store: its text and client turn id.
struct TakenTurn {
    QString text;
    QString turnId;

    friend bool operator==(const TakenTurn &, const TakenTurn &) = default;
};

std::optional<FollowupFrame> followupOf(const LoopEvent &event);
QList<FollowupFrame> takenFollowups(const QList<LoopEvent> &events);
QSet<QString> drawnInTrace(const QList<LoopEvent> &events);

// (the user messages to store, the new rows).
std::pair<QList<TakenTurn>, FollowupRows> takeIntoChat(const FollowupRows &rows, const QList<FollowupFrame> &frames,
                                                       const QSet<QString> &inChat);
// The rows to add for the payload's untaken follow-ups that no row holds yet.
FollowupRows untakenNotHeld(const QJsonArray &serverRows, const FollowupRows &rows, const QSet<QString> &known);
// None, or (the new rows, the text of the next turn).
std::optional<std::pair<FollowupRows, QString>> untakenToNext(const FollowupRows &rows,
                                                               const std::optional<QString> &queuedText);
QString asNextTurn(const QList<std::optional<QString>> &texts);

// The rows after the appliance answered a withdrawal of the follow-up `id`. The
// answer is the stream module's withdrawal answer (withdrawn, read or unknown).
template <typename Answer>
FollowupRows afterWithdraw(const FollowupRows &rows, const QString &id, Answer answer)
{
    FollowupRows out;
    for (const FollowupRow &row : rows) {
        if (row.id != id) {
            out.append(row);
        } else if (answer == Answer::withdrawn) {
            continue;
        } else if (answer == Answer::read) {
            out.append(FollowupRow(row.id, row.clientTurnId, row.text, FollowupState::taken, FollowupWithdraw::read));
        } else {
            out.append(row.withWithdraw(std::nullopt));
        }
    }
    return out;
}

// The events that show the steps of a round: the payload's announcement events
// (model waits left out), its trace's thoughts from the cursor on, and each
// follow-up placed before the step at which the run read it.
QList<LoopEvent> resumedEvents(const QList<LoopEvent> &announcements, const QJsonArray &trace, qint64 traceCursor);

}  // namespace qv
