/*
 * Turns kind objects into display phrases. Each object is dispatched on its code: known codes take
 * a table text through trIn, and the rest fall back on text the object itself carries. The list
 * form runs its objects through the single form and joins the results. The overloads without a
 * language read the current one once, so a whole list is phrased in one language.
 */
#include "i18n/always_kinds.h"

#include "core/json_util.h"
#include "i18n/tr.h"

#include <QStringList>

namespace qv {

namespace {

// A member as text; empty when absent or null.
QString member(const QJsonObject &kind, const QString &key)
{
    const QJsonValue v = kind.value(key);
    return json::isPresent(v) ? json::textForm(v) : QString();
}

}  // namespace

QString alwaysKindText(const QString &language, const QJsonObject &kind)
{
    const QString code = member(kind, QStringLiteral("code"));
    if (code == QLatin1String("read_only"))
        return trIn(language, QStringLiteral("always_read_only"));
    if (code == QLatin1String("outside_dir"))
        return trIn(language, QStringLiteral("always_outside_dir"),
                    {{QStringLiteral("folder"), member(kind, QStringLiteral("folder"))}});
    if (code == QLatin1String("outside_what")) {
        const QString what = member(kind, QStringLiteral("what"));
        // A what of "x" asks for the key always_what_x. Without the table check below, an unknown
        // one would be displayed as that bare key, because lookup falls back to the key.
        const QString key = QStringLiteral("always_what_") + what;
        // Only a "what" the English table knows is phrased by the client.
        if (!what.isEmpty() && hasTableText(QStringLiteral("en"), key))
            return trIn(language, key);
        return member(kind, QStringLiteral("shown"));
    }
    if (code == QLatin1String("unreadable"))
        return trIn(language, QStringLiteral("always_what_unreadable"));
    // Any other code, or none, ends here. With neither shown nor label the result is empty, which
    // alwaysKindsText drops.
    const QString shown = member(kind, QStringLiteral("shown"));
    if (!shown.isEmpty())
        return shown;
    return member(kind, QStringLiteral("label"));
}

QString alwaysKindText(const QJsonObject &kind)
{
    return alwaysKindText(currentLanguage(), kind);
}

QString alwaysKindsText(const QString &language, const QJsonArray &kinds)
{
    QStringList phrases;
    for (const QJsonValue &item : kinds) {
        if (!item.isObject())
            continue;
        const QString phrase = alwaysKindText(language, item.toObject());
        // Duplicates are judged by the finished phrase, so different objects that read alike
        // appear once.
        if (!phrase.isEmpty() && !phrases.contains(phrase))
            phrases.append(phrase);
    }
    return phrases.join(QStringLiteral("; "));
}

QString alwaysKindsText(const QJsonArray &kinds)
{
    return alwaysKindsText(currentLanguage(), kinds);
}

bool hasAlwaysKindCode(const QJsonValue &value)
{
    if (!value.isObject())
        return false;
    const QJsonValue code = value.toObject().value(QStringLiteral("code"));
    return code.isString() && !code.toString().isEmpty();
}

}  // namespace qv
