/*
 * Builds the text and button pieces of the panels and makes each of them tell its layout how high
 * it needs to be at a given width. The text widgets and the scroll area answer heightForWidth() by
 * measuring their content. The two text widgets remember the last answer, so a setter that changes
 * the measured text must drop it before it calls updateGeometry(). Painting in the clamped text
 * uses lines laid out beforehand, while the button works out its positions anew on each paint from
 * the same widths its size hint uses. Colours are read from AppTheme, whose changed signal makes
 * the text widgets and buttons take the new ones.
 */
#include "ui/widgets/panel_parts.h"

#include "i18n/tr.h"
#include "ui/widgets/qv_theme.h"

#include <QContextMenuEvent>
#include <QEvent>
#include <QFocusEvent>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QVariantAnimation>

#include <cmath>
#include <memory>

namespace qv {


// The alpha, from 0 to 1, replaces the colour's own instead of scaling it; a caller that wants to
// fade a colour multiplies by the old alpha itself, as ClampedText::paintEvent does.
QColor withAlphaF(QColor colour, qreal alpha)
{
    colour.setAlphaF(float(alpha));
    return colour;
}

// The text is escaped and wrapped in a paragraph so that Qt takes the tooltip for rich text
// whatever it holds: a "<b>" in a command is shown as typed. Empty text gives an empty string,
// since the wrapper alone would count as a tooltip.
QString panelTooltip(const QString &text)
{
    if (text.isEmpty()) return {};
    return QStringLiteral("<p dir='ltr' style='white-space:pre-wrap'>") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

bool focusFromKeyboard(Qt::FocusReason reason)
{
    // Qt::OtherFocusReason is what setFocus() passes by default, so focus moved by code counts as
    // keyboard focus too.
    return reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason
           || reason == Qt::OtherFocusReason;
}

// ---- ClampedText ----

ClampedText::ClampedText(QWidget *parent) : QWidget(parent), m_font(font())
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // A repaint is enough after a theme change, because the colour function is called in
    // paintEvent and colours do not affect the wrapping.
    connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
}

void ClampedText::setText(const QString &text)
{
    if (text == m_text) return;
    m_text = text;
    // Assistive tools get the whole text, also when the lines drawn are cut.
    setAccessibleName(text);
    relayout();
}

void ClampedText::setMaxLines(int lines)
{
    if (lines == m_maxLines) return;
    m_maxLines = lines;
    relayout();
}

void ClampedText::setTextFont(const QFont &font)
{
    m_font = font;
    relayout();
}

void ClampedText::setColour(std::function<QColor()> colour)
{
    m_colour = std::move(colour);
    update();
}

void ClampedText::setFixedDirection(std::optional<Qt::LayoutDirection> direction)
{
    if (direction == m_direction) return;
    m_direction = direction;
    relayout();
}

// Only the side the lines are drawn on changes, not where they wrap, so nothing is laid out again.
void ClampedText::setAlignToWindow(bool alignToWindow)
{
    m_alignToWindow = alignToWindow;
    update();
}

Qt::LayoutDirection ClampedText::textDirection() const { return m_direction.value_or(layoutDirection()); }

// Wraps the text at the given width without touching the widget's state, so heightForWidth() can
// try widths while m_laid keeps the lines for the real one. Empty text has no height; text with no
// width yet counts as one uncut line, so the widget does not collapse before its first layout.
ClampedText::Laid ClampedText::layoutAt(int width) const
{
    Laid laid;
    const QFontMetricsF fm(m_font);
    const int lineHeight = int(std::ceil(fm.lineSpacing()));
    if (m_text.isEmpty() || width <= 0) {
        laid.height = m_text.isEmpty() ? 0 : lineHeight;
        if (!m_text.isEmpty()) laid.lines << m_text;
        return laid;
    }
    QTextLayout layout(m_text, m_font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(textDirection());
    layout.setTextOption(option);
    layout.beginLayout();
    QList<QPair<int, int>> spans;
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        // The width has to be set before the line's start and length are read, as it decides how
        // much text the line takes.
        line.setLineWidth(width);
        spans.append({line.textStart(), line.textLength()});
    }
    layout.endLayout();
    const int count = int(spans.size());
    const int shown = m_maxLines > 0 ? std::min(count, m_maxLines) : count;
    for (int i = 0; i < shown; ++i) {
        if (i == shown - 1 && shown < count) {
            QString rest = m_text.mid(spans[i].first);
            rest.replace(u'\n', u' ');
            laid.lines << fm.elidedText(rest, Qt::ElideRight, width);
        } else {
            laid.lines << m_text.mid(spans[i].first, spans[i].second).trimmed();
        }
    }
    laid.clamped = shown < count;
    laid.height = shown * lineHeight;
    return laid;
}

// Must follow a change of text, font, line limit, direction or width. The cached height is keyed
// by width alone, so it is dropped first; otherwise heightForWidth() would go on giving the height
// of the old text.
void ClampedText::relayout()
{
    m_hfwWidth = -1;
    m_laid = layoutAt(width());
    if (m_laid.clamped != m_clamped) {
        // Stored before the signal goes out, so a slot that asks isClamped() or shownLines() gets
        // the new state.
        m_clamped = m_laid.clamped;
        Q_EMIT clampedChanged(m_clamped);
    }
    updateGeometry();
    update();
}

int ClampedText::heightForWidth(int width) const
{
    if (width != m_hfwWidth) {
        m_hfwWidth = width;
        m_hfwHeight = layoutAt(width).height;
    }
    return m_hfwHeight;
}

QSize ClampedText::sizeHint() const
{
    const QFontMetricsF fm(m_font);
    const int natural = int(std::ceil(fm.horizontalAdvance(m_text))) + 2;
    // Short text asks for its own width, with 2 pixels to spare for rounding; longer text asks for
    // 420 and the height it wraps to there. Text 1000 pixels wide thus gives a hint of 420 by
    // about three lines, unless the line limit is lower.
    const int w = std::min(natural, 420);
    return {w, heightForWidth(w)};
}

QSize ClampedText::minimumSizeHint() const
{
    const QFontMetricsF fm(m_font);
    return {std::min(int(std::ceil(fm.horizontalAdvance(m_text))) + 2, 60), int(std::ceil(fm.lineSpacing()))};
}

QStringList ClampedText::shownLines() const { return m_laid.lines; }

void ClampedText::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // relayout() calls updateGeometry(), which can change the height and bring another resize;
    // looking at the width alone stops it there.
    if (event->size().width() != event->oldSize().width()) relayout();
}

