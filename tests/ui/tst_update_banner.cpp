// The update card: hidden until the check finds a newer client, a click on the
// card takes the offer, the close button only dismisses, the status line follows
// the road.

#include "support/wait_bound.h"
#include "ui/chat/update_banner.h"

#include "i18n/tr.h"
#include "support/fake_update_ports.h"

#include <QApplication>
#include <QJsonDocument>
#include <QLabel>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

using namespace qv;

using namespace qv::test;

// The tests drive the banner through fake ports that answer the check with a fixed offer and note
// each check and opened address in an UpdateSeen.
class TstUpdateBanner : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cardAppearsAndOpens()
    {
        // Declared before the frame, so it is destroyed after the banner whose ports write into
        // it.
        UpdateSeen seen;
        QWidget frame;
        auto *layout = new QVBoxLayout(&frame);
        auto *banner = new UpdateBanner(fakeUpdatePorts(seen, kUpdateOffer));
        layout->addWidget(banner);
        frame.resize(640, 200);
        frame.show();
        QTRY_VERIFY_WITH_TIMEOUT(banner->state()->cardShown(), kWaitBoundMs);
        QCOMPARE(seen.checks, 1);
        // Takes the last label found as the version line; a label added after it in the banner
        // would break this pick.
        auto *line = banner->findChildren<QLabel *>().last();
        QCOMPARE(line->text(), QStringLiteral("v1.2.0"));
        QTRY_VERIFY_WITH_TIMEOUT(banner->height() > 40, kWaitBoundMs);

        frame.hide();
        frame.show();
        QCOMPARE(seen.checks, 1);  // once per life of the banner

        // The click lands near the left end, on the card itself; hitting the close button would
        // leave seen.opened empty.
        QTest::mouseClick(banner, Qt::LeftButton, {}, QPoint(60, banner->height() / 2));
        QTRY_COMPARE_WITH_TIMEOUT(seen.opened.size(), 1, kWaitBoundMs);
        QCOMPARE(seen.opened.first(), QUrl(QStringLiteral("http://box:8000/download/client")));
        QTRY_VERIFY_WITH_TIMEOUT(!banner->state()->cardShown(), kWaitBoundMs);
        QTRY_VERIFY_WITH_TIMEOUT(banner->height() == 0, kWaitBoundMs);
    }

    void closeButtonOnlyDismisses()
    {
        UpdateSeen seen;
        UpdateBanner banner(fakeUpdatePorts(seen, kUpdateOffer));
        banner.resize(640, 80);
        banner.show();
        QTRY_VERIFY_WITH_TIMEOUT(banner.state()->cardShown(), kWaitBoundMs);
        auto *close = banner.findChild<QToolButton *>();
        QVERIFY(close);
        QCOMPARE(close->toolTip(), QStringLiteral("Dismiss"));
        close->click();
        QVERIFY(!banner.state()->cardShown());
        QVERIFY(seen.opened.isEmpty());
    }

    void noOfferTakesNoRoom()
    {
        UpdateSeen seen;
        UpdateBanner banner(fakeUpdatePorts(seen, R"({"available":false})"));
        banner.show();
        QTRY_COMPARE_WITH_TIMEOUT(seen.checks, 1, kWaitBoundMs);
        // The check is counted when it is asked for, which may be before its answer is handled;
        // without this wait the next line could pass too early.
        QTest::qWait(20);
        QVERIFY(!banner.state()->cardShown());
        // A maximum height of 0 keeps a layout from giving the banner room.
        QCOMPARE(banner.maximumHeight(), 0);
    }
};

QTEST_MAIN(TstUpdateBanner)
#include "tst_update_banner.moc"
