#pragma once
// The six stores of the process, handed to every view below the root view.
// Views read them here and connect to their changed() signals to redraw.

namespace qv {

class AuthStore;
class ChatStore;
class ThemeController;
class LocaleController;
class McpStore;
class SovereigntyStore;

struct AppContext {
    AuthStore *auth = nullptr;
    ChatStore *chats = nullptr;
    ThemeController *theme = nullptr;
    LocaleController *locale = nullptr;
    McpStore *mcp = nullptr;  // set once the MCP store is part of start-up
    SovereigntyStore *sovereignty = nullptr;
};

// The stores of the running application (all null until start-up made them).
AppContext &appContext();

}  // namespace qv
