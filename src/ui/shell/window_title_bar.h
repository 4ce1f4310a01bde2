#pragma once
// The window's own title bar (the window has no system one): a drag area that
// moves the window and maximises or restores it on a double click, an optional
// leading and trailing element, and the minimise, maximise/restore and close
// buttons at its end. 40 px high.

#include <QPoint>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace qv {

// One window button: a 46 × 40 area with a 16 px icon, hover colours of its own.
class WinBtn : public QWidget {
    Q_OBJECT
public:
    enum class Icon { minimise, maximise, close };
    WinBtn(Icon icon, std::function<void()> action, bool closeColours, QWidget *parent = nullptr);
    bool hovered() const { return m_hover; }
    // The maximise button of a maximised window draws the restore glyph.
    bool showsRestore() const;
    QColor currentBackground() const;
    QColor currentIconColour() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    Icon m_icon;
    QPointer<QWidget> m_watched;  // the window whose state the button shows
    std::function<void()> m_action;
    bool m_closeColours;
    bool m_hover = false;
};

class WindowTitleBar : public QWidget {
    Q_OBJECT
public:
    explicit WindowTitleBar(QWidget *leading = nullptr, QWidget *trailing = nullptr, QWidget *parent = nullptr);

    // The window-manager actions of the bar and its buttons.
    static void toggleMaximised(QWidget *window);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool inDragArea(QPoint pos) const;

    QWidget *m_dragArea = nullptr;
    bool m_pressed = false;
    bool m_moving = false;      // a move by hand (no system move available)
    QPoint m_pressGlobal;
    QPoint m_windowAtPress;
};

}  // namespace qv
