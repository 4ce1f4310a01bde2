/*
 * Pins down the rules behind a settings page by calling plain functions with small inputs and
 * comparing their answers, with no window or server involved. Where a test has a twin ending in
 * _data, Qt Test runs the twin first to build a table, then runs the test once per row, and QFETCH
 * reads the columns by name. Server answers are written as JSON text and parsed on the way in, so
 * odd types such as a number for an id reach the rules as they would from a reply. The expected
 * texts are English, so the language has to be set before the tables are built.
 */
#include "i18n/tr.h"
#include "present/settings_rules.h"
#include "state/mcp_store.h"

#include <QJsonDocument>
#include <QTest>

using namespace qv;

namespace {

// Malformed JSON gives an empty object here, not a failure, so a typing slip in a literal shows up
// as missing fields.
QJsonObject obj(const char *json) { return QJsonDocument::fromJson(QByteArray(json)).object(); }

}  // namespace

class TstSettingsRules : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls this once before the other slots. Expected texts such as "No status reported"
    // and "disabled" depend on it.
    void initTestCase() { setCurrentLanguage(QStringLiteral("en")); }

    void passwordLength_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("sent");
        QTest::newRow("7") << "1234567" << false;
        QTest::newRow("8") << "12345678" << true;
        // Spaces count like other characters: the password is measured untrimmed, so eight of them
        // reach the limit.
        QTest::newRow("8 spaces") << "        " << true;
        QTest::newRow("empty") << "" << false;
    }
    void passwordLength()
    {
        QFETCH(QString, password);
        QFETCH(bool, sent);
        QCOMPARE(newPasswordLongEnough(password), sent);
    }

    void health_data()
    {
        QTest::addColumn<QByteArray>("answer");
        // The enum is carried as an int, so the column needs no metatype of its own; the test
        // casts the result the same way.
        QTest::addColumn<int>("look");
        QTest::addColumn<QString>("text");
        QTest::newRow("healthy") << QByteArray(R"({"status":"healthy","version":"2.4.1"})") << int(HealthLine::Look::healthy) << "healthy  ·  v2.4.1";
        // A status of nothing but spaces is treated as none, and a missing version is shown as
        // "?".
        QTest::newRow("blank status, no version") << QByteArray(R"({"status":"   "})") << int(HealthLine::Look::noStatus) << "No status reported  ·  v?";
        // Only the exact lower-case word earns the healthy look; "Healthy" is shown as written but
        // ranks as other. A numeric version 3 prints as "v3".
        QTest::newRow("case matters") << QByteArray(R"({"status":"Healthy","version":3})") << int(HealthLine::Look::other) << "Healthy  ·  v3";
        QTest::newRow("degraded trimmed") << QByteArray(R"({"status":" degraded ","version":"1"})") << int(HealthLine::Look::other) << "degraded  ·  v1";
        // A status of the wrong JSON type is not turned into text; the version beside it is still
        // shown.
        QTest::newRow("status not text") << QByteArray(R"({"status":true,"version":"1"})") << int(HealthLine::Look::noStatus) << "No status reported  ·  v1";
    }
    void health()
    {
        QFETCH(QByteArray, answer);
        QFETCH(int, look);
        QFETCH(QString, text);
        const HealthLine line = healthLine(QJsonDocument::fromJson(answer).object());
        QCOMPARE(int(line.look), look);
        QCOMPARE(line.text, text);
    }

    void healthFailure()
    {
        QCOMPARE(healthFailureText(500, QStringLiteral("boom")), QStringLiteral("boom (HTTP 500)"));
        // A message that already carries its code is left alone, so "(HTTP 503)" does not appear
        // twice.
        QCOMPARE(healthFailureText(503, QStringLiteral("down (HTTP 503)")), QStringLiteral("down (HTTP 503)"));
    }

    void ruleTitles_data()
    {
        QTest::addColumn<QByteArray>("rule");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("id");
        // A code wins over a label, and its title comes from the translation table.
        QTest::newRow("code") << QByteArray(R"({"id":"r1","code":"read_only","label":"ignored"})") << alwaysKindTextFor("read_only") << "r1";
        QTest::newRow("label without code") << QByteArray(R"({"id":7,"label":"Run npm test"})") << "Run npm test" << "7";
        // An empty code counts as absent; with no label either, the kind becomes the title.
        QTest::newRow("empty code falls to kind") << QByteArray(R"({"id":"x","code":"","kind":"shell"})") << "shell" << "x";
        QTest::newRow("nothing") << QByteArray(R"({"code":""})") << "" << "";
        // Numbers become text without a fraction: label 42 gives "42" and id 1.0 gives "1".
        QTest::newRow("label not text") << QByteArray(R"({"id":1.0,"label":42})") << "42" << "1";
    }
    void ruleTitles()
    {
        QFETCH(QByteArray, rule);
        QFETCH(QString, title);
        QFETCH(QString, id);
        const QJsonObject o = QJsonDocument::fromJson(rule).object();
        QCOMPARE(autoAllowanceTitle(o), title);
        QCOMPARE(autoAllowanceId(o), id);
    }
    void removingByIdText()
    {
        // Ids are compared as text, so the number 5 and the string "5" are the same id: removing
        // "5" takes two of the three rules and leaves "6".
        const QList<QJsonObject> rules{obj(R"({"id":5})"), obj(R"({"id":"5"})"), obj(R"({"id":"6"})")};
        const QList<QJsonObject> left = withoutAutoAllowance(rules, QStringLiteral("5"));
        QCOMPARE(left.size(), 1);
        QCOMPARE(autoAllowanceId(left.first()), QStringLiteral("6"));
        QCOMPARE(autoAllowanceWorkspace(obj(R"({"workspace":null})")), QString());
        // The raw literal holds two backslashes, which JSON reads as one, matching the single
        // backslash in the escaped C++ literal.
        QCOMPARE(autoAllowanceWorkspace(obj(R"({"workspace":"C:\\w"})")), QStringLiteral("C:\\w"));
    }

    void keyIdForm_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("ok");
        QTest::newRow("plain") << "box-2026.k1" << true;
        QTest::newRow("colon") << "rsa:ab12" << true;
        QTest::newRow("inner space") << "ab cd" << false;
        QTest::newRow("control") << "ab\ncd" << false;
        QTest::newRow("quote") << "ab\"" << false;
        QTest::newRow("arabic") << "مفتاح" << false;
        // The longest accepted id has 128 characters; this row and the next stand on either side
        // of that limit.
        QTest::newRow("129 long") << QString(129, QLatin1Char('a')) << false;
        QTest::newRow("128 long") << QString(128, QLatin1Char('a')) << true;
    }
    void keyIdForm()
    {
        QFETCH(QString, id);
        QFETCH(bool, ok);
        QCOMPARE(pinnedKeyIdWellFormed(id), ok);
    }

    void customServer_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("args");
        QTest::addColumn<bool>("added");
        QTest::addColumn<QStringList>("argList");
        QTest::newRow("runs of white space") << " tools " << " npx " << "  -y    pkg\t" << true << QStringList{"-y", "pkg"};
        QTest::newRow("tab and spaces inside") << "t" << "npx" << "-y  \t pkg" << true << QStringList{"-y", "pkg"};
        // Arguments are split at white space alone, as no shell reads them: "a b" becomes two
        // entries that keep their quote marks, and 'c' keeps its own.
        QTest::newRow("quotes mean nothing") << "t" << "python" << "\"a b\" 'c'" << true << QStringList{"\"a", "b\"", "'c'"};
        QTest::newRow("arabic kept") << "أدوات" << "uvx" << "خادم" << true << QStringList{"خادم"};
        QTest::newRow("no args") << "t" << "cmd" << "   " << true << QStringList{};
        QTest::newRow("empty name") << "  " << "npx" << "" << false << QStringList{};
        QTest::newRow("blank command") << "t" << "   " << "" << false << QStringList{};
    }
    void customServer()
    {
        QFETCH(QString, name);
        QFETCH(QString, command);
        QFETCH(QString, args);
        QFETCH(bool, added);
        QFETCH(QStringList, argList);
        const auto config = customMcpServer(name, command, args);
        QCOMPARE(config.has_value(), added);
        // A refused server has no value to look into, so rows that expect refusal end here, after
        // the check above has confirmed it.
        if (!config) return;
        QCOMPARE(config->name, name.trimmed());
        QCOMPARE(config->command, command.trimmed());
        QCOMPARE(config->args, argList);
        QVERIFY(config->env.isEmpty());
        QVERIFY(config->enabled);
    }

    void envLines()
    {
        // Entries are parted by spaces as well as line breaks, and each is cut at its first "=":
        // the token's value keeps its second "=", while A and B get empty values, making three
        // entries.
        const auto env = parseMcpEnv(QStringLiteral(" GITHUB_TOKEN=ghp_x=y\n  A=  B= "));
        QVERIFY(env);
        QCOMPARE(env->size(), 3);
        QCOMPARE(env->value(QStringLiteral("GITHUB_TOKEN")), QStringLiteral("ghp_x=y"));
        QCOMPARE(env->value(QStringLiteral("A")), QString());
        QVERIFY(!parseMcpEnv(QStringLiteral("novalue")));
        QVERIFY(!parseMcpEnv(QStringLiteral("=x")));
        // Empty text is a valid, empty set of variables, unlike text without "=" or without a
        // name, which is refused.
        QVERIFY(parseMcpEnv(QString())->isEmpty());
    }

    void filesystemFolder()
    {
        // Relies on the filesystem preset being first in the list; the name check catches a
        // reordering.
        const McpPreset &fs = mcpPresets().first();
        QCOMPARE(fs.name, QStringLiteral("filesystem"));
        const McpServerConfig c = filesystemServerFor(fs, QStringLiteral("/home/sara/proj"));
        QCOMPARE(c.args, (QStringList{"-y", "@modelcontextprotocol/server-filesystem", "/home/sara/proj"}));
        QVERIFY(!c.args.contains(QStringLiteral(".")));
    }

    void roots_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("root");
        QTest::newRow("posix root") << "/" << true;
        QTest::newRow("drive") << "C:\\" << true;
        // A drive letter alone is a root too, in either case and without its slash.
        QTest::newRow("drive no slash") << "d:" << true;
        QTest::newRow("share") << "\\\\srv\\share\\" << true;
        QTest::newRow("home") << "/home/sara" << false;
        QTest::newRow("drive folder") << "C:\\work" << false;
        // One folder below the share is enough to stop being a root.
        QTest::newRow("share folder") << "\\\\srv\\share\\x" << false;
    }
    void roots()
    {
        QFETCH(QString, folder);
        QFETCH(bool, root);
        QCOMPARE(isFileSystemRoot(folder), root);
    }

    void rowLook_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("storeStatus");  // null: none recorded
        QTest::addColumn<int>("icon");
        QTest::addColumn<QString>("status");
        QTest::newRow("off, never started") << false << QString() << int(McpRowLook::Icon::paused) << "disabled";
        // Being switched off outranks whatever the store last recorded.
        QTest::newRow("off, connected earlier") << false << "connected (3 tools)" << int(McpRowLook::Icon::paused) << "disabled";
        QTest::newRow("on, none yet") << true << QString() << int(McpRowLook::Icon::waiting) << "…";
        QTest::newRow("on, connected") << true << "connected (3 tools)" << int(McpRowLook::Icon::connected) << "connected (3 tools)";
        // An error shares the waiting icon, so only the status text sets it apart.
        QTest::newRow("on, error") << true << "error: spawn failed" << int(McpRowLook::Icon::waiting) << "error: spawn failed";
    }
    void rowLook()
    {
        QFETCH(bool, enabled);
        QFETCH(QString, storeStatus);
        QFETCH(int, icon);
        QFETCH(QString, status);
        McpServerConfig c;
        c.name = QStringLiteral("s");
        c.command = QStringLiteral("npx");
        c.enabled = enabled;
        // A null string in the table stands for no recorded status and becomes nullopt; an empty
        // but non-null one would be passed on as a status.
        const McpRowLook look = mcpRowLook(c, storeStatus.isNull() ? std::nullopt : std::optional<QString>(storeStatus));
        QCOMPARE(int(look.icon), icon);
        QCOMPARE(look.status, status);
    }
    void rowDetailShowsControls()
    {
        McpServerConfig c;
        c.command = QStringLiteral("py\u0007");
        // U+202E reverses the direction of the text after it, so left raw it could make a command
        // read differently from what would run.
        c.args = {QStringLiteral("-m"), QStringLiteral("x\u202Ey")};
        const QString detail = mcpRowDetail(c, QStringLiteral("…"));
        QVERIFY(!detail.contains(QChar(0x07)));
        QVERIFY(!detail.contains(QChar(0x202E)));
        QVERIFY(detail.endsWith(QStringLiteral("  ·  …")));
        QVERIFY(detail.startsWith(QStringLiteral("py")));
    }

private:
    // Kept out of the slots section, since Qt Test would treat a private slot as a test.
    static QString alwaysKindTextFor(const char *code);
};

QString TstSettingsRules::alwaysKindTextFor(const char *code)
{
    // Builds the key, so "read_only" looks up "always_read_only"; the expected title follows the
    // table when its wording changes.
    return qv::tr(QStringLiteral("always_") + QString::fromLatin1(code));
}

QTEST_MAIN(TstSettingsRules)
#include "tst_settings_rules.moc"
