#pragma once
// The client of the appliance's HTTP API: the endpoint calls and their records,
// the four verbs with the one error path, the token renewal, the byte download
// and the two multipart uploads. The session (base address, token, request
// framing, origin rule) is core/appliance_session.h, the raw exchange
// core/http_exchange.h, the texts of answers core/api_text.h.
//
// Failures: an answer with an error status raises ApiException; no answer at all
// raises NetworkFailure; a success body that is not JSON raises
// json::JsonFormatError and one of the wrong shape json::JsonTypeError; a file
// to upload that cannot be opened raises FileUnreadable.

#include "core/api_text.h"
#include "core/appliance_session.h"
#include "core/http_exchange.h"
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
#include <QTemporaryFile>
#include <QUrl>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

class QNetworkAccessManager;
class QHttpMultiPart;

namespace qv {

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

// A file on this machine that an upload was to send could not be opened.
class FileUnreadable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Process-wide limits, changeable by tests.
struct RequestLimits {
    qint64 refreshMs = 15'000;
    qint64 fetchBytesMs = 120'000;
    // The largest download (an update, an artifact, a saved document).
    qint64 downloadBytes = qint64(512) * 1024 * 1024;
    // Where downloads are kept while they are used (empty: the system's temporary folder).
    QString downloadFolder;
    // The largest answer to an API call, which is read whole into memory.
    qint64 answerBytes = qint64(256) * 1024 * 1024;
};
RequestLimits &requestLimits();

struct BytesStatus {
    // The body when the status is 200: a private temporary file, open at its start,
    // removed when the last holder lets it go.
    std::shared_ptr<QTemporaryFile> file;
    int status = 0;                   // 0: no usable answer
    bool tooLarge = false;            // the body passed requestLimits().downloadBytes
};

// Downloads an appliance path or a full URL; never raises. The token goes only to
// the appliance's own origin. The default session's, or the given one.
QCoro::Task<BytesStatus> fetchBytesStatus(QString urlOrPath);
QCoro::Task<BytesStatus> fetchBytesStatus(const ApplianceSession &session, QString urlOrPath);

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
    // Talks to the appliance of the session, through the network manager given
    // (none: the shared manager of plain requests).
    explicit ApiClient(ApplianceSession &session = applianceSession(), QNetworkAccessManager *network = nullptr);

    ApplianceSession &session() const { return *m_session; }
    QNetworkAccessManager *network() const;

    // Token renewal: POST /api/auth/refresh, 15 s limit, its own error texts.
    QCoro::Task<QString> refresh(QString token);
    QCoro::Task<QJsonObject> uploadFile(QString filePath, QString conversationId);
    QCoro::Task<QString> transcribeBytes(QByteArray wav, std::optional<QString> language);

    // Sign-in and account. A 401 to login does not start the session-expiry path.
    QCoro::Task<LoginResult> login(QString username, QString password, std::optional<QString> domain);
    QCoro::Task<TokenResponse> mfaVerify(QString mfaToken, QString code);
    // GET /api/auth/domains. None when no list came (no answer, an error status or an
    // answer of another shape): the login page then offers the local account only.
    // Nothing is raised for those, as the page reads the list at every start.
    QCoro::Task<std::optional<QList<SignInDomain>>> listDomains();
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
    // The bodies go out as built, their members in that order (the appliance reads the
    // task body, its schedule object and the event body in the order they are written).
    // A 409 or 413 answer to a new task, a 409 to a change, is a refusal with the
    // appliance's message.
    QCoro::Task<ScheduledOutcome> createScheduled(json::OrderedObject task);
    QCoro::Task<ScheduledOutcome> updateScheduled(QString id, json::OrderedObject changes);
    QCoro::Task<void> deleteScheduled(QString id);
    // None when accepted; the appliance's message for a 409.
    QCoro::Task<std::optional<QString>> runScheduledNow(QString id);

    // Calendar.
    QCoro::Task<QList<QJsonObject>> listEvents();
    QCoro::Task<QJsonObject> createEvent(json::OrderedObject event);
    QCoro::Task<QJsonObject> updateEvent(QString id, json::OrderedObject changes);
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
    // A `cancelled` test, when given, is asked between the tries: once it says yes the
    // post gives up with PostCancelled. A `waiting` hook, when given, is told of every
    // wait for an unreachable appliance.
    QCoro::Task<FinalPayload> toolResult(QString requestId, json::OrderedObject results, QString approvalMode,
                                         QList<QJsonObject> toolSchemas, QJsonObject context,
                                         std::optional<QString> model, bool supervisorMode,
                                         std::function<bool()> cancelled = {}, OutageWaiting waiting = {});
    QCoro::Task<FinalPayload> approve(QString approvalId, QJsonObject approvals, QJsonArray always,
                                      QString approvalMode, QList<QJsonObject> toolSchemas, QJsonObject context,
                                      std::optional<QString> model, bool supervisorMode, OutageWaiting waiting = {});
    QCoro::Task<FinalPayload> answer(PendingQuestion question, QString approvalMode, QStringList choice,
                                     QList<QJsonObject> toolSchemas, QJsonObject context,
                                     std::optional<QString> model, std::optional<QString> other,
                                     bool supervisorMode, OutageWaiting waiting = {});
    // The retrying POST behind the round posts.
    QCoro::Task<FinalPayload> resumeRound(QString path, QByteArray body, std::function<bool()> cancelled = {},
                                          OutageWaiting waiting = {});

    // Raises the ApiException for an answer with an error status (the 401 path
    // included). Public for the round posts and the stream.
    [[noreturn]] void fail(const HttpAnswer &answer) const;
    // The session-expiry path of an answer with an error status (a 401 to anything
    // but login), without raising.
    void noticeRefusal(const HttpAnswer &answer) const;

    // The headers of a plain request at this moment.
    QList<QPair<QByteArray, QByteArray>> headers() const;
    QUrl u(const QString &path) const { return m_session->url(path); }

    // The four verbs under every endpoint method: the parsed JSON of the answer,
    // or none for an empty body.
    QCoro::Task<std::optional<QJsonValue>> get(QString path);
    QCoro::Task<std::optional<QJsonValue>> post(QString path, std::optional<QJsonObject> body);
    QCoro::Task<std::optional<QJsonValue>> postOrdered(QString path, json::OrderedObject body);
    QCoro::Task<std::optional<QJsonValue>> patch(QString path, QJsonObject body);
    QCoro::Task<std::optional<QJsonValue>> patchOrdered(QString path, json::OrderedObject body);
    QCoro::Task<std::optional<QJsonValue>> del(QString path);

private:
    QCoro::Task<std::optional<QJsonValue>> send(QByteArray verb, QString path, std::optional<QByteArray> body);

    ApplianceSession *m_session;
    QNetworkAccessManager *m_network;
};

// The process's default client (on the default session), for call sites not
// handed one.
ApiClient &api();

}  // namespace qv
