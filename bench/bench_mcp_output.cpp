// How long the event loop stalls while an MCP server writes awkward output (a
// 40 MiB line, a flood of standard output or of standard error): the longest gap
// between ticks of a 20 ms timer from the connection to the third answer, beside
// the same for a server that writes nothing awkward, measured in the same run
// (target: the longest stall under 2 s, and at most a few times the plain one's).
#include "platform/clock.h"
#include "support/coro_test.h"
#include "tools/mcp.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>

using namespace qv;

namespace {

// The longest gap between ticks of a 20 ms timer: the event loop's longest stall.
class LoopWatch {
public:
    LoopWatch()
    {
        m_last.start();
        QObject::connect(&m_timer, &QTimer::timeout, [this] { m_longest = std::max(m_longest, m_last.restart()); });
        m_timer.start(20);
    }
    qint64 longestStallMs() const { return std::max(m_longest, m_last.elapsed()); }

private:
    QTimer m_timer;
    QElapsedTimer m_last;
    qint64 m_longest = 0;
};

// Connects to the fake server started with the arguments and makes three calls;
// the longest stall meanwhile.
qint64 longestStall(const QStringList &args)
{
    McpServerConfig config;
    config.name = QStringLiteral("s");
    config.command = QStringLiteral(QV_TEST_BIN_DIR "/fake_mcp_server");
    config.args = args;
    LoopWatch watch;
    McpManager manager(qv::clock());
    test::run(manager.connectServers({config}));
    test::run(manager.call(QStringLiteral("mcp_s_echo"), QJsonObject{{QStringLiteral("n"), 7}}));
    test::run(manager.call(QStringLiteral("mcp_s_stderr"), QJsonObject{{QStringLiteral("kib"), 4096}}));
    test::run(manager.call(QStringLiteral("mcp_s_echo"), QJsonObject{{QStringLiteral("n"), 8}}));
    return watch.longestStallMs();
}

}  // namespace

class BenchMcpOutput : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void stalls_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("a 40 MiB line") << QStringList{QStringLiteral("--long-line"), QStringLiteral("40")};
        QTest::newRow("stdout flood") << QStringList{QStringLiteral("--stdout-flood"), QStringLiteral("20000")};
        QTest::newRow("stderr flood of 16 MiB") << QStringList{QStringLiteral("--stderr-flood"), QStringLiteral("16384")};
    }
    void stalls()
    {
        QFETCH(QStringList, args);
        const qint64 plain = std::max<qint64>(1, longestStall({}));
        const qint64 awkward = longestStall(args);
        std::printf("%s: longest stall %lld ms, plain server %lld ms, ratio %.1f (target: under 2000 ms)\n",
                    QTest::currentDataTag(), qlonglong(awkward), qlonglong(plain), double(awkward) / double(plain));
    }
};

QTEST_GUILESS_MAIN(BenchMcpOutput)
#include "bench_mcp_output.moc"
