/*
 * Builds the reply from the typed text or the picks, and works out the new picks after a tap.
 */
#include "present/question_reply.h"

namespace qv {

std::optional<QuestionReply> replyOf(const PendingQuestion &question, const QStringList &picked,
                                     const QString &otherText)
{
    const QString own = otherText.trimmed();
    if (!own.isEmpty()) return QuestionReply{std::nullopt, own};
    QStringList labels;
    // Walking the options, not the picks, gives the options' order and drops picks that no option
    // has.
    for (const QuestionOption &o : question.options)
        if (picked.contains(o.label) && !labels.contains(o.label)) labels << o.label;
    if (labels.isEmpty()) return std::nullopt;
    return QuestionReply{labels, std::nullopt};
}

QStringList pickedAfter(const PendingQuestion &question, const QStringList &picked, const QString &label)
{
    // With a single choice a tap replaces the pick; tapping it again keeps it.
    if (!question.multiSelect) return {label};
    QStringList out = picked;
    if (out.contains(label)) out.removeAll(label);
    else out << label;
    return out;
}

}  // namespace qv
