#pragma once
// The capability check of one client tool call: the appliance box's signing key as
// the page caches it, the nonces already accepted (kept until their token expires),
// and the reason a call is refused, empty when it may go on.

#include "core/models.h"

#include <QHash>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace qv {

// The box key as the page keeps it: {"signing": true, "keyId", "pubPem"} or {"signing": false}.
struct BoxKey {
    bool signing = false;
    QString keyId;
    QString pubPem;

    QJsonObject toJson() const;
    friend bool operator==(const BoxKey &, const BoxKey &) = default;
};

// What an answer of the box-key endpoint gives, against the pinned key id.
struct BoxKeyReading {
    std::optional<BoxKey> key;      // what to keep and use; none: keep nothing
    std::optional<QString> refusal;  // the key-mismatch observation, when the ids differ
};
BoxKeyReading readBoxKey(const QJsonValue &answer, const QString &pinnedKeyId);

// The observation of a box key whose id is not the pinned one.
QString keyMismatchText(const QString &keyId, const QString &pinnedKeyId);
// Whether a kept key may still be used under the pinned id (no pin, or the same id).
bool keyFitsPin(const BoxKey &key, const QString &pinnedKeyId);

// Nonces of accepted tokens, each kept until its token's expiry ("exp", seconds)
// has passed; a token past its expiry is refused as expired anyway, so forgetting
// its nonce then cannot let it be replayed.
class NonceBook {
public:
    bool contains(const QString &nonce) const { return m_expiry.contains(nonce); }
    void add(const QString &nonce, qint64 expSeconds);
    // Forgets the nonces whose token expired before nowSeconds.
    void prune(qint64 nowSeconds);
    qsizetype size() const { return m_expiry.size(); }

private:
    QHash<QString, qint64> m_expiry;
};

// The token's "exp" read as the verifier reads it.
qint64 tokenExpirySeconds(const QJsonObject &cap);

inline const QString kBoxKeyUnavailable = QStringLiteral("box public key unavailable — cannot verify");

// What the check of one round knows.
struct CapRound {
    bool signing = false;         // the request's "cap_signing" is true
    bool allowUnsignedDev = false;
    std::optional<BoxKey> boxKey;
    QString requestId;
    qint64 nowSeconds = 0;  // the time of the check, seconds since the epoch
};

// The reason the call is refused ("server is unsigned", "unsigned args", the box
// key text, or a reason code of the verifier), empty when the token holds. An
// accepted nonce enters the book.
QString capDenialReason(const PendingCall &call, const CapRound &round, NonceBook &nonces);

// Whether the call's approved outside paths are part of what its token signs: the
// token lists the same paths, in the same order, in its own "outside_approved".
// The call's list sits beside the token, so without this anyone who can change
// the request could widen a signed call.
bool tokenCoversOutside(const PendingCall &call);

// "DENIED: capability token " + reason.
QString deniedText(const QString &reason);

}  // namespace qv
