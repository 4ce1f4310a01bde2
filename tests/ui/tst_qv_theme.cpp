#include "state/preference_store.h"
#include "state/theme_controller.h"
#include "support/wait_bound.h"
#include "ui/shell/page_scaffold.h"
#include "ui/widgets/qv_theme.h"

#include <QApplication>
#include <QFontInfo>
#include <QSignalSpy>
#include <QProxyStyle>
#include <QStyle>
#include <QTest>
#include <QWidget>

using namespace qv;
using qv::test::kWaitBoundMs;

class TstQvTheme : public QObject {
    Q_OBJECT
    MemoryPreferenceStore m_prefs;

private Q_SLOTS:
    void initTestCase() { setPreferences(&m_prefs); }
    void cleanupTestCase() { setPreferences(nullptr); }

    void bindsModeToPaletteAndBlends()
    {
        ThemeController controller(ThemeMode::Light);
        ThemeBinder binder(&controller);
        // Fusion, under the client's own style.
        QStyle *style = QApplication::style();
        if (auto *proxy = qobject_cast<QProxyStyle *>(style)) style = proxy->baseStyle();
        QCOMPARE(style->name().toLower(), QStringLiteral("fusion"));
        QCOMPARE(AppTheme::colors(), buildLightTheme());
        QCOMPARE(QApplication::palette().color(QPalette::Window), QColor(0xFF, 0xFF, 0xFF));
        QVERIFY(QApplication::font().families().contains(QStringLiteral("Noto Sans Arabic")));

        QSignalSpy frames(&AppTheme::instance(), &AppTheme::changed);
        controller.setMode(ThemeMode::Dark);
        // The switch is a blend, not a jump: right after the change the target is dark,
        // the colours in force are not yet.
        QVERIFY(AppTheme::isDark());
        QVERIFY(AppTheme::instance().animating());
        QVERIFY(AppTheme::colors() != buildDarkTheme());
        QTRY_VERIFY_WITH_TIMEOUT(!AppTheme::instance().animating(), kWaitBoundMs);
        // At least the last frame came after the change (how many come in between
        // depends on how busy the machine is).
        QVERIFY(frames.count() >= 1);
        QCOMPARE(AppTheme::colors(), buildDarkTheme());
        QCOMPARE(QApplication::palette().color(QPalette::Window), QColor(0x1C, 0x1C, 0x1C));
        QCOMPARE(QApplication::palette().color(QPalette::Text), QColor(0xBE, 0xBE, 0xBE));
        QCOMPARE(m_prefs.getString(QStringLiteral("qv_theme_mode")), QStringLiteral("dark"));

        // Switching back in mid-blend starts from what is shown, and ends light.
        controller.setMode(ThemeMode::Light);
        QTest::qWait(60);
        controller.setMode(ThemeMode::Dark);
        controller.setMode(ThemeMode::Light);
        QTRY_VERIFY_WITH_TIMEOUT(!AppTheme::instance().animating(), kWaitBoundMs);
        QCOMPARE(AppTheme::colors(), buildLightTheme());
    }

    void widgetsFollowThePalette()
    {
        ThemeController controller(ThemeMode::Dark);
        ThemeBinder binder(&controller);
        QTRY_VERIFY_WITH_TIMEOUT(!AppTheme::instance().animating(), kWaitBoundMs);
        QWidget w;
        w.show();
        QCOMPARE(w.palette().color(QPalette::Window), QColor(0x1C, 0x1C, 0x1C));
        controller.setMode(ThemeMode::Light);
        QTRY_COMPARE_WITH_TIMEOUT(w.palette().color(QPalette::Window), QColor(0xFF, 0xFF, 0xFF), kWaitBoundMs);
    }

    // Every face is sized in one unit: asked for the same size in logical pixels,
    // the user-interface, monospaced and page faces come out the same size (the
    // toolkit draws whole pixel sizes only, so a half pixel is drawn as the whole
    // pixel above it, alike for all), and each keeps the fraction it was asked for
    // (line heights are worked out from it).
    void fontSizesInOneUnit_data()
    {
        QTest::addColumn<qreal>("pixels");
        for (const qreal px : {10.5, 11.5, 12.5, 13.0, 14.5})
            QTest::newRow(qPrintable(QString::number(px))) << px;
    }
    void fontSizesInOneUnit()
    {
        QFETCH(qreal, pixels);
        const QList<QPair<const char *, QFont>> faces{{"ui", uiFont(pixels)},
                                                      {"ui semi-bold", uiFont(pixels, QFont::DemiBold)},
                                                      {"mono", monoFont(pixels)},
                                                      {"page", pageFont(pixels)},
                                                      {"page mono", pageMonoFont(pixels)}};
        const int drawn = QFontInfo(faces.first().second).pixelSize();
        QVERIFY(qAbs(drawn - pixels) <= 0.5);
        for (const auto &[face, font] : faces) {
            QVERIFY2(QFontInfo(font).pixelSize() == drawn,
                     qPrintable(QStringLiteral("%1: %2 px").arg(QLatin1String(face)).arg(QFontInfo(font).pixelSize())));
            QCOMPARE(fontPixels(font), pixels);
        }
    }
};

QTEST_MAIN(TstQvTheme)
#include "tst_qv_theme.moc"
