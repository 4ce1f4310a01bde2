/*
 * Puts a UI test into a signed-in state and undoes the process-wide settings afterwards.
 * ShellFixture::start() installs its memory stores globally, saves a login in them and only then
 * creates the AuthStore that picks it up; context() hands out pointers to the result. So start()
 * comes before context(), no context may outlive its fixture, and two fixtures must not overlap,
 * because the destructor of one clears the globals of the other. ScriptedDialogs plays the user's
 * part.
 */
#pragma once
// The signed-in client for tests of the sidebar and the pages: memory stores for
// preferences and secrets, a fake appliance with a session token, the six stores
// and the API client in one AppContext, and dialogs that answer from a script.

#include "core/api_client.h"
#include "i18n/tr.h"
#include "state/app_context.h"
#include "state/auth_store.h"
#include "state/chat_store.h"
#include "state/credential_store.h"
#include "state/locale_controller.h"
#include "state/mcp_store.h"
#include "state/preference_store.h"
#include "state/sovereignty_store.h"
#include "state/theme_controller.h"
#include "support/coro_test.h"
#include "support/fake_appliance.h"
#include "support/virtual_clock.h"
#include "ui/shell/shell_dialogs.h"

#include <QList>
#include <memory>

namespace qv::test {

// Dialogs answering from queues; each call is recorded. An empty queue answers
// as a cancelled dialog.
class ScriptedDialogs final : public ShellDialogs {
public:
    // A test fills these queues beforehand, and each call takes the front entry. With one name
    // queued, the first rename gets it and the second looks cancelled.
    QList<std::optional<QString>> renames;
    QList<bool> confirms;
    QList<std::optional<QString>> folders;
    QList<std::optional<QString>> choices;
    QList<std::optional<CustomMcpAnswer>> customs;
    QList<PageQuestion> asked;
    QStringList folderTitles;
    // One list for all kinds of dialog, so a test can check their order as well as their
    // arguments.
    QStringList calls;

    // Nothing is awaited here, so the answer is ready without a turn of the event loop.
    QCoro::Task<std::optional<QString>> renameChat(QWidget *, QString title) override
    {
        calls.append(QStringLiteral("rename:") + title);
        co_return renames.isEmpty() ? std::nullopt : renames.takeFirst();
    }
    // calls gets only the bare word; the question itself goes to asked, at the same position as
    // the answer it consumed.
    QCoro::Task<bool> confirm(QWidget *, PageQuestion ask) override
    {
        calls.append(QStringLiteral("confirm"));
        asked.append(ask);
        co_return confirms.isEmpty() ? false : confirms.takeFirst();
    }
    QCoro::Task<std::optional<QString>> pickFolder(QWidget *, QString title, QString label) override
    {
        folderTitles.append(title);
        calls.append(QStringLiteral("folder:") + label);
        co_return folders.isEmpty() ? std::nullopt : folders.takeFirst();
    }
    QCoro::Task<std::optional<QString>> chooseMcpServer(QWidget *, QList<McpPreset> presets) override
    {
        // Records the number of presets on offer, not their names: three give "choose:3".
        calls.append(QStringLiteral("choose:") + QString::number(presets.size()));
        co_return choices.isEmpty() ? std::nullopt : choices.takeFirst();
    }
    QCoro::Task<std::optional<CustomMcpAnswer>> customMcpServer(QWidget *) override
    {
        calls.append(QStringLiteral("custom"));
        co_return customs.isEmpty() ? std::nullopt : customs.takeFirst();
    }
};

struct ShellFixture {
    MemoryPreferenceStore prefs;
    MemoryCredentialStore secrets;
    FakeAppliance box;
    std::optional<ScopedVirtualClock> virtualClock;  // none: the system clock (real MCP servers)
    ApiClient api;
    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    // Owned by the fixture and null until start() creates them. If start() stops early they stay
    // null, which delete accepts.
    AuthStore *auth = nullptr;
    ChatStore *chats = nullptr;
    ThemeController *theme = nullptr;
    LocaleController *locale = nullptr;
    SovereigntyStore *sovereignty = nullptr;
    McpStore *mcp = nullptr;

    // Signed in as `username` with `role` against the fake appliance.
    bool start(const QString &username = QStringLiteral("sara"), const QString &role = QStringLiteral("user"),
               const QString &email = QStringLiteral("sara@example.org"), bool virtualTime = true)
    {
        // Comes before the stores are created, so the clock is in place when McpStore is given
        // qv::clock().
        if (virtualTime) virtualClock.emplace();
        setPreferences(&prefs);
        setCredentials(&secrets);
        setCurrentLanguage(QStringLiteral("en"));
        if (!box.start()) return false;
        prefs.setString(QStringLiteral("qv_backend"), box.baseUrl());
        prefs.setString(QStringLiteral("qv_username"), username);
        prefs.setString(QStringLiteral("qv_role"), role);
        prefs.setString(QStringLiteral("qv_email"), email);
        prefs.setString(QStringLiteral("qv_user_id"), QStringLiteral("u-1"));
        // The token has to be stored before auth->init() runs, since the fixture counts as started
        // only if isAuthed() holds at the end.
        run(secrets.write(AuthStore::kTokenSecret, QStringLiteral("tok-1")));
        auth = new AuthStore;
        run(auth->init());
        chats = new ChatStore;
        theme = new ThemeController(ThemeMode::Light);
        locale = new LocaleController(QStringLiteral("en"));
        sovereignty = new SovereigntyStore;
        sovereignty->init();
        mcp = new McpStore(qv::clock());
        return auth->isAuthed();
    }

    // Copies pointers and passes on no ownership. The dialogs are not part of it, so a test hands
    // them over separately.
    AppContext context()
    {
        AppContext c;
        c.auth = auth;
        c.chats = chats;
        c.theme = theme;
        c.locale = locale;
        c.mcp = mcp;
        c.sovereignty = sovereignty;
        c.api = &api;
        c.clock = &qv::clock();
        c.preferences = &prefs;
        c.credentials = &secrets;
        return c;
    }

    // Valid only after start() with virtualTime set; otherwise the optional is empty and must not
    // be dereferenced.
    VirtualClock &vclock() { return virtualClock->clock; }

    // Deletes the stores in reverse order of creation, while prefs, secrets and box still exist,
    // because members are destroyed after this body. The globals are reset next, so nothing keeps
    // pointing at this fixture when the next test starts.
    ~ShellFixture()
    {
        delete mcp;
        delete sovereignty;
        delete locale;
        delete theme;
        delete chats;
        delete auth;
        setOnSessionExpired({});
        setOnRenewToken({});
        setBearerToken(std::nullopt);
        setPreferences(nullptr);
        setCredentials(nullptr);
        setCurrentLanguage(QStringLiteral("en"));
    }
};

}  // namespace qv::test
