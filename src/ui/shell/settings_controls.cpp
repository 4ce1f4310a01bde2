/*
 * Draws the small controls of the settings: an on/off switch, a text row ending in one, a
 * segmented choice and a turning progress ring. The colours are read from the theme at paint time,
 * so the switch and the selector only need a repaint when it changes. The selector reports a click
 * but does not select by itself; its owner answers with setSelected().
 */
#include "ui/shell/settings_controls.h"

#include "ui/shell/page_scaffold.h"
#include "ui/widgets/line_icons.h"
#include "ui/widgets/qv_theme.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QVBoxLayout>

namespace qv {

namespace {
// Fixed for both themes, unlike the other colours taken from the theme here.
constexpr Argb kAccent = rgb(0x2563EB);
}

// Being checkable, the base button flips and keeps the state on a click; this class only paints
// it.
ToggleSwitch::ToggleSwitch(QWidget *parent) : QAbstractButton(parent)
{
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(40, 22);
    connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
}

void ToggleSwitch::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ThemeColors &t = AppTheme::colors();
    QColor track = isChecked() ? toQColor(kAccent) : toQColor(t.qv.border);
    QColor knob = toQColor(rgb(0xFFFFFF));
    if (!isEnabled()) {
        track.setAlphaF(0.45);
        knob.setAlphaF(0.8);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(track);
    p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    p.setBrush(knob);
    // At 40 by 22 the knob is 16 across with 3 px around it, so its left edge is at 3 or at 40 - 3
    // - 16 = 21.
    const qreal d = height() - 6;
    // The comparison swaps the sides in right-to-left layouts, where a checked switch has its knob
    // on the left.
    const bool right = isChecked() != (layoutDirection() == Qt::RightToLeft);
    const qreal x = right ? width() - 3 - d : 3;
    p.drawEllipse(QRectF(x, 3, d, d));
}

SwitchRow::SwitchRow(QWidget *parent) : QWidget(parent)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 6, 0, 6);
    row->setSpacing(12);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_title = new ThemedLabel(QString(), this);
    m_title->setFont(pageFont(13.5, 600));
    m_title->setWordWrap(true);
    m_description = mutedLine(QString(), this);
    texts->addWidget(m_title);
    texts->addWidget(m_description);
    // The texts take the spare width and wrap, while the switch keeps its fixed size.
    row->addLayout(texts, 1);
    m_switch = new ToggleSwitch(this);
    row->addWidget(m_switch, 0, Qt::AlignVCenter);
}

void SwitchRow::setTexts(const QString &title, const QString &description)
{
    m_title->setText(title);
    m_description->setText(description);
}

SegmentedSelector::SegmentedSelector(QWidget *parent) : QWidget(parent)
{
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
}

// The height follows the segments, so it is fixed anew here. The selected value is left as it was
// and may match none of the new segments.
void SegmentedSelector::setSegments(QList<Segment> segments)
{
    m_segments = std::move(segments);
    setFixedHeight(sizeHint().height());
    update();
}

// Renames by position and keeps the values, so the selection holds. With three segments and two
// labels the third keeps its old one; surplus labels are ignored.
void SegmentedSelector::setLabels(const QStringList &labels)
{
    for (int i = 0; i < m_segments.size() && i < labels.size(); ++i) m_segments[i].label = labels[i];
    update();
}

// Does not emit picked(), so an owner can call it from that signal's handler without a loop.
void SegmentedSelector::setSelected(const QString &value)
{
    m_selected = value;
    update();
}

QStringList SegmentedSelector::labels() const
{
    QStringList out;
    for (const Segment &s : m_segments) out.append(s.label);
    return out;
}

QSize SegmentedSelector::sizeHint() const
{
    const bool glyphs = std::any_of(m_segments.cbegin(), m_segments.cend(), [](const Segment &s) { return s.glyph.has_value(); });
    // One segment with a glyph makes the whole selector tall enough for glyph and label.
    return {300, glyphs ? 66 : 44};
}

