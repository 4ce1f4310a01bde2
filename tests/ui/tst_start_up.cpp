/*
 * Runs startUp against in-memory stores, once with a token stored without a user id and once with
 * both saved. What must hold at a given moment is checked inside the callbacks handed to startUp,
 * so the order of the steps is tested along with the end state. Work that start-up leaves running
 * afterwards is polled for with a time limit. The stores, the bearer token and the reporting state
 * are registered process-wide, so each test registers its own locals, keeps the objects that use
 * them in an inner block and undoes the registration after that block.
 */
#include "app/start_up.h"
#include "app/user_change_listener.h"
#include "core/api_client.h"
#include "core/report.h"
#include "platform/clock.h"
#include "state/auth_store.h"
#include "state/chat_store.h"
#include "state/credential_store.h"
#include "state/history_storage.h"
#include "state/locale_controller.h"
#include "state/mcp_store.h"
#include "state/preference_store.h"
#include "state/sovereignty_store.h"
#include "state/theme_controller.h"
#include "support/coro_test.h"
#include "support/fake_appliance.h"
#include "support/wait_bound.h"
#include "tools/call_journal.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace qv;
using qv::test::FakeAnswer;
using qv::test::kWaitBoundMs;

class TstStartUp : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A stored token without a user id, a spooled error report and stored
    // settings: start-up applies the settings before the root view is mounted,
    // reads the stored session once the first page is drawn, sends the spool once
    // the session is known, loads the account's conversations once the appliance
    // named the user and connects the MCP servers in the background.
    void storedSessionWithoutUserId()
    {
        QTemporaryDir dir;
        // Has to be set before prepareReporting(), because the spool path is resolved below this
        // directory, as the reportSpoolFile() check shows. The variable belongs to the whole
        // process, hence the qunsetenv at the end.
        qputenv("APPDATA", dir.path().toUtf8());
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("Quorvane"))));
        {
            // The braces end the file object's life, which flushes and closes the spool before
            // start-up comes to read it.
            QFile spool(dir.filePath(QStringLiteral("Quorvane/pending-reports.jsonl")));
            QVERIFY(spool.open(QIODevice::WriteOnly));
            spool.write("{\"__key\":\"k\",\"payload\":{\"app\":\"desktop\",\"op\":\"earlier\"}}\n");
        }
        test::FakeAppliance box;
        QVERIFY(box.start());
        box.on("GET", "/api/auth/me", {FakeAnswer::json(200, R"({"user_id":"alice"})")});
        box.on("POST", "/api/diagnostics/client", {FakeAnswer::json(200, R"({"error_id":"e-1"})")});

        // These three are registered by address, so they are declared outside the inner block: the
        // objects in that block are destroyed first, and the pointers are cleared while the stores
        // still exist.
        MemoryPreferenceStore prefs;
        MemoryCredentialStore secrets;
        MemoryHistoryStorage history;
        setPreferences(&prefs);
        setCredentials(&secrets);
        setHistoryStorage(&history);
        prefs.setString(QStringLiteral("qv_backend"), box.baseUrl());
        prefs.setString(QStringLiteral("qv_locale"), QStringLiteral("ar"));
        prefs.setString(QStringLiteral("qv_theme_mode"), QStringLiteral("dark"));
        prefs.setBool(QStringLiteral("qv_enforce_cap"), false);
        // The server is stored as disabled but still counts in configs(). The final check for one
        // entry therefore waits for the list to be read, not for a process to run.
        prefs.setString(QString::fromLatin1(kMcpServersKey),
                        QStringLiteral("[{\"name\":\"files\",\"command\":\"mcp-files\",\"args\":[],\"enabled\":false}]"));
        // Only the token is written here. With no qv_user_id preference, start-up has a session
        // but no account name, which is what sends it down the login-page-first path.
        test::run(secrets.write(QStringLiteral("qv_token"), QStringLiteral("tok-1")));
        // Filed under the same name that /api/auth/me answers with, so the conversation can be
        // found only after that answer has arrived.
        history.write(QStringLiteral("alice"), "[{\"id\":\"1\",\"title\":\"Alice's\",\"updatedAt\":5,\"messages\":[]}]");

        {
            AuthStore auth;
            ChatStore chats;
            ThemeController theme;
            LocaleController locale;
            McpStore mcp(qv::clock());
            SovereigntyStore sovereignty;
            test::run(prepareReporting());
            QCOMPARE(reportSpoolFile(), dir.filePath(QStringLiteral("Quorvane/pending-reports.jsonl")));

            bool mounted = false;
            // Runs inside startUp, so each comparison proves that the stored value was applied
            // before mounting. A failing check returns from the lambda alone; it is still recorded
            // as a failure of the test.
            auto mount = [&] {
                mounted = true;
                QCOMPARE(locale.code(), QStringLiteral("ar"));
                QCOMPARE(theme.mode(), ThemeMode::Dark);
                QCOMPARE(sovereignty.enforceCap(), false);
                QCOMPARE(auth.backend(), box.baseUrl());
            };
            // No account saved signed in: the login page is drawn before the
            // credential store is asked, and the MCP servers wait too.
            bool drawn = false;
            std::function<QCoro::Task<void>()> firstDrawn = [&]() -> QCoro::Task<void> {
                drawn = true;
                // The checks sit in a plain inner lambda because QVERIFY expands to a bare return
                // on failure, which a coroutine body does not allow.
                [&] {
                    QVERIFY(mounted);
                    QVERIFY(!auth.isAuthed());
                    QVERIFY(mcp.configs().isEmpty());
                }();
                co_return;
            };
            // The context holds plain addresses of the stores above, so they have to outlive it
            // and whatever start-up leaves running.
            AppContext context;
            context.auth = &auth;
            context.chats = &chats;
            context.theme = &theme;
            context.locale = &locale;
            context.mcp = &mcp;
            context.sovereignty = &sovereignty;
            test::run(startUp(context, mount, firstDrawn));
            QVERIFY(mounted);
            QVERIFY(drawn);
            // Signed in already holds when startUp returns, while the user's name and
            // conversations may still be on their way; those are polled for below.
            QVERIFY(auth.isAuthed());
            QVERIFY(auth.findChild<UserChangeListener *>());

            // The spool went out with the session's token, once.
            QVERIFY(test::run(box.waitForRequests(2)));
            // Polled rather than compared once, since the two requests counted above need not both
            // be the ones expected here.
            QTRY_COMPARE_WITH_TIMEOUT(box.requestsTo("/api/diagnostics/client").size(), 1, kWaitBoundMs);
            // The header proves the order: the report could carry this token only if it was sent
            // after the credential store had been read.
            QCOMPARE(box.requestsTo("/api/diagnostics/client").first().authorization(), QByteArray("Bearer tok-1"));
            // The word comes from the op field written to the spool at the top, so this is the
            // spooled report and not a new one.
            QVERIFY(box.requestsTo("/api/diagnostics/client").first().body.contains("earlier"));
            // The conversations appear once the appliance named the user.
            QTRY_COMPARE_WITH_TIMEOUT(chats.account(), QStringLiteral("alice"), kWaitBoundMs);
            QCOMPARE(chats.chats().size(), 1);
            QCOMPARE(auth.userId(), QStringLiteral("alice"));
            QTRY_COMPARE_WITH_TIMEOUT(mcp.configs().size(), 1, kWaitBoundMs);
            // Awaited inside the block, while the chat store and the history storage registered
            // for it are both still alive.
            test::run(chats.settled());
        }
        // The callback is static and would outlive the auth store of this block, so an empty one
        // replaces it before the next test builds its own.
        AuthStore::setOnSessionBegan({});
        setCallJournal(nullptr);
        resetReporting();
        // Needed for the next test as well: it expects the same "tok-1" from bearerToken(), and a
        // value left over from here would make that check pass by itself.
        setBearerToken(std::nullopt);
        setHistoryStorage(nullptr);
        setCredentials(nullptr);
        setPreferences(nullptr);
        qunsetenv("APPDATA");
    }

    // An account saved signed in: its session and conversations are read before
    // the root view is mounted, so the window opens on the application shell with
    // the account's conversations.
    void savedAccountOpensSignedIn()
    {
        MemoryPreferenceStore prefs;
        MemoryCredentialStore secrets;
        MemoryHistoryStorage history;
        setPreferences(&prefs);
        setCredentials(&secrets);
        setHistoryStorage(&history);
        // This preference is the difference from the test above: with the user id at hand, the
        // conversations can be loaded without asking an appliance, and none is started here.
        prefs.setString(QStringLiteral("qv_user_id"), QStringLiteral("alice"));
        test::run(secrets.write(QStringLiteral("qv_token"), QStringLiteral("tok-1")));
        history.write(QStringLiteral("alice"), "[{\"id\":\"1\",\"title\":\"Alice's\",\"updatedAt\":5,\"messages\":[]}]");
        {
            AuthStore auth;
            ChatStore chats;
            ThemeController theme;
            LocaleController locale;
            SovereigntyStore sovereignty;
            bool mounted = false;
            // Because mount is called from within startUp, finding the account and its one
            // conversation here shows they were loaded before mounting, not shortly after it.
            auto mount = [&] {
                mounted = true;
                QVERIFY(auth.isAuthed());
                QCOMPARE(chats.account(), QStringLiteral("alice"));
                QCOMPARE(chats.chats().size(), 1);
            };
            // The MCP store is left out of this context and no first-drawn callback is passed, so
            // the run also covers startUp without either of them.
            AppContext context;
            context.auth = &auth;
            context.chats = &chats;
            context.theme = &theme;
            context.locale = &locale;
            context.sovereignty = &sovereignty;
            test::run(startUp(context, mount));
            QVERIFY(mounted);
            QCOMPARE(bearerToken(), QStringLiteral("tok-1"));
            QVERIFY(auth.findChild<UserChangeListener *>());
            test::run(chats.settled());
        }
        AuthStore::setOnSessionBegan({});
        setBearerToken(std::nullopt);
        setHistoryStorage(nullptr);
        setCredentials(nullptr);
        setPreferences(nullptr);
    }
};

QTEST_MAIN(TstStartUp)
#include "tst_start_up.moc"
