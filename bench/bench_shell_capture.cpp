// Capture of 50 MB of shell output through run_shell: throughput beside a plain read
// of the same output (the same login shell and command, read by cat), peak memory
// and how far a 100 ms timer slips while the output streams in.
#include "support/coro_test.h"
#include "platform/shell_choice.h"
#include "tools/shell_tool.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/resource.h>

using namespace qv;

class BenchShellCapture : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void capture50MB()
    {
        constexpr qint64 bytes = 50ll * 1024 * 1024;
        QTemporaryDir ws;
        resetBashProbe();
        const QString command = QStringLiteral("head -c %1 /dev/zero | tr '\\0' 'x' | fold -w 99").arg(bytes);
        QJsonObject args{{QStringLiteral("command"), command}, {QStringLiteral("timeout"), 600}};

        // The reference, measured beside each capture: the same output read by cat.
        qint64 plainMs = 0;
        const auto plainRead = [&] {
            QElapsedTimer t;
            t.start();
            QProcess::execute(QStringLiteral("bash"), {QStringLiteral("-lc"), command + QStringLiteral(" | cat >/dev/null")});
            plainMs += t.elapsed();
        };

        // The timer measures the event loop's lateness while the capture runs.
        QElapsedTimer clock;
        qint64 last = 0, worstSlip = 0, ticks = 0;
        QTimer timer;
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(100);
        QObject::connect(&timer, &QTimer::timeout, &timer, [&] {
            const qint64 now = clock.elapsed();
            worstSlip = std::max(worstSlip, now - last - 100);
            last = now;
            ++ticks;
        });

        ToolExecResult result;
        qint64 ms = 0;
        constexpr int rounds = 3;
        for (int round = 0; round < rounds; ++round) {
            plainRead();
            clock.start();
            last = 0;
            timer.start();
            result = qv::test::run(runShell(args, ws.path(), ShellCallbacks{}));
            timer.stop();
            ms += clock.elapsed();
        }
        ms /= rounds;
        plainMs /= rounds;
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        const double mb = double(bytes) / (1024 * 1024);
        qInfo("captured %.0f MB in %lld ms: %.1f MB/s; plain read %lld ms: %.1f MB/s; ratio %.2f of the plain read; "
              "peak RSS %.1f MB; %lld timer ticks, worst slip %lld ms",
              mb, ms, mb * 1000.0 / double(std::max<qint64>(ms, 1)), plainMs,
              mb * 1000.0 / double(std::max<qint64>(plainMs, 1)), double(plainMs) / double(std::max<qint64>(ms, 1)),
              double(usage.ru_maxrss) / 1024.0, ticks, worstSlip);
        QVERIFY2(result.success, qPrintable(result.observation.left(200)));
        QVERIFY(result.observation.endsWith(QStringLiteral("\n…[truncated]")));
        QVERIFY2(worstSlip <= 50, qPrintable(QStringLiteral("the 100 ms timer slipped by %1 ms").arg(worstSlip)));
    }
};

QTEST_GUILESS_MAIN(BenchShellCapture)
#include "bench_shell_capture.moc"
