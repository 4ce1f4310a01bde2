#pragma once
// The per-user key-value preference store: text and yes/no values by key.
// One process-wide store; the application uses QSettings (INI in the user's
// configuration folder), tests an in-memory one.

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <optional>
#include <stdexcept>

class QSettings;

namespace qv {

// A change that did not reach the preference file whole.
class PreferenceWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The setters and remove() throw PreferenceWriteError when the change could not be
// stored; the value then still holds in memory for this process.
class PreferenceStore {
public:
    virtual ~PreferenceStore();
    virtual std::optional<QString> getString(const QString &key) const = 0;
    virtual std::optional<bool> getBool(const QString &key) const = 0;
    virtual void setString(const QString &key, const QString &value) = 0;
    virtual void setBool(const QString &key, bool value) = 0;
    virtual void remove(const QString &key) = 0;
    virtual bool contains(const QString &key) const = 0;
    virtual QStringList keys() const = 0;
    // Where the values are kept, in words a user can follow (the file); empty when
    // they live in memory only.
    virtual QString location() const;
};

// QSettings in INI format under the user's configuration folder. Every change is
// synced at once and checked: QSettings' own status, and then the file read back
// from disk, key by key, because QSettings reports a rewrite that was cut short
// (a full disk, a file-size limit) as a success. The next change that is written
// whole repairs the file.
class SettingsPreferenceStore final : public PreferenceStore {
public:
    SettingsPreferenceStore();                          // the user's own file
    explicit SettingsPreferenceStore(const QString &iniPath);
    ~SettingsPreferenceStore() override;
    std::optional<QString> getString(const QString &key) const override;
    std::optional<bool> getBool(const QString &key) const override;
    void setString(const QString &key, const QString &value) override;
    void setBool(const QString &key, bool value) override;
    void remove(const QString &key) override;
    bool contains(const QString &key) const override;
    QStringList keys() const override;
    QString location() const override;

private:
    void commit();
    std::unique_ptr<QSettings> m_settings;
};

class MemoryPreferenceStore final : public PreferenceStore {
public:
    std::optional<QString> getString(const QString &key) const override;
    std::optional<bool> getBool(const QString &key) const override;
    void setString(const QString &key, const QString &value) override;
    void setBool(const QString &key, bool value) override;
    void remove(const QString &key) override;
    bool contains(const QString &key) const override;
    QStringList keys() const override;

private:
    QHash<QString, QVariant> m_values;
};

// The process-wide store. Until one is installed, an in-memory store serves.
PreferenceStore &preferences();
// Installs a store (nullptr restores the in-memory default). The caller keeps ownership.
void setPreferences(PreferenceStore *store);

}  // namespace qv
