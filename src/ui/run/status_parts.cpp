/*
 * Paints text and a button in colours that follow the theme. ElidedText and OutlinedButton look
 * their colours up in each paint, so they only need an update() when AppTheme emits changed;
 * ThemedText puts its colour in the QLabel palette, so the same signal makes it evaluate the
 * colour again. In ElidedText, setText and fadeTo store the new text, the animation triggers
 * repaints, and paintEvent mixes old and new text from the animation's current value.
 */
#include "ui/run/status_parts.h"

#include "core/text_cut.h"
#include "ui/widgets/qv_theme.h"

#include <QEnterEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QVariantAnimation>

#include <cmath>

namespace qv {

namespace {

QColor withOpacity(QColor c, qreal opacity)
{
    c.setAlphaF(float(c.alphaF() * opacity));
    return c;
}

// Used for measuring, not for drawing: "1:47" and "3:05" both become "0:00", so the measured width
// changes with the number of digits and not with their values.
QString steadyDigits(QString s)
{
    for (QChar &c : s)
        if (c.isDigit()) c = QLatin1Char('0');
    return s;
}

}  // namespace

ColourFn mutedColour(qreal opacity)
{
    // The theme is read inside the lambda, on each call; a colour computed out here would stay
    // that of the old theme after a switch.
    return [opacity] { return withOpacity(toQColor(AppTheme::qv().muted), opacity); };
}

ColourFn bodyColour(qreal opacity)
{
    return [opacity] { return withOpacity(toQColor(AppTheme::colors().text), opacity); };
}

QString plainTooltip(const QString &text)
{
    // Without this the empty text would come back as non-empty markup, and Qt would take it for a
    // tooltip to show.
    if (text.isEmpty()) return {};
    // Escaping keeps a typed angle bracket plain text, and pre-wrap keeps the line breaks and runs
    // of spaces that rich text would collapse.
    return QStringLiteral("<p style='white-space:pre-wrap'>") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

QString tooltipCut(const QString &text)
{
    if (text.size() <= 120) return text;
    return headCut(text, 120) + QStringLiteral("…");
}

// --- ElidedText -----------------------------------------------------------------

ElidedText::ElidedText(ColourFn colour, QFont font, QWidget *parent) : QWidget(parent), m_colour(std::move(colour))
{
    setFont(font);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
}

void ElidedText::setText(const QString &text)
{
    // Stopping short of the end does not emit finished, so the outgoing text has to be cleared
    // here by hand.
    if (m_fade) m_fade->stop();
    m_previous.clear();
    if (text == m_text) return;
    m_text = text;
    updateGeometry();
    update();
}

void ElidedText::fadeTo(const QString &text, int ms)
{
    // A repeated call with the same target leaves a running fade alone, so callers may pass the
    // current text on every tick.
    if (text == m_text) return;
    if (m_text.isEmpty() || ms <= 0) {
        setText(text);
        return;
    }
    // When a fade from A to B is cut short by C, B becomes the outgoing text and A is dropped.
    m_previous = m_text;
    m_text = text;
    if (!m_fade) {
        m_fade = new QVariantAnimation(this);
        m_fade->setStartValue(0.0);
        m_fade->setEndValue(1.0);
        m_fade->setEasingCurve(QEasingCurve::InOutQuad);
        connect(m_fade, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
        connect(m_fade, &QVariantAnimation::finished, this, [this] {
            m_previous.clear();
            update();
        });
    }
    // start() does nothing on a running animation, so it is stopped first and then begins again
    // from 0.
    m_fade->stop();
    m_fade->setDuration(ms);
    m_fade->start();
    updateGeometry();
    update();
}

bool ElidedText::fading() const { return m_fade && m_fade->state() == QAbstractAnimation::Running; }

QString ElidedText::shownText() const { return fontMetrics().elidedText(m_text, Qt::ElideRight, width()); }

QSize ElidedText::sizeHint() const
{
    const QFontMetrics fm = fontMetrics();
    const QString measured = m_steadyDigits ? steadyDigits(m_text) : m_text;
    return {fm.horizontalAdvance(measured) + 1, fm.height()};
}

// A minimum width of 0 lets a layout squeeze the line, and the ellipsis takes up the loss; with
// steady digits the full hint is the lower bound.
QSize ElidedText::minimumSizeHint() const
{
    if (m_steadyDigits) return sizeHint();  // figures are never cut
    return {0, fontMetrics().height()};
}

void ElidedText::drawLine(QPainter &p, const QString &text, qreal opacity)
{
    if (text.isEmpty() || opacity <= 0.0) return;
    p.setPen(withOpacity(m_colour ? m_colour() : palette().color(QPalette::WindowText), opacity));
    const QString shown = fontMetrics().elidedText(text, Qt::ElideRight, width());
    const Qt::Alignment align = QStyle::visualAlignment(layoutDirection(), m_alignEnd ? Qt::AlignTrailing : Qt::AlignLeading);
    p.drawText(rect(), int(align | Qt::AlignVCenter) | Qt::TextSingleLine, shown);
}

void ElidedText::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    if (fading() && !m_previous.isEmpty()) {
        // At t = 0.25 the old text is drawn at 0.75 of its colour's alpha and the new one at 0.25.
        const qreal t = m_fade->currentValue().toReal();
        drawLine(p, m_previous, 1.0 - t);
        drawLine(p, m_text, t);
    } else {
        drawLine(p, m_text, 1.0);
    }
}

// --- ThemedText -----------------------------------------------------------------

ThemedText::ThemedText(ColourFn colour, QFont font, QWidget *parent) : QLabel(parent), m_colour(std::move(colour))
{
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setFont(font);
    setTextInteractionFlags(Qt::NoTextInteraction);
    applyColour();
    connect(&AppTheme::instance(), &AppTheme::changed, this, &ThemedText::applyColour);
}

QSize ThemedText::sizeHint() const
{
    if (!wordWrap()) return QLabel::sizeHint();
    const QFontMetrics fm = fontMetrics();
    int w = 0;
    // Measures each paragraph unwrapped and keeps the widest: lines of 80 and 130 pixels with no
    // margins give 132, and the height then follows from that width.
    for (const QString &line : text().split(QLatin1Char('\n'))) w = qMax(w, fm.horizontalAdvance(line));
    const QMargins m = contentsMargins();
    w += m.left() + m.right() + 2 * margin() + 2;
    return {w, heightForWidth(w)};
}

void ThemedText::setColour(ColourFn colour)
{
    m_colour = std::move(colour);
    applyColour();
}

void ThemedText::applyColour()
{
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, m_colour ? m_colour() : toQColor(AppTheme::colors().text));
    setPalette(pal);
}

// --- OutlinedButton -------------------------------------------------------------

namespace {
constexpr int kButtonHeight = 28;
constexpr int kButtonPad = 10;
constexpr int kButtonIcon = 14;
constexpr int kButtonGap = 6;
}  // namespace

OutlinedButton::OutlinedButton(Glyph icon, const QString &label, QWidget *parent)
    : QAbstractButton(parent), m_icon(icon)
{
    setText(label);
    setFont(uiFont(13, QFont::Medium));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
}

QSize OutlinedButton::sizeHint() const
{
    return {kButtonPad * 2 + kButtonIcon + kButtonGap + fontMetrics().horizontalAdvance(text()) + 1, kButtonHeight};
}

void OutlinedButton::enterEvent(QEnterEvent *event)
{
    m_hover = true;
    update();
    QAbstractButton::enterEvent(event);
}

void OutlinedButton::leaveEvent(QEvent *event)
{
    m_hover = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void OutlinedButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QVColors &qv = AppTheme::qv();
    const bool on = isEnabled();
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (on && (m_hover || isDown())) {
        p.setPen(Qt::NoPen);
        p.setBrush(toQColor(qv.fill));
        p.drawRoundedRect(frame, kCornerRadius, kCornerRadius);
    }
    p.setPen(QPen(toQColor(qv.border), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(frame, kCornerRadius, kCornerRadius);
    // Qt sets this attribute on the window when focus is moved by keyboard, so a button focused
    // otherwise shows no ring.
    if (hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange)) {
        p.setPen(QPen(toQColor(AppTheme::colors().primary), 1.5));
        p.drawRoundedRect(frame.adjusted(1, 1, -1, -1), kCornerRadius - 1, kCornerRadius - 1);
    }

    QColor fg = on ? toQColor(AppTheme::colors().text) : toQColor(qv.muted);
    if (!on) fg.setAlphaF(0.55f);
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const int textW = fontMetrics().horizontalAdvance(text());
    // Example with a 60-pixel label, so a width of 101: left to right the icon starts at 10 and
    // the text at 30; right to left the icon starts at 77 and the text at 11.
    const int iconX = rtl ? width() - kButtonPad - kButtonIcon : kButtonPad;
    const QRectF iconBox(iconX, (height() - kButtonIcon) / 2.0, kButtonIcon, kButtonIcon);
    paintGlyph(p, m_icon, iconBox, fg);
    const int textX = rtl ? iconX - kButtonGap - textW : iconX + kButtonIcon + kButtonGap;
    p.setPen(fg);
    p.drawText(QRect(textX, 0, textW + 1, height()), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, text());
}

}  // namespace qv
