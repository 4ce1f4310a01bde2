/*
 * Shows the update offer held by an UpdateBannerState and passes clicks back to it. The state's
 * changed signal runs sync, which copies status, busy flag and visibility into the child widgets
 * and the banner's height; paintEvent draws just the card behind them. The first show event starts
 * the check, so the banner has to be shown, at no height, before there is anything to offer. A
 * click on the card calls open on the state and the close button calls dismiss.
 */
#include "ui/chat/update_banner.h"

#include "core/detach.h"
#include "ui/widgets/qv_theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace qv {

namespace {

// A painted piece of the card: the badge with its arrow, or the trailing arrow / ring.
class CardGlyph : public QWidget {
public:
    enum class Kind { badge, trailing };
    CardGlyph(Kind kind, int size, QWidget *parent) : QWidget(parent), m_kind(kind)
    {
        setFixedSize(size, size);
        // Lets a click on the glyph fall through to the banner, where it counts as a click on the
        // card.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        m_spin.setInterval(16);
        connect(&m_spin, &QTimer::timeout, this, [this] {
            // Six degrees every 16 ms make a full turn in 60 ticks, just under a second. The
            // remainder keeps the angle below 360: 354 goes to 0.
            m_angle = std::fmod(m_angle + 6.0, 360.0);
            update();
        });
    }
    void setBusy(bool busy)
    {
        // sync passes the flag on each change while the card is shown; starting a running timer
        // again would restart its interval and make the ring stutter.
        if (busy == m_busy) return;
        m_busy = busy;
        busy ? m_spin.start() : m_spin.stop();
        update();
    }
    bool busy() const { return m_busy; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r = QRectF(rect());
        const QColor a = AppTheme::accent();
        if (m_kind == Kind::badge) {
            QColor tint = a;
            // Only the copy is made faint; the arrow below needs the full accent colour.
            tint.setAlphaF(0.12);
            p.setPen(Qt::NoPen);
            p.setBrush(tint);
            p.drawRoundedRect(r, 8, 8);
            // A downward arrow.
            QPen pen(a, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
            p.setPen(pen);
            const QPointF c = r.center();
            p.drawLine(QPointF(c.x(), c.y() - 6), QPointF(c.x(), c.y() + 5));
            p.drawPolyline(QPolygonF({QPointF(c.x() - 4.5, c.y() + 0.5), QPointF(c.x(), c.y() + 5),
                                      QPointF(c.x() + 4.5, c.y() + 0.5)}));
            return;
        }
        const QColor muted = AppTheme::color(AppTheme::qv().muted);
        if (m_busy) {
            QPen pen(a, 2, Qt::SolidLine, Qt::RoundCap);
            p.setPen(pen);
            // The inset leaves room for half the pen's width, so the round stroke is not cut at
            // the widget's edge.
            const QRectF ring = r.adjusted(2, 2, -2, -2);
            // Qt counts arcs in sixteenths of a degree, counter-clockwise from three o'clock, so
            // the minus sign makes the ring turn clockwise. At an angle of 90 it starts at -1440,
            // which is six o'clock, and covers three quarters of the circle.
            p.drawArc(ring, int(-m_angle * 16), 270 * 16);
            return;
        }
        // A forward arrow, pointing to the end side.
        const bool rtl = layoutDirection() == Qt::RightToLeft;
        // Mirrors each horizontal offset: in the 16 px glyph the tip lies at x 13 from left to
        // right, and at x 3 from right to left.
        const qreal s = rtl ? -1 : 1;
        QPen pen(muted, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(pen);
        const QPointF c = r.center();
        p.drawLine(QPointF(c.x() - s * 5, c.y()), QPointF(c.x() + s * 5, c.y()));
        p.drawPolyline(QPolygonF({QPointF(c.x() + s * 1, c.y() - 4), QPointF(c.x() + s * 5, c.y()),
                                  QPointF(c.x() + s * 1, c.y() + 4)}));
    }

private:
    Kind m_kind;
    bool m_busy = false;
    qreal m_angle = 0;
    QTimer m_spin;
};

// The small close button with its painted cross.
class CloseButton : public QToolButton {
public:
    explicit CloseButton(QWidget *parent) : QToolButton(parent)
    {
        setFixedSize(28, 28);
        setCursor(Qt::PointingHandCursor);
        setAutoRaise(true);
        setToolTip(QStringLiteral("Dismiss"));
        // The cross is painted and the button has no text, so a screen reader depends on this
        // name.
        setAccessibleName(QStringLiteral("Dismiss"));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Drawn first, so the cross lies on top of the hover disc.
        if (underMouse()) {
            p.setPen(Qt::NoPen);
            p.setBrush(AppTheme::color(AppTheme::qv().fill));
            p.drawEllipse(QRectF(rect()).adjusted(2, 2, -2, -2));
        }
        p.setPen(QPen(AppTheme::color(AppTheme::qv().muted), 1.5, Qt::SolidLine, Qt::RoundCap));
        const QPointF c = QRectF(rect()).center();
        p.drawLine(c + QPointF(-4, -4), c + QPointF(4, 4));
        p.drawLine(c + QPointF(4, -4), c + QPointF(-4, 4));
    }
};

// Room kept around the card inside the widget for its shadow. The layout margins, the painting and
// the click test all use these two values and have to agree.
constexpr int kSide = 16;
constexpr int kBelow = 10;

}  // namespace

UpdateBanner::UpdateBanner(UpdatePorts ports, QWidget *parent)
    : QWidget(parent), m_state(new UpdateBannerState(std::move(ports), this))
{
    setObjectName(QStringLiteral("updateBanner"));
    setCursor(Qt::PointingHandCursor);
    auto *row = new QHBoxLayout(this);
    // Measured from the widget's edge: 16 + 14 puts the badge 14 px inside the card.
    row->setContentsMargins(kSide + 14, 12, kSide + 10, kBelow + 12);
    row->setSpacing(12);
    m_badge = new CardGlyph(CardGlyph::Kind::badge, 30, this);
    row->addWidget(m_badge, 0, Qt::AlignVCenter);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_title = new QLabel(QStringLiteral("Update available"), this);
    m_title->setTextFormat(Qt::PlainText);
    m_title->setFont(uiFont(14, QFont::DemiBold));
    m_line = new QLabel(this);
    // A status or version text is shown letter for letter, even if it looks like markup.
    m_line->setTextFormat(Qt::PlainText);
    m_line->setFont(uiFont(12));
    m_line->setWordWrap(true);
    texts->addWidget(m_title);
    texts->addWidget(m_line);
    row->addLayout(texts, 1);
    m_trailing = new CardGlyph(CardGlyph::Kind::trailing, 16, this);
    row->addWidget(m_trailing, 0, Qt::AlignVCenter);
    m_close = new CloseButton(this);
    row->addWidget(m_close, 0, Qt::AlignVCenter);
    connect(m_close, &QToolButton::clicked, m_state, &UpdateBannerState::dismiss);
    connect(m_state, &UpdateBannerState::changed, this, &UpdateBanner::sync);
    connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
    // Called once by hand, as the banner must start collapsed before any change is signalled.
    sync();
}

void UpdateBanner::sync()
{
    const bool shown = m_state->cardShown();
    if (shown) {
        // Dereferenced only while the card is shown: this relies on the state never showing a card
        // without an offer.
        const auto &offer = *m_state->offer();
        m_line->setText(m_state->status().value_or(QStringLiteral("v") + offer.version.value_or(QString())));
        static_cast<CardGlyph *>(m_trailing)->setBusy(m_state->busy());
        QPalette pal = m_line->palette();
        pal.setColor(QPalette::WindowText, AppTheme::color(AppTheme::qv().muted));
        m_line->setPalette(pal);
    }
    // Before the check the banner stays in the layout (so it is shown and asks once)
    // but takes no room; afterwards it takes room only while the card is drawn.
    setMaximumHeight(shown ? QWIDGETSIZE_MAX : 0);
    // Hidden as well as squeezed, so that the keyboard focus cannot land on a close button nobody
    // sees.
    for (QWidget *w : {m_badge, static_cast<QWidget *>(m_title), static_cast<QWidget *>(m_line), m_trailing,
                       static_cast<QWidget *>(m_close)})
        w->setVisible(shown);
    updateGeometry();
    update();
}

void UpdateBanner::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Show events come again each time the page returns. The flag is set before the check starts,
    // so a check that fails is not repeated either.
    if (m_checked) return;
    m_checked = true;
    detach(m_state->check(), QStringLiteral("checking for a newer client"));
}

void UpdateBanner::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The layout mirrors the row by itself, but the trailing arrow picks its side only while
    // painting.
    if (event->type() == QEvent::LayoutDirectionChange) update();
}