void ClampedText::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LayoutDirectionChange) relayout();
    QWidget::changeEvent(event);
}

void ClampedText::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setFont(m_font);
    QColor ink = m_colour ? m_colour() : toQColor(AppTheme::colors().text);
    if (!isEnabled()) ink = withAlphaF(ink, ink.alphaF() * 0.55);
    p.setPen(ink);
    const Qt::LayoutDirection dir = textDirection();
    p.setLayoutDirection(dir);
    const QFontMetricsF fm(m_font);
    // Has to be the same line height as in layoutAt(), or the lines drawn would not fit the height
    // reported to the layout.
    const int lineHeight = int(std::ceil(fm.lineSpacing()));
    const Qt::LayoutDirection side = m_alignToWindow ? layoutDirection() : dir;
    // AlignAbsolute keeps the painter's direction from swapping left and right again, since the
    // side is already worked out. A left-to-right command in a right-to-left window sits at the
    // left edge, or at the right one with alignToWindow.
    const int align = Qt::AlignAbsolute | Qt::AlignVCenter | (side == Qt::LeftToRight ? Qt::AlignLeft : Qt::AlignRight);
    int y = 0;
    for (const QString &line : m_laid.lines) {
        p.drawText(QRect(0, y, width(), lineHeight), align | Qt::TextSingleLine, line);
        y += lineHeight;
    }
}

// ---- PanelText ----

PanelText::PanelText(QWidget *parent) : QTextEdit(parent), m_font(font())
{
    setReadOnly(true);
    setAcceptRichText(false);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    document()->setDocumentMargin(0);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    setFocusPolicy(Qt::ClickFocus);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    restyle();
    connect(&AppTheme::instance(), &AppTheme::changed, this, &PanelText::restyle);
}

void PanelText::setContent(const QString &text)
{
    // The document is checked as well, so the same text is filled in again if the document was
    // emptied in some other way.
    if (text == m_content && !document()->isEmpty()) return;
    m_content = text;
    setAccessibleName(text.left(200));
    setPlainText(text);
    // The formats are put on the text itself, so they are applied again after the text is
    // replaced.
    reformat();
}

