/*
 * Builds the chips in a fixed order, verdict, confidence, model, mentor, and leaves out a chip
 * whose field is absent or empty. A chip carries either a text-table key with its placeholder
 * values or, for the model, a literal label. The overload for a stored message unpacks its fields
 * and forwards them, so both routes give the same chips.
 */
#include "present/assurance.h"

#include "core/conversation.h"

#include <cmath>

namespace qv {

QString verdictKey(const QString &verdict)
{
    if (verdict == QLatin1String("verified")) return QStringLiteral("verdict_verified");
    if (verdict == QLatin1String("revised")) return QStringLiteral("verdict_revised");
    return QStringLiteral("verdict_unverified");
}

QList<AssuranceChip> assuranceChips(std::optional<double> confidence, bool mentorConsulted,
                                    const std::optional<QString> &mentorModel,
                                    const std::optional<QString> &modelUsed,
                                    const std::optional<QString> &verdict)
{
    QList<AssuranceChip> chips;
    if (verdict && !verdict->isEmpty()) {
        AssuranceChip c;
        c.kind = AssuranceKind::verdict;
        c.key = verdictKey(*verdict);
        chips.append(c);
    }
    // A NaN or infinite value gets no chip. 0.875 becomes 87.5 and shows as 88; -0.001 rounds to
    // negative zero, which adding 0.0 turns into plain zero, so "-0" never appears.
    if (confidence && std::isfinite(*confidence)) {
        AssuranceChip c;
        c.kind = AssuranceKind::confidence;
        c.key = QStringLiteral("confidence_pct");
        // std::round rounds halves away from zero.
        c.params.insert(QStringLiteral("pct"), QString::number(std::round(*confidence * 100.0) + 0.0, 'f', 0));
        chips.append(c);
    }
    if (modelUsed && !modelUsed->isEmpty()) {
        AssuranceChip c;
        c.kind = AssuranceKind::model;
        c.label = *modelUsed;
        chips.append(c);
    }
    if (mentorConsulted) {
        AssuranceChip c;
        c.kind = AssuranceKind::mentor;
        // Trimming serves the test only; the parameter keeps the name as given.
        if (mentorModel && !mentorModel->trimmed().isEmpty()) {
            c.key = QStringLiteral("mentor_used");
            c.params.insert(QStringLiteral("model"), *mentorModel);
        } else {
            c.key = QStringLiteral("mentor_used_unnamed");
        }
        chips.append(c);
    }
    return chips;
}

QList<AssuranceChip> assuranceChips(const ChatMessage &m)
{
    return assuranceChips(m.confidence, m.mentorConsulted, m.mentorModel, m.modelUsed, m.verdict);
}

}  // namespace qv
