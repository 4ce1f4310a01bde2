#pragma once
// A layout that sets its items one after the other along the line (from the right in a
// right-to-left window) and moves an item that does not fit to the next line. An item
// wider than the line gets the whole line, and its height for that width.

#include <QLayout>
#include <QList>

namespace qv {

class WrapLayout : public QLayout {
public:
    explicit WrapLayout(QWidget *parent = nullptr, int gapAlong = 10, int gapDown = 6);
    ~WrapLayout() override;

    void addItem(QLayoutItem *item) override;
    int count() const override { return int(m_items.size()); }
    QLayoutItem *itemAt(int index) const override { return m_items.value(index); }
    QLayoutItem *takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect &rect) override;
    // Each line pushed to the end side of the area, its items still in their order
    // from the line's start (a row of pictures at the end of a bubble).
    void setLinesAtEnd(bool atEnd) { m_atEnd = atEnd; invalidate(); }

private:
    int place(const QRect &rect, bool apply) const;

    QList<QLayoutItem *> m_items;
    int m_gapAlong;
    int m_gapDown;
    bool m_atEnd = false;
};

}  // namespace qv
