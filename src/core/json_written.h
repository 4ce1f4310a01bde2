#pragma once
// JSON as it was written. The parsed values lose how a number was written (Qt
// reads 5.0 and 1e3 as the whole numbers 5 and 1000); readers that go by the
// written form, where a number with a fraction is not a whole number, find the
// text of a member or a list entry here, in the text the value was parsed from.
//
// The texts given are JSON that already parsed; on text that is not, the finders
// answer nothing rather than guess.

#include <QByteArrayView>
#include <QJsonObject>
#include <QList>
#include <QStringView>

#include <optional>

namespace qv::json {

// The text of the value of `key` in the text of an object, white space around it
// dropped; none when the text is not an object or has no such member. A key
// written more than once gives its last value, as lookups in the parsed object do.
std::optional<QByteArrayView> memberText(QByteArrayView objectText, QStringView key);

// The texts of the entries of a list, in order; empty when the text is not a list.
QList<QByteArrayView> entryTexts(QByteArrayView listText);

// A number written with a fraction or an exponent (5.0, 1e3, -2.50E-1).
bool writtenWithFraction(QByteArrayView valueText);

// The object with each member whose value was written as a number with a
// fraction or an exponent, and that the parser made whole, given as the text it
// was written as: its text form and the whole-number readers then see what was
// written (5.0 is not the whole number 5). The object unchanged when
// `objectText` is empty or does not hold it.
QJsonObject withWrittenNumbers(const QJsonObject &object, QByteArrayView objectText);

}  // namespace qv::json
