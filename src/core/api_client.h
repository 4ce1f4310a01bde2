#pragma once
// The client of the appliance's HTTP API: the process-wide base address and
// bearer token with the session store's two hooks, the shared request frame
// (headers, the four verbs, the one error path), the token renewal, the byte
// download and the two multipart uploads (the texts of answers: core/api_text.h).
//
// Failures: an answer with an error status raises ApiException; no answer at all
// raises NetworkFailure; a success body that is not JSON raises
// json::JsonFormatError and one of the wrong shape json::JsonTypeError.

#include "core/api_text.h"
#include "core/json_util.h"
#include "core/models.h"
#include "core/ride_out_policy.h"

#include <QByteArray>
#include <QCoroTask>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <exception>
#include <functional>
#include <optional>
#include <string>

class QNetworkAccessManager;
class QHttpMultiPart;

namespace qv {

// --- process-wide settings -------------------------------------------------

// The appliance's base address, never ending in "/".
QString backendBase();
// Stores the address without surrounding white space and without trailing "/".
void setBackendBase(const QString &address);

// The session token, or none.
std::optional<QString> bearerToken();
void setBearerToken(std::optional<QString> token);

using SessionExpiredHook = std::function<void()>;
using RenewTokenHook = std::function<QCoro::Task<void>()>;
void setOnSessionExpired(SessionExpiredHook hook);
void setOnRenewToken(RenewTokenHook hook);
// Calls the session-expired hook when one is installed.
void notifySessionExpired();
// Waits for the renewal hook when one is installed, else completes at once.
QCoro::Task<void> renewForRun();

// True when the URL has the scheme, host and port of the appliance's address.
bool isApplianceOrigin(const QUrl &url);
// The id percent-encoded as one path segment ("/" included).
QString pathSegment(const QString &id);

// --- failures --------------------------------------------------------------

// An appliance answer with an error status (never 0).
class ApiException : public std::exception {
public:
    ApiException(int status, QString message);
    int status() const { return m_status; }
    QString message() const { return m_message; }
    // "ApiException(" + status + "): " + message
    QString text() const;
    const char *what() const noexcept override { return m_what.c_str(); }

private:
    int m_status;
    QString m_message;
    std::string m_what;
};

// No answer came: refused, unreachable, dropped, timed out or aborted.
class NetworkFailure : public std::exception {
public:
    NetworkFailure(QNetworkReply::NetworkError error, QString message, bool timedOut = false);
    QNetworkReply::NetworkError error() const { return m_error; }
    bool timedOut() const { return m_timedOut; }
    QString message() const { return m_message; }
    // The appliance could not be reached or the connection broke (as opposed to
    // a failure of the protocol, TLS or an abort by the client itself).
    bool isSocketFailure() const;
    const char *what() const noexcept override { return m_what.c_str(); }

private:
    QNetworkReply::NetworkError m_error;
    QString m_message;
    bool m_timedOut;
    std::string m_what;
};

// --- the raw exchange (shared with the run stream and the error reporter) ---

struct HttpAnswer {
    int status = 0;
    QByteArray body;
    QList<QNetworkReply::RawHeaderPair> headers;
    QUrl url;
    // The value of a header (case-insensitive name), or none.
    std::optional<QByteArray> header(const QByteArray &name) const;
    // The body decoded in the charset that the Content-Type names (UTF-8 by default).
    QString text() const;
};

// The manager of plain requests: redirects are not followed, no transfer time-out.
QNetworkAccessManager *sharedNetwork();
// A manager set up the same way, owned by the caller (the run stream has its own).
QNetworkAccessManager *newNetwork(QObject *parent);

// A request to the appliance: backendBase + path, with the JSON content type when
// `json` and the bearer token when set.
QNetworkRequest applianceRequest(const QString &path, bool json = true);

// Sends one request and waits for the whole answer. An answer with any status is
// returned; no answer raises NetworkFailure. limitMs > 0 aborts the exchange after
// that time (raised as a NetworkFailure with timedOut()).
QCoro::Task<HttpAnswer> exchange(QNetworkAccessManager *network, QByteArray verb, QNetworkRequest request,
                                 std::optional<QByteArray> body, qint64 limitMs = 0);
// The same for a request that must reach the appliance at most once per call
// (a round post): the network layer would otherwise send it again by itself when
// the connection closes before the answer. That close is raised as a
// NetworkFailure like any missing answer, for the caller's own retry policy.
QCoro::Task<HttpAnswer> exchangeOnce(QNetworkAccessManager *network, QByteArray verb, QNetworkRequest request,
                                     QByteArray body);
QCoro::Task<HttpAnswer> exchangeMultipart(QNetworkAccessManager *network, QNetworkRequest request,
                                          QHttpMultiPart *parts);

// Process-wide limits, changeable by tests.
struct RequestLimits {
    qint64 refreshMs = 15'000;
    qint64 fetchBytesMs = 120'000;
};
RequestLimits &requestLimits();

struct BytesStatus {
    std::optional<QByteArray> bytes;  // the body when the status is 200
    int status = 0;                   // 0: no usable answer
};

// Downloads an appliance path or a full URL; never raises. The token goes only to
// the appliance's own origin.
QCoro::Task<BytesStatus> fetchBytesStatus(QString urlOrPath);

// --- endpoint records --------------------------------------------------------

struct SignInDomain {
    QString id;
    QString name;
};

struct ScheduledOutcome {
    std::optional<QString> refused;   // the appliance's message for a conflict
    std::optional<QJsonObject> task;  // the answer object when accepted
};

struct RunsPoll {
    std::optional<QString> retryAfter;
    std::optional<QJsonArray> runs;
    int status = 0;  // 0: no usable answer
};

struct ResumeOutcome {
    std::optional<QJsonObject> body;
    std::optional<QString> retryAfter;
    int status = 0;  // 0: no answer
};

struct AccountChanges {
    std::optional<QString> currentPassword;
    std::optional<QString> email;
    std::optional<QString> newPassword;
};

// Whether a model entry of GET /models is offered.
bool modelIsOffered(const QJsonObject &model);

// --- the client ----------------------------------------------------------------

class ApiClient {
public:
    // Token renewal: POST /api/auth/refresh, 15 s limit, its own error texts.
    QCoro::Task<QString> refresh(QString token);
    QCoro::Task<QJsonObject> uploadFile(QString filePath, QString conversationId);
    QCoro::Task<QString> transcribeBytes(QByteArray wav, std::optional<QString> language);

