#pragma once
// The client's start-up after the application object exists, in its fixed order,
// split out of main so that tests can run it over their own stores.
//
//   prepareReporting(): error reporting (application version and spool file), the
//   uncaught-error hooks of the runtime, the call journal loading its file, and
//   the session-began hook of AuthStore sending the spooled reports.
//   startUp(): AuthStore.init, the account's conversations (asked of the appliance
//   in the background when only a token is stored), the user-change listener, the
//   theme, language and sovereignty settings, the MCP servers connecting in the
//   background, and then `mount` (the root view).
//
// The toolkit's error hook is the application class itself (GuardedApplication).

#include "state/app_context.h"

#include <QCoroTask>

#include <functional>

namespace qv {

class UserChangeListener;

QCoro::Task<void> prepareReporting();

// Runs the store steps over `stores` (all six set). The listener it makes is a
// child of stores.auth; `mount` runs last.
QCoro::Task<void> startUp(AppContext stores, std::function<void()> mount);

}  // namespace qv
