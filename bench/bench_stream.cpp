// Stream intake on loopback: events per second through LoopRun against a raw
// read of the same bytes with QNetworkAccessManager. Run: build/bench/bench_stream
#include "core/api_client.h"
#include "core/stream.h"
#include "support/coro_test.h"
#include "support/fake_appliance.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

using namespace qv;
using namespace qv::test;

// Serves one prepared body of identical token frames from a loopback server, first to a plain
// network read and then to LoopRun, and times each. The raw read goes first and gives the rate
// that LoopRun's is divided by. Exit code 1 means the server did not start, 3 a timeout.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    constexpr int kFrames = 100000;
    QByteArray body;
    const QByteArray frame =
        "event: token\ndata: {\"text\":\"a piece of the answer being streamed\",\"seq\":12345,\"run\":\"r-0001\",\"pad\":\"xxxxxxxxxxxx\"}\n\n";
    for (int i = 0; i < kFrames; ++i) body += frame;
    FakeAppliance fake;
    if (!fake.start()) return 1;
    fake.on("POST", "/agent/loop/stream", {FakeAnswer::events(body, 64 * 1024)});
    setBackendBase(fake.baseUrl());

    QElapsedTimer t;
    t.start();
    const HttpAnswer raw = run(exchange(sharedNetwork(), "POST", applianceRequest("/agent/loop/stream"), QByteArray("{}")));
    const double rawMs = double(t.elapsed());

    AgentLoopRequest r;
    r.clientTurnId = "ct-0";
    // Restarted before LoopRun is constructed, so its setup counts towards the measured time.
    t.restart();
    auto *loop = new LoopRun(r);
    int events = 0;
    bool closed = false;
    QObject::connect(loop, &LoopRun::event, loop, [&events](const LoopEvent &) { ++events; });
    QObject::connect(loop, &LoopRun::eventsClosed, loop, [&closed] { closed = true; });
    if (!QTest::qWaitFor([&] { return closed; }, 120000)) return 3;
    const double runMs = double(t.elapsed());
    // Milliseconds become seconds first: 100000 frames in 500 ms give 200000 frames/s.
    const double rawRate = kFrames / (rawMs / 1000.0);
    const double runRate = events / (runMs / 1000.0);
    qInfo("raw read: %lld bytes in %.0f ms (%.0f frames/s)", qint64(raw.body.size()), rawMs, rawRate);
    qInfo("LoopRun: %d events in %.0f ms (%.0f events/s), ratio %.2f", events, runMs, runRate, runRate / rawRate);
    delete loop;
    // A count other than kFrames, lost or surplus, exits with 2 after the figures are printed.
    return events == kFrames ? 0 : 2;
}
