/*
 * Plays an HTTP/1.1 server on the local host that answers from routes the test has set up. Bytes
 * gather per socket until parseRequest() finds a whole request; it is logged, answerFor() picks
 * the answer, and respond() writes the head and leaves the body to a PieceSender. An answer that
 * stays open ends up as a FakeStream, which the test finds by index and pushes into. Each
 * connection serves one request. start() has to come before baseUrl() is used, as the port is
 * known only then.
 */
#include "support/fake_appliance.h"

#include "core/api_client.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <memory>

namespace qv::test {

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
    }
}

// Header names compare without regard to case, so a test's own length header in any spelling
// suppresses the computed one.
bool hasHeader(const QList<QPair<QByteArray, QByteArray>> &headers, const QByteArray &name)
{
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) return true;
    return false;
}

// The size is in hexadecimal: 26 bytes are announced as 1a. Empty input would produce the chunk
// that ends the body, so the callers leave empty bytes out.
QByteArray chunk(const QByteArray &bytes)
{
    return QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n";
}

// Parses one complete request at the head of the buffer; returns the bytes used,
// or 0 when the request is not complete yet.
qsizetype parseRequest(const QByteArray &buffer, FakeRequest &out)
{
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0) return 0;
    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    if (lines.isEmpty()) return 0;
    const QList<QByteArray> first = lines.first().trimmed().split(' ');
    FakeRequest r;
    r.method = first.value(0);
    r.target = first.value(1);
    const qsizetype q = r.target.indexOf('?');
    // Routes match on the path without its query: "/agent/runs?limit=5" is matched as
    // "/agent/runs", while target keeps the whole.
    r.path = q < 0 ? r.target : r.target.left(q);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) continue;
        r.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    qsizetype pos = headEnd + 4;
    // Each size line is followed by that many bytes and a CRLF. For "5\r\nhello\r\n0\r\n\r\n" the
    // position moves on by 3, 7, 3 and 2, so 15 bytes are used and the body is "hello".
    if (r.header("transfer-encoding").value_or(QByteArray()).toLower().contains("chunked")) {
        QByteArray body;
        for (;;) {
            const qsizetype lineEnd = buffer.indexOf("\r\n", pos);
            if (lineEnd < 0) return 0;
            bool ok = false;
            // Anything after a semicolon is a chunk extension and is dropped before the
            // hexadecimal size is read.
            const qsizetype size = buffer.mid(pos, lineEnd - pos).split(';').first().trimmed().toLongLong(&ok, 16);
            if (!ok) return 0;
            pos = lineEnd + 2;
            if (size == 0) {
                const qsizetype trailerEnd = buffer.indexOf("\r\n", pos);
                if (trailerEnd < 0) return 0;
                pos = trailerEnd + 2;
                break;
            }
            // The chunk counts as arrived only with its closing CRLF, hence the 2.
            if (buffer.size() < pos + size + 2) return 0;
            body.append(buffer.mid(pos, size));
            pos += size + 2;
        }
        r.body = body;
    } else {
        // Without a length header the body counts as empty and the request is complete at the end
        // of its head.
        const qsizetype length = r.header("content-length").value_or("0").toLongLong();
        if (buffer.size() < pos + length) return 0;
        r.body = buffer.mid(pos, length);
        pos += length;
    }
    // Written only for a complete request, so the caller's object is untouched whenever 0 is
    // returned.
    out = r;
    return pos;
}

}  // namespace

