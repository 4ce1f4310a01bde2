// Checks that hold for every row of the compiled-in text table.
#include "i18n/text_table.h"
#include "i18n/tr.h"

#include <QRegularExpression>
#include <QSet>
#include <QTest>

using namespace qv;

namespace {

// An ASCII letter or underscore must open the name and nothing but letters, digits and underscores
// may follow, so "{who}" matches while "{}", "{1x}" and "{ a }" do not. The same pattern serves to
// find stray braces and to find placeholders left after filling.
const QRegularExpression &placeholderPattern()
{
    static const QRegularExpression p(QStringLiteral("\\{[A-Za-z_][A-Za-z0-9_]*\\}"));
    return p;
}

// A set drops order and repeats, so a translation may move a placeholder to another place in the
// sentence: "{a} {b}" and "{b} {a}" compare equal.
QSet<QString> placeholderSet(const QString &text)
{
    // The list is held in a local because begin() and end() must come from one and the same list.
    const QStringList names = placeholderNames(text);
    return QSet<QString>(names.begin(), names.end());
}

// A counted text's plural form, or empty for a key that is not one.
QString pluralSuffix(const QString &key)
{
    // The end of the key alone decides: "users_count_other" gives "other", "users_count" gives
    // nothing. A plain key that happened to end in "_one" would be held to the plural rules, so
    // such endings are for counted texts.
    static const QRegularExpression p(QStringLiteral("_(zero|one|two|few|many|other)$"));
    const QRegularExpressionMatch m = p.match(key);
    return m.hasMatch() ? m.captured(1) : QString();
}

// Cuts at the last underscore, so "approval_review_changes_few" becomes "approval_review_changes".
// The callers come here only after pluralSuffix found a form, which means there is an underscore
// to cut at.
QString pluralStem(const QString &key)
{
    return key.left(key.lastIndexOf(QLatin1Char('_')));
}

bool hasArabicLetter(const QString &text)
{
    // One letter is enough, so an Arabic text may also hold Latin words, numbers and placeholders.
    for (QChar c : text)
        if (c.script() == QChar::Script_Arabic && c.isLetter())
            return true;
    return false;
}

bool isBidiControl(QChar c)
{
    // The left-to-right, right-to-left and Arabic letter marks, then the embeddings and overrides
    // with the mark that closes them, then the isolates with theirs.
    const char16_t u = c.unicode();
    return u == 0x200E || u == 0x200F || u == 0x061C || (u >= 0x202A && u <= 0x202E)
        || (u >= 0x2066 && u <= 0x2069);
}

}  // namespace

