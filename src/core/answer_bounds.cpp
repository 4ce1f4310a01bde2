#include "core/answer_bounds.h"

#include "core/json_util.h"
#include "core/one_shot.h"

#include <QCoroTimer>
#include <QElapsedTimer>
#include <QAbstractSocket>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QSet>
#include <QTimer>

#if defined(Q_OS_WIN)
#include <qt_windows.h>  // without the min and max macros
#include <psapi.h>  // GetProcessMemoryInfo, from kernel32 on the systems Qt 6 runs on
#else
#include <QFile>
#include <QHostAddress>
#include <QtEndian>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <netinet/in.h>
#include <linux/tcp.h>  // the kernel's tcp_info, with the bytes received
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <utility>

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

namespace {

// Which connections an exchange made, found the one way the system tells a
// process which of its sockets are new: those open after its request went to the
// network layer that were not open before. An exchange is sent on a manager of its
// own, so it shares no connection (no kept-alive one, no multiplexed one) with
// another; and exchanges take turns to connect (the next one is handed to the
// network layer once the last one's request is out, or has failed, or after
// kConnectTurnMs), so the sockets that appear meanwhile are this exchange's.
constexpr int kConnectTurnMs = 2000;

using SocketSet = QSet<quint64>;

#if defined(Q_OS_LINUX)
// Calls `each(fd, inode)` for every socket this process has open.
template <typename Each>
void forEachSocket(Each each)
{
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir) return;
    const int own = ::dirfd(dir);
    while (const dirent *entry = ::readdir(dir)) {
        char *end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != 0 || fd == own) continue;
        struct stat st{};
        if (::fstat(int(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        each(int(fd), quint64(st.st_ino));
    }
    ::closedir(dir);
}
#endif

// The TCP sockets (connected or connecting, by inode) this process has open.
SocketSet openConnections()
{
    SocketSet found;
#if defined(Q_OS_LINUX)
    forEachSocket([&found](int fd, quint64 inode) {
        int value = 0;
        socklen_t size = sizeof(value);
        if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &size) != 0 || (value != AF_INET && value != AF_INET6))
            return;
        size = sizeof(value);
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &size) != 0 || value != SOCK_STREAM) return;
        size = sizeof(value);
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &size) == 0 && value) return;  // a server's
        found.insert(inode);
    });
#endif
    return found;
}

// Shuts down, at the system, the sockets of this process that are in `sockets` and
// on which something has come. Only such a connection can hold the network layer
// (it reads while bytes keep coming); one on which nothing came leaves it idle, so
// the abort ends the exchange, and a cut there would only make the network layer
// send the request again on a new connection (it does so for a connection closed
// before any answer).
void shutDownWhereSomethingCame(const SocketSet &sockets)
{
#if defined(Q_OS_LINUX)
    if (sockets.isEmpty()) return;
    forEachSocket([&sockets](int fd, quint64 inode) {
        if (!sockets.contains(inode)) return;
        tcp_info info{};
        socklen_t size = sizeof(info);
        const bool told = ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
                          size >= socklen_t(offsetof(tcp_info, tcpi_bytes_received) + sizeof(info.tcpi_bytes_received));
        // Where the system does not say, the connection is cut as before.
        if (told && info.tcpi_bytes_received == 0) return;
        ::shutdown(fd, SHUT_RDWR);
    });
#else
    Q_UNUSED(sockets);
#endif
}

#if defined(Q_OS_LINUX)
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
#endif

