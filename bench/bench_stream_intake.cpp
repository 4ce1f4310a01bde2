// Stream intake on loopback: events per second through LoopRun, with every
// event's data read as a view reads it, against a raw read of the same bytes
// with QNetworkAccessManager and against a plain single-thread split and parse
// of the same frames (the raw read's bytes cut at "\n\n", each frame's data
// parsed as JSON), in alternating rounds (target: at least 1.0x the split and
// parse). Also the longest the event loop was held while LoopRun took the
// stream in (a 1 ms timer's worst lateness).
// Run: build/bench/bench_stream_intake [rounds]
//
// The fake appliance answers from a thread of its own, as the appliance answers
// from another machine: its sending is not taken from the event loop whose
// intake is measured (QV_BENCH_SERVER_ON_LOOP=1 puts it on that loop, as the
// first versions of this benchmark did).
//
// Both reads are driven by a plain event loop. (QTest::qWaitFor must not drive
// them: it sleeps 10 ms between its passes over the events, which paces a
// stream to one chunk per pass and measures the sleeps, not the intake.)
#include "core/api_client.h"
#include "core/stream.h"
#include "support/coro_test.h"
#include "support/fake_appliance.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <ctime>

using namespace qv;
using namespace qv::test;

namespace {

constexpr int kFrames = 100000;

struct Round {
    double rawMs = 0;
    double runMs = 0;
    int events = 0;
    qint64 rawBytes = 0;
    double rawCpuMs = 0;      // of the event-loop thread
    double runCpuMs = 0;      // of the event-loop thread
    double runAllCpuMs = 0;   // of the whole process (the frames are read on worker threads)
    double parseMs = 0;       // the single-thread split and parse of the raw read's bytes
    double worstHoldMs = 0;   // the event loop's longest hold during LoopRun's intake
};

// Cuts the body at "\n\n" and parses each frame's data line as JSON, on this thread.
int splitAndParse(const QByteArray &body, qint64 &checksum)
{
    int frames = 0;
    qsizetype from = 0;
    for (;;) {
        const qsizetype end = body.indexOf("\n\n", from);
        if (end < 0) break;
        const QByteArrayView frame(body.constData() + from, end - from);
        from = end + 2;
        const qsizetype data = frame.indexOf("data: ");
        if (data < 0) continue;
        const qsizetype lineEnd = frame.indexOf('\n', data);
        const QByteArrayView text = frame.sliced(data + 6, (lineEnd < 0 ? frame.size() : lineEnd) - data - 6);
        const QJsonDocument doc = QJsonDocument::fromJson(text.toByteArray());
        checksum += doc.object().value(QLatin1String("seq")).toInteger();
        ++frames;
    }
    return frames;
}

double cpuMs(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

Round measure()
{
    Round round;
    QElapsedTimer t;
    double cpu = cpuMs(CLOCK_THREAD_CPUTIME_ID);
    t.start();
    const HttpAnswer raw = run(exchange(sharedNetwork(), "POST", applianceRequest("/agent/loop/stream"), QByteArray("{}")));
    round.rawMs = double(t.nsecsElapsed()) / 1e6;
    round.rawCpuMs = cpuMs(CLOCK_THREAD_CPUTIME_ID) - cpu;
    round.rawBytes = raw.body.size();
    qint64 checksum = 0;
    t.restart();
    const int parsed = splitAndParse(raw.body, checksum);
    round.parseMs = double(t.nsecsElapsed()) / 1e6;
    if (parsed != kFrames || checksum != qint64(kFrames) * 12345) qFatal("the reference read %d frames", parsed);

    AgentLoopRequest r;
    r.clientTurnId = "ct-0";
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    limit.start(120000);
    cpu = cpuMs(CLOCK_THREAD_CPUTIME_ID);
    const double allCpu = cpuMs(CLOCK_PROCESS_CPUTIME_ID);
    t.restart();
    auto *stream = new LoopRun(r);
    int &events = round.events;
    qint64 seqs = 0;
    // Handed on one event at a time, as the chat page takes them, every event's data read.
    onEachEvent(stream, stream, [&events, &seqs](const LoopEvent &e) {
        events += e.kind() == LoopKind::token ? 1 : 0;
        seqs += e.data().toObject().value(QLatin1String("seq")).toInteger();
    });
    QObject::connect(stream, &LoopRun::eventsClosed, &loop, &QEventLoop::quit);
    QElapsedTimer beat;
    QTimer holds;
    holds.setTimerType(Qt::PreciseTimer);
    holds.setInterval(1);
    double last = 0;
    QObject::connect(&holds, &QTimer::timeout, &holds, [&] {
        const double now = double(beat.nsecsElapsed()) / 1e6;
        round.worstHoldMs = std::max(round.worstHoldMs, now - last - 1);
        last = now;
    });
    beat.start();
    holds.start();
    loop.exec();
    holds.stop();
    if (seqs != qint64(round.events) * 12345) qFatal("the events' data did not read back");
    round.runMs = double(t.nsecsElapsed()) / 1e6;
    round.runCpuMs = cpuMs(CLOCK_THREAD_CPUTIME_ID) - cpu;
    round.runAllCpuMs = cpuMs(CLOCK_PROCESS_CPUTIME_ID) - allCpu;
    delete stream;
    return round;
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 5;
    QByteArray body;
    const QByteArray frame =
        "event: token\ndata: {\"text\":\"a piece of the answer being streamed\",\"seq\":12345,\"run\":\"r-0001\",\"pad\":\"xxxxxxxxxxxx\"}\n\n";
    for (int i = 0; i < kFrames; ++i) body += frame;
    auto *fake = new FakeAppliance;
    if (!fake->start()) return 1;
    fake->on("POST", "/agent/loop/stream", {FakeAnswer::events(body, 64 * 1024)});
    setBackendBase(fake->baseUrl());
    QThread serverThread;
    if (!qEnvironmentVariableIsSet("QV_BENCH_SERVER_ON_LOOP")) {
        fake->moveToThread(&serverThread);
        serverThread.start();
    }

    // One exchange of each first, not counted: the first read in a process pays
    // for the network stack's start and the heap's first growth.
    (void)measure();
    bool allSeen = true;
    QList<double> ratios, parseRatios, readParseRatios, worstHolds;
    for (int i = 0; i < rounds; ++i) {
        const Round m = measure();
        const double rawRate = kFrames / (m.rawMs / 1000.0);
        const double runRate = m.events / (m.runMs / 1000.0);
        const double parseRate = kFrames / (m.parseMs / 1000.0);
        const double readParseRate = kFrames / ((m.rawMs + m.parseMs) / 1000.0);
        ratios.append(runRate / rawRate);
        parseRatios.append(runRate / parseRate);
        readParseRatios.append(runRate / readParseRate);
        worstHolds.append(m.worstHoldMs);
        qInfo("round %d: raw read %lld bytes in %.0f ms (%.0f frames/s); split and parse %.0f ms (%.0f frames/s); "
              "LoopRun %d events in %.0f ms (%.0f events/s); ratio to the raw read %.2f, to the split and parse %.2f, "
              "to the raw read with split and parse %.2f; worst event-loop hold %.1f ms; "
              "event-loop CPU raw %.0f ms, LoopRun %.0f ms (process %.0f ms)",
              i + 1, m.rawBytes, m.rawMs, rawRate, m.parseMs, parseRate, m.events, m.runMs, runRate, runRate / rawRate,
              runRate / parseRate, runRate / readParseRate, m.worstHoldMs, m.rawCpuMs, m.runCpuMs, m.runAllCpuMs);
        allSeen = allSeen && m.events == kFrames;
    }
    const auto summary = [](QList<double> v) {
        std::sort(v.begin(), v.end());
        return QStringLiteral("min %1 / median %2 / max %3").arg(v.first(), 0, 'f', 2).arg(v.at(v.size() / 2), 0, 'f', 2).arg(v.last(), 0, 'f', 2);
    };
    qInfo("LoopRun beside the raw read: %s", qPrintable(summary(ratios)));
    qInfo("LoopRun beside the single-thread split and parse: %s (target: at least 1.0)", qPrintable(summary(parseRatios)));
    qInfo("LoopRun beside the raw read plus the split and parse: %s", qPrintable(summary(readParseRatios)));
    qInfo("worst event-loop hold (ms): %s", qPrintable(summary(worstHolds)));
    if (serverThread.isRunning()) {
        QMetaObject::invokeMethod(fake, [fake] { delete fake; }, Qt::BlockingQueuedConnection);
        serverThread.quit();
        serverThread.wait();
    } else {
        delete fake;
    }
    return allSeen ? 0 : 2;
}
