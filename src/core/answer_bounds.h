#pragma once
// Bounds on what an answer from the appliance may cost: the size of its body
// when its reader names none, how long its headers may take to come, that it
// comes as it is (not inflated behind the size limit), what the network layer
// may hold of it beyond what its reader took, and what reading it as JSON may
// take.

#include "core/http_exchange.h"

#include <QByteArrayView>
#include <QCoroTask>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>

#include <QJsonValue>

#include <functional>
#include <memory>
#include <optional>

class QAbstractSocket;
class QNetworkAccessManager;

namespace qv {

// The longest wait for an answer's headers once the request has gone out
// (120 s): headers that never end, or that come a byte at a time, end the
// exchange then. A seam for tests.
void setHeaderLimitMs(qint64 ms);
qint64 headerLimitMs();
// The same for an answer the appliance sends only once it has done the work
// asked of it (a round post, whose answer is the next round; an upload; a
// transcription): its headers have up to 10 minutes from the request going out.
// The network layer does not tell when the first byte of an answer comes, so
// the wait for the work and the headers' own time are one limit; within it,
// headers that never end cost what the network layer reads of them (one byte
// per read) and are let go with the exchange. A seam for tests.
void setWorkHeaderLimitMs(qint64 ms);
qint64 workHeaderLimitMs();
// Which of the two limits an exchange's headers have.
enum class HeaderWait { prompt, afterWork };
qint64 headerLimitMs(HeaderWait wait);
// The failure of an answer whose headers did not come within their limit.
NetworkFailure headersLate(QNetworkReply::NetworkError error, HeaderWait wait = HeaderWait::prompt);
// Watches the reply: when its headers have not all come within their limit of
// the request going out, `late` becomes true and the reply is aborted. The
// watch goes with the reply.
void watchHeaders(QNetworkReply *reply, std::shared_ptr<bool> late, HeaderWait wait = HeaderWait::prompt);

// The largest body of an answer read whole when its caller names no smaller
// one (256 MiB): every exchange has a size limit. A seam for tests.
void setAnswerLimitBytes(qint64 bytes);
qint64 answerLimitBytes();

// The network layer holds a reply to its read buffer between the chunks of a
// chunked answer only: one chunk (its size line may say 2^63 bytes) is read from
// the connection as fast as it comes, into memory the reply does not show. So
// while an answer is read, whatever its encoding, the process's resident memory
// is watched: when it grows past the lowest seen since the request went out (or
// since the answer was last quiet for 10 s) by more than `allowance` (what the
// caller itself may hold of the answer) plus backlogLimitBytes(), `overrun` is
// called; it ends the exchange. The watch goes with the reply.
void watchBacklog(QNetworkReply *reply, qint64 allowance, std::function<void()> overrun);
// After an answer overran and its reply went: completes once the memory the network
// layer held for it has been given back (the resident size within a quarter of
// backlogLimitBytes() of `startBytes`), or after a second. So a next try (a round
// post's) does not start on top of what the last one held.
QCoro::Task<void> memoryGivenBack(qint64 startBytes);
// The most an answer may hold in the network layer beyond what its reader took
// (512 MiB); a seam for tests.
void setBacklogLimitBytes(qint64 bytes);
qint64 backlogLimitBytes();
// Aborts the reply and ends its connection at the system as well. The network
// layer reads an answer's headers, and a chunk of its body, for as long as bytes
// keep coming, without looking at an abort meanwhile: a server that sends without
// end would hold its thread and its memory for ever. So the connections of this
// exchange (and of no other: every exchange is sent through sendOnItsOwnConnection)
// are shut down under it, where the system lets a process find its own sockets.
// A reply sent otherwise is only aborted.
// Why: for lateness or size, or because the connection made the client hold more
// than its backlog allows (then a connection that may be another exchange's too is
// cut rather than let the client's memory grow).
enum class CutFor { lateOrLarge, memory };
void endExchangeAtTheSystem(QNetworkReply *reply, CutFor why = CutFor::lateOrLarge);
// Sends a request (`send` asks the manager it is given) on a manager of its own,
// made as a child of `network`, so that the exchange shares its connection with no
// other and endExchangeAtTheSystem() ends that connection alone. Exchanges connect
// in turn: this completes once the exchange before has its connection (or has
// failed, or has waited a couple of seconds). None when `network` went meanwhile.
QCoro::Task<QNetworkReply *> sendOnItsOwnConnection(QNetworkAccessManager *network,
                                                    std::function<QNetworkReply *(QNetworkAccessManager *)> send);

// A socket the client opens itself, not through the network layer (a tool's own
// connection), is never taken for an exchange's and shut with it. Called once it
// is connecting (after connectToHost); it is known again once connected.
void keepFromExchanges(QAbstractSocket *socket);

// This process's resident memory in bytes (0 where it cannot be read).
qint64 residentBytes();
// An answer that made the network layer hold more than backlogLimitBytes().
class AnswerOverran : public NetworkFailure {
public:
    AnswerOverran();
};

// Limits what the reply holds of the body to `bytes`: Qt then stops reading the
// connection until it is read. (Qt 6.4's network thread drops a size that reaches
// it before it has taken up the request, so it is set again once the request is
// out and once the headers are in.)
void boundReadBuffer(QNetworkReply *reply, qint64 bytes);

// The request asking for the body as it is (Accept-Encoding: identity), so the
// network layer does not inflate an answer behind the limits set on it.
QNetworkRequest uncompressed(QNetworkRequest request);

// The memory the parsed form of this JSON text would take, estimated in one pass
// over it: the text itself, and each value and container at about what Qt's
// reader spends on one.
qint64 jsonParseCost(QByteArrayView text);
// The most an answer read whole may cost to parse (512 MiB); a seam for tests.
void setParseLimitBytes(qint64 bytes);
qint64 parseLimitBytes();

// An answer whose parsed form would pass parseLimitBytes(): refused unparsed.
class AnswerTooCostly : public NetworkFailure {
public:
    explicit AnswerTooCostly(qint64 limitBytes);
};

// The JSON text of an answer parsed, after its cost was estimated: every answer
// of the appliance read as JSON is read here. Raises AnswerTooCostly for a text
// whose parsed form would pass parseLimitBytes(), and a format failure for one
// that is not JSON.
QJsonValue parsedAnswerText(const QByteArray &text);
// The same for a reader to whom an unusable answer is an ordinary outcome: none
// when the text is too costly to parse or is not JSON.
std::optional<QJsonValue> parsedAnswerTextIfAny(const QByteArray &text);

}  // namespace qv
