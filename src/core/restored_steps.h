#pragma once
// Restored steps: which stored answers need the steps of their run brought back,
// and how the appliance's steps answer becomes run events.

#include "core/run_events.h"
#include "core/conversation.h"

#include <QJsonValue>
#include <QList>
#include <QSet>
#include <QString>

namespace qv {

// An answer whose run's steps are to be restored: its index among the messages and its run id.
struct AnswerToRestore {
    qsizetype after = 0;
    QString runId;

    friend bool operator==(const AnswerToRestore &, const AnswerToRestore &) = default;
};

QList<AnswerToRestore> answersToRestore(const QList<ChatMessage> &messages, const QSet<QString> &drawn);
// The run's action and observe steps as run events (a sub-agent's as its events),
// with the user's decisions ("approval" steps) and answers ("question" steps) as
// the approval-given and question events the live trace had, then a final event;
// nothing when there are none of them.
QList<LoopEvent> stepEvents(const QJsonValue &answer);
// The events of a turn the user stopped: its steps as stepEvents gives them, or,
// when its run took none, the final event alone, so that the turn's trace still
// says it stopped and after how many steps.
QList<LoopEvent> stoppedTurnEvents(const QJsonValue &answer);
// The final event that closes restored steps.
LoopEvent finalStepEvent(const QJsonValue &answer);

}  // namespace qv
