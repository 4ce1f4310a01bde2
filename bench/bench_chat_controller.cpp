// The chat controller under a fast run: a conversation of 200 stored turns, then
// one run of 5,000 token events sent at full speed by the fake appliance. The
// same stream is read by a bare LoopRun first, then through the controller (its
// event intake and final handling, no views). Reports the events a second of
// both from the first event to the end, their ratio, and the longest time the
// event loop was held over the whole send (start of the turn included).

#include "core/stream.h"
#include "support/chat_harness.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

using namespace qv;
using namespace qv::test;

namespace {

QByteArray runBody(int tokens)
{
    QByteArray body = sseFrame("meta", "{'run_id':'r1'}");
    body.reserve(tokens * 40);
    for (int i = 0; i < tokens; ++i) body += "event: token\ndata: \"word" + QByteArray::number(i % 97) + " \"\n\n";
    body += sseFrame("final", "{'answer':'the whole answer','success':true,'run_id':'r1'}");
    return body;
}

// The longest gap between two ticks of a 1 ms timer.
struct HoldMeter {
    QElapsedTimer clock;
    QTimer beat;
    qint64 last = 0;
    qint64 longest = 0;
    void start()
    {
        beat.setTimerType(Qt::PreciseTimer);
        beat.setInterval(1);
        QObject::connect(&beat, &QTimer::timeout, [this] {
            const qint64 now = clock.nsecsElapsed();
            if (last > 0) longest = std::max(longest, now - last);
            last = now;
        });
        clock.start();
        beat.start();
    }
    void stop() { beat.stop(); }
};

}  // namespace

class BenchChatController : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fastRun()
    {
        const int tokens = qEnvironmentVariableIntValue("QV_BENCH_TOKENS") > 0 ? qEnvironmentVariableIntValue("QV_BENCH_TOKENS") : 5000;
        ChatHarness h;
        h.loggingHost = false;
        const QByteArray body = runBody(tokens);
        h.fake.on("POST", "/agent/loop/stream", {FakeAnswer::events(body)});

        // LoopRun alone.
        qint64 bareNs = 0;
        qint64 bareTurnNs = 0;
        int bareEvents = 0;
        {
            AgentLoopRequest request;
            request.message = QStringLiteral("go");
            QElapsedTimer turn;
            turn.start();
            QElapsedTimer t;
            auto *run = new LoopRun(request);
            onEachEvent(run, this, [&](const LoopEvent &) {
                if (bareEvents++ == 0) t.start();
            });
            QVERIFY(QTest::qWaitFor([&] { return run->isDone(); }, 120'000));
            bareNs = t.nsecsElapsed();
            bareTurnNs = turn.nsecsElapsed();
            delete run;
        }

        // Through the controller, after 200 stored turns.
        const Conversation chat = h.chats.newChat();
        for (int i = 0; i < 200; ++i) {
            h.chats.addMessageTo(chat.id, "user", QStringLiteral("question %1 about the code").arg(i));
            MessageAssurance a;
            a.runId = QStringLiteral("old-%1").arg(i);
            h.chats.addMessageTo(chat.id, "assistant", QStringLiteral("answer %1 ").arg(i).repeated(40), a);
        }
        auto page = h.page();
        QVERIFY(QTest::qWaitFor([&] { return page->featuresLoad()->isFinished(); }, 10'000));
        int redraws = 0;
        QElapsedTimer t;  // from the first event on, as for LoopRun alone
        connect(page.get(), &ChatController::runChanged, this, [&](const QString &id) {
            ++redraws;
            if (!t.isValid() && page->runFor(id) && !page->runFor(id)->events.isEmpty()) t.start();
        });
        HoldMeter hold;
        hold.start();
        page->setComposerText(QStringLiteral("go"));
        QElapsedTimer turn;
        turn.start();
        auto sent = launch(page->send());
        QVERIFY(QTest::qWaitFor([&] { return sent->done; }, 120'000));
        const qint64 pageNs = t.nsecsElapsed();
        const qint64 pageTurnNs = turn.nsecsElapsed();
        hold.stop();
        const int pageEvents = int(page->runFor(chat.id)->events.size());
        QCOMPARE(h.chats.byId(chat.id)->messages.size(), 402);

        const double bareRate = bareEvents / (bareNs / 1e9);
        const double pageRate = pageEvents / (pageNs / 1e9);
        qInfo().noquote() << QStringLiteral("LoopRun alone: %1 events in %2 ms, %3 events/s")
                                 .arg(bareEvents).arg(bareNs / 1e6, 0, 'f', 1).arg(bareRate, 0, 'f', 0);
        qInfo().noquote() << QStringLiteral("through the controller (200 stored turns): %1 events in %2 ms, %3 events/s, %4 redraw requests")
                                 .arg(pageEvents).arg(pageNs / 1e6, 0, 'f', 1).arg(pageRate, 0, 'f', 0).arg(redraws);
        qInfo().noquote() << QStringLiteral("ratio controller/LoopRun %1; longest event-loop hold %2 ms")
                                 .arg(pageRate / bareRate, 0, 'f', 2).arg(hold.longest / 1e6, 0, 'f', 2);
        // The rates above start their clocks at the first event each side sees (the
        // controller's at its first redraw request); the whole turn has one start.
        qInfo().noquote() << QStringLiteral("whole turn: LoopRun alone %1 ms from the request to its end; through the controller %2 ms from send to the stored answer; ratio %3")
                                 .arg(bareTurnNs / 1e6, 0, 'f', 1).arg(pageTurnNs / 1e6, 0, 'f', 1)
                                 .arg(double(bareTurnNs) / pageTurnNs, 0, 'f', 2);
    }
};

QTEST_GUILESS_MAIN(BenchChatController)
#include "bench_chat_controller.moc"
