#include "ui/shell/history_warning.h"

#include "i18n/tr.h"
#include "state/chat_store.h"
#include "ui/shell/page_scaffold.h"
#include "ui/widgets/qv_theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>

namespace qv {

HistoryWarning::HistoryWarning(ChatStore *chats, QWidget *parent) : QWidget(parent), m_chats(chats)
{
    setObjectName(QStringLiteral("history-warning"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(20, 9, 20, 9);
    m_label = new ThemedLabel(QString(), this);
    m_label->setObjectName(QStringLiteral("history-warning-text"));
    m_label->setFont(pageFont(13, 500));
    m_label->setWordWrap(true);
    m_label->setTextFormat(Qt::PlainText);
    row->addWidget(m_label, 1);
    connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
    if (m_chats) connect(m_chats, &ChatStore::saveFailureChanged, this, &HistoryWarning::refresh);
    refresh();
}

QString HistoryWarning::text() const { return isHidden() ? QString() : m_label->text(); }

void HistoryWarning::refresh()
{
    const std::optional<QString> reason = m_chats ? m_chats->saveFailure() : std::nullopt;
    if (!reason) {
        hide();
        return;
    }
    m_label->setText(qv::tr(QStringLiteral("history_not_saved"), {{QStringLiteral("reason"), *reason}}));
    show();
}

void HistoryWarning::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) refresh();
}

void HistoryWarning::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const QColor error = AppTheme::color(AppTheme::colors().error);
    QColor ground = error;
    ground.setAlphaF(AppTheme::isDark() ? 0.18 : 0.10);
    p.fillRect(rect(), AppTheme::color(AppTheme::colors().background));
    p.fillRect(rect(), ground);
    // A bar on the reading side and a line at the foot, in the error colour.
    const int bar = 4;
    p.fillRect(layoutDirection() == Qt::RightToLeft ? QRect(width() - bar, 0, bar, height()) : QRect(0, 0, bar, height()),
               error);
    QColor line = error;
    line.setAlphaF(0.45);
    p.fillRect(QRect(0, height() - 1, width(), 1), line);
}

}  // namespace qv
