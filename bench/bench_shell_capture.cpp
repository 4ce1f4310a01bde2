// Capture of 50 MB of shell output through run_shell: throughput beside a plain read
// of the same output (the same login shell and command, read by cat), medians of
// paired runs, and how far a 100 ms timer slips while the output streams in. The
// output comes from a generator (head | tr | fold) or from a file, where the
// plain read costs little and the capture's own cost shows. Then the peak memory
// of a 300 MB output, beside the peak before it (run alone for a clean figure:
// bench_shell_capture memory300MB).
#include "support/coro_test.h"
#include "platform/shell_choice.h"
#include "tools/shell_tool.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <vector>

#include <sys/resource.h>

using namespace qv;

namespace {

constexpr qint64 kLine = 99;

// The generator of `bytes` of lines of x.
QString generator(qint64 bytes)
{
    return QStringLiteral("head -c %1 /dev/zero | tr '\\0' 'x' | fold -w %2").arg(bytes).arg(kLine);
}

qint64 median(std::vector<qint64> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// CPU time of this process (its children not counted), in ms.
qint64 ownCpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (qint64(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

double peakRssMb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

}  // namespace

class BenchShellCapture : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void capture50MB_data()
    {
        QTest::addColumn<bool>("fromFile");
        QTest::newRow("generator") << false;
        QTest::newRow("file") << true;
    }

    void capture50MB()
    {
        QFETCH(bool, fromFile);
        constexpr qint64 bytes = 50ll * 1024 * 1024;
        QTemporaryDir ws;
        resetBashProbe();
        QString command = generator(bytes);
        if (fromFile) {
            const QString file = ws.filePath(QStringLiteral("output.txt"));
            QProcess::execute(QStringLiteral("bash"), {QStringLiteral("-c"), command + QStringLiteral(" > ") + file});
            QVERIFY(QFile(file).size() > bytes);
            command = QStringLiteral("cat ") + file;
        }
        QJsonObject args{{QStringLiteral("command"), command}, {QStringLiteral("timeout"), 600}};

        // The reference, measured beside each capture: the same output read by cat.
        const auto plainRead = [&] {
            QElapsedTimer t;
            t.start();
            QProcess::execute(QStringLiteral("bash"), {QStringLiteral("-lc"), command + QStringLiteral(" | cat >/dev/null")});
            return t.elapsed();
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

        // What the login shell's start costs both sides.
        std::vector<qint64> starts;
        for (int i = 0; i < 3; ++i) {
            QElapsedTimer t;
            t.start();
            QProcess::execute(QStringLiteral("bash"), {QStringLiteral("-lc"), QStringLiteral("true")});
            starts.push_back(t.elapsed());
        }

        ToolExecResult result;
        std::vector<qint64> captures, plains, ratios, cpus;
        constexpr int rounds = 5;
        for (int round = 0; round < rounds; ++round) {
            const qint64 plain = plainRead();
            clock.start();
            last = 0;
            timer.start();
            const qint64 cpuBefore = ownCpuMs();
            result = qv::test::run(runShell(args, ws.path(), ShellCallbacks{}));
            cpus.push_back(ownCpuMs() - cpuBefore);
            timer.stop();
            const qint64 ms = std::max<qint64>(clock.elapsed(), 1);
            captures.push_back(ms);
            plains.push_back(plain);
            ratios.push_back(plain * 1000 / ms);  // per mille, paired
        }
        const qint64 ms = std::max<qint64>(median(captures), 1);
        const qint64 plainMs = std::max<qint64>(median(plains), 1);
        const double mb = double(bytes) / (1024 * 1024);
        qInfo("%s: captured %.0f MB in %lld ms (median of %d): %.1f MB/s; plain read %lld ms: %.1f MB/s; "
              "ratio %.2f of the plain read (median of the paired ratios; range %.2f-%.2f); peak RSS %.1f MB; "
              "%lld timer ticks, worst slip %lld ms; the client's own CPU %lld ms a capture; the login shell starts in %lld ms",
              fromFile ? "file" : "generator", mb, ms, rounds, mb * 1000.0 / double(ms), plainMs,
              mb * 1000.0 / double(plainMs), double(median(ratios)) / 1000.0,
              double(*std::min_element(ratios.begin(), ratios.end())) / 1000.0,
              double(*std::max_element(ratios.begin(), ratios.end())) / 1000.0, peakRssMb(), ticks, worstSlip,
              median(cpus), median(starts));
        QVERIFY2(result.success, qPrintable(result.observation.left(200)));
        QVERIFY(result.observation.endsWith(QStringLiteral("\n…[truncated]")));
        QVERIFY2(worstSlip <= 50, qPrintable(QStringLiteral("the 100 ms timer slipped by %1 ms").arg(worstSlip)));
    }

    // 300 MB of output: the peak memory stays a few MB above where it was.
    void memory300MB()
    {
        constexpr qint64 bytes = 300ll * 1000 * 1000;
        QTemporaryDir ws;
        resetBashProbe();
        const double before = peakRssMb();
        QElapsedTimer t;
        t.start();
        const QJsonObject args{{QStringLiteral("command"), generator(bytes)}, {QStringLiteral("timeout"), 600}};
        const ToolExecResult result = qv::test::run(runShell(args, ws.path(), ShellCallbacks{}));
        const double after = peakRssMb();
        qInfo("300 MB of output in %lld ms: peak RSS %.1f MB before, %.1f MB after (grew %.1f MB); answer %lld characters",
              t.elapsed(), before, after, after - before, qint64(result.observation.size()));
        QVERIFY2(result.success, qPrintable(result.observation.left(200)));
        QVERIFY(result.observation.endsWith(QStringLiteral("\n…[truncated]")));
        QVERIFY2(after - before < 16, "the peak memory grew by more than 16 MB");
    }
};

QTEST_GUILESS_MAIN(BenchShellCapture)
#include "bench_shell_capture.moc"
