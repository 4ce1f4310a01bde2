/*
 * Shows a bar with up to two lines about the stored conversations: why the last save failed, and
 * where a history that was set aside is kept. The store's two signals and a language change all
 * end in refresh(), which reads the store's state afresh and shows or hides the bar. The close
 * button only passes the dismissal to the store and leaves the bar as it is until the store
 * signals a change.
 */
#include "ui/shell/history_warning.h"

#include "i18n/tr.h"
#include "state/chat_store.h"
#include "ui/shell/page_scaffold.h"
#include "ui/widgets/line_icons.h"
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
    // Only the notice of a history set aside can be dismissed; a failing save shows
    // until it goes through.
    m_dismiss = new GlyphButton(Glyph::close, 16, this);
    m_dismiss->setObjectName(QStringLiteral("history-warning-dismiss"));
    row->addWidget(m_dismiss, 0, Qt::AlignTop);
    connect(m_dismiss, &QToolButton::clicked, this, [this] {
        if (m_chats) m_chats->dismissSetAside();
    });
    connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
    if (m_chats) {
        connect(m_chats, &ChatStore::saveFailureChanged, this, &HistoryWarning::refresh);
        connect(m_chats, &ChatStore::setAsideChanged, this, &HistoryWarning::refresh);
    }
    // The store may already hold a failure or a set-aside history from before the connections were
    // made; without a store this call hides the bar.
    refresh();
}

namespace {

// A path or a key set apart as left-to-right text, so that a right-to-left
// sentence around it does not move its slashes and dots.
QString isolated(const QString &text) { return QStringLiteral("\u2066%1\u2069").arg(text); }

QString placeOf(const ChatStore::SetAside &aside)
{
    // An empty part of the record decides the wording: no key gives the bare file, no file gives
    // the key alone, and with both the sentence names the key and its file.
    if (aside.key.isEmpty()) return isolated(aside.file);
    if (aside.file.isEmpty())
        return qv::tr(QStringLiteral("history_set_aside_key"), {{QStringLiteral("key"), isolated(aside.key)}});
    return qv::tr(QStringLiteral("history_set_aside_setting"),
                  {{QStringLiteral("key"), isolated(aside.key)}, {QStringLiteral("file"), isolated(aside.file)}});
}

}  // namespace

// The label keeps its last text while the bar is hidden, hence the check. isHidden() looks at the
// bar alone, so the text is also given while the window is not on screen yet.
QString HistoryWarning::text() const { return isHidden() ? QString() : m_label->text(); }

void HistoryWarning::refresh()
{
    const std::optional<QString> reason = m_chats ? m_chats->saveFailure() : std::nullopt;
    const std::optional<ChatStore::SetAside> aside = m_chats ? m_chats->setAside() : std::nullopt;
    if (!reason && !aside) {
        hide();
        return;
    }
    QStringList lines;
    if (reason) lines.append(qv::tr(QStringLiteral("history_not_saved"), {{QStringLiteral("reason"), *reason}}));
    if (aside)
        lines.append(qv::tr(aside->partial ? QStringLiteral("history_set_aside_part") : QStringLiteral("history_set_aside"),
                            {{QStringLiteral("place"), placeOf(*aside)}}));
    m_label->setText(lines.join(QLatin1Char('\n')));
    m_dismiss->setVisible(aside.has_value());
    const QString dismiss = qv::tr(QStringLiteral("dismiss"));
    m_dismiss->setToolTip(dismiss);
    m_dismiss->setAccessibleName(dismiss);
    show();
}

void HistoryWarning::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The label holds finished translations, so they have to be built again in the new language.
    if (event->type() == QEvent::LanguageChange) refresh();
}

void HistoryWarning::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const QColor error = AppTheme::color(AppTheme::colors().error);
    QColor ground = error;
    ground.setAlphaF(AppTheme::isDark() ? 0.18 : 0.10);
    // The opaque background goes down first because the tint over it is mostly transparent: at
    // 0.10, nine tenths of the background remain.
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
