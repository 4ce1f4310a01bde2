#include "core/http_exchange.h"

#include "core/answer_bounds.h"
#include "core/reply_finished.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHttpMultiPart>
#include <QIODevice>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QStringDecoder>
#include <QTemporaryFile>
#include <QTimer>

#include <cstring>
#include <limits>
#include <exception>
#include <memory>

namespace qv {

namespace {

bool g_checkAnnounced = true;
bool g_checkRead = true;

void setupNetwork(QNetworkAccessManager *network)
{
    network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    // No transfer time-out: limits are timers of their own (setTransferTimeout()
    // without an argument would set 30 s).
    network->setTransferTimeout(0);
}

struct DeleteLater {
    void operator()(QObject *o) const
    {
        if (o) o->deleteLater();
    }
};

}  // namespace

void setAnswerSizeChecks(bool announced, bool read)
{
    g_checkAnnounced = announced;
    g_checkRead = read;
}

NetworkFailure::NetworkFailure(QNetworkReply::NetworkError error, QString message, bool timedOut)
    : m_error(error), m_message(std::move(message)), m_timedOut(timedOut)
{
    m_what = (m_timedOut ? QStringLiteral("timed out: ") + m_message : m_message).toStdString();
}

AnswerTooLarge::AnswerTooLarge(qint64 limitBytes)
    : NetworkFailure(QNetworkReply::OperationCanceledError,
                     QStringLiteral("the answer is larger than %1 MB").arg(std::max<qint64>(1, limitBytes >> 20))),
      m_limit(limitBytes)
{
}

bool NetworkFailure::isSocketFailure() const
{
    if (m_timedOut) return false;
    switch (m_error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
        return true;
    default:
        break;
    }
    const int code = int(m_error);
    return code >= 101 && code <= 199;  // proxy failures
}

std::optional<QByteArray> HttpAnswer::header(const QByteArray &name) const
{
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) return h.second;
    return std::nullopt;
}

QString HttpAnswer::text() const
{
    QByteArray charset;
    if (const auto type = header(QByteArrayLiteral("content-type"))) {
        for (const QByteArray &param : type->split(';')) {
            const QByteArray p = param.trimmed();
            if (p.toLower().startsWith("charset=")) {
                charset = p.mid(8).trimmed();
                if (charset.startsWith('"') && charset.endsWith('"') && charset.size() >= 2)
                    charset = charset.mid(1, charset.size() - 2);
            }
        }
    }
    if (!charset.isEmpty()) {
        QStringDecoder decoder(charset.constData());
        if (decoder.isValid()) return decoder.decode(body);
    }
    return QString::fromUtf8(body);
}

QNetworkAccessManager *sharedNetwork()
{
    static QPointer<QNetworkAccessManager> network;
    if (!network) {
        network = new QNetworkAccessManager(QCoreApplication::instance());
        setupNetwork(network);
    }
    return network;
}

QNetworkAccessManager *newNetwork(QObject *parent)
{
    auto *network = new QNetworkAccessManager(parent);
    setupNetwork(network);
    return network;
}

