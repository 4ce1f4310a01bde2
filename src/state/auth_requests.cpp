/*
 * Sends the sign-in requests through the shared API client and turns each answer into a typed
 * record. Each request awaits its answer, checks its outer shape and hands it to a fromJson reader
 * or returns it as it is. Failures leave as exceptions through the awaited task, so callers must
 * be ready to catch them. Nothing is stored here; keeping the token is up to the caller.
 */
#include "state/auth_requests.h"

#include "core/api_client.h"
#include "core/json_util.h"

namespace qv {

namespace {

// An empty optional and a value of another type both throw, so the readers below start from a real
// object; the text in `what` only names the request in the message.
QJsonObject objectOf(const std::optional<QJsonValue> &v, const char *what)
{
    if (!v || !v->isObject()) throw json::JsonTypeError(QStringLiteral("%1: the answer is not an object").arg(QLatin1String(what)));
    return v->toObject();
}

}  // namespace

TokenResponse TokenResponse::fromJson(const QJsonObject &o)
{
    TokenResponse t;
    t.accessToken = json::strictStr(o, QStringLiteral("access_token"));
    // The result is dropped: this read and that of "expires_in" below serve only to check the
    // members' types.
    json::strictStr(o, QStringLiteral("token_type"), QStringLiteral("bearer"));
    t.userId = json::strictOptStr(o, QStringLiteral("user_id"));
    t.username = json::strictOptStr(o, QStringLiteral("username"));
    t.email = json::strictOptStr(o, QStringLiteral("email"));
    t.role = json::strictOptStr(o, QStringLiteral("role"));
    json::strictInt(o, QStringLiteral("expires_in"));
    return t;
}

MfaChallenge MfaChallenge::fromJson(const QJsonObject &o)
{
    MfaChallenge c;
    c.mfaToken = json::strictStr(o, QStringLiteral("mfa_token"));
    c.enrol = json::isTrue(o.value(QStringLiteral("enrol")));
    c.username = json::strictStr(o, QStringLiteral("username"));
    json::strictStr(o, QStringLiteral("detail"));
    return c;
}

LoginResult LoginResult::fromJson(const QJsonObject &o)
{
    LoginResult r;
    // The flag is read before any other member, because a challenge carries "mfa_token" where a
    // finished sign-in carries "access_token", and the wrong reader would miss its member.
    if (json::isTrue(o.value(QStringLiteral("mfa_required"))))
        r.mfa = MfaChallenge::fromJson(o);
    else
        r.token = TokenResponse::fromJson(o);
    return r;
}

namespace signin {

// The texts are taken by value because a coroutine outlives the caller's expression; references
// could dangle once it suspends.
QCoro::Task<LoginResult> login(QString username, QString password, std::optional<QString> domain)
{
    QJsonObject body{{QStringLiteral("username"), username}, {QStringLiteral("password"), password}};
    if (domain && !domain->isEmpty()) body.insert(QStringLiteral("domain"), *domain);
    const auto answer = co_await api().post(QStringLiteral("/api/auth/login"), body);
    co_return LoginResult::fromJson(objectOf(answer, "login"));
}

QCoro::Task<TokenResponse> mfaVerify(QString mfaToken, QString code)
{
    const QJsonObject body{{QStringLiteral("mfa_token"), mfaToken}, {QStringLiteral("code"), code}};
    const auto answer = co_await api().post(QStringLiteral("/api/auth/mfa/verify"), body);
    co_return TokenResponse::fromJson(objectOf(answer, "mfa"));
}

QCoro::Task<QJsonObject> me()
{
    const auto answer = co_await api().get(QStringLiteral("/api/auth/me"));
    co_return objectOf(answer, "me");
}

QCoro::Task<QList<SignInDomain>> listDomains()
{
    const auto answer = co_await api().get(QStringLiteral("/api/auth/domains"));
    // A malformed outer shape fails the whole request, while a single entry that is not an object
    // is skipped below.
    if (!answer || !answer->isObject() || !answer->toObject().value(QStringLiteral("domains")).isArray())
        throw json::JsonFormatError(QStringLiteral("the answer is not a list of sign-in domains"));
    QList<SignInDomain> out;
    for (const QJsonValue &e : answer->toObject().value(QStringLiteral("domains")).toArray()) {
        if (!e.isObject()) continue;
        const QJsonObject d = e.toObject();
        // A missing member is passed on as null, so textForm does not meet an undefined value.
        out.append({json::textForm(d.value(QStringLiteral("id")).isUndefined() ? QJsonValue() : d.value(QStringLiteral("id"))),
                    json::textForm(d.value(QStringLiteral("name")).isUndefined() ? QJsonValue() : d.value(QStringLiteral("name")))});
    }
    co_return out;
}

}  // namespace signin
}  // namespace qv
