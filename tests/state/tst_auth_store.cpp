/*
 * Drives the session store through sign-in, renewal, expiry and sign-out against a fake appliance,
 * under a virtual clock. Preferences and secrets live in memory stores that init() installs
 * globally and cleanup() removes, so no session passes from one test to the next. The tests seed
 * those stores, script the appliance's answers, and then compare the places that must agree: the
 * AuthStore, the client's bearer token, the credential store and the preferences. test::run()
 * drives a coroutine to its end; detach() starts one that the test needs to leave pending while it
 * acts.
 */
#include "core/api_client.h"
#include "core/detach.h"
#include "state/auth_store.h"
#include "state/credential_store.h"
#include "state/preference_store.h"
#include "support/coro_test.h"
#include "support/fake_appliance.h"
#include "support/virtual_clock.h"
#include "support/wait_bound.h"

#include <QFuture>
#include <QPromise>
#include <qcoro/qcorofuture.h>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

using namespace qv;
using qv::test::FakeAnswer;
using qv::test::kWaitBoundMs;

namespace {

// A token whose "exp" claim lies `leftMs` after the current (virtual) time.
QString tokenExpiringIn(qint64 leftMs, const QString &tag = QStringLiteral("t"))
{
    // The claim is in whole seconds, so the division drops the rest: a clock at 1'000'500 ms with
    // 60'000 left gives 1060. A negative leftMs gives a token that has already expired.
    const qint64 exp = (qv::clock().wallMs() + leftMs) / 1000;
    // Base64url without padding is the form a token's middle part has. The tag lets two tokens
    // with the same expiry differ.
    const QByteArray payload = QJsonDocument(QJsonObject{{QStringLiteral("exp"), exp}, {QStringLiteral("tag"), tag}})
                                   .toJson(QJsonDocument::Compact)
                                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    // The first and last parts are fixed text, so only the middle one carries information; this
    // serves tests in which nobody checks a signature.
    return QStringLiteral("eyJhbGciOiJIUzI1NiJ9.") + QString::fromLatin1(payload) + QStringLiteral(".sig");
}

// Extra is pasted in before the closing brace as it stands, so it has to begin with a comma, as in
// ",\"user_id\":\"u2\"". The token is not escaped and must hold no quotes.
QByteArray tokenAnswer(const QString &token, const char *extra = "")
{
    return QStringLiteral("{\"access_token\":\"%1\",\"token_type\":\"bearer\"%2}").arg(token, QString::fromLatin1(extra)).toUtf8();
}

// A credential store whose reads answer, with what it held when asked, only once
// the test opens it.
class HeldCredentialStore final : public CredentialStore {
public:
    // The inner store is not owned and has to outlive this one. The promise is started at once, so
    // a read can wait on its future from the beginning.
    explicit HeldCredentialStore(MemoryCredentialStore *inner) : m_inner(inner) { m_open.start(); }
    ~HeldCredentialStore() override { open(); }
    // The flag lets this be called twice, once by the test and again by the destructor, while the
    // promise is finished only once.
    void open()
    {
        if (!m_opened) {
            m_opened = true;
            m_open.finish();
        }
    }
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        // The value is fetched before the wait, not after it. A read begun while "tok-old" is
        // stored therefore still returns "tok-old" when "tok-new" has been written in the
        // meantime, which is the stale answer the test needs.
        const std::optional<QString> held = co_await m_inner->read(key);
        // Once opened, the future stays finished, so later reads pass without waiting.
        co_await m_open.future();
        co_return held;
    }
    // Writes and removals are not held back, so a sign-in can finish while a read is still
    // waiting.
    QCoro::Task<bool> write(QString key, QString secret) override { return m_inner->write(key, secret); }
    QCoro::Task<void> remove(QString key) override { return m_inner->remove(key); }

private:
    MemoryCredentialStore *m_inner;
    QPromise<void> m_open;
    bool m_opened = false;
};

