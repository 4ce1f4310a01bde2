/*
 * Paints the login controls on top of the toolkit's own widgets, which keep their input handling
 * while sizes, grounds and colours are set here. Boxes go through paintBox() and button texts
 * through paintButtonText(), so a change there reaches several controls. The controls that follow
 * the theme do it with a recolour function, run once in the constructor and again on each theme
 * change, which writes the colours into the palette that painting reads later. The size hints and
 * the paint methods use the same padding constants and have to stay in step.
 */
#include "ui/shell/login_controls.h"

#include "ui/widgets/client_style.h"
#include "ui/widgets/qv_theme.h"

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QEvent>
#include <QHoverEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <qdrawutil.h>

namespace qv {

namespace {

constexpr qreal kRadius = 8;
constexpr int kFieldPadding = 14;
constexpr int kChoicePaddingV = 12;
constexpr int kChoicePaddingH = 14;
// The drop-down's arrow button at the choice's end edge.
constexpr int kArrowWidth = 16;
constexpr int kButtonPaddingV = 14;
constexpr int kButtonPaddingH = 18;
// The least height of the text line: with 14 px above and below, the main button is never lower
// than 20 + 28 = 48 px, even in a small font.
constexpr int kButtonMinTextHeight = 20;
constexpr int kTextButtonPaddingV = 6;
constexpr int kTextButtonPaddingH = 8;

// The outline of a rounded box whose border of `border` pixels is centred on it:
// the fill reaches the middle of the border line.
QPainterPath boxOutline(const QRectF &rect, qreal radius, qreal border)
{
    // With radius 8 and border 1, half is 0.5 and d is 15: corner arcs of radius 7.5, set in by
    // half a pixel. With border 0 they are full circles of 16 px and the path runs along the
    // rectangle itself.
    const qreal half = border / 2.0;
    const qreal d = radius * 2 - border;
    QPainterPath path;
    path.moveTo(rect.x() + radius, rect.y() + half);
    path.lineTo(rect.right() - radius, rect.y() + half);
    // Angles count anticlockwise from three o'clock, so a start of 90 with a span of -90 runs
    // clockwise from the top to the right side, in the direction of the path.
    path.arcTo(rect.right() - 2 * radius + half, rect.y() + half, d, d, 90, -90);
    path.lineTo(rect.right() - half, rect.bottom() - radius);
    path.arcTo(rect.right() - 2 * radius + half, rect.bottom() - 2 * radius + half, d, d, 0, -90);
    path.lineTo(rect.x() + radius, rect.bottom() - half);
    path.arcTo(rect.x() + half, rect.bottom() - 2 * radius + half, d, d, 270, -90);
    path.lineTo(rect.x() + half, rect.y() + radius);
    path.arcTo(rect.x() + half, rect.y() + half, d, d, 180, -90);
    path.closeSubpath();
    return path;
}

// A rounded box, its fill and, when `ring` is valid, a 1 px ring: the straight
// edges as lines of pixels and each corner as two eighths of a circle, bottom,
// end, start and top edge in turn.
void paintBox(QPainter &p, const QRect &area, const QColor &fill, const QColor &ring = QColor())
{
    // The callers go on drawing with the same painter, so pen, brush and antialiasing have to be
    // put back at the end.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(area);
    const bool ringed = ring.isValid();
    p.fillPath(boxOutline(r, kRadius, ringed ? 1 : 0), fill);
    if (ringed) {
        const qreal d = 2 * kRadius;
        // The squares that hold the four corner circles, 16 px wide, each touching two edges of
        // the box.
        const QRectF tl(r.x(), r.y(), d, d), tr(r.right() - d, r.y(), d, d), bl(r.x(), r.bottom() - d, d, d),
            br(r.right() - d, r.bottom() - d, d, d);
        const QPen pen(ring, 1, Qt::SolidLine, Qt::SquareCap);
        // A filled rectangle without a pen covers exactly one row or column of pixels; a stroked
        // line on whole coordinates would be spread over two by the antialiasing.
        auto line = [&](const QRectF &l) {
            p.setPen(Qt::NoPen);
            p.setBrush(ring);
            p.drawRect(l);
        };
        // The inset of half a pixel puts the middle of the 1 px pen on the middle of the edge
        // pixels, in line with the straight parts. drawArc() counts in sixteenths of a degree, so
        // 45 becomes 720.
        auto arc = [&](const QRectF &corner, int from, int span) {
            p.setPen(pen);
            p.setBrush(Qt::NoBrush);
            p.drawArc(corner.adjusted(0.5, 0.5, -0.5, -0.5), from * 16, span * 16);
        };
        line(QRectF(r.x() + kRadius, r.bottom() - 1, r.width() - d, 1));
        arc(bl, 270, -45);
        arc(br, 270, 45);
        line(QRectF(r.right() - 1, r.y() + kRadius, 1, r.height() - d));
        arc(tr, 0, 45);
        arc(br, 0, -45);
        line(QRectF(r.x(), r.y() + kRadius, 1, r.height() - d));
        arc(tl, 180, -45);
        arc(bl, 180, 45);
        line(QRectF(r.x() + kRadius, r.y(), r.width() - d, 1));
        arc(tl, 90, 45);
        arc(tr, 90, -45);
    }
    p.restore();
}

QColor themeColour(Argb c) { return toQColor(c); }

// Follows the pointer's moves over a button, as the toolkit's push button does: a
// button that appears under a resting pointer shows hovered once the pointer moves.
void followHover(QWidget *w, QEvent *event, bool &hovered)
{
    // Starting from the stored state lets other kinds of event pass without a change. The flag
    // belongs to the button, which hands it in by reference.
    bool now = hovered;
    if (event->type() == QEvent::HoverMove) now = w->rect().contains(static_cast<QHoverEvent *>(event)->position().toPoint());
    else if (event->type() == QEvent::HoverLeave || event->type() == QEvent::Leave) now = false;
    // Pointer moves come in quick succession; only crossing the edge is worth a repaint.
    if (now == hovered) return;
    hovered = now;
    w->update();
}

// Text in `role` for every state of the widget.
void setTextColour(QPalette &palette, const QColor &c)
{
    // setColor() without a group writes the active, inactive and disabled colours alike. A colour
    // meant for one group must therefore be set after this call, as TextButton does.
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(role, c);
    QColor placeholder = c;
    // Half the text's opacity, rounded up: 255 becomes 128.
    placeholder.setAlpha((c.alpha() + 1) / 2);
    palette.setColor(QPalette::PlaceholderText, placeholder);
}

void setGround(QPalette &palette, const QColor &c)
{
    for (QPalette::ColorRole role : {QPalette::Window, QPalette::Base, QPalette::Button}) palette.setColor(role, c);
}

// The main button's ground: the primary colour, lightened (darkened in the dark
// theme) by a fifth under the pointer and while disabled.
QColor buttonGround(bool lifted)
{
    const ThemeColors &t = AppTheme::colors();
    return themeColour(lifted ? lerpArgb(t.primary, t.dark ? rgb(0x000000) : rgb(0xFFFFFF), 0.2) : t.primary);
}

// Draws a push button's text as the toolkit does, centred in `box`, with its focus frame.
void paintButtonText(QPushButton *b, QPainter &p, const QStyleOptionButton &option, const QRect &box)
{
    QStyle *style = b->style();
    int flags = Qt::AlignVCenter | Qt::AlignHCenter | Qt::TextShowMnemonic;
    // The mnemonic's ampersand is left out of the drawn text either way; the style only decides
    // whether the letter after it is underlined.
    if (!style->styleHint(QStyle::SH_UnderlineShortcut, &option, b)) flags |= Qt::TextHideMnemonic;
    QRect text = box;
    // A pressed button's text moves by the style's own shift, which may be zero.
    if (option.state & (QStyle::State_On | QStyle::State_Sunken))
        text.translate(style->pixelMetric(QStyle::PM_ButtonShiftHorizontal, &option, b),
                       style->pixelMetric(QStyle::PM_ButtonShiftVertical, &option, b));
    // The text is drawn in the painter's current font, which is how TextButton gets its underline
    // through here.
    style->drawItemText(&p, text, flags, option.palette, option.state & QStyle::State_Enabled, option.text,
                        QPalette::ButtonText);
    if (option.state & QStyle::State_HasFocus) {
        QStyleOptionFocusRect focus;
        // Only the common part of the option is copied, which brings the state and palette along;
        // the rectangle is then narrowed to the text's box.
        focus.QStyleOption::operator=(option);
        focus.rect = box;
        style->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &p, b);
    }
}

}  // namespace

