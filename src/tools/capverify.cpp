/*
 * Decides whether a signed object is genuine and whether a signed token permits one particular
 * tool call. verifyCap checks the token's shape, version and key id, then its signature, and only
 * then compares it with the call, the clock and the nonces already seen. The signature step goes
 * through verifySignedObject, which hands the object's canonical bytes to verifyPss along with the
 * PEM key and the Base64 signature. Exceptions become a refusal in both public functions. The
 * nonce set is the caller's and carries state from one call to the next.
 */
#include "tools/capverify.h"

#include "core/json_util.h"
#include "platform/crypto_library.h"
#include "tools/canonical.h"

#include <QByteArray>
#include <QStringList>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

namespace qv {

namespace {

// Keys and digest contexts freed by the library that made them.
struct PkeyFree {
    void operator()(EVP_PKEY *k) const { cryptoLibrary()->freeKey(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX *c) const { cryptoLibrary()->freeDigestContext(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The DER between the first "-----BEGIN <label>-----" line and its matching end
// line, Base64-decoded strictly; empty when the text is not such a block.
QByteArray pemBody(const QString &pem)
{
    const QStringList lines = pem.split(QLatin1Char('\n'));
    qsizetype i = 0;
    QString label;
    for (; i < lines.size(); ++i) {
        const QString line = lines.at(i).trimmed();
        // The fixed parts take 11 and 5 characters, so a size above 16 leaves a label of at least
        // one. "-----BEGIN PUBLIC KEY-----" has 26, which gives the 10 of "PUBLIC KEY".
        if (line.startsWith(QLatin1String("-----BEGIN ")) && line.endsWith(QLatin1String("-----")) && line.size() > 16) {
            label = line.mid(11, line.size() - 16);
            break;
        }
    }
    if (label.isEmpty()) return {};
    const QString endLine = QStringLiteral("-----END ") + label + QStringLiteral("-----");
    QByteArray base64;
    for (++i; i < lines.size(); ++i) {
        const QString line = lines.at(i).trimmed();
        if (line == endLine) {
            auto decoded = QByteArray::fromBase64Encoding(base64, QByteArray::AbortOnBase64DecodingErrors);
            if (!decoded) return {};
            return *decoded;
        }
        if (line.isEmpty()) continue;
        for (QChar c : line) {
            if (c.unicode() > 0x7F) return {};
        }
        base64.append(line.toLatin1());
    }
    return {};  // no end line
}

// An RSA public key from the DER of a SubjectPublicKeyInfo or a PKCS #1 RSAPublicKey.
PkeyPtr rsaPublicKey(const CryptoLibrary &c, const QByteArray &der)
{
    if (der.isEmpty()) return {};
    const auto *start = reinterpret_cast<const unsigned char *>(der.constData());
    const auto *end = start + der.size();
    const unsigned char *p = start;
    PkeyPtr key(c.readSubjectPublicKey(nullptr, &p, der.size()));
    // A successful read moves p past what it consumed, so p != end means bytes were left over.
    // Such a key is dropped and the same DER is tried as PKCS #1, from the start again.
    if (!key || p != end) {
        p = start;
        key.reset(c.readPublicKey(EVP_PKEY_RSA, nullptr, &p, der.size()));
        if (!key || p != end) return {};
    }
    if (c.keyBaseId(key.get()) != EVP_PKEY_RSA) return {};
    return key;
}

bool verifyPss(const QString &publicKeyPem, const QByteArray &message, const QString &signatureText)
{
    const CryptoLibrary *crypto = cryptoLibrary();
    if (!crypto) return false;
    const CryptoLibrary &c = *crypto;
    PkeyPtr key = rsaPublicKey(c, pemBody(publicKeyPem));
    if (!key) return false;
    const int bits = c.keyBits(key.get());
    // The encoded message is one bit shorter than the modulus, rounded up to whole bytes: 2048
    // bits give 2054 / 8 = 256, and so a salt of 256 - 32 - 2 = 222. Below 34 the salt length
    // would be negative.
    const int emLen = (bits + 6) / 8;
    if (emLen <= 33) return false;
    const int saltLen = emLen - 34;

    auto decoded = QByteArray::fromBase64Encoding(signatureText.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || signatureText.isEmpty()) return false;
    for (QChar c : signatureText) {
        if (c.unicode() > 0x7F) return false;  // toLatin1 would have mapped it to something else
    }
    const QByteArray signature = *decoded;
    // A signature is exactly as long as the modulus (RFC 8017, 8.1.2 step 1).
    if (signature.size() != c.keySize(key.get())) return false;

    MdCtxPtr ctx(c.newDigestContext());
    if (!ctx) return false;
    EVP_PKEY_CTX *pctx = nullptr;  // owned by ctx
    if (c.digestVerifyInit(ctx.get(), &pctx, c.sha256(), nullptr, key.get()) != 1) return false;
    if (c.setRsaPadding(pctx, RSA_PKCS1_PSS_PADDING) != 1) return false;
    if (c.setRsaMgf1Digest(pctx, c.sha256()) != 1) return false;
    // An explicit salt length: "auto" would accept any salt.
    if (c.setRsaPssSaltLength(pctx, saltLen) != 1) return false;
    const int rc = c.digestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                                    size_t(signature.size()),
                                    reinterpret_cast<const unsigned char *>(message.constData()), size_t(message.size()));
    // OpenSSL gives 1 for a match, 0 for a mismatch and possibly a negative value for an error, so
    // a test for non-zero would accept errors.
    return rc == 1;
}

// "iat" and "exp": an integer unchanged, another number truncated toward zero,
// anything else by parsing its text as an integer, 0 when that fails.
qint64 lenientSeconds(const QJsonValue &v)
{
    if (v.isDouble()) {
        if (std::isnan(v.toDouble())) return 0;
        const qint64 asInt = v.toInteger(0);
        // toInteger returns its argument when the number has no exact qint64 form. A second call
        // with another default settles what a zero means: 0 gives 0 both times, while 1.5 gives 0
        // and then 1, and goes on to be truncated to 1.
        if (asInt != 0 || v.toInteger(1) == 0) return asInt;  // a whole number in range, exact
        const double t = std::trunc(v.toDouble());
        // Casting a double outside the qint64 range is undefined behaviour, so a value such as
        // 1e300 is clamped to the nearest limit first.
        if (!(t >= -9223372036854775808.0)) return std::numeric_limits<qint64>::min();
        if (t >= 9223372036854775808.0) return std::numeric_limits<qint64>::max();
        return qint64(t);
    }
    bool ok = false;
    const qint64 n = json::textForm(v).trimmed().toLongLong(&ok);
    return ok ? n : 0;
}

// toString gives an empty text for a value that isn't a string, so without the type test a missing
// field would equal an empty expected text.
bool isText(const QJsonValue &v, const QString &text) { return v.isString() && v.toString() == text; }

CapResult fail(const char *reason) { return {false, QString::fromLatin1(reason)}; }

}  // namespace

bool verifySignedObject(const QString &publicKeyPem, const QJsonValue &object, const QString &signature)
{
    try {
        return verifyPss(publicKeyPem, canonicalBytes(object), signature);
    } catch (...) {
        return false;
    }
}

CapResult verifyCap(const QJsonValue &token, const std::optional<QString> &signature, const QJsonObject &arguments,
                    const QString &scopeKey, const std::optional<QString> &expectedKeyId,
                    const QString &publicKeyPem, const QString &requestId, QSet<QString> &seenNonces,
                    const QString &toolName, qint64 nowSeconds)
{
    try {
        if (!json::isPresent(token) || !signature || signature->isEmpty()) return fail("malformed");
        if (!token.isObject()) throw std::invalid_argument("the token is not an object");
        const QJsonObject cap = token.toObject();

        const QJsonValue v = cap.value(QLatin1String("v"));
        if (!(v.isDouble() && v.toDouble() == 1.0) || !isText(cap.value(QLatin1String("typ")), QStringLiteral("quorvane.cap")))
            return fail("bad_version");
        if (expectedKeyId && !expectedKeyId->isEmpty() && !isText(cap.value(QLatin1String("key_id")), *expectedKeyId))
            return fail("key_id_mismatch");
        // A token that canonicalBytes refuses also ends as "bad_signature", because
        // verifySignedObject swallows the exception; arguments it refuses make argsHash throw and
        // end as "error".
        if (!verifySignedObject(publicKeyPem, cap, *signature)) return fail("bad_signature");
        if (!isText(cap.value(QLatin1String("tool")), toolName)) return fail("tool_mismatch");
        if (!isText(cap.value(QLatin1String("args_hash")), argsHash(arguments))) return fail("args_mismatch");
        if (!isText(cap.value(QLatin1String("request_id")), requestId)) return fail("scope_mismatch");
        if (!isText(cap.value(QLatin1String("call_id")), scopeKey)) return fail("scope_mismatch");

        // With now at 1000, an iat of 1060 is accepted and 1061 is not; an exp of 1000 still
        // passes and 999 has expired.
        const qint64 now = nowSeconds;
        const qint64 iat = lenientSeconds(cap.value(QLatin1String("iat")));
        const qint64 exp = lenientSeconds(cap.value(QLatin1String("exp")));
        // now < iat - 60, written so that it cannot overflow.
        if (iat > std::numeric_limits<qint64>::min() + 60 && now < iat - 60) return fail("not_yet_valid");
        if (exp < now) return fail("expired");

        const QJsonValue nonce = cap.value(QLatin1String("nonce"));
        if (!nonce.isString()) return {true, QStringLiteral("ok")};
        if (seenNonces.contains(nonce.toString())) return fail("replayed_nonce");
        // Done last so that a refused token keeps its nonce: one turned away as "not_yet_valid"
        // can be presented again later. A replay is noticed only while the caller passes the same
        // set.
        seenNonces.insert(nonce.toString());
        return {true, QStringLiteral("ok")};
    } catch (...) {
        return fail("error");
    }
}

}  // namespace qv
