/*
 * Draws a faint ring with a stronger arc over it. Rotation and arc length are computed from the
 * time since construction, not from a frame count, so late or dropped ticks cost smoothness but
 * not speed. The timer merely asks for repaints and runs between showEvent and hideEvent, so a
 * hidden spinner causes no wake-ups. The colour is looked up at each paint and a theme change
 * triggers one, so a spinner without a fixed colour follows the theme.
 */
#include "ui/run/quiet_spinner.h"

#include "ui/widgets/qv_theme.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>
#include <QTimer>

#include <cmath>

namespace qv {

namespace {

// Tells accessibility tools that there is nothing to read.
class SilentAccessible final : public QAccessibleWidget {
public:
    explicit SilentAccessible(QWidget *w) : QAccessibleWidget(w, QAccessible::NoRole) {}
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.invisible = true;
        return s;
    }
    QString text(QAccessible::Text) const override { return {}; }
};

QAccessibleInterface *spinnerAccessible(const QString &className, QObject *object)
{
    // The match is on the exact class name, namespace included, so renaming the class means
    // changing this string too. For other classes the null result lets Qt go on to its other
    // factories.
    if (className == QLatin1String("qv::QuietSpinner") && object && object->isWidgetType())
        return new SilentAccessible(static_cast<QWidget *>(object));
    return nullptr;
}

void installAccessibleFactory()
{
    static const bool installed = [] {
        QAccessible::installFactory(spinnerAccessible);
        return true;
    }();
    Q_UNUSED(installed);
}

constexpr int kFrameMs = 33;
constexpr double kTurnMs = 1400.0;   // one turn of the arc
constexpr double kBreathMs = 1333.0; // one grow-and-shrink of its length

}  // namespace

QuietSpinner::QuietSpinner(qreal size, qreal strokeWidth, std::optional<QColor> color, QWidget *parent)
    : QWidget(parent), m_size(size), m_stroke(strokeWidth), m_color(color), m_timer(new QTimer(this))
{
    installAccessibleFactory();
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    // Rounded up so that a fractional size is not cut off: 12.5 gives a 13 px widget.
    const int px = int(std::ceil(size));
    setFixedSize(px, px);
    m_timer->setInterval(kFrameMs);
    connect(m_timer, &QTimer::timeout, this, qOverload<>(&QWidget::update));
    connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
    m_started.start();
}

QuietSpinner *QuietSpinner::muted(qreal size, qreal strokeWidth, QWidget *parent)
{
    auto *s = new QuietSpinner(size, strokeWidth, std::nullopt, parent);
    s->m_muted = true;
    return s;
}

QSize QuietSpinner::sizeHint() const
{
    const int px = int(std::ceil(m_size));
    return {px, px};
}

bool QuietSpinner::animating() const { return m_timer->isActive(); }

QColor QuietSpinner::colour() const
{
    if (m_color) return *m_color;
    if (m_muted) return toQColor(AppTheme::qv().muted);
    return toQColor(AppTheme::colors().text);
}

void QuietSpinner::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_timer->start();
}

void QuietSpinner::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_timer->stop();
}

void QuietSpinner::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double t = double(m_started.elapsed());
    const double rotation = std::fmod(t / kTurnMs, 1.0) * 360.0;
    const double phase = std::fmod(t / kBreathMs, 1.0);
    const double breath = 0.5 - 0.5 * std::cos(phase * 2.0 * M_PI);  // 0 .. 1 .. 0
    // The arc spans 70 to 270 degrees: 70 at phase 0, 270 at phase 0.5, about 667 ms in.
    const double span = 70.0 + 200.0 * breath;

    // Half the pen falls outside the path, so the box shrinks by that plus 0.5 for the soft edge:
    // size 12 with stroke 1.6 gives an inset of 1.3 and a ring 9.4 across.
    const qreal inset = m_stroke / 2.0 + 0.5;
    const QRectF box(inset, inset, m_size - 2 * inset, m_size - 2 * inset);
    QColor track = colour();
    track.setAlphaF(track.alphaF() * 0.22f);
    p.setPen(QPen(track, m_stroke));
    p.drawEllipse(box);
    QPen pen(colour(), m_stroke, Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    // Qt angles run anticlockwise in 1/16 of a degree; the arc turns clockwise.
    p.drawArc(box, int((90.0 - rotation) * 16), int(-span * 16));
}

}  // namespace qv
