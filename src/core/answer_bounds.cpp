#include "core/answer_bounds.h"

#include "core/json_util.h"

#include <QCoroTimer>
#include <QElapsedTimer>
#include <QTimer>

#if defined(Q_OS_WIN)
#include <qt_windows.h>  // without the min and max macros
#include <psapi.h>  // GetProcessMemoryInfo, from kernel32 on the systems Qt 6 runs on
#else
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QSet>
#include <QtEndian>

#include <cstring>

#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/socket.h>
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
// How long an answer is quiet before the growth of the client is no longer its.
constexpr qint64 kBacklogQuietMs = 10'000;
// Gives what was freed back to the system, so the resident size the watches read
// is what is held (the C library keeps freed memory of a thread's arena otherwise).
void releaseFreedMemory()
{
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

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
        endExchangeAtTheSystem(reply);
    });
    // Counted from the request having gone out (a long upload is not the
    // answer's time: each piece of it sent starts the count afresh), and stopped
    // once the status and headers are in. Counted from now as well: a request
    // that never goes out (its connection's thread held by another answer) ends too.
    timer->start();
    QObject::connect(reply, &QNetworkReply::uploadProgress, timer, [timer] { timer->start(); });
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
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters))) return 0;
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

#if defined(Q_OS_LINUX)
namespace {

// An address as the system's connection tables write it: each 32-bit word in
// hexadecimal, in the machine's order.
QByteArray tableForm(const QHostAddress &address)
{
    // The address's bytes in network order, read four at a time as native words.
    const auto word = [](const quint8 *bytes) {
        quint32 w = 0;
        std::memcpy(&w, bytes, 4);
        return QByteArray::number(w, 16).rightJustified(8, '0').toUpper();
    };
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 inOrder = qToBigEndian(address.toIPv4Address());
        return word(reinterpret_cast<const quint8 *>(&inOrder));
    }
    const Q_IPV6ADDR v6 = address.toIPv6Address();
    QByteArray out;
    quint8 bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = v6[i];
    for (int w = 0; w < 4; ++w) out += word(bytes + w * 4);
    return out;
}

// The sockets (by inode) of the connections to `port` on one of `addresses` (any
// address when empty), from one of the system's tables.
void connectionsTo(const QString &table, int port, const QSet<QByteArray> &addresses, QSet<QByteArray> &inodes)
{
    QFile file(table);
    if (!file.open(QIODevice::ReadOnly)) return;
    const QByteArray wantedPort = QByteArray::number(port, 16).rightJustified(4, '0').toUpper();
    bool first = true;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (first) {
            first = false;
            continue;
        }
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 10) continue;
        const QList<QByteArray> remote = fields.at(2).split(':');
        if (remote.size() != 2 || remote.at(1).toUpper() != wantedPort) continue;
        if (!addresses.isEmpty() && !addresses.contains(remote.at(0).toUpper())) continue;
        inodes.insert(fields.at(9));
    }
}

}  // namespace
#endif

void endExchangeAtTheSystem(QNetworkReply *reply)
{
    const QUrl url = reply->url();
#if defined(Q_OS_LINUX)
    const int port = url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
    QSet<QByteArray> addresses;
    const QString host = url.host();
    QHostAddress literal;
    if (literal.setAddress(host)) {
        addresses.insert(tableForm(literal));
        // An IPv4 address reached through an IPv6 socket.
        if (literal.protocol() == QAbstractSocket::IPv4Protocol)
            addresses.insert(tableForm(QHostAddress(QStringLiteral("::ffff:") + host)));
    } else if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) {
        for (const char *a : {"127.0.0.1", "::1", "::ffff:127.0.0.1"}) addresses.insert(tableForm(QHostAddress(QLatin1String(a))));
    }
    // A name: any connection of this process to that port.
    QSet<QByteArray> inodes;
    connectionsTo(QStringLiteral("/proc/self/net/tcp"), port, addresses, inodes);
    connectionsTo(QStringLiteral("/proc/self/net/tcp6"), port, addresses, inodes);
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &name : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
        char link[64];
        const QByteArray path = QFile::encodeName(fds.filePath(name));
        const ssize_t n = ::readlink(path.constData(), link, sizeof(link) - 1);
        if (n <= 0) continue;
        const QByteArray text(link, n);
        if (!text.startsWith("socket:[") || !text.endsWith(']')) continue;
        if (!inodes.contains(text.mid(8, text.size() - 9))) continue;
        bool ok = false;
        const int fd = name.toInt(&ok);
        if (ok) ::shutdown(fd, SHUT_RDWR);
    }
#endif
    // Last: the abort resumes the exchange's waiter at once.
    reply->abort();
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
    // The growth counts while the answer comes: while it is quiet (a round post
    // waiting for the appliance's work, a run with nothing to say) what the rest
    // of the client takes is not its own, so the count starts afresh.
    auto heard = std::make_shared<QElapsedTimer>();
    heard->start();
    const auto hear = [heard] { heard->start(); };
    QObject::connect(reply, &QNetworkReply::readyRead, timer, hear);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, timer, hear);
    const qint64 limit = g_backlogLimit + std::max<qint64>(0, allowance);
    QObject::connect(timer, &QTimer::timeout, reply,
                     [reply, timer, heard, limit, lowest = first, overrun = std::move(overrun)]() mutable {
                         if (reply->isFinished()) {
                             timer->stop();
                             return;
                         }
                         const qint64 now = residentBytes();
                         if (heard->elapsed() >= kBacklogQuietMs) lowest = now;
                         lowest = std::min(lowest, now);
                         if (now - lowest <= limit) return;
                         timer->stop();
                         overrun();
                     });
    QObject::connect(reply, &QNetworkReply::finished, timer, &QTimer::stop);
    timer->start();
}

QCoro::Task<void> memoryGivenBack(qint64 startBytes)
{
    // The network layer frees what it held on its own thread once the reply is gone:
    // waited for in real time (whatever clock the client's waits read), up to a second.
    for (int look = 0; look < 40; ++look) {
        releaseFreedMemory();
        const qint64 now = residentBytes();
        if (now <= 0 || now - startBytes <= g_backlogLimit / 4) co_return;
        co_await QCoro::sleepFor(std::chrono::milliseconds(kBacklogLookMs));
    }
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