// Sends the pieces of one answer with their delays, then ends, cuts or leaves the
// connection open. Lives as a child of its socket.
class PieceSender : public QObject {
    Q_OBJECT
public:
    PieceSender(QTcpSocket *socket, QList<FakePiece> pieces, FakeAnswer answer)
        : QObject(socket), m_socket(socket), m_pieces(std::move(pieces)), m_answer(std::move(answer))
    {
    }
    // Even an answer without pieces goes through the timer, so nothing is sent or signalled before
    // the caller is back in the event loop. The timer is bound to this object and dies with it and
    // its socket.
    void start() { QTimer::singleShot(m_pieces.isEmpty() ? 0 : m_pieces.first().delayMs, this, &PieceSender::next); }

Q_SIGNALS:
    void leftOpen();

private:
    // Runs once for each piece and once more to end the answer. Pieces with delays 0 and 50 are
    // written at 0 and 50 ms, and the closing step follows on a timer of 0.
    void next()
    {
        // The client may have left between two pieces; then nothing more is written and no stream
        // is announced.
        if (m_socket->state() != QAbstractSocket::ConnectedState) return;
        if (m_next < m_pieces.size()) {
            const FakePiece &p = m_pieces.at(m_next++);
            // An empty piece only contributes its delay.
            if (!p.bytes.isEmpty()) m_socket->write(m_answer.streamed ? chunk(p.bytes) : p.bytes);
            m_socket->flush();
            const int delay = m_next < m_pieces.size() ? m_pieces.at(m_next).delayMs : 0;
            QTimer::singleShot(delay, this, &PieceSender::next);
            return;
        }
        // Tested first, so a cut wins over keepOpen and a streamed body ends without its closing
        // chunk, which the client can tell from a normal end.
        if (m_answer.fault == FakeAnswer::Fault::cutBody || m_answer.cutAfterPieces) {
            m_socket->disconnectFromHost();
        } else if (m_answer.streamed && m_answer.keepOpen) {
            Q_EMIT leftOpen();
        } else {
            if (m_answer.streamed) m_socket->write("0\r\n\r\n");
            m_socket->disconnectFromHost();
        }
    }

    QTcpSocket *m_socket;
    QList<FakePiece> m_pieces;
    FakeAnswer m_answer;
    qsizetype m_next = 0;
};

// With a repeated header the first one in the request wins.
std::optional<QByteArray> FakeRequest::header(const QByteArray &name) const
{
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) return h.second;
    return std::nullopt;
}

FakeAnswer FakeAnswer::json(int status, const QByteArray &body)
{
    FakeAnswer a;
    a.status = status;
    a.body = body;
    a.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    return a;
}

FakeAnswer FakeAnswer::text(int status, const QByteArray &body, const QByteArray &type)
{
    FakeAnswer a;
    a.status = status;
    a.body = body;
    a.headers.append({"Content-Type", type});
    return a;
}

FakeAnswer FakeAnswer::empty(int status)
{
    FakeAnswer a;
    a.status = status;
    return a;
}

// A splitEvery above 0 makes respond() break the body into pieces of that many bytes, so that a
// frame can arrive in several chunks.
FakeAnswer FakeAnswer::events(const QByteArray &body, int splitEvery)
{
    FakeAnswer a;
    a.streamed = true;
    a.body = body;
    a.splitEvery = splitEvery;
    a.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("text/event-stream")));
    return a;
}

FakeAnswer FakeAnswer::faulty(Fault fault)
{
    FakeAnswer a;
    a.fault = fault;
    return a;
}

// The body holds the bytes to send as they are: respond() adds no status line, headers or chunk
// framing to them.
FakeAnswer FakeAnswer::rawHead(const QByteArray &head)
{
    FakeAnswer a;
    a.fault = Fault::rawHead;
    a.body = head;
    return a;
}

QByteArray FakeAnswer::gzipBomb(qint64 inflated)
{
    // One fixed-Huffman deflate block: a zero byte, then copies of 258 bytes at
    // distance 1 (13 bits each), then the end of the block.
    QByteArray out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    quint32 acc = 0;
    int count = 0;
    // Fewer than 8 bits are left over between calls and at most 8 are added, so the 32-bit
    // accumulator cannot overflow.
    const auto put = [&](quint32 bits, int n) {  // bits in stream order
        acc |= bits << count;
        count += n;
        while (count >= 8) {
            out.append(char(acc & 0xFF));
            acc >>= 8;
            count -= 8;
        }
    };
    // Deflate stores Huffman codes from their highest bit, while put() writes from the lowest, so
    // the bits are reversed first: 0x30 in 8 bits goes out as 0x0C.
    const auto code = [&](quint32 c, int n) {  // a Huffman code, first bit first
        quint32 r = 0;
        for (int i = 0; i < n; ++i) r |= ((c >> (n - 1 - i)) & 1u) << i;
        put(r, n);
    };
    put(1, 1);         // the last block
    put(1, 2);         // fixed codes
    code(0x30, 8);     // the literal 0
    // Rounds down to whole copies. For 1000 there are 999 / 258 = 3 copies and 1 + 3 * 258 = 775
    // bytes come out; 1 or less gives the single literal byte.
    const qint64 copies = std::max<qint64>(0, (inflated - 1) / 258);
    for (qint64 i = 0; i < copies; ++i) {
        code(0xC5, 8);  // length 258
        code(0, 5);     // distance 1
    }
    code(0, 7);  // end of block
    // The last partial byte is filled up with zero bits, as the trailer has to start on a byte
    // boundary.
    if (count > 0) out.append(char(acc & 0xFF));
    const quint32 size = quint32(1 + copies * 258);
    out.append(QByteArray(4, '\0'));  // checksum (not right)
    // The length goes out lowest byte first: 775 is 0x307 and becomes 07 03 00 00.
    for (int i = 0; i < 4; ++i) out.append(char((size >> (8 * i)) & 0xFF));
    return out;
}

