/*
 * Checks how a text is found, filled, counted and chosen by language, mostly with data tables
 * whose rows hold an input and the exact result. The fallback tests build a small table of their
 * own and so do not depend on the program's wording. The counted texts, the role labels and the
 * language switch read the compiled-in table, so new wording there may need a change here.
 * Functions without a language argument follow one process-wide language; a test that changes it
 * holds a ScopedLanguage, which puts the old one back.
 */
#include "i18n/text_table.h"
#include "i18n/tr.h"

#include <QTest>

using namespace qv;

// Lets a TrArgs travel as a test column and through QFETCH. The macro specializes a template of
// Qt's, so it stands outside every namespace and names the type in full.
Q_DECLARE_METATYPE(qv::TrArgs)

namespace {

// Restores the process-wide language after a test changed it.
struct ScopedLanguage {
    // The initializer reads the old language before the body sets the new one; the other way round
    // the new one would be saved.
    explicit ScopedLanguage(const QString &code) : saved(currentLanguage()) { setCurrentLanguage(code); }
    // A failed QCOMPARE returns from the test function, and the destructor still runs then, so a
    // failure does not pass its language on to later tests.
    ~ScopedLanguage() { setCurrentLanguage(saved); }
    QString saved;
};

// One row for each case a lookup can meet: both texts, English alone, Arabic alone.
TextTable smallTable()
{
    return TextTable({
        {QStringLiteral("both"), QStringLiteral("Both"), QStringLiteral("كلاهما")},
        {QStringLiteral("english_only"), QStringLiteral("Only English"), std::nullopt},
        {QStringLiteral("arabic_only"), std::nullopt, QStringLiteral("عربي فقط")},
    });
}

}  // namespace

