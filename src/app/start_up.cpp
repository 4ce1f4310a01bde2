#include "app/start_up.h"

#include "app/user_change_listener.h"
#include "core/detach.h"
#include "core/report.h"
#include "state/auth_store.h"
#include "state/chat_store.h"
#include "state/locale_controller.h"
#include "state/mcp_store.h"
#include "state/sovereignty_store.h"
#include "state/theme_controller.h"
#include "tools/call_journal.h"

namespace qv {

namespace {

QCoro::Task<void> flushReports() { co_await flushPendingReports(); }

QCoro::Task<void> resolveAndLoad(AppContext stores)
{
    const QString id = co_await stores.auth->resolveUserId();
    if (!id.isEmpty()) detach(stores.chats->loadFor(id), QStringLiteral("loading the conversations"));
}

// The stored session, then the account's conversations (read before anything can
// save over them). The listener that follows later changes of user starts from the
// account being loaded, so a sign-in while it loads is followed too.
QCoro::Task<void> restoreSession(AppContext stores)
{
    co_await stores.auth->restoreSession();
    const QString userId = stores.auth->userId();
    new UserChangeListener(stores.auth, stores.chats, userId, stores.auth);
    co_await stores.chats->loadFor(userId);
    // A token stored without a user id: the id is asked in the background.
    if (stores.auth->userId().isEmpty() && stores.auth->isAuthed())
        detach(resolveAndLoad(stores), QStringLiteral("resolving the signed-in user"));
}

}  // namespace

QCoro::Task<void> prepareReporting()
{
    co_await initReporting();
    installGlobalErrorReporting();
    // Every session that begins (a stored token at start, each sign-in) sends the spool.
    AuthStore::setOnSessionBegan([] { detach(flushReports(), QStringLiteral("sending the spooled error reports")); });
    co_await initCallJournal();
}

QCoro::Task<void> startUp(AppContext stores, std::function<void()> mount, std::function<QCoro::Task<void>()> drawn)
{
    stores.auth->loadSaved();
    // Saved signed in: the session is read first, so the window opens on the shell.
    const bool sessionFirst = stores.auth->hasSavedAccount();
    if (sessionFirst) co_await restoreSession(stores);
    stores.theme->init();
    stores.locale->init();
    stores.sovereignty->init();
    if (mount) mount();
    // What the first page does not need waits until it is drawn.
    if (drawn) co_await drawn();
    if (!sessionFirst) co_await restoreSession(stores);
    // The MCP servers connect in the background.
    if (stores.mcp) detach(stores.mcp->init(), QStringLiteral("connecting the MCP servers"));
}

}  // namespace qv
