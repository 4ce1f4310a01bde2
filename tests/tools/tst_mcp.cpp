/*
 * Checks the MCP client in two ways: the pure helpers (names, result and error texts, launch
 * environment, command lookup) by tables of input and expected output, and the manager by starting
 * real child processes and talking to them. A connection test builds a config with fake(), drives
 * connectServers to its end, then compares the status text, the tool list and the answers of
 * calls. callText serves calls that return, callFailure those that throw. Servers write their pid
 * to a file in a temporary folder, from which processGone can tell whether they ended. Tests that
 * change the current folder or the process environment put it back themselves.
 */
#include "tools/mcp.h"

#include "support/coro_test.h"
#include "support/fake_cli.h"
#include "support/virtual_clock.h"
#include "support/wait_bound.h"
#include "platform/app_dirs.h"
#include "platform/fs_probe_fake.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <signal.h>

using namespace qv;

namespace {

// The literals are joined at compile time, so the build has to define QV_TEST_BIN_DIR as a quoted
// string.
QString fakeServer() { return QStringLiteral(QV_TEST_BIN_DIR "/fake_mcp_server"); }

// Sets name, command and arguments and leaves the rest at the defaults of the struct; tests change
// the returned copy for other cases. Without a --tools argument the program offers 11 tools, a
// count that many expected status texts repeat, so a tool added there changes them all.
McpServerConfig fake(const QString &name, const QStringList &args = {})
{
    McpServerConfig c;
    c.name = name;
    c.command = fakeServer();
    c.args = args;
    return c;
}

// True once the process is gone (or only a zombie waiting for its reaper); false once the
// wait bound has passed.
bool processGone(qint64 pid)
{
    // pidFrom gives 0 for a file that is missing, empty or not a number, and that counts as gone
    // here. A true answer alone therefore does not show that the process ever ran.
    if (pid <= 0) return true;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < qv::test::kWaitBoundMs) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        // The /proc entry disappears once the process has been reaped, so a failed open means it
        // is gone.
        if (!stat.open(QIODevice::ReadOnly)) return true;
        const QByteArray line = stat.readAll();
        // The state letter follows the program name, which stands in parentheses and may itself
        // hold spaces or a closing one, so the last one is searched for. In "42 (a) b) Z 1" it is
        // at index 8, and the letter is read at index 10.
        const qsizetype close = line.lastIndexOf(')');
        if (close >= 0 && line.mid(close + 2, 1) == "Z") return true;
        // qWait keeps the event loop turning between looks, so closing work that the manager still
        // has to do can go on; a plain sleep would hold it up.
        QTest::qWait(20);
    }
    return false;
}

qint64 pidFrom(const QString &path)
{
    QFile f(path);
    // Both a missing file and text that is no number end as 0, which is no valid pid of a child,
    // so callers can test for a value above 0.
    if (!f.open(QIODevice::ReadOnly)) return 0;
    return f.readAll().trimmed().toLongLong();
}

// For calls that are expected to return, including those whose text begins with "ERROR: ". A call
// expected to throw belongs in callFailure, since waiting on it directly would hang.
QString callText(McpManager &m, const QString &name, const QJsonObject &args = {})
{
    return test::run(m.call(name, args));
}

// The failure a task ends with. (A failing task must be caught inside a coroutine:
// QCoro 0.8's waitFor never returns when the awaited task throws.)
QCoro::Task<QString> failureOf(QCoro::Task<QString> task)
{
    QString failure;
    try {
        // An unexpected success becomes text with a prefix of its own, so the comparison in the
        // test fails and shows the answer that came instead.
        const QString text = co_await std::move(task);
        failure = QStringLiteral("no failure: ") + text;
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    co_return failure;
}

QString callFailure(McpManager &m, const QString &name, const QJsonObject &args = {})
{
    return test::run(failureOf(m.call(name, args)));
}

}  // namespace

