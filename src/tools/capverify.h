#pragma once
// Verification of the capability tokens that the appliance signs for each client
// tool call, and of other objects signed the same way (the installer manifest).
//
// Signatures are RSASSA-PSS with SHA-256, MGF1-SHA-256 and a salt of exactly the
// encoded-message length minus 34 bytes, over the canonical bytes of the object.
// Keys are PEM text holding a SubjectPublicKeyInfo or a bare PKCS #1 RSA key; a key
// whose encoded-message length is 33 bytes or less never verifies.

#include <QJsonObject>
#include <QJsonValue>
#include <QSet>
#include <QString>

#include <optional>

namespace qv {

// The outcome of verifyCap: ok and one fixed reason code ("ok", "malformed",
// "bad_version", "key_id_mismatch", "bad_signature", "tool_mismatch",
// "args_mismatch", "scope_mismatch", "not_yet_valid", "expired",
// "replayed_nonce", "error").
struct CapResult {
    bool ok = false;
    QString reason;

    bool operator==(const CapResult &) const = default;
};

// Checks a call's token in a fixed order; the first failing check decides.
// token: the call's "cap" (undefined or null: absent); signature: its "cap_sig";
// scopeKey: the call's id, or its tool name when it has none; expectedKeyId:
// absent or empty skips the key-id check. A nonce is added to seenNonces only
// when every other check passed. nowSeconds: the current time, in seconds since
// the epoch. Never throws.
CapResult verifyCap(const QJsonValue &token, const std::optional<QString> &signature, const QJsonObject &arguments,
                    const QString &scopeKey, const std::optional<QString> &expectedKeyId,
                    const QString &publicKeyPem, const QString &requestId, QSet<QString> &seenNonces,
                    const QString &toolName, qint64 nowSeconds);

// True exactly when signature (Base64) is a valid signature of the canonical bytes
// of object under the key. Never throws.
bool verifySignedObject(const QString &publicKeyPem, const QJsonValue &object, const QString &signature);

}  // namespace qv
