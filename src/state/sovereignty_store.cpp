/*
 * Holds three settings backed by the preference store and the manifest of one run, which stays in
 * memory. Settings are loaded by init() and afterwards served from members; a setter updates the
 * member, emits changed() and writes last. Verdicts are read from the held manifest on each call,
 * so they follow setManifest() and clearRun() at once.
 */
#include "state/sovereignty_store.h"

#include "core/json_util.h"
#include "state/preference_store.h"

#include <QJsonArray>

namespace qv {

namespace {
const QString kEnforceCap = QStringLiteral("qv_enforce_cap");
const QString kAllowUnsignedDev = QStringLiteral("qv_allow_unsigned_dev");
const QString kPinnedKeyId = QStringLiteral("qv_pinned_key_id");
}  // namespace

SovereigntyStore::SovereigntyStore(QObject *parent) : QObject(parent) {}

void SovereigntyStore::init()
{
    PreferenceStore &p = preferences();
    // Missing or unreadable values fall back to the stricter side: a stored "yes" is no boolean to
    // getBool, so enforcement stays on.
    m_enforceCap = p.getBool(kEnforceCap).value_or(true);
    m_allowUnsignedDev = p.getBool(kAllowUnsignedDev).value_or(false);
    m_pinnedKeyId = p.getString(kPinnedKeyId).value_or(QString());
    Q_EMIT changed();
}

void SovereigntyStore::setEnforceCap(bool value)
{
    if (value == m_enforceCap) return;
    m_enforceCap = value;
    Q_EMIT changed();
    // If this write throws, the member already has the new value and listeners have been told.
    preferences().setBool(kEnforceCap, value);
}

void SovereigntyStore::setAllowUnsignedDev(bool value)
{
    if (value == m_allowUnsignedDev) return;
    m_allowUnsignedDev = value;
    Q_EMIT changed();
    preferences().setBool(kAllowUnsignedDev, value);
}

void SovereigntyStore::setPinnedKeyId(const QString &id)
{
    // Trimmed before the comparison, so " k1 " while "k1" is held neither notifies nor writes.
    const QString trimmed = id.trimmed();
    if (trimmed == m_pinnedKeyId) return;
    m_pinnedKeyId = trimmed;
    Q_EMIT changed();
    preferences().setString(kPinnedKeyId, trimmed);
}

void SovereigntyStore::setManifest(const std::optional<QJsonObject> &manifest)
{
    if (!manifest) return;
    m_manifest = manifest;
    Q_EMIT changed();
}

void SovereigntyStore::clearRun()
{
    if (!m_manifest) return;
    m_manifest.reset();
    Q_EMIT changed();
}

std::optional<bool> SovereigntyStore::flag(const QString &key) const
{
    if (!m_manifest) return std::nullopt;
    const QJsonValue v = m_manifest->value(key);
    // The text "true" or the number 1 is not converted; like a missing key, it gives nullopt.
    if (!v.isBool()) return std::nullopt;
    return v.toBool();
}

QStringList SovereigntyStore::texts(const QString &key) const
{
    QStringList out;
    if (!m_manifest) return out;
    const QJsonValue v = m_manifest->value(key);
    if (!v.isArray()) return out;
    for (const QJsonValue &e : v.toArray()) out.append(json::textForm(e));
    return out;
}

std::optional<bool> SovereigntyStore::egressed() const { return flag(QStringLiteral("egressed")); }
std::optional<bool> SovereigntyStore::attestable() const { return flag(QStringLiteral("egress_attestable")); }
std::optional<bool> SovereigntyStore::modelLocal() const { return flag(QStringLiteral("model_local")); }

bool SovereigntyStore::provenOnPrem() const
{
    // An empty optional equals neither true nor false, so without a manifest, or with one of the
    // three flags missing, the answer is no. A missing "egressed" therefore never passes for
    // false.
    return egressed() == false && attestable() == true && modelLocal() == true;
}

QStringList SovereigntyStore::egressTools() const { return texts(QStringLiteral("egress_tools")); }
QStringList SovereigntyStore::unobservableTools() const { return texts(QStringLiteral("unobservable_tools")); }

}  // namespace qv
