#include "core/answer_bounds.h"

#include <QTimer>

#include <algorithm>

namespace qv {

namespace {

qint64 g_headerLimitMs = 120'000;
qint64 g_parseLimit = qint64(512) * 1024 * 1024;

}  // namespace

void setHeaderLimitMs(qint64 ms) { g_headerLimitMs = ms; }
qint64 headerLimitMs() { return g_headerLimitMs; }

NetworkFailure headersLate(QNetworkReply::NetworkError error)
{
    const qint64 ms = g_headerLimitMs;
    const QString within = ms >= 1000 ? QStringLiteral("%1 s").arg(ms / 1000) : QStringLiteral("%1 ms").arg(ms);
    return NetworkFailure(error, QStringLiteral("the answer's headers did not come within %1").arg(within), true);
}

void watchHeaders(QNetworkReply *reply, std::shared_ptr<bool> late)
{
    if (g_headerLimitMs <= 0) return;
    auto *timer = new QTimer(reply);  // goes with the reply
    timer->setSingleShot(true);
    timer->setInterval(int(std::min<qint64>(g_headerLimitMs, 0x7fffffff)));
    QObject::connect(timer, &QTimer::timeout, reply, [reply, late] {
        if (reply->isFinished()) return;
        *late = true;
        reply->abort();
    });
    // Counted from the request having gone out (a long upload is not the
    // answer's time), and stopped once the status and headers are in.
    QObject::connect(reply, &QNetworkReply::requestSent, timer, [timer] { timer->start(); });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, timer, [reply, timer] {
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) timer->stop();
    });
    QObject::connect(reply, &QNetworkReply::finished, timer, &QTimer::stop);
}

void boundReadBuffer(QNetworkReply *reply, qint64 bytes)
{
    reply->setReadBufferSize(bytes);
    const auto again = [reply] { reply->setReadBufferSize(reply->readBufferSize()); };
    QObject::connect(reply, &QNetworkReply::requestSent, reply, again, Qt::SingleShotConnection);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, again, Qt::SingleShotConnection);
}

QNetworkRequest uncompressed(QNetworkRequest request)
{
    if (!request.hasRawHeader(QByteArrayLiteral("Accept-Encoding")))
        request.setRawHeader(QByteArrayLiteral("Accept-Encoding"), QByteArrayLiteral("identity"));
    return request;
}

qint64 jsonParseCost(QByteArrayView text)
{
    constexpr qint64 kPerValue = 32;       // an element, with the room its list grows by
    constexpr qint64 kPerContainer = 128;  // an object's or an array's own storage
    qint64 values = 1;
    qint64 containers = 0;
    bool inString = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
            continue;
        }
        switch (c) {
        case '"': inString = true; break;
        case ',': ++values; break;
        case '[':
        case '{':
            ++containers;
            ++values;
            break;
        default: break;
        }
    }
    return text.size() + values * kPerValue + containers * kPerContainer;
}

void setParseLimitBytes(qint64 bytes) { g_parseLimit = bytes; }
qint64 parseLimitBytes() { return g_parseLimit; }

AnswerTooCostly::AnswerTooCostly(qint64 limitBytes)
    : NetworkFailure(QNetworkReply::OperationCanceledError,
                     QStringLiteral("the answer is too large to read: its parsed form would take more than %1 MB")
                         .arg(std::max<qint64>(1, limitBytes >> 20)))
{
}

}  // namespace qv
