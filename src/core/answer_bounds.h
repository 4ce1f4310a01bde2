#pragma once
// Bounds on what an answer from the appliance may cost beyond the size of its
// body: how long its headers may take to come, that it comes as it is (not
// inflated behind the size limit), and what reading it as JSON may take.

#include "core/http_exchange.h"

#include <QByteArrayView>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>

#include <memory>

namespace qv {

// The longest wait for an answer's headers once the request has gone out
// (120 s): headers that never end, or that come a byte at a time, end the
// exchange then. Round posts and uploads, answered only once the appliance has
// done the work, have no such limit. A seam for tests.
void setHeaderLimitMs(qint64 ms);
qint64 headerLimitMs();
// The failure of an answer whose headers did not come within headerLimitMs().
NetworkFailure headersLate(QNetworkReply::NetworkError error);
// Watches the reply: when its headers have not all come within headerLimitMs()
// of the request going out, `late` becomes true and the reply is aborted. The
// watch goes with the reply.
void watchHeaders(QNetworkReply *reply, std::shared_ptr<bool> late);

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

}  // namespace qv
