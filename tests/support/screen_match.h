#pragma once
// What a window shows on screen (its backing store) against a fresh drawing of it:
// views that paint only what changed must leave nothing stale behind.

#include <QImage>
#include <QList>
#include <QPainter>
#include <QScreen>
#include <QWidget>

namespace qv::test {

// The pixels in which the window's backing store differs from a fresh drawing of it,
// leaving out the boxes of the given widgets (a pulsing caret, a spinner: they change
// between the two pictures on their own). A stale pixel shows what was there before
// (text over ground, one ground over another); a shade apart in one channel is only
// antialiasing drawn with a different clip where a repaint met its neighbour, and is
// not counted.
inline int staleScreenPixels(QWidget &window, const QList<QWidget *> &moving)
{
    QImage screen = window.screen()->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_RGB32);
    QImage fresh = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
    if (screen.size() != fresh.size()) return screen.width() * screen.height();
    for (QWidget *w : moving) {
        if (!w) continue;
        const QRect r = QRect(w->mapTo(&window, QPoint(0, 0)), w->size()).adjusted(-2, -2, 2, 2);
        for (QImage *image : {&screen, &fresh}) {
            QPainter p(image);
            p.fillRect(r, Qt::magenta);
        }
    }
    constexpr int kShade = 4;
    auto apart = [](QRgb a, QRgb b) {
        return qAbs(qRed(a) - qRed(b)) > kShade || qAbs(qGreen(a) - qGreen(b)) > kShade || qAbs(qBlue(a) - qBlue(b)) > kShade;
    };
    int differing = 0;
    for (int y = 0; y < screen.height(); ++y)
        for (int x = 0; x < screen.width(); ++x) differing += apart(screen.pixel(x, y), fresh.pixel(x, y));
    return differing;
}

}  // namespace qv::test