// Shared by painting and clicking, so both agree on the bounds. At 300 px with three segments the
// inner width is 292 and each share 97.33, which puts the second at x 101 with a width of 97.
// Right-to-left layouts mirror the result.
QRect SegmentedSelector::segmentRect(int index) const
{
    if (m_segments.isEmpty()) return {};
    const QRectF inner = QRectF(rect()).adjusted(4, 4, -4, -4);
    const qreal w = inner.width() / m_segments.size();
    const QRect r(int(inner.left() + index * w), int(inner.top()), int(w), int(inner.height()));
    return QStyle::visualRect(layoutDirection(), rect(), r);
}

void SegmentedSelector::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ThemeColors &t = AppTheme::colors();
    p.setPen(Qt::NoPen);
    p.setBrush(toQColor(t.qv.fill));
    p.drawRoundedRect(QRectF(rect()), 12, 12);
    for (int i = 0; i < m_segments.size(); ++i) {
        const Segment &s = m_segments[i];
        const QRectF r = segmentRect(i);
        const bool selected = s.value == m_selected;
        if (selected) {
            p.setPen(QPen(toQColor(kAccent), 1.4));
            p.setBrush(toQColor(t.background));
            // Inset by half the 1.4 px pen, so the outline stays inside the segment.
            p.drawRoundedRect(r.adjusted(0.7, 0.7, -0.7, -0.7), 8, 8);
        }
        const QColor tone = selected ? toQColor(t.text) : toQColor(t.qv.muted);
        QRectF labelRect = r;
        if (s.glyph) {
            paintGlyph(p, *s.glyph, QRectF(r.center().x() - 9.5, r.top() + 9, 19, 19), selected ? toQColor(kAccent) : tone);
            // In a 66 px selector the segment spans 4 to 62: the glyph takes 13 to 32 and the
            // label 36 to 58.
            labelRect = QRectF(r.left(), r.top() + 32, r.width(), r.height() - 36);
        }
        p.setFont(pageFont(s.glyph ? 12.5 : 13.5, selected ? 600 : 500));
        p.setPen(tone);
        p.drawText(labelRect, Qt::AlignCenter, s.label);
    }
}

// Acts on release of the left button, inside a segment that is not yet selected; elsewhere nothing
// happens.
void SegmentedSelector::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) return;
    for (int i = 0; i < m_segments.size(); ++i) {
        if (segmentRect(i).contains(event->position().toPoint())) {
            const QString value = m_segments[i].value;
            if (value != m_selected) Q_EMIT picked(value);
            return;
        }
    }
}

ProgressRing::ProgressRing(int size, qreal stroke, QWidget *parent) : QWidget(parent), m_stroke(stroke)
{
    setFixedSize(size, size);
}

void ProgressRing::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(toQColor(AppTheme::qv().muted), m_stroke, Qt::SolidLine, Qt::RoundCap));
    const qreal half = m_stroke / 2;
    // Qt counts arcs in sixteenths of a degree, counter-clockwise from three o'clock, so the
    // negated start turns the ring clockwise. The inset of half the stroke keeps the line from
    // being cut at the edges.
    p.drawArc(QRectF(rect()).adjusted(half, half, -half, -half), -m_angle * 16, 270 * 16);
}

// The timer runs only while the ring is shown; an id of 0 means none, which keeps a repeated show
// event from starting a second.
void ProgressRing::showEvent(QShowEvent *)
{
    if (!m_timer) m_timer = startTimer(16);
}

void ProgressRing::hideEvent(QHideEvent *)
{
    if (m_timer) killTimer(m_timer);
    m_timer = 0;
}

void ProgressRing::timerEvent(QTimerEvent *)
{
    // Ten degrees every 16 ms make a turn in 36 steps, about 0.6 s; 350 wraps to 0.
    m_angle = (m_angle + 10) % 360;
    update();
}

}  // namespace qv
