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
QList<LoopEvent> stepEvents(const QJsonValue &answer);

}  // namespace qv
