/*
 * Checks colour blending and the fixed light and dark themes. A table of single blends pins down
 * lerpArgb first, and the record test then uses lerpArgb to work out the midpoints it expects from
 * QVColors::lerp. The last test holds both built themes against literal colours. Each test builds
 * its own values and shares no state, so none depends on another having run.
 */
#include "core/theme.h"

#include <QTest>

using namespace qv;

class TstTheme : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls this first and then runs lerpChannels once per row, so the column names and
    // types must match the QFETCH lines there.
    void lerpChannels_data()
    {
        QTest::addColumn<quint32>("a");
        QTest::addColumn<quint32>("b");
        QTest::addColumn<double>("t");
        QTest::addColumn<quint32>("expected");
        QTest::newRow("start") << quint32(0xFF6B6B77) << quint32(0xFFA2A2A2) << 0.0 << quint32(0xFF6B6B77);
        QTest::newRow("end") << quint32(0xFF6B6B77) << quint32(0xFFA2A2A2) << 1.0 << quint32(0xFFA2A2A2);
        // 0x6B..0xA2 halfway: 107+ (162-107)/2 = 134.5 -> 135 (0x87); 0x77..0xA2: 119..162 -> 140.5 -> 141 (0x8D)
        QTest::newRow("halfway muted") << quint32(0xFF6B6B77) << quint32(0xFFA2A2A2) << 0.5 << quint32(0xFF87878D);
        QTest::newRow("alpha blends too") << quint32(0x00000000) << quint32(0xFFFFFFFF) << 0.5 << quint32(0x80808080);
        // A t outside 0..1 gives the nearer end: -2.0 acts as 0 and 3.0 as 1, so no channel runs
        // past its colour.
        QTest::newRow("below 0 clamps") << quint32(0xFF000000) << quint32(0xFFFFFFFF) << -2.0 << quint32(0xFF000000);
        QTest::newRow("above 1 clamps") << quint32(0xFF000000) << quint32(0xFFFFFFFF) << 3.0 << quint32(0xFFFFFFFF);
        // Falling channels round to nearest too: red 255 - 63.75 = 191.25 -> 191 (0xBF), blue
        // 63.75 -> 64 (0x40).
        QTest::newRow("downward") << quint32(0xFFFF0000) << quint32(0xFF0000FF) << 0.25 << quint32(0xFFBF0040);
    }
    void lerpChannels()
    {
        QFETCH(quint32, a);
        QFETCH(quint32, b);
        QFETCH(double, t);
        QFETCH(quint32, expected);
        QCOMPARE(lerpArgb(a, b, t), expected);
    }

    void qvColorsLerp()
    {
        const QVColors light = QVColors::light();
        const QVColors dark = QVColors::dark();
        QCOMPARE(light.lerp(dark, 0.0), light);
        QCOMPARE(light.lerp(dark, 1.0), dark);
        const QVColors mid = light.lerp(dark, 0.5);
        // The ends are written out instead of read from light and dark, so muted and panel trading
        // places would fail here.
        QCOMPARE(mid.muted, lerpArgb(rgb(0x6B6B77), rgb(0xA2A2A2), 0.5));
        QCOMPARE(mid.panel, lerpArgb(rgb(0xF7F7F8), rgb(0x242424), 0.5));
        // Every field moves, none is left behind or swapped.
        QVERIFY(mid.fill != light.fill && mid.fill != dark.fill);
        QVERIFY(mid.border != light.border && mid.border != dark.border);
        QVERIFY(mid.bubble != light.bubble && mid.bubble != dark.bubble);
        // Without another record, the record itself.
        QCOMPARE(light.lerp(std::optional<QVColors>{}, 0.7), light);
        QCOMPARE(light.lerp(std::optional<QVColors>{dark}, 1.0), dark);
    }

    void fixedColours()
    {
        const ThemeColors l = buildLightTheme();
        const ThemeColors d = buildDarkTheme();
        QVERIFY(!l.dark);
        QVERIFY(d.dark);
        QCOMPARE(l.primary, rgb(0x2563EB));
        QCOMPARE(d.primary, rgb(0x2563EB));
        QCOMPARE(l.surface, rgb(0xFFFFFF));
        QCOMPARE(l.background, rgb(0xFFFFFF));
        QCOMPARE(d.surface, rgb(0x1C1C1C));
        QCOMPARE(d.background, rgb(0x1C1C1C));
        QCOMPARE(d.onPrimary, rgb(0xF0F0F0));
        QCOMPARE(d.secondary, rgb(0x3B82F6));
        QCOMPARE(l.text, rgb(0x17171C));
        QCOMPARE(d.text, rgb(0xBEBEBE));
        // The outer parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        QCOMPARE(l.qv, (QVColors{rgb(0xF7F7F8), rgb(0xF0F0F3), rgb(0xE8E8EE), rgb(0x6B6B77), rgb(0xF0F0F3)}));
        QCOMPARE(d.qv, (QVColors{rgb(0x242424), rgb(0x2E2E2E), rgb(0x333333), rgb(0xA2A2A2), rgb(0x2E2E2E)}));
        // Every colour of both themes is opaque.
        for (const ThemeColors &t : {l, d}) {
            // The list is kept by hand: a colour added to the theme is checked for opacity only
            // once it is named here.
            for (Argb c : {t.primary, t.onPrimary, t.secondary, t.surface, t.background, t.text, t.fieldFill,
                           t.outline, t.error, t.onError, t.qv.panel, t.qv.fill, t.qv.border, t.qv.muted, t.qv.bubble})
                QCOMPARE(alphaOf(c), 255);
        }
        // Built afresh, each build is the same theme.
        QCOMPARE(buildDarkTheme(), d);
        QCOMPARE(l.lerp(d, 1.0), d);
        QCOMPARE(d.lerp(l, 1.0), l);
    }
};

QTEST_GUILESS_MAIN(TstTheme)
#include "tst_theme.moc"
