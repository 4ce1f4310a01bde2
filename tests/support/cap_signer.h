#pragma once
// Capability tokens signed the way the appliance signs them (RSASSA-PSS with
// SHA-256, MGF1-SHA-256, the largest salt), with the test keys committed under
// tests/data/cap, so tests can hand out signed client tool calls and make tokens
// that differ from a good one in a single member.

#include "platform/clock.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace qv::test {

// A file of tests/data/cap (stops the test program when it is missing).
QByteArray capData(const QString &name);
// Its text, trimmed.
QString capText(const QString &name);

// The Base64 signature of the canonical bytes of value, made with the private key
// in the given file of tests/data/cap. saltLength: bytes; none for the largest
// salt, as the appliance signs. Throws CanonicalError for a value the canonical
// encoding refuses.
QString signCanonical(const QString &keyFile, const QJsonValue &value, std::optional<int> saltLength = std::nullopt);

// The appliance's signing side in tests: one key pair and key id, and the
// tokens for single calls.
class CapSigner {
public:
    // Tokens are issued at the clock's wall time (read when each token is made).
    explicit CapSigner(const Clock &clock, QString keyId = QStringLiteral("box-test-1"),
                       QString keyFile = QStringLiteral("key2048.pem"),
                       QString publicKeyFile = QStringLiteral("pub2048.spki.pem"));

    const QString &keyId() const { return m_keyId; }
    const QString &publicKeyPem() const { return m_publicPem; }
    // The answer of GET /agent/box_pubkey for this key: signing on, its PEM and id.
    QJsonObject boxKeyAnswer() const;

    // The token for one call: the fixed version, type and audience, this key id,
    // the tool, the hash of the arguments, the request and call ids, issued now,
    // expiring after lifetimeS seconds, and a nonce never handed out before by
    // this signer.
    QJsonObject token(const QString &requestId, const QString &callId, const QString &tool,
                      const QJsonObject &arguments, qint64 lifetimeS = 300) const;
    QString sign(const QJsonValue &token) const;
    // A part every later nonce carries, so that a signer made anew (a program
    // started again) never repeats the nonces of an earlier one.
    void setNonceSeed(const QString &seed) { m_nonceSeed = seed; }

    // One call as the appliance lists it in a client tool request: id, name,
    // arguments, and its token in "cap" with the signature in "cap_sig".
    QJsonObject signedCall(const QString &requestId, const QString &callId, const QString &tool,
                           const QJsonObject &arguments) const;

private:
    const Clock &m_clock;
    QString m_keyId;
    QString m_keyFile;
    QString m_publicPem;
    mutable int m_nonces = 0;
    QString m_nonceSeed;
};

}  // namespace qv::test
