#pragma once
// Pieces shared by the question and approval panels: text clamped to a number of
// lines that says whether it was cut, the panels' buttons (filled, outlined and
// text, with an icon or a small progress ring) and the small painted icons.

#include "ui/widgets/line_icons.h"

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QString>
#include <QScrollArea>
#include <QTextEdit>
#include <QWidget>

#include <functional>
#include <optional>

class QVariantAnimation;

namespace qv {

QColor withAlphaF(QColor colour, qreal alpha);
// A tooltip that shows text as plain text, left to right, with its line breaks.
QString panelTooltip(const QString &text);
// Whether focus came from the keyboard (Tab, arrows, shortcuts), so a focus ring
// is drawn; a click or the window's activation draws none.
bool focusFromKeyboard(Qt::FocusReason reason);


// Plain text wrapped to the width and cut after maxLines lines (0: no limit), the
// last shown line ending in "…". Commands and paths use a fixed direction so that
// the text reads the same in a right-to-left window.
class ClampedText : public QWidget {
    Q_OBJECT
public:
    explicit ClampedText(QWidget *parent = nullptr);

    void setText(const QString &text);
    QString text() const { return m_text; }
    void setMaxLines(int lines);
    int maxLines() const { return m_maxLines; }
    void setTextFont(const QFont &font);
    void setColour(std::function<QColor()> colour);
    // The text's reading direction whatever the window's (absent: the window's). The
    // text is aligned to its own start, or with alignToWindow to the window's.
    void setFixedDirection(std::optional<Qt::LayoutDirection> direction);
    void setAlignToWindow(bool alignToWindow);
    Qt::LayoutDirection textDirection() const;

    // Whether lines were left out at the current width.
    bool isClamped() const { return m_clamped; }
    // The text as drawn, line by line (the last one with its ellipsis when cut).
    QStringList shownLines() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void clampedChanged(bool clamped);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    struct Laid {
        QStringList lines;
        bool clamped = false;
        int height = 0;
    };
    Laid layoutAt(int width) const;
    void relayout();

    QString m_text;
    int m_maxLines = 0;
    QFont m_font;
    std::function<QColor()> m_colour;
    std::optional<Qt::LayoutDirection> m_direction;
    bool m_alignToWindow = false;
    Laid m_laid;
    bool m_clamped = false;
    mutable int m_hfwWidth = -1;
    mutable int m_hfwHeight = 0;
};

// Selectable plain text without a frame: as high as its lines (line height as a
// factor of the font's size), or at most maxHeight pixels and scrollable within.
class PanelText : public QTextEdit {
    Q_OBJECT
public:
    explicit PanelText(QWidget *parent = nullptr);

    void setContent(const QString &text);
    QString content() const { return m_content; }
    void setTextFont(const QFont &font);
    void setLineHeight(qreal factor);
    void setMaxHeight(std::optional<int> pixels);
    void setColour(std::function<QColor()> colour);
    // A quiet ground with 6 pixels of space inside (absent: none).
    void setGround(std::function<QColor()> ground);
    // Left to right whatever the window's direction (absent: follow the widget).
    void setFixedDirection(std::optional<Qt::LayoutDirection> direction);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void restyle();
    void reformat();

    QString m_content;
    QFont m_font;
    qreal m_lineHeight = 1.0;
    std::optional<int> m_maxHeight;
    std::function<QColor()> m_colour;
    std::function<QColor()> m_ground;
    std::optional<Qt::LayoutDirection> m_direction;
    mutable int m_hfwWidth = -1;
    mutable int m_hfwRevision = -1;
    mutable int m_hfwHeight = 0;
};

// A frameless scroll area as high as its widget (by height for width), at most cap
// pixels.
class CappedScroll : public QScrollArea {
    Q_OBJECT
public:
    CappedScroll(QWidget *content, int cap, QWidget *parent = nullptr);
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    int m_cap;
};

// A three-quarter ring turned by angle degrees.
void drawProgressRing(QPainter &p, const QRectF &box, qreal stroke, const QColor &colour, qreal angle);

// The panels' buttons, drawn by us so both themes look alike: filled (primary
// ground), outlined (theme border) or text only. While busy the icon becomes a
// turning progress ring.
class PanelButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class Look { filled, outlined, text };
    PanelButton(Look look, QString label, std::optional<Glyph> icon = std::nullopt, QWidget *parent = nullptr);

    void setLabel(const QString &label);
    QString label() const { return text(); }
    void setBusy(bool busy);
    bool busy() const { return m_busy; }
    std::optional<Glyph> icon() const { return m_icon; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;

private:
    bool m_keyboardFocus = false;
    Look m_look;
    std::optional<Glyph> m_icon;
    bool m_busy = false;
    bool m_hover = false;
    qreal m_angle = 0;
    QVariantAnimation *m_spin = nullptr;
};

}  // namespace qv