FilledField::FilledField(QWidget *parent) : QLineEdit(parent)
{
    // The style's frame would otherwise be drawn in addition to the rounded box.
    setFrame(false);
    setTextMargins(kFieldPadding, kFieldPadding, kFieldPadding, kFieldPadding);
    // The property has to be in place before the style change event below, which makes the field
    // ask for its mask character again.
    setProperty(kBulletPasswordProperty, true);
    // The mask character is read from the style when the style changes.
    QEvent styleChange(QEvent::StyleChange);
    QCoreApplication::sendEvent(this, &styleChange);
    // The function starts from the current palette and replaces only its own colours. The field is
    // the context of the connection, so the connection ends with it.
    auto recolour = [this] {
        const ThemeColors &t = AppTheme::colors();
        QPalette p = palette();
        setTextColour(p, themeColour(t.text));
        // The ground is the box painted under the text.
        setGround(p, Qt::transparent);
        p.setColor(QPalette::Highlight, themeColour(t.highlight));
        setPalette(p);
    };
    recolour();
    connect(&AppTheme::instance(), &AppTheme::changed, this, recolour);
}

// The toolkit's sizes of a line edit's text and its margins, with nothing added
// for a frame: the box is drawn inside the margins.
QSize FilledField::sizeHint() const
{
    // The width holds 17 letters "x" plus 4 px and the margins. A font 17 px high gives a height
    // of 17 + 2 + 28 = 47.
    const QFontMetrics fm(font());
    const QMargins m = textMargins();
    return {fm.horizontalAdvance(QLatin1Char('x')) * 17 + 4 + m.left() + m.right(),
            qMax(fm.height(), 14) + 2 + m.top() + m.bottom()};
}

