#pragma once
// The canonical JSON text over which the appliance signs capability tokens and
// other objects, and the argument hash that binds a call's arguments into its token.
//
// One encoding with no freedom left: map keys sorted by Unicode code point (not by
// UTF-16 unit), no spaces, every character outside printable ASCII escaped as \uXXXX
// (above U+FFFF as its surrogate pair; an unpaired surrogate as itself), whole
// numbers as decimal integers (a whole-valued float too: 3.0 → 3, -0.0 → 0), and
// fractions, infinities and not-a-number refused.

#include <QByteArray>
#include <QJsonValue>
#include <QString>

#include <stdexcept>

class QIODevice;

namespace qv {

// A value the canonical encoding refuses: "float leaf not allowed" or
// "unsupported type <name>". The whole encoding is abandoned.
class CanonicalError : public std::runtime_error {
public:
    explicit CanonicalError(const QString &message);
    QString message() const;
};

// The UTF-8 bytes (all printable ASCII) of the canonical text of value.
// Throws CanonicalError; never returns partial output.
QByteArray canonicalBytes(const QJsonValue &value);

// "sha256:" + the lower-case hexadecimal SHA-256 of canonicalBytes(arguments).
// Throws what canonicalBytes throws.
QString argsHash(const QJsonValue &arguments);

// The lower-case hexadecimal SHA-256 of bytes.
QString sha256Hex(const QByteArray &bytes);
// The same over what `source` gives from where it stands to its end, read a piece at
// a time. Throws std::runtime_error when it cannot be read.
QString sha256Hex(QIODevice &source);

// Compares two texts by Unicode code point (a surrogate pair as one code point,
// an unpaired surrogate as itself): negative, zero or positive.
int compareByCodePoint(const QString &a, const QString &b);

}  // namespace qv
