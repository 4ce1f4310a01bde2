#pragma once
// The services of the running client, made once in main() and handed by
// constructor to the root view and to every object below it (pages, the chat
// controller, dialogs). New code reads what it needs from here and never from a
// process-wide global; the globals remain only as defaults for older call sites.
//
// Every pointer is owned elsewhere (main() or the application object) and lives
// as long as the process; tests fill the fields they need with their own fakes.

#include <QString>

#include <functional>
#include <memory>

namespace qv {

class ApiClient;
class ApplianceSession;
class Clock;
class PreferenceStore;
class CredentialStore;
class CallJournal;
class LocalToolExecutor;
class AuthStore;
class ChatStore;
class ThemeController;
class LocaleController;
class McpStore;
class SovereigntyStore;

// Makes the local tool executor of one client tool request, bound to a workspace.
using ExecutorFactory = std::function<std::unique_ptr<LocalToolExecutor>(const QString &workspace)>;

struct AppContext {
    // The six stores.
    AuthStore *auth = nullptr;
    ChatStore *chats = nullptr;
    ThemeController *theme = nullptr;
    LocaleController *locale = nullptr;
    McpStore *mcp = nullptr;
    SovereigntyStore *sovereignty = nullptr;

    // Services.
    ApiClient *api = nullptr;              // the appliance's HTTP API, on `session`
    ApplianceSession *session = nullptr;   // base address, token, session hooks, request framing
    Clock *clock = nullptr;                // monotonic and wall time, sleeps
    PreferenceStore *preferences = nullptr;
    CredentialStore *credentials = nullptr;
    std::shared_ptr<CallJournal> journal;  // the call journal, loaded at start-up
    ExecutorFactory executors;             // local tool executors per workspace
};

}  // namespace qv