FakeAnswer &FakeAnswer::withHeader(const QByteArray &name, const QByteArray &value)
{
    headers.append({name, value});
    return *this;
}

// --- streams ---------------------------------------------------------------------

FakeStream::FakeStream(QTcpSocket *socket, QObject *parent) : QObject(parent), m_socket(socket) {}

// Adds the chunk framing, so it suits streams opened by a streamed answer. After a rawHead answer,
// pushRaw() sends the bytes without framing.
void FakeStream::push(const QByteArray &bytes)
{
    if (!isOpen() || bytes.isEmpty()) return;
    m_socket->write(chunk(bytes));
    m_socket->flush();
}

void FakeStream::pushRaw(const QByteArray &bytes)
{
    if (!isOpen() || bytes.isEmpty()) return;
    m_socket->write(bytes);
    m_socket->flush();
}

// The closing chunk tells the client that the body is complete; cut() closes the connection
// without it, so a chunked body looks broken off.
void FakeStream::finish()
{
    if (!isOpen()) return;
    m_socket->write("0\r\n\r\n");
    m_socket->disconnectFromHost();
}

void FakeStream::cut()
{
    if (!isOpen()) return;
    m_socket->disconnectFromHost();
}

bool FakeStream::isOpen() const { return m_socket && m_socket->state() == QAbstractSocket::ConnectedState; }

// --- the server --------------------------------------------------------------------

FakeAppliance::FakeAppliance(QObject *parent) : QObject(parent), m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &FakeAppliance::onNewConnection);
}

// Sockets go here, while the buffers still exist. Deleting a connected socket emits disconnected,
// whose handler would use this object, so the connections to it are removed first.
FakeAppliance::~FakeAppliance()
{
    const auto sockets = findChildren<QTcpSocket *>();
    for (QTcpSocket *s : sockets) {
        s->disconnect(this);
        delete s;
    }
}

bool FakeAppliance::start()
{
    if (m_server->isListening()) return true;
    // Port 0 lets the system choose a free one. The number is kept afterwards, so start() after
    // refuse() listens on the same port and an earlier baseUrl() stays valid.
    if (!m_server->listen(QHostAddress::LocalHost, m_port)) return false;
    m_port = m_server->serverPort();
    return true;
}

// When the server already listens, this only reports whether it does so on the wanted port.
bool FakeAppliance::start(quint16 port)
{
    if (m_server->isListening()) return m_port == port;
    m_port = port;
    return start();
}

QString FakeAppliance::baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }

// Routes are tried in the order they were added, so a second exact route for the same method and
// path is not reached until clearRoutes().
void FakeAppliance::on(const QByteArray &method, const QByteArray &path, QList<FakeAnswer> answers)
{
    m_routes.append({method, path, false, std::move(answers), {}});
}

void FakeAppliance::on(const QByteArray &method, const QByteArray &path, FakeHandler handler)
{
    m_routes.append({method, path, false, {}, std::move(handler)});
}

void FakeAppliance::onPrefix(const QByteArray &method, const QByteArray &prefix, QList<FakeAnswer> answers)
{
    m_routes.append({method, prefix, true, std::move(answers), {}});
}

void FakeAppliance::onPrefix(const QByteArray &method, const QByteArray &prefix, FakeHandler handler)
{
    m_routes.append({method, prefix, true, {}, std::move(handler)});
}

void FakeAppliance::clearRoutes() { m_routes.clear(); }

// Only listening stops: connections already accepted carry on, and their answers are still sent.
void FakeAppliance::refuse() { m_server->close(); }

bool FakeAppliance::isListening() const { return m_server->isListening(); }

QList<FakeRequest> FakeAppliance::requestsTo(const QByteArray &path) const
{
    QList<FakeRequest> out;
    for (const FakeRequest &r : m_requests)
        if (r.path == path) out.append(r);
    return out;
}