class TestTr : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fill_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<TrArgs>("args");
        QTest::addColumn<QString>("expected");
        QTest::newRow("one name") << "with {who}" << TrArgs{{"who", "Sara"}} << "with Sara";
        // One argument fills every occurrence, and a number is accepted as a value.
        QTest::newRow("twice") << "{n} of {n}" << TrArgs{{"n", 3}} << "3 of 3";
        QTest::newRow("two names, any order")
            << "Could not save {name}: {err}" << TrArgs{{"err", "disk full"}, {"name", "a.txt"}}
            << "Could not save a.txt: disk full";
        QTest::newRow("argument the text lacks") << "with {who}" << TrArgs{{"what", "x"}} << "with {who}";
        QTest::newRow("placeholder without argument stays")
            << "{model} — {case}" << TrArgs{{"model", "m1"}} << "m1 — {case}";
        // This row and the next fix the order of filling: arguments go in one after another over
        // the whole text. Here "{a}" becomes "<{b}>", and b, still to come, turns that into "<B>".
        QTest::newRow("value holding a later placeholder is filled")
            << "{a}" << TrArgs{{"a", "<{b}>"}, {"b", "B"}} << "<B>";
        // Here a has had its turn when b brings in "{a}", so the text stays "A {a}".
        QTest::newRow("value holding an earlier placeholder is kept")
            << "{a} {b}" << TrArgs{{"a", "A"}, {"b", "{a}"}} << "A {a}";
        QTest::newRow("name is case sensitive") << "{N}" << TrArgs{{"n", 1}} << "{N}";
        QTest::newRow("empty value") << "[{x}]" << TrArgs{{"x", ""}} << "[]";
        QTest::newRow("braces without a name") << "{} {n}" << TrArgs{{"n", -2}} << "{} -2";
        QTest::newRow("arabic text, placeholder kept intact")
            << "تعذّر حفظ {name}: {err}" << TrArgs{{"name", "ملف.txt"}, {"err", "x"}} << "تعذّر حفظ ملف.txt: x";
        // The cast comes before the shift, since 1 << 40 does not fit an int. The value shows that
        // numbers beyond 32 bits are kept whole.
        QTest::newRow("big number") << "{n}" << TrArgs{{"n", qint64(1) << 40}} << "1099511627776";
    }
    void fill()
    {
        QFETCH(QString, text);
        QFETCH(TrArgs, args);
        QFETCH(QString, expected);
        QCOMPARE(fillPlaceholders(text, args), expected);
    }

    void fallbacks_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");
        QTest::newRow("en both") << "en" << "both" << "Both";
        QTest::newRow("ar both") << "ar" << "both" << "كلاهما";
        // The order is the language asked for, then English, then the key itself.
        QTest::newRow("ar missing falls back to English") << "ar" << "english_only" << "Only English";
        // The fallback goes one way: English does not borrow the Arabic text, it shows the key.
        QTest::newRow("en Arabic-only shows the key") << "en" << "arabic_only" << "arabic_only";
        QTest::newRow("ar Arabic-only") << "ar" << "arabic_only" << "عربي فقط";
        QTest::newRow("en unknown key") << "en" << "no_such_key" << "no_such_key";
        QTest::newRow("ar unknown key") << "ar" << "no_such_key" << "no_such_key";
        QTest::newRow("other language reads English") << "fr" << "both" << "Both";
        QTest::newRow("empty language reads English") << "" << "english_only" << "Only English";
    }
    void fallbacks()
    {
        QFETCH(QString, language);
        QFETCH(QString, key);
        QFETCH(QString, expected);
        QCOMPARE(smallTable().lookup(language, key), expected);
    }

    void keyItselfIsFilled()
    {
        // A runtime key that the table lacks is shown as it is, still filled.
        QCOMPARE(smallTable().lookup("ar", "missing {n}", {{"n", 2}}), QString("missing 2"));
    }

    void duplicateRowsAreReported()
    {
        // The two rows merge language by language. The second has an English text, which replaces
        // "1" with "2"; it has no Arabic one, so the first row's stays.
        const TextTable t({{"a", QString("1"), QString("١")}, {"a", QString("2"), std::nullopt}});
        QCOMPARE(t.keys(), QStringList{"a"});
        QCOMPARE(t.duplicateKeys(), QStringList{"a"});
        QCOMPARE(t.lookup("en", "a"), QString("2"));
        QCOMPARE(t.lookup("ar", "a"), QString("١"));
    }

    void followsCurrentLanguage()
    {
        // The guard also undoes the plain setCurrentLanguage calls further down, as it restores
        // the language found before the test.
        ScopedLanguage en("en");
        // Written with its namespace because a bare tr inside a QObject class means QObject::tr.
        QCOMPARE(qv::tr("cal_with", {{"who", "Sara"}}), QString("with Sara"));
        const TrFunction bound = trBound("ar");
        // Made while English is current, so the Arabic result below shows that it reads the
        // language at each call and not when it is made.
        const TrFunction current = currentTr();
        setCurrentLanguage("ar");
        QCOMPARE(currentLanguage(), QString("ar"));
        QCOMPARE(qv::tr("cal_with", {{"who", "Sara"}}), QString("مع Sara"));
        QCOMPARE(current("cal_with", {{"who", "Sara"}}), QString("مع Sara"));
        setCurrentLanguage("en");
        QCOMPARE(current("cal_with", {{"who", "Sara"}}), QString("with Sara"));
        // The bound function keeps the language it was given, though English is current again.
        QCOMPARE(bound("cal_with", {{"who", "Sara"}}), QString("مع Sara"));
        QCOMPARE(qv::tr("no_such_key_at_all"), QString("no_such_key_at_all"));
    }

    void roleLabels_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("expected");
        QTest::newRow("admin") << "en" << "admin" << "Admin";
        QTest::newRow("user") << "en" << "user" << "User";
        QTest::newRow("super admin") << "en" << "super_admin" << "Super admin";
        QTest::newRow("auditor") << "en" << "auditor" << "Auditor";
        QTest::newRow("risk owner") << "en" << "risk_owner" << "Risk owner";
        // An empty role shows a dash in either language, while a role that is not known comes back
        // unchanged.
        QTest::newRow("empty") << "en" << "" << "—";
        QTest::newRow("empty in Arabic") << "ar" << "" << "—";
        QTest::newRow("other role unchanged") << "en" << "owner" << "owner";
        QTest::newRow("other role unchanged in Arabic") << "ar" << "owner" << "owner";
        QTest::newRow("key name is not a role") << "en" << "role_auditor" << "role_auditor";
        QTest::newRow("case matters") << "en" << "Admin" << "Admin";
        // The expected text is read from the table, so this row follows its wording; the key must
        // exist, as the result is dereferenced.
        QTest::newRow("Arabic admin") << "ar" << "admin" << QString(*tableText("ar", "admin"));
    }
    void roleLabels()
    {
        QFETCH(QString, language);
        QFETCH(QString, role);
        QFETCH(QString, expected);
        QCOMPARE(roleLabelIn(language, role), expected);
        // Set only after the first comparison, so roleLabelIn is tried with whatever language was
        // current and roleLabel with the row's.
        ScopedLanguage scoped(language);
        QCOMPARE(roleLabel(role), expected);
    }

    void pluralForms_data()
    {
        QTest::addColumn<QString>("language");
        // Rows must stream a value of exactly this type, hence the qint64 around each number; a
        // plain int would be refused.
        QTest::addColumn<qint64>("n");
        QTest::addColumn<QString>("form");
        QTest::newRow("en 0") << "en" << qint64(0) << "other";
        QTest::newRow("en 1") << "en" << qint64(1) << "one";
        QTest::newRow("en 2") << "en" << qint64(2) << "other";
        // Only 1 itself is "one" in English, not a number that ends in 1.
        QTest::newRow("en 101") << "en" << qint64(101) << "other";
        QTest::newRow("other language 1") << "fr" << qint64(1) << "one";
        QTest::newRow("ar 0") << "ar" << qint64(0) << "zero";
        QTest::newRow("ar 1") << "ar" << qint64(1) << "one";
        QTest::newRow("ar 2") << "ar" << qint64(2) << "two";
        QTest::newRow("ar 3") << "ar" << qint64(3) << "few";
        QTest::newRow("ar 10") << "ar" << qint64(10) << "few";
        QTest::newRow("ar 11") << "ar" << qint64(11) << "many";
        QTest::newRow("ar 99") << "ar" << qint64(99) << "many";
        // Arabic's zero, one and two go by the whole number, few and many by the last two digits:
        // 3 to 10 and 11 to 99. So 100, 101 and 102 leave 0, 1 and 2 and read "other", while 103
        // leaves 3 and reads "few".
        QTest::newRow("ar 100") << "ar" << qint64(100) << "other";
        QTest::newRow("ar 101") << "ar" << qint64(101) << "other";
        QTest::newRow("ar 102") << "ar" << qint64(102) << "other";
        QTest::newRow("ar 103") << "ar" << qint64(103) << "few";
        QTest::newRow("ar 111") << "ar" << qint64(111) << "many";
        QTest::newRow("ar 1000") << "ar" << qint64(1000) << "other";
        // The sign does not count: -2 takes the form of 2.
        QTest::newRow("ar -2") << "ar" << qint64(-2) << "two";
    }
    void pluralForms()
    {
        QFETCH(QString, language);
        QFETCH(qint64, n);
        QFETCH(QString, form);
        QCOMPARE(pluralForm(language, n), form);
    }

    void countedTexts_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("stem");
        QTest::addColumn<qint64>("n");
        QTest::addColumn<QString>("expected");
        QTest::newRow("en one file") << "en" << "approval_review_changes" << qint64(1) << "Review changes · 1 file";
        // No arguments are passed here, so the count's placeholder is filled from n itself.
        QTest::newRow("en no files") << "en" << "approval_review_changes" << qint64(0) << "Review changes · 0 files";
        // The Arabic texts for zero, one and two show no digits; the count is left out or put in
        // words.
        QTest::newRow("ar zero") << "ar" << "approval_review_changes" << qint64(0) << "مراجعة التغييرات";
        QTest::newRow("ar one") << "ar" << "approval_review_changes" << qint64(1) << "مراجعة التغييرات · ملف واحد";
        QTest::newRow("ar two") << "ar" << "approval_review_changes" << qint64(2) << "مراجعة التغييرات · ملفان";
        QTest::newRow("ar few") << "ar" << "approval_review_changes" << qint64(5) << "مراجعة التغييرات · 5 ملفات";
        QTest::newRow("ar many") << "ar" << "approval_review_changes" << qint64(12) << "مراجعة التغييرات · 12 ملفًا";
        QTest::newRow("ar other") << "ar" << "approval_review_changes" << qint64(100) << "مراجعة التغييرات · 100 ملف";
        QTest::newRow("en users") << "en" << "users_count" << qint64(3) << "users";
        // 5 asks for the "few" form, which this stem lacks, so the Arabic "other" text is used
        // before any English one.
        QTest::newRow("ar stem with one and other only reads other")
            << "ar" << "users_count" << qint64(5) << QString(*tableText("ar", "users_count_other"));
        // With no form found, the key shown is the one ending in "_other", not "no_stem_few".
        QTest::newRow("unknown stem shows the other key") << "ar" << "no_stem" << qint64(5) << "no_stem_other";
    }
    void countedTexts()
    {
        QFETCH(QString, language);
        QFETCH(QString, stem);
        QFETCH(qint64, n);
        QFETCH(QString, expected);
        QCOMPARE(trPluralIn(language, stem, n), expected);
        ScopedLanguage scoped(language);
        QCOMPARE(trPlural(stem, n), expected);
    }

    void countedTextTakesMoreArguments()
    {
        // The number picks the form, 3 the plural and 1 the singular, and further arguments may be
        // given beside it.
        QCOMPARE(trPluralIn("en", "step", 3, {{"steps", 3}}), QString("3 steps"));
        QCOMPARE(trPluralIn("en", "step", 1, {{"steps", 1}}), QString("1 step"));
    }

    void placeholderNames_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("none") << "plain" << QStringList{};
        // Names come in the order of their first occurrence, and the second {b} adds nothing.
        QTest::newRow("ordered, once each") << "{b} {a} {b}" << QStringList{"b", "a"};
        QTest::newRow("not names") << "{} {1x} { a }" << QStringList{};
        QTest::newRow("in Arabic") << "عمل · {n} خطوات" << QStringList{"n"};
    }
    void placeholderNames()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, names);
        // The namespace is needed because this slot has the same name as the function it tests and
        // hides it.
        QCOMPARE(qv::placeholderNames(text), names);
    }
};

QTEST_GUILESS_MAIN(TestTr)
#include "tst_tr.moc"
