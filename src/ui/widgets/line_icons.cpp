/*
 * Draws a fixed set of line glyphs with QPainter and offers them as a direct paint call, as a
 * QIcon and as a small widget. Both the icon engine and the widget end in paintGlyph, which maps a
 * 24-unit square onto the target, mirrors some glyphs for right-to-left text and then strokes or
 * fills the shape. No pixels are cached here: direction is worked out at each paint, and so is the
 * widget's colour, while an icon keeps the colour it was made with. The widget repaints itself
 * when the theme reports a change.
 */
#include "ui/widgets/line_icons.h"

#include "ui/widgets/qv_theme.h"

#include <QGuiApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QWidget>

#include <cmath>

namespace qv {

namespace {

// Gives an open, two-stroke head whose barbs run back from tip, each 0.6 radians (about 34
// degrees) off the shaft. Since y grows downwards, 0 points right and positive angles turn
// clockwise on screen. For tip (19.5, 12), angle 0 and len 5 the barbs end near (15.4, 14.8) and
// (15.4, 9.2).
QPainterPath arrowHead(QPointF tip, qreal angleDeg, qreal len)
{
    QPainterPath p;
    const qreal a = angleDeg * M_PI / 180.0;
    const QPointF l(tip.x() - len * std::cos(a - 0.6), tip.y() - len * std::sin(a - 0.6));
    const QPointF r(tip.x() - len * std::cos(a + 0.6), tip.y() - len * std::sin(a + 0.6));
    // The order barb, tip, barb makes one continuous path, so the pen's round join falls on the
    // tip.
    p.moveTo(l);
    p.lineTo(tip);
    p.lineTo(r);
    return p;
}

// Glyphs that point along a line of text or stand at one side of it: they face
// the other way in a right-to-left layout.
bool followsReadingDirection(Glyph glyph)
{
    // A glyph not listed here keeps its shape in both directions, so a new one that points along
    // the text has to be added by hand. play and playFilled are not mirrored.
    switch (glyph) {
    case Glyph::chevronRight:
    case Glyph::send:
    case Glyph::logout:
    case Glyph::lines:
    case Glyph::questionCircle:
    case Glyph::sidebar:
    case Glyph::tree:
        return true;
    default:
        return false;
    }
}

// The direction a glyph is painted in: the widget's it is painted on, else the
// painter's when it was set, else the application's.
Qt::LayoutDirection paintDirection(const QPainter &painter)
{
    // The devType test is what makes the static_cast valid: a painter may also be open on a pixmap
    // or another device that is no QWidget.
    if (const QPaintDevice *device = painter.device(); device && device->devType() == QInternal::Widget)
        return static_cast<const QWidget *>(device)->layoutDirection();
    // Auto means that no direction was set on the painter, which is the case for the pixmaps
    // painted further down, so those follow the application.
    const Qt::LayoutDirection set = painter.layoutDirection();
    return set == Qt::LayoutDirectionAuto ? QGuiApplication::layoutDirection() : set;
}

}  // namespace

// Works in two stages: first the painter is set up so that one unit is 1/24 of the square's side,
// then the switch draws in those units. The caller's painter state is saved and put back, so a
// case may change pen and brush freely but must leave by break, not by return.
void paintGlyph(QPainter &painter, Glyph glyph, const QRectF &rect, const QColor &colour, qreal stroke)
{
    const qreal side = std::min(rect.width(), rect.height());
    // An empty or inverted rect has nothing to show, and side is a divisor for the pen width
    // below. Leaving before save() keeps save and restore paired.
    if (side <= 0) return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Centres the square in the longer dimension. For a rect of 40 by 20 at the origin, side is 20
    // and the drawing starts at (10, 0). This must come before the scale, as the offset is in the
    // caller's units.
    painter.translate(rect.center().x() - side / 2, rect.center().y() - side / 2);
    painter.scale(side / 24.0, side / 24.0);
    if (followsReadingDirection(glyph) && paintDirection(painter) == Qt::RightToLeft) {
        // Together these two map x to 24 - x, so the tip of chevronRight moves from 15 to 9. With
        // the flip alone the glyph would land left of its square.
        painter.translate(24, 0);
        painter.scale(-1, 1);
    }
    // The pen is scaled along with the drawing, so a width asked for in pixels is first turned
    // into units: 1.5 at side 16 becomes 2.25 units, which the scale brings back to 1.5. With zero
    // or a negative stroke the weight is 1.9 units and grows with the glyph, about 1.27 pixels at
    // side 16.
    QPen pen(colour, stroke > 0 ? stroke * 24.0 / side : 1.9, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // Fills a shape without an outline, so it does not grow by half the pen's width, and then puts
    // back the pen and the empty brush that the strokes after it rely on.
    auto fillWith = [&](const QPainterPath &path) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawPath(path);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(pen);
    };

    // There is no default case, so a value without a case of its own paints nothing.
    switch (glyph) {
    case Glyph::close:
        painter.drawLine(QPointF(6, 6), QPointF(18, 18));
        painter.drawLine(QPointF(18, 6), QPointF(6, 18));
        break;
    case Glyph::plus:
        painter.drawLine(QPointF(12, 5), QPointF(12, 19));
        painter.drawLine(QPointF(5, 12), QPointF(19, 12));
        break;
    case Glyph::search:
        painter.drawEllipse(QPointF(10.5, 10.5), 6, 6);
        painter.drawLine(QPointF(15, 15), QPointF(20, 20));
        break;
    case Glyph::clock:
        painter.drawEllipse(QPointF(12, 12), 8.5, 8.5);
        painter.drawPolyline(QPolygonF({QPointF(12, 7), QPointF(12, 12), QPointF(15.5, 14)}));
        break;
    case Glyph::calendar:
        painter.drawRoundedRect(QRectF(4, 5.5, 16, 14.5), 2.5, 2.5);
        painter.drawLine(QPointF(4, 10), QPointF(20, 10));
        painter.drawLine(QPointF(8.5, 3.5), QPointF(8.5, 7));
        painter.drawLine(QPointF(15.5, 3.5), QPointF(15.5, 7));
        // The inner lambda is called on the spot and only builds the path for the small filled day
        // mark.
        fillWith([] {
            QPainterPath p;
            p.addRoundedRect(QRectF(13, 13.5, 4, 3.5), 0.8, 0.8);
            return p;
        }());
        break;
    case Glyph::gear: {
        painter.drawEllipse(QPointF(12, 12), 3, 3);
        QPainterPath p;
        // Eight teeth, 45 degrees apart. They start at radius 6, just inside the ring of 6.2 drawn
        // below, so that no gap shows between tooth and ring.
        for (int i = 0; i < 8; ++i) {
            const qreal a = i * M_PI / 4;
            const QPointF in(12 + 6 * std::cos(a), 12 + 6 * std::sin(a));
            const QPointF out(12 + 8.8 * std::cos(a), 12 + 8.8 * std::sin(a));
            p.moveTo(in);
            p.lineTo(out);
        }
        painter.drawPath(p);
        painter.drawEllipse(QPointF(12, 12), 6.2, 6.2);
        break;
    }
    case Glyph::people:
        painter.drawEllipse(QPointF(9, 8.5), 3.2, 3.2);
        // drawArc counts in sixteenths of a degree, counter-clockwise from three o'clock, so 0 to
        // 180 * 16 is the upper half of the ellipse. The shoulders therefore end at the middle of
        // the rect, y 19, and not at its bottom.
        painter.drawArc(QRectF(3, 14, 12, 10), 0, 180 * 16);
        painter.drawEllipse(QPointF(16.5, 9), 2.6, 2.6);
        painter.drawArc(QRectF(13.5, 14.5, 8, 8), 0, 180 * 16);
        break;
    case Glyph::logout:
        // A bracket open to the right, through which the arrow leaves; mirroring turns both
        // together.
        painter.drawPolyline(QPolygonF({QPointF(10, 4.5), QPointF(5, 4.5), QPointF(5, 19.5), QPointF(10, 19.5)}));
        painter.drawLine(QPointF(9.5, 12), QPointF(19.5, 12));
        painter.drawPath(arrowHead(QPointF(19.5, 12), 0, 5));
        break;
    case Glyph::pin:
    case Glyph::pinFilled: {
        QPainterPath head;
        head.moveTo(8.5, 3.5);
        head.lineTo(15.5, 3.5);
        head.lineTo(14.5, 10);
        head.lineTo(17.5, 14);
        head.lineTo(6.5, 14);
        head.lineTo(9.5, 10);
        head.closeSubpath();
        // The filled pin gets the same outline as the plain one on top of its fill, so both have
        // the same outer size.
        if (glyph == Glyph::pinFilled) fillWith(head);
        painter.drawPath(head);
        painter.drawLine(QPointF(12, 14), QPointF(12, 20.5));
        break;
    }
    case Glyph::dots: {
        QPainterPath p;
        for (qreal x : {6.0, 12.0, 18.0}) p.addEllipse(QPointF(x, 12), 1.7, 1.7);
        fillWith(p);
        break;
    }
    case Glyph::folder: {
        QPainterPath p;
        p.moveTo(3.5, 7);
        p.lineTo(3.5, 18.5);
        p.lineTo(20.5, 18.5);
        p.lineTo(20.5, 8.5);
        p.lineTo(11.5, 8.5);
        p.lineTo(9.5, 5.5);
        p.lineTo(3.5, 5.5);
        p.closeSubpath();
        painter.drawPath(p);
        break;
    }
    case Glyph::chat: {
        QPainterPath p;
        p.addRoundedRect(QRectF(3.5, 4.5, 17, 12), 3, 3);
        painter.drawPath(p);
        painter.drawPolyline(QPolygonF({QPointF(8, 16.5), QPointF(7, 20.5), QPointF(12, 16.5)}));
        break;
    }
    case Glyph::refresh:
        // Runs from 30 degrees counter-clockwise to 320, leaving a gap of 70 degrees at the right.
        // The arc starts near (18.1, 8.5), which is where the head on the next line has its tip,
        // so the two have to be moved together.
        painter.drawArc(QRectF(5, 5, 14, 14), 30 * 16, 290 * 16);
        painter.drawPath(arrowHead(QPointF(18.2, 8.2), -60, 4.5));
        break;
    case Glyph::checkCircle:
        painter.drawEllipse(QPointF(12, 12), 8.5, 8.5);
        painter.drawPolyline(QPolygonF({QPointF(8, 12.3), QPointF(11, 15.2), QPointF(16.2, 9.3)}));
        break;
    case Glyph::warning: {
        QPainterPath p;
        p.moveTo(12, 3.5);
        p.lineTo(21, 19.5);
        p.lineTo(3, 19.5);
        p.closeSubpath();
        painter.drawPath(p);
        painter.drawLine(QPointF(12, 9.5), QPointF(12, 14));
        QPainterPath dot;
        dot.addEllipse(QPointF(12, 17), 1.1, 1.1);
        fillWith(dot);
        break;
    }
    case Glyph::questionCircle: {
        painter.drawEllipse(QPointF(12, 12), 8.5, 8.5);
        QPainterPath q;
        q.moveTo(9.5, 9.8);
        // The first curve is the hook over the top, the second swings back from the right to the
        // stem's end at (12, 14), above the dot.
        q.cubicTo(9.5, 6.5, 14.5, 6.5, 14.5, 9.8);
        q.cubicTo(14.5, 12, 12, 11.8, 12, 14);
        painter.drawPath(q);
        QPainterPath dot;
        dot.addEllipse(QPointF(12, 16.8), 1.1, 1.1);
        fillWith(dot);
        break;
    }
    case Glyph::hourglass:
        painter.drawLine(QPointF(6.5, 3.5), QPointF(17.5, 3.5));
        painter.drawLine(QPointF(6.5, 20.5), QPointF(17.5, 20.5));
        // The two sides are separate polylines that meet at (12, 12), which forms the waist.
        painter.drawPolyline(QPolygonF({QPointF(8, 3.5), QPointF(8, 7), QPointF(12, 12), QPointF(8, 17),
                                        QPointF(8, 20.5)}));
        painter.drawPolyline(QPolygonF({QPointF(16, 3.5), QPointF(16, 7), QPointF(12, 12), QPointF(16, 17),
                                        QPointF(16, 20.5)}));
        break;
    case Glyph::pausedCircle:
        painter.drawEllipse(QPointF(12, 12), 8.5, 8.5);
        painter.drawLine(QPointF(10, 8.5), QPointF(10, 15.5));
        painter.drawLine(QPointF(14, 8.5), QPointF(14, 15.5));
        break;
    case Glyph::bin:
        painter.drawLine(QPointF(4.5, 6.5), QPointF(19.5, 6.5));
        painter.drawPolyline(QPolygonF({QPointF(9.5, 6.5), QPointF(9.5, 4), QPointF(14.5, 4), QPointF(14.5, 6.5)}));
        painter.drawPolyline(QPolygonF({QPointF(6.5, 6.5), QPointF(7.5, 20), QPointF(16.5, 20), QPointF(17.5, 6.5)}));
        painter.drawLine(QPointF(10.5, 10), QPointF(10.5, 16.5));
        painter.drawLine(QPointF(13.5, 10), QPointF(13.5, 16.5));
        break;
    case Glyph::tune:
        for (qreal y : {6.0, 12.0, 18.0}) painter.drawLine(QPointF(4, y), QPointF(20, y));
        // The knobs are filled with the pen still on, unlike fillWith, so they cover the slider
        // lines out to radius 2 plus half the pen's width.
        painter.setBrush(colour);
        painter.drawEllipse(QPointF(15, 6), 2, 2);
        painter.drawEllipse(QPointF(8, 12), 2, 2);
        painter.drawEllipse(QPointF(13, 18), 2, 2);
        painter.setBrush(Qt::NoBrush);
        break;
    case Glyph::brightnessAuto: {
        painter.drawEllipse(QPointF(12, 12), 8.5, 8.5);
        QPainterPath half;
        half.moveTo(12, 3.5);
        // arcTo takes whole degrees, not the sixteenths of drawArc. From 90 it sweeps 180
        // counter-clockwise, over the left side, and closing the path adds the straight edge. The
        // moveTo before it is the arc's own starting point, so no stray line appears.
        half.arcTo(QRectF(3.5, 3.5, 17, 17), 90, 180);
        half.closeSubpath();
        fillWith(half);
        break;
    }
    case Glyph::sun:
        painter.drawEllipse(QPointF(12, 12), 4, 4);
        // Eight rays from radius 6.5 to 9, clear of the disc of radius 4.
        for (int i = 0; i < 8; ++i) {
            const qreal a = i * M_PI / 4;
            painter.drawLine(QPointF(12 + 6.5 * std::cos(a), 12 + 6.5 * std::sin(a)),
                             QPointF(12 + 9 * std::cos(a), 12 + 9 * std::sin(a)));
        }
        break;
    case Glyph::moon: {
        QPainterPath outer;
        outer.addEllipse(QPointF(12, 12), 8, 8);
        QPainterPath bite;
        bite.addEllipse(QPointF(16, 8.5), 7, 7);
        // Cutting the second circle out of the first leaves a crescent open to the upper right;
        // stroking the two circles themselves would show their hidden parts too.
        painter.drawPath(outer.subtracted(bite));
        break;
    }
    case Glyph::play: {
        QPainterPath p;
        p.moveTo(8, 5);
        p.lineTo(19, 12);
        p.lineTo(8, 19);
        p.closeSubpath();
        painter.drawPath(p);
        break;
    }
    case Glyph::edit:
        painter.drawPolyline(QPolygonF({QPointF(4.5, 19.5), QPointF(5.5, 15), QPointF(15.5, 5), QPointF(19, 8.5),
                                        QPointF(9, 18.5), QPointF(4.5, 19.5)}));
        painter.drawLine(QPointF(13.5, 7), QPointF(17, 10.5));
        break;
    case Glyph::lock:
    case Glyph::lockOpen:
        painter.drawRoundedRect(QRectF(5, 10.5, 14, 10), 2, 2);
        // The closed shackle is a half ellipse whose ends reach the body's top edge at y 10.5. The
        // open one sits higher and begins at 20 degrees, so its right end stops near y 6.6 and
        // hangs free.
        if (glyph == Glyph::lock)
            painter.drawArc(QRectF(8, 4, 8, 13), 0, 180 * 16);
        else
            painter.drawArc(QRectF(8, 3, 8, 11), 20 * 16, 160 * 16);
        if (glyph == Glyph::lock) {
            painter.drawLine(QPointF(8, 10.5), QPointF(8, 10));
            painter.drawLine(QPointF(16, 10.5), QPointF(16, 10));
        }
        break;
    case Glyph::key:
        painter.drawEllipse(QPointF(8, 12), 4, 4);
        painter.drawPolyline(QPolygonF({QPointF(12, 12), QPointF(20.5, 12), QPointF(20.5, 15)}));
        painter.drawLine(QPointF(17, 12), QPointF(17, 14.5));
        break;
    case Glyph::shield:
    case Glyph::shieldCheck: {
        QPainterPath p;
        p.moveTo(12, 3);
        p.lineTo(19.5, 6);
        // The two curves mirror each other about x 12 (19.5 with 4.5, 16.5 with 7.5), so a change
        // to one side needs the same change on the other.
        p.cubicTo(19.5, 13, 16.5, 18.5, 12, 21);
        p.cubicTo(7.5, 18.5, 4.5, 13, 4.5, 6);
        p.closeSubpath();
        painter.drawPath(p);
        if (glyph == Glyph::shieldCheck)
            painter.drawPolyline(QPolygonF({QPointF(8.3, 12), QPointF(11, 14.8), QPointF(15.8, 9.6)}));
        break;
    }
    case Glyph::bolt:
        painter.drawPolygon(QPolygonF({QPointF(13.5, 2.5), QPointF(5.5, 13.5), QPointF(11.5, 13.5), QPointF(10.5, 21.5),
                                       QPointF(18.5, 10.5), QPointF(12.5, 10.5)}));
        break;
    case Glyph::map:
        painter.drawPolygon(QPolygonF({QPointF(3.5, 6), QPointF(9, 4), QPointF(15, 6), QPointF(20.5, 4),
                                       QPointF(20.5, 18), QPointF(15, 20), QPointF(9, 18), QPointF(3.5, 20)}));
        painter.drawLine(QPointF(9, 4), QPointF(9, 18));
        painter.drawLine(QPointF(15, 6), QPointF(15, 20));
        break;
    case Glyph::home:
        painter.drawPolyline(QPolygonF({QPointF(3.5, 11.5), QPointF(12, 4), QPointF(20.5, 11.5)}));
        painter.drawPolyline(QPolygonF({QPointF(6, 9.5), QPointF(6, 20), QPointF(18, 20), QPointF(18, 9.5)}));
        painter.drawRect(QRectF(10, 14, 4, 6));
        break;
    case Glyph::storage:
        painter.drawEllipse(QRectF(5, 3.5, 14, 5));
        painter.drawLine(QPointF(5, 6), QPointF(5, 18));
        painter.drawLine(QPointF(19, 6), QPointF(19, 18));
        // Starting at 180 degrees gives the lower half of the ellipse, the visible front rim. Its
        // ends lie at the rect's middle, y 12 here and y 18 for the next, where the side lines
        // stop.
        painter.drawArc(QRectF(5, 9.5, 14, 5), 180 * 16, 180 * 16);
        painter.drawArc(QRectF(5, 15.5, 14, 5), 180 * 16, 180 * 16);
        break;
    case Glyph::hub:
        painter.drawEllipse(QPointF(12, 12), 2.6, 2.6);
        for (const QPointF end : {QPointF(12, 3.5), QPointF(4.5, 17), QPointF(19.5, 17)}) {
            painter.drawEllipse(end, 1.8, 1.8);
            // Each spoke runs from rim to rim, so that it does not enter the unfilled circles. For
            // the top node d is (0, -8.5) and the line goes from y 9.4 to y 5.3. len cannot be
            // zero, as none of the nodes lies at the centre.
            const QPointF d = end - QPointF(12, 12);
            const qreal len = std::hypot(d.x(), d.y());
            painter.drawLine(QPointF(12, 12) + d * (2.6 / len), end - d * (1.8 / len));
        }
        break;
    case Glyph::eye: {
        QPainterPath p;
        p.moveTo(2.5, 12);
        // A quadratic curve gets only halfway to its control point here: the lids peak at y 7.25
        // and 16.75, not at 2.5 and 21.5, which leaves room for the iris from 9 to 15.
        p.quadTo(12, 2.5, 21.5, 12);
        p.quadTo(12, 21.5, 2.5, 12);
        painter.drawPath(p);
        painter.drawEllipse(QPointF(12, 12), 3, 3);
        break;
    }
    case Glyph::chevronDown:
        painter.drawPolyline(QPolygonF({QPointF(6.5, 9.5), QPointF(12, 15), QPointF(17.5, 9.5)}));
        break;
    case Glyph::check:
        painter.drawPolyline(QPolygonF({QPointF(5, 12.5), QPointF(10, 17.5), QPointF(19, 7)}));
        break;
    case Glyph::file:
        painter.drawPolygon(QPolygonF({QPointF(6, 3), QPointF(14, 3), QPointF(19, 8), QPointF(19, 21), QPointF(6, 21)}));
        painter.drawPolyline(QPolygonF({QPointF(14, 3), QPointF(14, 8), QPointF(19, 8)}));
        break;
    case Glyph::model:
        painter.drawRoundedRect(QRectF(6, 6, 12, 12), 2, 2);
        painter.drawRect(QRectF(9.5, 9.5, 5, 5));
        // Each pass draws one pin on each of the four sides, at the same distance along it.
        for (const qreal t : {9.0, 15.0}) {
            painter.drawLine(QPointF(t, 3), QPointF(t, 6));
            painter.drawLine(QPointF(t, 18), QPointF(t, 21));
            painter.drawLine(QPointF(3, t), QPointF(6, t));
            painter.drawLine(QPointF(18, t), QPointF(21, t));
        }
        break;
    case Glyph::folderOpen:
        painter.drawPolyline(QPolygonF({QPointF(3.5, 18.5), QPointF(3.5, 5.5), QPointF(9, 5.5), QPointF(11, 8),
                                        QPointF(18, 8), QPointF(18, 10.5)}));
        // The front flap shares its lower left corner with the back sheet and leans right, which
        // makes the folder look open.
        painter.drawPolygon(QPolygonF({QPointF(3.5, 18.5), QPointF(6.5, 10.5), QPointF(21, 10.5), QPointF(18, 18.5)}));
        break;
    case Glyph::sidebar:
        painter.drawRoundedRect(QRectF(3.5, 4.5, 17, 15), 2.5, 2.5);
        painter.drawLine(QPointF(15, 4.5), QPointF(15, 19.5));
        break;
    case Glyph::document:
        // The same sheet and folded corner as Glyph::file, with two text lines added; keep the two
        // outlines alike.
        painter.drawPolygon(QPolygonF({QPointF(6, 3), QPointF(14, 3), QPointF(19, 8), QPointF(19, 21), QPointF(6, 21)}));
        painter.drawPolyline(QPolygonF({QPointF(14, 3), QPointF(14, 8), QPointF(19, 8)}));
        painter.drawLine(QPointF(9, 12.5), QPointF(16, 12.5));
        painter.drawLine(QPointF(9, 16.5), QPointF(16, 16.5));
        break;
    case Glyph::chevronRight:
        painter.drawPolyline(QPolygonF({QPointF(9.5, 6.5), QPointF(15, 12), QPointF(9.5, 17.5)}));
        break;
    case Glyph::chevronUp:
        painter.drawPolyline(QPolygonF({QPointF(6.5, 14.5), QPointF(12, 9), QPointF(17.5, 14.5)}));
        break;
    case Glyph::send: {
        // A paper plane pointing to the end side of a left-to-right line.
        QPainterPath p;
        p.moveTo(3, 4);
        p.lineTo(21.5, 12);
        p.lineTo(3, 20);
        p.lineTo(6.5, 12);
        p.closeSubpath();
        painter.drawPath(p);
        painter.drawLine(QPointF(6.5, 12), QPointF(13.5, 12));
        break;
    }
    case Glyph::hand: {
        // An open palm: four fingers, the thumb and the palm, filled.
        QPainterPath p;
        p.setFillRule(Qt::WindingFill);  // the parts overlap
        // The upper ends of the fingers. Each finger reaches from there down to y 14.9, well into
        // the palm that starts at 10.8, so the second is 13 units high. A step of 4.08 with a
        // width of 3.6 leaves gaps of 0.48 between them.
        const qreal tops[4] = {5.3, 1.9, 2.4, 5.3};
        for (int i = 0; i < 4; ++i)
            p.addRoundedRect(QRectF(4.8 + i * 4.08, tops[i], 3.6, 14.9 - tops[i]), 1.8, 1.8);
        p.addRoundedRect(QRectF(4.8, 10.8, 15.8, 11.3), 3.8, 3.8);
        // The thumb, whose first and last points lie inside the palm so that the filled shapes
        // join without a seam.
        p.moveTo(5.3, 17.3);
        p.lineTo(1.2, 12);
        p.quadTo(0.5, 9.6, 2.9, 10.1);
        p.lineTo(7.2, 13.9);
        p.closeSubpath();
        fillWith(p);
        break;
    }
    case Glyph::repeat: {
        const QRectF ring(3.4, 3.4, 17.2, 17.2);
        // The arcs cover 30 to 170 and 210 to 350 degrees, leaving a gap of 40 degrees at each
        // side for the arrow corners. The second arc and corner are the first pair turned by half
        // a circle about (12, 12).
        painter.drawArc(ring, 30 * 16, 140 * 16);
        painter.drawArc(ring, 210 * 16, 140 * 16);
        painter.drawPolyline(QPolygonF({QPointF(19.2, 4.4), QPointF(19.2, 8.4), QPointF(15.2, 8.4)}));
        painter.drawPolyline(QPolygonF({QPointF(4.8, 19.6), QPointF(4.8, 15.6), QPointF(8.8, 15.6)}));
        break;
    }
    case Glyph::brain: {
        // Two lobes seen from above, the fold between them and a gyrus on each side.
        const QRectF lobes(2.9, 3.8, 18.2, 17.3);
        const qreal half = lobes.width() / 2;
        // Each lobe reaches half a pen's width past the middle, so the two overlap and united()
        // merges them into one outline without inner edges. With the usual 1.9 the left one ends
        // at 12.95 and the right one starts at 11.05.
        const qreal w = pen.widthF();
        QPainterPath left;
        left.addRoundedRect(QRectF(lobes.left(), lobes.top(), half + w / 2, lobes.height()), half * 0.9, half * 0.9);
        QPainterPath right;
        right.addRoundedRect(QRectF(lobes.left() + half - w / 2, lobes.top(), half + w / 2, lobes.height()), half * 0.9,
                             half * 0.9);
        painter.drawPath(left.united(right));
        painter.drawLine(QPointF(12, lobes.top() + 1), QPointF(12, lobes.bottom() - 1));
        // The negative span runs clockwise from the top, so this curve bulges right; the next one
        // runs the other way and bulges left, both towards the fold.
        painter.drawArc(QRectF(lobes.left() + 2.4, lobes.top() + 3.4, half * 0.8, half * 0.7), 90 * 16, -180 * 16);
        painter.drawArc(QRectF(13.4, lobes.bottom() - 3.4 - half * 0.7, half * 0.8, half * 0.7), 90 * 16, 180 * 16);
        break;
    }
    case Glyph::head: {
        // A head in profile with a spark inside.
        QPainterPath p;
        // The path is left open on purpose of its shape: it starts and ends at y 21.75, the two
        // sides of the neck.
        p.moveTo(6.75, 21.75);
        p.lineTo(6.75, 14.25);
        p.cubicTo(0.75, 8.25, 6.75, 2.25, 13.5, 2.25);
        p.cubicTo(20.25, 2.25, 21.75, 6.75, 20.25, 11.25);
        p.lineTo(22.5, 15);
        p.lineTo(19.5, 15.75);
        p.lineTo(19.5, 20.25);
        p.lineTo(13.5, 20.25);
        p.lineTo(13.5, 21.75);
        painter.drawPath(p);
        painter.drawEllipse(QPointF(12, 9.75), 2.4, 2.4);
        break;
    }
    case Glyph::stopCircle: {
        painter.drawEllipse(QPointF(12, 12), 8.5, 8.5);
        QPainterPath p;
        p.addRoundedRect(QRectF(8.2, 8.2, 7.6, 7.6), 1.2, 1.2);
        fillWith(p);
        break;
    }
    case Glyph::replay: {
        // A circle open at the top left, its arrow head pointing back into it.
        const QRectF arc(3.8, 4.3, 16.3, 16.3);
        // Starts at 120 degrees and runs 300 clockwise, which leaves the 60 degrees up to 180
        // open.
        painter.drawArc(arc, 120 * 16, -300 * 16);
        // Must match the arc's starting angle, as it is used to find that point on the circle,
        // near (7.9, 5.4). The sine is subtracted because angles count counter-clockwise while y
        // grows downwards.
        const qreal a = 120.0 * M_PI / 180.0;
        const QPointF tip(arc.center().x() + arc.width() / 2 * std::cos(a),
                          arc.center().y() - arc.height() / 2 * std::sin(a));
        painter.drawLine(tip, tip + QPointF(5.3, -1));
        painter.drawLine(tip, tip + QPointF(1.4, -5.3));
        break;
    }
    case Glyph::infoCircle: {
        painter.drawEllipse(QPointF(12, 12), 8.5, 8.5);
        painter.drawLine(QPointF(12, 11), QPointF(12, 16.5));
        QPainterPath dot;
        dot.addEllipse(QPointF(12, 7.8), 1.2, 1.2);
        fillWith(dot);
        break;
    }
    case Glyph::playFilled: {
        QPainterPath p;
        p.moveTo(7.2, 5.3);
        p.lineTo(18.7, 12);
        p.lineTo(7.2, 18.7);
        p.closeSubpath();
        fillWith(p);
        // The stroke over the fill rounds the corners and widens the triangle by half the pen's
        // width.
        painter.drawPath(p);
        break;
    }
    case Glyph::sparkle: {
        QPainterPath p;
        p.moveTo(12, 2.25);
        // With the control point at the centre, each side is drawn inwards between two tips: its
        // midpoint is about (14.4, 9.6), where a straight edge would pass (16.9, 7.1).
        p.quadTo(12, 12, 21.75, 12);
        p.quadTo(12, 12, 12, 21.75);
        p.quadTo(12, 12, 2.25, 12);
        p.quadTo(12, 12, 12, 2.25);
        fillWith(p);
        painter.drawPath(p);
        break;
    }
    case Glyph::memory:
        painter.drawRoundedRect(QRectF(3.75, 5.25, 16.5, 13.5), 3, 3);
        for (const qreal x : {8.25, 12.0, 15.75}) {
            painter.drawLine(QPointF(x, 2.25), QPointF(x, 5.25));
            painter.drawLine(QPointF(x, 18.75), QPointF(x, 21.75));
        }
        painter.drawRect(QRectF(9, 9, 6, 6));
        break;
    case Glyph::tree:
        painter.drawRect(QRectF(3.75, 3.75, 6, 6));
        painter.drawRect(QRectF(14.25, 9, 6, 6));
        painter.drawRect(QRectF(14.25, 15.75, 6, 6));
        // The trunk leaves the parent box at its lower edge and ends level with the middle of the
        // lower child, y 18.75; the branch below meets the upper child at its middle, y 12.
        painter.drawPolyline(QPolygonF({QPointF(6.75, 9.75), QPointF(6.75, 18.75), QPointF(14.25, 18.75)}));
        painter.drawLine(QPointF(6.75, 12), QPointF(14.25, 12));
        break;
    case Glyph::lines:
        painter.drawLine(QPointF(2.25, 5.25), QPointF(21.75, 5.25));
        // The three lines share their left end at 2.25 and differ in length, so mirroring makes
        // them flush right at 21.75.
        painter.drawLine(QPointF(2.25, 12), QPointF(17.25, 12));
        painter.drawLine(QPointF(2.25, 18.75), QPointF(12.75, 18.75));
        break;
    case Glyph::terminal:
        painter.drawRoundedRect(QRectF(3, 4.5, 18, 15), 2.5, 2.5);
        painter.drawPolyline(QPolygonF({QPointF(6.5, 9), QPointF(9.5, 12), QPointF(6.5, 15)}));
        painter.drawLine(QPointF(12, 15.5), QPointF(17, 15.5));
        break;
    case Glyph::globe:
        painter.drawEllipse(QPointF(12, 12), 8.5, 8.5);
        painter.drawEllipse(QPointF(12, 12), 3.9, 8.5);
        painter.drawLine(QPointF(3.5, 12), QPointF(20.5, 12));
        break;
    case Glyph::wrench:
        painter.drawEllipse(QPointF(16.5, 7.5), 4, 4);
        // The handle starts about 4 units from the ring's centre, on its rim, so it does not cross
        // the opening.
        painter.drawLine(QPointF(13.7, 10.3), QPointF(4, 20));
        break;
    case Glyph::gauge:
        painter.drawArc(QRectF(3, 4.5, 18, 18), 0, 180 * 16);
        painter.drawLine(QPointF(12, 13.8), QPointF(17, 8.4));
        break;
    case Glyph::asterisk:
        painter.drawLine(QPointF(12, 3), QPointF(12, 21));
        painter.drawLine(QPointF(3, 12), QPointF(21, 12));
        // The diagonals span 9 units each way, about 12.7 in length against 18 for the upright
        // strokes.
        painter.drawLine(QPointF(7.5, 7.5), QPointF(16.5, 16.5));
        painter.drawLine(QPointF(16.5, 7.5), QPointF(7.5, 16.5));
        break;
    case Glyph::cap:
        // A mortarboard.
        painter.drawPolygon(QPolygonF({QPointF(12, 5.7), QPointF(21, 10.2), QPointF(12, 14.7), QPointF(3, 10.2)}));
        painter.drawLine(QPointF(7, 12.4), QPointF(7, 17.4));
        painter.drawLine(QPointF(17, 12.4), QPointF(17, 17.4));
        break;
    case Glyph::paperclip: {
        // A clip bent back on itself, standing slanted.
        QPainterPath p;
        p.moveTo(19.5, 11.5);
        p.lineTo(11.5, 19.5);
        // Each arcTo first draws a line from the current point to the arc's start. The negative
        // sweep is a clockwise half turn: from -45, the lower right, round to the upper left here,
        // and from 135 back to the lower right for the bend at the top.
        p.arcTo(QRectF(3, 11, 11, 11), -45, -180);
        p.lineTo(14.5, 4.5);
        p.arcTo(QRectF(13, 3, 7, 7), 135, -180);
        p.lineTo(10, 15.5);
        p.arcTo(QRectF(7, 12.5, 3.5, 3.5), -45, -180);
        p.lineTo(15, 8.5);
        painter.drawPath(p);
        break;
    }
    case Glyph::image:
        // A framed picture: a sun over two hills.
        painter.drawRoundedRect(QRectF(3.5, 4.5, 17, 15), 2.5, 2.5);
        painter.drawEllipse(QPointF(9, 9.5), 1.8, 1.8);
        painter.drawPolyline(QPolygonF({QPointF(3.5, 17), QPointF(9.5, 12), QPointF(13.5, 15.5), QPointF(16, 13.5),
                                        QPointF(20.5, 17)}));
        break;
    }
    // Undoes the scale, the mirroring and the pen, so that the caller can go on painting in its
    // own coordinates.
    painter.restore();
}

namespace {

// A glyph drawn when the icon is drawn, so that it faces the direction of that
// moment (the widget's it is painted on, else the application's).
class GlyphIconEngine final : public QIconEngine {
public:
    GlyphIconEngine(Glyph glyph, QColor colour) : m_glyph(glyph), m_colour(std::move(colour)) {}
    // Mode and state are ignored, so a disabled or selected icon looks like a normal one. No
    // stroke is passed either, so icons have the set's own weight.
    void paint(QPainter *painter, const QRect &rect, QIcon::Mode, QIcon::State) override
    {
        paintGlyph(*painter, m_glyph, QRectF(rect), m_colour);
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return scaledPixmap(size, mode, state, 1.0);
    }
    // Takes size as logical pixels: 16 by 16 at scale 2 allocates 32 by 32 device pixels, and with
    // the ratio set the painter still works in a 16 by 16 rect, which keeps the glyph sharp and
    // its proportions unchanged.
    QPixmap scaledPixmap(const QSize &size, QIcon::Mode, QIcon::State, qreal scale) override
    {
        QPixmap pixmap(size * scale);
        pixmap.setDevicePixelRatio(scale);
        // A new QPixmap holds undefined pixels, and the glyph covers only part of them.
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        paintGlyph(p, m_glyph, QRectF(QPointF(0, 0), QSizeF(size)), m_colour);
        return pixmap;
    }
    // QIcon asks for a copy when it detaches from a shared icon, and that copy belongs to the
    // caller. A field added to this class has to be carried over here as well.
    QIconEngine *clone() const override { return new GlyphIconEngine(m_glyph, m_colour); }

private:
    Glyph m_glyph;
    QColor m_colour;
};

}  // namespace

// The returned QIcon owns the engine. The colour is fixed from here on, so an icon that should
// follow a theme change has to be made anew.
QIcon glyphIcon(Glyph glyph, const QColor &colour, int size)
{
    // The glyph is scaled to whatever rect or pixmap size is asked for at paint time, so this
    // value has no effect on the result.
    Q_UNUSED(size);
    return QIcon(new GlyphIconEngine(glyph, colour));
}

// --- GlyphView -------------------------------------------------------------------

GlyphView::GlyphView(std::optional<Glyph> glyph, QSize size, Colour colour, QWidget *parent)
    : QWidget(parent), m_glyph(glyph), m_colour(std::move(colour))
{
    // The fixed size is also what sizeHint() reports, and it holds without a glyph too, so a
    // layout does not shift when the glyph comes or goes.
    setFixedSize(size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // The colour is looked up while painting, so a repaint is enough to pick up a new theme.
    // qOverload<> selects the update() without arguments, and having this as the receiver ends the
    // connection with the widget.
    connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
}

GlyphView::GlyphView(std::optional<Glyph> glyph, int size, Colour colour, QWidget *parent)
    : GlyphView(glyph, QSize(size, size), std::move(colour), parent)
{
}

void GlyphView::setGlyph(std::optional<Glyph> glyph)
{
    // Two empty values also compare equal, so clearing an already empty view causes no repaint.
    if (glyph == m_glyph) return;
    m_glyph = glyph;
    update();
}

void GlyphView::setColour(Colour colour)
{
    // A std::function cannot be compared with another, so a repaint is asked for each time. An
    // empty function brings back the theme's muted colour.
    m_colour = std::move(colour);
    update();
}

void GlyphView::setStroke(qreal stroke)
{
    m_stroke = stroke;
    update();
}

// Calls the colour function on each paint, so that function must stay callable as long as the view
// holds it, and what it captures must live as long. The painter is open on this widget, so the
// glyph faces the widget's own layout direction.
void GlyphView::paintEvent(QPaintEvent *)
{
    if (!m_glyph) return;
    QPainter p(this);
    paintGlyph(p, *m_glyph, QRectF(rect()), m_colour ? m_colour() : toQColor(AppTheme::qv().muted), m_stroke);
}

}  // namespace qv
