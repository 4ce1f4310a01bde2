#pragma once
// The composer toolbar's actions on the active conversation: its workspace
// (back to the default, or a folder picked by the user) and its model. Each makes
// a new conversation first when none is active.

#include <QCoroTask>
#include <QString>

#include <optional>

namespace qv {

class ChatController;

// The active conversation goes back to the default workspace.
void setHomeWorkspace(ChatController &controller);
// Asks for a folder ("Use as workspace") and sets it on the active conversation.
// A file-system root is set only after the user confirmed it. A cancelled picker,
// a declined confirmation or a page taken down meanwhile change nothing.
QCoro::Task<void> pickWorkspace(ChatController *controller);
// Sets the active conversation's model (none: the appliance's default).
void pickModel(ChatController &controller, const std::optional<QString> &model);

}  // namespace qv
