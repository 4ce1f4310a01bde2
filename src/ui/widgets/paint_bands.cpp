#include "ui/widgets/paint_bands.h"

#include <QColor>
#include <QPainter>
#include <QPen>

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

void fillRowLine(QPainter &painter, qreal x1, qreal x2, qreal y, const QColor &colour)
{
    const QTransform t = painter.deviceTransform();
    const bool whole = t.type() <= QTransform::TxTranslate && t.dx() == std::floor(t.dx()) && t.dy() == std::floor(t.dy());
    if (!whole || painter.testRenderHint(QPainter::Antialiasing)) {
        painter.save();
        painter.setPen(QPen(colour, 1));
        painter.drawLine(QPointF(x1, y), QPointF(x2, y));
        painter.restore();
        return;
    }
    // Such a line covers the row y falls in, from the pixel of its one end to the
    // pixel of the other, both included.
    const int left = int(std::floor(std::min(x1, x2)));
    const int right = int(std::floor(std::max(x1, x2)));
    painter.fillRect(QRect(left, int(std::floor(y)), right - left + 1, 1), colour);
}

}  // namespace qv
