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

namespace qv {

namespace {

const QColor kGreen(0x2E, 0x7D, 0x32);

class AuditIcon : public QWidget {
public:
    explicit AuditIcon(const AuditTab *tab, QWidget *parent) : QWidget(parent), m_tab(tab) { setFixedSize(22, 22); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool on = m_tab->audit() == std::optional<bool>(true);
        const QColor c = on ? kGreen : AppTheme::color(AppTheme::qv().muted);
        if (on) {
            paintGlyph(p, Glyph::shield, QRectF(rect()), c);
            paintGlyph(p, Glyph::check, QRectF(rect()).adjusted(6, 6, -6, -6), c);
        } else {
            paintGlyph(p, Glyph::questionCircle, QRectF(rect()), c);
        }
    }

private:
    const AuditTab *m_tab;
};

}  // namespace

AuditTab::AuditTab(ApiClient *api, QWidget *parent) : QWidget(parent), m_api(api)
{
    setObjectName(QStringLiteral("audit-tab"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(10);
    m_icon = new AuditIcon(this, this);
    row->addWidget(m_icon, 0, Qt::AlignTop);
    m_text = new QLabel(this);
    m_text->setTextFormat(Qt::PlainText);
    m_text->setWordWrap(true);
    m_text->setFont(uiFont(13));
    row->addWidget(m_text, 1);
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
    m_icon->setVisible(m_loaded);
    m_text->setVisible(m_loaded);
    m_text->setText(text());
    update();
}

void AuditTab::paintEvent(QPaintEvent *)
{
    if (!m_loaded) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool on = m_audit == std::optional<bool>(true);
    QColor tint = kGreen;
    tint.setAlphaF(0.08);
    QColor border = kGreen;
    border.setAlphaF(0.35);
    p.setPen(QPen(on ? border : AppTheme::color(AppTheme::qv().border), 1));
    p.setBrush(on ? QBrush(tint) : Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

}  // namespace qv
