#pragma once
// Turn ids: the client turn id minted for every user turn the client sends, and
// the check of the appliance's own turn ids.

#include <QJsonValue>
#include <QString>

namespace qv {

// "ct-" and 16 lower-case hexadecimal digits from a secure random source.
QString mintClientTurnId();

// True when the value is text that is a valid appliance turn id: 1 to 128
// characters, the first an ASCII letter or digit, the rest letters, digits, "_",
// ".", ":" or "-".
bool isTurnId(const QJsonValue &value);
bool isTurnId(const QString &value);

}  // namespace qv
