/*
 * Checks how a stored theme setting and a window's lightness each become a dark or light
 * preference. The setting can also give no answer, while a lightness always gives one.
 */
#include "platform/system_theme.h"

#include <QTest>

using namespace qv;

class TstSystemTheme : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void appsUseLightTheme_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<int>("expected");  // -1 nothing, 0 light, 1 dark
        QTest::newRow("dword 0") << QVariant(0) << 1;
        QTest::newRow("dword 1") << QVariant(1) << 0;
        // Text is read as a number, decimal or with a 0x prefix.
        QTest::newRow("text 0") << QVariant(QStringLiteral("0")) << 1;
        QTest::newRow("hex text") << QVariant(QStringLiteral("0x00000001")) << 0;
        QTest::newRow("missing") << QVariant() << -1;
        QTest::newRow("garbage") << QVariant(QStringLiteral("dark")) << -1;
    }
    void appsUseLightTheme()
    {
        QFETCH(QVariant, value);
        QFETCH(int, expected);
        const auto r = prefersDarkFromAppsUseLightTheme(value);
        // Folds the optional bool into one int, so that "no answer" stays distinct from "light".
        QCOMPARE(r.has_value() ? int(*r) : -1, expected);
    }

    void windowLightness()
    {
        QVERIFY(prefersDarkFromWindowLightness(0x1C));
        QVERIFY(prefersDarkFromWindowLightness(127));
        // The threshold lies between 127, still dark, and 128, already light.
        QVERIFY(!prefersDarkFromWindowLightness(128));
        QVERIFY(!prefersDarkFromWindowLightness(0xEF));
#ifndef Q_OS_WIN
        // Off Windows the passed lightness decides, and having none counts as not dark.
        QVERIFY(systemPrefersDark(30));
        QVERIFY(!systemPrefersDark(240));
        QVERIFY(!systemPrefersDark(std::nullopt));
#endif
    }
};

QTEST_GUILESS_MAIN(TstSystemTheme)
#include "tst_system_theme.moc"