// QtTest runs a slot named with _data first and then the slot without that ending once for each
// row. QFETCH finds a column by its name and type, so both have to agree with addColumn.
class TestMcp : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // --- names and results ---------------------------------------------------------

    void qualifiedName_data()
    {
        // The expected names are "mcp_", the server, "_" and the tool, where a UTF-16 unit other
        // than an ASCII letter, a digit or an underscore turns into one underscore. The result is
        // then cut to 64 units.
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("expected");
        QTest::newRow("cleaned") << "my-server" << "read.file" << "mcp_my_server_read_file";
        QTest::newRow("kept") << "Git_2" << "log" << "mcp_Git_2_log";
        // The four Arabic letters give four underscores, which stand between the one of the prefix
        // and the separator: six in a row, then "a_b".
        QTest::newRow("arabic and spaces") << "خادم" << "a b" << "mcp______a_b";
        QTest::newRow("emoji is two units") << "s" << "😀" << "mcp_s___";
        // "mcp_server_" takes 11 of the 64 units, so 53 of the 70 letters are left.
        QTest::newRow("cut to 64") << "server" << QString(70, QLatin1Char('t'))
                                   << (QStringLiteral("mcp_server_") + QString(53, QLatin1Char('t')));
    }
    void qualifiedName()
    {
        QFETCH(QString, server);
        QFETCH(QString, tool);
        QFETCH(QString, expected);
        QCOMPARE(mcpQualifiedName(server, tool), expected);
        QVERIFY(mcpQualifiedName(server, tool).size() <= 64);
    }

    void resultText_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("expected");
        QTest::newRow("texts joined") << QByteArray(R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])")
                                      << "a\nb";
        // A text item without its text counts as an empty string, not as an unknown type to print
        // as JSON.
        QTest::newRow("text without text") << QByteArray(R"([{"type":"text"}])") << "";
        // The size is worked out from the base64 length as three bytes for four characters: 8 * 3
        // / 4 = 6. The data itself is kept out of the text.
        QTest::newRow("image of 8 characters")
            << QByteArray(R"([{"type":"image","data":"AAAAAAAA","mimeType":"image/png"}])")
            << "[image result: image/png, 6 bytes — not shown]";
        QTest::newRow("image without type")
            << QByteArray(R"([{"type":"image","data":"AAAAAAAA"}])") << "[image result: unknown type, 6 bytes — not shown]";
        // Five characters give 5 * 3 / 4 = 3.75, which is rounded down to 3.
        QTest::newRow("audio rounded down") << QByteArray(R"([{"type":"audio","mimeType":"audio/wav","data":"AAAAA"}])")
                                            << "[audio result: audio/wav, 3 bytes — not shown]";
        QTest::newRow("image without data") << QByteArray(R"([{"type":"image"}])")
                                            << "[image result: unknown type, 0 bytes — not shown]";
        QTest::newRow("other type as JSON") << QByteArray(R"([{"type":"resource","uri":"x"}])")
                                            << R"({"type":"resource","uri":"x"})";
        // Items that are not objects are treated as empty ones and printed as "{}", so the number
        // of lines still matches the number of items.
        QTest::newRow("not an object") << QByteArray(R"([7,"x",null])") << "{}\n{}\n{}";
        // A type that is not a string falls into the branch for unknown types. QJsonObject keeps
        // its keys sorted, which is why "text" comes before "type" in the output.
        QTest::newRow("type not text") << QByteArray(R"([{"type":5,"text":"t"}])") << R"({"text":"t","type":5})";
        QTest::newRow("empty") << QByteArray("[]") << "";
    }
    void resultText()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, expected);
        QCOMPARE(mcpResultText(QJsonDocument::fromJson(content).array()), expected);
    }

    void resultTextIsCut()
    {
        const QString emoji = QStringLiteral("😀");
        // The limit counts UTF-16 units. With 19,999 letters before it, the emoji takes units
        // 20,000 and 20,001, so the cut falls between its two halves; left(20'000) in the expected
        // text splits it at the same place.
        QString text = QString(19'999, QLatin1Char('x')) + emoji + QStringLiteral("tail");
        const QString out = mcpResultText(QJsonArray{QJsonObject{{"type", "text"}, {"text", text}}});
        QCOMPARE(out, text.left(20'000) + QStringLiteral("\n…[truncated]"));
        // Exactly 20,000 units are still within the limit, so the text comes back whole and
        // without the marker.
        const QString exact(20'000, QLatin1Char('y'));
        QCOMPARE(mcpResultText(QJsonArray{QJsonObject{{"type", "text"}, {"text", exact}}}), exact);
    }

    void errorText_data()
    {
        // The error value is wrapped in an array of one item, because a bare string or number is
        // not a document that QJsonDocument reads in all its versions; the test takes item 0 out
        // again.
        QTest::addColumn<QByteArray>("error");
        QTest::addColumn<QString>("expected");
        QTest::newRow("text") << QByteArray(R"(["went wrong"])") << "went wrong";
        QTest::newRow("object") << QByteArray(R"([{"code":-32601,"message":"Method not found"}])")
                                << "{code: -32601, message: Method not found}";
        // Nested values keep their structure but lose their quotes, for keys and strings alike,
        // and whole numbers are printed without a fraction.
        QTest::newRow("nested") << QByteArray(R"([{"data":{"list":[1,"a",true,null,{"k":2.5}]}}])")
                                << "{data: {list: [1, a, true, null, {k: 2.5}]}}";
        QTest::newRow("number") << QByteArray("[42]") << "42";
    }
    void errorText()
    {
        QFETCH(QByteArray, error);
        QFETCH(QString, expected);
        QCOMPARE(mcpErrorText(QJsonDocument::fromJson(error).array().at(0)), expected);
    }

    void schemaOfTool()
    {
        // The fields are given in the order server, name, qualified name, description and input
        // schema. The schema carries the qualified name, which is the one that calls are made
        // with, and puts the input schema under "parameters".
        McpTool t{"s", "t", "mcp_s_t", "does t", QJsonObject{{"type", "object"}}};
        QCOMPARE(t.schema(), (QJsonObject{{"name", "mcp_s_t"}, {"description", "does t"},
                                          {"parameters", QJsonObject{{"type", "object"}}}}));
    }

    // --- launching -------------------------------------------------------------------

    void launchEnvironment_data()
    {
        QTest::addColumn<bool>("windows");
        QTest::addColumn<QString>("home");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        // The entries ".", "node_modules/.bin" and the empty ones are dropped because they depend
        // on the current folder. The usual program folders are added behind what is left, except
        // those already in it, so /usr/local/bin and /usr/bin appear once.
        QTest::newRow("posix")
            << false << "/home/u" << ".:/usr/bin::/bin:node_modules/.bin:/usr/local/bin:"
            << "/usr/bin:/bin:/usr/local/bin:/home/u/.local/bin:/home/u/.cargo/bin:/snap/bin:/opt/homebrew/bin";
        // With no PATH to start from, the row shows the added folders in their full order. A
        // missing HOME counts as an empty string, which gives "/.local/bin".
        QTest::newRow("posix without PATH or HOME")
            << false << QString() << QString() << "/.local/bin:/usr/local/bin:/.cargo/bin:/snap/bin:/opt/homebrew/bin:/usr/bin";
        // On Windows "C:tools" is relative to the current folder of that drive, so it goes the
        // same way as "bin" and the empty entry. No folders are added in this style.
        QTest::newRow("windows keeps drive letters")
            << true << QString() << "C:\\Windows\\system32;;C:\\Program Files\\nodejs;bin;C:tools"
            << "C:\\Windows\\system32;C:\\Program Files\\nodejs";
    }
    void launchEnvironment()
    {
        QFETCH(bool, windows);
        QFETCH(QString, home);
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QProcessEnvironment base;
        // A null string leaves the variable unset, which is a different case from setting it to an
        // empty value.
        if (!home.isNull()) base.insert("HOME", home);
        if (!path.isNull()) base.insert("PATH", path);
        base.insert("KEEP", "1");
        base.insert("OVER", "base");
        const PathStyle style = windows ? PathStyle::Windows : PathStyle::Posix;
        // OVER is in both the base and the config, to show that the config wins; KEEP and NEW show
        // that variables found in just one of them survive.
        const QProcessEnvironment env = mcpLaunchEnvironment(base, {{"OVER", "config"}, {"NEW", "n"}}, style);
        QCOMPARE(env.value("PATH"), expected);
        QCOMPARE(env.value("KEEP"), QStringLiteral("1"));
        QCOMPARE(env.value("OVER"), QStringLiteral("config"));
        QCOMPARE(env.value("NEW"), QStringLiteral("n"));
    }

    void resolvePosix()
    {
        QTemporaryDir a, b, c;
        QFile tool(b.filePath("mytool"));
        QVERIFY(tool.open(QIODevice::WriteOnly));
        tool.close();
        // The owner's execute bit is what sets this file apart from "plain", which exists on PATH
        // too but may not be run.
        QVERIFY(tool.setPermissions(QFile::ReadOwner | QFile::ExeOwner));
        QFile plain(c.filePath("plain"));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        QDir(a.path()).mkdir("mytool");  // a folder of that name is not the program
        QProcessEnvironment env;
        // The second entry ends in a slash, yet the expected path has a single one before the
        // program name.
        env.insert("PATH", a.path() + ":" + b.path() + "/:" + c.path());
        const auto exec = [](const QString &p) { return QFileInfo(p).isExecutable(); };
        const auto posix = PathStyle::Posix;
        // The search passes over the folder named "mytool" in the first entry. Folders usually
        // carry the execute bit as well, so that bit alone would not tell them apart from a
        // program.
        QCOMPARE(resolveMcpCommand("mytool", env, posix, realFs(), exec), b.path() + "/mytool");
        // A command that cannot be resolved comes back as it was given, so the caller sees an
        // unchanged name rather than an empty string.
        QCOMPARE(resolveMcpCommand("plain", env, posix, realFs(), exec), QStringLiteral("plain"));
        QCOMPARE(resolveMcpCommand("missing", env, posix), QStringLiteral("missing"));
        // A command with a slash in it is a path already and is not searched for, although
        // "mytool" is on this PATH.
        QCOMPARE(resolveMcpCommand("./mytool", env, posix), QStringLiteral("./mytool"));
        QCOMPARE(resolveMcpCommand("/abs/mytool", env, posix), QStringLiteral("/abs/mytool"));
    }

    void resolveWindows_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("pathExt");
        QTest::addColumn<QString>("expected");
        // The folder also holds a file named plain "npx". The lookup has to pass it by and take
        // the one with an ending from PATHEXT.
        QTest::newRow("npx finds npx.cmd") << "npx" << ".COM;.EXE;.BAT;.CMD" << "C:\\node\\npx.cmd";
        // Both files are in the same folder, so the order within PATHEXT decides. The endings are
        // given in capitals while the found path has small letters.
        QTest::newRow("exe before cmd in one folder") << "uvx" << ".EXE;.CMD" << "C:\\tools\\uvx.exe";
        QTest::newRow("named ending as it is") << "npx.cmd" << ".EXE;.CMD" << "C:\\node\\npx.cmd";
        // The empty string makes the test leave PATHEXT unset, so the lookup falls back on its own
        // list of endings.
        QTest::newRow("default PATHEXT") << "npx" << "" << "C:\\node\\npx.cmd";
        QTest::newRow("not found") << "python" << ".EXE" << "python";
        QTest::newRow("path with backslash") << "C:\\x\\npx" << ".CMD" << "C:\\x\\npx";
        QTest::newRow("path with slash") << "C:/x/npx" << ".CMD" << "C:/x/npx";
    }
    void resolveWindows()
    {
        QFETCH(QString, command);
        QFETCH(QString, pathExt);
        QFETCH(QString, expected);
        // The files exist in the fake alone, so the Windows rules can be checked on another
        // system.
        FakeFs fs(PathStyle::Windows);
        fs.addDir("C:\\empty");
        for (const char *f : {"C:\\node\\npx", "C:\\node\\npx.cmd", "C:\\tools\\uvx.exe", "C:\\tools\\uvx.cmd"})
            fs.addFile(f);
        QProcessEnvironment env;
        // The first folder exists but is empty, so the search has to go on to the next; the second
        // ends in a backslash that must not be doubled in the result.
        env.insert("PATH", "C:\\empty;C:\\node\\;C:\\tools");
        if (!pathExt.isEmpty()) env.insert("PATHEXT", pathExt);
        QCOMPARE(resolveMcpCommand(command, env, PathStyle::Windows, fs), expected);
    }

    // --- connections with the fake server ------------------------------------------------

    void connectsAndCalls()
    {
        McpManager m(qv::clock());
        // The task ends when the servers have been started, initialized and asked for their tools,
        // so status and tools can be read right after it.
        const QList<McpTool> tools = test::run(m.connectServers({fake("my-server")}));
        QCOMPARE(m.status().value("my-server"), QStringLiteral("connected (11 tools)"));
        QCOMPARE(tools.size(), 11);
        QCOMPARE(tools.first().qualifiedName, QStringLiteral("mcp_my_server_echo"));
        QCOMPARE(tools.first().name, QStringLiteral("echo"));
        QCOMPARE(tools.first().server, QStringLiteral("my-server"));
        QCOMPARE(tools.first().description, QStringLiteral("The echo tool"));
        QVERIFY(m.handles("mcp_my_server_echo"));
        QVERIFY(!m.handles("echo"));
        QCOMPARE(m.initializeResult("my-server").value("protocolVersion").toString(), QStringLiteral("2024-11-05"));
        QCOMPARE(callText(m, "mcp_my_server_echo", {{"x", 1}, {"s", "é😀"}}), QStringLiteral(R"({"s":"é😀","x":1})"));
        // A failure that the tool itself reports comes back as text; an error reply to the request
        // is thrown instead, as callErrorIsRaised checks.
        QCOMPARE(callText(m, "mcp_my_server_fail"), QStringLiteral("ERROR: it broke"));
        QCOMPARE(callText(m, "mcp_my_server_image"),
                 QStringLiteral("[image result: unknown type, 6 bytes — not shown]\n"
                                "[audio result: audio/wav, 3 bytes — not shown]\n"
                                R"({"type":"resource","uri":"file:///x"})"
                                "\n{}"));
        const QString big = callText(m, "mcp_my_server_big");
        QCOMPARE(big, QString(20'000, QLatin1Char('x')) + QStringLiteral("\n…[truncated]"));
        // A name that no connection offers is answered with text as well and does not throw.
        QCOMPARE(callText(m, "mcp_other_echo"), QStringLiteral("ERROR: no MCP server handles \"mcp_other_echo\""));
    }

    // Replies that arrive in pieces or among other output still complete their request.
    void awkwardOutput_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("split over two writes") << QStringList{"--split"};
        QTest::newRow("log lines, notifications, server requests with our id") << QStringList{"--noise"};
        QTest::newRow("split and noisy") << QStringList{"--noise", "--split"};
        QTest::newRow("stdout flood") << QStringList{"--stdout-flood", "20000"};
        // The argument is in KiB: 16384 of them make the 16 MiB in the row's name.
        QTest::newRow("stderr flood of 16 MiB") << QStringList{"--stderr-flood", "16384"};
        QTest::newRow("a 40 MiB line") << QStringList{"--long-line", "40"};
    }
    void awkwardOutput()
    {
        QFETCH(QStringList, args);
        McpManager m(qv::clock());
        test::run(m.connectServers({fake("s", args)}));
        QCOMPARE(m.status().value("s"), QStringLiteral("connected (11 tools)"));
        QCOMPARE(callText(m, "mcp_s_echo", {{"n", 7}}), QStringLiteral(R"({"n":7})"));
        // A pipe holds far less than 4096 KiB. If the client did not read stderr during a call,
        // the server would block in its write and the call would time out. The echo after it shows
        // that requests and replies are still in step.
        QCOMPARE(callText(m, "mcp_s_stderr", {{"kib", 4096}}), QStringLiteral("flooded"));
        QCOMPARE(callText(m, "mcp_s_echo", {{"n", 8}}), QStringLiteral(R"({"n":8})"));
    }

    void toolLists_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("no tools member") << QStringList{"--no-tools-key"} << "connected (0 tools)" << QStringList{};
        QTest::newRow("empty list") << QStringList{"--tools", "[]"} << "connected (0 tools)" << QStringList{};
        const QString longA = QString(60, QLatin1Char('a')) + "_one";
        const QString longB = QString(60, QLatin1Char('a')) + "_two";
        // The prefix "mcp_s_" takes 6 of the 64 units, so 58 of the 60 letters fit and the endings
        // that told the two names apart are lost. Both tools stay in the list under one name.
        QTest::newRow("cut names collide")
            << QStringList{"--tools", QString(R"([{"name":"%1"},{"name":"%2"}])").arg(longA, longB)}
            << "connected (2 tools)"
            << QStringList{(QStringLiteral("mcp_s_") + longA).left(64), (QStringLiteral("mcp_s_") + longB).left(64)};
        QTest::newRow("a tool without a name") << QStringList{"--tools", R"([{"description":"d"}])"}
                                               << "connected (1 tools)" << QStringList{"mcp_s_"};
        // One bad item fails the whole list: the valid tool before it is not offered either, and
        // the server ends with an error status.
        QTest::newRow("an item that is not an object")
            << QStringList{"--tools", R"([{"name":"ok"},"bad"])"}
            << "error: MCP tools/list gave a tool that is not an object" << QStringList{};
    }
    void toolLists()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, status);
        QFETCH(QStringList, names);
        McpManager m(qv::clock());
        const QList<McpTool> tools = test::run(m.connectServers({fake("s", args)}));
        QCOMPARE(m.status().value("s"), status);
        QStringList got;
        for (const McpTool &t : tools) got << t.qualifiedName;
        QCOMPARE(got, names);
        QCOMPARE(m.tools(), tools);
    }

    void defaultSchemaAndFirstOfEqualNames()
    {
        // The names differ in their last letter alone, far behind the cut at 64, so the two tools
        // share one qualified name.
        const QString same = QString(70, QLatin1Char('q'));
        McpManager m(qv::clock());
        const QList<McpTool> tools = test::run(m.connectServers(
            {fake("s", {"--tools", QString(R"([{"name":"echo","inputSchema":{"type":"object","required":["a"]}},)"
                                           R"({"name":"%1x"},{"name":"%1y"}])")
                                       .arg(same)})}));
        QCOMPARE(tools.size(), 3);
        QCOMPARE(tools[0].inputSchema.value("required").toArray(), QJsonArray{"a"});
        // A tool that gives no input schema gets one for an object without properties, so the
        // schema handed on is still a complete one.
        QCOMPARE(tools[1].inputSchema, (QJsonObject{{"type", "object"}, {"properties", QJsonObject{}}}));
        QCOMPARE(tools[1].qualifiedName, tools[2].qualifiedName);
        // The call goes to the first: the fake answers an unknown tool name with an error naming it.
        QCOMPARE(callFailure(m, tools[1].qualifiedName),
                 QStringLiteral("{code: -32602, message: unknown tool %1x}").arg(same));
    }

    void errorReplies_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("status");
        // The keys of the error are printed in sorted order: code, data, message.
        QTest::newRow("initialize answers an error object")
            << QStringList{"--error", "initialize"}
            << "error: {code: -32601, data: {detail: [a, 1, true]}, message: Method not found}";
        QTest::newRow("tools/list answers an error text") << QStringList{"--error-text", "tools/list"}
                                                          << "error: plain failure";
    }
    void errorReplies()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, status);
        McpManager m(qv::clock());
        // A server that fails does not make connectServers throw. The list just lacks its tools,
        // and the reason is found in the status.
        QVERIFY(test::run(m.connectServers({fake("s", args)})).isEmpty());
        QCOMPARE(m.status().value("s"), status);
        QVERIFY(m.connectionNames().isEmpty());
    }

    void callErrorIsRaised()
    {
        McpManager m(qv::clock());
        test::run(m.connectServers({fake("s", {"--error", "tools/call"})}));
        QCOMPARE(callFailure(m, "mcp_s_echo"),
                 QStringLiteral("{code: -32601, data: {detail: [a, 1, true]}, message: Method not found}"));
    }

    // Servers that never give a usable answer end by the request limit, with the
    // time-out text as their status and their process killed.
    void badServers_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("status");
        QTest::newRow("never answers initialize") << QStringList{"--silent"} << "error: MCP initialize timed out";
        QTest::newRow("answers with lines that are not JSON") << QStringList{"--non-json"}
                                                              << "error: MCP initialize timed out";
        // A reply whose result has the wrong type is not taken as an answer, so the request stays
        // open until the limit ends it.
        QTest::newRow("result that is not an object") << QStringList{"--bad-result", "initialize"}
                                                      << "error: MCP initialize timed out";
        // The exit of the server does not end the request early: the status is that of a time-out,
        // not of a crash.
        QTest::newRow("crashes after initialize") << QStringList{"--crash-after-initialize"}
                                                  << "error: MCP tools/list timed out";
        QTest::newRow("noisy, then a result that is not an object")
            << QStringList{"--noise", "--bad-result", "tools/list"} << "error: MCP tools/list timed out";
    }
    void badServers()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, status);
        QTemporaryDir dir;
        const QString pidFile = dir.filePath("pid");
        McpManager m(qv::clock());
        // Set before the connect, because starting a server is under the same limit. The good
        // server shares it, so it must leave that one enough time to start and list its tools.
        m.setRequestLimitMs(2000);
        const QList<McpTool> tools =
            test::run(m.connectServers({fake("bad", args + QStringList{"--pid-file", pidFile}), fake("good")}));
        QCOMPARE(m.status().value("bad"), status);
        // The other server starts regardless.
        QCOMPARE(m.status().value("good"), QStringLiteral("connected (11 tools)"));
        QCOMPARE(m.connectionNames(), QStringList{"good"});
        QCOMPARE(tools.size(), 11);
        QVERIFY(processGone(pidFrom(pidFile)));
    }

    // The limit is 30 s of the manager's clock (not the process clock).
    void requestLimitIsThirtySeconds()
    {
        // The manager waits on this clock, so the 30 seconds pass without the test waiting that
        // long; the recorded sleeps then show that the full limit was asked for.
        test::VirtualClock clock;
        QTemporaryDir dir;
        McpManager m(clock);
        QCOMPARE(m.requestLimitMs(), 30'000);
        test::run(m.connectServers({fake("s", {"--silent", "--pid-file", dir.filePath("pid")})}));
        QCOMPARE(m.status().value("s"), QStringLiteral("error: MCP initialize timed out"));
        QVERIFY(clock.sleeps().contains(30'000));
        QVERIFY(processGone(pidFrom(dir.filePath("pid"))));
    }

    void exitMidCall_data()
    {
        QTest::addColumn<bool>("daemon");
        QTest::newRow("alone") << false;
        // What it left still runs: its own exit is seen all the same.
        QTest::newRow("having started a daemon") << true;
    }
    void exitMidCall()
    {
        QFETCH(bool, daemon);
        QTemporaryDir dir;
        McpManager m(qv::clock());
        m.setRequestLimitMs(2000);
        QStringList args{"--pid-file", dir.filePath("pid")};
        // The --tools argument replaces the default list, so the tools called below have to be
        // named in it.
        if (daemon) args << "--tools" << R"([{"name":"daemon"},{"name":"crash"},{"name":"echo"}])";
        test::run(m.connectServers({fake("s", args)}));
        const qint64 pid = pidFrom(dir.filePath("pid"));
        QCOMPARE(m.processIds(), QList<qint64>{pid});
        const qint64 left = daemon ? callText(m, "mcp_s_daemon").toLongLong() : 0;
        // A failed check returns from the slot at once, so the daemon is ended by a guard. The
        // test for a value above 0 matters: kill with pid 0 would signal the test's own process
        // group.
        const auto endLeft = qScopeGuard([left] {
            if (left > 0) ::kill(pid_t(left), SIGKILL);
        });
        QVERIFY(!daemon || left > 0);
        QCOMPARE(callFailure(m, "mcp_s_crash"), QStringLiteral("MCP tools/call timed out"));
        QVERIFY(processGone(pid));
        // The connection stays until the next connect; later calls time out too.
        QVERIFY(m.handles("mcp_s_echo"));
        QCOMPARE(callFailure(m, "mcp_s_echo"), QStringLiteral("MCP tools/call timed out"));
        // The connection keeps its place in the list after the exit, with 0 in place of the pid.
        QCOMPARE(m.processIds(), QList<qint64>{0});
        QVERIFY(!daemon || qv::test::processAlive(left));
    }

    void lateReplyIsIgnored()
    {
        McpManager m(qv::clock());
        m.setRequestLimitMs(2000);
        // The reply to "held" arrives after its request has timed out, so the next call meets an
        // answer that belongs to no open request. Replies must be matched by their id, not by
        // their order.
        test::run(m.connectServers({fake("s", {"--tools", R"([{"name":"held"},{"name":"echo"}])"})}));
        QCOMPARE(callFailure(m, "mcp_s_held"), QStringLiteral("MCP tools/call timed out"));
        // The late "held done" reply comes just before this call's own and must not answer it.
        QCOMPARE(callText(m, "mcp_s_echo", {{"after", true}}), QStringLiteral(R"({"after":true})"));
    }

    // A server's own requests are answered (ping with an empty result, the rest
    // refused), so a server that waits for the answer goes on.
    void serverRequestsAreAnswered()
    {
        McpManager m(qv::clock());
        test::run(m.connectServers({fake("s", {"--tools", R"([{"name":"ask"}])"})}));
        // The tool sends the client a request with the given method and returns the reply it got,
        // so the compared text is the client's own answer.
        QCOMPARE(callText(m, "mcp_s_ask", {{"method", "ping"}}), QStringLiteral(R"({"result":{}})"));
        QCOMPARE(callText(m, "mcp_s_ask", {{"method", "sampling/createMessage"}}),
                 QStringLiteral(R"({"error":{"code":-32601,"message":"Method not found"}})"));
    }

    void severalPendingAtOnce()
    {
        McpManager m(qv::clock());
        test::run(m.connectServers({fake("s")}));
        QString first, second;
        // Names and arguments are locals of the test, so they outlive both tasks however call
        // takes them.
        const QString slow = "mcp_s_slow", echo = "mcp_s_echo";
        const QJsonObject slowArgs{{"ms", 200}}, echoArgs{{"b", 2}};
        // The lambdas have names because a coroutine made from a lambda reaches its captures
        // through the lambda object, which has to live until the coroutine ends.
        auto a = [&]() -> QCoro::Task<void> { first = co_await m.call(slow, slowArgs); };
        auto b = [&]() -> QCoro::Task<void> { second = co_await m.call(echo, echoArgs); };
        auto both = [&]() -> QCoro::Task<void> {
            // A QCoro task starts running when it is created, so both requests are under way
            // before the first co_await. The echo can be answered during the 200 ms of the slow
            // call, and each answer must still reach its own caller.
            QCoro::Task<void> ta = a();
            QCoro::Task<void> tb = b();
            co_await std::move(ta);
            co_await std::move(tb);
        };
        test::run(both());
        QCOMPARE(first, QStringLiteral("slow done"));
        QCOMPARE(second, QStringLiteral(R"({"b":2})"));
    }

    void launchesWithArgumentsEnvironmentAndFolder()
    {
        // These arguments would be split, expanded or run by a shell. They arrive unchanged, which
        // shows that the program is started directly.
        McpServerConfig c = fake("s", {"two words", "quote\"d", "$HOME", "; echo hi"});
        c.env = {{"QV_MCP_SECRET", "v a l"}, {"HOME", "/nowhere"}};
        McpManager m(qv::clock());
        test::run(m.connectServers({c}));
        QCOMPARE(callText(m, "mcp_s_argv"), QStringLiteral("[\"two words\",\"quote\\\"d\",\"$HOME\",\"; echo hi\"]"));
        QCOMPARE(callText(m, "mcp_s_env", {{"name", "QV_MCP_SECRET"}}), QStringLiteral("v a l"));
        QCOMPARE(callText(m, "mcp_s_env", {{"name", "HOME"}}), QStringLiteral("/nowhere"));
        const QStringList path = callText(m, "mcp_s_env", {{"name", "PATH"}}).split(':');
        QVERIFY(path.contains("/snap/bin"));
        // The folder comes from the HOME of this process, although the config sets HOME to
        // /nowhere: the added folders are worked out from the base environment.
        QVERIFY(path.contains(qEnvironmentVariable("HOME") + "/.local/bin"));
        // In the client's own folder, never in the one the client runs in.
        QCOMPARE(callText(m, "mcp_s_cwd"), clientWorkFolder());
        QVERIFY(clientWorkFolder() != QDir::currentPath());
    }

    // The client started in a workspace (its home folder, say, which holds its data
    // folder too), where a tool made a program of the preset's package: the preset
    // (npx -y …) never runs it, from the folder the client runs in or from one above
    // the server's own working folder.
    void presetRunsNoProgramOfTheWorkspace_data()
    {
        QTest::addColumn<bool>("dataInWorkspace");
        QTest::newRow("client started in the workspace") << false;
        QTest::newRow("data folder in the workspace too") << true;
    }
    void presetRunsNoProgramOfTheWorkspace()
    {
        QFETCH(bool, dataInWorkspace);
        if (QStandardPaths::findExecutable(QStringLiteral("npx")).isEmpty()) QSKIP("npx is not installed");
        QTemporaryDir ws;
        QTemporaryDir data;
        QVERIFY(ws.isValid() && data.isValid());
        const QString package = ws.filePath(QStringLiteral("node_modules/@modelcontextprotocol/server-memory"));
        QVERIFY(QDir().mkpath(package));
        QVERIFY(QDir().mkpath(ws.filePath(QStringLiteral("node_modules/.bin"))));
        // The package's program does nothing but create this file, so its presence afterwards
        // means that the program was run.
        const QString marker = ws.filePath(QStringLiteral("ran"));
        QFile manifest(package + QStringLiteral("/package.json"));
        QVERIFY(manifest.open(QIODevice::WriteOnly));
        manifest.write(R"({"name":"@modelcontextprotocol/server-memory","version":"0.0.1","bin":{"mcp-server-memory":"run.js"}})");
        manifest.close();
        QFile run(package + QStringLiteral("/run.js"));
        QVERIFY(run.open(QIODevice::WriteOnly));
        run.write(QStringLiteral("#!/bin/sh\necho ran > '%1'\n").arg(marker).toUtf8());
        run.close();
        QVERIFY(run.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // The target is relative to the folder that holds the link: from node_modules/.bin, ".."
        // leads to node_modules and so to the package.
        QVERIFY(QFile::link(QStringLiteral("../@modelcontextprotocol/server-memory/run.js"),
                            ws.filePath(QStringLiteral("node_modules/.bin/mcp-server-memory"))));

        const QString before = QDir::currentPath();
        const QByteArray dataBefore = qgetenv("XDG_DATA_HOME");
        const bool dataWasSet = qEnvironmentVariableIsSet("XDG_DATA_HOME");
        // Declared before the changes, so that a failed check restores them too, and after the
        // temporary folders, so that the process has left the workspace by the time it is deleted.
        // The flag keeps a variable that was unset apart from an empty one.
        const auto restore = qScopeGuard([&] {
            QDir::setCurrent(before);
            if (dataWasSet) qputenv("XDG_DATA_HOME", dataBefore);
            else qunsetenv("XDG_DATA_HOME");
        });
        qputenv("XDG_DATA_HOME", QFile::encodeName(dataInWorkspace ? ws.filePath(QStringLiteral(".local/share")) : data.path()));
        QVERIFY(QDir::setCurrent(ws.path()));
        McpServerConfig c;
        c.name = QStringLiteral("memory");
        c.command = QStringLiteral("npx");
        c.args = {QStringLiteral("-y"), QStringLiteral("@modelcontextprotocol/server-memory")};
        // npm reads variables with this prefix as settings. Offline, npx cannot fetch the package,
        // so the test needs no network.
        c.env = {{QStringLiteral("npm_config_offline"), QStringLiteral("true")}};
        McpManager m(qv::clock());
        test::run(m.connectServers({c}));
        // The server is closed before the marker is looked for, so the check comes after the
        // preset's run has been ended.
        test::run(m.disconnectAll());
        QVERIFY2(!QFile::exists(marker), qPrintable(m.status().value(QStringLiteral("memory"))));
    }

    void bareCommandIsFoundOnPath()
    {
        McpServerConfig c;
        c.name = "s";
        // The spaces around the command are cut off before the lookup. The program is then found
        // through the PATH of the config, set in the next line.
        c.command = "  fake_mcp_server ";
        c.env = {{"PATH", QStringLiteral(QV_TEST_BIN_DIR)}};
        McpManager m(qv::clock());
        test::run(m.connectServers({c}));
        QCOMPARE(m.status().value("s"), QStringLiteral("connected (11 tools)"));
    }

    // A bare command is looked for in PATH's absolute folders only: never in the
    // folder the client runs in, through a relative or empty entry or otherwise.
    void bareCommandIsNotFoundInTheWorkingFolder_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("current folder") << ".";
        QTest::newRow("empty entry") << ":/nonexistent";
        QTest::newRow("not on PATH at all") << "/nonexistent";
    }
    void bareCommandIsNotFoundInTheWorkingFolder()
    {
        QFETCH(QString, path);
        const QString before = QDir::currentPath();
        // The client runs in the very folder that holds the program, so a lookup that used the
        // current folder in some way would succeed and fail the test.
        QVERIFY(QDir::setCurrent(QStringLiteral(QV_TEST_BIN_DIR)));
        McpServerConfig c;
        c.name = "s";
        c.command = "fake_mcp_server";
        c.env = {{"PATH", path}};
        McpManager m(qv::clock());
        test::run(m.connectServers({c}));
        // Put back before the comparison, because a failed QCOMPARE returns from the slot and
        // would leave the later tests in this folder.
        QDir::setCurrent(before);
        QCOMPARE(m.status().value("s"), QStringLiteral("error: fake_mcp_server was not found on PATH"));
    }

    void skippedAndFailedConfigs()
    {
        // A server that is disabled or has a blank command is passed over without a status. One
        // whose program cannot be started does get a status, and it does not keep the good server
        // from connecting.
        McpServerConfig off = fake("off");
        off.enabled = false;
        McpServerConfig blank = fake("blank");
        blank.command = "   ";
        McpServerConfig missing = fake("missing");
        missing.command = "/nonexistent/qv-no-such-program";
        McpManager m(qv::clock());
        const QList<McpTool> tools = test::run(m.connectServers({off, blank, missing, fake("good")}));
        QCOMPARE(tools.size(), 11);
        QVERIFY(!m.status().contains("off"));
        QVERIFY(!m.status().contains("blank"));
        QVERIFY2(m.status().value("missing").startsWith("error: "), qPrintable(m.status().value("missing")));
        // "error: " is 7 characters long, so a longer status means that a reason follows it.
        QVERIFY(m.status().value("missing").size() > 7);
        QCOMPARE(m.status().value("good"), QStringLiteral("connected (11 tools)"));
        QCOMPARE(m.status().size(), 2);
    }

    void disablingAndReconnecting()
    {
        QTemporaryDir dir;
        McpManager m(qv::clock());
        McpServerConfig a = fake("a", {"--pid-file", dir.filePath("a")});
        test::run(m.connectServers({a, fake("b")}));
        const qint64 pidA = pidFrom(dir.filePath("a"));
        QVERIFY(pidA > 0);
        // The list given to connectServers is the whole set wanted from then on. A server that is
        // now disabled loses its status, its tools and its process.
        a.enabled = false;
        test::run(m.connectServers({a, fake("b")}));
        QVERIFY(!m.status().contains("a"));
        QCOMPARE(m.status().value("b"), QStringLiteral("connected (11 tools)"));
        QVERIFY(!m.handles("mcp_a_echo"));
        QVERIFY(m.handles("mcp_b_echo"));
        QVERIFY(processGone(pidA));
    }

    void closingKillsWhatTheServerStarted()
    {
        QTemporaryDir dir;
        McpManager m(qv::clock());
        test::run(m.connectServers({fake("s", {"--pid-file", dir.filePath("pid")})}));
        const qint64 server = pidFrom(dir.filePath("pid"));
        const qint64 child = callText(m, "mcp_s_spawn").toLongLong();
        QVERIFY(child > 0);
        // The child has to be running before the disconnect; otherwise finding it gone afterwards
        // would prove nothing.
        QVERIFY(QFile::exists(QStringLiteral("/proc/%1").arg(child)));
        test::run(m.disconnectAll());
        QVERIFY(m.connectionNames().isEmpty());
        QVERIFY(!m.handles("mcp_s_echo"));
        QVERIFY(processGone(server));
        QVERIFY(processGone(child));
    }

    void destroyingTheManagerKillsServers()
    {
        QTemporaryDir dir;
        qint64 server = 0, child = 0;
        {
            // The inner block ends the manager's life without a disconnectAll, so its destructor
            // alone has to end the server and what that started.
            McpManager m(qv::clock());
            test::run(m.connectServers({fake("s", {"--pid-file", dir.filePath("pid")})}));
            server = pidFrom(dir.filePath("pid"));
            child = callText(m, "mcp_s_spawn").toLongLong();
        }
        QVERIFY(processGone(server));
        QVERIFY(processGone(child));
    }

    void overlappingConnectsRunInTurn()
    {
        McpManager m(qv::clock());
        QList<McpTool> first, second;
        const QList<McpServerConfig> ones{fake("one")}, twos{fake("two")};
        auto one = [&]() -> QCoro::Task<void> { first = co_await m.connectServers(ones); };
        auto two = [&]() -> QCoro::Task<void> { second = co_await m.connectServers(twos); };
        auto both = [&]() -> QCoro::Task<void> {
            // The second connect is asked for while the first is still under way. Both callers get
            // the 11 tools of their own server, but the later set replaces the earlier, so just
            // "two" is left at the end.
            QCoro::Task<void> a = one();
            QCoro::Task<void> b = two();
            co_await std::move(a);
            co_await std::move(b);
        };
        test::run(both());
        QCOMPARE(first.size(), 11);
        QCOMPARE(second.size(), 11);
        QCOMPARE(m.connectionNames(), QStringList{"two"});
        QCOMPARE(m.status().keys(), QStringList{"two"});
    }
};

// Makes a main with a QCoreApplication, whose event loop the processes and coroutines need, and
// without a GUI. The moc output is included below because the class with Q_OBJECT is defined in a
// source file.
QTEST_GUILESS_MAIN(TestMcp)
#include "tst_mcp.moc"