// A failed check leaves its slot at once, so a run names the first bad row of each slot and not
// all of them; that is why the messages carry the key.
class TestTextTable : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void keysAreUniqueAndWellFormed()
    {
        const TextTable &t = textTable();
        // Duplicates need a check of their own: keys() is expected to list a doubled key once, so
        // the loop below would not notice one.
        QVERIFY2(t.duplicateKeys().isEmpty(), qPrintable(t.duplicateKeys().join(", ")));
        // Capitals are allowed after the first letter, which must be a small one.
        static const QRegularExpression keyPattern(QStringLiteral("^[a-z][A-Za-z0-9_]*$"));
        for (const QString &key : t.keys())
            QVERIFY2(keyPattern.match(key).hasMatch(), qPrintable(key));
    }

    void everyKeyHasBothLanguages()
    {
        for (const TextTable::Row &row : textTable().rows()) {
            QVERIFY2(row.ar && !row.ar->isEmpty(), qPrintable("no Arabic text: " + row.key));
            if (row.en) {
                QVERIFY2(!row.en->isEmpty(), qPrintable("empty English text: " + row.key));
                continue;
            }
            // Only Arabic's own plural forms may lack an English text.
            const QString form = pluralSuffix(row.key);
            // English uses "one" and "other" itself, so a row with either of these endings still
            // needs its English text.
            QVERIFY2(form == "zero" || form == "two" || form == "few" || form == "many",
                     qPrintable("no English text: " + row.key));
            // The other form stands in for the missing English one: a row
            // "approval_review_changes_few" without English needs an English
            // "approval_review_changes_other".
            QVERIFY2(textTable().text("en", pluralStem(row.key) + "_other"),
                     qPrintable("Arabic-only plural without an English stem: " + row.key));
        }
    }

    void placeholdersMatchAcrossLanguages()
    {
        for (const TextTable::Row &row : textTable().rows()) {
            QSet<QString> ar = placeholderSet(*row.ar);
            if (pluralSuffix(row.key).isEmpty()) {
                // Outside plurals the sets must be equal, so a placeholder missing on either side
                // fails. A missing English text counts as one without placeholders.
                QCOMPARE(ar, placeholderSet(row.en.value_or(QString())));
                continue;
            }
            // A plural form may name its count in words, so it may drop the count's
            // placeholder, but it never brings one of its own.
            const QString english = row.en ? *row.en : *textTable().text("en", pluralStem(row.key) + "_other");
            const QSet<QString> en = placeholderSet(english);
            // Subtracting leaves what only the Arabic has: {} less {n} is empty and passes, {n, x}
            // less {n} leaves x and fails. It changes the set in place, which is why ar is not
            // const.
            QVERIFY2(ar.subtract(en).isEmpty(), qPrintable("Arabic placeholder not in English: " + row.key));
        }
    }

    void bracesOnlyAroundPlaceholders()
    {
        for (const TextTable::Row &row : textTable().rows()) {
            for (const std::optional<QString> &text : {row.en, row.ar}) {
                if (!text)
                    continue;
                // Works on a copy, so the message can still show the whole text. "{n} files"
                // shrinks to " files" and passes; "{{n}}" leaves "{}" and fails.
                QString rest = *text;
                rest.remove(placeholderPattern());
                QVERIFY2(!rest.contains('{') && !rest.contains('}'),
                         qPrintable("stray brace in " + row.key + ": " + *text));
            }
        }
    }

    void arabicTextsFillIntact()
    {
        // Filling a right-to-left text leaves no placeholder behind and puts each value
        // in whole; no direction mark sits next to a placeholder to split it from its value.
        for (const TextTable::Row &row : textTable().rows()) {
            const QString ar = *row.ar;
            TrArgs args;
            // Each value is the name in capitals between angle brackets, "<WHO>" for {who}.
            // Without braces it cannot be taken for a placeholder that was left unfilled.
            for (const QString &name : placeholderNames(ar))
                args.append({name, "<" + name.toUpper() + ">"});
            const QString filled = fillPlaceholders(ar, args);
            QVERIFY2(!placeholderPattern().match(filled).hasMatch(), qPrintable(row.key));
            for (const TrArg &arg : args) {
                QVERIFY2(filled.contains(arg.value), qPrintable(row.key));
                const qsizetype at = ar.indexOf("{" + arg.name + "}");
                // The 2 counts the braces. In "ab {who}" the placeholder starts at 3 and ends
                // before 8, the size of the text, so there is no character after it to look at.
                const qsizetype end = at + arg.name.size() + 2;
                QVERIFY2(at == 0 || !isBidiControl(ar.at(at - 1)), qPrintable(row.key));
                QVERIFY2(end >= ar.size() || !isBidiControl(ar.at(end)), qPrintable(row.key));
            }
            // The lookup by key must give the same result as filling the row's text by hand.
            QCOMPARE(trIn("ar", row.key, args), filled);
        }
    }

    void arabicTextsAreArabic()
    {
        // An Arabic text without an Arabic letter is an English text left in place; the
        // language names are each written in their own script on purpose.
        const QSet<QString> ownScript = {"english", "voice_lang_en"};
        for (const TextTable::Row &row : textTable().rows()) {
            if (ownScript.contains(row.key))
                continue;
            QVERIFY2(hasArabicLetter(*row.ar), qPrintable("untranslated: " + row.key + ": " + *row.ar));
        }
    }

    void edgesMatchAcrossLanguages()
    {
        // A text meant to be continued (a prompt ending in a blank) stays so in Arabic,
        // and no other text starts or ends with white space; the product name stays.
        for (const TextTable::Row &row : textTable().rows()) {
            // Arabic's own plural forms have no English text to compare with.
            if (!row.en)
                continue;
            const QString en = *row.en;
            const QString ar = *row.ar;
            QCOMPARE(ar.endsWith(' '), en.endsWith(' '));
            QVERIFY2(!ar.startsWith(' ') && !en.startsWith(' '), qPrintable(row.key));
            // trimmed() takes off white space of every kind at both ends, and just one closing
            // blank is allowed for. Two blanks at the end, a tab or a line break make the sizes
            // differ.
            QVERIFY2(ar.trimmed().size() == ar.size() - (ar.endsWith(' ') ? 1 : 0), qPrintable(row.key));
            // The name must stand in the Arabic text in the same Latin letters and the same case.
            if (en.contains("Quorvane"))
                QVERIFY2(ar.contains("Quorvane"), qPrintable(row.key));
        }
    }

    void knownTexts_data()
    {
        // The rows below stream their values in the order of these columns, and knownTexts()
        // fetches them by these names. The expected texts are exact, so new wording in the table
        // needs the same change here.
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("key");
        QTest::addColumn<TrArgs>("args");
        QTest::addColumn<QString>("expected");
        QTest::newRow("with") << "en" << "cal_with" << TrArgs{{"who", "Sara"}} << "with Sara";
        QTest::newRow("two placeholders")
            << "en" << "mentor_advised" << TrArgs{{"model", "m"}, {"case", "c"}, {"conf", "0.9"}}
            << "Mentor advised (m) — c · confidence 0.9";
        QTest::newRow("quotes around the title") << "en" << "delete_chat_q" << TrArgs{{"title", "Plan"}}
                                                 << "Delete \"Plan\"?";
        QTest::newRow("Arabic quotes around the title") << "ar" << "delete_chat_q" << TrArgs{{"title", "Plan"}}
                                                        << "حذف \"Plan\"؟";
        QTest::newRow("prompt ends in a blank") << "en" << "slash_fix_prompt" << TrArgs{}
                                                << "Fix this error and explain the root cause: ";
        QTest::newRow("product name") << "en" << "sudo_prompt" << TrArgs{}
                                      << "Quorvane needs your password to run a command with root on this machine.";
        // The value brings its own leading blank, so the text has none before the placeholder.
        QTest::newRow("no answer, why filled")
            << "en" << "run_no_answer" << TrArgs{{"why", " (cut)"}}
            << "✓ Run finished with no answer (cut). Try rephrasing or open Logs (admin) to see what happened.";
        QTest::newRow("Arabic-only plural in English is the key")
            << "en" << "approval_review_changes_few" << TrArgs{} << "approval_review_changes_few";
        QTest::newRow("Arabic language name") << "en" << "arabic" << TrArgs{} << "العربية";
    }
    void knownTexts()
    {
        QFETCH(QString, language);
        QFETCH(QString, key);
        QFETCH(TrArgs, args);
        QFETCH(QString, expected);
        QCOMPARE(trIn(language, key, args), expected);
    }
};

QTEST_GUILESS_MAIN(TestTextTable)
#include "tst_text_table.moc"
