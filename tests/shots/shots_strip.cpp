// Screenshots of the title bar's status strip over the audit tab, in both themes
// and in Arabic, against the fake appliance. Written into the folder QV_SHOT_DIR
// names; a tool for looking (scripts/shots.sh), not a test of the suite.

#include "ui/chat/audit_tab.h"
#include "ui/shell/status_strip.h"

#include "core/api_client.h"
#include "i18n/tr.h"
#include "state/preference_store.h"
#include "state/sovereignty_store.h"
#include "support/fake_appliance.h"
#include "support/shot_frame.h"
#include "ui/widgets/qv_theme.h"

#include <QApplication>
#include <QJsonArray>
#include <QTest>
#include <QVBoxLayout>

using namespace qv;
using namespace qv::test;

// One appliance serves all four passes, while the store, the frame and its widgets are made anew
// for each combination of language and theme.
class ShotsStrip : public QObject {
    Q_OBJECT

    MemoryPreferenceStore m_prefs;
    // A member, since its address is handed to pointClientAt() and has to stay valid after shots()
    // returns.
    int m_expired = 0;

private Q_SLOTS:
    void initTestCase()
    {
        setPreferences(&m_prefs);
        setCurrentLanguage(QStringLiteral("en"));
    }
    // Drops the client and the global pointer to m_prefs while the member still exists.
    void cleanupTestCase()
    {
        resetClient();
        setPreferences(nullptr);
    }

    void shots()
    {
        const QString dir = qEnvironmentVariable("QV_SHOT_DIR");
        if (dir.isEmpty()) QSKIP("set QV_SHOT_DIR to write screenshots");
        FakeAppliance box;
        QVERIFY(box.start());
        pointClientAt(box, &m_expired);
        // The routes are in place before the first strip and tab are built, as both ask through
        // api().
        box.on("GET", "/api/governance/my-features",
               {FakeAnswer::json(200, R"({"sovereignty_mode":"strict","web_enabled":false,"audit":true})")});
        box.on("GET", "/api/mentor/status", {FakeAnswer::json(200, R"({"ready":true,"model":"mentor-7b"})")});
        for (const QString &lang : {QStringLiteral("en"), QStringLiteral("ar")}) {
            for (bool dark : {false, true}) {
                setCurrentLanguage(lang);
                qApp->setLayoutDirection(lang == QLatin1String("ar") ? Qt::RightToLeft : Qt::LeftToRight);
                AppTheme::instance().apply(dark ? buildDarkTheme() : buildLightTheme(), false);
                // Declared before the frame, so the strip that points to it is destroyed first.
                SovereigntyStore sovereignty;
                // The manifest is put into the store directly, so no route has to answer for it.
                sovereignty.setManifest(QJsonObject{{"egressed", false}, {"egress_attestable", true}, {"model_local", true}});
                QWidget frame;
                test::fillWithThemeBackground(frame);
                auto *layout = new QVBoxLayout(&frame);
                auto *strip = new StatusStrip(&api(), &sovereignty);
                auto *tab = new AuditTab(&api());
                // The alignment keeps the strip at its own width. Qt mirrors it under a
                // right-to-left layout, so in Arabic the strip stands on the left.
                layout->addWidget(strip, 0, Qt::AlignRight);
                layout->addWidget(tab);
                frame.resize(620, 160);
                frame.show();
                // Both widgets fill in asynchronously. The count is exact: a chip more or less,
                // from a changed strip or changed answers, times out here before a picture is
                // saved.
                QTRY_VERIFY(strip->chips().size() == 5 && tab->loaded());
                QTest::qWait(20);
                QVERIFY(frame.grab().save(QStringLiteral("%1/strip_%2_%3.png").arg(dir, lang, dark ? "dark" : "light")));
            }
        }
        // Puts back the process-wide language and direction.
        setCurrentLanguage(QStringLiteral("en"));
        qApp->setLayoutDirection(Qt::LeftToRight);
    }
};

QTEST_MAIN(ShotsStrip)
#include "shots_strip.moc"
