/*
 * Checks how JSON objects describing a kind turn into English or Arabic phrases, how a list of
 * them becomes one text, and which values count as having a code. Test rows hold raw JSON text,
 * which two small helpers parse just before the call under test. Expected results are either
 * literal phrases or entries read from the translation table. One test changes the current
 * language and puts it back; the others pass a language explicitly or need none.
 */
#include "i18n/always_kinds.h"
#include "i18n/tr.h"

#include <QJsonDocument>
#include <QTest>

using namespace qv;

namespace {

// Malformed text or a root that is not an object gives an empty object, so a typo in a row's JSON
// behaves like the "nothing" row instead of reporting a parse error.
QJsonObject obj(const char *json)
{
    return QJsonDocument::fromJson(json).object();
}

QJsonArray arr(const char *json)
{
    return QJsonDocument::fromJson(json).array();
}

}  // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data fills the table for
// the slot it is named after, which then runs once per row.
class TestAlwaysKinds : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void kindText_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("expected");
        QTest::newRow("read only") << "en" << R"({"code":"read_only","shown":"x"})"
                                   << "changes while you asked to check or asked a question";
        // Reading the expected text from the table lets the Arabic wording change freely; the row
        // pins the link from code read_only to key always_read_only.
        QTest::newRow("read only in Arabic") << "ar" << R"({"code":"read_only"})"
                                             << *tableText("ar", "always_read_only");
        QTest::newRow("outside dir") << "en" << R"({"code":"outside_dir","folder":"/etc"})" << "changes in /etc";
        // A missing folder counts as empty text, so the phrase keeps its trailing space.
        QTest::newRow("outside dir without folder") << "en" << R"({"code":"outside_dir"})" << "changes in ";
        // The raw string passes both backslashes to the JSON parser, which reads them as one; the
        // ordinary literal also yields one, so both sides hold C:\Data.
        QTest::newRow("outside dir in Arabic keeps the folder")
            << "ar" << R"({"code":"outside_dir","folder":"C:\\Data"})" << "التغييرات في C:\\Data";
        QTest::newRow("known what") << "en" << R"({"code":"outside_what","what":"ssh_keys","shown":"x"})"
                                    << "your SSH keys";
        QTest::newRow("known what in Arabic") << "ar" << R"({"code":"outside_what","what":"ssh_keys"})"
                                              << *tableText("ar", "always_what_ssh_keys");
        QTest::newRow("unclosed quoting") << "en" << R"({"code":"outside_what","what":"unclosed_quoting"})"
                                          << "(a command whose quoting does not close)";
        QTest::newRow("unknown what uses shown") << "en" << R"({"code":"outside_what","what":"foo","shown":"x"})"
                                                 << "x";
        QTest::newRow("unknown what in Arabic uses shown")
            << "ar" << R"({"code":"outside_what","what":"foo","shown":"x"})" << "x";
        QTest::newRow("unknown what, nothing shown") << "en" << R"({"code":"outside_what","what":"foo"})" << "";
        QTest::newRow("empty what uses shown") << "en" << R"({"code":"outside_what","what":"","shown":"y"})" << "y";
        // Unlike the other codes below, outside_what does not fall back to label.
        QTest::newRow("outside what ignores label") << "en" << R"({"code":"outside_what","label":"z"})" << "";
        // The trailing space must not be trimmed: "ssh_keys " matches no known what, so shown is
        // used.
        QTest::newRow("what is not a key suffix trick")
            << "en" << R"({"code":"outside_what","what":"ssh_keys ","shown":"s"})" << "s";
        QTest::newRow("unreadable") << "en" << R"({"code":"unreadable","shown":"x"})"
                                    << "a call this appliance could not read";
        QTest::newRow("other code, label only") << "en" << R"({"code":"net","label":"L"})" << "L";
        QTest::newRow("other code, shown wins") << "en" << R"({"code":"net","shown":"S","label":"L"})" << "S";
        // An empty shown counts as absent and lets label through.
        QTest::newRow("other code, empty shown") << "en" << R"({"code":"net","shown":"","label":"L"})" << "L";
        QTest::newRow("no code, shown") << "en" << R"({"shown":"S"})" << "S";
        QTest::newRow("null shown is absent") << "en" << R"({"shown":null,"label":"L"})" << "L";
        QTest::newRow("number label as text") << "en" << R"({"label":7})" << "7";
        QTest::newRow("code as number is another code") << "en" << R"({"code":5,"shown":"S"})" << "S";
        QTest::newRow("code letter case matters") << "en" << R"({"code":"READ_ONLY","shown":"S"})" << "S";
        QTest::newRow("nothing") << "en" << R"({})" << "";
    }
    void kindText()
    {
        QFETCH(QString, language);
        QFETCH(QString, kind);
        QFETCH(QString, expected);
        QCOMPARE(alwaysKindText(language, obj(kind.toUtf8().constData())), expected);
    }

    void followsCurrentLanguage()
    {
        // The language is restored before the first comparison, because a failing QCOMPARE returns
        // at once and would leave Arabic set for later tests.
        const QString saved = currentLanguage();
        const QJsonArray kinds = arr(R"([{"code":"read_only"},{"code":"outside_what","what":"git_settings"}])");
        setCurrentLanguage("ar");
        const QString arabic = alwaysKindsText(kinds);
        const QString one = alwaysKindText(kinds.at(0).toObject());
        setCurrentLanguage(saved);
        QCOMPARE(arabic, alwaysKindsText("ar", kinds));
        QCOMPARE(one, *tableText("ar", "always_read_only"));
        QVERIFY(arabic != alwaysKindsText("en", kinds));
    }

    void kindsText_data()
    {
        QTest::addColumn<QString>("kinds");
        QTest::addColumn<QString>("expected");
        // The repeated read_only collapses to one phrase, the bare string is skipped, and the
        // object without known fields gives an empty phrase that adds no separator.
        QTest::newRow("duplicates, a text and an unknown object")
            << R"([{"code":"read_only"},{"code":"read_only"},"read_only",{"foo":1}])"
            << "changes while you asked to check or asked a question";
        QTest::newRow("joined in order")
            << R"([{"code":"outside_dir","folder":"/a"},{"code":"outside_what","what":"ssh_keys"}])"
            << "changes in /a; your SSH keys";
        // Duplicates are judged by the resulting phrase, not by the JSON: the first two objects
        // differ but both read "your SSH keys".
        QTest::newRow("equal phrases of different kinds kept once")
            << R"([{"shown":"your SSH keys"},{"code":"outside_what","what":"ssh_keys"},{"label":"B"}])"
            << "your SSH keys; B";
        QTest::newRow("non-objects skipped") << R"([1,null,true,[],{"label":"A"}])" << "A";
        QTest::newRow("empty") << "[]" << "";
    }
    void kindsText()
    {
        QFETCH(QString, kinds);
        QFETCH(QString, expected);
        QCOMPARE(alwaysKindsText("en", arr(kinds.toUtf8().constData())), expected);
    }

    void hasCode_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<bool>("expected");
        QTest::newRow("code") << R"({"code":"x"})" << true;
        QTest::newRow("empty code") << R"({"code":""})" << false;
        QTest::newRow("number code") << R"({"code":3})" << false;
        QTest::newRow("no code") << R"({"shown":"x"})" << false;
        QTest::newRow("text") << R"("read_only")" << false;
        QTest::newRow("list") << R"([{"code":"x"}])" << false;
    }
    void hasCode()
    {
        QFETCH(QString, json);
        QFETCH(bool, expected);
        // The brackets let a bare string be parsed as an array element, since a document root is
        // expected to be an object or array.
        const QJsonValue value = QJsonDocument::fromJson("[" + json.toUtf8() + "]").array().at(0);
        QCOMPARE(hasAlwaysKindCode(value), expected);
    }

    void everyKnownWhatIsPhrasedInBothLanguages()
    {
        const QStringList whats = {
            "system_software", "scheduled_jobs", "desktop_settings", "macos_settings", "user_services",
            "default_programs", "ssh_keys", "windows_registry", "windows_environment", "powershell_setup",
            "git_settings", "npm_global", "pnpm_global", "yarn_global", "bun_global", "npm_settings",
            "pnpm_settings", "yarn_settings", "bun_settings", "pip_settings", "pip_user", "pip_global",
            "pipx_apps", "cargo_programs", "go_programs", "ruby_gems", "dotnet_tools", "conda_environments",
            "mamba_environments", "micromamba_environments", "vscode_extensions", "rustup_toolchains",
            "nvm_toolchains", "sdk_toolchains", "asdf_toolchains", "unclosed_quoting", "unreadable"};
        for (const QString &what : whats) {
            // The SHOWN marker exposes an unrecognised what: the fallback would return it instead
            // of the table phrase, and the comparison would fail.
            QJsonObject kind{{"code", "outside_what"}, {"what", what}, {"shown", "SHOWN"}};
            QCOMPARE(alwaysKindText("en", kind), *tableText("en", "always_what_" + what));
            QCOMPARE(alwaysKindText("ar", kind), *tableText("ar", "always_what_" + what));
        }
    }
};

// Runs without a GUI application, so no display is needed. The moc include follows because the
// Q_OBJECT class is defined in this source.
QTEST_GUILESS_MAIN(TestAlwaysKinds)
#include "tst_always_kinds.moc"
