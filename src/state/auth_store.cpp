/*
 * Holds the signed-in session and keeps three places in step: the members, the API client's
 * address and token, and the saved copies. At start readSaved sets the account and hooks, then
 * restoreSession adds the token; later establish, renew and logout change it. The coroutines can
 * be overtaken while they wait, so they hold a QPointer to the store and check it, and where
 * needed the token, before touching members again. A refused token arrives at
 * handleSessionExpired, which signs out or first waits for a working run.
 */
#include "state/auth_store.h"

#include "core/api_client.h"
#include "core/detach.h"
#include "platform/clock.h"
#include "state/credential_store.h"
#include "state/preference_store.h"

#include <QCoroSignal>
#include <QPointer>
#include <QTimer>

namespace qv {

namespace {

// These names are the keys of values already saved by users; after renaming one, readSaved would
// find nothing and fall back to its default.
const QString kUserId = QStringLiteral("qv_user_id");
const QString kUsername = QStringLiteral("qv_username");
const QString kRole = QStringLiteral("qv_role");
const QString kEmail = QStringLiteral("qv_email");
const QString kBackend = QStringLiteral("qv_backend");
const QString kDomain = QStringLiteral("qv_domain");
// Older versions kept the token here in the clear; it is moved to the credential store.
const QString kLegacyTokenPreference = QStringLiteral("qv_token");

constexpr qint64 kRenewWhenLeftMs = 7'200'000;
constexpr qint64 kGraceWhenLeftMs = 120'000;
constexpr int kGraceTickMs = 250;

// A static inside a function is built at first use, so a hook may be set before any store exists,
// and it outlives each store.
std::function<void()> &sessionBeganHook()
{
    static std::function<void()> hook;
    return hook;
}

void sessionBegan()
{
    // Calling an empty std::function throws, hence the test.
    if (sessionBeganHook()) sessionBeganHook()();
}

// The renewal hook; a free coroutine, so nothing it needs lives in the hook's closure.
QCoro::Task<void> renewThrough(QPointer<AuthStore> store)
{
    if (store) co_await store->ensureFreshToken();
}

}  // namespace

AuthStore::AuthStore(QObject *parent) : QObject(parent) {}

AuthStore::~AuthStore()
{
    // Empties the two hooks that readSaved installed; the session-began hook is not tied to a
    // store and stays.
    setOnSessionExpired({});
    setOnRenewToken({});
}

void AuthStore::setOnSessionBegan(std::function<void()> hook) { sessionBeganHook() = std::move(hook); }

bool AuthStore::isAdmin() const
{
    return m_role == QLatin1String("admin") || m_role == QLatin1String("super_admin");
}

void AuthStore::clearRunInFlight(const RunInFlightProbe &probe)
{
    // Compares the shared pointers and not what they answer, so a page closing late cannot remove
    // the probe a newer page has set.
    if (runInFlight && runInFlight == probe) runInFlight.reset();
}

QCoro::Task<void> AuthStore::init()
{
    readSaved();
    co_await restoreSession();
}

void AuthStore::loadSaved()
{
    readSaved();
    Q_EMIT changed();
}

// Shared by init and loadSaved and emits nothing itself, which is how init gets by with one
// notification. The hooks capture a QPointer, so a call after the store is gone does nothing.
void AuthStore::readSaved()
{
    QPointer<AuthStore> self(this);
    PreferenceStore &p = preferences();
    m_userId = p.getString(kUserId).value_or(QString());
    m_username = p.getString(kUsername).value_or(QString());
    m_role = p.getString(kRole).value_or(QStringLiteral("user"));
    m_email = p.getString(kEmail).value_or(QString());
    m_backend = p.getString(kBackend).value_or(kDefaultBackend);
    m_domain = p.getString(kDomain).value_or(QString());
    setBackendBase(m_backend);
    setOnSessionExpired([self] {
        if (self) self->handleSessionExpired();
    });
    setOnRenewToken([self] { return renewThrough(self); });
}

QCoro::Task<void> AuthStore::restoreSession()
{
    QPointer<AuthStore> self(this);
    PreferenceStore &p = preferences();
    std::optional<QString> token = co_await credentials().read(kTokenSecret);
    if (!self) co_return;
    if (const auto legacy = p.getString(kLegacyTokenPreference)) {
        // A token in the credential store wins over the old preference. The preference is removed
        // only after the write has been awaited, so the token is not dropped from one place before
        // it was handed to the other.
        if (!token && !legacy->isEmpty() && !isAuthed()) {
            token = *legacy;
            co_await credentials().write(kTokenSecret, *legacy);
            if (!self) co_return;
        }
        p.remove(kLegacyTokenPreference);
    }
    // Signed in while the credential store answered: that session stands.
    if (isAuthed()) co_return;
    m_token = token;
    setBearerToken(m_token);
    if (isAuthed()) sessionBegan();
    Q_EMIT changed();
}

QCoro::Task<std::optional<MfaChallenge>> AuthStore::login(QString backend, QString username, QString password,
                                                           std::optional<QString> domain)
{
    QPointer<AuthStore> self(this);
    // The address must be set before the request, which goes to the API client's current base.
    co_await setBackend(backend);
    const LoginResult result = co_await api().login(username, password, domain);
    if (!self) co_return std::nullopt;
    if (result.mfa) co_return result.mfa;
    co_await establish(result.token.value_or(TokenResponse{}), username, domain);
    co_return std::nullopt;
}

QCoro::Task<void> AuthStore::completeSecondStep(MfaChallenge challenge, QString code, std::optional<QString> domain)
{
    QPointer<AuthStore> self(this);
    const TokenResponse response = co_await api().mfaVerify(challenge.mfaToken, code);
    if (!self) co_return;
    co_await establish(response, challenge.username, domain);
}

// Memory and API client get the new session before the first wait, so a restoreSession still under
// way sees isAuthed() and stands back. The saved account follows once the token write has been
// awaited, and changed() comes last, when everything agrees.
QCoro::Task<void> AuthStore::establish(TokenResponse response, QString typedUsername, std::optional<QString> domain)
{
    QPointer<AuthStore> self(this);
    m_token = response.accessToken;
    m_userId = response.userId.value_or(QString());
    m_username = response.username.value_or(typedUsername);
    m_role = response.role.value_or(QStringLiteral("user"));
    m_email = response.email.value_or(QString());
    m_domain = domain.value_or(QString());
    setBearerToken(m_token);
    sessionBegan();
    const QString token = *m_token;
    co_await credentials().write(kTokenSecret, token);
    if (!self) co_return;
    PreferenceStore &p = preferences();
    p.remove(kLegacyTokenPreference);
    p.setString(kUserId, m_userId);
    p.setString(kUsername, m_username);
    p.setString(kRole, m_role);
    p.setString(kEmail, m_email);
    p.setString(kDomain, m_domain);
    m_sessionExpired = false;
    Q_EMIT changed();
}

// QCoro tasks start at once and nothing is awaited here, so the change is complete when the call
// returns; the same holds for setEmail.
QCoro::Task<void> AuthStore::setBackend(QString url)
{
    m_backend = url.trimmed();
    setBackendBase(m_backend);
    preferences().setString(kBackend, m_backend);
    Q_EMIT changed();
    co_return;
}

QCoro::Task<void> AuthStore::setEmail(QString email)
{
    m_email = email;
    preferences().setString(kEmail, email);
    Q_EMIT changed();
    co_return;
}

QCoro::Task<void> AuthStore::logout()
{
    QPointer<AuthStore> self(this);
    Q_EMIT signingOut();
    // A slot connected to signingOut() may delete the store.
    if (!self) co_return;
    stopGrace();
    // Forgotten before the wait below, so isAuthed() is false at once. Only the user id is dropped
    // from the saved account; name, role, email, address and domain stay for the next sign-in.
    m_token.reset();
    m_userId.clear();
    setBearerToken(std::nullopt);
    co_await credentials().remove(kTokenSecret);
    if (!self) co_return;
    preferences().remove(kLegacyTokenPreference);
    preferences().remove(kUserId);
    Q_EMIT changed();
}

QCoro::Task<void> AuthStore::ensureFreshToken()
{
    QPointer<AuthStore> self(this);
    // Callers arriving during a renewal wait for it instead of sending a second one; the loop
    // checks again after each signal in case another renewal has begun.
    if (m_renewing) {
        while (self && m_renewing) co_await qCoro(this, &AuthStore::renewalDone);
        co_return;
    }
    m_renewing = true;
    try {
        co_await renew();
    } catch (...) {
        // A refused or failed renewal leaves the old token; the next 401 takes over.
    }
    if (!self) co_return;
    // Reached after a failure too, since the catch swallows it; otherwise later callers would wait
    // forever.
    m_renewing = false;
    Q_EMIT renewalDone();
}

QCoro::Task<void> AuthStore::renew()
{
    QPointer<AuthStore> self(this);
    if (!isAuthed()) co_return;
    const QString sent = *m_token;
    const qint64 exp = tokenExpMs(sent);
    const qint64 now = clock().wallMs();
    // With 1 hour left (3,600,000 ms) the token is renewed, with 3 hours (10,800,000 ms) not. An
    // expired token, or an expiry of 0, fails the first half.
    if (!(now < exp && exp - now < kRenewWhenLeftMs)) co_return;
    const QString fresh = co_await api().refresh(sent);
    // A sign-out or a new sign-in during the request wins: the fresh token is used only if the one
    // sent is still current.
    if (!self || !m_token || *m_token != sent || fresh.isEmpty()) co_return;
    m_token = fresh;
    setBearerToken(m_token);
    co_await credentials().write(kTokenSecret, fresh);
}

QCoro::Task<QString> AuthStore::resolveUserId()
{
    QPointer<AuthStore> self(this);
    if (!m_userId.isEmpty()) co_return m_userId;
    if (!isAuthed()) co_return QString();
    try {
        const QJsonObject me = co_await api().me();
        if (!self) co_return QString();
        const QJsonValue id = me.value(QStringLiteral("user_id"));
        // An id of another type, such as the number 42, counts as unknown. A usable id is saved
        // below, so later calls need no request.
        if (!id.isUndefined() && !id.isString()) co_return QString();
        const QString text = id.toString();
        if (text.isEmpty()) co_return QString();
        m_userId = text;
        preferences().setString(kUserId, text);
        co_return text;
    } catch (...) {
        co_return QString();
    }
}

bool AuthStore::graceRunning() const { return m_grace != nullptr; }

void AuthStore::stopGrace()
{
    if (!m_grace) return;
    m_grace->stop();
    // graceTick calls this from the timer's own signal, where deleting the sender directly would
    // be unsafe; deleteLater waits for the event loop.
    m_grace->deleteLater();
    m_grace = nullptr;
    m_graceToken.reset();
}

void AuthStore::handleSessionExpired()
{
    // Further refusals while the timer runs are ignored, so there is one grace period at a time.
    if (!isAuthed() || m_grace) return;
    const QString token = *m_token;
    const qint64 exp = tokenExpMs(token);
    const qint64 now = clock().wallMs();
    // The difference is negative once the token has expired, so 30 seconds past expiry qualifies
    // just as 1 minute left does. With 10 minutes left (600,000 ms) the refusal has another cause
    // than expiry, and the sign-out follows at once.
    if (exp > 0 && exp - now < kGraceWhenLeftMs && runInFlight && *runInFlight && (*runInFlight)()) {
        m_graceToken = token;
        m_grace = new QTimer(this);
        m_grace->setInterval(kGraceTickMs);
        connect(m_grace, &QTimer::timeout, this, &AuthStore::graceTick);
        m_grace->start();
        return;
    }
    signOutExpired();
}

void AuthStore::graceTick()
{
    // A replaced token ends the wait without a sign-out. This is tested before the run, so a run
    // that ends just after a renewal does not sign the user out.
    if (m_token != m_graceToken) {
        stopGrace();
        return;
    }
    if (!runInFlight || !*runInFlight || !(*runInFlight)()) {
        stopGrace();
        signOutExpired();
    }
}

void AuthStore::signOutExpired()
{
    if (!isAuthed()) return;
    // Set before logout(), which leaves the flag alone, so it is already true when changed() is
    // emitted.
    m_sessionExpired = true;
    detach(logout(), QStringLiteral("sign-out after the session expired"));
}

}  // namespace qv