void PanelText::setTextFont(const QFont &font)
{
    m_font = font;
    setFont(font);
    document()->setDefaultFont(font);
    reformat();
}

void PanelText::setLineHeight(qreal factor)
{
    m_lineHeight = factor;
    reformat();
}

// The cached height is the uncapped one and the cap is applied on the way out, so the cache stays
// valid here.
void PanelText::setMaxHeight(std::optional<int> pixels)
{
    m_maxHeight = pixels;
    updateGeometry();
}

void PanelText::setColour(std::function<QColor()> colour)
{
    m_colour = std::move(colour);
    restyle();
}

void PanelText::setGround(std::function<QColor()> ground)
{
    m_ground = std::move(ground);
    // The margin lies on each side, so a ground makes the text 12 pixels higher and leaves 12
    // fewer to wrap in. The cached height is dropped because the margin is part of it.
    document()->setDocumentMargin(m_ground ? 6 : 0);
    m_hfwWidth = -1;
    restyle();
    updateGeometry();
}

void PanelText::paintEvent(QPaintEvent *event)
{
    if (m_ground) {
        QPainter p(viewport());
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(m_ground());
        p.drawRoundedRect(QRectF(viewport()->rect()), 6, 6);
    }
    // The ground is painted first and the text over it; it shows through because restyle() makes
    // the palette's Base colour transparent.
    QTextEdit::paintEvent(event);
}

void PanelText::setFixedDirection(std::optional<Qt::LayoutDirection> direction)
{
    // Set before the widget's direction, so that changeEvent() already sees a fixed direction and
    // leaves the formatting to the call below.
    m_direction = direction;
    if (direction) setLayoutDirection(*direction);
    else unsetLayoutDirection();
    reformat();
}

void PanelText::restyle()
{
    QPalette pal = palette();
    pal.setColor(QPalette::Base, Qt::transparent);
    pal.setColor(QPalette::Text, m_colour ? m_colour() : toQColor(AppTheme::colors().text));
    setPalette(pal);
}

// Applies direction, wrapping, line height and font to the whole document through a cursor of its
// own, which leaves the user's selection alone. The line height is given to Qt in percent: a
// factor of 1.5 becomes 150.
void PanelText::reformat()
{
    m_hfwWidth = -1;
    const Qt::LayoutDirection dir = m_direction.value_or(layoutDirection());
    QTextOption option = document()->defaultTextOption();
    option.setTextDirection(dir);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    document()->setDefaultTextOption(option);
    QTextCursor cursor(document());
    cursor.select(QTextCursor::Document);
    QTextBlockFormat block;
    block.setLineHeight(m_lineHeight * 100, QTextBlockFormat::ProportionalHeight);
    block.setLayoutDirection(dir);
    cursor.mergeBlockFormat(block);
    QTextCharFormat chars;
    chars.setFont(m_font);
    cursor.mergeCharFormat(chars);
    updateGeometry();
}

int PanelText::heightForWidth(int width) const
{
    // Layouts ask often: measure again only when the width or the text changed.
    const int revision = document()->revision();
    if (width != m_hfwWidth || revision != m_hfwRevision) {
        // Measured on a copy, because setting a text width on the shown document would lay it out
        // anew in the middle of a size query. Copying is costly, hence the cache. The width is
        // kept at 1 or more, as Qt takes a negative text width to mean no wrapping.
        std::unique_ptr<QTextDocument> doc(document()->clone());
        doc->setTextWidth(std::max(1, width));
        m_hfwWidth = width;
        m_hfwRevision = revision;
        m_hfwHeight = int(std::ceil(doc->size().height()));
    }
    return m_maxHeight ? std::min(m_hfwHeight, *m_maxHeight) : m_hfwHeight;
}

QSize PanelText::sizeHint() const
{
    const int w = std::max(120, width());
    return {w, heightForWidth(w)};
}

QSize PanelText::minimumSizeHint() const { return {40, std::min(heightForWidth(std::max(40, width())), 24)}; }

