#include "ui/run/row_stack.h"

#include <QWidget>

#include <algorithm>

namespace qv {

RowStack::RowStack(QWidget *parent) : QLayout(parent)
{
    setContentsMargins(0, 0, 0, 0);
    setSpacing(0);
}

RowStack::~RowStack()
{
    for (const Entry &e : std::as_const(m_items)) delete e.item;
}

void RowStack::setWidgets(const QList<QWidget *> &widgets)
{
    QHash<const QLayoutItem *, Entry> had;
    had.reserve(m_items.size());
    for (const Entry &e : std::as_const(m_items)) had.insert(e.item, e);
    QList<Entry> items;
    items.reserve(widgets.size());
    QHash<const QWidget *, QLayoutItem *> byWidget;
    byWidget.reserve(widgets.size());
    for (QWidget *w : widgets) {
        QLayoutItem *item = m_byWidget.take(w);
        if (!item) {
            addChildWidget(w);
            item = new QWidgetItemV2(w);
        }
        // A row kept keeps its last place: if it is still right, it is not touched.
        items << had.value(item, Entry{item, {}, {}});
        byWidget.insert(w, item);
    }
    // What is left over (items of widgets no longer shown, and any item without a widget).
    for (const Entry &e : std::as_const(m_items))
        if (!e.item->widget() || !byWidget.contains(e.item->widget())) delete e.item;
    m_items = std::move(items);
    m_byWidget = std::move(byWidget);
    invalidate();
}

QList<QWidget *> RowStack::widgets() const
{
    QList<QWidget *> out;
    out.reserve(m_items.size());
    for (const Entry &e : m_items)
        if (e.item->widget()) out << e.item->widget();
    return out;
}

void RowStack::showWidgets(const QList<QWidget *> &widgets)
{
    if (std::none_of(widgets.cbegin(), widgets.cend(), [](const QWidget *w) { return w && w->isHidden(); })) return;
    // A widget being shown lays out the layouts around it at once: off while they are
    // all shown, then one pass.
    const bool enabled = isEnabled();
    setEnabled(false);
    for (QWidget *w : widgets)
        if (w && w->isHidden()) w->show();
    setEnabled(enabled);
    if (enabled && parentWidget() && parentWidget()->isVisible()) activate();
}

void RowStack::addItem(QLayoutItem *item)
{
    m_items << Entry{item, {}, {}};
    if (item->widget()) m_byWidget.insert(item->widget(), item);
    invalidate();
}

QLayoutItem *RowStack::itemAt(int index) const
{
    return index >= 0 && index < m_items.size() ? m_items.at(index).item : nullptr;
}

QLayoutItem *RowStack::takeAt(int index)
{
    if (index < 0 || index >= m_items.size()) return nullptr;
    QLayoutItem *item = m_items.takeAt(index).item;
    if (item->widget()) m_byWidget.remove(item->widget());
    invalidate();
    return item;
}

int RowStack::indexOf(const QWidget *widget) const
{
    const QLayoutItem *item = m_byWidget.value(widget);
    if (!item) return -1;
    const auto it = std::find_if(m_items.cbegin(), m_items.cend(), [item](const Entry &e) { return e.item == item; });
    return it == m_items.cend() ? -1 : int(it - m_items.cbegin());
}

int RowStack::itemHeight(QLayoutItem *item, int width)
{
    return item->hasHeightForWidth() ? item->heightForWidth(width) : item->sizeHint().height();
}

int RowStack::contentHeight(int width) const
{
    int h = 0;
    bool first = true;
    for (const Entry &e : m_items) {
        if (e.item->isEmpty()) continue;
        if (!first) h += spacing();
        first = false;
        h += itemHeight(e.item, width);
    }
    return h;
}

int RowStack::heightForWidth(int width) const
{
    if (width != m_hfwWidth) {
        const QMargins m = contentsMargins();
        m_hfwHeight = m.top() + contentHeight(width - m.left() - m.right()) + m.bottom();
        m_hfwWidth = width;
    }
    return m_hfwHeight;
}

QSize RowStack::sizeHint() const
{
    if (!m_hint.isValid()) {
        int w = 0;
        for (const Entry &e : m_items)
            if (!e.item->isEmpty()) w = std::max(w, e.item->sizeHint().width());
        const QMargins m = contentsMargins();
        const int width = w + m.left() + m.right();
        m_hint = QSize(width, m.top() + contentHeight(w) + m.bottom());
    }
    return m_hint;
}

QSize RowStack::minimumSize() const
{
    int w = 0;
    for (const Entry &e : m_items)
        if (!e.item->isEmpty()) w = std::max(w, e.item->minimumSize().width());
    const QMargins m = contentsMargins();
    return {w + m.left() + m.right(), m.top() + m.bottom()};
}

Qt::Orientations RowStack::expandingDirections() const
{
    for (const Entry &e : m_items)
        if (!e.item->isEmpty() && (e.item->expandingDirections() & Qt::Horizontal)) return Qt::Horizontal;
    return {};
}

void RowStack::setGeometry(const QRect &rect)
{
    QLayout::setGeometry(rect);
    const QRect area = rect.marginsRemoved(contentsMargins());
    int y = area.top();
    bool first = true;
    for (Entry &e : m_items) {
        QLayoutItem *item = e.item;
        if (item->isEmpty()) {
            e.given = QRect();  // placed again once shown
            continue;
        }
        if (!first) y += spacing();
        first = false;
        // A row's height at a width it was measured at is kept by its item: asking
        // again costs no layout unless the row asked for one.
        const int h = itemHeight(item, area.width());
        const QRect r(area.left(), y, area.width(), h);
        y += h;
        // Placed where the last pass put it and not moved since: left alone. Setting
        // even the same geometry again costs a walk through the widget and marks
        // what its parent covers to be found again before the next paint.
        QWidget *w = item->widget();
        if (w && r == e.given && w->geometry() == e.placed) continue;
        item->setGeometry(r);
        ++m_placements;
        e.given = r;
        e.placed = w ? w->geometry() : QRect();
    }
}

void RowStack::invalidate()
{
    m_hfwWidth = -1;
    m_hint = QSize();
    QLayout::invalidate();
}

}  // namespace qv
