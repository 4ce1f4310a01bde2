#pragma once
// The session with the appliance: its base address, the bearer token, the two
// hooks of the session store (session expired, token renewal), the framing of a
// request to the appliance, and the rule that the token goes only to the
// appliance's own origin (scheme, host and port of the base address, compared on
// the resolved URL, never by text prefix).
//
// One session is made at start-up and handed to what talks to the appliance; the
// free functions at the end read and change the process's default session, for
// call sites that are not handed one yet.

#include <QByteArray>
#include <QCoroTask>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace qv {

using SessionExpiredHook = std::function<void()>;
using RenewTokenHook = std::function<QCoro::Task<void>()>;

class ApplianceSession {
public:
    // The base address, never ending in "/".
    const QString &base() const { return m_base; }
    // Stores the address without surrounding white space and without trailing "/".
    void setBase(const QString &address);

    const std::optional<QString> &token() const { return m_token; }
    void setToken(std::optional<QString> token) { m_token = std::move(token); }
    // A token is set and not empty.
    bool hasToken() const { return m_token && !m_token->isEmpty(); }

    void setOnSessionExpired(SessionExpiredHook hook) { m_onSessionExpired = std::move(hook); }
    void setOnRenewToken(RenewTokenHook hook) { m_onRenewToken = std::move(hook); }
    // Calls the session-expired hook when one is installed.
    void notifySessionExpired() const;
    // Waits for the renewal hook when one is installed, else completes at once.
    QCoro::Task<void> renewForRun() const;

    // base + path.
    QUrl url(const QString &path) const { return QUrl(m_base + path); }
    // True when the URL has the scheme, host and port of the base address.
    bool isOrigin(const QUrl &url) const;
    // The Authorization header value for a request to url with the given token:
    // none when the token is missing or empty or the URL is of another origin.
    std::optional<QByteArray> authorizationFor(const QUrl &url, const std::optional<QString> &token) const;
    std::optional<QByteArray> authorizationFor(const QUrl &url) const { return authorizationFor(url, m_token); }
    // Sets the Authorization header of the request when authorizationFor allows it.
    void authorize(QNetworkRequest &request, const std::optional<QString> &token) const;
    void authorize(QNetworkRequest &request) const { authorize(request, m_token); }

    // A request to the appliance: base + path, redirects not followed, the JSON
    // content type when `json`, and the bearer token (the session's, or the one
    // given) when set and the address is the appliance's own.
    QNetworkRequest request(const QString &path, bool json = true) const { return request(path, json, m_token); }
    QNetworkRequest request(const QString &path, bool json, const std::optional<QString> &token) const;

    // The token to act on a run with (stop it) that started with `started`: the
    // session's current token when it is the same or names the same user (it
    // may have been renewed during a long run), else the token the run started with.
    std::optional<QString> tokenForRun(const std::optional<QString> &started) const;

private:
    QString m_base;
    std::optional<QString> m_token;
    SessionExpiredHook m_onSessionExpired;
    RenewTokenHook m_onRenewToken;
};

// The user a token names ("sub", else "user_id", else "username" of its claims;
// empty when it names none).
QString tokenUser(const std::optional<QString> &token);

// The id percent-encoded as one path segment ("/" included).
QString pathSegment(const QString &id);

// --- the process's default session, for call sites not handed one ---------

ApplianceSession &applianceSession();

QString backendBase();
void setBackendBase(const QString &address);
std::optional<QString> bearerToken();
void setBearerToken(std::optional<QString> token);
void setOnSessionExpired(SessionExpiredHook hook);
void setOnRenewToken(RenewTokenHook hook);
void notifySessionExpired();
QCoro::Task<void> renewForRun();
bool isApplianceOrigin(const QUrl &url);
QNetworkRequest applianceRequest(const QString &path, bool json = true);

}  // namespace qv