// asked, when given, counts the times the store asked.
RunInFlightProbe probeOf(bool *working, int *asked = nullptr)
{
    // The pointers are captured, so the flag and the counter have to outlive the probe, and a test
    // changes the answer by changing its flag. Each call makes a separate object, and
    // probeIdentity() depends on that.
    return std::make_shared<const std::function<bool()>>([working, asked] {
        if (asked) ++*asked;
        return *working;
    });
}

}  // namespace

class TstAuthStore : public QObject {
    Q_OBJECT
    MemoryPreferenceStore *m_prefs = nullptr;
    // A plain pointer, like the other helpers, because cleanup() has to delete them in a fixed
    // order.
    MemoryCredentialStore *m_secrets = nullptr;
    test::ScopedVirtualClock *m_clock = nullptr;
    test::FakeAppliance *m_box = nullptr;

    // Seeds a saved session and lets a new store load it, as at a start of the app. The store is a
    // child of the test object, so cleanup() deletes it even when a check ends the test early.
    AuthStore *signedIn(const QString &token, const QString &userId = QStringLiteral("u1"))
    {
        test::run(m_secrets->write(QStringLiteral("qv_token"), token));
        m_prefs->setString(QStringLiteral("qv_user_id"), userId);
        auto *store = new AuthStore(this);
        test::run(store->init());
        return store;
    }

private Q_SLOTS:
    void init()
    {
        m_prefs = new MemoryPreferenceStore;
        m_secrets = new MemoryCredentialStore;
        setPreferences(m_prefs);
        setCredentials(m_secrets);
        m_clock = new test::ScopedVirtualClock;
        m_box = new test::FakeAppliance;
        QVERIFY(m_box->start());
        // The trailing slash is there on purpose: the store keeps the address as saved, while the
        // client has to get it without the slash.
        m_prefs->setString(QStringLiteral("qv_backend"), m_box->baseUrl() + QStringLiteral("/"));
    }
    void cleanup()
    {
        // The stores go first, while the appliance, the clock and the memory stores they use still
        // exist. Stores on a test's stack are already gone by now.
        qDeleteAll(findChildren<AuthStore *>(Qt::FindDirectChildrenOnly));
        delete m_box;
        delete m_clock;
        // Both global pointers are cleared before the objects behind them are deleted.
        setPreferences(nullptr);
        setCredentials(nullptr);
        delete m_prefs;
        delete m_secrets;
        // The bearer token belongs to the client rather than to a store, so it would otherwise
        // reach the next test.
        setBearerToken(std::nullopt);
    }

    // The token is placed under the preferences' own "qv_token", where init() has to pick it up,
    // move it to the credential store and erase it. A second store then proves that the moved
    // token is found.
    void initLoadsTheSessionAndMovesAnOldClearToken()
    {
        m_prefs->setString(QStringLiteral("qv_token"), QStringLiteral("old-clear-token"));
        m_prefs->setString(QStringLiteral("qv_username"), QStringLiteral("sara"));
        AuthStore store;
        QSignalSpy spy(&store, &AuthStore::changed);
        test::run(store.init());
        // Loading several values is announced once, not once for each value.
        QCOMPARE(spy.count(), 1);
        QCOMPARE(store.token(), QStringLiteral("old-clear-token"));
        QCOMPARE(store.username(), QStringLiteral("sara"));
        // No role was saved, so the store falls back to "user".
        QCOMPARE(store.role(), QStringLiteral("user"));
        QCOMPARE(backendBase(), m_box->baseUrl());  // trailing "/" stripped for the client
        QCOMPARE(store.backend(), m_box->baseUrl() + QStringLiteral("/"));
        QCOMPARE(bearerToken(), QStringLiteral("old-clear-token"));
        // The secret moved out of the preference store.
        QVERIFY(!m_prefs->contains(QStringLiteral("qv_token")));
        QCOMPARE(m_secrets->value(QStringLiteral("qv_token")), QStringLiteral("old-clear-token"));
        AuthStore fresh;
        test::run(fresh.init());
        QCOMPARE(fresh.token(), QStringLiteral("old-clear-token"));  // the next start finds it
        QCOMPARE(fresh.backend(), m_box->baseUrl() + QStringLiteral("/"));
    }

