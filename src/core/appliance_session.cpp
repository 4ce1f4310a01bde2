/*
 * Builds requests to one appliance and decides which of them carry the bearer token. request()
 * joins the base address and a path, then authorize() asks authorizationFor(), which gives a
 * header value only if isOrigin() accepts the resolved URL, so setBase() has to come before any
 * request. The base, the token and the two hooks are the session's whole state. The free functions
 * at the end forward to a single process-wide session, so a change made through one is seen by the
 * others.
 */
#include "core/appliance_session.h"

#include "core/json_util.h"

#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>

namespace qv {

namespace {

// For other schemes -1 is used on both sides of isOrigin's comparison, so two addresses that name
// no port still compare equal.
int defaultPort(const QString &scheme)
{
    if (scheme == QLatin1String("https")) return 443;
    if (scheme == QLatin1String("http")) return 80;
    return -1;
}

}  // namespace

void ApplianceSession::setBase(const QString &address)
{
    QString a = address.trimmed();
    while (a.endsWith(QLatin1Char('/'))) a.chop(1);
    m_base = a;
}

void ApplianceSession::notifySessionExpired() const
{
    // A copy: the hook may replace itself.
    const SessionExpiredHook hook = m_onSessionExpired;
    if (hook) hook();
}

QCoro::Task<void> ApplianceSession::renewForRun() const
{
    // The copy lives in the coroutine frame until the awaited task ends, so installing another
    // hook meanwhile does not destroy the callable that is still running.
    const RenewTokenHook hook = m_onRenewToken;
    if (hook) co_await hook();
}

bool ApplianceSession::isOrigin(const QUrl &url) const
{
    const QUrl base(m_base);
    // A relative URL has no host and is refused here, before any comparison with the base.
    if (!url.isValid() || !base.isValid() || url.host().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    if (scheme != base.scheme().toLower()) return false;
    if (url.host().toLower() != base.host().toLower()) return false;
    return url.port(defaultPort(scheme)) == base.port(defaultPort(scheme));
}

std::optional<QByteArray> ApplianceSession::authorizationFor(const QUrl &url, const std::optional<QString> &token) const
{
    if (!token || token->isEmpty() || !isOrigin(url)) return std::nullopt;
    return QByteArrayLiteral("Bearer ") + token->toUtf8();
}

void ApplianceSession::authorize(QNetworkRequest &request, const std::optional<QString> &token) const
{
    if (const auto value = authorizationFor(request.url(), token))
        request.setRawHeader(QByteArrayLiteral("Authorization"), *value);
}

QNetworkRequest ApplianceSession::request(const QString &path, bool json, const std::optional<QString> &token) const
{
    QNetworkRequest request(url(path));
    if (json) request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    authorize(request, token);
    // A redirect comes back to the caller as an answer, so the origin check made above covers the
    // one address this request goes to.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    return request;
}

std::optional<QString> ApplianceSession::tokenForRun(const std::optional<QString> &started) const
{
    const std::optional<QString> &current = m_token;
    if (!started) return current;
    // Two tokens that name no user do not match by user, hence the emptiness test. If a run
    // started with a token of user 7, a renewed token of user 7 is returned, but after a login as
    // user 8 the run keeps its own.
    if (current && !current->isEmpty()
        && (*current == *started || (!tokenUser(current).isEmpty() && tokenUser(current) == tokenUser(started))))
        return current;
    return started;
}

QString tokenUser(const std::optional<QString> &token)
{
    if (!token) return {};
    const QStringList parts = token->split(QLatin1Char('.'));
    if (parts.size() < 2) return {};
    // Plain fromBase64 skips invalid characters and needs no padding; a damaged part then shows up
    // as claims that fail to parse.
    const QByteArray claims = QByteArray::fromBase64(parts.at(1).toLatin1(), QByteArray::Base64UrlEncoding);
    const auto parsed = json::parseAny(claims);
    if (!parsed || !parsed->isObject()) return {};
    const QJsonObject o = parsed->toObject();
    for (const char *key : {"sub", "user_id", "username"}) {
        const QString v = json::textForm(o.value(QLatin1String(key)));
        if (!v.isEmpty()) return v;
    }
    return {};
}

// "a/b c" becomes "a%2Fb%20c", so an id cannot add path levels; the encoded result is plain ASCII.
QString pathSegment(const QString &id) { return QString::fromLatin1(QUrl::toPercentEncoding(id)); }

// --- the process's default session -----------------------------------------

ApplianceSession &applianceSession()
{
    // Made on the first call and kept until the process ends, so the returned reference may be
    // held.
    static ApplianceSession session;
    return session;
}

QString backendBase() { return applianceSession().base(); }
void setBackendBase(const QString &address) { applianceSession().setBase(address); }
std::optional<QString> bearerToken() { return applianceSession().token(); }
void setBearerToken(std::optional<QString> token) { applianceSession().setToken(std::move(token)); }
void setOnSessionExpired(SessionExpiredHook hook) { applianceSession().setOnSessionExpired(std::move(hook)); }
void setOnRenewToken(RenewTokenHook hook) { applianceSession().setOnRenewToken(std::move(hook)); }
void notifySessionExpired() { applianceSession().notifySessionExpired(); }
QCoro::Task<void> renewForRun() { return applianceSession().renewForRun(); }
bool isApplianceOrigin(const QUrl &url) { return applianceSession().isOrigin(url); }
QNetworkRequest applianceRequest(const QString &path, bool json) { return applianceSession().request(path, json); }

}  // namespace qv
