#include "chat/status_chips.h"

#include "i18n/tr.h"
#include "state/sovereignty_store.h"

#include <QJsonArray>

namespace qv {

QString capitalised(const QString &text)
{
    if (text.isEmpty()) return text;
    return text.left(1).toUpper() + text.mid(1);
}

namespace {

QString onOff(bool on) { return tr(on ? QStringLiteral("on") : QStringLiteral("off")); }

QString joinedOrDash(const QStringList &list)
{
    return list.isEmpty() ? QStringLiteral("—") : list.join(QStringLiteral(", "));
}

}  // namespace

std::optional<bool> auditFlag(const QJsonObject &features)
{
    const QJsonValue v = features.value(QLatin1String("audit"));
    if (!v.isBool()) return std::nullopt;
    return v.toBool();
}

QString auditTextKey(const std::optional<bool> &audit)
{
    if (!audit) return QStringLiteral("audit_unknown");
    return *audit ? QStringLiteral("audit_blurb") : QStringLiteral("audit_off_blurb");
}

std::optional<StatusChip> runShield(const SovereigntyStore &sovereignty)
{
    if (!sovereignty.manifest()) return std::nullopt;
    StatusChip chip;
    chip.runShield = true;
    if (sovereignty.egressed() == std::optional<bool>(true)) {
        chip.tone = ChipTone::warn;
        chip.text = tr(QStringLiteral("sov_egress"));
        chip.tooltip = tr(QStringLiteral("sov_egressWhy"), {{QStringLiteral("tools"), joinedOrDash(sovereignty.egressTools())}});
        if (sovereignty.modelLocal() == std::optional<bool>(false))
            chip.tooltip += QStringLiteral(" · ") + tr(QStringLiteral("sov_cloudModel"));
    } else if (sovereignty.attestable() == std::optional<bool>(false)) {
        chip.tone = ChipTone::slate;
        chip.text = tr(QStringLiteral("sov_unverified"));
        chip.tooltip = tr(QStringLiteral("sov_unverifiedWhy"),
                          {{QStringLiteral("tools"), joinedOrDash(sovereignty.unobservableTools())}});
    } else if (sovereignty.provenOnPrem()) {
        chip.tone = ChipTone::ok;
        chip.text = tr(QStringLiteral("sov_onprem"));
        chip.tooltip = tr(QStringLiteral("sov_onpremWhy"));
    } else {
        chip.tone = ChipTone::muted;
        chip.text = tr(QStringLiteral("sov_unknown"));
        chip.tooltip = tr(QStringLiteral("sov_unknownWhy"));
    }
    return chip;
}

QList<StatusChip> statusChips(const std::optional<QJsonObject> &features, const std::optional<QJsonObject> &mentor,
                              const SovereigntyStore *sovereignty)
{
    QList<StatusChip> chips;
    if (!features) return chips;
    const QJsonObject &f = *features;
    const QJsonValue modeValue = f.value(QLatin1String("sovereignty_mode"));
    const QString mode = modeValue.isString() ? modeValue.toString().toLower() : QString();
    if (mode == QLatin1String("strict")) {
        chips.append({ChipTone::ok, tr(QStringLiteral("strict_sealed")), {}, false});
    } else if (!mode.isEmpty()) {
        // The appliance's own word for its mode, as it sends it, in every language.
        chips.append({ChipTone::warn, capitalised(mode), {}, false});
    } else {
        chips.append({ChipTone::muted, tr(QStringLiteral("mode")) + QStringLiteral(" · —"), {}, false});
    }

    bool web = false;
    const QJsonValue webValue = f.value(QLatin1String("web_enabled"));
    if (webValue.isBool()) {
        web = webValue.toBool();
    } else if (const QJsonValue list = f.value(QLatin1String("enabled_features")); list.isArray()) {
        for (const QJsonValue &v : list.toArray())
            if (v == QJsonValue(QStringLiteral("connectors.web_search")) || v == QJsonValue(QStringLiteral("connectors.web_fetch")))
                web = true;
    }
    chips.append({web ? ChipTone::ok : ChipTone::muted, tr(QStringLiteral("web")) + QStringLiteral(" · ") + onOff(web), {}, false});

    if (const auto audit = auditFlag(f))
        chips.append({*audit ? ChipTone::ok : ChipTone::muted,
                      tr(QStringLiteral("audit")) + QStringLiteral(" · ") + onOff(*audit), {}, false});

    if (sovereignty)
        if (auto shield = runShield(*sovereignty)) chips.append(*shield);

    if (mentor && mentor->value(QLatin1String("ready")) == QJsonValue(true)) {
        const QJsonValue model = mentor->value(QLatin1String("model"));
        chips.append({ChipTone::brand,
                      tr(QStringLiteral("mentor")) + QStringLiteral(" · ") + (model.isString() ? model.toString() : QString()),
                      {}, false});
    }
    return chips;
}

}  // namespace qv
