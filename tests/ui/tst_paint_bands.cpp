// Painting in bands gives the pixels of painting at once: antialiased shapes with a
// pen and a brush, a path clip inside the band, a gradient, on any ground.

#include "ui/widgets/paint_bands.h"

#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QTest>

using namespace qv;

namespace {

// Runs once for the plain picture but may run again for each band, so it must draw the same shapes
// every time, in picture coordinates. The tall shapes reach over most of the 640 rows, which puts
// band edges through their fills, outlines and gradient.
void drawShapes(QPainter &p)
{
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    card.addRoundedRect(QRectF(10.5, 7.5, 180, 610), 8, 8);
    // Half-transparent colour makes a row painted twice come out different from a row painted
    // once.
    p.fillPath(card, QColor(40, 80, 200, 128));
    p.save();
    // Intersecting keeps the clip already on the painter; replacing it would let the fill reach
    // outside the current band. The restore below drops the card's clip before the outlines are
    // drawn.
    p.setClipPath(card, Qt::IntersectClip);
    p.fillRect(QRectF(0, 300, 200, 400), QColor(0, 0, 0, 56));
    p.restore();
    p.setPen(QPen(QColor(200, 200, 200, 180), 1));
    // The end of this function leaves the gradient as the brush, so a further run on the same
    // painter must clear it or the card would be filled with it.
    p.setBrush(Qt::NoBrush);
    p.drawPath(card);
    // The gradient is tied to rows 0 to 640 of the picture, not to a band, so a row's colour does
    // not depend on where bands begin.
    QLinearGradient g(0, 0, 0, 640);
    g.setColorAt(0, Qt::red);
    g.setColorAt(1, QColor(0, 0, 255, 100));
    p.setPen(QPen(QColor(30, 30, 30), 1));
    p.setBrush(g);
    p.drawRoundedRect(QRectF(120.5, 40.5, 60, 570), 12, 12);
}

}  // namespace

class TestPaintBands : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void bandsGiveTheSamePixels_data()
    {
        QTest::addColumn<QRect>("area");
        QTest::addColumn<int>("lines");
        QTest::newRow("the whole picture, shape bands") << QRect(0, 0, 200, 640) << kShapeBandLines;
        QTest::newRow("the whole picture, plain bands") << QRect(0, 0, 200, 640) << kPlainBandLines;
        // Covers rows 33 to 433 and columns 5 to 154, so the area cuts through the shapes on all
        // sides.
        QTest::newRow("a part, not on a band's edge") << QRect(5, 33, 150, 401) << kShapeBandLines;
        QTest::newRow("lower than a band") << QRect(0, 100, 200, 10) << kShapeBandLines;
    }
    void bandsGiveTheSamePixels()
    {
        QFETCH(QRect, area);
        QFETCH(int, lines);
        const auto picture = [&](bool banded) {
            QImage image(200, 640, QImage::Format_ARGB32_Premultiplied);
            image.fill(QColor(18, 18, 20));
            QPainter p(&image);
            // Both pictures get the same clip, so pixels outside the area keep the ground colour
            // in each and only the banding can differ.
            p.setClipRect(area);
            if (banded) paintInBands(p, area, lines, [&] { drawShapes(p); });
            else drawShapes(p);
            return image;
        };
        // The images are compared exactly, with no tolerance for rounding at band edges.
        QCOMPARE(picture(true), picture(false));
    }

    // A line filled along its row gives the pixels the painter's own line of width
    // 1 gives: ends on and between pixels, either way round, past the picture's
    // edges, under a translation, and under a scale (where it is drawn as a line).
    void rowLineGivesTheLinesPixels_data()
    {
        QTest::addColumn<qreal>("x1");
        QTest::addColumn<qreal>("x2");
        QTest::addColumn<qreal>("y");
        QTest::addColumn<QPoint>("shift");
        QTest::addColumn<qreal>("scale");
        QTest::addColumn<bool>("dark");
        QTest::newRow("on pixels") << 12.0 << 180.0 << 9.5 << QPoint() << 1.0 << false;
        QTest::newRow("between pixels") << 12.7 << 179.3 << 9.5 << QPoint() << 1.0 << true;
        QTest::newRow("from the right") << 190.2 << 3.9 << 4.0 << QPoint() << 1.0 << false;
        QTest::newRow("row by a fraction") << 0.0 << 200.0 << 7.99 << QPoint() << 1.0 << true;
        QTest::newRow("past both edges") << -20.4 << 260.6 << 12.25 << QPoint() << 1.0 << false;
        QTest::newRow("ends before it starts") << 30.0 << -12.0 << 3.5 << QPoint() << 1.0 << true;
        // The shift moves the ends to 25.6 and 167.1 and the row to 7.5.
        QTest::newRow("translated") << 8.6 << 150.1 << 2.5 << QPoint(17, 5) << 1.0 << false;
        // Doubling puts the line at y 9 with a pen 2 px wide, so it covers rows 8 and 9 rather
        // than a single row.
        QTest::newRow("scaled") << 8.6 << 90.1 << 4.5 << QPoint() << 2.0 << true;
    }
    void rowLineGivesTheLinesPixels()
    {
        QFETCH(qreal, x1);
        QFETCH(qreal, x2);
        QFETCH(qreal, y);
        QFETCH(QPoint, shift);
        QFETCH(qreal, scale);
        QFETCH(bool, dark);
        QColor ink = dark ? QColor(0x8b, 0x5c, 0xf6) : QColor(0x2f, 0x6f, 0x3e);
        // A translucent ink shows up any pixel that is blended twice or left out.
        ink.setAlphaF(0.4f);
        const auto picture = [&](bool filled) {
            QImage image(200, 24, QImage::Format_ARGB32_Premultiplied);
            image.fill(dark ? QColor(18, 18, 20) : QColor(250, 250, 249));
            QPainter p(&image);
            // Translating before scaling keeps the shift in image pixels, not multiplied by the
            // scale.
            p.translate(shift);
            p.scale(scale, scale);
            if (filled) {
                fillRowLine(p, x1, x2, y, ink);
            } else {
                p.setPen(QPen(ink, 1));
                p.drawLine(QPointF(x1, y), QPointF(x2, y));
            }
            return image;
        };
        const QImage line = picture(false);
        QCOMPARE(picture(true), line);
        // Not two empty pictures: the line left its mark.
        QImage ground(line.size(), line.format());
        // This must be the same ground as in the lambda above, or the check below would pass even
        // with no line drawn.
        ground.fill(dark ? QColor(18, 18, 20) : QColor(250, 250, 249));
        QVERIFY(line != ground);
    }
};

QTEST_MAIN(TestPaintBands)
#include "tst_paint_bands.moc"
