/*
 * Builds capability tokens as JSON objects and signs them with an RSA key read from the test data
 * directory. signedCall() makes a token with token(), passes it to sign(), and puts both beside
 * the call they cover; sign() leaves the work to signCanonical(), which signs the canonical bytes
 * rather than any JSON text. The signer's clock supplies the issue time, and a counter that const
 * methods advance keeps the nonces apart.
 */
#include "support/cap_signer.h"

#include "tools/canonical.h"

#include <QFile>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>

namespace qv::test {

QByteArray capData(const QString &name)
{
    QFile f(QStringLiteral(QV_TEST_DATA_DIR "/cap/") + name);
    if (!f.open(QIODevice::ReadOnly)) qFatal("missing test data %s", qPrintable(name));
    return f.readAll();
}

QString capText(const QString &name) { return QString::fromUtf8(capData(name)).trimmed(); }

QString signCanonical(const QString &keyFile, const QJsonValue &value, std::optional<int> saltLength)
{
    const QByteArray message = canonicalBytes(value);  // may throw: before any key is read
    const QByteArray pem = capData(keyFile);
    // The BIO reads straight from pem's memory without copying it, so pem has to stay alive and
    // unchanged until the key is parsed.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.constData(), int(pem.size())), &BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                           &EVP_PKEY_free);
    if (!key) qFatal("bad test key %s", qPrintable(keyFile));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Owned by ctx once the init call sets it, so it must not be freed here.
    EVP_PKEY_CTX *pctx = nullptr;
    const auto *bytes = reinterpret_cast<const unsigned char *>(message.constData());
    size_t len = 0;
    // The padding mode has to be PSS before a salt length can be set. The last call has no output
    // buffer and only asks for the size. With a 2048-bit key and SHA-256 the largest salt is 256 -
    // 32 - 2 = 222 bytes.
    if (EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1
        || EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1
        || EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) != 1
        || EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, saltLength.value_or(RSA_PSS_SALTLEN_MAX)) != 1
        || EVP_DigestSign(ctx.get(), nullptr, &len, bytes, size_t(message.size())) != 1)
        qFatal("signing set-up failed");
    QByteArray sig(qsizetype(len), '\0');
    // len goes in as the buffer's size and comes back as the signature's real length, hence the
    // resize after it.
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(sig.data()), &len, bytes, size_t(message.size())) != 1)
        qFatal("signing failed");
    sig.resize(qsizetype(len));
    return QString::fromLatin1(sig.toBase64());
}

// Keeps a reference to the clock, which must outlive the signer. The public key is read here once,
// the private key file anew for each signature.
CapSigner::CapSigner(const Clock &clock, QString keyId, QString keyFile, QString publicKeyFile)
    : m_clock(clock), m_keyId(std::move(keyId)), m_keyFile(std::move(keyFile)), m_publicPem(capText(publicKeyFile))
{
}

QJsonObject CapSigner::boxKeyAnswer() const
{
    return {{QStringLiteral("signing"), true}, {QStringLiteral("public_pem"), m_publicPem},
            {QStringLiteral("key_id"), m_keyId}};
}

QJsonObject CapSigner::token(const QString &requestId, const QString &callId, const QString &tool,
                             const QJsonObject &arguments, qint64 lifetimeS) const
{
    // Whole seconds, the rest dropped: 1999 ms gives iat 1 and, with a lifetime of 300, exp 301.
    const qint64 now = m_clock.wallMs() / 1000;
    return {{QStringLiteral("v"), 1},
            {QStringLiteral("typ"), QStringLiteral("quorvane.cap")},
            {QStringLiteral("key_id"), m_keyId},
            {QStringLiteral("tool"), tool},
            {QStringLiteral("args_hash"), argsHash(arguments)},
            {QStringLiteral("request_id"), requestId},
            {QStringLiteral("call_id"), callId},
            {QStringLiteral("iat"), now},
            {QStringLiteral("exp"), now + lifetimeS},
            {QStringLiteral("nonce"), m_nonceSeed.isEmpty()
                                          ? QStringLiteral("n-%1-%2").arg(m_keyId).arg(++m_nonces)
                                          : QStringLiteral("n-%1-%2-%3").arg(m_keyId, m_nonceSeed).arg(++m_nonces)},
            {QStringLiteral("aud"), QStringLiteral("desktop")}};
}

QString CapSigner::sign(const QJsonValue &token) const { return signCanonical(m_keyFile, token); }

QJsonObject CapSigner::signedCall(const QString &requestId, const QString &callId, const QString &tool,
                                  const QJsonObject &arguments) const
{
    // Made once and used for both members: a second token() call would carry a new nonce, and the
    // signature would not match.
    const QJsonObject cap = token(requestId, callId, tool, arguments);
    return {{QStringLiteral("id"), callId},
            {QStringLiteral("name"), tool},
            {QStringLiteral("arguments"), arguments},
            {QStringLiteral("cap"), cap},
            {QStringLiteral("cap_sig"), sign(cap)}};
}

}  // namespace qv::test
