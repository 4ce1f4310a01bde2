/*
 * Stores preferences by key in one of two ways, an INI file handled by QSettings or a hash in
 * memory, and hands the process one store through preferences(). In the file store, keys are
 * percent-encoded before they reach QSettings and decoded again only when listed. Reads are
 * answered from QSettings, while each change is set there first and then passes through commit(),
 * which throws unless a copy of the file on disk holds the same entries. Both stores treat yes/no
 * values and the texts "true" and "false" as interchangeable.
 */
#include "state/preference_store.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QUrl>

namespace qv {

PreferenceStore::~PreferenceStore() = default;

QString PreferenceStore::location() const { return {}; }

namespace {

// QSettings groups keys at "/" and treats some characters specially in INI files;
// keys are stored percent-encoded so any key (with "::" and "/") round-trips.
QString encodeKey(const QString &key) { return QString::fromLatin1(QUrl::toPercentEncoding(key)); }
// Encoded keys are plain ASCII, so the Latin-1 step loses nothing: "a::b/c" is stored as
// "a%3A%3Ab%2Fc" and comes back unchanged.
QString decodeKey(const QString &key) { return QUrl::fromPercentEncoding(key.toLatin1()); }

}  // namespace

SettingsPreferenceStore::SettingsPreferenceStore()
    : m_settings(std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                             QStringLiteral("Quorvane"), QStringLiteral("Quorvane")))
{
}

SettingsPreferenceStore::SettingsPreferenceStore(const QString &iniPath)
    : m_settings(std::make_unique<QSettings>(iniPath, QSettings::IniFormat))
{
}

// Defined here because the header only forward-declares QSettings, and unique_ptr needs the
// complete type to delete it.
SettingsPreferenceStore::~SettingsPreferenceStore() = default;

QString SettingsPreferenceStore::location() const { return QDir::toNativeSeparators(m_settings->fileName()); }

std::optional<QString> SettingsPreferenceStore::getString(const QString &key) const
{
    const QVariant v = m_settings->value(encodeKey(key));
    // An invalid variant means the key is absent; a key stored with empty text is present and
    // gives that text.
    if (!v.isValid()) return std::nullopt;
    return v.toString();
}

std::optional<bool> SettingsPreferenceStore::getBool(const QString &key) const
{
    const QVariant v = m_settings->value(encodeKey(key));
    if (!v.isValid()) return std::nullopt;
    // Only the exact lowercase words count. A value such as "1" or "True" gives nullopt, the same
    // as a missing key, so the caller's default applies.
    const QString t = v.toString();
    if (t == QLatin1String("true")) return true;
    if (t == QLatin1String("false")) return false;
    return std::nullopt;
}

void SettingsPreferenceStore::commit()
{
    m_settings->sync();
    const QString file = m_settings->fileName();
    if (m_settings->status() != QSettings::NoError)
        throw PreferenceWriteError("the preference file " + file.toStdString() + " could not be written");
    // Read back what is on disk. QSettings shares its parsed copy between objects
    // of one file, so the check reads a copy under another name.
    QTemporaryDir scratch;
    const QString copy = scratch.filePath(QStringLiteral("check.ini"));
    if (!scratch.isValid() || !QFile::copy(file, copy))
        throw PreferenceWriteError("the preference file " + file.toStdString() + " cannot be read back");
    const QSettings disk(copy, QSettings::IniFormat);
    // Both lists hold encoded keys. They are sorted so that only a missing or extra key, not a
    // different order, makes them unequal.
    QStringList expected = m_settings->allKeys();
    QStringList found = disk.allKeys();
    expected.sort();
    found.sort();
    bool whole = disk.status() == QSettings::NoError && expected == found;
    // Runs only when the key lists match, so one index serves both sides. Values are compared as
    // text, the form in which an INI file gives them back.
    for (qsizetype i = 0; whole && i < expected.size(); ++i)
        whole = m_settings->value(expected.at(i)).toString() == disk.value(expected.at(i)).toString();
    if (!whole)
        throw PreferenceWriteError("the preference file " + file.toStdString() + " was not written whole");
}

void SettingsPreferenceStore::setString(const QString &key, const QString &value)
{
    m_settings->setValue(encodeKey(key), value);
    commit();
}

void SettingsPreferenceStore::setBool(const QString &key, bool value)
{
    m_settings->setValue(encodeKey(key), value ? QStringLiteral("true") : QStringLiteral("false"));
    commit();
}

void SettingsPreferenceStore::remove(const QString &key)
{
    // Since "/" is encoded, removing "a" leaves "a/b" alone; with raw keys QSettings would drop it
    // as a child of "a".
    m_settings->remove(encodeKey(key));
    commit();
}

bool SettingsPreferenceStore::contains(const QString &key) const { return m_settings->contains(encodeKey(key)); }

QStringList SettingsPreferenceStore::keys() const
{
    QStringList out;
    for (const QString &k : m_settings->allKeys()) out.append(decodeKey(k));
    return out;
}

std::optional<QString> MemoryPreferenceStore::getString(const QString &key) const
{
    auto it = m_values.constFind(key);
    if (it == m_values.constEnd()) return std::nullopt;
    // A value set by setBool reads as the same word that the file store would have written.
    if (it->typeId() == QMetaType::Bool) return it->toBool() ? QStringLiteral("true") : QStringLiteral("false");
    return it->toString();
}

std::optional<bool> MemoryPreferenceStore::getBool(const QString &key) const
{
    auto it = m_values.constFind(key);
    if (it == m_values.constEnd()) return std::nullopt;
    if (it->typeId() == QMetaType::Bool) return it->toBool();
    const QString t = it->toString();
    if (t == QLatin1String("true")) return true;
    if (t == QLatin1String("false")) return false;
    return std::nullopt;
}

void MemoryPreferenceStore::setString(const QString &key, const QString &value) { m_values.insert(key, value); }
void MemoryPreferenceStore::setBool(const QString &key, bool value) { m_values.insert(key, value); }
void MemoryPreferenceStore::remove(const QString &key) { m_values.remove(key); }
bool MemoryPreferenceStore::contains(const QString &key) const { return m_values.contains(key); }
QStringList MemoryPreferenceStore::keys() const { return m_values.keys(); }

namespace {
// Not owned: whoever installs a store must keep it alive until another one, or nullptr, replaces
// it.
PreferenceStore *g_store = nullptr;
}

PreferenceStore &preferences()
{
    // Created on the first call and kept until the process ends. Values written here before a
    // store is installed are not carried over to it, but show again after setPreferences(nullptr).
    static MemoryPreferenceStore fallback;
    return g_store ? *g_store : fallback;
}

void setPreferences(PreferenceStore *store) { g_store = store; }

}  // namespace qv
