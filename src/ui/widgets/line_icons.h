#pragma once
// The client's one icon set, painted by hand (it ships no icon font): each glyph is
// drawn in a 24-unit square scaled to the size asked for, in one colour.

#include <QColor>
#include <QIcon>
#include <QRectF>
#include <QWidget>

#include <functional>
#include <optional>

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
    send,
    hand,
    repeat,
    brain,
    head,
    stopCircle,
    replay,
    infoCircle,
    playFilled,
    sparkle,
    memory,
    tree,
    lines,
    shieldCheck,
    terminal,
    globe,
    wrench,
    gauge,
    asterisk,
    cap,
    paperclip,
    image,
};

// Paints the glyph into rect (kept square, centred) in colour. stroke is the pen's
// width in logical pixels; 0 keeps the set's own weight (1.9 of the 24 units).
// In a right-to-left layout (the widget's painted on, else the painter's when
// set, else the application's) the glyphs that point along a line or stand at one
// side of it are mirrored: chevronRight, send, logout, lines, questionCircle,
// sidebar and tree.
void paintGlyph(QPainter &painter, Glyph glyph, const QRectF &rect, const QColor &colour, qreal stroke = 0);
// The glyph as an icon (size: the size it is meant for, in logical pixels), drawn
// whenever the icon is drawn, so it faces the direction of that moment.
QIcon glyphIcon(Glyph glyph, const QColor &colour, int size);

// One glyph of a fixed size, painted in the colour `colour` gives at paint time, so
// that it follows the theme (none: the theme's muted colour). Without a glyph it
// paints nothing. Mouse events pass through it.
class GlyphView : public QWidget {
    Q_OBJECT
public:
    using Colour = std::function<QColor()>;
    GlyphView(std::optional<Glyph> glyph, QSize size, Colour colour = {}, QWidget *parent = nullptr);
    GlyphView(std::optional<Glyph> glyph, int size, Colour colour = {}, QWidget *parent = nullptr);

    void setGlyph(std::optional<Glyph> glyph);
    void setColour(Colour colour);
    // The pen's width in logical pixels (0: the set's own weight).
    void setStroke(qreal stroke);
    std::optional<Glyph> glyph() const { return m_glyph; }
    QSize sizeHint() const override { return size(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::optional<Glyph> m_glyph;
    Colour m_colour;
    qreal m_stroke = 0;
};

}  // namespace qv
