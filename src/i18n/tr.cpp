/*
 * Looks up interface texts and fills them in. The calls without a language read the current one,
 * kept behind a read-write lock, and hand it to their counterparts that take one; these end in the
 * lookup of textTable. Plural texts first pick a key by number, role labels map a role to a key,
 * and the toolkit's own texts are loaded separately by loadToolkitTranslations, which
 * setCurrentLanguage does not call.
 */
#include "i18n/tr.h"

#include "i18n/text_table.h"

#include <QCoreApplication>
#include <QHash>
#include <QLibraryInfo>
#include <QReadWriteLock>
#include <QRegularExpression>
#include <QTranslator>

namespace qv {

namespace {

// Held in a function so that it is constructed at first use, even when that happens during the
// start-up of another static object.
QReadWriteLock &languageLock()
{
    static QReadWriteLock lock;
    return lock;
}

QString &languageValue()
{
    static QString code = QStringLiteral("en");
    return code;
}

}  // namespace

void setCurrentLanguage(const QString &code)
{
    QWriteLocker locker(&languageLock());
    languageValue() = code;
}

QString currentLanguage()
{
    QReadLocker locker(&languageLock());
    // The returned copy is made before the locker releases the lock, so a concurrent
    // setCurrentLanguage cannot change it midway.
    return languageValue();
}

std::optional<QString> tableText(const QString &language, const QString &key)
{
    return textTable().text(language, key);
}

bool hasTableText(const QString &language, const QString &key)
{
    return textTable().text(language, key).has_value();
}

QStringList tableKeys()
{
    return textTable().keys();
}

QString fillPlaceholders(QString text, const TrArgs &args)
{
    // Arguments are applied in order to the whole text, so the first of two with the same name
    // takes effect. A placeholder without an argument stays as written.
    for (const TrArg &arg : args)
        text.replace(QLatin1Char('{') + arg.name + QLatin1Char('}'), arg.value);
    return text;
}

QString trIn(const QString &language, const QString &key, const TrArgs &args)
{
    return textTable().lookup(language, key, args);
}

QString tr(const QString &key, const TrArgs &args)
{
    return trIn(currentLanguage(), key, args);
}

TrFunction trBound(const QString &language)
{
    // The language is captured by value and stays fixed, whereas the function from currentTr asks
    // for the current language at each call.
    return [language](const QString &key, const TrArgs &args) { return trIn(language, key, args); };
}

TrFunction currentTr()
{
    return [](const QString &key, const TrArgs &args) { return tr(key, args); };
}

QStringList placeholderNames(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("\\{([A-Za-z_][A-Za-z0-9_]*)\\}"));
    QStringList names;
    for (const QRegularExpressionMatch &m : pattern.globalMatch(text)) {
        const QString name = m.captured(1);
        if (!names.contains(name))
            names.append(name);
    }
    return names;
}

// The form follows the size without its sign. In Arabic, past 2 the last two digits decide: 103
// leaves 3 and gives few, 111 leaves 11 and gives many, while 100 and 102 leave 0 and 2 and give
// other.
QString pluralForm(const QString &language, qint64 n)
{
    const qint64 size = n < 0 ? -n : n;
    if (language != QLatin1String("ar"))
        return size == 1 ? QStringLiteral("one") : QStringLiteral("other");
    if (size == 0)
        return QStringLiteral("zero");
    if (size == 1)
        return QStringLiteral("one");
    if (size == 2)
        return QStringLiteral("two");
    const qint64 r = size % 100;
    if (r >= 3 && r <= 10)
        return QStringLiteral("few");
    if (r >= 11)
        return QStringLiteral("many");
    return QStringLiteral("other");
}

QString trPluralIn(const QString &language, const QString &stem, qint64 n, const TrArgs &args)
{
    // The count goes first, so an argument the caller also names n finds no placeholder left to
    // fill.
    TrArgs all{{QStringLiteral("n"), n}};
    all.append(args);
    // With stem "files" and 5 in Arabic the key is files_few. If only English has it, it is kept
    // and trIn gives the English text; if neither has it, files_other is used.
    QString key = stem + QLatin1Char('_') + pluralForm(language, n);
    // A stem with only the "one" and "other" forms reads "other" for the rest.
    if (!hasTableText(language, key) && !hasTableText(QStringLiteral("en"), key))
        key = stem + QStringLiteral("_other");
    return trIn(language, key, all);
}

QString trPlural(const QString &stem, qint64 n, const TrArgs &args)
{
    return trPluralIn(currentLanguage(), stem, n, args);
}

QString roleLabelIn(const QString &language, const QString &role)
{
    if (role.isEmpty())
        return QStringLiteral("—");
    static const QHash<QString, QString> keys = {
        {QStringLiteral("admin"), QStringLiteral("admin")},
        {QStringLiteral("user"), QStringLiteral("user")},
        {QStringLiteral("super_admin"), QStringLiteral("role_super_admin")},
        {QStringLiteral("auditor"), QStringLiteral("role_auditor")},
        {QStringLiteral("risk_owner"), QStringLiteral("role_risk_owner")},
    };
    const auto it = keys.constFind(role);
    // A role without an entry is shown as its own name instead of being looked up as a key.
    return it == keys.constEnd() ? role : trIn(language, *it);
}

QString roleLabel(const QString &role)
{
    return roleLabelIn(currentLanguage(), role);
}

bool loadToolkitTranslations(const QString &language)
{
    static QTranslator *installed = nullptr;
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return false;
    // The previous translator goes first, so switching to English, or failing to load the new one,
    // leaves the toolkit's built-in texts and not those of the former language.
    if (installed) {
        QCoreApplication::removeTranslator(installed);
        delete installed;
        installed = nullptr;
    }
    if (language.isEmpty() || language == QLatin1String("en"))
        return false;
    auto *translator = new QTranslator(app);
    // For "ar" this loads qtbase_ar from the toolkit's translations folder. False means that
    // nothing was installed, which is the normal result for English.
    if (!translator->load(QStringLiteral("qtbase_") + language,
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    QCoreApplication::installTranslator(translator);
    installed = translator;
    return true;
}

}  // namespace qv
