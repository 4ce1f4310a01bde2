#pragma once
// The reply to a question of the agent, and the rules that turn the question panel's
// picks and typed text into one.

#include "core/models.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace qv {

// Exactly one field is set: the picked labels in the question's order, or the user's
// own answer, trimmed.
struct QuestionReply {
    std::optional<QStringList> choice;
    std::optional<QString> other;

    bool operator==(const QuestionReply &) const = default;
};

// The reply the current input makes: a non-blank own answer wins; else the picked
// labels that options have, in the options' order; else none.
std::optional<QuestionReply> replyOf(const PendingQuestion &question, const QStringList &picked,
                                     const QString &otherText);

// The picked list after a tap on the option labelled label.
QStringList pickedAfter(const PendingQuestion &question, const QStringList &picked, const QString &label);

}  // namespace qv
