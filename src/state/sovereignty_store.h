#pragma once
// The sovereignty settings: capability enforcement, the unsigned-development
// allowance and the pinned signing key id (kept in the preference store), and
// the sovereignty manifest of the run in view with the verdicts read from it
// (memory only).

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace qv {

class SovereigntyStore : public QObject {
    Q_OBJECT
public:
    explicit SovereigntyStore(QObject *parent = nullptr);

    bool enforceCap() const { return m_enforceCap; }
    bool allowUnsignedDev() const { return m_allowUnsignedDev; }
    QString pinnedKeyId() const { return m_pinnedKeyId; }
    const std::optional<QJsonObject> &manifest() const { return m_manifest; }

    // Reads "qv_enforce_cap" (yes), "qv_allow_unsigned_dev" (no), "qv_pinned_key_id"
    // (empty); notifies.
    void init();
    // A different value changes, notifies, then is written.
    void setEnforceCap(bool value);
    void setAllowUnsignedDev(bool value);
    // Trimmed; a different id changes, notifies, then is written.
    void setPinnedKeyId(const QString &id);
    // Holds the manifest and notifies (also for the same one again); none is ignored.
    void setManifest(const std::optional<QJsonObject> &manifest);
    // Drops the manifest (notifying) when one is held.
    void clearRun();

    // Verdicts of the manifest: the boolean values, none when missing or not a boolean.
    std::optional<bool> egressed() const;
    std::optional<bool> attestable() const;
    std::optional<bool> modelLocal() const;
    // Not egressed, attestable and model local, all three as booleans.
    bool provenOnPrem() const;
    // The lists' elements as texts; empty when missing or not a list.
    QStringList egressTools() const;
    QStringList unobservableTools() const;

Q_SIGNALS:
    void changed();

private:
    std::optional<bool> flag(const QString &key) const;
    QStringList texts(const QString &key) const;

    bool m_enforceCap = true;
    bool m_allowUnsignedDev = false;
    QString m_pinnedKeyId;
    std::optional<QJsonObject> m_manifest;
};

}  // namespace qv
