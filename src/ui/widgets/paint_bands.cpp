#include "ui/widgets/paint_bands.h"

#include <QPainter>

#include <cmath>

namespace qv {

void paintInBands(QPainter &painter, const QRect &area, int lines, const std::function<void()> &draw)
{
    // The painter's lines to a band: fewer where each is more than one device line.
    const qreal scale = std::abs(painter.deviceTransform().m22());
    const int band = std::max(1, int(lines / std::max<qreal>(1.0, scale)));
    if (area.height() <= band) {
        draw();
        return;
    }
    for (int y = area.top(); y <= area.bottom(); y += band) {
        painter.save();
        painter.setClipRect(QRect(area.left(), y, area.width(), std::min(band, area.bottom() + 1 - y)), Qt::IntersectClip);
        draw();
        painter.restore();
    }
}

}  // namespace qv
