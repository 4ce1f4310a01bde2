#pragma once
// A fake appliance for tests: an HTTP/1.1 server on 127.0.0.1 with a free port.
// Routes are matched by method and path (exact first, then the longest prefix);
// each route answers from a queue of scripted answers (the last one repeats) or
// from a handler. Every request is logged with its headers and raw body. Faults on
// demand: refused connections (server closed), a body cut off, silence, bodies in
// tiny pieces, Retry-After headers, and streams kept open for the test to push
// frames into later.

#include "support/wait_bound.h"

#include <QByteArray>
#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class QTcpServer;
class QTcpSocket;

namespace qv::test {

struct FakeRequest {
    QByteArray method;
    QByteArray target;  // path with query, as sent
    QByteArray path;    // without the query
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    // The value of a header (case-insensitive), or none.
    std::optional<QByteArray> header(const QByteArray &name) const;
    QByteArray authorization() const { return header("authorization").value_or(QByteArray()); }
};

struct FakePiece {
    QByteArray bytes;
    int delayMs = 0;  // before this piece is sent
};

struct FakeAnswer {
    enum class Fault {
        none,
        cutBody,  // headers and a Content-Length, then half the body, then the connection closes
        silence,  // the request is read and never answered
        drop,     // the connection closes without an answer
        // `body` goes out as it is (status line and headers written by the test,
        // unfinished if it likes), and the connection stays open: the test writes
        // more through the stream's pushRaw() (headers that never end, or drip).
        rawHead,
    };

    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // Streamed: the body goes out with chunked transfer encoding, in these pieces
    // (after `body`, when set). `splitEvery` > 0 cuts body and pieces further into
    // pieces of that many bytes.
    bool streamed = false;
    QList<FakePiece> pieces;
    int splitEvery = 0;
    int pieceDelayMs = 0;
    // Streamed and left open after the pieces: the test pushes more later
    // through stream(), ends it or cuts it.
    bool keepOpen = false;
    // Streamed and cut after the pieces (no final chunk).
    bool cutAfterPieces = false;
    Fault fault = Fault::none;

    static FakeAnswer json(int status, const QByteArray &body);
    static FakeAnswer text(int status, const QByteArray &body, const QByteArray &type = "text/plain");
    static FakeAnswer empty(int status);
    static FakeAnswer events(const QByteArray &body, int splitEvery = 0);
    static FakeAnswer faulty(Fault fault);
    // An answer whose first bytes are `head` as written (Fault::rawHead).
    static FakeAnswer rawHead(const QByteArray &head);
    // A body compressed with gzip that inflates to `inflated` zero bytes, small on
    // the wire (its trailer's checksum is not right: a reader that inflates it all
    // fails at the end).
    static QByteArray gzipBomb(qint64 inflated);
    FakeAnswer &withHeader(const QByteArray &name, const QByteArray &value);
    FakeAnswer &retryAfter(const QByteArray &value) { return withHeader("Retry-After", value); }
};

using FakeHandler = std::function<FakeAnswer(const FakeRequest &)>;

// A streamed answer that stays open.
class FakeStream : public QObject {
    Q_OBJECT
public:
    void push(const QByteArray &bytes);  // one chunk
    void pushRaw(const QByteArray &bytes);  // bytes as they are (no chunk framing)
    void finish();                       // the final chunk, then close
    void cut();                          // close without the final chunk
    bool isOpen() const;

private:
    friend class FakeAppliance;
    explicit FakeStream(QTcpSocket *socket, QObject *parent);
    QPointer<QTcpSocket> m_socket;
};

class FakeAppliance : public QObject {
    Q_OBJECT
public:
    explicit FakeAppliance(QObject *parent = nullptr);
    ~FakeAppliance() override;

    // Listens on 127.0.0.1 (a free port, or the same port again after refuse()).
    bool start();
    // Listens on 127.0.0.1 at the given port (the stand-in appliance program).
    bool start(quint16 port);
    quint16 port() const { return m_port; }
    QString baseUrl() const;  // "http://127.0.0.1:<port>"

    // Scripted answers: each request takes the next answer; the last one repeats.
    void on(const QByteArray &method, const QByteArray &path, QList<FakeAnswer> answers);
    void on(const QByteArray &method, const QByteArray &path, FakeHandler handler);
    void onPrefix(const QByteArray &method, const QByteArray &prefix, QList<FakeAnswer> answers);
    void onPrefix(const QByteArray &method, const QByteArray &prefix, FakeHandler handler);
    void clearRoutes();

    // Stops listening: new connections are refused until start() again.
    void refuse();
    bool isListening() const;

    const QList<FakeRequest> &requests() const { return m_requests; }
    QList<FakeRequest> requestsTo(const QByteArray &path) const;
    void clearLog() { m_requests.clear(); }
    // Waits (bounded, real time) until at least n requests were logged.
    QCoro::Task<bool> waitForRequests(int n, int timeoutMs = kWaitBoundMs);

    // The streams kept open, in order of opening.
    QList<FakeStream *> openStreams() const;
    QCoro::Task<FakeStream *> waitForStream(int index = 0, int timeoutMs = kWaitBoundMs);

Q_SIGNALS:
    void requestLogged();
    void streamOpened();

private:
    struct Route {
        QByteArray method;
        QByteArray path;
        bool prefix = false;
        QList<FakeAnswer> answers;
        FakeHandler handler;
    };
    struct Connection;

    void onNewConnection();
    void onReadable(QTcpSocket *socket);
    FakeAnswer answerFor(const FakeRequest &request);
    void respond(QTcpSocket *socket, FakeAnswer answer);

    QTcpServer *m_server = nullptr;
    quint16 m_port = 0;
    QList<Route> m_routes;
    QList<FakeRequest> m_requests;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    QList<QPointer<FakeStream>> m_streams;
};

// The content of the multipart/form-data part with the given name in a request
// (a file part or a text field), or none.
std::optional<QByteArray> multipartPart(const FakeRequest &request, const QByteArray &name);

// Points this process's appliance client at `fake`: bearer "tok-1", no token
// renewal, and every expired session counted in *expired (set to 0 here).
void pointClientAt(const FakeAppliance &fake, int *expired);
// Undoes pointClientAt: no session-expired hook, no token renewal, no bearer.
void resetClient();

}  // namespace qv::test
