#pragma once
// The client's widget style: Fusion, with each scroll bar drawn from a picture
// kept while its look stays the same. A view that grows under a scroll bar
// repaints the bar at every frame, and Fusion draws its gradients and lines anew
// each time; the bar's parts move only when a whole pixel changes.

#include <QProxyStyle>

namespace qv {

class ClientStyle : public QProxyStyle {
    Q_OBJECT
public:
    ClientStyle();

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                            const QWidget *widget = nullptr) const override;
};

// Makes the client's style the application's.
void useClientStyle();

}  // namespace qv
