// Fuzzes the canonical encoder over parsed JSON and capability-token verification.
//
// Built and run by scripts/fuzz.sh. The first byte chooses the mode, the rest is
// split at its first 0x00 byte: the first part is read as JSON (the token), the
// rest is the signature text.
//   bit 0 clear: the token is checked against a 2,048-bit key with the given
//                signature; nothing may pass (nobody here holds that key).
//   bit 0 set:   the harness signs the token's canonical bytes with the 266-bit
//                test key (bit 1 set: after putting the right "args_hash" of its
//                "args" in), so the checks after the signature are reached too; a
//                pass must mean every checked member matches, and a nonce passes once.
// Always: only CanonicalError is raised; the canonical text is printable ASCII
// and reads back to the same canonical text; verifyCap and verifySignedObject
// never raise and give one of the fixed reason codes.

#include "core/json_util.h"
#include "tools/canonical.h"
#include "platform/clock.h"
#include "tools/capverify.h"

#include <QFile>
#include <QJsonObject>
#include <QSet>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <cstdlib>

using namespace qv;

namespace {

QString dataFile(const char *name)
{
    QFile f(QStringLiteral(QV_FUZZ_CAP_DATA "/") + QLatin1String(name));
    if (!f.open(QIODevice::ReadOnly)) std::abort();
    return QString::fromLatin1(f.readAll());
}

const QString &publicKey2048()
{
    static const QString pem = dataFile("pub2048.spki.pem");
    return pem;
}

const QString &publicKey266()
{
    static const QString pem = dataFile("pub266.pkcs1.pem");
    return pem;
}

EVP_PKEY *privateKey266()
{
    static EVP_PKEY *key = [] {
        const QByteArray pem = dataFile("key266.pem").toLatin1();
        BIO *bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
        EVP_PKEY *k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        if (!k) std::abort();
        return k;
    }();
    return key;
}

// RSASSA-PSS, SHA-256, MGF1-SHA-256, salt of the encoded-message length minus 34
// (0 bytes for the 266-bit key), Base64.
QString sign266(const QByteArray &message)
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pctx = nullptr;
    unsigned char sig[64];
    size_t len = sizeof sig;
    if (EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, privateKey266()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) != 1 || EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 0) != 1 ||
        EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char *>(message.constData()), size_t(message.size())) != 1)
        std::abort();
    EVP_MD_CTX_free(ctx);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(sig), qsizetype(len)).toBase64());
}

const QSet<QString> &reasons()
{
    static const QSet<QString> r{"ok",           "malformed",    "bad_version",   "key_id_mismatch",
                                 "bad_signature", "tool_mismatch", "args_mismatch", "scope_mismatch",
                                 "not_yet_valid", "expired",       "replayed_nonce", "error"};
    return r;
}

bool isText(const QJsonObject &o, const char *key, const QString &text)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() && v.toString() == text;
}

void checkCanonical(const QJsonValue &value)
{
    try {
        const QByteArray out = canonicalBytes(value);
        for (char c : out)
            if (c < 0x20 || c > 0x7E) std::abort();
        const auto back = json::parseAny(out);
        if (!back || canonicalBytes(*back) != out) std::abort();
        if (argsHash(value) != QStringLiteral("sha256:") + sha256Hex(out)) std::abort();
    } catch (const CanonicalError &) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    const int mode = data[0];
    const QByteArray input(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const qsizetype cut = input.indexOf('\0');
    const QByteArray jsonPart = cut < 0 ? input : input.left(cut);
    QString signature = cut < 0 ? QString() : QString::fromUtf8(input.mid(cut + 1));

    const auto value = json::parseAny(jsonPart);
    if (value) checkCanonical(*value);

    QJsonValue token = value ? *value : QJsonValue();
    const QJsonObject args = token.isObject() ? token.toObject().value(QStringLiteral("args")).toObject() : QJsonObject();
    const bool signs = mode & 1;
    if (signs && token.isObject()) {
        QJsonObject o = token.toObject();
        try {
            if (mode & 2) o.insert(QStringLiteral("args_hash"), argsHash(args));
            token = o;
            signature = sign266(canonicalBytes(token));
        } catch (const CanonicalError &) {
        }
    }

    const QString &key = signs ? publicKey266() : publicKey2048();
    QSet<QString> seen;
    const CapResult r = verifyCap(token, signature, args, QStringLiteral("call-1"), QStringLiteral("k"), key,
                                  QStringLiteral("rq-1"), seen, QStringLiteral("write_file"), qv::clock().wallMs() / 1000);
    if (!reasons().contains(r.reason) || r.ok != (r.reason == QLatin1String("ok"))) std::abort();
    if (r.ok) {
        if (!signs) std::abort();  // nobody without the private key can make a passing token
        const QJsonObject o = token.toObject();
        if (!isText(o, "typ", QStringLiteral("quorvane.cap")) || !isText(o, "key_id", QStringLiteral("k")) ||
            !isText(o, "tool", QStringLiteral("write_file")) || !isText(o, "args_hash", argsHash(args)) ||
            !isText(o, "request_id", QStringLiteral("rq-1")) || !isText(o, "call_id", QStringLiteral("call-1")))
            std::abort();
        const CapResult again = verifyCap(token, signature, args, QStringLiteral("call-1"), QStringLiteral("k"), key,
                                          QStringLiteral("rq-1"), seen, QStringLiteral("write_file"), qv::clock().wallMs() / 1000);
        if (o.value(QLatin1String("nonce")).isString() ? again.reason != QLatin1String("replayed_nonce") : !again.ok)
            std::abort();
    } else if (!seen.isEmpty()) {
        std::abort();  // a failed token leaves no nonce behind
    }
    (void)verifySignedObject(QString::fromUtf8(jsonPart), token, signature);  // the input as a key, too
    return 0;
}
