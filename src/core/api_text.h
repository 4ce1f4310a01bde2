#pragma once
// Texts read out of appliance answers without any network: the readable text of
// an error answer's "detail", the message of an ApiException for a failed answer,
// and a token's expiry.

#include <QJsonValue>
#include <QString>

namespace qv {

// The token's expiry ("exp" of its second part) in ms since the epoch, or 0.
qint64 tokenExpMs(const QString &token);

// The readable text of an error answer's "detail" value (FastAPI style).
QString detailText(const QJsonValue &detail);
// The message of an ApiException for an answer with this status and body text.
QString errorMessage(int status, const QString &body);

}  // namespace qv
