/*
 * Flows items into lines that break when the next item does not fit. place() serves both measuring
 * and placing: heightForWidth runs it without moving the items and setGeometry runs it with apply
 * set, so the height promised and the lines laid out come from the same steps. Items are collected
 * and positioned only when their line is complete, since centring them needs the height of the
 * tallest.
 */
#include "ui/run/wrap_layout.h"

#include <QWidget>

#include <algorithm>

namespace qv {

WrapLayout::WrapLayout(QWidget *parent, int gapAlong, int gapDown)
    : QLayout(parent), m_gapAlong(gapAlong), m_gapDown(gapDown)
{
    setContentsMargins(0, 0, 0, 0);
}

// The layout items are owned here; takeAt(0) returns null on the empty list, which ends the loop.
WrapLayout::~WrapLayout()
{
    while (QLayoutItem *item = takeAt(0)) delete item;
}

void WrapLayout::addItem(QLayoutItem *item) { m_items.append(item); }

QLayoutItem *WrapLayout::takeAt(int index)
{
    if (index < 0 || index >= m_items.size()) return nullptr;
    return m_items.takeAt(index);
}

int WrapLayout::heightForWidth(int width) const { return place(QRect(0, 0, width, 0), false); }

QSize WrapLayout::minimumSize() const
{
    QSize s;
    for (const QLayoutItem *item : m_items)
        if (!item->isEmpty()) s = s.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return s + QSize(m.left() + m.right(), m.top() + m.bottom());
}

// Asks for one unbroken line: items 40 and 60 wide with a gap of 10 give 110, plus the margins.
QSize WrapLayout::sizeHint() const
{
    int w = 0;
    int h = 0;
    bool first = true;
    for (const QLayoutItem *item : m_items) {
        if (item->isEmpty()) continue;
        const QSize s = item->sizeHint();
        w += (first ? 0 : m_gapAlong) + s.width();
        h = qMax(h, s.height());
        first = false;
    }
    const QMargins m = contentsMargins();
    return {w + m.left() + m.right(), h + m.top() + m.bottom()};
}

void WrapLayout::setGeometry(const QRect &rect)
{
    QLayout::setGeometry(rect);
    place(rect, true);
}

int WrapLayout::place(const QRect &rect, bool apply) const
{
    const QMargins m = contentsMargins();
    const QRect area = rect.marginsRemoved(m);
    const int lineWidth = qMax(1, area.width());
    const bool rtl = parentWidget() && parentWidget()->layoutDirection() == Qt::RightToLeft;
    int x = 0;  // along the line from its start
    int y = 0;
    int lineHeight = 0;
    struct Placed {
        QLayoutItem *item;
        int x, w, h;
    };
    QList<Placed> line;
    // Reads x, y and lineHeight by reference, so it must run before they are reset for the next
    // line.
    auto flush = [&] {
        if (apply) {
            // The room a line leaves goes before it when the lines sit at the end.
            const int shift = m_atEnd ? std::max(0, lineWidth - x) : 0;
            for (const Placed &p : line) {
                // Centre each item on the line's height.
                const int top = area.top() + y + (lineHeight - p.h) / 2;
                const int along = shift + p.x;
                // QRect::right() is left + width - 1, hence the + 1: in a 200-wide area starting
                // at 0, a first item 60 wide gets left 140.
                const int left = rtl ? area.right() + 1 - along - p.w : area.left() + along;
                p.item->setGeometry(QRect(left, top, p.w, p.h));
            }
        }
        line.clear();
    };
    for (QLayoutItem *item : m_items) {
        if (item->isEmpty()) continue;
        const QSize hint = item->sizeHint();
        int w = qMin(hint.width(), lineWidth);
        // With a line of 200 and a gap of 10, items of 120 and 60 end at 190; one of 50 would
        // reach 250, so it wraps. The x > 0 test keeps an item at the line's start from leaving an
        // empty line above it.
        if (x > 0 && x + m_gapAlong + w > lineWidth) {
            flush();
            y += lineHeight + m_gapDown;
            x = 0;
            lineHeight = 0;
        }
        const int start = x > 0 ? x + m_gapAlong : 0;
        w = qMin(w, lineWidth - start);
        const int h = item->hasHeightForWidth() ? item->heightForWidth(w) : hint.height();
        line.append({item, start, w, h});
        x = start + w;
        lineHeight = qMax(lineHeight, h);
    }
    // The last line has no later item to close it.
    flush();
    return y + lineHeight + m.top() + m.bottom();
}

}  // namespace qv
