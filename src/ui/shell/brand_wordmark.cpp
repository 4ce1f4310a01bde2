/*
 * Paints the logo mark and the name from shapes and text, with every measure a fraction of
 * pictureHeight(), so the whole scales together. sizeHint() and paintEvent() share wordFont() and
 * the same proportions, which have to be changed in both.
 */
#include "ui/shell/brand_wordmark.h"

#include "ui/widgets/qv_theme.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

namespace qv {

namespace {

QFont wordFont(qreal height)
{
    // A requested height of 22 gives a picture height of 25.3 and 25.3 * 0.62 = 15.686, cut to 15.
    // The floor of 8 takes effect below a height of about 13.
    QFont f = uiFont(qMax(8, int(height * 0.62)));
    f.setWeight(QFont::Bold);
    f.setLetterSpacing(QFont::PercentageSpacing, 98);
    return f;
}

}  // namespace

BrandWordmark::BrandWordmark(int requestedHeight, QWidget *parent) : QWidget(parent), m_requested(requestedHeight)
{
    setAttribute(Qt::WA_TranslucentBackground);
    connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The name is the brand, the same in every language and direction.
    setLayoutDirection(Qt::LeftToRight);
}

bool BrandWordmark::drawsWhite() const { return AppTheme::isDark(); }

QSize BrandWordmark::sizeHint() const
{
    const qreal h = pictureHeight();
    const QFontMetricsF fm(wordFont(h));
    // The mark is h wide and the gap 0.3 h, matching the 1.3 h at which paintEvent() starts the
    // name. Rounding up keeps the last letter from being cut.
    return QSize(int(std::ceil(h + h * 0.3 + fm.horizontalAdvance(QStringLiteral("Quorvane")))), int(std::ceil(h)));
}

void BrandWordmark::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal h = pictureHeight();
    const qreal top = (height() - h) / 2;
    // The mark: a rounded square in the brand blue with an open ring and a tail.
    const QRectF mark(0, top, h, h);
    p.setPen(Qt::NoPen);
    p.setBrush(toQColor(kSeedColour));
    p.drawRoundedRect(mark, h * 0.24, h * 0.24);
    QPen ring(Qt::white, h * 0.12, Qt::SolidLine, Qt::RoundCap);
    p.setPen(ring);
    p.setBrush(Qt::NoBrush);
    const QRectF inner = mark.adjusted(h * 0.24, h * 0.24, -h * 0.24, -h * 0.24);
    // Angles are in sixteenths of a degree, counter-clockwise from three o'clock: the arc starts
    // at 60 degrees and sweeps 300, leaving the gap at the upper right.
    p.drawArc(inner, 60 * 16, 300 * 16);
    p.drawLine(QPointF(inner.center().x() + h * 0.08, inner.center().y() + h * 0.08),
               QPointF(inner.right() + h * 0.04, inner.bottom() + h * 0.04));
    // The name.
    p.setPen(drawsWhite() ? QColor(Qt::white) : QColor(0x17, 0x17, 0x1C));
    p.setFont(wordFont(h));
    p.drawText(QRectF(h * 1.3, top, width() - h * 1.3, h), Qt::AlignVCenter | Qt::AlignLeft,
               QStringLiteral("Quorvane"));
}

}  // namespace qv
