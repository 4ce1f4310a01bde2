#pragma once
// The client of the appliance's HTTP API: the process-wide base address and
// bearer token with the session store's two hooks, the shared request frame
// (headers, the four verbs, the one error path), the token renewal, the byte
// download, the two multipart uploads and the reading of a token's expiry.
//
// Failures: an answer with an error status raises ApiException; no answer at all
// raises NetworkFailure; a success body that is not JSON raises
// json::JsonFormatError and one of the wrong shape json::JsonTypeError.

#include "core/json_util.h"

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

// The token's expiry ("exp" of its second part) in ms since the epoch, or 0.
qint64 tokenExpMs(const QString &token);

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
QCoro::Task<HttpAnswer> exchangeMultipart(QNetworkAccessManager *network, QNetworkRequest request,
                                          QHttpMultiPart *parts);

// The readable text of an error answer's "detail" value (FastAPI style).
QString detailText(const QJsonValue &detail);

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

// --- the client ----------------------------------------------------------------

class ApiClient {
public:
    // Token renewal: POST /api/auth/refresh, 15 s limit, its own error texts.
    QCoro::Task<QString> refresh(QString token);
    QCoro::Task<QJsonObject> uploadFile(QString filePath, QString conversationId);
    QCoro::Task<QString> transcribeBytes(QByteArray wav, std::optional<QString> language);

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
