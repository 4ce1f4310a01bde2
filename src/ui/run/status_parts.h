#pragma once
// Small painted pieces shared by the status line, the live footer and the run markers:
// one-line text cut with an ellipsis (with a cross-fade when it changes), wrapping text
// in a theme colour, and the outlined compact button with a glyph. Colours are
// functions read at paint time, so a theme switch repaints them.

#include "ui/widgets/line_icons.h"

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QLabel>
#include <QWidget>

#include <functional>

class QVariantAnimation;

namespace qv {

using ColourFn = std::function<QColor()>;

// The theme's muted colour at an opacity (1 = opaque).
ColourFn mutedColour(qreal opacity = 1.0);
// The theme's body text colour at an opacity.
ColourFn bodyColour(qreal opacity = 1.0);

// A tooltip that shows text exactly as it is (never read as markup).
QString plainTooltip(const QString &text);
// The first 120 units of text and "…" when longer (never splitting a surrogate pair).
QString tooltipCut(const QString &text);

// One line of text, cut with an ellipsis at the end when it does not fit.
class ElidedText : public QWidget {
    Q_OBJECT
public:
    ElidedText(ColourFn colour, QFont font, QWidget *parent = nullptr);

    // Shows text at once.
    void setText(const QString &text);
    // Shows text, cross-fading from the old one over ms (at once when nothing was shown).
    void fadeTo(const QString &text, int ms);
    QString text() const { return m_text; }
    // The text as drawn at the current width.
    QString shownText() const;
    bool fading() const;
    // Digits take the width of the widest digit when the width is measured, so changing
    // figures do not move their neighbours.
    void setSteadyDigits(bool steady) { m_steadyDigits = steady; updateGeometry(); }
    void setAlignEnd(bool end) { m_alignEnd = end; update(); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void drawLine(QPainter &p, const QString &text, qreal opacity);

    ColourFn m_colour;
    QString m_text;
    QString m_previous;
    bool m_steadyDigits = false;
    bool m_alignEnd = false;
    QVariantAnimation *m_fade = nullptr;
};

// Wrapping plain text in a theme colour.
class ThemedText : public QLabel {
    Q_OBJECT
public:
    ThemedText(ColourFn colour, QFont font, QWidget *parent = nullptr);
    void setColour(ColourFn colour);
    // Wrapping text asks for the width of its longest paragraph, so that a line that
    // has the room shows it unbroken.
    QSize sizeHint() const override;

private:
    void applyColour();
    ColourFn m_colour;
};

// A compact outlined button with a line icon and a label, outlined in the border colour.
class OutlinedButton : public QAbstractButton {
    Q_OBJECT
public:
    OutlinedButton(Glyph icon, const QString &label, QWidget *parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    Glyph m_icon;
    bool m_hover = false;
};

}  // namespace qv