QSize FilledField::minimumSizeHint() const
{
    const QFontMetrics fm(font());
    const QMargins m = textMargins();
    // Wide enough for the font's widest character. The height equals that of sizeHint() for fonts
    // at least 14 px high with a leading of up to 2 px, so such a field is not squeezed
    // vertically.
    return {fm.maxWidth() + m.left() + m.right(), fm.height() + qMax(2, fm.leading()) + m.top() + m.bottom()};
}

void FilledField::paintEvent(QPaintEvent *event)
{
    {
        // This painter lives in its own block because it must be finished before
        // QLineEdit::paintEvent() opens another one on the same widget.
        QPainter p(this);
        const ThemeColors &t = AppTheme::colors();
        paintBox(p, rect(), themeColour(t.fieldFill), hasFocus() ? themeColour(t.primary) : QColor());
    }
    QLineEdit::paintEvent(event);
}

FilledChoice::FilledChoice(QWidget *parent) : QComboBox(parent)
{
    // The property carries the vertical padding as its value, the same number that sizeHint() adds
    // above and below the text.
    setProperty(kFilledChoiceProperty, kChoicePaddingV);
    auto recolour = [this] {
        const ThemeColors &t = AppTheme::colors();
        QPalette p = palette();
        setTextColour(p, themeColour(t.text));
        setGround(p, themeColour(t.fieldFill));
        setPalette(p);
        // The list is a widget with a palette of its own, so it is coloured separately: on the
        // surface colour rather than the field fill.
        QPalette list = view()->palette();
        setTextColour(list, themeColour(t.text));
        setGround(list, themeColour(t.surface));
        list.setColor(QPalette::Highlight, themeColour(t.qv.fill));
        view()->setPalette(list);
        // The list's frame: its margins on the choice's ground (lightened), its
        // outline from the list's ground.
        if (QWidget *frame = view()->parentWidget()) {
            QPalette around = p;
            around.setColor(QPalette::Window, themeColour(t.surface));
            frame->setPalette(around);
        }
    };
    recolour();
    connect(&AppTheme::instance(), &AppTheme::changed, this, recolour);
}

