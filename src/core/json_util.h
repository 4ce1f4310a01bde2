#pragma once
// JSON helpers shared by every reader and writer of the wire.
//
// Lenient readers give a fallback for a missing member or one of the wrong type.
// Strict readers treat a missing or null member as absent (the fallback) and throw
// JsonTypeError for a member of the wrong type, so the whole record fails.
// A whole-valued number (3, 3.0, 1e3) counts as a whole number everywhere.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>

namespace qv::json {

// A member of the wrong type in a strict reader.
class JsonTypeError : public std::runtime_error {
public:
    explicit JsonTypeError(const QString &message);
    QString message() const;
};

// Text that is not JSON where JSON was expected.
class JsonFormatError : public std::runtime_error {
public:
    explicit JsonFormatError(const QString &message);
    QString message() const;
};

// --- values ---------------------------------------------------------------
bool isPresent(const QJsonValue &v);          // neither undefined nor null
bool isWhole(const QJsonValue &v);            // a number without a fraction, within 2^53
std::optional<qint64> wholeOf(const QJsonValue &v);
bool isTrue(const QJsonValue &v);             // only the JSON value true

// The usual text form of a value: text as it is, a number in decimal (a whole
// number without fraction), true/false, "null" for null, compact JSON for
// objects and lists, and the empty text for an absent value.
QString textForm(const QJsonValue &v);

// --- lenient readers ------------------------------------------------------
QString str(const QJsonObject &o, const QString &key, const QString &fallback = {});
std::optional<QString> optStr(const QJsonObject &o, const QString &key);      // text → it
std::optional<QString> nonEmptyStr(const QJsonObject &o, const QString &key); // non-empty text → it
std::optional<QString> nonBlankStr(const QJsonObject &o, const QString &key); // text not blank → it, untrimmed
QString anyText(const QJsonObject &o, const QString &key);                    // any value made text; absent → empty
bool flag(const QJsonObject &o, const QString &key);                          // true only when true
qint64 integer(const QJsonObject &o, const QString &key, qint64 fallback = 0);
std::optional<qint64> optInteger(const QJsonObject &o, const QString &key);
std::optional<double> optNumber(const QJsonObject &o, const QString &key);
QJsonObject object(const QJsonObject &o, const QString &key);
std::optional<QJsonObject> optObject(const QJsonObject &o, const QString &key);
QJsonArray array(const QJsonObject &o, const QString &key);
QList<QJsonObject> objectEntries(const QJsonObject &o, const QString &key); // the object entries of a list
QStringList textEntries(const QJsonObject &o, const QString &key);          // the text entries of a list

// --- strict readers -------------------------------------------------------
QString strictStr(const QJsonObject &o, const QString &key, const QString &fallback = {});
std::optional<QString> strictOptStr(const QJsonObject &o, const QString &key);
bool strictBool(const QJsonObject &o, const QString &key, bool fallback = false);
std::optional<bool> strictOptBool(const QJsonObject &o, const QString &key);
qint64 strictInt(const QJsonObject &o, const QString &key, qint64 fallback = 0);
std::optional<QJsonObject> strictOptObject(const QJsonObject &o, const QString &key);
QJsonArray strictArray(const QJsonObject &o, const QString &key);
QList<QJsonObject> strictObjectList(const QJsonObject &o, const QString &key); // every entry must be an object

// --- parsing --------------------------------------------------------------
// Parses any JSON text, including a bare number, text, true, false or null at
// the top. Returns nothing for text that is not JSON.
std::optional<QJsonValue> parseAny(const QByteArray &text);
// The same, throwing JsonFormatError with the parser's reason.
QJsonValue parseAnyOrThrow(const QByteArray &text);

// --- writing --------------------------------------------------------------
QByteArray compact(const QJsonValue &v);

// An object whose members are written in the order they were added, for bodies
// whose member order a peer reads. Adding a key again replaces its value in place.
class OrderedObject {
public:
    OrderedObject &insert(const QString &key, const QJsonValue &value);
    OrderedObject &insert(const QString &key, const OrderedObject &value);
    bool contains(const QString &key) const;
    qsizetype size() const { return m_members.size(); }
    QByteArray toJson() const;      // compact
    QJsonObject toObject() const;   // loses the order

private:
    struct Member {
        QString key;
        QJsonValue value;
        QByteArray raw;  // a nested ordered object, already written
    };
    QList<Member> m_members;
};

}  // namespace qv::json