    // The saved account is known at once, the stored session only once the
    // credential store answers; a sign-in completed meanwhile is not undone by it.
    void signInWhileTheStoredSessionIsRead()
    {
        m_box->on("POST", "/api/auth/login", {FakeAnswer::json(200, tokenAnswer(QStringLiteral("tok-new"), ",\"user_id\":\"u2\""))});
        test::run(m_secrets->write(QStringLiteral("qv_token"), QStringLiteral("tok-old")));
        m_prefs->setString(QStringLiteral("qv_user_id"), QStringLiteral("u1"));
        m_prefs->setString(QStringLiteral("qv_username"), QStringLiteral("sara"));
        // Installed before the store is made, so that restoreSession() meets the held read.
        HeldCredentialStore held(m_secrets);
        setCredentials(&held);
        AuthStore store;
        // Reads the preferences only: the name and the address are known at once, while the token
        // still waits and isAuthed() stays false.
        store.loadSaved();
        QVERIFY(store.hasSavedAccount());
        QCOMPARE(store.username(), QStringLiteral("sara"));
        QCOMPARE(backendBase(), m_box->baseUrl());
        QVERIFY(!store.isAuthed());
        bool restored = false;
        // The coroutine uses the lambda's captures after it has been suspended, so the lambda is a
        // named local, and the test waits for restored before both go away.
        auto restore = [&]() -> QCoro::Task<void> {
            co_await store.restoreSession();
            restored = true;
        };
        detach(restore(), QStringLiteral("restore"));
        // No challenge comes back, so this sign-in is complete while the read is still held.
        QVERIFY(!test::run(store.login(m_box->baseUrl(), QStringLiteral("sara"), QStringLiteral("pw"), std::nullopt)));
        QVERIFY(!restored);
        // Now the read hands "tok-old" to restoreSession(), which has to drop it because a newer
        // session is in place.
        held.open();
        QTRY_VERIFY_WITH_TIMEOUT(restored, kWaitBoundMs);
        QCOMPARE(store.token(), QStringLiteral("tok-new"));
        QCOMPARE(store.userId(), QStringLiteral("u2"));
        QCOMPARE(bearerToken(), QStringLiteral("tok-new"));
        QCOMPARE(m_secrets->value(QStringLiteral("qv_token")), QStringLiteral("tok-new"));
        // The held store ends with this function, so the global pointer must leave it first.
        setCredentials(m_secrets);
    }

    void signInKeepsTheTokenOutOfThePreferences()
    {
        m_box->on("POST", "/api/auth/login", {FakeAnswer::json(200, tokenAnswer(QStringLiteral("tok-1"),
            ",\"user_id\":\"u7\",\"username\":\"Sara\",\"role\":\"admin\",\"email\":\"s@x\""))});
        AuthStore store;
        test::run(store.init());
        QSignalSpy spy(&store, &AuthStore::changed);
        // The spaces around the address have to be trimmed, as the backend check below compares it
        // without them.
        const auto challenge = test::run(store.login(QStringLiteral("  ") + m_box->baseUrl() + QStringLiteral("  "),
                                                     QStringLiteral("sara"), QStringLiteral("pw"), QStringLiteral("")));
        QVERIFY(!challenge);
        QVERIFY(store.isAuthed());
        QVERIFY(store.isAdmin());
        QCOMPARE(store.userId(), QStringLiteral("u7"));
        // The name from the answer, "Sara", wins over the "sara" that was typed.
        QCOMPARE(store.username(), QStringLiteral("Sara"));
        QCOMPARE(store.backend(), m_box->baseUrl());
        QCOMPARE(bearerToken(), QStringLiteral("tok-1"));
        QCOMPARE(m_secrets->value(QStringLiteral("qv_token")), QStringLiteral("tok-1"));
        // Goes through each saved preference rather than just "qv_token", so a token stored under
        // some other key is found too.
        for (const QString &key : m_prefs->keys())
            QVERIFY2(!m_prefs->getString(key).value_or(QString()).contains(QLatin1String("tok-1")), qPrintable(key));
        QCOMPARE(m_prefs->getString(QStringLiteral("qv_role")), QStringLiteral("admin"));
        // The empty domain is saved as a value that is present but empty; a missing one would not
        // compare equal to QString().
        QCOMPARE(m_prefs->getString(QStringLiteral("qv_domain")), QString());
        const auto body = QJsonDocument::fromJson(m_box->requestsTo("/api/auth/login").first().body).object();
        QVERIFY(!body.contains(QStringLiteral("domain")));  // an empty domain is not sent
        QVERIFY(spy.count() >= 1);
    }

