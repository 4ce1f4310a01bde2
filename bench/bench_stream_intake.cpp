// Stream intake on loopback: events per second through LoopRun against a raw
// read of the same bytes with QNetworkAccessManager in the same run.
// Run: build/bench/bench_stream_intake [rounds]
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
};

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
    // Handed on one event at a time, as the chat page takes them.
    onEachEvent(stream, stream, [&events](const LoopEvent &e) { events += e.kind() == LoopKind::token ? 1 : 0; });
    QObject::connect(stream, &LoopRun::eventsClosed, &loop, &QEventLoop::quit);
    loop.exec();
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
    FakeAppliance fake;
    if (!fake.start()) return 1;
    fake.on("POST", "/agent/loop/stream", {FakeAnswer::events(body, 64 * 1024)});
    setBackendBase(fake.baseUrl());

    // One exchange of each first, not counted: the first read in a process pays
    // for the network stack's start and the heap's first growth.
    (void)measure();
    bool allSeen = true;
    QList<double> ratios;
    for (int i = 0; i < rounds; ++i) {
        const Round m = measure();
        const double rawRate = kFrames / (m.rawMs / 1000.0);
        const double runRate = m.events / (m.runMs / 1000.0);
        ratios.append(runRate / rawRate);
        qInfo("round %d: raw read %lld bytes in %.0f ms (%.0f frames/s); LoopRun %d events in %.0f ms (%.0f events/s); "
              "ratio %.2f; event-loop CPU raw %.0f ms, LoopRun %.0f ms (process %.0f ms)",
              i + 1, m.rawBytes, m.rawMs, rawRate, m.events, m.runMs, runRate, runRate / rawRate, m.rawCpuMs, m.runCpuMs,
              m.runAllCpuMs);
        allSeen = allSeen && m.events == kFrames;
    }
    std::sort(ratios.begin(), ratios.end());
    qInfo("median ratio %.2f (target: at least 0.5)", ratios.at(ratios.size() / 2));
    return allSeen ? 0 : 2;
}
