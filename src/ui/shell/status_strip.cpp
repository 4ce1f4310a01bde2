/*
 * Paints small rounded status chips and keeps a row of them in step with the appliance's state.
 * The first show starts a coroutine that awaits two API answers in turn; each non-empty answer is
 * stored and triggers a rebuild, as do a store change and a language change. A rebuild computes
 * the chip list afresh from the stored answers and the store, then replaces the chip widgets, so a
 * chip view never has to update its own text.
 */
#include "ui/shell/status_strip.h"

#include "core/api_client.h"
#include "core/detach.h"
#include "state/sovereignty_store.h"
#include "ui/widgets/qv_theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>

namespace qv {

QColor toneColour(ChipTone tone)
{
    switch (tone) {
    case ChipTone::ok: return QColor(0x2E, 0x7D, 0x32);
    case ChipTone::warn: return QColor(0xB4, 0x53, 0x09);
    case ChipTone::brand: return QColor(0x7C, 0x3A, 0xED);
    case ChipTone::slate: return QColor(0x64, 0x74, 0x8B);
    case ChipTone::muted: break;
    }
    return AppTheme::color(AppTheme::qv().muted);
}

namespace {

QFont chipFont(Qt::LayoutDirection direction)
{
    QFont f = uiFont(10.5, QFont::DemiBold);
    // Letter spacing would break the joining of Arabic letters.
    if (direction == Qt::LeftToRight) f.setLetterSpacing(QFont::AbsoluteSpacing, 0.4);
    return f;
}

}  // namespace

StatusChipView::StatusChipView(StatusChip chip, QWidget *parent) : QWidget(parent), m_chip(std::move(chip))
{
    setFixedHeight(22);
    setAccessibleName(m_chip.text);
    if (!m_chip.tooltip.isEmpty()) setToolTip(m_chip.tooltip.toHtmlEscaped());
}

QSize StatusChipView::sizeHint() const
{
    // Left padding 8, dot 6, gap 6, the text, end padding 9: a text 40 px wide gives 69.
    // paintEvent lays out with the same numbers and the same font, so change both together or the
    // text is clipped.
    return {8 + 6 + 6 + QFontMetrics(chipFont(layoutDirection())).horizontalAdvance(m_chip.text) + 9, 22};
}

void StatusChipView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor c = toneColour(m_chip.tone);
    // The half-pixel inset centres the 1 px border on whole pixels and keeps it inside the widget.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor tint = c;
    tint.setAlphaF(m_chip.tone == ChipTone::muted ? 0.0 : 0.10);
    QColor border = c;
    border.setAlphaF(0.28);
    p.setPen(QPen(border, 1));
    p.setBrush(m_chip.tone == ChipTone::muted ? AppTheme::color(AppTheme::qv().fill) : tint);
    p.drawRoundedRect(r, 6, 6);
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const qreal dotX = rtl ? width() - 8 - 6 : 8;
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(QRectF(dotX, (height() - 6) / 2.0, 6, 6));
    p.setPen(c);
    p.setFont(chipFont(layoutDirection()));
    // Between the dot and the far end's padding, aligned to the dot's side whatever
    // the direction of the text itself (Arabic in a left-to-right strip too).
    const QRectF text = rtl ? QRectF(9, 0, width() - 9 - 8 - 6 - 6, height()) : QRectF(8 + 6 + 6, 0, width() - 20 - 9, height());
    p.drawText(text, Qt::AlignVCenter | Qt::AlignAbsolute | (rtl ? Qt::AlignRight : Qt::AlignLeft), m_chip.text);
}

StatusStrip::StatusStrip(ApiClient *api, SovereigntyStore *sovereignty, QWidget *parent)
    : QWidget(parent), m_api(api), m_sovereignty(sovereignty)
{
    setObjectName(QStringLiteral("status-strip"));
    m_row = new QHBoxLayout(this);
    m_row->setContentsMargins(0, 0, 10, 0);
    m_row->setSpacing(6);
    if (m_sovereignty) connect(m_sovereignty, &SovereigntyStore::changed, this, &StatusStrip::rebuild);
    rebuild();
}

void StatusStrip::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_loaded) return;
    // Set before the reading starts, so hiding and showing the strip again, even while an answer
    // is still pending, starts no second one.
    m_loaded = true;
    detach(load(), QStringLiteral("reading the appliance's governance"));
}

void StatusStrip::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The chips' texts come from the text table.
    if (event->type() == QEvent::LanguageChange) rebuild();
}

QCoro::Task<void> StatusStrip::load()
{
    if (!m_api) co_return;
    QPointer<StatusStrip> self(this);
    ApiClient *api = m_api;
    const QJsonObject features = co_await api->myFeatures();
    if (!self) co_return;
    // An empty answer leaves the optional as it was, so statusChips gets no value rather than an
    // empty object.
    if (!features.isEmpty()) {
        m_features = features;
        rebuild();
    }
    const QJsonObject mentor = co_await api->mentorStatus();
    if (!self) co_return;
    if (!mentor.isEmpty()) {
        m_mentor = mentor;
        rebuild();
    }
}

void StatusStrip::rebuild()
{
    m_chips = statusChips(m_features, m_mentor, m_sovereignty);
    while (QLayoutItem *item = m_row->takeAt(0)) {
        // A layout item does not own its widget, so both are deleted, the widget first while the
        // item can still name it.
        delete item->widget();
        delete item;
    }
    for (const StatusChip &chip : m_chips) m_row->addWidget(new StatusChipView(chip, this));
    // The end margin goes as well, or an empty strip would still ask for 10 px.
    m_row->setContentsMargins(0, 0, m_chips.isEmpty() ? 0 : 10, 0);
    // Empty, the strip takes no room but stays shown, so it still reads the list when put on screen.
    setMaximumWidth(m_chips.isEmpty() ? 0 : QWIDGETSIZE_MAX);
    updateGeometry();
}

}  // namespace qv