    // Sign-in and account. A 401 to login does not start the session-expiry path.
    QCoro::Task<LoginResult> login(QString username, QString password, std::optional<QString> domain);
    QCoro::Task<TokenResponse> mfaVerify(QString mfaToken, QString code);
    QCoro::Task<QList<SignInDomain>> listDomains();
    QCoro::Task<QJsonObject> me();
    QCoro::Task<QJsonObject> updateMe(AccountChanges changes);

    // User administration.
    QCoro::Task<QList<AdminUser>> listUsers();
    QCoro::Task<void> createUser(QString username, QString email, QString password, QString role);
    QCoro::Task<void> deleteUser(QString id);
    QCoro::Task<void> resetUserPassword(QString id, QString newPassword);
    QCoro::Task<void> setUserLock(QString id, bool locked);
    QCoro::Task<void> setUserRole(QString id, QString role);

    // Scheduled tasks.
    QCoro::Task<QJsonObject> listScheduled();
    QCoro::Task<ScheduledOutcome> createScheduled(QJsonObject task);
    QCoro::Task<ScheduledOutcome> updateScheduled(QString id, QJsonObject changes);
    QCoro::Task<void> deleteScheduled(QString id);
    // None when accepted; the appliance's message for a 409.
    QCoro::Task<std::optional<QString>> runScheduledNow(QString id);

