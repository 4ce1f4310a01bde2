#include "i18n/text_table.h"
#include "i18n/tr.h"

#include <QTest>

using namespace qv;

Q_DECLARE_METATYPE(qv::TrArgs)

namespace {

// Restores the process-wide language after a test changed it.
struct ScopedLanguage {
    explicit ScopedLanguage(const QString &code) : saved(currentLanguage()) { setCurrentLanguage(code); }
    ~ScopedLanguage() { setCurrentLanguage(saved); }
    QString saved;
};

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
        QTest::newRow("twice") << "{n} of {n}" << TrArgs{{"n", 3}} << "3 of 3";
        QTest::newRow("two names, any order")
            << "Could not save {name}: {err}" << TrArgs{{"err", "disk full"}, {"name", "a.txt"}}
            << "Could not save a.txt: disk full";
        QTest::newRow("argument the text lacks") << "with {who}" << TrArgs{{"what", "x"}} << "with {who}";
        QTest::newRow("placeholder without argument stays")
            << "{model} — {case}" << TrArgs{{"model", "m1"}} << "m1 — {case}";
        QTest::newRow("value holding a later placeholder is filled")
            << "{a}" << TrArgs{{"a", "<{b}>"}, {"b", "B"}} << "<B>";
        QTest::newRow("value holding an earlier placeholder is kept")
            << "{a} {b}" << TrArgs{{"a", "A"}, {"b", "{a}"}} << "A {a}";
        QTest::newRow("name is case sensitive") << "{N}" << TrArgs{{"n", 1}} << "{N}";
        QTest::newRow("empty value") << "[{x}]" << TrArgs{{"x", ""}} << "[]";
        QTest::newRow("braces without a name") << "{} {n}" << TrArgs{{"n", -2}} << "{} -2";
        QTest::newRow("arabic text, placeholder kept intact")
            << "تعذّر حفظ {name}: {err}" << TrArgs{{"name", "ملف.txt"}, {"err", "x"}} << "تعذّر حفظ ملف.txt: x";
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
        QTest::newRow("ar missing falls back to English") << "ar" << "english_only" << "Only English";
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
        const TextTable t({{"a", QString("1"), QString("١")}, {"a", QString("2"), std::nullopt}});
        QCOMPARE(t.keys(), QStringList{"a"});
        QCOMPARE(t.duplicateKeys(), QStringList{"a"});
        QCOMPARE(t.lookup("en", "a"), QString("2"));
        QCOMPARE(t.lookup("ar", "a"), QString("١"));
    }

    void followsCurrentLanguage()
    {
        ScopedLanguage en("en");
        QCOMPARE(qv::tr("cal_with", {{"who", "Sara"}}), QString("with Sara"));
        const TrFunction bound = trBound("ar");
        const TrFunction current = currentTr();
        setCurrentLanguage("ar");
        QCOMPARE(currentLanguage(), QString("ar"));
        QCOMPARE(qv::tr("cal_with", {{"who", "Sara"}}), QString("مع Sara"));
        QCOMPARE(current("cal_with", {{"who", "Sara"}}), QString("مع Sara"));
        setCurrentLanguage("en");
        QCOMPARE(current("cal_with", {{"who", "Sara"}}), QString("with Sara"));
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
        QTest::newRow("empty") << "en" << "" << "—";
        QTest::newRow("empty in Arabic") << "ar" << "" << "—";
        QTest::newRow("other role unchanged") << "en" << "owner" << "owner";
        QTest::newRow("other role unchanged in Arabic") << "ar" << "owner" << "owner";
        QTest::newRow("key name is not a role") << "en" << "role_auditor" << "role_auditor";
        QTest::newRow("case matters") << "en" << "Admin" << "Admin";
        QTest::newRow("Arabic admin") << "ar" << "admin" << QString(*tableText("ar", "admin"));
    }
    void roleLabels()
    {
        QFETCH(QString, language);
        QFETCH(QString, role);
        QFETCH(QString, expected);
        QCOMPARE(roleLabelIn(language, role), expected);
        ScopedLanguage scoped(language);
        QCOMPARE(roleLabel(role), expected);
    }

    void placeholderNames_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("none") << "plain" << QStringList{};
        QTest::newRow("ordered, once each") << "{b} {a} {b}" << QStringList{"b", "a"};
        QTest::newRow("not names") << "{} {1x} { a }" << QStringList{};
        QTest::newRow("in Arabic") << "عمل · {n} خطوات" << QStringList{"n"};
    }
    void placeholderNames()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, names);
        QCOMPARE(qv::placeholderNames(text), names);
    }
};

QTEST_GUILESS_MAIN(TestTr)
#include "tst_tr.moc"
