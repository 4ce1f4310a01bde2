#pragma once
// Puts the sidebar into a new application shell (its notices shown in the shell's
// notice place) and tells it how to make the pages that lie over the chat
// (settings, users, scheduled tasks, calendar).

#include "state/app_context.h"

#include <memory>

namespace qv {

class AppShell;
class ShellDialogs;

void furnishShell(AppShell *shell, const AppContext &context, std::shared_ptr<ShellDialogs> dialogs);

}  // namespace qv
