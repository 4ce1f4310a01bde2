#pragma once
// The client's widget style: Fusion, with the groove and the arrows of each
// scroll bar drawn from pictures kept while their look stays the same. A view
// that grows under a scroll bar repaints the bar at every frame, and Fusion draws
// its gradients and lines anew each time; only the slider moves.

#include <QProxyStyle>

class QStyleOptionSlider;

namespace qv {

// A text field with this property set true masks a password with "\u2022".
inline constexpr const char *kBulletPasswordProperty = "qvBulletPassword";

// A drop-down with this property (its padding above and below, an int) is a filled
// choice: its open list keeps that padding above and below the items and marks
// the item under the pointer in the drop-down's own ground and text colours.
inline constexpr const char *kFilledChoiceProperty = "qvFilledChoice";

class ClientStyle : public QProxyStyle {
    Q_OBJECT
public:
    ClientStyle();

    int styleHint(StyleHint hint, const QStyleOption *option = nullptr, const QWidget *widget = nullptr,
                  QStyleHintReturn *returnData = nullptr) const override;
    int pixelMetric(PixelMetric metric, const QStyleOption *option = nullptr,
                    const QWidget *widget = nullptr) const override;
    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget = nullptr) const override;

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                            const QWidget *widget = nullptr) const override;

private:
    // Draws these parts of the bar from a picture, made once for their look.
    void drawKept(const QStyleOptionSlider &bar, SubControls parts, QPainter *painter, const QWidget *widget) const;
};

// Makes the client's style the application's.
void useClientStyle();

}  // namespace qv
