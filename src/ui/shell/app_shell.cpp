/*
 * Builds the signed-in window and switches its content area between the chat page and one other
 * page. The constructor makes slots, each with its own layout, and fill() swaps the widget in the
 * sidebar or status slot. View changes run through go(), whether they start at a click on the
 * wordmark, at a page's close action or at an outside caller. It drops the old page, asks the
 * factory stored for the view for a new one, and emits viewChanged last. m_view and m_page carry
 * the state between calls, and m_page stays null whenever the chat page is the one shown.
 */
#include "ui/shell/app_shell.h"

#include "ui/chat/chat_page.h"
#include "ui/shell/brand_wordmark.h"
#include "ui/shell/history_warning.h"
#include "ui/shell/page_scaffold.h"
#include "ui/shell/status_strip.h"
#include "ui/shell/window_title_bar.h"
#include "ui/widgets/qv_theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace qv {

namespace {

// A 1 px line in the theme's border colour.
class Divider : public QWidget {
public:
    explicit Divider(QWidget *parent) : QWidget(parent)
    {
        setFixedWidth(1);
        // qOverload<> picks the update() without arguments, since QWidget has several overloads
        // and the signal must be bound to one of them.
        connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), AppTheme::color(AppTheme::qv().border));
    }
};

}  // namespace

QString appViewText(AppView view)
{
    switch (view) {
    case AppView::chat: return QStringLiteral("AppView.chat");
    case AppView::scheduled: return QStringLiteral("AppView.scheduled");
    case AppView::calendar: return QStringLiteral("AppView.calendar");
    case AppView::settings: return QStringLiteral("AppView.settings");
    case AppView::users: return QStringLiteral("AppView.users");
    }
    // Reached only by a value outside the enumerators, for example one cast from an int; the
    // answer is then a null string.
    return {};
}

AppShell::AppShell(AppContext context, QWidget *parent) : QWidget(parent), m_context(std::move(context))
{
    setObjectName(QStringLiteral("app-shell"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_wordmark = new BrandWordmark(22, this);
    m_wordmark->setCursor(Qt::PointingHandCursor);
    // The filter turns a click on the wordmark into a return to the chat, see eventFilter().
    m_wordmark->installEventFilter(this);
    m_statusSlot = new QWidget(this);
    m_statusSlot->setObjectName(QStringLiteral("status-slot"));
    auto *statusLayout = new QHBoxLayout(m_statusSlot);
    statusLayout->setContentsMargins(0, 0, 0, 0);
    column->addWidget(new WindowTitleBar(m_wordmark, m_statusSlot, this));
    // The slot's layout must exist by now, because fill() works through slot->layout(). The strip
    // is made without a parent and gets the slot as its parent there.
    setStatusStrip(new StatusStrip(m_context.api, m_context.sovereignty));
    // Across the window, over every view: the conversations are not being saved.
    column->addWidget(new HistoryWarning(m_context.chats, this));

    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    m_sidebarSlot = new QWidget(this);
    m_sidebarSlot->setObjectName(QStringLiteral("sidebar-slot"));
    m_sidebarSlot->setFixedWidth(kSidebarWidth);
    auto *sideLayout = new QVBoxLayout(m_sidebarSlot);
    sideLayout->setContentsMargins(0, 0, 0, 0);
    sideLayout->setSpacing(0);
    row->addWidget(m_sidebarSlot);
    m_divider = new Divider(this);
    row->addWidget(m_divider);

    m_body = new QWidget(this);
    m_body->setObjectName(QStringLiteral("shell-body"));
    auto *stack = new QStackedLayout(m_body);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setStackingMode(QStackedLayout::StackOne);
    m_chat = new ChatPage(m_context, {}, m_body);
    stack->addWidget(m_chat);
    // A child of the body but not an entry of the stack, so switching pages neither hides nor
    // resizes it.
    m_notice = new PageNotice(m_body);
    row->addWidget(m_body, 1);
    column->addLayout(row, 1);
}

AppShell::~AppShell() = default;

// Empties the slot, then takes over the new content; a null content just leaves the slot empty.
// The slot becomes the content's parent and so deletes it in the end.
void AppShell::fill(QWidget *slot, QWidget *content)
{
    QLayout *layout = slot->layout();
    // takeAt() hands the layout item to the caller, hence the delete. The widget inside goes
    // through deleteLater(), so a widget that is still handling an event of its own may be
    // replaced.
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *old = item->widget()) old->deleteLater();
        delete item;
    }
    if (!content) return;
    content->setParent(slot);
    layout->addWidget(content);
    // setParent() hides a widget, so it has to be shown again.
    content->show();
}

void AppShell::setSidebar(QWidget *sidebar) { fill(m_sidebarSlot, sidebar); }

void AppShell::setStatusStrip(QWidget *strip) { fill(m_statusSlot, strip); }

void AppShell::showNotice(const QString &text) { m_notice->show(text); }

QString AppShell::notice() const { return m_notice->text(); }

// A second factory for the same view replaces the first and is used the next time go() makes that
// page. One set for the chat view is never asked, as go() skips the factory there.
void AppShell::setPageFactory(AppView view, PageFactory factory) { m_factories.insert(int(view), std::move(factory)); }

void AppShell::go(AppView view)
{
    auto *stack = static_cast<QStackedLayout *>(m_body->layout());
    // The view already shown is drawn again, not made again: its page keeps what
    // the user set on it (a filter, a scroll position, what is typed).
    if (view == m_view && (m_page || view == AppView::chat)) {
        if (QWidget *shown = m_page ? m_page.data() : static_cast<QWidget *>(m_chat)) shown->update();
        return;
    }
    if (m_page) {
        stack->removeWidget(m_page);
        m_page->hide();
        // Deleted later because go() may have been called by this very page through its close
        // action, whose code is still running. m_page is cleared at once so that the tests below
        // see no page.
        m_page->deleteLater();
        m_page = nullptr;
    }
    // Set before the factory runs, so view() already gives the new view while the page is being
    // made.
    m_view = view;
    const auto factory = m_factories.constFind(int(view));
    if (view != AppView::chat && factory != m_factories.constEnd() && *factory) {
        // The close action may outlive the shell inside a page or a queued call; the guarded
        // pointer then makes it do nothing.
        QPointer<AppShell> self(this);
        m_page = (*factory)([self] { if (self) self->go(AppView::chat); }, m_body);
    }
    if (m_page) {
        stack->addWidget(m_page);
        stack->setCurrentWidget(m_page);
    } else {
        stack->setCurrentWidget(m_chat);
    }
    if (!m_notice->isHidden()) m_notice->raise();  // a page made now lies above it
    Q_EMIT viewChanged(view);
}

bool AppShell::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_wordmark && event->type() == QEvent::MouseButtonRelease) {
        auto *mouse = static_cast<QMouseEvent *>(event);
        // A widget keeps the mouse while a button is held, so the release arrives here even when
        // the pointer has left the wordmark. Testing the position lets the user cancel a click by
        // dragging away.
        if (mouse->button() == Qt::LeftButton && m_wordmark->rect().contains(mouse->position().toPoint())) {
            if (m_view != AppView::chat) go(AppView::chat);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace qv
