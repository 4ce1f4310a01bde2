#pragma once
// Small line icons painted by hand (the client ships no icon font): each glyph is
// drawn in a 24-unit square scaled to the size asked for, in one colour.

#include <QColor>
#include <QIcon>
#include <QRectF>

class QPainter;

namespace qv {

enum class Glyph {
    close,
    plus,
    search,
    clock,
    calendar,
    gear,
    people,
    logout,
    pin,
    pinFilled,
    dots,
    folder,
    chat,
    refresh,
    checkCircle,
    warning,
    questionCircle,
    hourglass,
    pausedCircle,
    bin,
    tune,
    brightnessAuto,
    sun,
    moon,
    play,
    edit,
    lock,
    lockOpen,
    key,
    shield,
    bolt,
    map,
    home,
    storage,
    hub,
    eye,
    chevronDown,
    check,
    file,
    model,
    folderOpen,
    sidebar,
    document,
    chevronRight,
    chevronUp,
};

// Paints the glyph into rect (kept square, centred) in colour.
void paintGlyph(QPainter &painter, Glyph glyph, const QRectF &rect, const QColor &colour);
// The glyph as an icon of size x size logical pixels (drawn at twice the density).
QIcon glyphIcon(Glyph glyph, const QColor &colour, int size);

}  // namespace qv
