#include "ui/widgets/tab_order.h"

#include <QAbstractScrollArea>
#include <QLayout>
#include <QScrollArea>
#include <QSet>
#include <QWidget>

namespace qv {

namespace {

bool takesTab(const QWidget *w) { return (w->focusPolicy() & Qt::TabFocus) && !w->focusProxy(); }

void walk(QWidget *w, QList<QWidget *> &stops, QSet<QWidget *> &seen);

void walkLayout(QLayout *layout, QList<QWidget *> &stops, QSet<QWidget *> &seen)
{
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem *item = layout->itemAt(i);
        if (!item) continue;
        if (QWidget *child = item->widget())
            walk(child, stops, seen);
        else if (QLayout *inner = item->layout())
            walkLayout(inner, stops, seen);
    }
}

void walkChildren(QWidget *w, QList<QWidget *> &stops, QSet<QWidget *> &seen)
{
    if (QLayout *layout = w->layout()) walkLayout(layout, stops, seen);
    // What stands without a layout (a badge placed by hand), in the order it was made.
    for (QObject *o : w->children())
        if (auto *child = qobject_cast<QWidget *>(o)) walk(child, stops, seen);
}

void walk(QWidget *w, QList<QWidget *> &stops, QSet<QWidget *> &seen)
{
    if (w->isWindow() || seen.contains(w)) return;
    seen.insert(w);
    if (takesTab(w)) stops.append(w);
    if (auto *area = qobject_cast<QAbstractScrollArea *>(w)) {
        // Its bars are no stops of their own; what it shows is.
        if (auto *scroll = qobject_cast<QScrollArea *>(area); scroll && scroll->widget())
            walk(scroll->widget(), stops, seen);
        else if (QWidget *viewport = area->viewport())
            for (QObject *o : viewport->children())
                if (auto *child = qobject_cast<QWidget *>(o)) walk(child, stops, seen);
        return;
    }
    walkChildren(w, stops, seen);
}

}  // namespace

QList<QWidget *> tabStopsAsDrawn(QWidget *root)
{
    QList<QWidget *> stops;
    QSet<QWidget *> seen{root};
    if (root) walkChildren(root, stops, seen);
    return stops;
}

void orderTabsAsDrawn(QWidget *root)
{
    const QList<QWidget *> stops = tabStopsAsDrawn(root);
    if (stops.isEmpty()) return;
    // The group keeps its place in the window's chain: its controls follow the
    // nearest control before the group itself (controls made later, rows rebuilt,
    // would else take the whole group to the end of the window's chain).
    QWidget *before = nullptr;
    for (QWidget *w = root->previousInFocusChain(); w && w != root; w = w->previousInFocusChain()) {
        if (w->isWindow() || w->isAncestorOf(root) || root->isAncestorOf(w)) continue;
        if (w->focusPolicy() == Qt::NoFocus) continue;
        before = w;
        break;
    }
    if (before) QWidget::setTabOrder(before, stops.first());
    for (qsizetype i = 1; i < stops.size(); ++i) QWidget::setTabOrder(stops[i - 1], stops[i]);
}

}  // namespace qv