namespace {

bool isAnswerError(QNetworkReply::NetworkError e)
{
    // Qt reports an error status as a content, protocol or server error; the
    // network-layer and proxy-connection errors and a broken protocol mean the
    // answer did not arrive whole.
    const int code = int(e);
    if (code >= 1 && code <= 99) return false;
    if (code >= 101 && code <= 104) return false;
    return e != QNetworkReply::ProtocolFailure && e != QNetworkReply::UnknownProxyError;
}

// A request body that can be read once and never rewound. Qt sends a request a
// second time by itself when the connection closes before the answer, rewinding
// the body to do so; from this body it cannot, and reports ContentReSendError.
class OneTimeBody : public QIODevice {
public:
    explicit OneTimeBody(QByteArray bytes) : m_bytes(std::move(bytes)) { open(QIODevice::ReadOnly); }
    bool isSequential() const override { return true; }
    bool reset() override { return false; }
    qint64 bytesAvailable() const override { return m_bytes.size() - m_read + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char *data, qint64 max) override
    {
        const qint64 n = std::min<qint64>(max, m_bytes.size() - m_read);
        if (n > 0) std::memcpy(data, m_bytes.constData() + m_read, size_t(n));
        m_read += std::max<qint64>(n, 0);
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_bytes;
    qint64 m_read = 0;
};

// The limit the size read is held to.
qint64 readLimit(qint64 maxBytes) { return g_checkRead ? maxBytes : std::numeric_limits<qint64>::max(); }
// Whether an answer announces a body past the limit.
bool announcedPast(QNetworkReply *reply, qint64 maxBytes)
{
    if (!g_checkAnnounced || maxBytes <= 0) return false;
    const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
    return announced.isValid() && announced.toLongLong() > maxBytes;
}

// What a download reads from the network at a time (and so holds at most).
constexpr qint64 kDownloadPiece = 256 * 1024;

// Moves what the reply holds into the file. False when the limit was passed or the
// file could not take it (then `failure` says why); the caller aborts the reply.
bool keepPieces(QNetworkReply *reply, QFile &file, qint64 maxBytes, qint64 &kept, QString &failure)
{
    while (reply->bytesAvailable() > 0) {
        const QByteArray piece = reply->read(kDownloadPiece);
        if (piece.isEmpty()) break;
        kept += piece.size();
        if (maxBytes > 0 && kept > readLimit(maxBytes)) return false;
        if (file.write(piece) != piece.size()) {
            failure = QStringLiteral("could not keep the download: %1").arg(file.errorString());
            return false;
        }
    }
    return true;
}

// Moves what the reply holds to the end of `body`. False when the limit was passed.
bool takePieces(QNetworkReply *reply, QByteArray &body, qint64 maxBytes)
{
    while (reply->bytesAvailable() > 0) {
        const QByteArray piece = reply->read(kDownloadPiece);
        if (piece.isEmpty()) break;
        if (body.size() + piece.size() > readLimit(maxBytes)) return false;
        body += piece;
    }
    return true;
}

// How an exchange ended: its answer, or the failure that stands for no answer. The
// failure is kept, not raised, so that a caller to whom no answer is an ordinary
// outcome does not pay for unwinding (the tables it reads stay out of memory).
struct ExchangeEnd {
    HttpAnswer answer;
    std::exception_ptr failure;
};

template <typename Failure>
ExchangeEnd failedWith(Failure failure)
{
    return {HttpAnswer{}, std::make_exception_ptr(std::move(failure))};
}

// How long an exchange may take: `ms` > 0 for the whole exchange, or (`ofSilence`)
// for each wait for a byte; `headers` names the limit of the answer's headers.
struct ExchangeTime {
    qint64 ms = 0;
    bool ofSilence = false;
    HeaderWait headers = HeaderWait::prompt;
};

// Every exchange passes here: its headers have their limit (watchHeaders), its
// body is held to maxBytes (the default answer limit when the caller names none)
// whatever its transfer encoding, and the time limit of `time` holds.
QCoro::Task<ExchangeEnd> endExchange(std::unique_ptr<QNetworkReply, DeleteLater> reply, ExchangeTime time,
                                     qint64 maxBytes = 0, std::shared_ptr<QTemporaryFile> sink = {})
{
    if (maxBytes <= 0) maxBytes = answerLimitBytes();
    const qint64 limitMs = time.ms;
    bool timedOut = false;
    bool tooLarge = false;
    auto headersCameLate = std::make_shared<bool>(false);
    watchHeaders(reply.get(), headersCameLate, time.headers);
    auto overran = std::make_shared<bool>(false);
    const qint64 startBytes = residentBytes();
    {
        QNetworkReply *raw = reply.get();
        // What is read whole may grow to twice its size while it is taken in.
        watchBacklog(raw, sink ? 0 : 2 * maxBytes, [raw, overran] {
            *overran = true;
            endExchangeAtTheSystem(raw, CutFor::memory);
        });
    }
    QString sinkFailure;
    qint64 kept = 0;
    QByteArray body;  // what a limited answer has read so far
    if (sink) {
        QNetworkReply *raw = reply.get();
        boundReadBuffer(raw, kDownloadPiece);
        // The file is this frame's own (the shared pointer), so a late signal finds it alive.
        const auto drain = [raw, file = sink, maxBytes, &kept, &tooLarge, &sinkFailure] {
            if (tooLarge || !sinkFailure.isEmpty()) return;
            if (announcedPast(raw, maxBytes) || !keepPieces(raw, *file, maxBytes, kept, sinkFailure)) {
                if (sinkFailure.isEmpty()) tooLarge = true;
                // Resumes the waiting frame at once: nothing is touched after it.
                endExchangeAtTheSystem(raw);
            }
        };
        QObject::connect(raw, &QNetworkReply::metaDataChanged, raw, drain);
        QObject::connect(raw, &QNetworkReply::readyRead, raw, drain);
    } else {
        QNetworkReply *raw = reply.get();
        // The body is taken out of the reply as it comes, so Qt's buffer of a piece
        // always has room and it goes on reading. (Left in the reply with the buffer
        // sized to the limit, Qt can stop reading exactly at the limit, one byte short
        // of telling it was passed, and the exchange waits for ever.)
        boundReadBuffer(raw, kDownloadPiece);
        const auto take = [raw, maxBytes, &body, &tooLarge] {
            if (tooLarge) return;
            if (!announcedPast(raw, maxBytes) && takePieces(raw, body, maxBytes)) return;
            tooLarge = true;
            // Resumes the waiting frame at once: nothing is touched after it.
            endExchangeAtTheSystem(raw);
        };
        QObject::connect(raw, &QNetworkReply::metaDataChanged, raw, take);
        QObject::connect(raw, &QNetworkReply::readyRead, raw, take);
    }
    std::unique_ptr<QTimer> timer;
    if (limitMs > 0) {
        timer = std::make_unique<QTimer>();
        timer->setSingleShot(true);
        QNetworkReply *raw = reply.get();
        QObject::connect(timer.get(), &QTimer::timeout, raw, [raw, &timedOut] {
            timedOut = true;
            raw->abort();
        });
        timer->start(int(std::min<qint64>(limitMs, 0x7fffffff)));
        if (time.ofSilence) {
            // Each byte that comes starts the wait for the next one afresh.
            QTimer *t = timer.get();
            const auto heard = [t] { t->start(); };
            QObject::connect(raw, &QNetworkReply::metaDataChanged, t, heard);
            QObject::connect(raw, &QNetworkReply::readyRead, t, heard);
            QObject::connect(raw, &QNetworkReply::uploadProgress, t, heard);
        }
    }
    co_await ReplyFinished(reply.get());
    if (timer) timer->stop();
    // The watchers of the body go now: they refer to this frame, which may end before
    // the reply is deleted.
    QObject::disconnect(reply.get(), &QNetworkReply::readyRead, reply.get(), nullptr);
    QObject::disconnect(reply.get(), &QNetworkReply::metaDataChanged, reply.get(), nullptr);

    HttpAnswer answer;
    answer.url = reply->url();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    answer.status = status.isValid() ? status.toInt() : 0;
    const QNetworkReply::NetworkError error = reply->error();
    if (timedOut) co_return failedWith(NetworkFailure(error, reply->errorString(), true));
    if (*headersCameLate) co_return failedWith(headersLate(error, time.headers));
    if (*overran) {
        reply.reset();
        co_await memoryGivenBack(startBytes);
        co_return failedWith(AnswerOverran());
    }
    if (tooLarge) co_return failedWith(AnswerTooLarge(maxBytes));
    if (!sinkFailure.isEmpty()) co_return failedWith(NetworkFailure(QNetworkReply::UnknownContentError, sinkFailure));
    if (answer.status == 0 || !isAnswerError(error)) co_return failedWith(NetworkFailure(error, reply->errorString()));
    answer.headers = reply->rawHeaderPairs();
    if (!sink) {
        if (!takePieces(reply.get(), body, maxBytes)) co_return failedWith(AnswerTooLarge(maxBytes));
        answer.body = std::move(body);
        co_return ExchangeEnd{std::move(answer), {}};
    }
    if (!keepPieces(reply.get(), *sink, maxBytes, kept, sinkFailure)) {
        if (sinkFailure.isEmpty()) co_return failedWith(AnswerTooLarge(maxBytes));
        co_return failedWith(NetworkFailure(QNetworkReply::UnknownContentError, sinkFailure));
    }
    if (!sink->flush() || !sink->seek(0))
        co_return failedWith(NetworkFailure(QNetworkReply::UnknownContentError,
                                            QStringLiteral("could not keep the download: %1").arg(sink->errorString())));
    answer.bodyFile = std::move(sink);
    co_return ExchangeEnd{std::move(answer), {}};
}

QCoro::Task<HttpAnswer> finishExchange(std::unique_ptr<QNetworkReply, DeleteLater> reply, ExchangeTime time,
                                       qint64 maxBytes = 0, std::shared_ptr<QTemporaryFile> sink = {})
{
    ExchangeEnd end = co_await endExchange(std::move(reply), time, maxBytes, std::move(sink));
    if (end.failure) std::rethrow_exception(end.failure);
    co_return std::move(end.answer);
}

// A reply that never came to be (its manager went before it was its turn to connect).
NetworkFailure notSent()
{
    return NetworkFailure(QNetworkReply::OperationCanceledError, QStringLiteral("the request was not sent: its network went"));
}

}  // namespace

QCoro::Task<QNetworkReply *> openExchange(QNetworkAccessManager *network, QByteArray verb, QNetworkRequest request,
                                          std::optional<QByteArray> body, OpenBounds bounds)
{
    request = uncompressed(std::move(request));
    const auto send = [&](QNetworkAccessManager *own) {
        return body ? own->sendCustomRequest(request, verb, *body) : own->sendCustomRequest(request, verb);
    };
    QNetworkReply *raw = co_await sendOnItsOwnConnection(network, send);
    if (!raw) co_return nullptr;
    // Qt holds no more of the body than its buffer: the rest waits on the connection.
    boundReadBuffer(raw, bounds.readBuffer);
    watchHeaders(raw, std::move(bounds.headersLate));
    watchBacklog(raw, bounds.held, [raw, overran = std::move(bounds.overran)] {
        if (overran) overran();
        endExchangeAtTheSystem(raw, CutFor::memory);
    });
    co_return raw;
}

QCoro::Task<HttpAnswer> exchange(QNetworkAccessManager *network, QByteArray verb, QNetworkRequest request,
                                 std::optional<QByteArray> body, qint64 limitMs, qint64 maxBytes)
{
    if (!request.url().isValid() || request.url().scheme().isEmpty())
        throw NetworkFailure(QNetworkReply::ProtocolUnknownError,
                             QStringLiteral("not a valid address: %1").arg(request.url().toString()));
    request = uncompressed(std::move(request));
    const auto send = [&](QNetworkAccessManager *own) {
        return body ? own->sendCustomRequest(request, verb, *body) : own->sendCustomRequest(request, verb);
    };
    QNetworkReply *raw = co_await sendOnItsOwnConnection(network, send);
    if (!raw) throw notSent();
    co_return co_await finishExchange(std::unique_ptr<QNetworkReply, DeleteLater>(raw), ExchangeTime{limitMs}, maxBytes);
}

QCoro::Task<std::optional<HttpAnswer>> exchangeIfAnswered(QNetworkAccessManager *network, QByteArray verb,
                                                          QNetworkRequest request, qint64 limitMs, qint64 maxBytes)
{
    if (!request.url().isValid() || request.url().scheme().isEmpty()) co_return std::nullopt;
    request = uncompressed(std::move(request));
    const auto send = [&](QNetworkAccessManager *own) { return own->sendCustomRequest(request, verb); };
    QNetworkReply *raw = co_await sendOnItsOwnConnection(network, send);
    if (!raw) co_return std::nullopt;
    ExchangeEnd end =
        co_await endExchange(std::unique_ptr<QNetworkReply, DeleteLater>(raw), ExchangeTime{limitMs}, maxBytes);
    if (end.failure) co_return std::nullopt;
    co_return std::move(end.answer);
}

QCoro::Task<HttpAnswer> download(QNetworkAccessManager *network, QNetworkRequest request, qint64 limitMs,
                                 qint64 maxBytes, QString folder, DownloadLimit kind)
{
    if (!request.url().isValid() || request.url().scheme().isEmpty())
        throw NetworkFailure(QNetworkReply::ProtocolUnknownError,
                             QStringLiteral("not a valid address: %1").arg(request.url().toString()));
    // Made before anything is asked, readable and writable by this user only.
    auto file = std::make_shared<QTemporaryFile>(
        (folder.isEmpty() ? QDir::tempPath() : folder) + QStringLiteral("/qv-download-XXXXXX"));
    if (!file->open())
        throw NetworkFailure(QNetworkReply::UnknownContentError,
                             QStringLiteral("could not keep the download: %1").arg(file->errorString()));
    request = uncompressed(std::move(request));
    const auto send = [&](QNetworkAccessManager *own) { return own->get(request); };
    QNetworkReply *raw = co_await sendOnItsOwnConnection(network, send);
    if (!raw) throw notSent();
    co_return co_await finishExchange(std::unique_ptr<QNetworkReply, DeleteLater>(raw),
                                      ExchangeTime{limitMs, kind == DownloadLimit::ofSilence}, maxBytes,
                                      std::move(file));
}

QCoro::Task<HttpAnswer> exchangeOnce(QNetworkAccessManager *network, QByteArray verb, QNetworkRequest request,
                                     QByteArray body, qint64 maxBytes)
{
    if (!request.url().isValid() || request.url().scheme().isEmpty())
        throw NetworkFailure(QNetworkReply::ProtocolUnknownError,
                             QStringLiteral("not a valid address: %1").arg(request.url().toString()));
    // Unbuffered, so Qt reads the body from the device itself (and cannot read it twice).
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    auto *device = new OneTimeBody(std::move(body));
    request = uncompressed(std::move(request));
    const auto send = [&](QNetworkAccessManager *own) { return own->sendCustomRequest(request, verb, device); };
    QNetworkReply *raw = co_await sendOnItsOwnConnection(network, send);
    if (!raw) {
        delete device;
        throw notSent();
    }
    device->setParent(raw);
    // A round's answer is the next round, sent once the appliance has worked it out.
    co_return co_await finishExchange(std::unique_ptr<QNetworkReply, DeleteLater>(raw),
                                      ExchangeTime{0, false, HeaderWait::afterWork}, maxBytes);
}

QCoro::Task<HttpAnswer> exchangeMultipart(QNetworkAccessManager *network, QNetworkRequest request,
                                          QHttpMultiPart *parts, qint64 maxBytes)
{
    request = uncompressed(std::move(request));
    const auto send = [&](QNetworkAccessManager *own) { return own->post(request, parts); };
    QNetworkReply *raw = co_await sendOnItsOwnConnection(network, send);
    if (!raw) {
        delete parts;
        throw notSent();
    }
    parts->setParent(raw);
    // An upload is answered once the appliance has taken it in (a recording, once transcribed).
    co_return co_await finishExchange(std::unique_ptr<QNetworkReply, DeleteLater>(raw),
                                      ExchangeTime{0, false, HeaderWait::afterWork}, maxBytes);
}

}  // namespace qv
