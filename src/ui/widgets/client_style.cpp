#include "ui/widgets/client_style.h"

#include "ui/widgets/paint_bands.h"
#include "ui/widgets/qv_theme.h"

#include <QApplication>
#include <QFocusEvent>
#include <QFocusFrame>
#include <QPainter>
#include <QPointer>
#include <QPixmap>
#include <QPixmapCache>
#include <QPushButton>
#include <QWidget>
#include <QStyleFactory>
#include <QStyleOption>

#include <algorithm>

namespace qv {

namespace {

constexpr int kScrollBarMargin = 4;

// The focus mark: a ring of this width along the control's edge, and inside it a
// line of the window's ground.
constexpr int kFocusRingWidth = 2;
constexpr int kFocusHaloWidth = 1;
constexpr qreal kFocusRingRadius = 7;

// Everything Fusion's drawing of a scroll bar without its slider reads: its
// size, its state, the parts shown, pressed or hovered, and the colours.
QString scrollBarKey(const QStyleOptionSlider &bar, qreal ratio)
{
    return QStringLiteral("qv-scroll-bar:%1x%2@%3:%4:%5:%6:%7:%8:%9")
        .arg(bar.rect.width())
        .arg(bar.rect.height())
        .arg(ratio)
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

bool focusFromKeys(Qt::FocusReason reason)
{
    return reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
}

}  // namespace

// Follows the keyboard focus of the whole application and puts the one focus frame
// around the control that has it, when the mark is to show.
class FocusMarks : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::KeyPress:
            m_keyboard = true;
            break;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::TouchBegin:
        case QEvent::TabletPress:
            m_keyboard = false;
            break;
        case QEvent::FocusIn:
            if (auto *w = qobject_cast<QWidget *>(watched)) focusIn(w, static_cast<QFocusEvent *>(event)->reason());
            break;
        case QEvent::FocusOut:
            if (m_frame && m_frame->widget() == watched) m_frame->setWidget(nullptr);
            break;
        default:
            break;
        }
        return false;
    }

private:
    void focusIn(QWidget *w, Qt::FocusReason reason)
    {
        if (focusFromKeys(reason)) m_keyboard = true;
        const bool show = reason != Qt::MouseFocusReason && m_keyboard && w == QApplication::focusWidget() &&
                          !w->isWindow() && w->parentWidget() && (w->focusPolicy() & Qt::TabFocus) &&
                          !w->property(kOwnFocusMarkProperty).toBool();
        if (!show) {
            if (m_frame) m_frame->setWidget(nullptr);
            return;
        }
        // The frame lives in the control's window (it goes when that window goes).
        if (!m_frame) {
            m_frame = new QFocusFrame(w->window());
            m_frame->setObjectName(QStringLiteral("focus-mark"));
            QObject::connect(&AppTheme::instance(), &AppTheme::changed, m_frame.data(), qOverload<>(&QWidget::update));
        }
        m_frame->setWidget(w);
    }

    QPointer<QFocusFrame> m_frame;
    bool m_keyboard = false;
};

// Watches each push button: an Enter (the keypad's too) with no other modifier,
// not held down, presses the button that has the keyboard. Watched on the button
// itself, so what watches the whole application (a question that takes no key in
// its first moment) has seen the key first.
class EnterPresses : public QObject {
protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress) return false;
        const auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
        if (key->isAutoRepeat() || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
        auto *button = qobject_cast<QPushButton *>(watched);
        if (!button || !button->hasFocus() || !button->isEnabled()) return false;
        button->click();
        return true;
    }
};

ClientStyle::ClientStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

ClientStyle::~ClientStyle()
{
    if (m_marks && qApp) qApp->removeEventFilter(m_marks);
    delete m_marks;
    delete m_enter;
}

void ClientStyle::polish(QApplication *app)
{
    QProxyStyle::polish(app);
    if (!m_marks) m_marks = new FocusMarks;
    app->installEventFilter(m_marks);
}

void ClientStyle::polish(QWidget *widget)
{
    QProxyStyle::polish(widget);
    if (!qobject_cast<QPushButton *>(widget)) return;
    if (!m_enter) m_enter = new EnterPresses;
    widget->installEventFilter(m_enter);
}

void ClientStyle::unpolish(QWidget *widget)
{
    if (m_enter) widget->removeEventFilter(m_enter);
    QProxyStyle::unpolish(widget);
}

void ClientStyle::unpolish(QApplication *app)
{
    if (m_marks) app->removeEventFilter(m_marks);
    QProxyStyle::unpolish(app);
}

int ClientStyle::styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                           QStyleHintReturn *returnData) const
{
    if (hint == SH_LineEdit_PasswordCharacter && widget && widget->property(kBulletPasswordProperty).toBool())
        return 0x2022;
    // Dialog buttons show their text only, as the client's own dialogs do. With the
    // icons some desktops ask for, Fusion lays a right-to-left button's text out
    // beside the icon on the wrong side and cuts it at the button's edge (the
    // toolkit's file dialog in Arabic).
    if (hint == SH_DialogButtonBox_ButtonsHaveIcons) return 0;
    // The focus frame lies over its control (drawn after it), covering only the band
    // of the ring, so the control shows through and keeps its own pointer.
    if (hint == SH_FocusFrame_AboveWidget && qobject_cast<const QFocusFrame *>(widget)) return 1;
    if (hint == SH_FocusFrame_Mask && qobject_cast<const QFocusFrame *>(widget)) {
        if (auto *mask = qstyleoption_cast<QStyleHintReturnMask *>(returnData); mask && option) {
            const int band = kFocusRingWidth + kFocusHaloWidth;
            mask->region = QRegion(option->rect) - QRegion(option->rect.adjusted(band, band, -band, -band));
        }
        return 1;
    }
    return QProxyStyle::styleHint(hint, option, widget, returnData);
}