QSize FilledChoice::sizeHint() const
{
    QSize s = QComboBox::sizeHint();
    // The width stays the toolkit's; only the height is worked out here. Text 17 px high gives 17
    // + 2 + 24 = 43.
    s.setHeight(qMax(qCeil(QFontMetricsF(font()).height()), 14) + 2 + 2 * kChoicePaddingV);
    return s;
}

QSize FilledChoice::minimumSizeHint() const
{
    QSize s = QComboBox::minimumSizeHint();
    // The same height as the preferred one, so that a crowded layout cannot cut into the padding.
    s.setHeight(sizeHint().height());
    return s;
}

QRect FilledChoice::arrowRect() const
{
    // Given for left-to-right reading and mirrored by visualRect(): in a choice 200 px wide the
    // arrow starts at 184, or at 0 when reading right to left.
    return QStyle::visualRect(layoutDirection(), rect(), QRect(width() - kArrowWidth, 0, kArrowWidth, height()));
}

void FilledChoice::paintEvent(QPaintEvent *)
{
    QStylePainter p(this);
    p.setPen(palette().color(QPalette::Text));
    QStyleOptionComboBox option;
    initStyleOption(&option);
    paintBox(p, rect(), palette().color(QPalette::Button));

    // The arrow on a raised button of its own, pressed while the list is open.
    QRect arrow = arrowRect();
    // The button's shades come from the ground: lighter above and before, darker below and after.
    const QColor ground = option.palette.color(QPalette::Button);
    // These changes stay in the local option; the widget's palette is not touched, so painting
    // does not trigger another repaint.
    option.palette.setColor(QPalette::Window, ground);
    option.palette.setColor(QPalette::Light, ground.lighter(115));
    option.palette.setColor(QPalette::Midlight, ground.lighter(107));
    option.palette.setColor(QPalette::Dark, ground.darker(150));
    option.palette.setColor(QPalette::Shadow, ground.darker(300));
    const bool pressed = option.activeSubControls == QStyle::SC_ComboBoxArrow && (option.state & QStyle::State_Sunken);
    if (pressed) {
        p.setPen(option.palette.dark().color());
        p.setBrush(option.palette.brush(QPalette::Button));
        // A stroked rectangle reaches one pixel further right and down than its size says, hence
        // the -1.
        p.drawRect(arrow.adjusted(0, 0, -1, -1));
    } else {
        // Button and Light trade places in the copy for the edges, while the face is still filled
        // with the ground from the option's own palette.
        QPalette shades(option.palette);
        shades.setColor(QPalette::Button, option.palette.light().color());
        shades.setColor(QPalette::Light, option.palette.button().color());
        qDrawWinButton(&p, arrow, shades, false, &option.palette.brush(QPalette::Button));
    }
    // Only the common part of the option is taken over, and the state is cut down to enabled and
    // focus, so nothing else about the choice changes the arrow's look.
    QStyleOption arrowOption = option;
    arrowOption.rect = arrow.adjusted(3, 3, -3, -3);
    arrowOption.state = option.state & (QStyle::State_Enabled | QStyle::State_HasFocus);
    if (pressed) arrowOption.state |= QStyle::State_Sunken;
    style()->drawPrimitive(QStyle::PE_IndicatorArrowDown, &arrowOption, &p, this);

    if (option.currentText.isEmpty()) return;
    const QRect inside = rect().adjusted(kChoicePaddingH, kChoicePaddingV, -kChoicePaddingH, -kChoicePaddingV);
    // At a width of 200 the text runs from 14 to 170: the padding on both sides, less the 16 px of
    // the arrow. Mirrored, it runs from 30 to 186.
    const QRect field =
        QStyle::visualRect(layoutDirection(), rect(), inside.adjusted(0, 0, -kArrowWidth, 0));
    // A long name is cut off at the text area instead of running under the arrow.
    p.setClipRect(field);
    style()->drawItemText(&p, field, option.textAlignment, option.palette, option.state & QStyle::State_Enabled,
                          option.currentText, QPalette::Text);
}

