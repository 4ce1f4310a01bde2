// Saving and loading a large conversation history (200 conversations of 100
// messages, about 20 MB) through the history file of the account, and how long
// the event loop is held while a save or a load is under way.

#include "state/chat_store.h"
#include "state/history_storage.h"
#include "state/preference_store.h"
#include "support/coro_test.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <ctime>
#include <functional>

using namespace qv;

class BenchChatHistory : public QObject {
    Q_OBJECT
    static void fill(ChatStore &store)
    {
        const QString body = QString(900, QLatin1Char('x')) + QStringLiteral(" ✓ عربي\n");
        for (int c = 0; c < 200; ++c) {
            const QString id = store.newChat().id;
            for (int m = 0; m < 100; ++m)
                store.addMessageTo(id, m % 2 ? QStringLiteral("assistant") : QStringLiteral("user"),
                                   QStringLiteral("%1 %2 ").arg(c).arg(m) + body);
        }
    }

    static qint64 threadCpuUs()
    {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return qint64(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
    }

    struct Hold {
        qint64 longestMs = 0;
        qint64 cpuUs = 0;  // the event-loop thread's own CPU time within the longest gap
        qint64 totalMs = 0;
    };

    // Runs `start` (or a load) and then the event loop until the store settles: the longest gap
    // between ticks of a 1 ms timer (the longest hold of the event loop, including
    // the time `start` itself takes), this thread's CPU time within that gap (a gap
    // with little of it is time the system gave to other threads) and the total time.
    static Hold measure(const std::function<void()> &start, ChatStore &store, bool load)
    {
        QElapsedTimer gap;
        QElapsedTimer total;
        Hold hold;
        qint64 &longest = hold.longestMs;
        qint64 lastCpu = threadCpuUs();
        QTimer ticker;
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            const qint64 g = gap.restart();
            const qint64 cpu = threadCpuUs();
            if (g > longest) {
                longest = g;
                hold.cpuUs = cpu - lastCpu;
            }
            lastCpu = cpu;
        });
        ticker.start();
        total.start();
        gap.start();
        if (load) {
            test::run(store.loadFor(QStringLiteral("bench")));
        } else {
            start();
            test::run(store.settled());
        }
        if (gap.elapsed() > longest) {
            longest = gap.elapsed();
            hold.cpuUs = threadCpuUs() - lastCpu;
        }
        hold.totalMs = total.elapsed();
        return hold;
    }

private Q_SLOTS:
    void saveAndLoad()
    {
        QTemporaryDir dir;
        MemoryPreferenceStore prefs;
        setPreferences(&prefs);
        HistoryFolder folder(dir.filePath(QStringLiteral("Quorvane")));
        setHistoryStorage(&folder);
        {
            ChatStore store;
            test::run(store.loadFor(QStringLiteral("bench")));
            fill(store);
            test::run(store.settled());
            QElapsedTimer t;
            t.start();
            const QByteArray encoded = encodeConversations(store.chats());
            const qint64 encodeMs = t.elapsed();
            t.restart();
            folder.write(QStringLiteral("bench"), encoded);
            const qint64 writeMs = t.elapsed();
            qInfo("history: %lld bytes of JSON, file %lld bytes", qint64(encoded.size()),
                  QFileInfo(folder.fileFor(QStringLiteral("bench"))).size());
            qInfo("parts (measured apart): encoding %lld ms, file write with commit %lld ms", encodeMs, writeMs);
            for (int round = 0; round < 3; ++round) {
                const Hold h = measure(
                    [&] { store.renameChat(store.chats().first().id, QStringLiteral("renamed %1").arg(round)); }, store,
                    false);
                qInfo("save %d: longest hold of the event loop %lld ms (%lld us of it on this thread), save done after "
                      "%lld ms", round, h.longestMs, h.cpuUs, h.totalMs);
            }
        }
        QList<qint64> holds;
        {
            // Loading again into a store that holds the history: the old one is let go too.
            ChatStore again;
            test::run(again.loadFor(QStringLiteral("bench")));
            for (int round = 0; round < 7; ++round) {
                ChatStore fresh;
                ChatStore &loaded = round % 2 ? again : fresh;
                const Hold h = measure([] {}, loaded, true);
                qInfo("load %d (%s store): longest hold of the event loop %lld ms (%lld us of it on this thread), "
                      "%lld conversations after %lld ms", round, round % 2 ? "full" : "new", h.longestMs, h.cpuUs,
                      qint64(loaded.chats().size()), h.totalMs);
                QCOMPARE(loaded.chats().size(), 200);
                QCOMPARE(loaded.chats().first().messages.size(), 100);
                holds.append(h.longestMs);
            }
        }
        std::sort(holds.begin(), holds.end());
        qInfo("load: longest hold median %lld ms, at most %lld ms (target: no hold over 16 ms)", holds.at(holds.size() / 2),
              holds.last());
        setHistoryStorage(nullptr);
        setPreferences(nullptr);
    }
};

QTEST_GUILESS_MAIN(BenchChatHistory)
#include "bench_chat_history.moc"
