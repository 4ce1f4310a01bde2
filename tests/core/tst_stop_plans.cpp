/*
 * Checks decision functions that work on plain values, with no network or running event loop
 * involved: what a stop has to do, which route a message takes, and how attachments are counted.
 * The route test is table-driven: its data function fills rows, and Qt Test runs the test function
 * once per row. Its 16 rows cover each combination of the four flags.
 */
#include "core/stop_plans.h"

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
        // Each row is built for both values of pending, which shows that pending does not change
        // the route while working is true.
        for (bool pending : {false, true}) {
            const char *p = pending ? " pending" : "";
            QTest::addRow("working, attachments, queued%s", p) << true << pending << true << true << SendRoute::refuseQueueFull;
            QTest::addRow("working, attachments, free%s", p) << true << pending << true << false << SendRoute::waitWithAttachments;
            QTest::addRow("working, text, queued%s", p) << true << pending << false << true << SendRoute::inject;
            QTest::addRow("working, text, free%s", p) << true << pending << false << false << SendRoute::inject;
        }
        // While idle, attachments make no difference; only pending together with queued is
        // refused, and the other three pairs start.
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
        // The first count matters only when the flag is true, while the second counts either way;
        // the flag alone is no attachment.
        QCOMPARE(countsAsAttachments(2, 0, false), false);
        QCOMPARE(countsAsAttachments(2, 0, true), true);
        QCOMPARE(countsAsAttachments(0, 1, false), true);
        QCOMPARE(countsAsAttachments(0, 0, true), false);
        const QueuedTurn t("c1", "text", {"a.png", "b.png"}, {QJsonObject{{"name", "d"}}});
        QCOMPARE(t.attached(), 3);
        QCOMPARE(QueuedTurn("c1", "x").attached(), 0);
    }
};

QTEST_GUILESS_MAIN(TstStopPlans)
#include "tst_stop_plans.moc"