    void secondStep()
    {
        m_box->on("POST", "/api/auth/login",
                  {FakeAnswer::json(200, R"({"mfa_required":true,"mfa_token":"m-1","username":"Sara Q"})")});
        // The answers are given in order: the first code is refused and the second accepted.
        m_box->on("POST", "/api/auth/mfa/verify", {FakeAnswer::json(401, R"({"detail":"bad code"})"),
                                                   FakeAnswer::json(200, tokenAnswer(QStringLiteral("tok-2")))});
        AuthStore store;
        test::run(store.init());
        const auto challenge = test::run(store.login(m_box->baseUrl(), QStringLiteral("sara"), QStringLiteral("pw"),
                                                     QStringLiteral("corp")));
        QVERIFY(challenge);
        QCOMPARE(challenge->mfaToken, QStringLiteral("m-1"));
        QVERIFY(!store.isAuthed());
        QCOMPARE(QJsonDocument::fromJson(m_box->requestsTo("/api/auth/login").first().body).object()["domain"],
                 QJsonValue(QStringLiteral("corp")));
        bool refused = false;
        // The refusal comes out of test::run() as an exception, so refused stays false if nothing
        // is thrown or the status is another one.
        try {
            test::run(store.completeSecondStep(*challenge, QStringLiteral("000000"), QStringLiteral("corp")));
        } catch (const ApiException &e) {
            refused = e.status() == 401;
        }
        QVERIFY(refused);
        QVERIFY(!store.isAuthed());
        QVERIFY(!store.sessionExpired());  // a refused code is not an expired session
        // The same challenge is used again, so one mistyped code does not force a new sign-in.
        test::run(store.completeSecondStep(*challenge, QStringLiteral("123456"), QStringLiteral("corp")));
        QVERIFY(store.isAuthed());
        // The last answer names no user, so this name can only come from the challenge.
        QCOMPARE(store.username(), QStringLiteral("Sara Q"));
        QCOMPARE(store.domain(), QStringLiteral("corp"));
        QVERIFY(store.userId().isEmpty());  // no id in the answer
    }

    // A 401 from the login route means a wrong password, not the end of the session already held,
    // so the kept token must survive it without being marked as expired.
    void refusedSignInLeavesTheSessionAlone()
    {
        m_box->on("POST", "/api/auth/login", {FakeAnswer::json(401, R"({"detail":"nope"})")});
        AuthStore *store = signedIn(QStringLiteral("kept"));
        QSignalSpy spy(store, &AuthStore::changed);
        bool refused = false;
        try {
            test::run(store->login(m_box->baseUrl(), QStringLiteral("x"), QStringLiteral("y"), std::nullopt));
        } catch (const ApiException &e) {
            refused = e.status() == 401;
        }
        QVERIFY(refused);
        QCOMPARE(store->token(), QStringLiteral("kept"));
        QVERIFY(!store->sessionExpired());
    }

