#pragma once
// The client's start-up after the application object exists, in its fixed order,
// split out of main so that tests can run it over their own stores.
//
//   prepareReporting(): error reporting (application version and spool file), the
//   uncaught-error hooks of the runtime, the call journal loading its file, and
//   the session-began hook of AuthStore sending the spooled reports.
//   startUp(): the saved account (no secret), the theme, language and sovereignty
//   settings, then `mount` (the root view).
//   The stored session is read before `mount` when an account was saved signed in
//   (the window opens on the application shell), and otherwise right after the
//   first page is drawn (`drawn`): AuthStore's session, the account's conversations
//   (asked of the appliance in the background when only a token is stored), the
//   user-change listener. The MCP servers connect in the background after that.
//
// The toolkit's error hook is the application class itself (GuardedApplication).

#include "state/app_context.h"

#include <QCoroTask>

#include <functional>

namespace qv {

class UserChangeListener;

QCoro::Task<void> prepareReporting();

// Runs the store steps over `stores` (all six set). The listener it makes is a
// child of stores.auth. `drawn` ends once the mounted view is first drawn (none:
// at once).
QCoro::Task<void> startUp(AppContext stores, std::function<void()> mount,
                          std::function<QCoro::Task<void>()> drawn = {});

}  // namespace qv
