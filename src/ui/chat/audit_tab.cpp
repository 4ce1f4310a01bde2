#include "ui/chat/audit_tab.h"

#include "chat/status_chips.h"
#include "core/api_client.h"
#include "core/detach.h"
#include "i18n/tr.h"
#include "ui/widgets/line_icons.h"
#include "ui/widgets/qv_theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

namespace qv {

namespace {

const QColor kGreen(0x2E, 0x7D, 0x32);

// The panel around the icon and the sentence: as high as they are, tinted green
// while the trail is signed.
class AuditPanel : public QWidget {
public:
    AuditPanel(const AuditTab *tab, QWidget *parent) : QWidget(parent), m_tab(tab) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool on = m_tab->audit() == std::optional<bool>(true);
        QColor tint = kGreen;
        tint.setAlphaF(0.08);
        QColor border = kGreen;
        border.setAlphaF(0.35);
        p.setPen(QPen(on ? border : AppTheme::color(AppTheme::qv().border), 1));
        p.setBrush(on ? QBrush(tint) : Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    }

private:
    const AuditTab *m_tab;
};

}  // namespace

AuditTab::AuditTab(ApiClient *api, QWidget *parent) : QWidget(parent), m_api(api)
{
    setObjectName(QStringLiteral("audit-tab"));
    // The panel sits at the top, as high as its sentence; the rest of the tab stays empty.
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_panel = new AuditPanel(this, this);
    m_panel->setObjectName(QStringLiteral("audit-panel"));
    column->addWidget(m_panel);
    column->addStretch(1);
    auto *row = new QHBoxLayout(m_panel);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(10);
    m_icon = new GlyphView(Glyph::infoCircle, 22, {}, m_panel);
    m_icon->setObjectName(QStringLiteral("audit-icon"));
    row->addWidget(m_icon, 0, Qt::AlignTop);
    m_text = new QLabel(m_panel);
    m_text->setObjectName(QStringLiteral("audit-text"));
    m_text->setTextFormat(Qt::PlainText);
    m_text->setWordWrap(true);
    m_text->setFont(uiFont(13));
    m_text->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    row->addWidget(m_text, 1, Qt::AlignTop);
    sync();
}

QString AuditTab::text() const { return m_loaded ? qv::tr(auditTextKey(m_audit)) : QString(); }

void AuditTab::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    detach(load(), QStringLiteral("reading the audit setting"));
}

void AuditTab::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) sync();
}

QCoro::Task<void> AuditTab::load()
{
    if (!m_api) co_return;
    const int generation = ++m_generation;
    // What the tab said before is not shown while it reads again.
    m_loaded = false;
    sync();
    QPointer<AuditTab> self(this);
    ApiClient *api = m_api;
    const QJsonObject features = co_await api->myFeatures();
    if (!self || generation != m_generation || !isVisible()) co_return;
    m_audit = auditFlag(features);
    m_loaded = true;
    sync();
}

void AuditTab::sync()
{
    const bool on = m_audit == std::optional<bool>(true);
    // Signed: a shield with a check in green; off or unknown: the information icon, muted.
    m_icon->setGlyph(on ? Glyph::shieldCheck : Glyph::infoCircle);
    m_icon->setColour(on ? GlyphView::Colour([] { return kGreen; }) : GlyphView::Colour());
    m_panel->setVisible(m_loaded);
    m_text->setText(text());
    m_panel->update();
}

}  // namespace qv