int ClientStyle::pixelMetric(PixelMetric metric, const QStyleOption *option, const QWidget *widget) const
{
    // The mark is drawn inside the control's own rectangle: a parent that clips
    // the control at its edges (a list filling its viewport) never cuts it.
    if ((metric == PM_FocusFrameHMargin || metric == PM_FocusFrameVMargin) && option &&
        qobject_cast<const QFocusFrame *>(option->styleObject))
        return 0;
    if (metric == PM_MenuVMargin && widget) {
        const QVariant margin = widget->property(kFilledChoiceProperty);
        if (margin.isValid()) return margin.toInt();
    }
    return QProxyStyle::pixelMetric(metric, option, widget);
}

void ClientStyle::drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                              const QWidget *widget) const
{
    if (element == CE_FocusFrame && option && painter) {
        const QRectF box(option->rect);
        const qreal radius = std::min(kFocusRingRadius, std::min(box.width(), box.height()) / 2);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setBrush(Qt::NoBrush);
        const qreal ring = kFocusRingWidth / 2.0;
        painter->setPen(QPen(AppTheme::accent(), kFocusRingWidth));
        painter->drawRoundedRect(box.adjusted(ring, ring, -ring, -ring), radius - ring, radius - ring);
        const qreal halo = kFocusRingWidth + kFocusHaloWidth / 2.0;
        painter->setPen(QPen(toQColor(AppTheme::colors().background), kFocusHaloWidth));
        painter->drawRoundedRect(box.adjusted(halo, halo, -halo, -halo), std::max<qreal>(0, radius - halo),
                                 std::max<qreal>(0, radius - halo));
        painter->restore();
        return;
    }
    const auto *item = qstyleoption_cast<const QStyleOptionMenuItem *>(option);
    if (element == CE_MenuItem && item && widget && widget->property(kFilledChoiceProperty).isValid()) {
        QStyleOptionMenuItem marked = *item;
        const QPalette &own = widget->palette();
        marked.palette.setBrush(QPalette::Highlight, own.brush(QPalette::Button));
        marked.palette.setBrush(QPalette::HighlightedText, own.brush(QPalette::ButtonText));
        QProxyStyle::drawControl(element, &marked, painter, widget);
        return;
    }
    QProxyStyle::drawControl(element, option, painter, widget);
}

void ClientStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                                     const QWidget *widget) const
{
    const auto *bar = qstyleoption_cast<const QStyleOptionSlider *>(option);
    if (control != CC_ScrollBar || !bar || !painter || bar->rect.isEmpty() || !drawnAsIs(painter) ||
        styleHint(SH_ScrollBar_Transient, option, widget)) {
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        return;
    }
    // The groove and the arrows come from kept pictures; the slider, which moves
    // and changes its length as the view grows, is drawn between them as Fusion
    // draws it, in Fusion's order (the arrows cover the slider's edge at the ends).
    const SubControls arrows = bar->subControls & (SC_ScrollBarSubLine | SC_ScrollBarAddLine);
    drawKept(*bar, bar->subControls & ~(arrows | SC_ScrollBarSlider), painter, widget);
    if (bar->subControls & SC_ScrollBarSlider) {
        QStyleOptionSlider slider = *bar;
        slider.subControls = SC_ScrollBarSlider;
        // A long slider in bands, as the kept pictures (drawn whole, its blends would go
        // to the raster engine's thread pool).
        const QRect box = subControlRect(CC_ScrollBar, &slider, SC_ScrollBarSlider, widget)
                              .adjusted(-kScrollBarMargin, -kScrollBarMargin, kScrollBarMargin, kScrollBarMargin);
        paintInBands(*painter, box, kShapeBandLines,
                     [&] { QProxyStyle::drawComplexControl(CC_ScrollBar, &slider, painter, widget); });
    }
    drawKept(*bar, arrows, painter, widget);
}

void ClientStyle::drawKept(const QStyleOptionSlider &bar, SubControls parts, QPainter *painter,
                           const QWidget *widget) const
{
    if (!parts) return;
    QStyleOptionSlider these = bar;
    these.subControls = parts;
    const qreal ratio = painter->device()->devicePixelRatio();
    const QString key = scrollBarKey(these, ratio);
    // Fusion draws a pixel or two past the bar's edges: the picture takes them in.
    const QPoint margin(kScrollBarMargin, kScrollBarMargin);
    QPixmap picture;
    if (!QPixmapCache::find(key, &picture)) {
        picture = QPixmap((bar.rect.size() + 2 * QSize(margin.x(), margin.y())) * ratio);
        picture.setDevicePixelRatio(ratio);
        picture.fill(Qt::transparent);
        {
            // Drawn from the same option, only moved onto the picture.
            QPainter p(&picture);
            p.translate(margin - bar.rect.topLeft());
            QProxyStyle::drawComplexControl(CC_ScrollBar, &these, &p, widget);
        }
        QPixmapCache::insert(key, picture);
    }
    const QPoint at = bar.rect.topLeft() - margin;
    if (ratio != 1.0) {
        painter->drawPixmap(at, picture);
        return;
    }
    // In bands of a few dozen lines: the raster engine hands a taller blend to its
    // thread pool, and starting it costs more than blending a narrow bar.
    for (int y = 0; y < picture.height(); y += kPlainBandLines)
        painter->drawPixmap(at + QPoint(0, y), picture, QRect(0, y, picture.width(), kPlainBandLines));
}

void useClientStyle() { QApplication::setStyle(new ClientStyle); }

}  // namespace qv
