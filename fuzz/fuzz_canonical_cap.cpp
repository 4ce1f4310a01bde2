// Fuzzes the canonical encoder over parsed JSON and capability-token verification.
// The input is split at the first 0x00 byte: the first part is read as JSON (the
// token), the rest as the signature text. Checks that neither function raises
// anything but CanonicalError, that the canonical text is printable ASCII that
// reads back to the same canonical text, and that verifyCap never passes.

#include "core/json_util.h"
#include "tools/canonical.h"
#include "tools/capverify.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <cstdint>
#include <cstdlib>

using namespace qv;

namespace {

// A real RSA key, so inputs reach the signature check itself.
const char kPem[] =
    "-----BEGIN RSA PUBLIC KEY-----\n"
    "MCkCIgM5tU8RxL/qIBCQJZue8rn+9VoUBmPGaWtsz2zcaWESr1UCAwEAAQ==\n"
    "-----END RSA PUBLIC KEY-----\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype cut = input.indexOf('\0');
    const QByteArray jsonPart = cut < 0 ? input : input.left(cut);
    const QString signature = cut < 0 ? QString() : QString::fromUtf8(input.mid(cut + 1));

    const auto value = json::parseAny(jsonPart);
    if (value) {
        try {
            const QByteArray out = canonicalBytes(*value);
            for (char c : out)
                if (c < 0x20 || c > 0x7E) std::abort();
            const auto back = json::parseAny(out);
            if (!back || canonicalBytes(*back) != out) std::abort();
            (void)argsHash(*value);
        } catch (const CanonicalError &) {
        }
    }

    QSet<QString> seen;
    const QJsonValue token = value ? *value : QJsonValue();
    const QJsonObject args = value && value->isObject() ? value->toObject().value(QStringLiteral("args")).toObject() : QJsonObject();
    const CapResult r = verifyCap(token, signature, args, QStringLiteral("call-1"), QStringLiteral("k"),
                                  QString::fromLatin1(kPem), QStringLiteral("rq-1"), seen, QStringLiteral("write_file"));
    if (r.ok) std::abort();  // nobody without the private key can make a passing token
    (void)verifySignedObject(QString::fromUtf8(jsonPart), token, signature);  // the input as a key, too
    return 0;
}