void PanelText::resizeEvent(QResizeEvent *event)
{
    QTextEdit::resizeEvent(event);
    // sizeHint() and minimumSizeHint() depend on the current width, so the layout has to ask again
    // when it changes.
    if (event->size().width() != event->oldSize().width()) updateGeometry();
}

void PanelText::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LayoutDirectionChange && !m_direction) reformat();
    QTextEdit::changeEvent(event);
}

void PanelText::contextMenuEvent(QContextMenuEvent *event)
{
    // A menu that does not block: popped up and gone when closed.
    QMenu *menu = createStandardContextMenu(event->pos());
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

// ---- CappedScroll ----

CappedScroll::CappedScroll(QWidget *content, int cap, QWidget *parent) : QScrollArea(parent), m_cap(cap)
{
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    setWidget(content);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

int CappedScroll::heightForWidth(int width) const
{
    const QWidget *content = widget();
    if (!content) return 0;
    // Content that wraps is asked for its height at this width, other content for its size hint.
    // Content 300 pixels high under a cap of 200 gives 200 and scrolls; content of 120 gives 120.
    const int natural = content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
    return std::min(natural, m_cap);
}

QSize CappedScroll::sizeHint() const
{
    const int w = std::max(200, width());
    return {w, heightForWidth(w)};
}

QSize CappedScroll::minimumSizeHint() const { return {60, std::min(40, heightForWidth(std::max(200, width())))}; }

void CappedScroll::resizeEvent(QResizeEvent *event)
{
    QScrollArea::resizeEvent(event);
    if (event->size().width() != event->oldSize().width()) updateGeometry();
}

// ---- icons ----

void drawProgressRing(QPainter &p, const QRectF &box, qreal stroke, const QColor &colour, qreal angle)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colour, stroke, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    const qreal inset = stroke / 2;
    // Qt counts arcs in sixteenths of a degree, anticlockwise from three o'clock. Negating the
    // angle makes a growing one turn clockwise: 90 gives a start of -1440, which is six o'clock.
    // The box is inset by half the stroke so that the line stays inside it.
    p.drawArc(box.adjusted(inset, inset, -inset, -inset), int(-angle * 16), 270 * 16);
    p.restore();
}

// ---- PanelButton ----

namespace {

constexpr int kButtonIcon = 16;
constexpr int kButtonRing = 14;

QFont buttonFont() { return uiFont(14, 600); }

}  // namespace

PanelButton::PanelButton(Look look, QString label, std::optional<Glyph> icon, QWidget *parent)
    : QAbstractButton(parent), m_look(look), m_icon(icon)
{
    setText(label);
    setAccessibleName(label);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setFont(buttonFont());
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
}

void PanelButton::setLabel(const QString &label)
{
    if (label == text()) return;
    setText(label);
    setAccessibleName(label);
    updateGeometry();
    update();
}

void PanelButton::setBusy(bool busy)
{
    if (busy == m_busy) return;
    m_busy = busy;
    if (busy) {
        // The animation is made on first use and kept for later ones, owned by the button. It
        // loops without end, a turn in 900 ms, until setBusy(false) stops it.
        if (!m_spin) {
            m_spin = new QVariantAnimation(this);
            m_spin->setStartValue(0.0);
            m_spin->setEndValue(360.0);
            m_spin->setDuration(900);
            m_spin->setLoopCount(-1);
            connect(m_spin, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
                m_angle = v.toReal();
                update();
            });
        }
        m_spin->start();
    } else if (m_spin) {
        m_spin->stop();
    }
    // The ring takes an icon's place, so a button without an icon grows by 24 pixels (16 and a gap
    // of 8) while busy.
    updateGeometry();
    update();
}

// paintEvent() centres the same content width, so the two sums must stay alike. A filled button
// with an icon and a label 60 pixels wide asks for 36 + 60 + 24 = 120; painting then finds 84
// pixels of content and starts it at 18, which is the padding.
QSize PanelButton::sizeHint() const
{
    const QFontMetrics fm(font());
    const bool hasIcon = m_icon || m_busy;
    const int padX = m_look == Look::text ? 10 : 18;
    const int w = padX * 2 + fm.horizontalAdvance(text()) + (hasIcon ? kButtonIcon + 8 : 0);
    const int h = m_look == Look::text ? fm.height() + 12 : std::max(fm.height(), kButtonIcon) + 2 * 10;
    return {w, h};
}

