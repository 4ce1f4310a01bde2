// Saving and loading a large conversation history (200 conversations of 100
// messages, about 20 MB) through the settings-file preference store, and how long
// the event loop is held while a save is under way.

#include "state/chat_store.h"
#include "state/preference_store.h"
#include "support/coro_test.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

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

    // The longest gap between ticks of a 1 ms timer while `work` settles.
    static qint64 longestStall(ChatStore &store)
    {
        QElapsedTimer gap;
        qint64 longest = 0;
        QTimer ticker;
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            longest = std::max(longest, gap.restart());
        });
        gap.start();
        ticker.start();
        store.renameChat(store.chats().first().id, QStringLiteral("renamed"));
        test::run(store.settled());
        longest = std::max(longest, gap.elapsed());
        return longest;
    }

private Q_SLOTS:
    void saveAndLoad()
    {
        QTemporaryDir dir;
        SettingsPreferenceStore file(dir.filePath(QStringLiteral("prefs.ini")));
        setPreferences(&file);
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
            file.setString(QStringLiteral("qv_chats_v1::bench"), QString::fromUtf8(encoded));
            const qint64 writeMs = t.elapsed();
            const qint64 stall = longestStall(store);
            qInfo("history: %lld bytes of JSON, file %lld bytes", qint64(encoded.size()),
                  QFileInfo(dir.filePath(QStringLiteral("prefs.ini"))).size());
            qInfo("save: encoding %lld ms (worker thread), preference write %lld ms (event loop)", encodeMs, writeMs);
            qInfo("save: longest hold of the event loop during a save: %lld ms", stall);
        }
        QElapsedTimer t;
        t.start();
        SettingsPreferenceStore reread(dir.filePath(QStringLiteral("prefs.ini")));
        setPreferences(&reread);
        ChatStore loaded;
        test::run(loaded.loadFor(QStringLiteral("bench")));
        qInfo("load: %lld ms (file read and parse included) for %lld conversations", t.elapsed(),
              qint64(loaded.chats().size()));
        QCOMPARE(loaded.chats().size(), 200);
        QCOMPARE(loaded.chats().first().messages.size(), 100);
        setPreferences(nullptr);
    }
};

QTEST_GUILESS_MAIN(BenchChatHistory)
#include "bench_chat_history.moc"
