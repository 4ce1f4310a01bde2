#pragma once
// The raw HTTP exchange under every request to the appliance (and to the few
// other addresses the client fetches): one request, the whole answer with its
// status, headers and body, or a NetworkFailure when no answer came. The managers
// do not follow redirects and have no transfer time-out; limits are timers.

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QNetworkAccessManager;
class QHttpMultiPart;
class QTemporaryFile;
class QObject;

namespace qv {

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

// The answer's body would pass the limit the caller set: the exchange was ended
// before more of it was read.
class AnswerTooLarge : public NetworkFailure {
public:
    explicit AnswerTooLarge(qint64 limitBytes);
    qint64 limitBytes() const { return m_limit; }

private:
    qint64 m_limit;
};

struct HttpAnswer {
    int status = 0;
    QByteArray body;
    // download(): the body in a private temporary file, open and at its start
    // (`body` stays empty). The file goes when the last holder lets it go.
    std::shared_ptr<QTemporaryFile> bodyFile;
    QList<QNetworkReply::RawHeaderPair> headers;
    QUrl url;
    // The value of a header (case-insensitive name), or none.
    std::optional<QByteArray> header(const QByteArray &name) const;
    // The body decoded in the charset that the Content-Type names (UTF-8 by default).
    QString text() const;
};

// The size limit of an answer is held by two checks: the size it announces, and
// the size read. A seam for tests, which switches either off (both hold otherwise).
void setAnswerSizeChecks(bool announced, bool read);

// The manager of plain requests: redirects are not followed, no transfer time-out.
QNetworkAccessManager *sharedNetwork();
// A manager set up the same way, owned by the caller (the run stream has its own).
QNetworkAccessManager *newNetwork(QObject *parent);

// Every request to the appliance (and to the few other addresses the client
// fetches) goes through the functions below, which hold every answer to the
// bounds of answer_bounds.h: its headers' time, its size, as it came (not
// inflated). The network managers are asked for a request nowhere else.
//
// Sends one request and waits for the whole answer. An answer with any status is
// returned; no answer raises NetworkFailure. limitMs > 0 aborts the exchange after
// that time (raised as a NetworkFailure with timedOut()).
// The exchange ends as soon as the answer announces or brings a body larger than
// maxBytes (answerLimitBytes() when 0), raised as AnswerTooLarge, so no more than
// that is ever held.
QCoro::Task<HttpAnswer> exchange(QNetworkAccessManager *network, QByteArray verb, QNetworkRequest request,
                                 std::optional<QByteArray> body, qint64 limitMs = 0, qint64 maxBytes = 0);
// The same without a body, for a caller to whom no answer is an ordinary outcome:
// none when no answer came (nothing is raised; an invalid address, a failed
// connection and the two limits all give none).
QCoro::Task<std::optional<HttpAnswer>> exchangeIfAnswered(QNetworkAccessManager *network, QByteArray verb,
                                                          QNetworkRequest request, qint64 limitMs = 0,
                                                          qint64 maxBytes = 0);
// What the time limit of a download is on: the whole download, or each silence
// (no byte for that long), so that an honest large file over a slow link ends.
enum class DownloadLimit { whole, ofSilence };
// A GET whose body is written, as it arrives, to a private temporary file (only
// this user may read it) in `folder` (empty: the system's temporary folder): no more
// than a read buffer of the body is ever held in memory. The exchange ends as soon
// as the answer announces or brings a body larger than maxBytes (AnswerTooLarge);
// on that and on any other failure no file is left.
QCoro::Task<HttpAnswer> download(QNetworkAccessManager *network, QNetworkRequest request, qint64 limitMs,
                                 qint64 maxBytes, QString folder = {}, DownloadLimit kind = DownloadLimit::whole);
// The same for a request that must reach the appliance at most once per call
// (a round post): the network layer would otherwise send it again by itself when
// the connection closes before the answer. That close is raised as a
// NetworkFailure like any missing answer, for the caller's own retry policy.
// Its answer comes once the appliance has done the work (HeaderWait::afterWork).
QCoro::Task<HttpAnswer> exchangeOnce(QNetworkAccessManager *network, QByteArray verb, QNetworkRequest request,
                                     QByteArray body, qint64 maxBytes = 0);
// A multipart POST (an upload, a recording to transcribe), answered once the
// appliance has taken it in (HeaderWait::afterWork).
QCoro::Task<HttpAnswer> exchangeMultipart(QNetworkAccessManager *network, QNetworkRequest request,
                                          QHttpMultiPart *parts, qint64 maxBytes = 0);

// The bounds of an answer that its caller reads itself as it comes (the run
// stream), under the same guards as every other.
struct OpenBounds {
    qint64 readBuffer = 0;              // the most the reply holds of the body
    std::shared_ptr<bool> headersLate;  // set when the headers did not come in time (the reply is aborted)
    qint64 held = 0;                    // the most the reader itself holds of the answer
    // Called when the network layer held more of the answer than it may
    // (AnswerOverran's bound); the reply is aborted after it.
    std::function<void()> overran;
};
// Sends the request and gives its reply (the caller's to delete; freed with
// `network` at the latest): asked for the body as it is, holding at most
// bounds.readBuffer of it, its headers within headerLimitMs(), its backlog in the
// network layer watched. None when `network` went before the request was sent.
QCoro::Task<QNetworkReply *> openExchange(QNetworkAccessManager *network, QByteArray verb, QNetworkRequest request,
                                          std::optional<QByteArray> body, OpenBounds bounds);

}  // namespace qv