// Which of `sockets` lead to the server of `url`: its port, and its address where
// the address names one (a host name may stand for several). The system's tables
// say where a socket leads also while it is still connecting.
SocketSet leadingTo(const SocketSet &sockets, const QUrl &url)
{
#if defined(Q_OS_LINUX)
    if (sockets.isEmpty()) return sockets;
    const int port = url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
    const QByteArray wantedPort = QByteArray::number(port, 16).rightJustified(4, '0').toUpper();
    QSet<QByteArray> addresses;
    QHostAddress literal;
    if (literal.setAddress(url.host())) {
        addresses.insert(tableForm(literal));
        // An IPv4 address reached through an IPv6 socket.
        if (literal.protocol() == QAbstractSocket::IPv4Protocol)
            addresses.insert(tableForm(QHostAddress(QStringLiteral("::ffff:") + url.host())));
    }
    SocketSet leading;
    for (const char *table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly)) continue;
        file.readLine();  // the column names
        while (!file.atEnd()) {
            const QList<QByteArray> fields = file.readLine().simplified().split(' ');
            if (fields.size() < 10) continue;
            bool ok = false;
            const quint64 inode = fields.at(9).toULongLong(&ok);
            if (!ok || !sockets.contains(inode)) continue;
            const QList<QByteArray> remote = fields.at(2).split(':');
            if (remote.size() != 2 || remote.at(1).toUpper() != wantedPort) continue;
            if (!addresses.isEmpty() && !addresses.contains(remote.at(0).toUpper())) continue;
            leading.insert(inode);
        }
    }
    return leading;
#else
    Q_UNUSED(url);
    return sockets;
#endif
}

class ExchangeConnection;
// The exchanges whose replies are alive (all on the thread of the client's event loop).
QList<ExchangeConnection *> g_connections;
// The turn to connect: taken by one exchange at a time, the others wait in order.
bool g_turnTaken = false;
QList<std::shared_ptr<OneShot>> g_waitingForTurn;

QCoro::Task<void> takeTurn()
{
    if (!g_turnTaken) {
        g_turnTaken = true;
        co_return;
    }
    auto turn = std::make_shared<OneShot>();
    g_waitingForTurn.append(turn);
    co_await turn->wait();
}

void passTurn()
{
    if (g_waitingForTurn.isEmpty()) {
        g_turnTaken = false;
        return;
    }
    g_waitingForTurn.takeFirst()->finish();  // the turn goes straight on to the next one
}

// The sockets of the other live exchanges.
SocketSet othersSockets(const ExchangeConnection *self);

// Sockets the client opened itself, not through the network layer (a tool's own
// connection): never an exchange's.
SocketSet g_notExchanges;

// Goes with the reply: the sockets it has seen open, and those of them that are its
// own. A socket may be the exchange's when it leads to the exchange's server, is
// no other exchange's and is not one the client opened itself, and appeared since
// the exchange last looked; the exchange looks when the network layer says it is
// connecting for it (again, after a connection closed unanswered) and when its
// request is out. It is the exchange's own when it is the only such socket and no
// other exchange may be connecting then: while this one holds the turn, no other
// is sent, but the network layer sends a request again by itself, outside any
// turn, when its connection closes before an answer, so an exchange waiting for its
// answer whose connection is gone may be connecting too. Otherwise it stays one the
// exchange may have; when the exchange is ended, such a socket that no other may
// have is taken as its own.
class ExchangeConnection : public QObject {
public:
    ExchangeConnection(QNetworkReply *reply, SocketSet before)
        : QObject(reply), m_url(reply->url()), m_seen(std::move(before))
    {
        g_connections.append(this);
        m_turnEnds.setSingleShot(true);
        m_turnEnds.setInterval(kConnectTurnMs);
        // Past its time the turn goes on to the next exchange.
        QObject::connect(&m_turnEnds, &QTimer::timeout, this, [this] { passOn(); });
        QObject::connect(reply, &QNetworkReply::socketStartedConnecting, this, [this] { look(); });
        QObject::connect(reply, &QNetworkReply::requestSent, this, [this] {
            look();
            passOn();
        });
        QObject::connect(reply, &QNetworkReply::metaDataChanged, this, [this] {
            m_answered = true;
            endTurn();
        });
        QObject::connect(reply, &QNetworkReply::finished, this, [this] {
            m_answered = true;
            endTurn();
        });
        m_turnEnds.start();
    }
    ~ExchangeConnection() override
    {
        g_connections.removeAll(this);
        if (m_hasTurn) passTurn();
    }
    // The sockets that may be this exchange's, and those that are.
    SocketSet mayBe() const { return m_own | m_later; }
    const SocketSet &own() const { return m_own; }
    // What to shut for this exchange: its own connections that are still open.
    // When it overran what the client may hold and none is known to be its own, the
    // ones it may have that are no other's own are shut too: the client's memory
    // goes before another exchange's connection, which then fails as cut.
    SocketSet toShut(CutFor why)
    {
        if (m_hasTurn) look();
        const SocketSet open = openConnections();
        SocketSet later = m_later - g_notExchanges;
        SocketSet othersOwn;
        for (const ExchangeConnection *c : std::as_const(g_connections)) {
            if (c == this) continue;
            othersOwn |= c->own();
            later -= c->m_later;
        }
        later -= othersOwn;
        const SocketSet mine = (m_own | later) & open;
        if (!mine.isEmpty() || why != CutFor::memory) return mine;
        return (m_later - othersOwn - g_notExchanges) & open;
    }

private:
    // Whether another exchange to this server may be connecting now: it waits for
    // its answer and no connection of its own is open.
    bool anotherMayConnect(const SocketSet &open) const
    {
        for (const ExchangeConnection *c : std::as_const(g_connections)) {
            if (c == this || c->m_answered || c->m_url.host() != m_url.host() || c->m_url.port() != m_url.port())
                continue;
            if ((c->m_own & open).isEmpty()) return true;
        }
        return false;
    }
    void look()
    {
        const SocketSet open = openConnections();
        const SocketSet found = leadingTo(open - m_seen - othersSockets(this) - g_notExchanges, m_url);
        m_seen = open;
        if (found.isEmpty()) return;
        const bool alone = found.size() == 1 && !anotherMayConnect(open);
        (alone ? m_own : m_later) |= found;
    }
    void endTurn()
    {
        if (m_hasTurn) look();
        passOn();
    }
    void passOn()
    {
        if (!m_hasTurn) return;
        m_hasTurn = false;
        m_turnEnds.stop();
        passTurn();
    }

