#pragma once
// Assurance chips: which small chips an assistant answer gets (verdict,
// confidence, model, mentor) and the text of each.

#include <QList>
#include <QMap>
#include <QString>

#include <optional>

namespace qv {

struct ChatMessage;

enum class AssuranceKind { verdict, confidence, model, mentor };

struct AssuranceChip {
    AssuranceKind kind = AssuranceKind::verdict;
    std::optional<QString> key;     // text-table key; absent for the model chip
    QMap<QString, QString> params;  // placeholder values of the key's text
    std::optional<QString> label;   // the model chip's literal text

    bool operator==(const AssuranceChip &) const = default;
};

// The text-table key of a verdict: exact "verified" and "revised", else unverified.
QString verdictKey(const QString &verdict);

QList<AssuranceChip> assuranceChips(std::optional<double> confidence, bool mentorConsulted,
                                    const std::optional<QString> &mentorModel,
                                    const std::optional<QString> &modelUsed,
                                    const std::optional<QString> &verdict);
// The chips of a stored assistant message's assurance fields.
QList<AssuranceChip> assuranceChips(const ChatMessage &message);

}  // namespace qv
