// The icon set in a right-to-left layout: the glyphs that point along a line or
// stand at one side of it are drawn mirrored, the others as they are, whether
// painted into an image or shown by a widget of a right-to-left window.

#include "ui/widgets/line_icons.h"

#include <QGuiApplication>
#include <QPainter>
#include <QWidget>
#include <QTest>

using namespace qv;

Q_DECLARE_METATYPE(qv::Glyph)

namespace {

QImage painted(Glyph glyph, Qt::LayoutDirection direction)
{
    QImage image(48, 48, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setLayoutDirection(direction);
    paintGlyph(p, glyph, QRectF(0, 0, 48, 48), Qt::black);
    return image;
}

// The share of pixels whose opacity or lightness differs by more than a quarter.
double difference(const QImage &a, const QImage &b)
{
    int differing = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            differing += std::abs(qAlpha(p) - qAlpha(q)) > 64 || std::abs(qGray(p) - qGray(q)) > 64;
        }
    return double(differing) / (a.width() * a.height());
}

// A widget that paints one glyph over its whole area.
class GlyphWidget final : public QWidget {
public:
    GlyphWidget() { setFixedSize(48, 48); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        paintGlyph(p, Glyph::chevronRight, QRectF(rect()), Qt::black);
    }
};

}  // namespace

class TstGlyphMirror : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void rightToLeft_data()
    {
        QTest::addColumn<Glyph>("glyph");
        QTest::addColumn<bool>("mirrored");
        QTest::newRow("chevron right") << Glyph::chevronRight << true;
        QTest::newRow("log out") << Glyph::logout << true;
        QTest::newRow("sidebar") << Glyph::sidebar << true;
        QTest::newRow("send") << Glyph::send << true;
        QTest::newRow("lines") << Glyph::lines << true;
        QTest::newRow("edit") << Glyph::edit << false;
        QTest::newRow("gear") << Glyph::gear << false;
        QTest::newRow("check") << Glyph::check << false;
        QTest::newRow("play") << Glyph::play << false;
    }
    void rightToLeft()
    {
        QFETCH(Glyph, glyph);
        QFETCH(bool, mirrored);
        const QImage ltr = painted(glyph, Qt::LeftToRight);
        const QImage rtl = painted(glyph, Qt::RightToLeft);
        if (mirrored) QVERIFY2(difference(ltr, ltr.mirrored(true, false)) > 0.01, "the glyph is its own mirror image");
        const QImage expected = mirrored ? ltr.mirrored(true, false) : ltr;
        QVERIFY2(difference(rtl, expected) < 0.002, qPrintable(QStringLiteral("%1 of the pixels differ").arg(difference(rtl, expected))));
    }

    // A widget's painter takes the widget's direction, an icon the application's.
    void widgetsAndIconsFollowTheirDirection()
    {
        GlyphWidget view;
        view.setLayoutDirection(Qt::LeftToRight);
        const QImage ltr = view.grab().toImage();
        view.setLayoutDirection(Qt::RightToLeft);
        const QImage rtl = view.grab().toImage();
        QVERIFY(difference(rtl, ltr.mirrored(true, false)) < 0.002);

        // An icon made before the window turned right to left follows it too.
        const QIcon made = glyphIcon(Glyph::chevronRight, Qt::black, 24);
        const auto icon = [&made] { return made.pixmap(QSize(24, 24), 2.0).toImage(); };
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
        const QImage ltrIcon = icon();
        QGuiApplication::setLayoutDirection(Qt::RightToLeft);
        const QImage rtlIcon = icon();
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
        QVERIFY(difference(rtlIcon, ltrIcon.mirrored(true, false)) < 0.002);
        QVERIFY(difference(rtlIcon, ltrIcon) > 0.01);
    }
};

QTEST_MAIN(TstGlyphMirror)
#include "tst_glyph_mirror.moc"
