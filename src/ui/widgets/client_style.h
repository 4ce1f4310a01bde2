#pragma once
// The client's widget style: Fusion, with the groove and the arrows of each
// scroll bar drawn from pictures kept while their look stays the same. A view
// that grows under a scroll bar repaints the bar at every frame, and Fusion draws
// its gradients and lines anew each time; only the slider moves.
//
// The style also draws the one keyboard focus mark of the client: a ring in the
// theme's accent along the edge of whichever control has the keyboard focus, with
// a thin line of the window's ground inside it (so it shows on a filled control
// too). It is drawn over the control by a frame that follows it, so controls
// painted by hand get it as well as the toolkit's own. It shows when the focus
// came from the keyboard (Tab, Shift+Tab, a shortcut), or came back to a control
// (a window or a menu closed) while the keyboard was last used; a click puts the
// focus where it points and shows no mark.
//
// Enter presses the push button that has the keyboard, as Space does. A button is
// never pressed by an Enter typed elsewhere (no button of the client is a
// dialog's default); one the user moved onto takes it.

#include <QProxyStyle>

class QStyleOptionSlider;

namespace qv {

// A text field with this property set true masks a password with "\u2022".
inline constexpr const char *kBulletPasswordProperty = "qvBulletPassword";

// A drop-down with this property (its padding above and below, an int) is a filled
// choice: its open list keeps that padding above and below the items and marks
// the item under the pointer in the drop-down's own ground and text colours.
inline constexpr const char *kFilledChoiceProperty = "qvFilledChoice";

// A control with this property set true shows its keyboard focus itself (the
// composer's input, whose box is drawn focused): it gets no focus mark.
inline constexpr const char *kOwnFocusMarkProperty = "qvOwnFocusMark";

class FocusMarks;
class EnterPresses;

class ClientStyle : public QProxyStyle {
    Q_OBJECT
public:
    ClientStyle();
    ~ClientStyle() override;

    using QProxyStyle::polish;
    using QProxyStyle::unpolish;
    void polish(QApplication *app) override;
    void unpolish(QApplication *app) override;
    void polish(QWidget *widget) override;
    void unpolish(QWidget *widget) override;

    int styleHint(StyleHint hint, const QStyleOption *option = nullptr, const QWidget *widget = nullptr,
                  QStyleHintReturn *returnData = nullptr) const override;
    int pixelMetric(PixelMetric metric, const QStyleOption *option = nullptr,
                    const QWidget *widget = nullptr) const override;
    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget = nullptr) const override;

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                            const QWidget *widget = nullptr) const override;

private:
    FocusMarks *m_marks = nullptr;
    EnterPresses *m_enter = nullptr;
    // Draws these parts of the bar from a picture, made once for their look.
    void drawKept(const QStyleOptionSlider &bar, SubControls parts, QPainter *painter, const QWidget *widget) const;
};

// Makes the client's style the application's.
void useClientStyle();

}  // namespace qv