void UpdateBanner::paintEvent(QPaintEvent *)
{
    if (!m_state->cardShown()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // In a widget of 400 by 70 the card is 368 by 58, with its corner at 16, 2.
    const QRectF card = QRectF(rect()).adjusted(kSide, 2, -kSide, -kBelow);
    const bool dark = AppTheme::isDark();
    // A soft shadow: a few widening rounded outlines, stronger in the dark theme.
    for (int i = 1; i <= 4; ++i) {
        QColor shade(0, 0, 0);
        // The outlines are filled and overlap, so the shade adds up towards the card. The fourth
        // one reaches 2 px above and 6 px below it, which the margins of 2 and kBelow have room
        // for.
        shade.setAlphaF((dark ? 0.10 : 0.035) / i);
        p.setPen(Qt::NoPen);
        p.setBrush(shade);
        p.drawRoundedRect(card.adjusted(-i, -i + 2, i, i + 2), 14 + i, 14 + i);
    }
    p.setBrush(AppTheme::color(AppTheme::qv().fill));
    p.setPen(QPen(AppTheme::color(AppTheme::qv().border), 1));
    // The half pixel puts the 1 px border on pixel centres, which keeps its straight sides sharp.
    p.drawRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
}

void UpdateBanner::mouseReleaseEvent(QMouseEvent *event)
{
    QWidget::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton || !m_state->cardShown()) return;
    // A release on the shadow's margin is no click on the card: at a width of 400, x 10 is ignored
    // and x 20 counts. The close button handles its own clicks, so dismissing does not also take
    // the offer.
    if (!rect().adjusted(kSide, 0, -kSide, -kBelow).contains(event->position().toPoint())) return;
    detach(m_state->open(), QStringLiteral("taking the client update"));
}

}  // namespace qv