QCoro::Task<bool> FakeAppliance::waitForRequests(int n, int timeoutMs)
{
    // The server can be destroyed while this coroutine sleeps, so it is reached through a guarded
    // pointer after each wait, and its loss gives false.
    QPointer<FakeAppliance> self(this);
    QElapsedTimer timer;
    timer.start();
    while (self && self->m_requests.size() < n) {
        const qint64 left = timeoutMs - timer.elapsed();
        if (left <= 0) co_return false;
        // Sleeps 5 ms at most, or less when the limit is nearer, so the event loop can serve the
        // requests being waited for.
        co_await QCoro::sleepFor(std::chrono::milliseconds(std::min<qint64>(left, 5)));
    }
    co_return bool(self);
}

// Lists the streams whose objects still exist; one that was finished or cut can be among them,
// which isOpen() tells.
QList<FakeStream *> FakeAppliance::openStreams() const
{
    QList<FakeStream *> out;
    for (const auto &s : m_streams)
        if (s) out.append(s.data());
    return out;
}

// The index counts from 0 in the order the streams were opened, so index 1 waits until two have
// been. Null means the time ran out, or the server or that stream is gone.
QCoro::Task<FakeStream *> FakeAppliance::waitForStream(int index, int timeoutMs)
{
    QPointer<FakeAppliance> self(this);
    QElapsedTimer timer;
    timer.start();
    while (self && self->m_streams.size() <= index) {
        const qint64 left = timeoutMs - timer.elapsed();
        if (left <= 0) co_return nullptr;
        co_await QCoro::sleepFor(std::chrono::milliseconds(std::min<qint64>(left, 5)));
    }
    if (!self) co_return nullptr;
    co_return self->m_streams.at(index).data();
}

void FakeAppliance::onNewConnection()
{
    // One signal can stand for several waiting connections, so all of them are taken.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
        // Small writes go out at once instead of being gathered, which helps keep the pieces of an
        // answer apart.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        m_buffers.insert(socket, {});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            // Deleted later because this runs inside a signal of the same socket.
            socket->deleteLater();
        });
    }
}

void FakeAppliance::onReadable(QTcpSocket *socket)
{
    auto it = m_buffers.find(socket);
    if (it == m_buffers.end()) return;
    // A request may arrive over several reads. The buffer keeps everything so far and is parsed
    // from its start each time.
    it->append(socket->readAll());
    FakeRequest request;
    const qsizetype used = parseRequest(*it, request);
    if (used == 0) return;
    // One request per connection: the answer closes it.
    m_buffers.remove(socket);
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
    // Logged before the answer is chosen, so a handler already finds its own request in the log;
    // the signal comes after the handler but before any byte is sent.
    m_requests.append(request);
    FakeAnswer answer = answerFor(request);
    Q_EMIT requestLogged();
    respond(socket, std::move(answer));
}

// An exact path beats every prefix, and among prefixes the longest wins: "/agent/runs/7" goes to
// the prefix "/agent/runs" rather than "/agent". Between equal prefixes the one added first is
// kept.
FakeAnswer FakeAppliance::answerFor(const FakeRequest &request)
{
    Route *best = nullptr;
    for (Route &r : m_routes) {
        if (r.method != request.method) continue;
        if (!r.prefix && r.path == request.path) {
            best = &r;
            break;
        }
    }
    if (!best) {
        for (Route &r : m_routes) {
            if (r.method != request.method || !r.prefix || !request.path.startsWith(r.path)) continue;
            if (!best || r.path.size() > best->path.size()) best = &r;
        }
    }
    if (!best) return FakeAnswer::json(404, R"({"detail":"Not Found"})");
    if (best->handler) return best->handler(request);
    // A route without answers gives an empty 200. Otherwise answers are used up in order until one
    // is left, and that one repeats.
    if (best->answers.isEmpty()) return FakeAnswer::empty(200);
    if (best->answers.size() == 1) return best->answers.first();
    return best->answers.takeFirst();
}

