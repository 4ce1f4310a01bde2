// The update card: hidden until the check finds a newer client, a click on the
// card takes the offer, the close button only dismisses, the status line follows
// the road.

#include "ui/chat/update_banner.h"

#include "i18n/tr.h"

#include <QApplication>
#include <QJsonDocument>
#include <QLabel>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

using namespace qv;

namespace {

struct Seen {
    QList<QUrl> opened;
    int checks = 0;
};

UpdatePorts fakePorts(Seen &seen, QByteArray answer)
{
    UpdatePorts p;
    p.baseAddress = [] { return QStringLiteral("http://box:8000"); };
    p.appVersion = [] { return QStringLiteral("1.0.0"); };
    p.platform = [] { return QStringLiteral("linux"); };
    p.getLatest = [&seen, answer](QUrl) -> QCoro::Task<HttpAnswer> {
        ++seen.checks;
        HttpAnswer a;
        a.status = 200;
        a.body = answer;
        co_return a;
    };
    p.openInBrowser = [&seen](QUrl u) -> QCoro::Task<bool> {
        seen.opened.append(u);
        co_return true;
    };
    return p;
}

const QByteArray kOffer = R"({"available":true,"version":"1.2.0","url":"/download/client"})";

}  // namespace

class TstUpdateBanner : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cardAppearsAndOpens()
    {
        Seen seen;
        QWidget frame;
        auto *layout = new QVBoxLayout(&frame);
        auto *banner = new UpdateBanner(fakePorts(seen, kOffer));
        layout->addWidget(banner);
        frame.resize(640, 200);
        frame.show();
        QTRY_VERIFY(banner->state()->cardShown());
        QCOMPARE(seen.checks, 1);
        auto *line = banner->findChildren<QLabel *>().last();
        QCOMPARE(line->text(), QStringLiteral("v1.2.0"));
        QTRY_VERIFY(banner->height() > 40);

        frame.hide();
        frame.show();
        QCOMPARE(seen.checks, 1);  // once per life of the banner

        QTest::mouseClick(banner, Qt::LeftButton, {}, QPoint(60, banner->height() / 2));
        QTRY_COMPARE(seen.opened.size(), 1);
        QCOMPARE(seen.opened.first(), QUrl(QStringLiteral("http://box:8000/download/client")));
        QTRY_VERIFY(!banner->state()->cardShown());
        QTRY_VERIFY(banner->height() == 0);
    }

    void closeButtonOnlyDismisses()
    {
        Seen seen;
        UpdateBanner banner(fakePorts(seen, kOffer));
        banner.resize(640, 80);
        banner.show();
        QTRY_VERIFY(banner.state()->cardShown());
        auto *close = banner.findChild<QToolButton *>();
        QVERIFY(close);
        QCOMPARE(close->toolTip(), QStringLiteral("Dismiss"));
        close->click();
        QVERIFY(!banner.state()->cardShown());
        QVERIFY(seen.opened.isEmpty());
    }

    void noOfferTakesNoRoom()
    {
        Seen seen;
        UpdateBanner banner(fakePorts(seen, R"({"available":false})"));
        banner.show();
        QTRY_COMPARE(seen.checks, 1);
        QTest::qWait(20);
        QVERIFY(!banner.state()->cardShown());
        QCOMPARE(banner.maximumHeight(), 0);
    }
};

QTEST_MAIN(TstUpdateBanner)
#include "tst_update_banner.moc"
