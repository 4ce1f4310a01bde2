#pragma once
// A layout that stacks widgets top to bottom, each exactly as tall as it asks to be
// at the layout's width, with a fixed gap between them. Nothing is stretched or
// shrunk to fill the space given: a row that grows moves only the rows below it,
// and rows whose size is unchanged keep their geometry (so they are neither laid
// out nor painted again). The order is set as a whole; widgets keep their items,
// and so their cached sizes, across changes of the order.

#include <QHash>
#include <QLayout>
#include <QList>

namespace qv {

class RowStack : public QLayout {
    Q_OBJECT
public:
    explicit RowStack(QWidget *parent = nullptr);
    ~RowStack() override;

    // The widgets in order; those not yet in the layout join it (and become children of
    // the layout's widget), those left out leave it.
    void setWidgets(const QList<QWidget *> &widgets);
    void addWidgetAtEnd(QWidget *widget) { setWidgets(widgets() << widget); }
    QList<QWidget *> widgets() const;
    // Shows those of these widgets that are hidden, the stack laid out once for them
    // all (each show would lay out the whole stack again).
    void showWidgets(const QList<QWidget *> &widgets);

    void addItem(QLayoutItem *item) override;
    QLayoutItem *itemAt(int index) const override;
    QLayoutItem *takeAt(int index) override;
    int count() const override { return int(m_items.size()); }
    // Rows placed by the layout passes so far (each pass counts only the rows it moved or sized).
    int placements() const { return m_placements; }
    int indexOf(const QWidget *widget) const override;

    QSize sizeHint() const override;
    QSize minimumSize() const override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    void setGeometry(const QRect &rect) override;
    void invalidate() override;

private:
    // A row and where the last layout pass placed it.
    struct Entry {
        QLayoutItem *item = nullptr;
        QRect given;   // the rectangle it was given (null: not placed since it joined or was hidden)
        QRect placed;  // its widget's geometry right after
    };

    static int itemHeight(QLayoutItem *item, int width);
    int contentHeight(int width) const;

    QList<Entry> m_items;
    QHash<const QWidget *, QLayoutItem *> m_byWidget;
    mutable int m_hfwWidth = -1;
    mutable int m_hfwHeight = 0;
    mutable QSize m_hint;
    int m_placements = 0;
};

}  // namespace qv
