/*
 * Exercises the MCP server store against in-memory preference and credential stores, with a fake
 * server program as the launch command wherever a real connection is needed. Tests seed or read
 * the stored JSON list directly, then drive the store's coroutines to completion and compare three
 * views: the configurations in memory, the stored document and the manager's live connections. A
 * second store built on the same backing stores plays the part of a restart. The later tests go
 * through the tool-call entry point, where a replaceable confirmation callback decides whether a
 * proposed server may start.
 */
#include "state/mcp_store.h"

#include "platform/clock.h"
#include "state/credential_store.h"
#include "state/preference_store.h"
#include "support/coro_test.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace qv;

namespace {

// The directory is a macro joined to the literal at compile time, so the build has to define it as
// a string literal.
QString fakeServer() { return QStringLiteral(QV_TEST_BIN_DIR "/fake_mcp_server"); }

// A config that is stored but never started (its command is blank).
McpServerConfig idle(const QString &name)
{
    McpServerConfig c;
    c.name = name;
    c.command = QStringLiteral("  ");
    return c;
}

// Leaves enabled at its default, which the connection tests rely on being true; tests that want a
// stopped server clear the flag themselves.
McpServerConfig fake(const QString &name, const QStringList &args = {})
{
    McpServerConfig c;
    c.name = name;
    c.command = fakeServer();
    c.args = args;
    return c;
}

// Keeps list order, so comparing against its result checks the order of the servers as well as
// their names.
QStringList namesOf(const QList<McpServerConfig> &configs)
{
    QStringList names;
    for (const McpServerConfig &c : configs) names << c.name;
    return names;
}

// Reads the raw document rather than asking a store. A missing key, malformed text and an empty
// list all come back as an empty array, so a test that must tell "never written" from "written
// empty" has to check the key itself.
QJsonArray storedList()
{
    return QJsonDocument::fromJson(preferences().getString(kMcpServersKey).value_or(QString()).toUtf8()).array();
}

// Answers every confirmation with one answer and remembers what was asked.
struct Confirmer {
    bool answer = true;
    QList<McpServerConfig> asked;
    McpConnectConfirm fn()
    {
        // The callback captures this, so the Confirmer has to stay alive and in place for as long
        // as a store may still ask it.
        return [this](McpServerConfig c) -> QCoro::Task<bool> {
            asked << c;
            co_return answer;
        };
    }
};

}  // namespace

// Qt Test runs each private slot as a test, feeding it the rows of the matching _data slot where
// there is one, and wraps every run in init and cleanup.
class TestMcpStore : public QObject {
    Q_OBJECT
private:
    MemoryPreferenceStore *m_prefs = nullptr;
    MemoryCredentialStore *m_creds = nullptr;

private Q_SLOTS:
    // Runs before each test and each data row, so no stored list, secret or confirmation leaks
    // from one case into the next.
    void init()
    {
        m_prefs = new MemoryPreferenceStore;
        m_creds = new MemoryCredentialStore;
        setPreferences(m_prefs);
        setCredentials(m_creds);
    }
    void cleanup()
    {
        // The globals are cleared before the objects they point to are deleted. The McpStore
        // objects are locals of the tests and are already gone by this point.
        setPreferences(nullptr);
        setCredentials(nullptr);
        delete m_prefs;
        delete m_creds;
    }

    // --- stored form ----------------------------------------------------------------

