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

}  // namespace

QCoro::Task<void> prepareReporting()
{
    co_await initReporting();
    installGlobalErrorReporting();
    // Every session that begins (a stored token at start, each sign-in) sends the spool.
    AuthStore::setOnSessionBegan([] { detach(flushReports(), QStringLiteral("sending the spooled error reports")); });
    co_await initCallJournal();
}

QCoro::Task<void> startUp(AppContext stores, std::function<void()> mount)
{
    co_await stores.auth->init();
    co_await stores.chats->loadFor(stores.auth->userId());
    // A token stored without a user id: the id is asked in the background.
    if (stores.auth->userId().isEmpty() && stores.auth->isAuthed())
        detach(resolveAndLoad(stores), QStringLiteral("resolving the signed-in user"));
    new UserChangeListener(stores.auth, stores.chats, stores.auth->userId(), stores.auth);
    stores.theme->init();
    stores.locale->init();
    stores.sovereignty->init();
    // The MCP servers connect in the background.
    if (stores.mcp) detach(stores.mcp->init(), QStringLiteral("connecting the MCP servers"));
    if (mount) mount();
}

}  // namespace qv
