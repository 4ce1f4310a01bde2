#include "ui/widgets/client_style.h"

#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QPixmapCache>
#include <QStyleFactory>
#include <QStyleOption>

namespace qv {

namespace {

constexpr int kScrollBarMargin = 4;

// Everything Fusion's drawing of a scroll bar reads: its size and the places of
// its parts (which follow from the range, the value and the page), its state, the
// parts shown, pressed or hovered, and the colours.
QString scrollBarKey(const QStyleOptionSlider &bar, const QRect &slider, qreal ratio)
{
    return QStringLiteral("qv-scroll-bar:%1x%2@%3:%4,%5,%6x%7:%8:%9:%10:%11:%12:%13")
        .arg(bar.rect.width())
        .arg(bar.rect.height())
        .arg(ratio)
        .arg(slider.x() - bar.rect.x())
        .arg(slider.y() - bar.rect.y())
        .arg(slider.width())
        .arg(slider.height())
        .arg(int(bar.state))
        .arg(int(bar.subControls))
        .arg(int(bar.activeSubControls))
        .arg(int(bar.orientation))
        .arg(int(bar.direction))
        .arg(bar.palette.cacheKey());
}

// A picture stands in for the drawing only where it gives the same pixels: drawn
// unscaled, whole, over what is below.
bool drawnAsIs(const QPainter *painter)
{
    return painter->transform().type() <= QTransform::TxTranslate && painter->opacity() == 1.0 &&
           painter->compositionMode() == QPainter::CompositionMode_SourceOver && painter->device();
}

}  // namespace

ClientStyle::ClientStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

void ClientStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                                     const QWidget *widget) const
{
    const auto *bar = qstyleoption_cast<const QStyleOptionSlider *>(option);
    if (control != CC_ScrollBar || !bar || !painter || bar->rect.isEmpty() || !drawnAsIs(painter) ||
        styleHint(SH_ScrollBar_Transient, option, widget)) {
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        return;
    }
    const qreal ratio = painter->device()->devicePixelRatio();
    const QRect slider = subControlRect(CC_ScrollBar, bar, SC_ScrollBarSlider, widget);
    const QString key = scrollBarKey(*bar, slider, ratio);
    // Fusion draws a pixel or two past the bar's edges: the picture takes them in.
    const QPoint margin(kScrollBarMargin, kScrollBarMargin);
    QPixmap picture;
    if (!QPixmapCache::find(key, &picture)) {
        picture = QPixmap((bar->rect.size() + 2 * QSize(margin.x(), margin.y())) * ratio);
        picture.setDevicePixelRatio(ratio);
        picture.fill(Qt::transparent);
        {
            // Drawn from the same option, only moved onto the picture.
            QPainter p(&picture);
            p.translate(margin - bar->rect.topLeft());
            QProxyStyle::drawComplexControl(control, bar, &p, widget);
        }
        QPixmapCache::insert(key, picture);
    }
    painter->drawPixmap(bar->rect.topLeft() - margin, picture);
}

void useClientStyle() { QApplication::setStyle(new ClientStyle); }

}  // namespace qv