    void logoutKeepsTheProfile()
    {
        AuthStore *store = signedIn(QStringLiteral("tok"));
        // Written after the store has loaded, straight into the preferences, to see that signing
        // out leaves it there.
        m_prefs->setString(QStringLiteral("qv_username"), QStringLiteral("sara"));
        test::run(store->logout());
        QVERIFY(!store->isAuthed());
        QVERIFY(store->userId().isEmpty());
        QVERIFY(!bearerToken());
        QVERIFY(!m_secrets->contains(QStringLiteral("qv_token")));
        QVERIFY(!m_prefs->contains(QStringLiteral("qv_user_id")));
        QVERIFY(m_prefs->contains(QStringLiteral("qv_backend")));
        QCOMPARE(m_prefs->getString(QStringLiteral("qv_username")), QStringLiteral("sara"));
        // A sign-out by choice must not look like an expired session.
        QVERIFY(!store->sessionExpired());
    }

    // The rows place the edge of the renewal window between one and three hours before expiry. A
    // token that has already expired is not sent for renewal.
    void renewal_data()
    {
        QTest::addColumn<qint64>("leftMs");
        QTest::addColumn<bool>("renewed");
        QTest::newRow("3 hours left") << qint64(3 * 3600 * 1000) << false;
        QTest::newRow("1 hour left") << qint64(3600 * 1000) << true;
        QTest::newRow("a minute left") << qint64(60 * 1000) << true;
        QTest::newRow("expired a minute ago") << qint64(-60 * 1000) << false;
    }
    void renewal()
    {
        QFETCH(qint64, leftMs);
        QFETCH(bool, renewed);
        // The route answers in the rows without renewal too, so an unwanted request shows up in
        // the count below.
        m_box->on("POST", "/api/auth/refresh", {FakeAnswer::json(200, tokenAnswer(QStringLiteral("fresh")))});
        const QString old = tokenExpiringIn(leftMs);
        AuthStore *store = signedIn(old);
        QSignalSpy spy(store, &AuthStore::changed);
        test::run(store->ensureFreshToken());
        QCOMPARE(m_box->requestsTo("/api/auth/refresh").size(), renewed ? 1 : 0);
        QCOMPARE(store->token(), renewed ? QStringLiteral("fresh") : old);
        QCOMPARE(bearerToken(), store->token());
        // The renewed token has to reach the credential store as well, or the next start would
        // load the old one.
        QCOMPARE(m_secrets->value(QStringLiteral("qv_token")), *store->token());
        QCOMPARE(spy.count(), 0);  // renewals are invisible to the views
    }

    // "opaque" has no payload to take an expiry from, so there is nothing to measure the renewal
    // window against, and no request goes out.
    void unreadableTokenIsNotRenewed()
    {
        AuthStore *store = signedIn(QStringLiteral("opaque"));
        test::run(store->ensureFreshToken());
        QVERIFY(m_box->requestsTo("/api/auth/refresh").isEmpty());
    }

