// Settling a conversation after its run, and deleting it here and on the appliance.

#include "chat/chat_settle.h"
#include "state/chat_store.h"
#include "state/preference_store.h"
#include "support/coro_test.h"
#include "support/virtual_clock.h"

#include <QTest>

using namespace qv;

// Drives the functions that close a conversation directly against a ChatStore, with no controller
// and no server. Both store tests install a MemoryPreferenceStore, start the virtual clock, load
// the store for a user, act, and run settled() while the preferences are still installed. The
// inner braces destroy the store before setPreferences(nullptr), so it never outlives the
// preferences it was loaded with. The remaining test is a plain table over the possible ride-out
// views.
class TstChatSettle : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void givenUpRuns_data()
    {
        QTest::addColumn<int>("view");  // 0 lost, 1 timeout, 2 elsewhere, 3 offer, 4 waiting
        QTest::addColumn<bool>("given");
        QTest::newRow("lost") << 0 << true;
        QTest::newRow("has not come back") << 1 << true;
        QTest::newRow("goes on in another window") << 2 << false;
        QTest::newRow("an offer to follow it again") << 3 << false;
        QTest::newRow("still waiting") << 4 << false;
    }
    void givenUpRuns()
    {
        QFETCH(int, view);
        QFETCH(bool, given);
        // The view column is an index into this array, so both must keep the same order. Row 2
        // picks an ended ride-out that still does not count as given up.
        const RideOutView views[] = {RideOutEnded{GiveUp::lost}, RideOutEnded{GiveUp::timeout},
                                     RideOutEnded{GiveUp::elsewhere}, RideOutOffer{QStringLiteral("r1")}, RideOutWaiting{}};
        QCOMPARE(givenUp(views[view]), given);
    }

    void settling()
    {
        MemoryPreferenceStore prefs;
        setPreferences(&prefs);
        test::ScopedVirtualClock vc;
        {
            ChatStore store;
            test::run(store.loadFor("u1"));
            const QString id = store.newChat().id;

            // With the last argument true nothing is written, neither message nor status, even
            // though an error id is passed.
            settleWithoutAnswer(store, id, "gone", QString("e-1"), true);
            QVERIFY(store.byId(id)->messages.isEmpty());
            QCOMPARE(store.byId(id)->status, std::nullopt);

            settleWithoutAnswer(store, id, "The run ended unexpectedly.", std::nullopt, false);
            // An error id goes below the text after a blank line, in backticks; the call before it
            // has none and stores the text alone.
            settleWithoutAnswer(store, id, "boom", QString("e-7"), false);
            const auto messages = store.byId(id)->messages;
            QCOMPARE(messages.size(), 2);
            QCOMPARE(messages[0].content, QString("⚠️ The run ended unexpectedly."));
            QCOMPARE(messages[0].notice, true);
            QCOMPARE(messages[0].role, QString("assistant"));
            QCOMPARE(messages[1].content, QString("⚠️ boom\n\n`e-7`"));
            QCOMPARE(store.byId(id)->status, std::optional<QString>("error"));

            const QString other = store.newChat().id;
            // The third argument decides whether anything is settled: false returns false and
            // leaves the status unset.
            QCOMPARE(settleRideOutWithoutAnswer(store, other, false), false);
            QCOMPARE(store.byId(other)->status, std::nullopt);
            QCOMPARE(settleRideOutWithoutAnswer(store, other, true), true);
            QCOMPARE(store.byId(other)->status, std::optional<QString>("done"));
            // A run given up on is no finished one.
            QCOMPARE(settleRideOutWithoutAnswer(store, other, true, true), true);
            QCOMPARE(store.byId(other)->status, std::optional<QString>("error"));
            test::run(store.settled());
        }
        setPreferences(nullptr);
    }

    void deleteEverywhere()
    {
        MemoryPreferenceStore prefs;
        setPreferences(&prefs);
        test::ScopedVirtualClock vc;
        {
            ChatStore store;
            test::run(store.loadFor("u1"));
            const QString held = store.newChat().id;
            const QString free = store.newChat().id;
            const QString failing = store.newChat().id;
            // Only the held conversation reports a run at work, which is what blocks its deletion
            // below.
            store.runProbe = std::make_shared<const std::function<bool(const QString &)>>(
                [held](const QString &id) { return id == held; });

            QStringList asked;
            bool throwIt = false;
            // The id is taken by value so that it lives in the coroutine frame; asked and throwIt
            // are references, read at each call.
            RemoteChatDelete remote = [&](QString id) -> QCoro::Task<void> {
                asked.append(id);
                if (throwIt) throw std::runtime_error("appliance away");
                co_return;
            };

            // The refusal comes before either side is touched: the chat stays and the remote is
            // not asked.
            QCOMPARE(deleteChatEverywhere(store, held, remote), false);
            QVERIFY(store.byId(held).has_value());
            QVERIFY(asked.isEmpty());

            QCOMPARE(deleteChatEverywhere(store, free, remote), true);
            QVERIFY(!store.byId(free).has_value());
            QCOMPARE(asked, QStringList{free});

            throwIt = true;
            // A failing remote neither reaches the caller nor keeps the chat here.
            QCOMPARE(deleteChatEverywhere(store, failing, remote), true);
            QVERIFY(!store.byId(failing).has_value());
            test::run(store.settled());
        }
        setPreferences(nullptr);
    }
};

QTEST_GUILESS_MAIN(TstChatSettle)
#include "tst_chat_settle.moc"
