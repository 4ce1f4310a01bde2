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

void drawShapes(QPainter &p)
{
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    card.addRoundedRect(QRectF(10.5, 7.5, 180, 610), 8, 8);
    p.fillPath(card, QColor(40, 80, 200, 128));
    p.save();
    p.setClipPath(card, Qt::IntersectClip);
    p.fillRect(QRectF(0, 300, 200, 400), QColor(0, 0, 0, 56));
    p.restore();
    p.setPen(QPen(QColor(200, 200, 200, 180), 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(card);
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
            p.setClipRect(area);
            if (banded) paintInBands(p, area, lines, [&] { drawShapes(p); });
            else drawShapes(p);
            return image;
        };
        QCOMPARE(picture(true), picture(false));
    }
};

QTEST_MAIN(TestPaintBands)
#include "tst_paint_bands.moc"
