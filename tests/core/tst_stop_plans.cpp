#include "core/stop_plans.h"
#include "state/chat_store.h"
#include "state/preference_store.h"
#include "support/coro_test.h"
#include "support/virtual_clock.h"

#include <QTest>

using namespace qv;

Q_DECLARE_METATYPE(qv::SendRoute)

class TstStopPlans : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void plans()
    {
        QCOMPARE(stopPlan(true, QString("r1")), (StopPlan{std::nullopt, true}));
        QCOMPARE(stopPlan(false, QString("r1")), (StopPlan{QString("r1"), false}));
        QVERIFY(stopPlan(false, QString()).nothingToStop());
        QVERIFY(stopPlan(false, std::nullopt).nothingToStop());
    }

    void routes_data()
    {
        QTest::addColumn<bool>("working");
        QTest::addColumn<bool>("pending");
        QTest::addColumn<bool>("attachments");
        QTest::addColumn<bool>("queued");
        QTest::addColumn<SendRoute>("route");
        for (bool pending : {false, true}) {
            const char *p = pending ? " pending" : "";
            QTest::addRow("working, attachments, queued%s", p) << true << pending << true << true << SendRoute::refuseQueueFull;
            QTest::addRow("working, attachments, free%s", p) << true << pending << true << false << SendRoute::waitWithAttachments;
            QTest::addRow("working, text, queued%s", p) << true << pending << false << true << SendRoute::inject;
            QTest::addRow("working, text, free%s", p) << true << pending << false << false << SendRoute::inject;
        }
        for (bool att : {false, true}) {
            const char *a = att ? " attachments" : "";
            QTest::addRow("idle pending queued%s", a) << false << true << att << true << SendRoute::refuseQueueFull;
            QTest::addRow("idle pending free%s", a) << false << true << att << false << SendRoute::start;
            QTest::addRow("idle queued%s", a) << false << false << att << true << SendRoute::start;
            QTest::addRow("idle free%s", a) << false << false << att << false << SendRoute::start;
        }
    }
    void routes()
    {
        QFETCH(bool, working);
        QFETCH(bool, pending);
        QFETCH(bool, attachments);
        QFETCH(bool, queued);
        QFETCH(SendRoute, route);
        QCOMPARE(sendRoute({working, pending, attachments, queued}), route);
    }

    void attachmentsAndQueuedTurn()
    {
        QCOMPARE(countsAsAttachments(2, 0, false), false);
        QCOMPARE(countsAsAttachments(2, 0, true), true);
        QCOMPARE(countsAsAttachments(0, 1, false), true);
        QCOMPARE(countsAsAttachments(0, 0, true), false);
        const QueuedTurn t("c1", "text", {"a.png", "b.png"}, {QJsonObject{{"name", "d"}}});
        QCOMPARE(t.attached(), 3);
        QCOMPARE(QueuedTurn("c1", "x").attached(), 0);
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

            settleWithoutAnswer(store, id, "gone", QString("e-1"), true);
            QVERIFY(store.byId(id)->messages.isEmpty());
            QCOMPARE(store.byId(id)->status, std::nullopt);

            settleWithoutAnswer(store, id, "The run ended unexpectedly.", std::nullopt, false);
            settleWithoutAnswer(store, id, "boom", QString("e-7"), false);
            const auto messages = store.byId(id)->messages;
            QCOMPARE(messages.size(), 2);
            QCOMPARE(messages[0].content, QString("⚠️ The run ended unexpectedly."));
            QCOMPARE(messages[0].notice, true);
            QCOMPARE(messages[0].role, QString("assistant"));
            QCOMPARE(messages[1].content, QString("⚠️ boom\n\n`e-7`"));
            QCOMPARE(store.byId(id)->status, std::optional<QString>("error"));

            const QString other = store.newChat().id;
            QCOMPARE(settleRideOutWithoutAnswer(store, other, false), false);
            QCOMPARE(store.byId(other)->status, std::nullopt);
            QCOMPARE(settleRideOutWithoutAnswer(store, other, true), true);
            QCOMPARE(store.byId(other)->status, std::optional<QString>("done"));
            test::run(store.settled());
        }
        setPreferences(nullptr);
    }
};

QTEST_GUILESS_MAIN(TstStopPlans)
#include "tst_stop_plans.moc"