FilledButton::FilledButton(QWidget *parent) : QPushButton(parent)
{
    setFont(uiFont(14, QFont::DemiBold));
    setMinimumHeight(kButtonMinTextHeight + 2 * kButtonPaddingV);
    auto recolour = [this] {
        QPalette p = palette();
        setTextColour(p, themeColour(AppTheme::colors().onPrimary));
        setPalette(p);
    };
    recolour();
    connect(&AppTheme::instance(), &AppTheme::changed, this, recolour);
}

QSize FilledButton::sizeHint() const
{
    const QFontMetrics fm(font());
    // An empty text is measured as "XXXX", so the button does not collapse when its text is taken
    // away, as BusyButton does while it waits.
    const QSize text = fm.size(Qt::TextShowMnemonic, this->text().isEmpty() ? QStringLiteral("XXXX") : this->text());
    return {text.width() + 2 * kButtonPaddingH, qMax(text.height(), kButtonMinTextHeight) + 2 * kButtonPaddingV};
}

// The layout may not shrink the button below its whole text.
QSize FilledButton::minimumSizeHint() const { return sizeHint(); }

bool FilledButton::event(QEvent *event)
{
    // The flag is updated before the toolkit handles the event; the event itself is passed on in
    // every case.
    followHover(this, event, m_hovered);
    return QPushButton::event(event);
}

void FilledButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    // A disabled button gets the same lighter ground as a hovered one, wherever the pointer is.
    const bool lifted = !isEnabled() || m_hovered;
    paintBox(p, rect(), buttonGround(lifted));
    paintButtonText(this, p, option,
                    rect().adjusted(kButtonPaddingH, kButtonPaddingV, -kButtonPaddingH, -kButtonPaddingV));
}

TextButton::TextButton(QWidget *parent) : QPushButton(parent)
{
    setFlat(true);
    setFont(uiFont(13));
    auto recolour = [this] {
        const ThemeColors &t = AppTheme::colors();
        QPalette p = palette();
        setTextColour(p, themeColour(t.primary));
        // After setTextColour(), which has just written the primary colour into the disabled group
        // too.
        p.setColor(QPalette::Disabled, QPalette::ButtonText, themeColour(t.qv.muted));
        setPalette(p);
    };
    recolour();
    connect(&AppTheme::instance(), &AppTheme::changed, this, recolour);
}

QSize TextButton::sizeHint() const
{
    const QSize text = QFontMetrics(font()).size(Qt::TextShowMnemonic, this->text().isEmpty() ? QStringLiteral("XXXX") : this->text());
    return {text.width() + 2 * kTextButtonPaddingH, text.height() + 2 * kTextButtonPaddingV};
}

QSize TextButton::minimumSizeHint() const { return sizeHint(); }

bool TextButton::event(QEvent *event)
{
    followHover(this, event, m_hovered);
    return QPushButton::event(event);
}

void TextButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    if (m_hovered) {
        // The underline goes on a copy of the font for this painter only. Setting it on the widget
        // would start a new layout at each hover.
        QFont underlined = font();
        underlined.setUnderline(true);
        p.setFont(underlined);
    }
    paintButtonText(this, p, option,
                    rect().adjusted(kTextButtonPaddingH, kTextButtonPaddingV, -kTextButtonPaddingH, -kTextButtonPaddingV));
}

NoticeLabel::NoticeLabel(QColor text, QColor fill, QWidget *parent) : QLabel(parent), m_fill(fill)
{
    setContentsMargins(12, 10, 12, 10);
    // The font comes before the indent, which is measured in it: an "x" 7 px wide gives an indent
    // of 3.
    setFont(uiFont(13));
    // Inset from the box by half an "x" more at its reading edge, as framed labels are.
    setIndent(QFontMetrics(font()).horizontalAdvance(QLatin1Char('x')) / 2);
    // The colours are given once and do not follow the theme.
    QPalette p = palette();
    setTextColour(p, text);
    setPalette(p);
}

void NoticeLabel::paintEvent(QPaintEvent *event)
{
    {
        // Closed before QLabel::paintEvent() starts its own painter; the text then lands on the
        // box.
        QPainter p(this);
        paintBox(p, rect(), m_fill);
    }
    QLabel::paintEvent(event);
}

}  // namespace qv
