// A real MCP server from the npm registry (installed into tests/support/npm by
// scripts/install-npm-deps.sh), started with node.

#include "platform/clock.h"
#include "support/wait_bound.h"
#include "tools/mcp.h"

#include "support/coro_test.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace qv;
using qv::test::kWaitBoundMs;

// Drives the client through one whole session with a live server process, so the test needs node
// and the installed package at run time.
class TestMcpRealServer : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The stages build on each other: connect, inspect the handshake, list the tools, write, read
    // back, disconnect. A failed check returns from the method at once, so later stages can rely
    // on the earlier ones.
    void memoryServer()
    {
        const QString script = QFileInfo(QStringLiteral(QV_TEST_DATA_DIR
                                                        "/../support/npm/node_modules/@modelcontextprotocol/"
                                                        "server-memory/dist/index.js"))
                                   .absoluteFilePath();
        const QString node = QStandardPaths::findExecutable("node");
        // QSKIP leaves the method and reports the test as skipped, so a machine without the
        // prerequisites does not show a failure.
        if (node.isEmpty()) QSKIP("node is not installed (scripts/install-deps.sh installs it)");
        if (!QFileInfo::exists(script))
            QSKIP("@modelcontextprotocol/server-memory is not installed: run scripts/install-npm-deps.sh");

        QTemporaryDir dir;
        McpServerConfig c;
        c.name = "memory";
        c.command = "node";  // found on the launch PATH
        c.args = {script};
        // The graph is kept in a fresh temporary directory, so it starts empty and leaves nothing
        // behind. The directory is declared before the manager and is therefore removed after the
        // manager is destroyed.
        c.env = {{"MEMORY_FILE_PATH", dir.filePath("memory.jsonl")}};

        McpManager m(qv::clock());
        const QList<McpTool> tools = test::run(m.connectServers({c}));
        const QString status = m.status().value("memory");
        // The status text is also the failure message, so a failed start shows its own reason.
        QVERIFY2(status.startsWith("connected ("), qPrintable(status));

        const QJsonObject answered = m.initializeResult("memory");
        const QString version = answered.value("protocolVersion").toString();
        QVERIFY2(version == "2024-11-05",
                 qPrintable("the server no longer speaks protocol version 2024-11-05; it answered: "
                            + QString::fromUtf8(QJsonDocument(answered).toJson(QJsonDocument::Compact))));

        QStringList names;
        for (const McpTool &t : tools) names << t.qualifiedName;
        QVERIFY2(names.contains("mcp_memory_create_entities"), qPrintable(names.join(", ")));
        QVERIFY2(names.contains("mcp_memory_read_graph"), qPrintable(names.join(", ")));
        // Only one server is configured, so the count in its status must equal the size of the
        // whole list.
        QCOMPARE(status, QStringLiteral("connected (%1 tools)").arg(tools.size()));
        for (const McpTool &t : tools) QCOMPARE(t.inputSchema.value("type").toString(), QStringLiteral("object"));

        const QJsonObject entity{{"name", "Quorvane"}, {"entityType", "program"},
                                 {"observations", QJsonArray{"speaks MCP"}}};
        const QString created =
            test::run(m.call("mcp_memory_create_entities", {{"entities", QJsonArray{entity}}}));
        // A failed call is recognised by its text, which starts with ERROR.
        QVERIFY2(!created.startsWith("ERROR"), qPrintable(created));
        // Reading the graph in a second call shows that the entity really reached the server and
        // was kept.
        const QString graph = test::run(m.call("mcp_memory_read_graph", {}));
        QVERIFY2(graph.contains("Quorvane") && graph.contains("speaks MCP"), qPrintable(graph));

        // Taken while the connection is up, so the process can still be looked up after the
        // disconnect.
        const QList<qint64> pids = m.processIds();
        test::run(m.disconnectAll());
        QVERIFY(m.connectionNames().isEmpty());
        QVERIFY(!pids.isEmpty() && pids.first() > 0);
        // Gone, or a zombie left for its reaper.
        const auto gone = [pid = pids.first()] {
            // The state letter follows the process name, which is in parentheses and may itself
            // contain one, hence the search for the last. In "123 (node) Z 1" that is index 9, and
            // index 11 holds the Z. A file that cannot be opened counts as a process that is gone.
            QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
            if (!stat.open(QIODevice::ReadOnly)) return true;
            const QByteArray line = stat.readAll();
            return line.mid(line.lastIndexOf(')') + 2, 1) == "Z";
        };
        // Polled, because the process may take a moment to end after the disconnect returns.
        QTRY_VERIFY_WITH_TIMEOUT(gone(), kWaitBoundMs);
    }
};

QTEST_GUILESS_MAIN(TestMcpRealServer)
#include "tst_mcp_real_server.moc"
