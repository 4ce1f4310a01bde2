// Capture of 50 MB of shell output through run_shell: throughput beside a plain read
// of the same output (the same login shell and command, read by cat), medians of
// paired runs, and how far a 100 ms timer slips while the output streams in. The
// output comes from a generator (head | tr | fold) or from a file, where the
// plain read costs little and the capture's own cost shows. Then the peak memory
// of a 300 MB output, beside the peak before it (run alone for a clean figure:
// bench_shell_capture memory300MB). And the first capture in a process beside a
// later one in the same process and a plain read, in fresh processes of this
// program, rounds alternating (firstCapture). And what a start through runChild
// (the call's reaper, then the program) costs beside a plain start (startCost).
#include "support/coro_test.h"
#include "platform/process_tree.h"
#include "platform/shell_choice.h"
#include "tools/shell_tool.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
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

// One capture of `command` through run_shell, in ms.
qint64 captureMs(const QString &command, const QString &workDir)
{
    const QJsonObject args{{QStringLiteral("command"), command}, {QStringLiteral("timeout"), 600}};
    QElapsedTimer t;
    t.start();
    const ToolExecResult result = qv::test::run(runShell(args, workDir, ShellCallbacks{}));
    const qint64 ms = std::max<qint64>(t.elapsed(), 1);
    if (!result.success || !result.observation.endsWith(QStringLiteral("\n…[truncated]"))) return -1;
    return ms;
}

qint64 plainReadMs(const QString &command)
{
    QElapsedTimer t;
    t.start();
    QProcess::execute(QStringLiteral("bash"), {QStringLiteral("-lc"), command + QStringLiteral(" | cat >/dev/null")});
    return std::max<qint64>(t.elapsed(), 1);
}

// The child of firstCapture: the first capture of its process, then a later one;
// prints both.
int firstCaptureChild(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString command = qEnvironmentVariable("QV_BENCH_FIRST_CAPTURE");
    // A small command first: the shell's probe is not the large capture's cost.
    const QJsonObject small{{QStringLiteral("command"), QStringLiteral("echo warm")}, {QStringLiteral("timeout"), 60}};
    if (!qv::test::run(runShell(small, QDir::tempPath(), ShellCallbacks{})).success) return 1;
    const qint64 first = captureMs(command, QDir::tempPath());
    const qint64 later = captureMs(command, QDir::tempPath());
    std::printf("%lld %lld\n", first, later);
    return first > 0 && later > 0 ? 0 : 1;
}

double perMille(qint64 v) { return double(v) / 1000.0; }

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

    // The first 50 MiB capture of a process against a later one (target: at most
    // 1.5x) and against a plain read of the same output (target: the capture at
    // least 0.9x as fast), each round a fresh process, rounds alternating with
    // the plain read.
    void firstCapture()
    {
        constexpr qint64 bytes = 50ll * 1024 * 1024;
        QTemporaryDir ws;
        const QString file = ws.filePath(QStringLiteral("output.txt"));
        QProcess::execute(QStringLiteral("bash"), {QStringLiteral("-c"), generator(bytes) + QStringLiteral(" > ") + file});
        QVERIFY(QFile(file).size() > bytes);
        const QString command = QStringLiteral("cat ") + file;
        std::vector<qint64> firstToLater, plainToFirst, firsts, laters, plains;
        constexpr int rounds = 7;
        for (int round = 0; round < rounds; ++round) {
            const qint64 plain = plainReadMs(command);
            QProcess child;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("QV_BENCH_FIRST_CAPTURE"), command);
            child.setProcessEnvironment(env);
            child.start(QCoreApplication::applicationFilePath(), {});
            QVERIFY(child.waitForFinished(600'000));
            QCOMPARE(child.exitCode(), 0);
            const QList<QByteArray> figures = child.readAllStandardOutput().trimmed().split(' ');
            QCOMPARE(figures.size(), 2);
            const qint64 first = figures[0].toLongLong(), later = figures[1].toLongLong();
            firsts.push_back(first);
            laters.push_back(later);
            plains.push_back(plain);
            firstToLater.push_back(first * 1000 / later);
            plainToFirst.push_back(plain * 1000 / first);
        }
        const auto range = [](const std::vector<qint64> &v) {
            return std::pair{*std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end())};
        };
        const auto [fl0, fl1] = range(firstToLater);
        const auto [pf0, pf1] = range(plainToFirst);
        qInfo("first capture %lld ms, later %lld ms, plain read %lld ms (medians of %d rounds); "
              "first/later min %.2f / median %.2f / max %.2f (target <= 1.5); "
              "speed beside the plain read (plain ms / first ms) min %.2f / median %.2f / max %.2f (target >= 0.9)",
              median(firsts), median(laters), median(plains), rounds, perMille(fl0), perMille(median(firstToLater)),
              perMille(fl1), perMille(pf0), perMille(median(plainToFirst)), perMille(pf1));
    }

    // A start of `true` through runChild beside a plain start by QProcess, paired
    // runs: the difference is what the call's reaper costs (target: under 3 ms).
    void startCost()
    {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("true"));
        QVERIFY(!program.isEmpty());
        std::vector<qint64> calls, plains, extra;
        constexpr int rounds = 60;
        for (int round = 0; round < rounds; ++round) {
            QElapsedTimer t;
            t.start();
            ChildSpec spec;
            spec.program = program;
            const ChildOutcome outcome = qv::test::run(runChild(spec));
            const qint64 call = t.nsecsElapsed() / 1000;
            QCOMPARE(int(outcome.end), int(ChildOutcome::End::Exited));
            t.restart();
            QProcess plain;
            plain.start(program, {});
            QVERIFY(plain.waitForFinished(60'000));
            const qint64 alone = t.nsecsElapsed() / 1000;
            calls.push_back(call);
            plains.push_back(alone);
            extra.push_back(call - alone);
        }
        qInfo("a start through runChild %.2f ms, a plain start %.2f ms, the reaper's share %.2f ms "
              "(medians of %d paired runs, target under 3 ms)",
              perMille(median(calls)), perMille(median(plains)), perMille(median(extra)), rounds);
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

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet("QV_BENCH_FIRST_CAPTURE")) return firstCaptureChild(argc, argv);
    // Rounds of 50 MB captures outlast QtTest's five minutes on a busy machine.
    if (!qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT")) qputenv("QTEST_FUNCTION_TIMEOUT", "3600000");
    QCoreApplication app(argc, argv);
    BenchShellCapture bench;
    return QTest::qExec(&bench, argc, argv);
}
#include "bench_shell_capture.moc"
