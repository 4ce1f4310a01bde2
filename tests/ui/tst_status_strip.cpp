// The title bar's status strip and the artifact panel's audit tab against the
// fake appliance: one read per strip, nothing shown without a feature list, the
// run shield following the sovereignty store, the audit sentence per answer.

#include "support/wait_bound.h"
#include "ui/chat/audit_tab.h"
#include "ui/shell/status_strip.h"

#include "core/api_client.h"
#include "i18n/tr.h"
#include "state/preference_store.h"
#include "state/sovereignty_store.h"
#include "support/fake_appliance.h"
#include "ui/widgets/line_icons.h"

#include <QApplication>
#include <QJsonArray>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

using namespace qv;
using namespace qv::test;

// The tests share one preference store and one language setting, while each starts its own
// FakeAppliance and points the shared client at it before building a widget. Requests are
// therefore counted per test.
class TstStatusStrip : public QObject {
    Q_OBJECT

    MemoryPreferenceStore m_prefs;
    // Its address goes to pointClientAt in each test. As a member it outlives every client set up
    // that way, up to resetClient() at the end.
    int m_expired = 0;

private Q_SLOTS:
    // The language is fixed because the strip test compares a chip against literal text.
    void initTestCase()
    {
        setPreferences(&m_prefs);
        setCurrentLanguage(QStringLiteral("en"));
    }
    // The client is reset before the preferences are unregistered, and both happen while m_prefs
    // still exists.
    void cleanupTestCase()
    {
        resetClient();
        setPreferences(nullptr);
    }

    // Four chips come from the two answers, the mentor's last at index 3. A manifest reporting
    // egress adds a fifth, and the run shield takes index 3. Hiding and showing the strip
    // afterwards must not cause another read.
    void stripReadsOnceAndFollowsTheRun()
    {
        FakeAppliance box;
        QVERIFY(box.start());
        pointClientAt(box, &m_expired);
        box.on("GET", "/api/governance/my-features",
               {FakeAnswer::json(200, R"({"sovereignty_mode":"strict","web_enabled":true,"audit":false})")});
        box.on("GET", "/api/mentor/status", {FakeAnswer::json(200, R"({"ready":true,"model":"mentor-7b"})")});
        SovereigntyStore sovereignty;
        StatusStrip strip(&api(), &sovereignty);
        // No event loop has run since the strip was built, so no answer can have arrived yet.
        QVERIFY(strip.chips().isEmpty());
        strip.show();
        QTRY_COMPARE_WITH_TIMEOUT(strip.chips().size(), 4, kWaitBoundMs);
        QCOMPARE(strip.chips().last().text, QStringLiteral("Mentor · mentor-7b"));
        // The chips are compared on the next line without waiting, so the strip has to follow the
        // store synchronously.
        sovereignty.setManifest(QJsonObject{{"egressed", true}, {"egress_tools", QJsonArray{"web_fetch"}}});
        QCOMPARE(strip.chips().size(), 5);
        QVERIFY(strip.chips().at(3).runShield);
        strip.hide();
        strip.show();
        // Gives an unwanted second request time to reach the appliance; without the pause the
        // count would be 1 even if one were on its way.
        QTest::qWait(50);
        QCOMPARE(box.requestsTo("/api/governance/my-features").size(), 1);
    }

    // The mentor answers that it is ready while the feature list fails with 500. The strip must
    // stay empty all the same, so a mentor chip alone is not enough to show it.
    void stripWithoutFeaturesShowsNothing()
    {
        FakeAppliance box;
        QVERIFY(box.start());
        pointClientAt(box, &m_expired);
        box.on("GET", "/api/governance/my-features", {FakeAnswer::json(500, "{}")});
        box.on("GET", "/api/mentor/status", {FakeAnswer::json(200, R"({"ready":true})")});
        SovereigntyStore sovereignty;
        StatusStrip strip(&api(), &sovereignty);
        strip.show();
        QTRY_COMPARE_WITH_TIMEOUT(box.requestsTo("/api/mentor/status").size(), 1, kWaitBoundMs);
        // The appliance has seen the request, but the reply still has to travel back and be
        // handled. Checking at once would find an empty strip in any case.
        QTest::qWait(30);
        QVERIFY(strip.chips().isEmpty());
        // A maximum width of zero means the empty strip takes no room in its layout.
        QCOMPARE(strip.maximumWidth(), 0);
    }

