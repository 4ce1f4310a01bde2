/*
 * Draws a title bar with its own minimise, maximise and close buttons and lets the user drag the
 * window by it. An event filter catches mouse events on the drag area and sends them, in bar
 * coordinates, to the bar's own handlers, which share the press position and two flags. Once the
 * pointer passes the drag distance the platform's system move is tried, and moving the window by
 * hand is the fallback. A double click and the maximise button use the same toggle.
 */
#include "ui/shell/window_title_bar.h"

#include "ui/widgets/qv_theme.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QWindow>

namespace qv {

// --- WinBtn --------------------------------------------------------------------

WinBtn::WinBtn(Icon icon, std::function<void()> action, bool closeColours, QWidget *parent)
    : QWidget(parent), m_icon(icon), m_action(std::move(action)), m_closeColours(closeColours)
{
    setFixedSize(46, 40);
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::ArrowCursor);
    connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
}

QColor WinBtn::currentBackground() const
{
    // Transparent when not hovered, so whatever the bar has behind the button shows through.
    if (!m_hover) return Qt::transparent;
    return m_closeColours ? QColor(0xE8, 0x11, 0x23) : toQColor(AppTheme::qv().fill);
}

QColor WinBtn::currentIconColour() const
{
    if (m_hover && m_closeColours) return Qt::white;
    return toQColor(AppTheme::qv().muted);
}

void WinBtn::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), currentBackground());
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(currentIconColour(), 1.2);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // A 16 px box in the middle of the button, with the glyph 3 px inside it: at 46 by 40 the box
    // starts at (15, 12) and the glyph covers 10 by 10 from (18, 15).
    const QRectF icon(width() / 2.0 - 8, height() / 2.0 - 8, 16, 16);
    const QRectF glyph = icon.adjusted(3, 3, -3, -3);
    switch (m_icon) {
    case Icon::minimise: p.drawLine(QPointF(glyph.left(), icon.center().y()), QPointF(glyph.right(), icon.center().y())); break;
    case Icon::maximise:
        if (showsRestore()) {
            // Restore: a window in front of another one.
            const QRectF front(glyph.left(), glyph.top() + 2.5, glyph.width() - 2.5, glyph.height() - 2.5);
            p.drawRect(front);
            // Only the edges of the rear window that the front one leaves uncovered: up from the
            // front's top edge, across, down, and back to its right edge.
            p.drawPolyline(QPolygonF{{front.left() + 2.5, front.top()}, {front.left() + 2.5, glyph.top()},
                                     {glyph.right(), glyph.top()}, {glyph.right(), front.bottom() - 2.5},
                                     {front.right(), front.bottom() - 2.5}});
        } else {
            p.drawRect(glyph);
        }
        break;
    case Icon::close:
        p.drawLine(glyph.topLeft(), glyph.bottomRight());
        p.drawLine(glyph.topRight(), glyph.bottomLeft());
        break;
    }
}

bool WinBtn::showsRestore() const { return m_icon == Icon::maximise && window() && window()->isMaximized(); }

void WinBtn::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The window's state changes reach the window alone: the button watches it.
    if (m_icon == Icon::maximise && window() != m_watched) {
        if (m_watched) m_watched->removeEventFilter(this);
        m_watched = window();
        m_watched->installEventFilter(this);
    }
}

bool WinBtn::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_watched && event->type() == QEvent::WindowStateChange) update();
    return QWidget::eventFilter(watched, event);
}

void WinBtn::enterEvent(QEnterEvent *)
{
    m_hover = true;
    update();
}

void WinBtn::leaveEvent(QEvent *)
{
    m_hover = false;
    update();
}

// Accepting the press makes the button receive the matching release; an ignored one would pass on
// to the parent.
void WinBtn::mousePressEvent(QMouseEvent *event) { event->accept(); }

void WinBtn::mouseReleaseEvent(QMouseEvent *event)
{
    // A release outside the button does nothing, so a press can be cancelled by moving off it.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && m_action) m_action();
    event->accept();
}

// --- WindowTitleBar -----------------------------------------------------------------

