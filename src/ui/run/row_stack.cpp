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
    qDeleteAll(m_items);
}

void RowStack::setWidgets(const QList<QWidget *> &widgets)
{
    QList<QLayoutItem *> items;
    items.reserve(widgets.size());
    QHash<const QWidget *, QLayoutItem *> byWidget;
    byWidget.reserve(widgets.size());
    for (QWidget *w : widgets) {
        QLayoutItem *item = m_byWidget.take(w);
        if (!item) {
            addChildWidget(w);
            item = new QWidgetItemV2(w);
        }
        items << item;
        byWidget.insert(w, item);
    }
    // What is left over (items of widgets no longer shown, and any item without a widget).
    for (QLayoutItem *item : std::as_const(m_items))
        if (!item->widget() || !byWidget.contains(item->widget())) delete item;
    m_items = std::move(items);
    m_byWidget = std::move(byWidget);
    invalidate();
}

QList<QWidget *> RowStack::widgets() const
{
    QList<QWidget *> out;
    out.reserve(m_items.size());
    for (QLayoutItem *item : m_items)
        if (item->widget()) out << item->widget();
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
    m_items << item;
    if (item->widget()) m_byWidget.insert(item->widget(), item);
    invalidate();
}

QLayoutItem *RowStack::itemAt(int index) const
{
    return index >= 0 && index < m_items.size() ? m_items.at(index) : nullptr;
}

QLayoutItem *RowStack::takeAt(int index)
{
    if (index < 0 || index >= m_items.size()) return nullptr;
    QLayoutItem *item = m_items.takeAt(index);
    if (item->widget()) m_byWidget.remove(item->widget());
    invalidate();
    return item;
}

int RowStack::indexOf(const QWidget *widget) const
{
    QLayoutItem *item = m_byWidget.value(widget);
    return item ? int(m_items.indexOf(item)) : -1;
}

int RowStack::itemHeight(QLayoutItem *item, int width)
{
    return item->hasHeightForWidth() ? item->heightForWidth(width) : item->sizeHint().height();
}

int RowStack::contentHeight(int width) const
{
    int h = 0;
    bool first = true;
    for (QLayoutItem *item : m_items) {
        if (item->isEmpty()) continue;
        if (!first) h += spacing();
        first = false;
        h += itemHeight(item, width);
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
        for (QLayoutItem *item : m_items)
            if (!item->isEmpty()) w = std::max(w, item->sizeHint().width());
        const QMargins m = contentsMargins();
        const int width = w + m.left() + m.right();
        m_hint = QSize(width, m.top() + contentHeight(w) + m.bottom());
    }
    return m_hint;
}

QSize RowStack::minimumSize() const
{
    int w = 0;
    for (QLayoutItem *item : m_items)
        if (!item->isEmpty()) w = std::max(w, item->minimumSize().width());
    const QMargins m = contentsMargins();
    return {w + m.left() + m.right(), m.top() + m.bottom()};
}

Qt::Orientations RowStack::expandingDirections() const
{
    for (QLayoutItem *item : m_items)
        if (!item->isEmpty() && (item->expandingDirections() & Qt::Horizontal)) return Qt::Horizontal;
    return {};
}

void RowStack::setGeometry(const QRect &rect)
{
    QLayout::setGeometry(rect);
    const QRect area = rect.marginsRemoved(contentsMargins());
    int y = area.top();
    bool first = true;
    for (QLayoutItem *item : std::as_const(m_items)) {
        if (item->isEmpty()) continue;
        if (!first) y += spacing();
        first = false;
        const int h = itemHeight(item, area.width());
        // Given its same rectangle again, a row is neither moved nor painted.
        item->setGeometry(QRect(area.left(), y, area.width(), h));
        y += h;
    }
}

void RowStack::invalidate()
{
    m_hfwWidth = -1;
    m_hint = QSize();
    QLayout::invalidate();
}

}  // namespace qv
