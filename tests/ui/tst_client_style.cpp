/*
 * Paints scroll bars with ClientStyle and with a newly created Fusion style and compares the
 * results as whole images. Both styles go through the same helper, with the same option, widget
 * and background, so a differing pixel comes from the style. The table-driven test paints several
 * times with one ClientStyle instance, which lets its kept pictures come into play, and then moves
 * the slider to see that they do not go stale. The last test paints through a scaled, translucent
 * painter instead.
 */
#include "core/theme.h"
#include "ui/widgets/client_style.h"
#include "ui/widgets/qv_theme.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QScrollBar>
#include <QStyleFactory>
#include <QStyleOptionSlider>
#include <QTest>

#include <memory>

using namespace qv;

namespace {

// The image is 6 pixels larger than the bar each way and the painter starts at 3,3, so up to 3
// pixels painted outside the bar's rectangle also count in the comparison. A bar of 15 by 700
// gives an image of 21 by 706.
QImage drawn(QStyle *style, const QStyleOptionSlider &option, const QScrollBar &bar, QColor ground)
{
    QImage image(option.rect.size() + QSize(6, 6), QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels; without the fill the untouched margin could differ
    // between two equal drawings.
    image.fill(ground);
    QPainter p(&image);
    p.translate(3, 3);
    style->drawComplexControl(QStyle::CC_ScrollBar, &option, &p, &bar);
    return image;
}

}  // namespace

// The client's style draws scroll bars from pictures it keeps: what they show must
// be Fusion's own drawing, pixel for pixel, in every state and after every change.
class TestClientStyle : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void scrollBarsLookAsFusionDrawsThem_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<int>("orientation");
        QTest::addColumn<int>("value");
        QTest::addColumn<int>("maximum");
        // State and active sub-controls travel as plain ints and are cast back to style flags in
        // the test. The streamed values must match the column types exactly, hence the int() casts
        // in the rows.
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("active");
        QTest::addColumn<bool>("rightToLeft");
        const int enabled = int(QStyle::State_Enabled);
        for (bool dark : {false, true}) {
            const char *theme = dark ? "dark" : "light";
            QTest::addRow("%s, vertical, at the top", theme) << dark << int(Qt::Vertical) << 0 << 900 << enabled << 0 << false;
            QTest::addRow("%s, vertical, at the end", theme) << dark << int(Qt::Vertical) << 900 << 900 << enabled << 0 << false;
            // The page step is 800, so the slider's fair share is 800 of 90800, under 1% of the
            // groove, and the style's minimum slider length decides instead.
            QTest::addRow("%s, vertical, long range", theme) << dark << int(Qt::Vertical) << 40000 << 90000 << enabled << 0 << false;
            // Here the slider covers 800 of 860, about 93% of the groove, and has little room to
            // move.
            QTest::addRow("%s, vertical, long slider", theme) << dark << int(Qt::Vertical) << 30 << 60 << enabled << 0 << false;
            QTest::addRow("%s, long slider, hovered", theme)
                << dark << int(Qt::Vertical) << 30 << 60 << (enabled | int(QStyle::State_MouseOver))
                << int(QStyle::SC_ScrollBarSlider) << false;
            QTest::addRow("%s, horizontal", theme) << dark << int(Qt::Horizontal) << 120 << 600 << enabled << 0 << false;
            QTest::addRow("%s, horizontal, right to left", theme) << dark << int(Qt::Horizontal) << 120 << 600 << enabled << 0 << true;
            QTest::addRow("%s, hovered slider", theme)
                << dark << int(Qt::Vertical) << 300 << 900 << (enabled | int(QStyle::State_MouseOver))
                << int(QStyle::SC_ScrollBarSlider) << false;
            QTest::addRow("%s, pressed slider", theme)
                << dark << int(Qt::Vertical) << 300 << 900 << (enabled | int(QStyle::State_Sunken))
                << int(QStyle::SC_ScrollBarSlider) << false;
            QTest::addRow("%s, pressed arrow", theme)
                << dark << int(Qt::Vertical) << 300 << 900 << (enabled | int(QStyle::State_Sunken))
                << int(QStyle::SC_ScrollBarAddLine) << false;
            // A state of 0 lacks State_Enabled, which is what makes the style paint the bar as
            // disabled.
            QTest::addRow("%s, disabled", theme) << dark << int(Qt::Vertical) << 300 << 900 << 0 << 0 << false;
            // With minimum and maximum both 0 the slider fills the whole groove.
            QTest::addRow("%s, nothing to scroll", theme) << dark << int(Qt::Vertical) << 0 << 0 << enabled << 0 << false;
        }
    }

    void scrollBarsLookAsFusionDrawsThem()
    {
        QFETCH(bool, dark);
        QFETCH(int, orientation);
        QFETCH(int, value);
        QFETCH(int, maximum);
        QFETCH(int, state);
        QFETCH(int, active);
        QFETCH(bool, rightToLeft);
        const ThemeColors theme = dark ? buildDarkTheme() : buildLightTheme();
        std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
        ClientStyle ours;
        QScrollBar bar{Qt::Orientation(orientation)};
        bar.setPalette(paletteFor(theme));
        bar.setLayoutDirection(rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
        // The range comes before the value because setValue() clamps to it: under the default
        // maximum of 99, a value of 900 would become 99.
        bar.setRange(0, maximum);
        bar.setPageStep(800);
        bar.setValue(value);
        bar.resize(orientation == Qt::Vertical ? QSize(15, 700) : QSize(500, 15));
        QStyleOptionSlider option;
        // initFrom() copies the palette, direction and rectangle as they are now, so it has to
        // follow the bar's setup above.
        option.initFrom(&bar);
        option.subControls = QStyle::SC_All;
        option.orientation = Qt::Orientation(orientation);
        option.minimum = bar.minimum();
        option.maximum = bar.maximum();
        option.sliderPosition = bar.sliderPosition();
        option.sliderValue = bar.value();
        option.singleStep = bar.singleStep();
        option.pageStep = bar.pageStep();
        option.upsideDown = false;
        // This replaces the state that initFrom() took from the bar, which is never shown, so the
        // row alone decides it. The horizontal flag has to agree with the orientation.
        option.state = QStyle::State(state) | (orientation == Qt::Horizontal ? QStyle::State_Horizontal : QStyle::State_None);
        option.activeSubControls = QStyle::SubControls(active);
        const QColor ground = toQColor(theme.background);
        const QImage theirs = drawn(fusion.get(), option, bar, ground);
        // Drawn first into a picture, then from the kept one.
        QCOMPARE(drawn(&ours, option, bar, ground), theirs);
        QCOMPARE(drawn(&ours, option, bar, ground), theirs);
        // The same bar one step on is drawn anew where its slider moved.
        option.sliderPosition = option.sliderValue = std::max(0, value - 200);
        // A value of 900 becomes 700, 120 stops at 0, and a bar already at 0 stays put. Only the
        // option moves while the widget keeps its value, so a picture looked up by the widget
        // alone would show the old slider.
        QCOMPARE(drawn(&ours, option, bar, ground), drawn(fusion.get(), option, bar, ground));
    }

    // Scaled or faded painting is left to Fusion itself.
    void scaledPaintingIsFusions()
    {
        std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
        ClientStyle ours;
        QScrollBar bar(Qt::Vertical);
        bar.setRange(0, 500);
        bar.resize(15, 300);
        QStyleOptionSlider option;
        option.initFrom(&bar);
        option.subControls = QStyle::SC_All;
        option.orientation = Qt::Vertical;
        // initFrom() fills only the general part of the option, so the slider's own fields are set
        // by hand; minimum and position keep their default of 0.
        option.maximum = 500;
        option.pageStep = 100;
        const auto scaled = [&](QStyle *style) {
            // At 2.3 times its size the bar of 15 by 300 takes 34.5 by 690 pixels, so it fits
            // whole in this image.
            QImage image(40, 700, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::white);
            QPainter p(&image);
            p.scale(2.3, 2.3);
            p.setOpacity(0.6);
            style->drawComplexControl(QStyle::CC_ScrollBar, &option, &p, &bar);
            return image;
        };
        QCOMPARE(scaled(&ours), scaled(fusion.get()));
    }
};

QTEST_MAIN(TestClientStyle)
#include "tst_client_style.moc"
