/*
 * Fills a frameless window with the theme's background and makes its borders resize it. A filter
 * on the whole application sees mouse events before the widgets do, turns the pointer position
 * into edges, and then sets a matching cursor or starts a resize. The window system is asked to
 * resize first; if it declines, the filter keeps the press position and geometry and works out the
 * new geometry from them until the button is released.
 */
#include "ui/shell/main_window.h"

#include "ui/shell/window_title_bar.h"
#include "ui/widgets/qv_theme.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QWindow>

namespace qv {

MainWindow::MainWindow(QWidget *parent) : QWidget(parent, Qt::Window | Qt::FramelessWindowHint)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowTitle(QStringLiteral("Quorvane"));
    setMouseTracking(true);
    // Child widgets covering the border would receive the mouse events there, so the filter sits
    // on the application object rather than on this window.
    qApp->installEventFilter(this);
    connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
}

MainWindow::~MainWindow()
{
    // The override cursor belongs to the application and would outlast the window if left in
    // place.
    if (m_cursorOverridden) QGuiApplication::restoreOverrideCursor();
}

void MainWindow::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), toQColor(AppTheme::colors().background));
}

Qt::Edges MainWindow::edgesAt(QPoint pos) const
{
    Qt::Edges e;
    if (isMaximized() || isFullScreen()) return e;
    if (pos.x() < 0 || pos.y() < 0 || pos.x() >= width() || pos.y() >= height()) return e;
    // At a width of 800, x from 0 to 5 is the left edge and 794 to 799 the right; the point (3, 2)
    // gives left and top together, a corner.
    if (pos.x() < kResizeMargin) e |= Qt::LeftEdge;
    if (pos.x() >= width() - kResizeMargin) e |= Qt::RightEdge;
    if (pos.y() < kResizeMargin) e |= Qt::TopEdge;
    if (pos.y() >= height() - kResizeMargin) e |= Qt::BottomEdge;
    return e;
}

bool MainWindow::isFramePress(const QWidget *target, QPoint global)
{
    if (!target) return false;
    // The walk up the parents ends at the target's own window, so a dialog does not count as part
    // of its owner.
    for (const QWidget *w = target; w; w = w->isWindow() ? nullptr : w->parentWidget())
        if (qobject_cast<const WindowTitleBar *>(w)) return true;
    const auto *window = qobject_cast<const MainWindow *>(target->window());
    return window && window->edgesAt(window->mapFromGlobal(global)) != Qt::Edges();
}

void MainWindow::setEdgeCursor(Qt::Edges edges)
{
    if (edges == m_hoverEdges) return;
    m_hoverEdges = edges;
    // Override cursors form a stack, so the old entry is popped before another is pushed and this
    // window holds at most one.
    if (m_cursorOverridden) {
        QGuiApplication::restoreOverrideCursor();
        m_cursorOverridden = false;
    }
    if (!edges) return;
    Qt::CursorShape shape = Qt::SizeAllCursor;
    const bool h = edges & (Qt::LeftEdge | Qt::RightEdge);
    const bool v = edges & (Qt::TopEdge | Qt::BottomEdge);
    if (h && v)
        shape = ((edges & Qt::LeftEdge) && (edges & Qt::TopEdge)) || ((edges & Qt::RightEdge) && (edges & Qt::BottomEdge))
                    ? Qt::SizeFDiagCursor
                    : Qt::SizeBDiagCursor;
    else if (h)
        shape = Qt::SizeHorCursor;
    else
        shape = Qt::SizeVerCursor;
    QGuiApplication::setOverrideCursor(QCursor(shape));
    m_cursorOverridden = true;
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseMove && type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease)
        return QWidget::eventFilter(watched, event);
    auto *w = qobject_cast<QWidget *>(watched);
    if (!w || w->window() != this) return QWidget::eventFilter(watched, event);
    auto *me = static_cast<QMouseEvent *>(event);
    const QPoint global = me->globalPosition().toPoint();

    if (m_resizing) {
        if (type == QEvent::MouseMove) {
            // A resize by hand: the window manager offered none.
            QRect g = m_geometryAtPress;
            const QPoint d = global - m_pressGlobal;
            // The moving left edge stops short of the fixed right one. With left 100, right 899
            // and a minimum width of 400, a drag of 600 gives 499, not 700; otherwise the minimum
            // size would push the window along.
            if (m_resizing & Qt::LeftEdge) g.setLeft(qMin(g.left() + d.x(), g.right() - minimumWidth()));
            if (m_resizing & Qt::RightEdge) g.setRight(g.right() + d.x());
            if (m_resizing & Qt::TopEdge) g.setTop(qMin(g.top() + d.y(), g.bottom() - minimumHeight()));
            if (m_resizing & Qt::BottomEdge) g.setBottom(g.bottom() + d.y());
            setGeometry(g);
            return true;
        }
        if (type == QEvent::MouseButtonRelease) {
            m_resizing = {};
            return true;
        }
    }

    const Qt::Edges edges = edgesAt(mapFromGlobal(global));
    if (type == QEvent::MouseMove && !(me->buttons() & Qt::LeftButton)) setEdgeCursor(edges);
    if (type == QEvent::MouseButtonPress && me->button() == Qt::LeftButton && edges) {
        QWindow *handle = windowHandle();
        if (handle && handle->startSystemResize(edges)) return true;
        m_resizing = edges;
        m_pressGlobal = global;
        m_geometryAtPress = geometry();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace qv