    // Only a JSON boolean counts as an answer: the text "yes" with status 200 ends in the same
    // sentence as a 503. The keys are plain literals, which QTestData stores as QString to match
    // the third column.
    void auditTab_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("key");
        QTest::newRow("signed") << QByteArray(R"({"audit":true})") << 200 << "audit_blurb";
        QTest::newRow("not signed") << QByteArray(R"({"audit":false})") << 200 << "audit_off_blurb";
        QTest::newRow("text") << QByteArray(R"({"audit":"yes"})") << 200 << "audit_unknown";
        QTest::newRow("failure") << QByteArray("{}") << 503 << "audit_unknown";
    }
    // Runs once per row. The appliance is given two answers in order, the row's own and then
    // silence, which holds the tab in its waiting state so that it can be examined without a race.
    void auditTab()
    {
        QFETCH(QByteArray, answer);
        QFETCH(int, status);
        QFETCH(QString, key);
        FakeAppliance box;
        QVERIFY(box.start());
        pointClientAt(box, &m_expired);
        // The second reading gets no answer.
        box.on("GET", "/api/governance/my-features",
               {FakeAnswer::json(status, answer), FakeAnswer::faulty(FakeAnswer::Fault::silence)});
        AuditTab tab(&api());
        QVERIFY(tab.text().isEmpty());
        tab.resize(300, 100);
        tab.show();
        QTRY_VERIFY_WITH_TIMEOUT(tab.loaded(), kWaitBoundMs);
        // Qualified because inside a QObject the bare name would find QObject::tr, which does not
        // look up these keys.
        QCOMPARE(tab.text(), qv::tr(key));
        // Signed: the shield with its check; otherwise the information icon.
        auto *icon = tab.findChild<GlyphView *>(QStringLiteral("audit-icon"));
        QCOMPARE(icon->glyph(), std::optional<Glyph>(key == QLatin1String("audit_blurb") ? Glyph::shieldCheck : Glyph::infoCircle));
        // Each showing reads the list again, and the old sentence is not left up meanwhile.
        tab.hide();
        tab.show();
        QTRY_COMPARE_WITH_TIMEOUT(box.requestsTo("/api/governance/my-features").size(), 2, kWaitBoundMs);
        // The request has arrived but will not be answered, so these checks see the tab between
        // two readings: not loaded, and without the sentence from the first one.
        QVERIFY(!tab.loaded());
        QVERIFY(tab.text().isEmpty());
        // isVisibleTo asks whether the label would show if the tab did, so the result depends on
        // the label's own state and not on the window's.
        QVERIFY(!tab.findChild<QLabel *>(QStringLiteral("audit-text"))->isVisibleTo(&tab));
    }

    // The icon and the sentence sit side by side at the top, in a panel as high as they are.
    void auditPanelHoldsItsSentence()
    {
        FakeAppliance box;
        QVERIFY(box.start());
        pointClientAt(box, &m_expired);
        box.on("GET", "/api/governance/my-features", {FakeAnswer::json(200, R"({"audit":false})")});
        AuditTab tab(&api());
        // Far taller than the content needs, so a panel or label that stretched with the tab would
        // show up in the height checks.
        tab.resize(360, 600);
        tab.show();
        QTRY_VERIFY_WITH_TIMEOUT(tab.loaded(), kWaitBoundMs);
        auto *panel = tab.findChild<QWidget *>(QStringLiteral("audit-panel"));
        auto *icon = tab.findChild<GlyphView *>(QStringLiteral("audit-icon"));
        auto *text = tab.findChild<QLabel *>(QStringLiteral("audit-text"));
        // Loaded says the answer is in, not that the layout has run; the positions below mean
        // something only once the label has a height.
        QTRY_VERIFY_WITH_TIMEOUT(text->isVisible() && text->height() > 0, kWaitBoundMs);
        QCOMPARE(panel->mapTo(&tab, QPoint(0, 0)).y(), 0);
        QVERIFY2(panel->height() < 200, qPrintable(QString::number(panel->height())));
        // Both positions are mapped into the tab's coordinates, since pos() is relative to each
        // widget's own parent. A few pixels of difference are allowed.
        const int iconTop = icon->mapTo(&tab, QPoint(0, 0)).y();
        const int textTop = text->mapTo(&tab, QPoint(0, 0)).y();
        QVERIFY2(qAbs(iconTop - textTop) <= 4, qPrintable(QStringLiteral("%1 / %2").arg(iconTop).arg(textTop)));
        // The sentence's label is as high as its lines, not stretched over the tab.
        QVERIFY(text->height() <= text->heightForWidth(text->width()) + 2);
    }
};

QTEST_MAIN(TstStatusStrip)
#include "tst_status_strip.moc"
