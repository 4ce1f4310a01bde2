/*
 * Checks fitWindow over a table of screen sizes, each row giving the expected window size and
 * minimum size, and that the minimum never exceeds the size.
 */
#include "app/window_fit.h"

#include <QTest>

using namespace qv;

class TstWindowFit : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fit_data()
    {
        QTest::addColumn<QSizeF>("screen");
        QTest::addColumn<QSizeF>("size");
        QTest::addColumn<QSizeF>("minimum");
        QTest::newRow("1920x1040") << QSizeF(1920, 1040) << QSizeF(1240, 840) << QSizeF(940, 600);
        // The expected size is 94% of the screen, at most 1240x840, and the minimum 88%, at most
        // 940x600: here 1280 gives 1203, and 680 gives 639 and 598.
        QTest::newRow("1280x680") << QSizeF(1280, 680) << QSizeF(1203, 639) << QSizeF(940, 598);
        QTest::newRow("900x600") << QSizeF(900, 600) << QSizeF(846, 564) << QSizeF(792, 528);
        QTest::newRow("1366x728") << QSizeF(1366, 728) << QSizeF(1240, 684) << QSizeF(940, 600);
        QTest::newRow("0x0") << QSizeF(0, 0) << QSizeF(1240, 840) << QSizeF(940, 600);
        // One side at or below zero voids both: the height of 800 is ignored and the full defaults
        // are expected.
        QTest::newRow("negative") << QSizeF(-5, 800) << QSizeF(1240, 840) << QSizeF(940, 600);
        QTest::newRow("zero height") << QSizeF(1920, 0) << QSizeF(1240, 840) << QSizeF(940, 600);
    }
    void fit()
    {
        QFETCH(QSizeF, screen);
        QFETCH(QSizeF, size);
        QFETCH(QSizeF, minimum);
        const WindowFit f = fitWindow(screen);
        QCOMPARE(f.size, size);
        QCOMPARE(f.minimumSize, minimum);
        QVERIFY(f.size.width() >= f.minimumSize.width() && f.size.height() >= f.minimumSize.height());
    }
};

QTEST_GUILESS_MAIN(TstWindowFit)
#include "tst_window_fit.moc"
