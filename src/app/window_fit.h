#pragma once
// The window's first size and its minimum, from the size of the screen's work area.

#include <QSizeF>

namespace qv {

struct WindowFit {
    QSizeF size;
    QSizeF minimumSize;
};

// 1240 × 840 (at most 94 % of the screen), minimum 940 × 600 (at most 88 %); a
// screen without a size gives the defaults.
WindowFit fitWindow(QSizeF screen);

}  // namespace qv
