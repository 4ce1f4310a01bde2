/*
 * Joins the shell to its sidebar and its overlay pages. The sidebar asks for a view through the
 * callback to go() and learns the current one back from viewChanged, so its selection follows the
 * shell and not the click. Each page factory copies the context, and where needed the dialogs,
 * because it runs later, after furnishShell() has returned.
 */
#include "ui/shell/shell_pages.h"

#include "ui/chat/chat_page.h"
#include "ui/shell/app_shell.h"
#include "ui/shell/calendar_page.h"
#include "ui/shell/scheduled_page.h"
#include "ui/shell/settings_page.h"
#include "ui/shell/shell_dialogs.h"
#include "ui/shell/sidebar.h"
#include "ui/shell/users_page.h"

#include <QPointer>

namespace qv {

void furnishShell(AppShell *shell, const AppContext &context, std::shared_ptr<ShellDialogs> dialogs)
{
    QPointer<AppShell> target(shell);
    // The callback may outlive the shell, hence the QPointer instead of the raw pointer.
    auto *sidebar = new Sidebar(context, shell->view(), [target](AppView view) {
        if (target) target->go(view);
    }, dialogs);
    shell->setSidebar(sidebar);
    QObject::connect(sidebar, &Sidebar::notice, shell, &AppShell::showNotice);
    QObject::connect(shell, &AppShell::viewChanged, sidebar, &Sidebar::setView);
    QObject::connect(sidebar, &Sidebar::newChatStarted, shell, [target] {
        // The chat page may not exist yet, in which case the focus stays where it is.
        if (target && target->chatPage()) target->chatPage()->setFocus(Qt::OtherFocusReason);
    });
    shell->setPageFactory(AppView::settings, [context, dialogs](std::function<void()> onClose, QWidget *parent) {
        return new SettingsPage(context, std::move(onClose), dialogs, applicationVersionSource(), parent);
    });
    shell->setPageFactory(AppView::users, [context, dialogs](std::function<void()> onClose, QWidget *parent) {
        return new UsersPage(context, std::move(onClose), dialogs, parent);
    });
    shell->setPageFactory(AppView::scheduled, [context](std::function<void()> onClose, QWidget *parent) {
        return new ScheduledPage(context, std::move(onClose), widgetDateTimePicker(), parent);
    });
    shell->setPageFactory(AppView::calendar, [context](std::function<void()> onClose, QWidget *parent) {
        return new CalendarPage(context, std::move(onClose), widgetDateTimePicker(), parent);
    });
}

}  // namespace qv
