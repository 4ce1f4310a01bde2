#include "core/answer_bounds.h"

#include "core/json_util.h"

#include <QTimer>

#if defined(Q_OS_WIN)
#include <windows.h>
#include <psapi.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>

namespace qv {

namespace {

qint64 g_headerLimitMs = 120'000;
qint64 g_workHeaderLimitMs = 600'000;
qint64 g_answerLimit = qint64(256) * 1024 * 1024;
qint64 g_parseLimit = qint64(512) * 1024 * 1024;
qint64 g_backlogLimit = qint64(512) * 1024 * 1024;
// How often a reply's backlog is looked at while its answer is read: a backlog
// grows at most as fast as the connection brings bytes.
constexpr int kBacklogLookMs = 25;

}  // namespace

void setHeaderLimitMs(qint64 ms) { g_headerLimitMs = ms; }
qint64 headerLimitMs() { return g_headerLimitMs; }
void setWorkHeaderLimitMs(qint64 ms) { g_workHeaderLimitMs = ms; }
qint64 workHeaderLimitMs() { return g_workHeaderLimitMs; }
qint64 headerLimitMs(HeaderWait wait) { return wait == HeaderWait::afterWork ? g_workHeaderLimitMs : g_headerLimitMs; }

void setAnswerLimitBytes(qint64 bytes) { g_answerLimit = bytes; }
qint64 answerLimitBytes() { return g_answerLimit; }

NetworkFailure headersLate(QNetworkReply::NetworkError error, HeaderWait wait)
{
    const qint64 ms = headerLimitMs(wait);
    const QString within = ms >= 1000 ? QStringLiteral("%1 s").arg(ms / 1000) : QStringLiteral("%1 ms").arg(ms);
    return NetworkFailure(error, QStringLiteral("the answer's headers did not come within %1").arg(within), true);
}

void watchHeaders(QNetworkReply *reply, std::shared_ptr<bool> late, HeaderWait wait)
{
    const qint64 limit = headerLimitMs(wait);
    if (limit <= 0) return;
    auto *timer = new QTimer(reply);  // goes with the reply
    timer->setSingleShot(true);
    timer->setInterval(int(std::min<qint64>(limit, 0x7fffffff)));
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

void setBacklogLimitBytes(qint64 bytes) { g_backlogLimit = bytes; }
qint64 backlogLimitBytes() { return g_backlogLimit; }

qint64 residentBytes()
{
#if defined(Q_OS_WIN)
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof(counters);
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters))) return 0;
    return qint64(counters.WorkingSetSize);
#else
    // The second field of statm: resident pages.
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[128];
    const ssize_t n = ::read(fd, text, sizeof(text) - 1);
    ::close(fd);
    if (n <= 0) return 0;
    text[n] = 0;
    const char *at = text;
    while (*at && *at != ' ') ++at;
    qint64 pages = 0;
    for (++at; *at >= '0' && *at <= '9'; ++at) pages = pages * 10 + (*at - '0');
    static const long pageSize = ::sysconf(_SC_PAGESIZE);
    return pages * qint64(pageSize > 0 ? pageSize : 4096);
#endif
}

AnswerOverran::AnswerOverran()
    : NetworkFailure(QNetworkReply::OperationCanceledError,
                     QStringLiteral("the answer made the connection hold more than %1 MB")
                         .arg(std::max<qint64>(1, g_backlogLimit >> 20)))
{
}

void watchBacklog(QNetworkReply *reply, qint64 allowance, std::function<void()> overrun)
{
    if (g_backlogLimit <= 0) return;
    const qint64 first = residentBytes();
    if (first <= 0) return;
    auto *timer = new QTimer(reply);  // goes with the reply
    timer->setInterval(kBacklogLookMs);
    const qint64 limit = g_backlogLimit + std::max<qint64>(0, allowance);
    QObject::connect(timer, &QTimer::timeout, reply,
                     [reply, timer, limit, lowest = first, overrun = std::move(overrun)]() mutable {
                         if (reply->isFinished()) {
                             timer->stop();
                             return;
                         }
                         const qint64 now = residentBytes();
                         lowest = std::min(lowest, now);
                         if (now - lowest <= limit) return;
                         timer->stop();
                         overrun();
                     });
    QObject::connect(reply, &QNetworkReply::finished, timer, &QTimer::stop);
    timer->start();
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

QJsonValue parsedAnswerText(const QByteArray &text)
{
    const qint64 limit = g_parseLimit;
    if (limit > 0 && jsonParseCost(text) > limit) throw AnswerTooCostly(limit);
    return json::parseAnyOrThrow(text);
}

std::optional<QJsonValue> parsedAnswerTextIfAny(const QByteArray &text)
{
    const qint64 limit = g_parseLimit;
    if (limit > 0 && jsonParseCost(text) > limit) return std::nullopt;
    return json::parseAny(text);
}

}  // namespace qv