    void renewalIsSingleFlight()
    {
        FakeAnswer slow = FakeAnswer::json(200, tokenAnswer(QStringLiteral("fresh")));
        slow.streamed = true;
        slow.pieceDelayMs = 80;
        // An empty piece held back for 80 ms keeps the first renewal pending while the next two
        // callers arrive.
        slow.pieces = {{QByteArray(), 80}};
        m_box->on("POST", "/api/auth/refresh", {slow});
        // Ten minutes left is well inside the renewal window.
        AuthStore *store = signedIn(tokenExpiringIn(600'000));
        int finished = 0;
        auto waiter = [&]() -> QCoro::Task<void> {
            co_await store->ensureFreshToken();
            ++finished;
        };
        detach(waiter());
        detach(waiter());
        // This third caller drives the event loop for the two detached ones. They may resume a
        // little after it, so their count is awaited and not checked at once.
        test::run(store->ensureFreshToken());
        QTRY_COMPARE_WITH_TIMEOUT(finished, 2, kWaitBoundMs);
        QCOMPARE(m_box->requestsTo("/api/auth/refresh").size(), 1);
        QCOMPARE(store->token(), QStringLiteral("fresh"));
    }

    void renewalAfterSignOutIsDropped()
    {
        FakeAnswer slow = FakeAnswer::json(200, tokenAnswer(QStringLiteral("late")));
        slow.streamed = true;
        slow.pieces = {{QByteArray(), 150}};
        m_box->on("POST", "/api/auth/refresh", {slow});
        AuthStore *store = signedIn(tokenExpiringIn(600'000));
        bool done = false;
        auto renewing = [&]() -> QCoro::Task<void> {
            co_await store->ensureFreshToken();
            done = true;
        };
        detach(renewing());
        // The sign-out must come after the renewal has been sent. Without this wait it could run
        // first, and the late answer would never be put to the test.
        QVERIFY(test::run(m_box->waitForRequests(1)));
        test::run(store->logout());
        QTRY_VERIFY_WITH_TIMEOUT(done, kWaitBoundMs);
        QVERIFY(!store->isAuthed());
        QVERIFY(!bearerToken());
        // The answer "late" arrives after 150 ms and must not be stored, or the next start would
        // sign the user in again.
        QVERIFY(!m_secrets->contains(QStringLiteral("qv_token")));
    }

    void sessionExpiry_data()
    {
        QTest::addColumn<qint64>("leftMs");  // 0: a token without a readable expiry
        QTest::addColumn<bool>("probe");
        QTest::addColumn<bool>("working");
        QTest::addColumn<bool>("putOff");
        QTest::newRow("no run working") << qint64(60'000) << true << false << false;
        QTest::newRow("no probe") << qint64(60'000) << false << false << false;
        // Sign-out is put off only when a run is working and the token's expiry is near or just
        // past, as with 60 s left or 5 s ago. With ten minutes left, expiry does not explain the
        // refusal, and without a readable expiry nothing can be told, so both sign out at once.
        QTest::newRow("run working, 60 s left") << qint64(60'000) << true << true << true;
        QTest::newRow("run working, already expired") << qint64(-5'000) << true << true << true;
        QTest::newRow("run working, 10 min left") << qint64(600'000) << true << true << false;
        QTest::newRow("run working, no expiry") << qint64(0) << true << true << false;
    }
    void sessionExpiry()
    {
        QFETCH(qint64, leftMs);
        QFETCH(bool, probe);
        QFETCH(bool, working);
        QFETCH(bool, putOff);
        m_box->on("GET", "/api/auth/me", {FakeAnswer::json(401, R"({"detail":"expired"})")});
        AuthStore *store = signedIn(leftMs ? tokenExpiringIn(leftMs) : QStringLiteral("opaque"));
        bool runWorking = working;
        int asked = 0;
        const RunInFlightProbe p = probeOf(&runWorking, &asked);
        if (probe) store->runInFlight = p;
        // The appliance refuses the token on some request.
        try {
            // The exception is expected and dropped, since the test is about what the store does
            // on a refused request, not about the caller's error.
            test::run(api().get(QStringLiteral("/api/auth/me")));
        } catch (const ApiException &) {
        }
        if (!putOff) {
            // The sign-out may finish only after the request has thrown, so it is polled for.
            QTRY_VERIFY_WITH_TIMEOUT(!store->isAuthed(), kWaitBoundMs);
            QVERIFY(store->sessionExpired());
            return;
        }
        QVERIFY(store->graceRunning());
        // Counted from here, because the decision to put the sign-out off may have asked the probe
        // already. Three more questions show that the grace timer keeps asking.
        const int before = asked;
        QTRY_VERIFY_WITH_TIMEOUT(asked >= before + 3, kWaitBoundMs);  // a few ticks of the grace timer
        QVERIFY(store->isAuthed());
        // Further refusals during the grace change nothing.
        store->handleSessionExpired();
        QVERIFY(store->isAuthed());
        // The probe reads this flag through its pointer, so the next tick finds no run and carries
        // out the sign-out that was put off.
        runWorking = false;  // the run ends
        QTRY_VERIFY_WITH_TIMEOUT(!store->isAuthed(), kWaitBoundMs);
        QVERIFY(store->sessionExpired());
        QVERIFY(!store->graceRunning());
    }

    void graceEndsQuietlyWhenTheTokenIsReplaced()
    {
        m_box->on("POST", "/api/auth/refresh", {FakeAnswer::json(200, tokenAnswer(QStringLiteral("renewed")))});
        // With a minute left the token is both near enough to expiry for a grace and still young
        // enough to be renewed.
        AuthStore *store = signedIn(tokenExpiringIn(60'000));
        bool working = true;
        const RunInFlightProbe p = probeOf(&working);
        store->runInFlight = p;
        store->handleSessionExpired();
        QVERIFY(store->graceRunning());
        test::run(store->ensureFreshToken());
        QCOMPARE(store->token(), QStringLiteral("renewed"));
        // The grace was for the old token, so it has to stop even though the run is still working.
        QTRY_VERIFY_WITH_TIMEOUT(!store->graceRunning(), kWaitBoundMs);
        // If the timer were still going, it would now find no run and sign the user out; the wait
        // gives it the time to do so.
        working = false;
        QTest::qWait(300);
        QVERIFY(store->isAuthed());
        QVERIFY(!store->sessionExpired());
    }

    // Without a token there is no session to lose, so neither a signal nor the expired mark may
    // appear.
    void expiryWhileSignedOutChangesNothing()
    {
        AuthStore store;
        test::run(store.init());
        QSignalSpy spy(&store, &AuthStore::changed);
        store.handleSessionExpired();
        QCOMPARE(spy.count(), 0);
        QVERIFY(!store.sessionExpired());
    }

    // Both probes read the same flag and give the same answer, so only the object tells them
    // apart. Clearing with an older probe must leave the newer one in place; otherwise an owner
    // that lets go late would remove its successor's.
    void probeIdentity()
    {
        AuthStore store;
        bool w = true;
        const RunInFlightProbe mine = probeOf(&w);
        const RunInFlightProbe older = probeOf(&w);
        store.runInFlight = mine;
        store.clearRunInFlight(older);
        QCOMPARE(store.runInFlight, mine);
        store.clearRunInFlight(mine);
        QVERIFY(!store.runInFlight);
    }

    void resolveUserId_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("id");
        QTest::newRow("named") << 200 << QByteArray(R"({"user_id":"u9"})") << QStringLiteral("u9");
        QTest::newRow("absent") << 200 << QByteArray(R"({"username":"x"})") << QString();
        // A number is not turned into "9" but counts as no id.
        QTest::newRow("number") << 200 << QByteArray(R"({"user_id":9})") << QString();
        // A failed request gives an empty id and does not throw.
        QTest::newRow("server error") << 500 << QByteArray(R"({"detail":"boom"})") << QString();
    }
    void resolveUserId()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, id);
        m_box->on("GET", "/api/auth/me", {FakeAnswer::json(status, body)});
        // Signed in with an empty user id, the state in which the id still has to be asked for.
        AuthStore *store = signedIn(QStringLiteral("tok"), QString());
        QSignalSpy spy(store, &AuthStore::changed);
        QCOMPARE(test::run(store->resolveUserId()), id);
        QCOMPARE(store->userId(), id);
        // value_or() lets a missing preference and an empty one both pass when no id was found.
        QCOMPARE(m_prefs->getString(QStringLiteral("qv_user_id")).value_or(QString()), id);
        QCOMPARE(spy.count(), 0);
    }
};

// Runs on a core application without any GUI, so these tests need no display.
QTEST_GUILESS_MAIN(TstAuthStore)
#include "tst_auth_store.moc"