void FakeAppliance::respond(QTcpSocket *socket, FakeAnswer answer)
{
    using Fault = FakeAnswer::Fault;
    // The socket stays open without a byte, so the client waits until its own limit or until it is
    // closed.
    if (answer.fault == Fault::silence) return;
    if (answer.fault == Fault::drop) {
        socket->disconnectFromHost();
        return;
    }
    if (answer.fault == Fault::rawHead) {
        socket->write(answer.body);
        socket->flush();
        // Registered at once, so the test can go on writing after the raw bytes.
        m_streams.append(new FakeStream(socket, this));
        Q_EMIT streamOpened();
        return;
    }

    QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + reasonPhrase(answer.status) + "\r\n";
    for (const auto &h : answer.headers) head += h.first + ": " + h.second + "\r\n";
    head += "Connection: close\r\n";
    if (answer.streamed) {
        head += "Transfer-Encoding: chunked\r\n";
    } else {
        // The length is that of the whole body even for cutBody: 100 bytes are announced, 50 are
        // sent and the connection closes, which the client sees as a broken transfer.
        if (!hasHeader(answer.headers, "content-length"))
            head += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
    }
    head += "\r\n";

    // The body as a list of pieces with their delays.
    QList<FakePiece> pieces;
    if (!answer.body.isEmpty()) pieces.append({answer.body, 0});
    pieces.append(answer.pieces);
    if (answer.fault == Fault::cutBody) {
        pieces = {{answer.body.left(answer.body.size() / 2), 0}};
    }
    if (answer.splitEvery > 0) {
        QList<FakePiece> split;
        for (const FakePiece &p : pieces) {
            // Ten bytes split every 4 give pieces of 4, 4 and 2. The first keeps the delay of the
            // piece it came from, the others take pieceDelayMs.
            for (qsizetype i = 0; i < p.bytes.size(); i += answer.splitEvery)
                split.append({p.bytes.mid(i, answer.splitEvery), i == 0 ? p.delayMs : answer.pieceDelayMs});
        }
        pieces = split;
    } else if (answer.pieceDelayMs > 0) {
        // Starts at the second piece, so the first is not held back; a longer delay of a piece's
        // own is kept.
        for (qsizetype i = 1; i < pieces.size(); ++i) pieces[i].delayMs = std::max(pieces[i].delayMs, answer.pieceDelayMs);
    }

    // The head leaves before the first delay runs, so the client can have the status and headers
    // while the body is still to come.
    socket->write(head);
    socket->flush();

    auto *sender = new PieceSender(socket, std::move(pieces), std::move(answer));
    QPointer<FakeAppliance> self(this);
    connect(sender, &PieceSender::leftOpen, this, [self, socket] {
        if (!self) return;
        // Created only when every scripted piece is out, so whatever the test pushes follows them.
        auto *stream = new FakeStream(socket, self);
        self->m_streams.append(stream);
        Q_EMIT self->streamOpened();
    });
    sender->start();
}

// Gives the content of the first part whose head carries the name, or nothing when there is no
// boundary or no such part.
std::optional<QByteArray> multipartPart(const FakeRequest &request, const QByteArray &name)
{
    const QByteArray type = request.header("content-type").value_or(QByteArray());
    const qsizetype at = type.indexOf("boundary=");
    if (at < 0) return std::nullopt;
    QByteArray boundary = type.mid(at + 9).trimmed();
    if (boundary.startsWith('"') && boundary.endsWith('"')) boundary = boundary.mid(1, boundary.size() - 2);
    const QByteArray delimiter = "--" + boundary;
    qsizetype from = request.body.indexOf(delimiter);
    while (from >= 0) {
        const qsizetype start = from + delimiter.size() + 2;  // past the CRLF
        // The CRLF before a delimiter belongs to the delimiter, so it is left out of the part.
        // After the last part no further delimiter follows, and the search ends.
        const qsizetype next = request.body.indexOf("\r\n" + delimiter, start);
        if (next < 0) return std::nullopt;
        const QByteArray part = request.body.mid(start, next - start);
        const qsizetype headEnd = part.indexOf("\r\n\r\n");
        if (headEnd >= 0) {
            const QByteArray head = part.left(headEnd);
            if (head.contains("name=\"" + name + "\"")) return part.mid(headEnd + 4);
        }
        // Skips that CRLF, so that from is at the delimiter again, as on the first round.
        from = next + 2;
    }
    return std::nullopt;
}

// The server must have started, since its port goes into the base address. The client keeps the
// pointer to the counter, so the counter has to live until resetClient() is called.
void pointClientAt(const FakeAppliance &fake, int *expired)
{
    setBackendBase(fake.baseUrl());
    setBearerToken(QStringLiteral("tok-1"));
    *expired = 0;
    setOnSessionExpired([expired] { ++*expired; });
    setOnRenewToken({});
}

// Drops the callbacks and the token; the base address stays until the next pointClientAt().
void resetClient()
{
    setOnSessionExpired({});
    setOnRenewToken({});
    setBearerToken(std::nullopt);
}

}  // namespace qv::test

#include "fake_appliance.moc"
