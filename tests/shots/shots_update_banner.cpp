// Screenshots of the update banner's card, twice over, in both themes and in
// Arabic. Written into the folder QV_SHOT_DIR names; a tool for looking
// (scripts/shots.sh), not a test of the suite.

#include "ui/chat/update_banner.h"

#include "i18n/tr.h"
#include "support/fake_update_ports.h"
#include "support/shot_frame.h"
#include "ui/widgets/qv_theme.h"

#include <QApplication>
#include <QJsonDocument>
#include <QLabel>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

using namespace qv;

using namespace qv::test;

// Needs no appliance: the banners get their offer through fake ports.
class ShotsUpdateBanner : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void shots()
    {
        const QString dir = qEnvironmentVariable("QV_SHOT_DIR");
        if (dir.isEmpty()) QSKIP("set QV_SHOT_DIR to write screenshots");
        for (const QString &lang : {QStringLiteral("en"), QStringLiteral("ar")}) {
            for (bool dark : {false, true}) {
                setCurrentLanguage(lang);
                qApp->setLayoutDirection(lang == QLatin1String("ar") ? Qt::RightToLeft : Qt::LeftToRight);
                AppTheme::instance().apply(dark ? buildDarkTheme() : buildLightTheme(), false);
                // Both banners' ports are made from this one record. It is new in each pass, so
                // nothing noted in an earlier pass can hide the card, and it is declared before
                // the frame so that it outlives the banners.
                UpdateSeen seen;
                QWidget frame;
                test::fillWithThemeBackground(frame);
                auto *layout = new QVBoxLayout(&frame);
                // Only the top has a margin, so the banners get the frame's full width and the
                // picture shows the spacing they bring themselves.
                layout->setContentsMargins(0, 16, 0, 0);
                auto *plain = new UpdateBanner(fakeUpdatePorts(seen, kUpdateOffer));
                auto *second = new UpdateBanner(fakeUpdatePorts(seen, kUpdateOffer));
                layout->addWidget(plain);
                layout->addWidget(second);
                frame.resize(620, 170);
                frame.show();
                // The cards appear only after the ports have answered, so a grab made at once
                // could miss one or both.
                QTRY_VERIFY(plain->state()->cardShown() && second->state()->cardShown());
                QTest::qWait(30);
                // For example update_en_light.png for the first pass.
                const QString file = QStringLiteral("%1/update_%2_%3.png").arg(dir, lang, dark ? "dark" : "light");
                QVERIFY(frame.grab().save(file));
            }
        }
        // Leaves the process in English and left to right, whatever the last pass set.
        setCurrentLanguage(QStringLiteral("en"));
        qApp->setLayoutDirection(Qt::LeftToRight);
    }
};

QTEST_MAIN(ShotsUpdateBanner)
#include "shots_update_banner.moc"
