/*
 * Tests the settings kept on top of the preferences: sovereignty switches and run manifest,
 * locale, theme and chat mode. Each test gets a fresh in-memory preference store, installed
 * globally by init() and taken out by cleanup(), which the stores and controllers built in a test
 * find without being handed it; the chat mode functions take it as an argument. A test either
 * seeds a raw key and then loads, or calls a setter and checks the raw key and the number of
 * change signals.
 */
#include "i18n/tr.h"
#include "state/chat_mode.h"
#include "state/locale_controller.h"
#include "state/preference_store.h"
#include "state/sovereignty_store.h"
#include "state/theme_controller.h"
#include "support/json_literal.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

using namespace qv;
using qv::test::jsonObject;

class TstSettingsStores : public QObject {
    Q_OBJECT
    MemoryPreferenceStore *m_prefs = nullptr;

private Q_SLOTS:
    void init()
    {
        m_prefs = new MemoryPreferenceStore;
        setPreferences(m_prefs);
    }
    void cleanup()
    {
        // The global pointer is cleared before the delete so that it does not point at a freed
        // store. The language is process-wide as well, and a locale test that ends on "ar" would
        // otherwise pass it on to the next test.
        setPreferences(nullptr);
        delete m_prefs;
        setCurrentLanguage(QStringLiteral("en"));
    }

    void sovereigntyDefaultsAndSetters()
    {
        SovereigntyStore s;
        s.init();
        QVERIFY(s.enforceCap());
        QVERIFY(!s.allowUnsignedDev());
        QCOMPARE(s.pinnedKeyId(), QString());
        QSignalSpy spy(&s, &SovereigntyStore::changed);
        // The view hears of the change before the write happens.
        QList<bool> writtenAtNotice;
        connect(&s, &SovereigntyStore::changed, this,
                [&] { writtenAtNotice.append(m_prefs->contains(QStringLiteral("qv_pinned_key_id"))); });
        // Surrounding spaces are trimmed before the value is compared and stored, so setting "k1"
        // afterwards is no change.
        s.setPinnedKeyId(QStringLiteral("  k1 "));
        QCOMPARE(s.pinnedKeyId(), QStringLiteral("k1"));
        QCOMPARE(m_prefs->getString(QStringLiteral("qv_pinned_key_id")), QStringLiteral("k1"));
        s.setPinnedKeyId(QStringLiteral("k1"));
        // Repeating the current value neither notifies nor writes: the count stays at 1 and
        // qv_enforce_cap stays absent, although its default reads as true.
        s.setEnforceCap(true);
        s.setAllowUnsignedDev(false);
        QCOMPARE(spy.count(), 1);
        // Compared here because the two setters below emit again and would append more entries.
        QCOMPARE(writtenAtNotice, QList<bool>{false});
        QVERIFY(!m_prefs->contains(QStringLiteral("qv_enforce_cap")));
        s.setEnforceCap(false);
        s.setAllowUnsignedDev(true);
        QCOMPARE(spy.count(), 3);
        // A second store on the same preferences shows that the values were written and are read
        // back by init().
        SovereigntyStore again;
        again.init();
        QVERIFY(!again.enforceCap());
        QVERIFY(again.allowUnsignedDev());
        QCOMPARE(again.pinnedKeyId(), QStringLiteral("k1"));
    }

    void verdicts_data()
    {
        QTest::addColumn<QString>("manifest");
        QTest::addColumn<bool>("proven");
        QTest::addColumn<int>("egressed");  // -1 none
        QTest::addColumn<QStringList>("egressTools");
        // Of these rows only this one is proven: egressed is false, and both other flags are true.
        // Without model_local the next row loses the verdict while egressed still reads as 0.
        QTest::newRow("proven") << QStringLiteral("{'egressed':false,'egress_attestable':true,'model_local':true}") << true << 0 << QStringList{};
        QTest::newRow("model_local missing") << QStringLiteral("{'egressed':false,'egress_attestable':true}") << false << 0 << QStringList{};
        // The text 'false' is not taken for a boolean, so egressed has no value, which also rules
        // out a proof.
        QTest::newRow("egressed as text") << QStringLiteral("{'egressed':'false','egress_attestable':true,'model_local':true}") << false << -1 << QStringList{};
        QTest::newRow("egressed") << QStringLiteral("{'egressed':true,'egress_attestable':true,'model_local':true,'egress_tools':['web','mail']}") << false << 1 << QStringList{QStringLiteral("web"), QStringLiteral("mail")};
        // List entries that are not strings are turned into text, while a bare string in place of
        // the list, as in the next row, gives no tools at all.
        QTest::newRow("numbers as texts") << QStringLiteral("{'egress_tools':[1,2.5,true]}") << false << -1 << QStringList{QStringLiteral("1"), QStringLiteral("2.5"), QStringLiteral("true")};
        QTest::newRow("tools not a list") << QStringLiteral("{'egress_tools':'web'}") << false << -1 << QStringList{};
    }
    void verdicts()
    {
        QFETCH(QString, manifest);
        QFETCH(bool, proven);
        QFETCH(int, egressed);
        QFETCH(QStringList, egressTools);
        SovereigntyStore s;
        // Before a manifest is set, egressed() holds no value, which differs from a known false.
        QVERIFY(!s.egressed());
        QVERIFY(!s.provenOnPrem());
        QVERIFY(s.egressTools().isEmpty());
        s.setManifest(jsonObject(manifest.toUtf8().constData()));
        QCOMPARE(s.provenOnPrem(), proven);
        // Folds the optional into one int column: no value is -1, false is 0, true is 1.
        QCOMPARE(s.egressed().has_value() ? int(*s.egressed()) : -1, egressed);
        QCOMPARE(s.egressTools(), egressTools);
        QVERIFY(s.unobservableTools().isEmpty());
    }

