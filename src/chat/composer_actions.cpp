/*
 * Applies the composer's workspace and model choices to a conversation in the chat store. The
 * actions find their target through activeOrNew, which may create a conversation, and then write
 * one setting by its id. Only pickWorkspace suspends, at its dialogs, so it looks up the target
 * after the last of them and checks the controller again each time it resumes.
 */
#include "chat/composer_actions.h"

#include "chat/chat_controller.h"
#include "i18n/tr.h"
#include "state/chat_store.h"

#include <QPointer>

namespace qv {

namespace {

// The active conversation's id, making a new conversation when none is active.
std::optional<QString> activeOrNew(ChatController &controller)
{
    ChatStore *chats = controller.context().chats;
    if (!chats) return std::nullopt;
    if (const auto active = chats->activeId()) return active;
    return chats->newChat().id;
}

}  // namespace

void setHomeWorkspace(ChatController &controller)
{
    if (const auto id = activeOrNew(controller)) controller.context().chats->setWorkspace(*id, std::nullopt);
}

QCoro::Task<void> pickWorkspace(ChatController *controller)
{
    // The controller may be destroyed while a dialog is open. The guard turns null then, so it is
    // tested first after each wait.
    QPointer<ChatController> guard(controller);
    FolderAsk ask;
    ask.title = qv::tr(QStringLiteral("workspace_picker_title"));
    ask.confirmLabel = qv::tr(QStringLiteral("use_as_workspace"));
    // The picker opens where the conversation works now.
    if (ChatStore *chats = controller->context().chats)
        if (const auto active = chats->active()) ask.startFolder = active->workspace;
    const std::optional<QString> folder = co_await controller->prompts().chooseFolder(ask);
    if (!guard || !guard->mounted() || !folder || folder->isEmpty()) co_return;
    const ChatMachine &machine = guard->machine();
    if (machine.isRoot && machine.isRoot(*folder)) {
        ConfirmAsk ask;
        ask.key = QStringLiteral("confirm_root_workspace");
        ask.title = qv::tr(QStringLiteral("root_workspace_title"));
        ask.text = qv::tr(QStringLiteral("root_workspace_text"), {{QStringLiteral("folder"), *folder}});
        ask.acceptLabel = qv::tr(QStringLiteral("root_workspace_go"));
        ask.rejectLabel = qv::tr(QStringLiteral("root_workspace_cancel"));
        ask.destructive = true;
        const bool yes = co_await guard->prompts().confirm(ask);
        if (!guard || !guard->mounted() || !yes) co_return;
    }
    // Looked up only now, so a cancelled pick leaves no new conversation behind. The folder goes
    // to the conversation active at this moment, which need not be the one that gave the start
    // folder.
    if (const auto id = activeOrNew(*guard)) guard->context().chats->setWorkspace(*id, *folder);
}

void pickModel(ChatController &controller, const std::optional<QString> &model)
{
    if (const auto id = activeOrNew(controller)) controller.context().chats->setModel(*id, model);
}

}  // namespace qv
