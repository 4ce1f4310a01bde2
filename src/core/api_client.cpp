#include "core/api_client.h"

#include <QCoreApplication>
#include <QCoroNetworkReply>
#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QIODevice>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTimer>

#include <cmath>
#include <cstring>
#include <memory>

namespace qv {

namespace {

struct Settings {
    QString base;
    std::optional<QString> token;
    SessionExpiredHook onSessionExpired;
    RenewTokenHook onRenewToken;
};

Settings &settings()
{
    static Settings s;
    return s;
}

bool hasToken()
{
    const auto &t = settings().token;
    return t.has_value() && !t->isEmpty();
}

QByteArray bearerHeader() { return QByteArrayLiteral("Bearer ") + settings().token.value_or(QString()).toUtf8(); }

void setupNetwork(QNetworkAccessManager *network)
{
    network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    // No transfer time-out: limits are timers of their own (setTransferTimeout()
    // without an argument would set 30 s).
    network->setTransferTimeout(0);
}

int defaultPort(const QString &scheme)
{
    if (scheme == QLatin1String("https")) return 443;
    if (scheme == QLatin1String("http")) return 80;
    return -1;
}

struct DeleteLater {
    void operator()(QObject *o) const
    {
        if (o) o->deleteLater();
    }
};

}  // namespace

// --- settings ------------------------------------------------------------------

QString backendBase() { return settings().base; }

void setBackendBase(const QString &address)
{
    static const QRegularExpression trailing(QStringLiteral("/+$"));
    QString a = address.trimmed();
    a.remove(trailing);
    settings().base = a;
}

std::optional<QString> bearerToken() { return settings().token; }
void setBearerToken(std::optional<QString> token) { settings().token = std::move(token); }
void setOnSessionExpired(SessionExpiredHook hook) { settings().onSessionExpired = std::move(hook); }
void setOnRenewToken(RenewTokenHook hook) { settings().onRenewToken = std::move(hook); }

void notifySessionExpired()
{
    // A copy: the hook may replace itself.
    const SessionExpiredHook hook = settings().onSessionExpired;
    if (hook) hook();
}

QCoro::Task<void> renewForRun()
{
    const RenewTokenHook hook = settings().onRenewToken;
    if (hook) co_await hook();
}

bool isApplianceOrigin(const QUrl &url)
{
    const QUrl base(settings().base);
    if (!url.isValid() || !base.isValid() || url.host().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    if (scheme != base.scheme().toLower()) return false;
    if (url.host().toLower() != base.host().toLower()) return false;
    return url.port(defaultPort(scheme)) == base.port(defaultPort(scheme));
}

QString pathSegment(const QString &id) { return QString::fromLatin1(QUrl::toPercentEncoding(id)); }

// --- failures ----------------------------------------------------------------

ApiException::ApiException(int status, QString message)
    : m_status(status), m_message(std::move(message)), m_what(text().toStdString())
{
}

QString ApiException::text() const
{
    return QStringLiteral("ApiException(%1): %2").arg(m_status).arg(m_message);
}

NetworkFailure::NetworkFailure(QNetworkReply::NetworkError error, QString message, bool timedOut)
    : m_error(error), m_message(std::move(message)), m_timedOut(timedOut)
{
    m_what = (m_timedOut ? QStringLiteral("timed out: ") + m_message : m_message).toStdString();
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

// --- the raw exchange -----------------------------------------------------------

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

QNetworkRequest applianceRequest(const QString &path, bool json)
{
    QNetworkRequest request(ApiClient::u(path));
    if (json) request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    if (hasToken()) request.setRawHeader(QByteArrayLiteral("Authorization"), bearerHeader());
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    return request;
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

QCoro::Task<HttpAnswer> finishExchange(std::unique_ptr<QNetworkReply, DeleteLater> reply, qint64 limitMs)
{
    bool timedOut = false;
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
    }
    co_await reply.get();
    if (timer) timer->stop();

    HttpAnswer answer;
    answer.url = reply->url();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    answer.status = status.isValid() ? status.toInt() : 0;
    const QNetworkReply::NetworkError error = reply->error();
    if (timedOut) throw NetworkFailure(error, reply->errorString(), true);
    if (answer.status == 0 || !isAnswerError(error)) throw NetworkFailure(error, reply->errorString());
    answer.headers = reply->rawHeaderPairs();
    answer.body = reply->readAll();
    co_return answer;
}

}  // namespace

QCoro::Task<HttpAnswer> exchange(QNetworkAccessManager *network, QByteArray verb, QNetworkRequest request,
                                 std::optional<QByteArray> body, qint64 limitMs)
{
    if (!request.url().isValid() || request.url().scheme().isEmpty())
        throw NetworkFailure(QNetworkReply::ProtocolUnknownError,
                             QStringLiteral("not a valid address: %1").arg(request.url().toString()));
    QNetworkReply *raw = body ? network->sendCustomRequest(request, verb, *body)
                              : network->sendCustomRequest(request, verb);
    co_return co_await finishExchange(std::unique_ptr<QNetworkReply, DeleteLater>(raw), limitMs);
}

QCoro::Task<HttpAnswer> exchangeOnce(QNetworkAccessManager *network, QByteArray verb, QNetworkRequest request,
                                     QByteArray body)
{
    if (!request.url().isValid() || request.url().scheme().isEmpty())
        throw NetworkFailure(QNetworkReply::ProtocolUnknownError,
                             QStringLiteral("not a valid address: %1").arg(request.url().toString()));
    // Unbuffered, so Qt reads the body from the device itself (and cannot read it twice).
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    auto *device = new OneTimeBody(std::move(body));
    QNetworkReply *raw = network->sendCustomRequest(request, verb, device);
    device->setParent(raw);
    co_return co_await finishExchange(std::unique_ptr<QNetworkReply, DeleteLater>(raw), 0);
}

QCoro::Task<HttpAnswer> exchangeMultipart(QNetworkAccessManager *network, QNetworkRequest request,
                                          QHttpMultiPart *parts)
{
    QNetworkReply *raw = network->post(request, parts);
    parts->setParent(raw);
    co_return co_await finishExchange(std::unique_ptr<QNetworkReply, DeleteLater>(raw), 0);
}

RequestLimits &requestLimits()
{
    static RequestLimits limits;
    return limits;
}

QCoro::Task<BytesStatus> fetchBytesStatus(QString urlOrPath)
{
    try {
        const QString address = urlOrPath.startsWith(QLatin1String("http")) ? urlOrPath : backendBase() + urlOrPath;
        const QUrl url(address, QUrl::StrictMode);
        if (!url.isValid() || url.host().isEmpty()) co_return BytesStatus{};
        QNetworkRequest request(url);
        if (hasToken() && isApplianceOrigin(url))
            request.setRawHeader(QByteArrayLiteral("Authorization"), bearerHeader());
        const HttpAnswer answer =
            co_await exchange(sharedNetwork(), QByteArrayLiteral("GET"), request, std::nullopt,
                              requestLimits().fetchBytesMs);
        BytesStatus result;
        result.status = answer.status;
        if (answer.status == 200) result.bytes = answer.body;
        co_return result;
    } catch (...) {
        co_return BytesStatus{};
    }
}

// --- the client ----------------------------------------------------------------

ApiClient &api()
{
    static ApiClient client;
    return client;
}

QList<QPair<QByteArray, QByteArray>> ApiClient::headers()
{
    QList<QPair<QByteArray, QByteArray>> h{{QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")}};
    if (hasToken()) h.append({QByteArrayLiteral("Authorization"), bearerHeader()});
    return h;
}

QUrl ApiClient::u(const QString &path) { return QUrl(backendBase() + path); }

void ApiClient::fail(const HttpAnswer &answer)
{
    const int status = answer.status;
    if (status == 401 && !answer.url.path().endsWith(QLatin1String("/api/auth/login"))) notifySessionExpired();
    throw ApiException(status, errorMessage(status, answer.text()));
}

QCoro::Task<std::optional<QJsonValue>> ApiClient::send(QByteArray verb, QString path, std::optional<QByteArray> body)
{
    QNetworkRequest request = applianceRequest(path);
    const HttpAnswer answer = co_await exchange(sharedNetwork(), verb, request, std::move(body));
    if (answer.status > 399) fail(answer);
    const QString text = answer.text();
    if (text.isEmpty()) co_return std::nullopt;
    co_return json::parseAnyOrThrow(text.toUtf8());
}

QCoro::Task<std::optional<QJsonValue>> ApiClient::get(QString path)
{
    return send(QByteArrayLiteral("GET"), std::move(path), std::nullopt);
}

QCoro::Task<std::optional<QJsonValue>> ApiClient::post(QString path, std::optional<QJsonObject> body)
{
    std::optional<QByteArray> bytes;
    if (body) bytes = json::compact(*body);
    return send(QByteArrayLiteral("POST"), std::move(path), std::move(bytes));
}

QCoro::Task<std::optional<QJsonValue>> ApiClient::postOrdered(QString path, json::OrderedObject body)
{
    return send(QByteArrayLiteral("POST"), std::move(path), body.toJson());
}

QCoro::Task<std::optional<QJsonValue>> ApiClient::patch(QString path, QJsonObject body)
{
    return send(QByteArrayLiteral("PATCH"), std::move(path), json::compact(body));
}

QCoro::Task<std::optional<QJsonValue>> ApiClient::del(QString path)
{
    return send(QByteArrayLiteral("DELETE"), std::move(path), std::nullopt);
}

QCoro::Task<QString> ApiClient::refresh(QString token)
{
    QNetworkRequest request(u(QStringLiteral("/api/auth/refresh")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    const QByteArray body = json::compact(QJsonObject{{QStringLiteral("token"), token}});
    const HttpAnswer answer = co_await exchange(sharedNetwork(), QByteArrayLiteral("POST"), request, body,
                                                requestLimits().refreshMs);
    if (answer.status != 200) throw ApiException(answer.status, QStringLiteral("refresh refused"));
    const auto parsed = json::parseAny(answer.text().toUtf8());
    if (parsed && parsed->isObject()) {
        const QJsonValue t = parsed->toObject().value(QLatin1String("access_token"));
        if (t.isString() && !t.toString().isEmpty()) co_return t.toString();
    }
    throw ApiException(200, QStringLiteral("refresh: no access_token"));
}

namespace {

QString quotedName(QString name)
{
    // A file name goes into a header: no line breaks, quotes and backslashes escaped.
    name.remove(QLatin1Char('\r'));
    name.remove(QLatin1Char('\n'));
    name.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    name.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return QLatin1Char('"') + name + QLatin1Char('"');
}

QHttpPart textPart(const QString &name, const QString &value)
{
    QHttpPart part;
    part.setRawHeader(QByteArrayLiteral("Content-Disposition"),
                      QByteArrayLiteral("form-data; name=") + quotedName(name).toUtf8());
    part.setBody(value.toUtf8());
    return part;
}

QHttpPart filePart(const QString &fileName)
{
    QHttpPart part;
    part.setRawHeader(QByteArrayLiteral("Content-Disposition"),
                      QByteArrayLiteral("form-data; name=\"file\"; filename=") + quotedName(fileName).toUtf8());
    part.setRawHeader(QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/octet-stream"));
    return part;
}

QNetworkRequest uploadRequest(const QString &path)
{
    QNetworkRequest request(ApiClient::u(path));
    if (hasToken()) request.setRawHeader(QByteArrayLiteral("Authorization"), bearerHeader());
    return request;
}

}  // namespace

QCoro::Task<QJsonObject> ApiClient::uploadFile(QString filePath, QString conversationId)
{
    auto file = std::make_unique<QFile>(filePath);
    if (!file->open(QIODevice::ReadOnly))
        throw std::runtime_error(QStringLiteral("cannot read %1: %2").arg(filePath, file->errorString()).toStdString());
    auto *parts = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    parts->append(textPart(QStringLiteral("conversation_id"), conversationId));
    QHttpPart part = filePart(QFileInfo(filePath).fileName());
    part.setBodyDevice(file.get());
    file.release()->setParent(parts);
    parts->append(part);
    const HttpAnswer answer = co_await exchangeMultipart(sharedNetwork(), uploadRequest(QStringLiteral("/api/uploads")), parts);
    if (answer.status > 399) fail(answer);
    const QJsonValue value = json::parseAnyOrThrow(answer.text().toUtf8());
    if (!value.isObject()) throw json::JsonTypeError(QStringLiteral("the upload answer is not an object"));
    co_return value.toObject();
}

QCoro::Task<QString> ApiClient::transcribeBytes(QByteArray wav, std::optional<QString> language)
{
    auto *parts = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    if (language && !language->isEmpty()) parts->append(textPart(QStringLiteral("language"), *language));
    QHttpPart part = filePart(QStringLiteral("audio.wav"));
    part.setBody(wav);
    parts->append(part);
    const HttpAnswer answer =
        co_await exchangeMultipart(sharedNetwork(), uploadRequest(QStringLiteral("/v1/audio/transcriptions")), parts);
    if (answer.status > 399) fail(answer);
    const QJsonValue value = json::parseAnyOrThrow(answer.text().toUtf8());
    co_return json::textForm(value.toObject().value(QLatin1String("text")));
}

}  // namespace qv