    void manifestLifecycle()
    {
        SovereigntyStore s;
        QSignalSpy spy(&s, &SovereigntyStore::changed);
        // With no manifest held, clearing and setting nullopt change nothing, so neither notifies.
        s.clearRun();
        s.setManifest(std::nullopt);
        QCOMPARE(spy.count(), 0);
        const QJsonObject m = jsonObject("{'egressed':false}");
        s.setManifest(m);
        s.setManifest(m);  // the same one again still notifies
        QCOMPARE(spy.count(), 2);
        s.clearRun();
        QCOMPARE(spy.count(), 3);
        QVERIFY(!s.manifest());
        QVERIFY(!m_prefs->contains(QStringLiteral("manifest")));
    }

    void locale_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("code");
        // A null string marks a row with nothing stored; the test then leaves the key unset.
        QTest::newRow("absent") << QString() << QStringLiteral("en");
        QTest::newRow("arabic") << QStringLiteral("ar") << QStringLiteral("ar");
        QTest::newRow("other") << QStringLiteral("fr") << QStringLiteral("en");
        // The code must match exactly: "ar-EG" falls back to English just as "fr" does.
        QTest::newRow("region") << QStringLiteral("ar-EG") << QStringLiteral("en");
    }
    void locale()
    {
        QFETCH(QString, stored);
        QFETCH(QString, code);
        if (!stored.isNull()) m_prefs->setString(QStringLiteral("qv_locale"), stored);
        LocaleController l;
        // Connected before init(), which notifies once even when the code ends up as "en".
        QSignalSpy spy(&l, &LocaleController::changed);
        l.init();
        QCOMPARE(spy.count(), 1);
        QCOMPARE(l.code(), code);
        QCOMPARE(currentLanguage(), code);
        QCOMPARE(l.locale().language(), code == QLatin1String("ar") ? QLocale::Arabic : QLocale::English);
        QCOMPARE(l.rightToLeft(), code == QLatin1String("ar"));
    }

    void localeSetter()
    {
        LocaleController l;
        QSignalSpy spy(&l, &LocaleController::changed);
        // The controller is on "en" even without init(), so this is no change and writes nothing.
        l.setCode(QStringLiteral("en"));
        QCOMPARE(spy.count(), 0);
        QVERIFY(!m_prefs->contains(QStringLiteral("qv_locale")));
        l.setCode(QStringLiteral("ar"));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(currentLanguage(), QStringLiteral("ar"));
        QCOMPARE(m_prefs->getString(QStringLiteral("qv_locale")), QStringLiteral("ar"));
    }

    void themeMode_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<int>("mode");
        QTest::newRow("absent") << QString() << int(ThemeMode::System);
        QTest::newRow("light") << QStringLiteral("light") << int(ThemeMode::Light);
        QTest::newRow("dark") << QStringLiteral("dark") << int(ThemeMode::Dark);
        // Matching is case-sensitive, and an unknown text falls back to System.
        QTest::newRow("Dark is not dark") << QStringLiteral("Dark") << int(ThemeMode::System);
        QTest::newRow("junk") << QStringLiteral("sepia") << int(ThemeMode::System);
    }
    void themeMode()
    {
        QFETCH(QString, stored);
        QFETCH(int, mode);
        if (!stored.isNull()) m_prefs->setString(QStringLiteral("qv_theme_mode"), stored);
        ThemeController t;
        t.init();
        QCOMPARE(int(t.mode()), mode);
        // Connected after init(), so only the setter calls below are counted.
        QSignalSpy spy(&t, &ThemeController::changed);
        t.setMode(t.mode());
        QCOMPARE(spy.count(), 0);
        // Picks a mode that surely differs from the current one: Dark goes to Light, Light and
        // System go to Dark.
        t.setMode(ThemeMode::Dark == t.mode() ? ThemeMode::Light : ThemeMode::Dark);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(m_prefs->getString(QStringLiteral("qv_theme_mode")), themeModeName(t.mode()));
    }

    void chatMode()
    {
        QVERIFY(!loadChatMode(*m_prefs));
        for (const char *m : {"ask", "auto", "plan"}) {
            saveChatMode(*m_prefs, QString::fromLatin1(m));
            QCOMPARE(loadChatMode(*m_prefs), QString::fromLatin1(m));
        }
        // An unknown mode is not saved, so "plan" from the loop's last pass is still there.
        saveChatMode(*m_prefs, QStringLiteral("yolo"));
        QCOMPARE(loadChatMode(*m_prefs), QStringLiteral("plan"));
        // Written straight to the preferences, past the check in saveChatMode(), to show that
        // loading checks the text too: "Auto" is not "auto".
        m_prefs->setString(QStringLiteral("chat_mode"), QStringLiteral("Auto"));
        QVERIFY(!loadChatMode(*m_prefs));
    }
};

QTEST_GUILESS_MAIN(TstSettingsStores)
#include "tst_settings_stores.moc"
