#pragma once
// The sign-in requests of the session store and their records: sign-in, the
// second step, the signed-in user and the sign-in domains. The records are read
// strictly: a member of the wrong type fails the whole answer.

#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

namespace qv {

struct TokenResponse {
    QString accessToken;
    std::optional<QString> userId;
    std::optional<QString> username;
    std::optional<QString> email;
    std::optional<QString> role;
    static TokenResponse fromJson(const QJsonObject &o);  // throws json::JsonTypeError
};

struct MfaChallenge {
    QString mfaToken;
    bool enrol = false;
    QString username;
    static MfaChallenge fromJson(const QJsonObject &o);  // throws json::JsonTypeError
};

// Exactly one of the two is set.
struct LoginResult {
    std::optional<TokenResponse> token;
    std::optional<MfaChallenge> mfa;
    static LoginResult fromJson(const QJsonObject &o);
};

struct SignInDomain {
    QString id;
    QString name;
    friend bool operator==(const SignInDomain &, const SignInDomain &) = default;
};

namespace signin {

// POST /api/auth/login {"username", "password", "domain" (only when not empty)}.
QCoro::Task<LoginResult> login(QString username, QString password, std::optional<QString> domain);
// POST /api/auth/mfa/verify {"mfa_token", "code"}.
QCoro::Task<TokenResponse> mfaVerify(QString mfaToken, QString code);
// GET /api/auth/me: the answer object.
QCoro::Task<QJsonObject> me();
// GET /api/auth/domains: the object entries of "domains", each value made text.
QCoro::Task<QList<SignInDomain>> listDomains();

}  // namespace signin
}  // namespace qv
