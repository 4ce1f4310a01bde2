#include "ui/shell/shell_pages.h"

#include "ui/shell/app_shell.h"
#include "ui/shell/settings_page.h"
#include "ui/shell/shell_dialogs.h"
#include "ui/shell/sidebar.h"

#include <QPointer>

namespace qv {

void furnishShell(AppShell *shell, const AppContext &context, std::shared_ptr<ShellDialogs> dialogs)
{
    QPointer<AppShell> target(shell);
    auto *sidebar = new Sidebar(context, shell->view(), [target](AppView view) {
        if (target) target->go(view);
    }, dialogs);
    shell->setSidebar(sidebar);
    QObject::connect(shell, &AppShell::viewChanged, sidebar, &Sidebar::setView);
    shell->setPageFactory(AppView::settings, [context, dialogs](std::function<void()> onClose, QWidget *parent) {
        return new SettingsPage(context, std::move(onClose), dialogs, applicationVersionSource(), parent);
    });
}

}  // namespace qv
