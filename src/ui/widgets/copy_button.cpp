/*
 * Paints a small icon button that puts text on the clipboard and shows a check mark for a while
 * afterwards. The base class holds the copied and hover state, and its painting and tooltip ask
 * the subclass for a colour and a text key. A click runs the subclass's copy, which fills the
 * clipboard, sets the copied state and starts a wait that clears it. The two subclasses differ in
 * how they handle overlapping waits.
 */
#include "ui/widgets/copy_button.h"

#include "core/detach.h"
#include "i18n/tr.h"
#include "platform/clock.h"
#include "ui/widgets/qv_theme.h"

#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QTimer>

namespace qv {

// Leaves the tooltip unset: tooltipKey is pure virtual here, so each subclass constructor calls
// refreshTooltip itself.
CopyIconButton::CopyIconButton(QWidget *parent) : QAbstractButton(parent)
{
    setCursor(Qt::PointingHandCursor);
    // Tab reaches the button but a click leaves the focus where it was. FocusMarks also needs this
    // flag to draw its ring.
    setFocusPolicy(Qt::TabFocus);
    setFixedSize(sizeHint());
    connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
}

void CopyIconButton::setCopied(bool copied)
{
    // A repeated copy while the mark shows, or a late reset, stops here and emits no signal.
    if (m_copied == copied) return;
    m_copied = copied;
    refreshTooltip();
    update();
    Q_EMIT copiedChanged(copied);
}

void CopyIconButton::refreshTooltip() { setToolTip(qv::tr(tooltipKey(m_copied)).toHtmlEscaped()); }

void CopyIconButton::enterEvent(QEnterEvent *event)
{
    m_hover = true;
    update();
    QAbstractButton::enterEvent(event);
}

void CopyIconButton::leaveEvent(QEvent *event)
{
    m_hover = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void CopyIconButton::changeEvent(QEvent *event)
{
    // The tooltip is stored already translated, so it must be looked up again.
    if (event->type() == QEvent::LanguageChange) refreshTooltip();
    QAbstractButton::changeEvent(event);
}

void CopyIconButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (m_hover || isDown()) {
        p.setPen(Qt::NoPen);
        p.setBrush(toQColor(AppTheme::qv().fill));
        p.drawRoundedRect(QRectF(rect()), 6, 6);
    }
    const QRectF icon(5, 5, 15, 15);
    if (m_copied) {
        QPen pen(QColor(0x4A, 0xDE, 0x80), 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(pen);
        QPainterPath tick;
        tick.moveTo(icon.left() + 2.5, icon.center().y() + 0.5);
        tick.lineTo(icon.left() + 6, icon.bottom() - 3.5);
        tick.lineTo(icon.right() - 2, icon.top() + 3.5);
        p.drawPath(tick);
        return;
    }
    QPen pen(symbolColour(), 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    // The hover fill above may have left its brush set, which would fill the front sheet.
    p.setBrush(Qt::NoBrush);
    // Two overlapping sheets.
    p.drawRoundedRect(QRectF(icon.left() + 4.5, icon.top() + 4.5, 9, 9), 2, 2);
    // The back sheet shows only where the front one leaves it clear: its left and top edges and a
    // 1-point stub on the right.
    p.drawLine(QPointF(icon.left() + 1.5, icon.top() + 10.5), QPointF(icon.left() + 1.5, icon.top() + 1.5));
    p.drawLine(QPointF(icon.left() + 1.5, icon.top() + 1.5), QPointF(icon.left() + 10.5, icon.top() + 1.5));
    p.drawLine(QPointF(icon.left() + 10.5, icon.top() + 1.5), QPointF(icon.left() + 10.5, icon.top() + 2.5));
}

CopyAnswerButton::CopyAnswerButton(Clock &clock, QString text, QString tooltipKey, QWidget *parent)
    : CopyIconButton(parent), m_clock(clock), m_text(std::move(text)), m_tooltipKey(std::move(tooltipKey))
{
    connect(this, &QAbstractButton::clicked, this, &CopyAnswerButton::copy);
    refreshTooltip();
}

QColor CopyAnswerButton::symbolColour() const { return toQColor(AppTheme::qv().muted); }

QString CopyAnswerButton::tooltipKey(bool copied) const { return copied ? QStringLiteral("copied") : m_tooltipKey; }

// With clicks at 0 and 1000 ms, the wait ending at 1400 carries generation 1, finds 2 and does
// nothing; the second clears the mark at 2400.
void CopyAnswerButton::copy()
{
    QGuiApplication::clipboard()->setText(m_text);
    setCopied(true);
    detach(resetAfter(++m_generation), QStringLiteral("copy feedback"));
}

QCoro::Task<void> CopyAnswerButton::resetAfter(int generation)
{
    // The button may be deleted during the wait, so after it only this guarded pointer is used,
    // not the members directly.
    QPointer<CopyAnswerButton> self(this);
    co_await m_clock.sleep(kCopyFeedbackMs);
    // Only the last copy's wait clears the mark.
    if (self && self->m_generation == generation) self->setCopied(false);
}

CodeCopyButton::CodeCopyButton(QString code, QWidget *parent) : CopyIconButton(parent), m_code(std::move(code))
{
    connect(this, &QAbstractButton::clicked, this, &CodeCopyButton::copy);
    refreshTooltip();
}

QColor CodeCopyButton::symbolColour() const
{
    QColor c = toQColor(AppTheme::colors().text);
    c.setAlphaF(0.75f);
    return c;
}

QString CodeCopyButton::tooltipKey(bool copied) const
{
    return copied ? QStringLiteral("copied") : QStringLiteral("copy_code");
}

// With clicks at 0 and 1000 ms, the mark goes at 1400 and the timer at 2400 changes nothing.
void CodeCopyButton::copy()
{
    QGuiApplication::clipboard()->setText(m_code);
    setCopied(true);
    // Not cancelled by a later copy; dropped with the button.
    QTimer::singleShot(kCopyFeedbackMs, this, [this] { setCopied(false); });
}

}  // namespace qv
