/*
 * Runs the application window on in-memory storage, with a fake server for the sign-in test, to
 * check that the home page and conversations follow the signed-in user and that the language sets
 * the layout direction. Each test builds its stores on the stack, awaits auth.init() and passes
 * pointers to them in an AppContext. They are declared before the window, so they outlive it.
 * Signing in or out goes through AuthStore; the window then changes its home page, while the chat
 * store moves to the new user's conversations.
 */
#include "app/quorvane_app.h"
#include "app/user_change_listener.h"
#include "core/api_client.h"
#include "core/appliance_session.h"
#include "i18n/tr.h"
#include "state/auth_store.h"
#include "state/chat_store.h"
#include "state/credential_store.h"
#include "state/history_storage.h"
#include "state/locale_controller.h"
#include "state/preference_store.h"
#include "state/sovereignty_store.h"
#include "state/theme_controller.h"
#include "support/coro_test.h"
#include "support/fake_appliance.h"
#include "support/wait_bound.h"
#include "ui/shell/app_shell.h"
#include "ui/shell/login_page.h"

#include <QApplication>
#include <QTest>

using namespace qv;
using qv::test::FakeAnswer;
using qv::test::kWaitBoundMs;

class TstQuorvaneApp : public QObject {
    Q_OBJECT
    MemoryPreferenceStore *m_prefs = nullptr;
    // These stores are owned by the test: the setters get plain pointers, and cleanup() deletes
    // the objects.
    MemoryCredentialStore *m_secrets = nullptr;
    MemoryHistoryStorage *m_history = nullptr;

private Q_SLOTS:
    void init()
    {
        m_prefs = new MemoryPreferenceStore;
        m_secrets = new MemoryCredentialStore;
        setPreferences(m_prefs);
        setCredentials(m_secrets);
        m_history = new MemoryHistoryStorage;
        setHistoryStorage(m_history);
    }
    void cleanup()
    {
        // Each global is set to null before its store is deleted, so it never points at a freed
        // object.
        setPreferences(nullptr);
        setCredentials(nullptr);
        delete m_prefs;
        delete m_secrets;
        setHistoryStorage(nullptr);
        delete m_history;
        // Token, language and layout direction are process-wide and would otherwise leak into the
        // next test.
        setBearerToken(std::nullopt);
        setCurrentLanguage(QStringLiteral("en"));
        QApplication::setLayoutDirection(Qt::LeftToRight);
    }

    void homeFollowsTheSessionAndConversationsFollowTheUser()
    {
        test::FakeAppliance box;
        QVERIFY(box.start());
        box.on("GET", "/api/auth/domains", {FakeAnswer::json(200, R"({"domains":[]})")});
        // The two answers serve the two logins in order: alice first, then bob.
        box.on("POST", "/api/auth/login", {FakeAnswer::json(200, R"({"access_token":"t-a","user_id":"alice"})"),
                                          FakeAnswer::json(200, R"({"access_token":"t-b","user_id":"bob"})")});
        m_prefs->setString(QStringLiteral("qv_backend"), box.baseUrl());
        // Stored under the user id that the first login returns, so alice has one conversation
        // waiting before she signs in.
        m_history->write(QStringLiteral("alice"), "[{\"id\":\"1\",\"title\":\"Alice's\",\"updatedAt\":5,\"messages\":[]}]");
        AuthStore auth;
        ChatStore chats;
        ThemeController theme;
        LocaleController locale;
        SovereigntyStore sovereignty;
        test::run(auth.init());
        UserChangeListener listener(&auth, &chats, auth.userId());
        AppContext context;
        context.auth = &auth;
        context.chats = &chats;
        context.theme = &theme;
        context.locale = &locale;
        context.sovereignty = &sovereignty;
        context.api = &api();
        context.session = &applianceSession();
        QuorvaneApp app(context);
        app.show();
        QVERIFY(qobject_cast<LoginPage *>(app.home()));

        test::run(auth.login(box.baseUrl(), QStringLiteral("alice"), QStringLiteral("pw"), std::nullopt));
        QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<AppShell *>(app.home()), kWaitBoundMs);
        QTRY_COMPARE_WITH_TIMEOUT(chats.chats().size(), 1, kWaitBoundMs);
        QCOMPARE(chats.chats().first().title, QStringLiteral("Alice's"));

        test::run(auth.logout());
        QVERIFY(qobject_cast<LoginPage *>(app.home()));
        QVERIFY(chats.chats().isEmpty());  // cleared from view at once
        // Signing out empties the view only; alice's stored history must remain.
        QVERIFY(m_history->read(QStringLiteral("alice")));

        test::run(auth.login(box.baseUrl(), QStringLiteral("bob"), QStringLiteral("pw"), std::nullopt));
        // Waits for the account to become bob first. The list is already empty after the logout,
        // so checking it alone would prove nothing about bob.
        QTRY_COMPARE_WITH_TIMEOUT(chats.account(), QStringLiteral("bob"), kWaitBoundMs);
        QVERIFY(chats.chats().isEmpty());  // only bob's conversations
    }

    void arabicTurnsTheWindowRightToLeft()
    {
        AuthStore auth;
        ChatStore chats;
        ThemeController theme;
        LocaleController locale;
        SovereigntyStore sovereignty;
        test::run(auth.init());
        AppContext context;
        context.auth = &auth;
        context.chats = &chats;
        context.theme = &theme;
        context.locale = &locale;
        context.sovereignty = &sovereignty;
        context.api = &api();
        context.session = &applianceSession();
        QuorvaneApp app(context);
        QCOMPARE(app.layoutDirection(), Qt::LeftToRight);
        locale.setCode(QStringLiteral("ar"));
        // Checked without waiting: setCode() must have turned both the window and the whole
        // application by the time it returns.
        QCOMPARE(app.layoutDirection(), Qt::RightToLeft);
        QCOMPARE(QApplication::layoutDirection(), Qt::RightToLeft);
        QCOMPARE(currentLanguage(), QStringLiteral("ar"));
        locale.setCode(QStringLiteral("en"));
        QCOMPARE(app.layoutDirection(), Qt::LeftToRight);
    }
};

QTEST_MAIN(TstQuorvaneApp)
#include "tst_quorvane_app.moc"