WindowTitleBar::WindowTitleBar(QWidget *leading, QWidget *trailing, QWidget *parent) : QWidget(parent)
{
    setFixedHeight(40);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    m_dragArea = new QWidget(this);
    m_dragArea->setObjectName(QStringLiteral("title-drag-area"));
    auto *drag = new QHBoxLayout(m_dragArea);
    drag->setContentsMargins(12, 0, 0, 0);
    drag->setSpacing(0);
    if (leading) drag->addWidget(leading, 0, Qt::AlignVCenter);
    drag->addStretch(1);
    m_dragArea->installEventFilter(this);
    row->addWidget(m_dragArea, 1);
    if (trailing) row->addWidget(trailing, 0, Qt::AlignVCenter);

    auto *buttons = new QWidget(this);
    buttons->setObjectName(QStringLiteral("window-buttons"));
    auto *b = new QHBoxLayout(buttons);
    b->setContentsMargins(0, 0, 0, 0);
    b->setSpacing(0);
    // The actions call window() when clicked, so the bar may be built before it is placed in its
    // window.
    auto *min = new WinBtn(WinBtn::Icon::minimise, [this] { window()->showMinimized(); }, false, buttons);
    min->setObjectName(QStringLiteral("win-minimise"));
    auto *max = new WinBtn(WinBtn::Icon::maximise, [this] { toggleMaximised(window()); }, false, buttons);
    max->setObjectName(QStringLiteral("win-maximise"));
    auto *close = new WinBtn(WinBtn::Icon::close, [this] { window()->close(); }, true, buttons);
    close->setObjectName(QStringLiteral("win-close"));
    b->addWidget(min);
    b->addWidget(max);
    b->addWidget(close);
    row->addWidget(buttons, 0);
    // The window buttons stay at the right end in every language.
    setLayoutDirection(Qt::LeftToRight);
}

void WindowTitleBar::toggleMaximised(QWidget *window)
{
    if (!window) return;
    if (window->isMaximized())
        window->showNormal();
    else
        window->showMaximized();
}

bool WindowTitleBar::inDragArea(QPoint pos) const { return m_dragArea->geometry().contains(pos); }

bool WindowTitleBar::eventFilter(QObject *watched, QEvent *event)
{
    // Presses on the drag area's empty parts reach the bar itself.
    if (watched == m_dragArea) {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseMove:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick: {
            auto *me = static_cast<QMouseEvent *>(event);
            // The global position is kept, since dragging is measured in it; only the local one is
            // converted, for inDragArea. Returning true afterwards ends the event's handling at
            // the drag area.
            QMouseEvent mapped(me->type(), mapFromGlobal(me->globalPosition().toPoint()), me->globalPosition(),
                               me->button(), me->buttons(), me->modifiers());
            QApplication::sendEvent(this, &mapped);
            return true;
        }
        default: break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void WindowTitleBar::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !inDragArea(event->position().toPoint())) {
        QWidget::mousePressEvent(event);
        return;
    }
    m_pressed = true;
    m_moving = false;
    m_pressGlobal = event->globalPosition().toPoint();
    // Moves are worked out from these two starting points and not from the previous move, so
    // rounding or skipped events do not add up.
    m_windowAtPress = window()->pos();
    event->accept();
}

void WindowTitleBar::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_pressed || !(event->buttons() & Qt::LeftButton)) return;
    const QPoint delta = event->globalPosition().toPoint() - m_pressGlobal;
    if (!m_moving) {
        // The system move starts only past the drag distance, so a double click stays one.
        if (delta.manhattanLength() < QApplication::startDragDistance()) return;
        QWindow *handle = window()->windowHandle();
        // After a successful start the platform carries out the drag, so the press is forgotten
        // and later move events are ignored. A maximised window skips this and is not moved by
        // hand below either.
        if (handle && !window()->isMaximized() && handle->startSystemMove()) {
            m_pressed = false;
            return;
        }
        m_moving = true;  // no system move here: move by hand
    }
    // A window at (100, 100), pressed at (300, 110) and dragged to (330, 130), goes to (130, 120).
    if (!window()->isMaximized()) window()->move(m_windowAtPress + delta);
    event->accept();
}

void WindowTitleBar::mouseReleaseEvent(QMouseEvent *event)
{
    m_pressed = false;
    m_moving = false;
    QWidget::mouseReleaseEvent(event);
}

void WindowTitleBar::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && inDragArea(event->position().toPoint())) {
        // With the press forgotten, moving the mouse before the second release does not drag the
        // window that was just resized.
        m_pressed = false;
        toggleMaximised(window());
        event->accept();
        return;
    }
    QWidget::mouseDoubleClickEvent(event);
}

}  // namespace qv