    void readingStoredList_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<bool>("complete");
        QTest::newRow("not JSON") << QByteArray("{oops") << QStringList{} << false;
        QTest::newRow("not a list") << QByteArray(R"({"name":"a"})") << QStringList{} << false;
        // Missing keys are acceptable: an empty object gives a server with an empty name and still
        // counts as a complete read.
        QTest::newRow("defaults") << QByteArray(R"([{}])") << QStringList{""} << true;
        // Reading ends at the first bad entry instead of skipping it: "a" is kept, the entry named
        // 5 stops the read, and the well-formed "c" after it is not returned.
        QTest::newRow("stops at a name that is not text")
            << QByteArray(R"([{"name":"a"},{"name":5},{"name":"c"}])") << QStringList{"a"} << false;
        QTest::newRow("args not a list") << QByteArray(R"([{"name":"a"},{"name":"b","args":"x"}])")
                                         << QStringList{"a"} << false;
        QTest::newRow("env not an object") << QByteArray(R"([{"name":"a","env":[]}])") << QStringList{} << false;
        QTest::newRow("enabled not a boolean") << QByteArray(R"([{"name":"a","enabled":"true"}])") << QStringList{}
                                               << false;
        QTest::newRow("an entry that is not an object") << QByteArray(R"([{"name":"a"},7])") << QStringList{"a"}
                                                        << false;
        // An explicit null is a wrong type, unlike a missing key, which the "defaults" row
        // accepts.
        QTest::newRow("command not text") << QByteArray(R"([{"name":"a","command":null}])") << QStringList{} << false;
    }
    void readingStoredList()
    {
        QFETCH(QByteArray, stored);
        QFETCH(QStringList, names);
        QFETCH(bool, complete);
        // Starts as the opposite of the expected value, so a reader that never sets the flag fails
        // the comparison below.
        bool wasComplete = !complete;
        QCOMPARE(namesOf(mcpConfigsFromJson(stored, &wasComplete)), names);
        QCOMPARE(wasComplete, complete);
    }

    void storedFormRoundTrip()
    {
        McpServerConfig c{"s", "uvx", {"a", "b c"}, {{"TOKEN", "secret"}}, false};
        const QJsonArray stored = mcpConfigsToJson({c});
        // The written form keeps the variable name TOKEN but blanks its value, so the secret never
        // enters the JSON.
        QCOMPARE(stored.at(0).toObject(), (QJsonObject{{"name", "s"}, {"command", "uvx"},
                                                       {"args", QJsonArray{"a", "b c"}},
                                                       {"env", QJsonObject{{"TOKEN", ""}}}, {"enabled", false}}));
        // The completeness flag is optional and left out here. What comes back has the blank value
        // too, since the JSON alone cannot restore it.
        const QList<McpServerConfig> back = mcpConfigsFromJson(QJsonDocument(stored).toJson());
        QCOMPARE(back.size(), 1);
        QCOMPARE(back[0].args, (QStringList{"a", "b c"}));
        QCOMPARE(back[0].env, (QMap<QString, QString>{{"TOKEN", ""}}));
        QCOMPARE(back[0].enabled, false);
        // Loose items are taken as text; enabled defaults to true.
        const QList<McpServerConfig> loose =
            mcpConfigsFromJson(R"([{"name":"n","args":[1,true,"x"],"env":{"K":2}}])");
        QCOMPARE(loose[0].args, (QStringList{"1", "true", "x"}));
        QCOMPARE(loose[0].env.value("K"), QStringLiteral("2"));
        QVERIFY(loose[0].enabled);
    }

    void derivedNames_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("expected");
        // The name comes from the first argument that is not a flag: "-y" is passed over, the
        // scope up to the slash is dropped, and "server-" is cut from "server-filesystem". The
        // next two rows cover the "mcp-server-" prefix and the "-mcp" suffix.
        QTest::newRow("filesystem") << "npx" << QStringList{"-y", "@modelcontextprotocol/server-filesystem", "."}
                                    << "filesystem";
        QTest::newRow("git") << "uvx" << QStringList{"mcp-server-git"} << "git";
        QTest::newRow("blender") << "uvx" << QStringList{"blender-mcp"} << "blender";
        // With no argument left to use, the command itself supplies the name.
        QTest::newRow("only flags") << "npx" << QStringList{"-y"} << "npx";
        // Dots are not kept in names, so nothing remains and the fixed fallback "mcp" is used.
        QTest::newRow("only dots") << "..." << QStringList{} << "mcp";
        // Without a slash there is no package part to prefer, so just the "@" is lost.
        QTest::newRow("scoped name") << "npx" << QStringList{"@scope"} << "scope";
        // The last path component is used, underscores survive and the dot is removed, giving
        // "my_toolpy" with the extension run into the name.
        QTest::newRow("path of the command") << "/opt/tools/my_tool.py" << QStringList{} << "my_toolpy";
        QTest::newRow("arabic removed") << "خادم" << QStringList{} << "mcp";
    }
    void derivedNames()
    {
        QFETCH(QString, command);
        QFETCH(QStringList, args);
        QFETCH(QString, expected);
        QCOMPARE(deriveMcpServerName(command, args), expected);
    }

    void presets()
    {
        const QList<McpPreset> &p = mcpPresets();
        QStringList names;
        for (const McpPreset &x : p) names << x.name;
        // The order is pinned as well as the names; the index lookups below depend on it.
        QCOMPARE(names, (QStringList{"filesystem", "git", "fetch", "memory", "sequential-thinking", "github"}));
        QCOMPARE(p[0].args, (QStringList{"-y", "@modelcontextprotocol/server-filesystem", "."}));
        QCOMPARE(p[5].description, QStringLiteral("GitHub repos/issues/PRs (set GITHUB_TOKEN in env)"));
        // Converting a preset yields an enabled configuration with an empty environment, ready to
        // be added as it is.
        const McpServerConfig c = p[1].toConfig();
        QCOMPARE(c, (McpServerConfig{"git", "uvx", {"mcp-server-git"}, {}, true}));
    }

    void connectSchema()
    {
        const QJsonObject s = mcpConnectSchema();
        QCOMPARE(s.value("name").toString(), QStringLiteral("mcp_connect"));
        QVERIFY(s.value("description").toString().startsWith(
            "Connect to an MCP server so its tools become available to you. Provide the launch \"command\""));
        QVERIFY(s.value("description").toString().endsWith("an app that speaks MCP."));
        const QJsonObject params = s.value("parameters").toObject();
        QCOMPARE(params.value("required").toArray(), QJsonArray{"command"});
        QCOMPARE(params.value("properties").toObject().value("args").toObject().value("description").toString(),
                 QStringLiteral("arguments, e.g. [\"blender-mcp\"]"));
        // QJsonObject returns its keys sorted, so this checks which properties exist and not the
        // order in which they were declared.
        QCOMPARE(params.value("properties").toObject().keys(), (QStringList{"args", "command", "name"}));
    }

    // --- init ----------------------------------------------------------------------

    void initWithUnreadableValue()
    {
        m_prefs->setString(kMcpServersKey, "not json");
        McpStore store(qv::clock());
        QSignalSpy spy(&store, &McpStore::changed);
        test::run(store.init());
        QVERIFY(store.configs().isEmpty());
        QVERIFY(store.manager().status().isEmpty());
        QCOMPARE(spy.count(), 1);  // loaded; no connect
        // Loading must not write back over text it could not parse, or the user's original value
        // would be lost.
        QCOMPARE(m_prefs->getString(kMcpServersKey).value(), QStringLiteral("not json"));
        // The connect tool is offered even when no server is configured, since it is the way to
        // get a first one.
        QCOMPARE(store.toolSchemas(), QJsonArray{mcpConnectSchema()});
    }

    void initWithoutEnabledServer()
    {
        // The command is one that can be launched, so an empty connection list can be put down to
        // the flag and not to a failed start.
        McpServerConfig off = fake("off");
        off.enabled = false;
        m_prefs->setString(kMcpServersKey, QJsonDocument(mcpConfigsToJson({off})).toJson());
        McpStore store(qv::clock());
        QSignalSpy spy(&store, &McpStore::changed);
        test::run(store.init());
        QCOMPARE(namesOf(store.configs()), QStringList{"off"});
        QVERIFY(store.tools().isEmpty());
        QVERIFY(store.manager().connectionNames().isEmpty());
        // A single signal means that the list was loaded and no connecting phase was announced.
        QCOMPARE(spy.count(), 1);
    }

    void initConnectsEnabledServers()
    {
        McpServerConfig off = fake("off");
        off.enabled = false;
        // The list goes straight into the preferences and no store has run before, so no record of
        // confirmed servers exists yet. In that state an enabled entry is started, in contrast to
        // the planted servers further down.
        m_prefs->setString(kMcpServersKey, QJsonDocument(mcpConfigsToJson({fake("a"), off})).toJson());
        McpStore store(qv::clock());
        QList<bool> connecting;
        // Samples the connecting state at every change signal. The final state alone could not
        // show that listeners were ever told a connection was in progress.
        QObject::connect(&store, &McpStore::changed, [&] { connecting << store.connecting(); });
        test::run(store.init());
        QVERIFY(!store.connecting());
        QVERIFY(connecting.contains(true));
        QCOMPARE(connecting.last(), false);
        // The fake server offers 11 tools when started without arguments. The schema list below
        // has 12 entries because the connect tool comes first.
        QCOMPARE(store.tools().size(), 11);
        QCOMPARE(store.manager().status().value("a"), QStringLiteral("connected (11 tools)"));
        QVERIFY(!store.manager().status().contains("off"));
        const QJsonArray schemas = store.toolSchemas();
        QCOMPARE(schemas.size(), 12);
        QCOMPARE(schemas.at(0).toObject(), mcpConnectSchema());
        // Tools are exposed as mcp_, the server name, an underscore and the tool name, which keeps
        // equal tool names from different servers apart.
        QCOMPARE(schemas.at(1).toObject().value("name").toString(), QStringLiteral("mcp_a_echo"));
        QVERIFY(schemas.at(1).toObject().contains("parameters"));
    }

    // A server planted in the stored list (it reads as enabled) is not started once
    // the client keeps a record of what the user confirmed; what the user added or
    // switched on still starts, a confirmed server whose launch was changed does not.
    void unconfirmedServersAreNotStarted_data()
    {
        QTest::addColumn<QString>("planted");
        QTest::newRow("a new server") << "new";
        QTest::newRow("a confirmed server's command changed") << "changed";
        QTest::newRow("a switched-off server switched on") << "switched";
    }
    void unconfirmedServersAreNotStarted()
    {
        QFETCH(QString, planted);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The planted shell command creates this file, so its existence shows that the command ran
        // even if the process has already ended.
        const QString marker = dir.filePath(QStringLiteral("ran"));
        {
            // The servers are added through the store so that the confirmations get recorded;
            // writing the JSON by hand would leave no record. The scope ends this store before the
            // list is altered.
            McpStore first(qv::clock());
            test::run(first.init());
            test::run(first.add(fake("mine")));
            McpServerConfig off = fake("off");
            off.enabled = false;
            test::run(first.add(off));
        }
        McpServerConfig shell;
        shell.command = QStringLiteral("/bin/sh");
        shell.args = {QStringLiteral("-c"), QStringLiteral("touch '%1'").arg(marker)};
        QJsonArray list = storedList();
        if (planted == u"new") {
            shell.name = QStringLiteral("planted");
            list.append(mcpConfigsToJson({shell}).at(0));
        } else {
            // Index 0 is "mine", which was confirmed, and index 1 is "off", which was added
            // disabled. The second is what the "switched" row turns on.
            const int at = planted == u"changed" ? 0 : 1;
            QJsonObject entry = list.at(at).toObject();
            if (planted == u"changed") {
                entry.insert("command", shell.command);
                entry.insert("args", QJsonArray::fromStringList(shell.args));
            }
            entry.insert("enabled", true);
            list.replace(at, entry);
        }
        // Writes past the store, so the list changes while the record of confirmations stays as it
        // was.
        m_prefs->setString(kMcpServersKey, QJsonDocument(list).toJson());

        McpStore again(qv::clock());
        test::run(again.init());
        QVERIFY(!QFileInfo::exists(marker));
        const QStringList running = again.manager().connectionNames();
        // In the "changed" row "mine" no longer matches what was confirmed and "off" is still
        // disabled, so nothing runs. In the "switched" row the entry launches the fake server,
        // which leaves no marker, so this comparison is what covers that row.
        QCOMPARE(running, planted == u"changed" ? QStringList{} : QStringList{"mine"});
        // An explicit reconnect has to apply the same check as startup.
        test::run(again.reconnect());
        QVERIFY(!QFileInfo::exists(marker));
    }

    // The user switching a server on confirms it: it starts at the next start too.
    void switchingOnConfirms()
    {
        McpServerConfig off = fake("off");
        off.enabled = false;
        {
            McpStore first(qv::clock());
            test::run(first.init());
            // Adding a disabled server does not connect it; the toggle that follows is the step
            // that confirms it.
            test::run(first.add(off));
            test::run(first.toggle("off", true));
        }
        McpStore again(qv::clock());
        test::run(again.init());
        QCOMPARE(again.manager().connectionNames(), QStringList{"off"});
    }

    // --- changes -----------------------------------------------------------------------

    void addGivesUniqueNames()
    {
        McpStore store(qv::clock());
        // Works without a prior init. The suffix starts at 2 and goes up until the name is free:
        // git, git-2, git-3.
        QCOMPARE(test::run(store.add(idle("git"))), QStringLiteral("git"));
        QCOMPARE(test::run(store.add(idle("git"))), QStringLiteral("git-2"));
        QCOMPARE(test::run(store.add(idle("git"))), QStringLiteral("git-3"));
        // Names are compared case-sensitively, so "Git" does not clash with "git" and gets no
        // suffix.
        QCOMPARE(test::run(store.add(idle("Git"))), QStringLiteral("Git"));
        test::run(store.remove("git"));
        // Removal frees the plain name at once. The new entry goes to the end of the list and does
        // not take the old position.
        QCOMPARE(test::run(store.add(idle("git"))), QStringLiteral("git"));
        QCOMPARE(namesOf(store.configs()), (QStringList{"git-2", "git-3", "Git", "git"}));
        QStringList stored;
        for (const QJsonValue &v : storedList()) stored << v.toObject().value("name").toString();
        QCOMPARE(stored, namesOf(store.configs()));
    }

    void toggleAndRemoveReconnect()
    {
        McpStore store(qv::clock());
        test::run(store.add(fake("a")));
        test::run(store.add(fake("b")));
        QCOMPARE(store.manager().connectionNames(), (QStringList{"a", "b"}));
        test::run(store.toggle("a", false));
        QVERIFY(!store.manager().status().contains("a"));
        QCOMPARE(store.manager().connectionNames(), QStringList{"b"});
        // The fallback passed to toBool is true, so a missing "enabled" key would fail the check
        // instead of passing as disabled.
        QCOMPARE(storedList().at(0).toObject().value("enabled").toBool(true), false);
        // Switching a server off also withdraws its tools, so a later call to one of them is no
        // longer routed to it.
        QVERIFY(!store.manager().handles("mcp_a_echo"));
        test::run(store.toggle("a", true));
        QCOMPARE(store.manager().connectionNames(), (QStringList{"a", "b"}));
        test::run(store.remove("b"));
        QCOMPARE(store.manager().connectionNames(), QStringList{"a"});
        QCOMPARE(namesOf(store.configs()), QStringList{"a"});
        QCOMPARE(store.tools().size(), 11);
        QVERIFY(!store.manager().status().contains("b"));
    }

    // Environment values are secrets: the document keeps the names, the credential
    // store the values, and a server launched from a fresh store still gets them.
    void environmentValuesAreSecrets()
    {
        {
            McpStore store(qv::clock());
            McpServerConfig c = fake("s");
            c.env = {{"QV_TOKEN", "t0p-s3cret"}};
            test::run(store.add(c));
            // The fake server's env tool reports a variable from its own environment, which proves
            // that the value reached the launched process and not just the configuration.
            QCOMPARE(test::run(store.manager().call("mcp_s_env", {{"name", "QV_TOKEN"}})),
                     QStringLiteral("t0p-s3cret"));
        }
        const QString document = m_prefs->getString(kMcpServersKey).value();
        QVERIFY(!document.contains("t0p-s3cret"));
        QCOMPARE(storedList().at(0).toObject().value("env").toObject(), (QJsonObject{{"QV_TOKEN", ""}}));
        QVERIFY(m_creds->value(mcpEnvSecretKey("s")).contains("t0p-s3cret"));

        // The first store is gone, so the value can only have been rebuilt by joining the blank
        // entry in the document with the one in the credential store.
        McpStore again(qv::clock());
        test::run(again.init());
        QCOMPARE(again.configs().at(0).env.value("QV_TOKEN"), QStringLiteral("t0p-s3cret"));
        QCOMPARE(test::run(again.manager().call("mcp_s_env", {{"name", "QV_TOKEN"}})), QStringLiteral("t0p-s3cret"));

        test::run(again.remove("s"));
        // Removing a server has to delete its secrets too, or they would outlive the entry that
        // names them.
        QVERIFY(!m_creds->contains(mcpEnvSecretKey("s")));
    }

    void valuesInAnOldDocumentMoveToTheCredentialStore()
    {
        // The server is disabled, which shows that the move happens on loading and does not depend
        // on the server being started.
        m_prefs->setString(kMcpServersKey,
                           R"([{"name":"old","command":"  ","env":{"API_KEY":"plain-value","EMPTY":""},"enabled":false}])");
        McpStore store(qv::clock());
        test::run(store.init());
        QCOMPARE(store.configs().at(0).env.value("API_KEY"), QStringLiteral("plain-value"));
        // Loading itself rewrites the document here; no later change is needed to get the plain
        // value out of it.
        QVERIFY(!m_prefs->getString(kMcpServersKey).value().contains("plain-value"));
        QVERIFY(m_creds->value(mcpEnvSecretKey("old")).contains("plain-value"));
    }

    void anUnreadableTailIsKeptUntilTheNextChange()
    {
        // The first entry is readable and carries a plain value, while the second stops the
        // reading. Rewriting now would drop the unread part, so init leaves the text untouched and
        // the value stays where it is for the time being.
        const QString stored = R"([{"name":"a","command":"  ","env":{"K":"v"}},{"name":7}])";
        m_prefs->setString(kMcpServersKey, stored);
        McpStore store(qv::clock());
        test::run(store.init());
        QCOMPARE(namesOf(store.configs()), QStringList{"a"});
        QCOMPARE(m_prefs->getString(kMcpServersKey).value(), stored);
        // Any change writes the whole list from memory, which is when the unreadable tail goes and
        // the value of "K" leaves the document.
        test::run(store.add(idle("b")));
        QCOMPARE(namesOf(mcpConfigsFromJson(m_prefs->getString(kMcpServersKey)->toUtf8())), (QStringList{"a", "b"}));
        // The quotes matter in this search, since a bare v also occurs in the key "env".
        QVERIFY(!m_prefs->getString(kMcpServersKey)->contains("\"v\""));
    }

    // --- mcp_connect ---------------------------------------------------------------------

    void connectNeedsACommand_data()
    {
        QTest::addColumn<QJsonObject>("args");
        QTest::newRow("absent") << QJsonObject{{"args", QJsonArray{"x"}}};
        QTest::newRow("blank") << QJsonObject{{"command", "   "}};
        QTest::newRow("null") << QJsonObject{{"command", QJsonValue()}};
    }
    void connectNeedsACommand()
    {
        QFETCH(QJsonObject, args);
        McpStore store(qv::clock());
        Confirmer confirm;
        store.setConnectConfirm(confirm.fn());
        QCOMPARE(test::run(store.connectFromTool(args)),
                 QStringLiteral("ERROR: mcp_connect needs a \"command\" (e.g. \"uvx\", \"npx\", \"python\")."));
        QVERIFY(store.configs().isEmpty());
        // Checks the key itself because storedList() reads the same for a missing key and an empty
        // list. A rejected call must write nothing and must not bother the user.
        QVERIFY(!m_prefs->contains(kMcpServersKey));
        QVERIFY(confirm.asked.isEmpty());
    }

    void connectArguments_data()
    {
        QTest::addColumn<QJsonValue>("given");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("text split on runs of white space") << QJsonValue("  a  b\tc ") << QStringList{"a", "b", "c"};
        QTest::newRow("empty text") << QJsonValue("  ") << QStringList{};
        QTest::newRow("number") << QJsonValue(5) << QStringList{"5"};
        // List items are converted one by one and not split, so "x y" stays a single argument,
        // whereas plain text is broken at white space.
        QTest::newRow("list items as text") << QJsonValue(QJsonArray{"x y", 2, false}) << QStringList{"x y", "2", "false"};
        QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << QStringList{};
        // An object is neither text nor a list, so its compact JSON becomes one argument.
        QTest::newRow("object") << QJsonValue(QJsonObject{{"k", 1}}) << QStringList{R"({"k":1})"};
    }
    void connectArguments()
    {
        QFETCH(QJsonValue, given);
        QFETCH(QStringList, expected);
        McpStore store(qv::clock());
        Confirmer confirm;
        // Declining lets the test inspect the parsed arguments as the user would see them, without
        // launching "uvx".
        confirm.answer = false;
        store.setConnectConfirm(confirm.fn());
        QJsonObject args{{"command", " uvx "}, {"name", "n"}};
        if (!given.isUndefined()) args.insert("args", given);
        const QString answer = test::run(store.connectFromTool(args));
        QCOMPARE(answer, QStringLiteral("BLOCKED: the user declined to connect the MCP server \"n\"."));
        QCOMPARE(confirm.asked.size(), 1);
        QCOMPARE(confirm.asked[0].args, expected);
        QCOMPARE(confirm.asked[0].command, QStringLiteral("uvx"));
        // Declined: nothing stays stored, nothing was started.
        QVERIFY(store.configs().isEmpty());
        QCOMPARE(storedList(), QJsonArray{});
        QVERIFY(store.manager().status().isEmpty());
    }

    void connectIsSavedDisabledUntilConfirmed()
    {
        McpStore store(qv::clock());
        // Takes the name "fk" first, so the server requested through the tool has to become
        // "fk-2". The user-facing answer must use that final name.
        test::run(store.add(idle("fk")));
        // No confirmation installed: saved disabled, never started.
        const QString answer = test::run(store.connectFromTool({{"command", fakeServer()}, {"name", "fk"}}));
        QCOMPARE(answer, QStringLiteral("BLOCKED: the MCP server \"fk-2\" was saved disabled; it connects once the "
                                        "user enables it in the MCP server settings."));
        QCOMPARE(namesOf(store.configs()), (QStringList{"fk", "fk-2"}));
        QCOMPARE(store.configs().at(1).enabled, false);
        QCOMPARE(storedList().at(1).toObject().value("enabled").toBool(true), false);
        QVERIFY(store.manager().connectionNames().isEmpty());

        // While the user is asked, it is already saved, still disabled.
        bool savedDisabledWhileAsked = false;
        // Runs in the middle of the connect call and looks at the store from inside the question:
        // the entry must already be listed, be disabled and have no status in the manager.
        store.setConnectConfirm([&](McpServerConfig c) -> QCoro::Task<bool> {
            for (const McpServerConfig &s : store.configs())
                if (s.name == c.name) savedDisabledWhileAsked = !s.enabled && !store.manager().status().contains(c.name);
            co_return true;
        });
        // The text splits into "--tools" and the JSON, which therefore must not contain spaces.
        // With no name given, the flag is skipped and the JSON loses its punctuation, leaving
        // "namereadfile". The dot in the tool name "read.file" becomes an underscore.
        const QString connected =
            test::run(store.connectFromTool({{"command", fakeServer()}, {"args", "--tools [{\"name\":\"read.file\"}]"}}));
        QVERIFY(savedDisabledWhileAsked);
        QCOMPARE(connected, QStringLiteral("Connected MCP server \"namereadfile\" (connected (1 tools)). You can now "
                                           "call these tools directly: mcp_namereadfile_read_file."));
        QVERIFY(store.configs().last().enabled);
        QVERIFY(store.manager().handles("mcp_namereadfile_read_file"));
    }

    void connectLaunchesWithTheGivenArguments()
    {
        McpStore store(qv::clock());
        Confirmer confirm;
        store.setConnectConfirm(confirm.fn());
        // The name is trimmed to "s" and the double space yields no empty argument; the argv tool
        // below echoes what the process really received.
        const QString answer = test::run(store.connectFromTool({{"command", fakeServer()}, {"args", "a  b"}, {"name", " s "}}));
        QVERIFY2(answer.startsWith("Connected MCP server \"s\" (connected (11 tools)). You can now call these tools "
                                   "directly: mcp_s_echo, mcp_s_fail,"),
                 qPrintable(answer));
        QCOMPARE(test::run(store.manager().call("mcp_s_argv", {})), QStringLiteral(R"(["a","b"])"));
    }

    void connectWithoutTools_data()
    {
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("expected");
        // The text in parentheses is the manager's status for the server. A connection without
        // tools is reported as an error because the caller would have nothing to call.
        QTest::newRow("no tools") << QJsonObject{{"command", fakeServer()}, {"args", "--no-tools-key"}, {"name", "e"}}
                                  << "ERROR: connected \"e\" but got no tools (connected (0 tools)). Check the "
                                     "command/args, or that its dependencies (e.g. uv/uvx/npx, or the target app) are "
                                     "installed and running.";
        QTest::newRow("error reply") << QJsonObject{{"command", fakeServer()}, {"args", "--error-text tools/list"},
                                                    {"name", "e"}}
                                     << "ERROR: connected \"e\" but got no tools (error: plain failure). Check the "
                                        "command/args, or that its dependencies (e.g. uv/uvx/npx, or the target app) "
                                        "are installed and running.";
    }
    void connectWithoutTools()
    {
        QFETCH(QJsonObject, args);
        QFETCH(QString, expected);
        McpStore store(qv::clock());
        Confirmer confirm;
        store.setConnectConfirm(confirm.fn());
        QCOMPARE(test::run(store.connectFromTool(args)), expected);
        QCOMPARE(namesOf(store.configs()), QStringList{"e"});  // kept, as the user confirmed it
    }

    void connectNeverThrows()
    {
        McpStore store(qv::clock());
        store.setConnectConfirm([](McpServerConfig) -> QCoro::Task<bool> {
            // The co_return after the throw is never reached, but it makes the lambda a coroutine,
            // so the exception travels through the task and surfaces when that is awaited.
            throw std::runtime_error("the dialog broke");
            co_return true;
        });
        QCOMPARE(test::run(store.connectFromTool({{"command", "uvx"}})),
                 QStringLiteral("ERROR: mcp_connect failed: the dialog broke"));
    }

    void connectWhenRemovedWhileAsked()
    {
        McpStore store(qv::clock());
        // Removes the entry while the connect call is waiting, then still says yes. The store has
        // to look the server up again after the answer, since the entry it saved may be gone. The
        // name "git" is derived from "mcp-server-git".
        store.setConnectConfirm([&store](McpServerConfig c) -> QCoro::Task<bool> {
            co_await store.remove(c.name);
            co_return true;
        });
        QCOMPARE(test::run(store.connectFromTool({{"command", "uvx"}, {"args", QJsonArray{"mcp-server-git"}}})),
                 QStringLiteral("ERROR: mcp_connect failed: the server \"git\" was removed before it was confirmed"));
        QVERIFY(store.configs().isEmpty());
    }
};

// The guiless main creates a QCoreApplication, which gives an event loop without needing a
// display. The moc output is included afterwards because the Q_OBJECT class is declared in a
// source file.
QTEST_GUILESS_MAIN(TestMcpStore)
#include "tst_mcp_store.moc"