    bool m_answered = false;
    QUrl m_url;
    SocketSet m_seen;
    SocketSet m_own;
    SocketSet m_later;
    bool m_hasTurn = true;
    QTimer m_turnEnds;
};

SocketSet othersSockets(const ExchangeConnection *self)
{
    SocketSet others;
    for (const ExchangeConnection *c : std::as_const(g_connections))
        if (c != self) others |= c->own();
    return others;
}

}  // namespace

void keepFromExchanges(QAbstractSocket *socket)
{
#if defined(Q_OS_LINUX)
    const auto keep = [socket] {
        struct stat st{};
        const qintptr fd = socket->socketDescriptor();
        if (fd < 0 || ::fstat(int(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
        const quint64 inode = quint64(st.st_ino);
        if (g_notExchanges.contains(inode)) return;
        g_notExchanges.insert(inode);
        QObject::connect(socket, &QObject::destroyed, [inode] { g_notExchanges.remove(inode); });
        QObject::connect(socket, &QAbstractSocket::disconnected, socket, [inode] { g_notExchanges.remove(inode); });
    };
    keep();
    QObject::connect(socket, &QAbstractSocket::connected, socket, keep);
#else
    Q_UNUSED(socket);
#endif
}

QCoro::Task<QNetworkReply *> sendOnItsOwnConnection(QNetworkAccessManager *network,
                                                    std::function<QNetworkReply *(QNetworkAccessManager *)> send)
{
    QPointer<QNetworkAccessManager> owner = network;
    co_await takeTurn();
    if (!owner) {
        passTurn();
        co_return nullptr;
    }
    // Freed with the owner's manager, or once the reply is.
    QNetworkAccessManager *own = newNetwork(owner);
    SocketSet before = openConnections();
    QNetworkReply *reply = send(own);
    QObject::connect(reply, &QObject::destroyed, own, &QObject::deleteLater);
    new ExchangeConnection(reply, std::move(before));  // holds the turn until the request is out
    co_return reply;
}

void endExchangeAtTheSystem(QNetworkReply *reply, CutFor why)
{
    for (ExchangeConnection *connection : std::as_const(g_connections)) {
        if (connection->parent() != reply) continue;
        shutDownWhereSomethingCame(connection->toShut(why));
        break;
    }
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
