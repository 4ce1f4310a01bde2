/*
 * Turns calls to the appliance into HTTP exchanges, and their answers into parsed JSON or
 * exceptions. The verb methods only shape a path and a body and end in send(), which takes the
 * request from the session, bounds the answer, hands a status above 399 to fail() and parses the
 * rest. The two multipart uploads keep the same order of status check and parsing, but insist on a
 * JSON object. The token refresh and the byte download handle their statuses themselves; the
 * download reports failures in its result instead of throwing.
 */
#include "core/api_client.h"

#include "core/answer_bounds.h"

#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>

#include <memory>

namespace qv {

// --- failures ----------------------------------------------------------------

ApiException::ApiException(int status, QString message)
    : m_status(status), m_message(std::move(message)), m_what(text().toStdString())
{
}

// The constructor calls this to fill m_what, so m_status and m_message must be declared ahead of
// m_what in the class.
QString ApiException::text() const
{
    // The message is put in last, so a "%1" inside it is not taken for a placeholder.
    return QStringLiteral("ApiException(%1): %2").arg(m_status).arg(m_message);
}

RequestLimits &requestLimits()
{
    static RequestLimits limits;
    return limits;
}

namespace {

// The answer's JSON text as UTF-8: its own bytes when they are (no copy as text
// and back), else its text decoded in the charset it names.
QByteArray utf8TextOf(HttpAnswer &answer)
{
    QByteArray charset;
    if (const auto type = answer.header(QByteArrayLiteral("content-type"))) {
        // The position found in the lowercased copy also fits the original. "application/json;
        // charset=UTF-8" gives "utf-8"; a further parameter after it stays in the value, which
        // then matches none of the names below and takes the decoding path.
        const qsizetype at = type->toLower().indexOf("charset=");
        if (at >= 0) charset = type->mid(at + 8).trimmed().toLower();
    }
    const bool utf8 = charset.isEmpty() || charset == "utf-8" || charset == "\"utf-8\"" || charset == "utf8";
    // A byte order mark or an invalid sequence also sends the body through text(). Moving the body
    // out leaves `answer` without it, so whatever needs the answer's text, such as fail(), has to
    // run before.
    if (utf8 && !answer.body.startsWith("\xEF\xBB\xBF") && QByteArrayView(answer.body).isValidUtf8())
        return std::move(answer.body);
    return answer.text().toUtf8();
}

// Parses an answer read whole; one whose parsed form would pass the limit is
// refused before it is parsed.
std::optional<QJsonValue> parsedAnswer(HttpAnswer &answer)
{
    const QByteArray text = utf8TextOf(answer);
    // An empty body, such as that of a 204, is no value rather than a format failure.
    if (text.isEmpty()) return std::nullopt;
    return parsedAnswerText(text);
}

}  // namespace

QCoro::Task<BytesStatus> fetchBytesStatus(QString urlOrPath) { return fetchBytesStatus(applianceSession(), std::move(urlOrPath)); }

// The session is held by reference across the wait, so it must outlive the task; the address is
// the coroutine's own copy.
QCoro::Task<BytesStatus> fetchBytesStatus(const ApplianceSession &session, QString urlOrPath)
{
    try {
        const QString address = urlOrPath.startsWith(QLatin1String("http")) ? urlOrPath : session.base() + urlOrPath;
        const QUrl url(address, QUrl::StrictMode);
        // A path joined to an empty base has no host and ends here, with nothing sent.
        if (!url.isValid() || url.host().isEmpty()) co_return BytesStatus{};
        QNetworkRequest request(url);
        session.authorize(request);
        const HttpAnswer answer = co_await download(sharedNetwork(), request, requestLimits().fetchBytesMs,
                                                    requestLimits().downloadBytes, requestLimits().downloadFolder);
        BytesStatus result;
        result.status = answer.status;
        // Another status is passed on without a file: a 404 gives 404 and no file.
        if (answer.status == 200) result.file = answer.bodyFile;
        co_return result;
    } catch (const AnswerTooLarge &) {
        // Told apart from the other failures, which all come back as a default BytesStatus.
        BytesStatus result;
        result.tooLarge = true;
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

// Neither pointer is owned; the session must outlive the client. A null network means the shared
// one, looked up at each use.
ApiClient::ApiClient(ApplianceSession &session, QNetworkAccessManager *network) : m_session(&session), m_network(network) {}

QNetworkAccessManager *ApiClient::network() const { return m_network ? m_network : sharedNetwork(); }

QList<QPair<QByteArray, QByteArray>> ApiClient::headers() const
{
    QList<QPair<QByteArray, QByteArray>> h{{QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")}};
    if (m_session->hasToken()) h.append({QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + m_session->token()->toUtf8()});
    return h;
}

void ApiClient::noticeRefusal(const HttpAnswer &answer) const
{
    // A 401 from the login itself concerns the credentials just sent, not a running session. Only
    // the path's end is compared, so a base with a prefix, as in "/box/api/auth/login", matches
    // too.
    if (answer.status == 401 && !answer.url.path().endsWith(QLatin1String("/api/auth/login")))
        m_session->notifySessionExpired();
}

// Does not return: callers go on to read the answer as a success. The session hears of a 401
// before the exception reaches the caller.
void ApiClient::fail(const HttpAnswer &answer) const
{
    noticeRefusal(answer);
    throw ApiException(answer.status, errorMessage(answer.status, answer.text()));
}

QCoro::Task<std::optional<QJsonValue>> ApiClient::send(QByteArray verb, QString path, std::optional<QByteArray> body)
{
    QNetworkRequest request = m_session->request(path);
    // Read whole, so bounded: a larger answer ends the call (AnswerTooLarge) as soon as it shows.
    HttpAnswer answer = co_await exchange(network(), verb, request, std::move(body), 0, requestLimits().answerBytes);
    if (answer.status > 399) fail(answer);
    co_return parsedAnswer(answer);
}

QCoro::Task<std::optional<QJsonValue>> ApiClient::get(QString path)
{
    return send(QByteArrayLiteral("GET"), std::move(path), std::nullopt);
}

QCoro::Task<std::optional<QJsonValue>> ApiClient::post(QString path, std::optional<QJsonObject> body)
{
    // No body and an empty object differ: the first sends none, the second sends "{}".
    std::optional<QByteArray> bytes;
    if (body) bytes = json::compact(*body);
    return send(QByteArrayLiteral("POST"), std::move(path), std::move(bytes));
}

QCoro::Task<std::optional<QJsonValue>> ApiClient::postOrdered(QString path, json::OrderedObject body)
{
    // Written out directly, since a QJsonObject would sort the keys.
    return send(QByteArrayLiteral("POST"), std::move(path), body.toJson());
}

QCoro::Task<std::optional<QJsonValue>> ApiClient::patch(QString path, QJsonObject body)
{
    return send(QByteArrayLiteral("PATCH"), std::move(path), json::compact(body));
}

QCoro::Task<std::optional<QJsonValue>> ApiClient::patchOrdered(QString path, json::OrderedObject body)
{
    return send(QByteArrayLiteral("PATCH"), std::move(path), body.toJson());
}

QCoro::Task<std::optional<QJsonValue>> ApiClient::del(QString path)
{
    return send(QByteArrayLiteral("DELETE"), std::move(path), std::nullopt);
}

QCoro::Task<QString> ApiClient::refresh(QString token)
{
    QNetworkRequest request(u(QStringLiteral("/api/auth/refresh")));  // the token goes in the body
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    const QByteArray body = json::compact(QJsonObject{{QStringLiteral("token"), token}});
    HttpAnswer answer = co_await exchange(network(), QByteArrayLiteral("POST"), request, body,
                                          requestLimits().refreshMs, requestLimits().answerBytes);
    // Bypasses fail(), so a 401 here does not itself report the session as expired; the caller
    // decides from the exception.
    if (answer.status != 200) throw ApiException(answer.status, QStringLiteral("refresh refused"));
    // Text that is not JSON or is too costly to parse ends in the same exception as a missing
    // token.
    const auto parsed = parsedAnswerTextIfAny(utf8TextOf(answer));
    if (parsed && parsed->isObject()) {
        const QJsonValue t = parsed->toObject().value(QLatin1String("access_token"));
        if (t.isString() && !t.toString().isEmpty()) co_return t.toString();
    }
    // Carries status 200 although the refresh failed, so a caller must not read the status alone
    // as success.
    throw ApiException(200, QStringLiteral("refresh: no access_token"));
}

namespace {

QString quotedName(QString name)
{
    // A file name goes into a header: no line breaks, quotes and backslashes escaped.
    name.remove(QLatin1Char('\r'));
    name.remove(QLatin1Char('\n'));
    // Backslashes go first: a quote becomes \" in the next step, and doubling backslashes after
    // that would give \\", which leaves the quote unescaped.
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

// Comes without a body; the caller sets a device or bytes before appending it.
QHttpPart filePart(const QString &fileName)
{
    QHttpPart part;
    part.setRawHeader(QByteArrayLiteral("Content-Disposition"),
                      QByteArrayLiteral("form-data; name=\"file\"; filename=") + quotedName(fileName).toUtf8());
    part.setRawHeader(QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/octet-stream"));
    return part;
}

// Sets no Content-Type: a multipart type has to name the boundary, which belongs to the
// QHttpMultiPart.
QNetworkRequest uploadRequest(const ApplianceSession &session, const QString &path)
{
    QNetworkRequest request(session.url(path));
    session.authorize(request);
    return request;
}

}  // namespace

QCoro::Task<QJsonObject> ApiClient::uploadFile(QString filePath, QString conversationId)
{
    // Opened before the parts are made, so an unreadable file throws with nothing else to free.
    auto file = std::make_unique<QFile>(filePath);
    if (!file->open(QIODevice::ReadOnly))
        throw FileUnreadable(QStringLiteral("cannot read %1: %2").arg(filePath, file->errorString()).toStdString());
    auto *parts = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    parts->append(textPart(QStringLiteral("conversation_id"), conversationId));
    QHttpPart part = filePart(QFileInfo(filePath).fileName());
    part.setBodyDevice(file.get());
    // The part keeps only a pointer to the device, which is read while the body is sent, so the
    // file must live as long as the multipart.
    file.release()->setParent(parts);
    parts->append(part);
    HttpAnswer answer = co_await exchangeMultipart(
        network(), uploadRequest(*m_session, QStringLiteral("/api/uploads")), parts, requestLimits().answerBytes);
    if (answer.status > 399) fail(answer);
    // Unlike in send(), an empty body is a failure here, because the caller needs an object.
    const QJsonValue value = parsedAnswerText(utf8TextOf(answer));
    if (!value.isObject()) throw json::JsonTypeError(QStringLiteral("the upload answer is not an object"));
    co_return value.toObject();
}

QCoro::Task<QString> ApiClient::transcribeBytes(QByteArray wav, std::optional<QString> language)
{
    auto *parts = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    // Left out when missing or empty, rather than sent as an empty field.
    if (language && !language->isEmpty()) parts->append(textPart(QStringLiteral("language"), *language));
    QHttpPart part = filePart(QStringLiteral("audio.wav"));
    part.setBody(wav);
    parts->append(part);
    HttpAnswer answer = co_await exchangeMultipart(
        network(), uploadRequest(*m_session, QStringLiteral("/v1/audio/transcriptions")), parts,
        requestLimits().answerBytes);
    if (answer.status > 399) fail(answer);
    const QJsonValue value = parsedAnswerText(utf8TextOf(answer));
    if (!value.isObject()) throw json::JsonTypeError(QStringLiteral("the transcription answer is not an object"));
    // An object without "text" does not throw at the lookup; textForm() is given an undefined
    // value.
    co_return json::textForm(value.toObject().value(QLatin1String("text")));
}

}  // namespace qv
