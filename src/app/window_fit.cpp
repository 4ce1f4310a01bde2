/*
 * Takes the smaller of a fixed size and a share of the screen, rounded down.
 */
#include "app/window_fit.h"

#include <algorithm>
#include <cmath>

namespace qv {

WindowFit fitWindow(QSizeF screen)
{
    if (screen.width() <= 0 || screen.height() <= 0) return {QSizeF(1240, 840), QSizeF(940, 600)};
    // On 1280 × 720 this gives 1203 × 676, with a minimum of 940 × 600.
    const double w = std::min(1240.0, std::floor(0.94 * screen.width()));
    const double h = std::min(840.0, std::floor(0.94 * screen.height()));
    const double minW = std::min(940.0, std::floor(0.88 * screen.width()));
    const double minH = std::min(600.0, std::floor(0.88 * screen.height()));
    return {QSizeF(std::max(w, minW), std::max(h, minH)), QSizeF(minW, minH)};
}

}  // namespace qv
