#pragma once
// Painting tall areas in bands. The raster engine hands a blend of more than about
// 96 spans to its thread pool and waits for it: starting the pool costs more than
// blending a narrow or short area, and on a busy machine the painting waits for
// the pool's threads to get a processor. A span is a run of pixels on one line: a
// plain fill or picture gives one a line, an antialiased shape up to about four.
// Each band is clipped to its own lines, so the pixels are the same.

#include <QRect>

#include <functional>

class QColor;
class QPainter;

namespace qv {

// Lines of a band for plain fills and pictures, and for antialiased shapes.
inline constexpr int kPlainBandLines = 48;
inline constexpr int kShapeBandLines = 24;

// Calls draw once for each band of this many device lines across area (in the
// painter's coordinates), the painter clipped to the band; once, unclipped, when
// the area is no taller than a band.
void paintInBands(QPainter &painter, const QRect &area, int lines, const std::function<void()> &draw);

// A line one pixel wide along a row, from x1 to x2 at height y, as a pen of width 1
// draws it without antialiasing: drawn as a line it is a span a pixel, so a long
// one goes to the pool; the pixels it covers are filled at once instead. Under a
// painter that scales or antialiases, the line is drawn as a line.
void fillRowLine(QPainter &painter, qreal x1, qreal x2, qreal y, const QColor &colour);

}  // namespace qv
