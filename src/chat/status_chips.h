#pragma once
// What the title bar's status strip shows: the appliance's sovereignty mode, web
// access, the audit trail, the current run's sovereignty verdict (the run shield)
// and the mentor model; and what the audit tab says. Decided from the feature
// list, the mentor status and the run's manifest, without views.

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

namespace qv {

class SovereigntyStore;

enum class ChipTone { ok, warn, muted, brand, slate };

struct StatusChip {
    ChipTone tone = ChipTone::muted;
    QString text;
    QString tooltip;  // plain text; empty: none
    bool runShield = false;
};

// The first character in upper case (the empty text stays empty).
QString capitalised(const QString &text);

// The strip's chips in order; empty while no feature list was read.
QList<StatusChip> statusChips(const std::optional<QJsonObject> &features, const std::optional<QJsonObject> &mentor,
                              const SovereigntyStore *sovereignty);
// The run shield alone, when the store holds a manifest for the current run.
std::optional<StatusChip> runShield(const SovereigntyStore &sovereignty);

// The audit flag of a feature list: a boolean, else none.
std::optional<bool> auditFlag(const QJsonObject &features);
// The audit tab's text key for the flag.
QString auditTextKey(const std::optional<bool> &audit);

}  // namespace qv
