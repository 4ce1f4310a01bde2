#pragma once
// The client's one frameless top-level window: no system title bar, a
// transparent background, and resizing by its edges and corners (through the
// window manager, or by hand where it offers no resize).

#include <QRect>
#include <QWidget>

namespace qv {

class MainWindow : public QWidget {
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    static constexpr int kResizeMargin = 6;
    // The edges a point (in window coordinates) would resize; none inside.
    Qt::Edges edgesAt(QPoint pos) const;
    // Whether a press on `target` at `global` (screen coordinates) is meant for the
    // window itself rather than its content: the title bar with its buttons, or an
    // edge that resizes the window.
    static bool isFramePress(const QWidget *target, QPoint global);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void setEdgeCursor(Qt::Edges edges);

    Qt::Edges m_hoverEdges;
    Qt::Edges m_resizing;
    bool m_cursorOverridden = false;
    QPoint m_pressGlobal;
    QRect m_geometryAtPress;
};

}  // namespace qv