void PanelButton::focusInEvent(QFocusEvent *event)
{
    m_keyboardFocus = focusFromKeyboard(event->reason());
    QAbstractButton::focusInEvent(event);
}

void PanelButton::enterEvent(QEnterEvent *event)
{
    m_hover = true;
    update();
    QAbstractButton::enterEvent(event);
}

void PanelButton::leaveEvent(QEvent *event)
{
    m_hover = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void PanelButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ThemeColors &theme = AppTheme::colors();
    const bool enabled = isEnabled();
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor ink;
    switch (m_look) {
    case Look::filled: {
        QColor ground = enabled ? toQColor(theme.primary) : withAlphaF(toQColor(theme.text), 0.12);
        // A press wins over hover. Factors below 100 turn lighter() into a slight darkening, so 95
        // darkens the pressed button and 110 lightens the hovered one.
        if (enabled && (m_hover || isDown())) ground = ground.lighter(isDown() ? 95 : 110);
        p.setPen(Qt::NoPen);
        p.setBrush(ground);
        p.drawRoundedRect(box, kCornerRadius, kCornerRadius);
        ink = enabled ? toQColor(theme.onPrimary) : withAlphaF(toQColor(theme.text), 0.38);
        break;
    }
    case Look::outlined:
        // Here too a factor below 100 works the other way: 70 lightens the border in the dark
        // theme, 115 darkens it in the light one. isDark() tells the theme being switched to, so
        // the factor changes at once while the border colour is still fading.
        p.setPen(QPen(enabled ? toQColor(AppTheme::qv().border).darker(AppTheme::isDark() ? 70 : 115)
                              : toQColor(AppTheme::qv().border),
                      1));
        p.setBrush(enabled && (m_hover || isDown()) ? toQColor(AppTheme::qv().fill) : QColor(Qt::transparent));
        p.drawRoundedRect(box, kCornerRadius, kCornerRadius);
        ink = enabled ? AppTheme::accent() : withAlphaF(toQColor(theme.text), 0.38);
        break;
    case Look::text:
        if (enabled && (m_hover || isDown())) {
            p.setPen(Qt::NoPen);
            p.setBrush(toQColor(AppTheme::qv().fill));
            p.drawRoundedRect(box, 6, 6);
        }
        ink = enabled ? AppTheme::accent() : withAlphaF(toQColor(theme.text), 0.38);
        break;
    }
    if (hasFocus() && m_keyboardFocus) {
        p.setPen(QPen(withAlphaF(AppTheme::accent(), 0.8), 2));
        p.setBrush(Qt::NoBrush);
        // An inset of 1 is half of the pen's width of 2, which keeps the ring from being cut at
        // the widget's edge.
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), kCornerRadius, kCornerRadius);
    }
    const QFontMetrics fm(font());
    const bool hasIcon = m_icon || m_busy;
    const int content = fm.horizontalAdvance(text()) + (hasIcon ? kButtonIcon + 8 : 0);
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    int x = (width() - content) / 2;
    QRectF iconBox;
    QRect textBox;
    if (hasIcon) {
        // Right to left, the icon goes to the far end of the content: with content of 84 starting
        // at 18 it is at 86 and the text at 18; left to right they are at 18 and 42.
        const int iconX = rtl ? x + content - kButtonIcon : x;
        iconBox = QRectF(iconX, (height() - kButtonIcon) / 2.0, kButtonIcon, kButtonIcon);
        textBox = QRect(rtl ? x : x + kButtonIcon + 8, 0, fm.horizontalAdvance(text()) + 1, height());
    } else {
        textBox = QRect(x, 0, content + 1, height());
    }
    if (hasIcon) {
        if (m_busy) {
            const QRectF ring(iconBox.center().x() - kButtonRing / 2.0, iconBox.center().y() - kButtonRing / 2.0,
                              kButtonRing, kButtonRing);
            drawProgressRing(p, ring, 2, ink, m_angle);
        } else {
            // m_icon has a value here: hasIcon is set and the button is not busy, so the icon is
            // what set it.
            paintGlyph(p, *m_icon, iconBox, ink);
        }
    }
    p.setPen(ink);
    p.setFont(font());
    p.drawText(textBox, Qt::AlignCenter | Qt::TextSingleLine, text());
}

}  // namespace qv