    // Calendar.
    QCoro::Task<QList<QJsonObject>> listEvents();
    QCoro::Task<QJsonObject> createEvent(QJsonObject event);
    QCoro::Task<QJsonObject> updateEvent(QString id, QJsonObject changes);
    QCoro::Task<void> deleteEvent(QString id);

    // Always-allow rules kept by the appliance.
    QCoro::Task<QList<QJsonObject>> listAutoAllowances();
    QCoro::Task<void> removeAutoAllowance(QString id);

    // Governance, resources and mentor: these swallow every failure.
    QCoro::Task<QJsonObject> myFeatures();
    QCoro::Task<void> reportUsb(QJsonObject report);
    QCoro::Task<void> reportEndpoint(QJsonObject report);
    QCoro::Task<QList<QJsonObject>> myResources();
    QCoro::Task<QJsonObject> mentorStatus();

    // Artifacts and conversations.
    QCoro::Task<void> deleteArtifact(QString sessionId, QString name);
    QCoro::Task<void> deleteConversation(QString id);  // swallows

    // Health and models.
    QCoro::Task<QJsonObject> health();
    QCoro::Task<QList<QJsonObject>> listModels();
    QCoro::Task<std::optional<QJsonObject>> modelActivity();  // swallows: none

    // Agent runs.
    QCoro::Task<std::optional<QJsonArray>> listRuns();  // swallows: none
    QCoro::Task<RunsPoll> pollRuns();
    QCoro::Task<std::optional<QJsonObject>> runSteps(QString runId);  // swallows: none
    // The parsed body of a 200 answer, for the model-wait reader; else none.
    QCoro::Task<std::optional<QJsonValue>> modelWait(QString runId);
    QCoro::Task<ResumeOutcome> resumeRun(QString runId, QJsonObject body);
    QCoro::Task<void> stopRun(QString runId);                                    // swallows
    QCoro::Task<void> ackTurn(QString conversationId, QString assistantTurnId);  // swallows
    QCoro::Task<QJsonObject> boxPubkey();

    // Round posts through the retrying post: the next payload, or RunParked,
    // ApplianceAway, ApiException, or a type or format failure.
    QCoro::Task<FinalPayload> toolResult(QString requestId, json::OrderedObject results, QString approvalMode,
                                         QList<QJsonObject> toolSchemas, QJsonObject context,
                                         std::optional<QString> model, bool supervisorMode);
    QCoro::Task<FinalPayload> approve(QString approvalId, QJsonObject approvals, QJsonArray always,
                                      QString approvalMode, QList<QJsonObject> toolSchemas, QJsonObject context,
                                      std::optional<QString> model, bool supervisorMode);
    QCoro::Task<FinalPayload> answer(PendingQuestion question, QString approvalMode, QStringList choice,
                                     QList<QJsonObject> toolSchemas, QJsonObject context,
                                     std::optional<QString> model, std::optional<QString> other,
                                     bool supervisorMode);
    // The retrying POST behind the round posts.
    QCoro::Task<FinalPayload> resumeRound(QString path, QByteArray body);

    // Raises the ApiException for an answer with an error status (the 401 path
    // included). Public for the round posts and the stream.
    [[noreturn]] static void fail(const HttpAnswer &answer);

    // The headers of a plain request at this moment.
    static QList<QPair<QByteArray, QByteArray>> headers();
    static QUrl u(const QString &path);

    // The four verbs under every endpoint method: the parsed JSON of the answer,
    // or none for an empty body.
    QCoro::Task<std::optional<QJsonValue>> get(QString path);
    QCoro::Task<std::optional<QJsonValue>> post(QString path, std::optional<QJsonObject> body);
    QCoro::Task<std::optional<QJsonValue>> postOrdered(QString path, json::OrderedObject body);
    QCoro::Task<std::optional<QJsonValue>> patch(QString path, QJsonObject body);
    QCoro::Task<std::optional<QJsonValue>> del(QString path);

private:
    QCoro::Task<std::optional<QJsonValue>> send(QByteArray verb, QString path, std::optional<QByteArray> body);
};

// The one client of the process.
ApiClient &api();

}  // namespace qv
