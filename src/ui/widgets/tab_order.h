#pragma once
// The keyboard's Tab walks a group of controls in the order they are drawn: the
// order of the group's layouts (top to bottom, and from the start of a row to its
// end in the text direction), not the order the controls happened to be made in.
// Controls made later (rows rebuilt, chips put in a slot) go to the end of the
// window's focus chain; calling this again after such a change puts them in their
// place again.

#include <QList>

class QWidget;

namespace qv {

// The controls inside `root` that Tab can reach, in drawn order: each layout's
// items in turn, then children placed without a layout, in the order they were
// made. Pop-up windows and the inner parts of scroll areas (their bars) are left
// out; what a scroll area shows is walked.
QList<QWidget *> tabStopsAsDrawn(QWidget *root);

// Chains those controls one after the other in the focus order.
void orderTabsAsDrawn(QWidget *root);

}  // namespace qv
