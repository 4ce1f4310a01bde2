#pragma once
// The client's text table and its lookup: every text shown to the user has a key with
// an English and an Arabic text, compiled into the client.
//
// Call it qualified, as qv::tr(...): inside a QObject subclass an unqualified tr() is
// QObject::tr, which knows nothing of this table.
//
//   qv::tr("cal_with", {{"who", name}})           // "with Sara"
//   qv::tr("loop_worked_steps", {{"n", 3}})        // numbers are turned into text
//   qv::tr("doc_save_failed", {{"name", file}, {"err", why}})
//
// Placeholders are names in braces ("{n}"). Arguments are applied in their order: every
// "{name}" is replaced by the value, so a value that itself holds a later argument's
// placeholder is filled too. A placeholder without an argument stays as it is.
// The text is the current language's, else the English one, else the key itself; keys
// built at run time ("always_what_" + what) are fine.

#include <QList>
#include <QString>
#include <QStringList>

#include <concepts>
#include <functional>
#include <optional>

namespace qv {

// One named argument of tr().
struct TrArg {
    QString name;
    QString value;

    TrArg(QString n, QString v) : name(std::move(n)), value(std::move(v)) {}
    TrArg(QString n, const char *v) : name(std::move(n)), value(QString::fromUtf8(v)) {}
    template <std::integral I>
        requires(!std::same_as<I, bool> && !std::same_as<I, char>)
    TrArg(QString n, I v) : name(std::move(n)), value(QString::number(v))
    {
    }
};
using TrArgs = QList<TrArg>;

// The process-wide current language code, "en" at start. The locale store sets it; any
// code is kept, and a code without a column in the table reads English.
void setCurrentLanguage(const QString &code);
QString currentLanguage();

// The text of key in the current language, filled with args.
QString tr(const QString &key, const TrArgs &args = {});
// The same in a given language ("en", "ar"; other codes read English).
QString trIn(const QString &language, const QString &key, const TrArgs &args = {});

// tr as a function value: trBound(lang) keeps one language; currentTr() follows the
// current language at each call.
using TrFunction = std::function<QString(const QString &key, const TrArgs &args)>;
TrFunction trBound(const QString &language);
TrFunction currentTr();

// Fills the placeholders of text as tr() does.
QString fillPlaceholders(QString text, const TrArgs &args);

// The table itself, without fallbacks: the text of key in language ("en" or "ar"), or
// nothing when that language has no text for it.
std::optional<QString> tableText(const QString &language, const QString &key);
bool hasTableText(const QString &language, const QString &key);
// Every key, in table order.
QStringList tableKeys();
// The placeholder names of a text, in order of first appearance ("{n} of {m}" → n, m).
QStringList placeholderNames(const QString &text);

// The plural form of a count in a language: in Arabic "zero" (0), "one" (1), "two" (2),
// then by n mod 100 "few" (3 to 10), "many" (11 to 99) or "other"; in any other
// language "one" for 1 and "other" for the rest. Negative counts go by their size.
QString pluralForm(const QString &language, qint64 n);
// The counted text of stem ("approval_review_changes") for n in the current language:
// the key stem + "_" + pluralForm (stem + "_other" when the table has no such key),
// with {n} filled by n and then by args.
QString trPlural(const QString &stem, qint64 n, const TrArgs &args = {});
QString trPluralIn(const QString &language, const QString &stem, qint64 n, const TrArgs &args = {});

// The display text of a user role in the current language: admin, user, super_admin,
// auditor and risk_owner by the table, "—" for an empty role, any other role unchanged.
QString roleLabel(const QString &role);
QString roleLabelIn(const QString &language, const QString &role);

// Loads the toolkit's own translations (qtbase_<lang>.qm) for its built-in dialogs into
// the application, replacing the ones an earlier call loaded; English loads none.
// Returns whether a translation file was found for a non-English language. Main thread.
bool loadToolkitTranslations(const QString &language);

}  // namespace qv
