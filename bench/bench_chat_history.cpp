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

    // Runs `start` (or a load) and then the event loop until the store settles: the longest gap
    // between ticks of a 1 ms timer (the longest hold of the event loop, including
    // the time `start` itself takes) and the total time.
    static std::pair<qint64, qint64> measure(const std::function<void()> &start, ChatStore &store, bool load)
    {
        QElapsedTimer gap;
        QElapsedTimer total;
        qint64 longest = 0;
        QTimer ticker;
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, [&] { longest = std::max(longest, gap.restart()); });
        ticker.start();
        total.start();
        gap.start();
        if (load) {
            test::run(store.loadFor(QStringLiteral("bench")));
        } else {
            start();
            test::run(store.settled());
        }
        longest = std::max(longest, gap.elapsed());
        return {longest, total.elapsed()};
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
                const auto [hold, total] = measure(
                    [&] { store.renameChat(store.chats().first().id, QStringLiteral("renamed %1").arg(round)); }, store,
                    false);
                qInfo("save %d: longest hold of the event loop %lld ms, save done after %lld ms", round, hold, total);
            }
        }
        for (int round = 0; round < 3; ++round) {
            ChatStore loaded;
            const auto [hold, total] = measure([] {}, loaded, true);
            qInfo("load %d: longest hold of the event loop %lld ms, %lld conversations after %lld ms", round, hold,
                  qint64(loaded.chats().size()), total);
            QCOMPARE(loaded.chats().size(), 200);
            QCOMPARE(loaded.chats().first().messages.size(), 100);
        }
        setHistoryStorage(nullptr);
        setPreferences(nullptr);
    }
};

QTEST_GUILESS_MAIN(BenchChatHistory)
#include "bench_chat_history.moc"
