#pragma once
// The client's widget style: Fusion, with the groove and the arrows of each
// scroll bar drawn from pictures kept while their look stays the same. A view
// that grows under a scroll bar repaints the bar at every frame, and Fusion draws
// its gradients and lines anew each time; only the slider moves.

#include <QProxyStyle>

class QStyleOptionSlider;

namespace qv {

class ClientStyle : public QProxyStyle {
    Q_OBJECT
public:
    ClientStyle();

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                            const QWidget *widget = nullptr) const override;

private:
    // Draws these parts of the bar from a picture, made once for their look.
    void drawKept(const QStyleOptionSlider &bar, SubControls parts, QPainter *painter, const QWidget *widget) const;
};

// Makes the client's style the application's.
void useClientStyle();

}  // namespace qv
