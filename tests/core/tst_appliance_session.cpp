// A session handed in: a client on its own session talks to its own appliance
// with its own token and hooks, whatever the process's default session holds, and
// the token never leaves the session's origin.

#include "core/api_client.h"
#include "core/appliance_session.h"
#include "support/kept_body.h"
#include "support/coro_test.h"
#include "support/fake_appliance.h"

#include <QTest>

using namespace qv;
using namespace qv::test;

// Two appliances run side by side: the process's default session points at one, a session local to
// the test at the other. Each appliance's request log then shows which session a call went through
// and which token it carried.
class TstApplianceSession : public QObject {
    Q_OBJECT

    FakeAppliance *m_own = nullptr;
    FakeAppliance *m_default = nullptr;
    // Counts expiries on the default session; it must stay 0 when the test's own session expires.
    int m_defaultExpired = 0;

private Q_SLOTS:
    void init()
    {
        m_own = new FakeAppliance(this);
        m_default = new FakeAppliance(this);
        // Both must be listening before their addresses are used, here and in the tests.
        QVERIFY(m_own->start() && m_default->start());
        pointClientAt(*m_default, &m_defaultExpired);
    }
    void cleanup()
    {
        resetClient();
        delete m_own;
        delete m_default;
    }

    void ownSessionOwnAppliance()
    {
        ApplianceSession session;
        // The slash and blank added here must be dropped by the session; otherwise the path would
        // be "/ /api/auth/me" and miss the scripted route.
        session.setBase(m_own->baseUrl() + QStringLiteral("/ "));
        session.setToken(QStringLiteral("own-tok"));
        int expired = 0;
        session.setOnSessionExpired([&expired] { ++expired; });
        ApiClient client(session);
        // The answers are used in order: the first me() gets the user, the second the 401 that
        // fires the expiry hook.
        m_own->on("GET", "/api/auth/me", {FakeAnswer::json(200, R"({"username":"u"})"), FakeAnswer::json(401, "{}")});

        QCOMPARE(test::run(client.me()).value(QStringLiteral("username")).toString(), QStringLiteral("u"));
        QVERIFY(failureOf(client.me()));
        QCOMPARE(expired, 1);
        QCOMPARE(m_defaultExpired, 0);
        QCOMPARE(m_own->requests().size(), 2);
        QCOMPARE(m_own->requests().first().authorization(), QByteArray("Bearer own-tok"));
        QVERIFY(m_default->requests().isEmpty());
        // The default session keeps the address and token that init() gave it, although another
        // session was set up and used meanwhile.
        QCOMPARE(backendBase(), m_default->baseUrl());
        QCOMPARE(bearerToken(), std::optional<QString>(QStringLiteral("tok-1")));
    }

    // The token goes only where the session's base address points, also for a
    // path that turns the address into another host's.
    void tokenStaysAtItsOrigin_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("sent");
        QTest::newRow("own path") << "/agent/runs" << true;
        QTest::newRow("user info trick") << "@evil.host/x" << false;
        QTest::newRow("port trick") << "1/x" << false;
    }
    void tokenStaysAtItsOrigin()
    {
        QFETCH(QString, path);
        QFETCH(bool, sent);
        ApplianceSession session;
        session.setBase(QStringLiteral("http://box:800"));
        session.setToken(QStringLiteral("t"));
        const QNetworkRequest request = session.request(path);
        // The request is built in every row; for a foreign origin only the Authorization header is
        // left out, while the content type and redirect policy checked below stay the same.
        QCOMPARE(request.hasRawHeader("Authorization"), sent);
        QCOMPARE(request.header(QNetworkRequest::ContentTypeHeader).toByteArray(), QByteArray("application/json"));
        // With the manual policy Qt does not follow a redirect by itself, so an answer cannot send
        // this request and its headers on to another address.
        QCOMPARE(request.attribute(QNetworkRequest::RedirectPolicyAttribute).toInt(), int(QNetworkRequest::ManualRedirectPolicy));
        QCOMPARE(session.authorizationFor(QUrl(QStringLiteral("http://box:800/x")), QString()), std::nullopt);
    }

    // A bare path is resolved against the session's base, while a full address is fetched as
    // given.
    void downloadsOnTheSession()
    {
        ApplianceSession session;
        session.setBase(m_own->baseUrl());
        session.setToken(QStringLiteral("own-tok"));
        m_own->on("GET", "/f", {FakeAnswer::text(200, "bytes")});
        m_default->on("GET", "/g", {FakeAnswer::text(200, "other")});
        QCOMPARE(test::bodyBytes(test::run(fetchBytesStatus(session, QStringLiteral("/f"))).file), std::optional<QByteArray>("bytes"));
        QCOMPARE(m_own->requests().first().authorization(), QByteArray("Bearer own-tok"));
        // Another appliance's address gets no token of this session.
        QCOMPARE(test::run(fetchBytesStatus(session, m_default->baseUrl() + QStringLiteral("/g"))).status, 200);
        // The download itself succeeded with 200, so the token is withheld without the request
        // being refused.
        QVERIFY(m_default->requests().first().authorization().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TstApplianceSession)
#include "tst_appliance_session.moc"
