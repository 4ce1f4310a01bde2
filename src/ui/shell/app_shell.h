#pragma once
// The signed-in window's content: the title bar (the wordmark returns to the chat,
// the status strip's place at its end), then one row of the sidebar's place, a
// divider line and the content area. The content area holds the one chat page for
// the whole life of the shell, hidden (never dropped) while another page lies over
// it; a page over the chat exists only while its view is current.

#include "state/app_context.h"

#include <QHash>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace qv {

class ChatPage;
class PageNotice;

enum class AppView { chat, scheduled, calendar, settings, users };

// "AppView." followed by the value's name.
QString appViewText(AppView view);

// Makes the page of a view, given its close action (back to the chat) and its parent.
using PageFactory = std::function<QWidget *(std::function<void()> onClose, QWidget *parent)>;

class AppShell : public QWidget {
    Q_OBJECT
public:
    explicit AppShell(AppContext context, QWidget *parent = nullptr);
    ~AppShell() override;

    AppView view() const { return m_view; }
    // The only way the view changes: the page of the old view (if any) is dropped, the
    // new one is made afresh; the chat page is hidden while a page lies over it.
    void go(AppView view);

    // The sidebar's place (258 px wide, full height): setSidebar() puts a view in it.
    QWidget *sidebarSlot() const { return m_sidebarSlot; }
    void setSidebar(QWidget *sidebar);
    // The status strip's place at the end of the title bar.
    QWidget *statusSlot() const { return m_statusSlot; }
    void setStatusStrip(QWidget *strip);
    // How the page of a view is made (views without a factory show the chat).
    void setPageFactory(AppView view, PageFactory factory);

    ChatPage *chatPage() const { return m_chat; }
    // The page lying over the chat; none on the chat view.
    QWidget *page() const { return m_page; }
    QWidget *body() const { return m_body; }

    // The window's place for short notices, at the foot of the content area over
    // whatever view is current; it goes away by itself.
    void showNotice(const QString &text);
    // The notice shown now; empty when none.
    QString notice() const;

    static constexpr int kSidebarWidth = 258;

Q_SIGNALS:
    void viewChanged(qv::AppView view);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void fill(QWidget *slot, QWidget *content);

    AppContext m_context;
    AppView m_view = AppView::chat;
    QWidget *m_wordmark = nullptr;
    QWidget *m_statusSlot = nullptr;
    QWidget *m_sidebarSlot = nullptr;
    QWidget *m_divider = nullptr;
    QWidget *m_body = nullptr;
    ChatPage *m_chat = nullptr;
    PageNotice *m_notice = nullptr;
    QPointer<QWidget> m_page;
    QHash<int, PageFactory> m_factories;
};

}  // namespace qv
