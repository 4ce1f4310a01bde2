/*
 * Turns JSON bytes into values, reads typed members out of objects, and writes values back as
 * compact text. The whole-number readers, lenient and strict, go through wholeOf, so they share
 * one idea of a whole number. Strict readers test for absence first, then for type, and report a
 * mismatch through wrongType, which throws. Parsing and writing both wrap a bare value in a
 * one-element list, because QJsonDocument wants a list or object at the top. OrderedObject keeps
 * its members in a list, since QJsonObject sorts its keys.
 */
#include "core/json_util.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QLocale>

#include <cmath>

namespace qv::json {

JsonTypeError::JsonTypeError(const QString &message) : std::runtime_error(message.toStdString()) {}
QString JsonTypeError::message() const { return QString::fromStdString(what()); }

JsonFormatError::JsonFormatError(const QString &message) : std::runtime_error(message.toStdString()) {}
QString JsonFormatError::message() const { return QString::fromStdString(what()); }

namespace {

// Up to this magnitude each whole number has its own exact double, and the cast to qint64 in
// wholeOf cannot overflow.
constexpr double kMaxExact = 9007199254740992.0;  // 2^53

// The names carry their article because they are dropped straight into the sentence built by
// wrongType.
const char *typeName(const QJsonValue &v)
{
    switch (v.type()) {
    case QJsonValue::Null: return "null";
    case QJsonValue::Bool: return "a boolean";
    case QJsonValue::Double: return "a number";
    case QJsonValue::String: return "text";
    case QJsonValue::Array: return "a list";
    case QJsonValue::Object: return "an object";
    case QJsonValue::Undefined: return "absent";
    }
    return "unknown";
}

// Being noreturn lets callers such as strictInt end on this call without a return value.
[[noreturn]] void wrongType(const QString &key, const char *wanted, const QJsonValue &got)
{
    // One call fills the three places together, so a key that contains "%2" is not itself
    // expanded. For key n holding 2.5, strictInt yields: "n" should be a whole number, not a
    // number.
    throw JsonTypeError(QStringLiteral("\"%1\" should be %2, not %3")
                            .arg(key, QString::fromLatin1(wanted), QString::fromLatin1(typeName(got))));
}

}  // namespace

bool isPresent(const QJsonValue &v) { return !v.isUndefined() && !v.isNull(); }

bool isWhole(const QJsonValue &v)
{
    if (!v.isDouble()) return false;
    const double d = v.toDouble();
    // Infinity equals its own floor, so finiteness needs its own test. 3.0 passes, 2.5 fails
    // because its floor is 2.
    return std::isfinite(d) && std::floor(d) == d && std::fabs(d) <= kMaxExact;
}

std::optional<qint64> wholeOf(const QJsonValue &v)
{
    if (!isWhole(v)) return std::nullopt;
    return static_cast<qint64>(v.toDouble());
}

// The number 1 and the text "true" both give false.
bool isTrue(const QJsonValue &v) { return v.isBool() && v.toBool(); }

QString textForm(const QJsonValue &v)
{
    switch (v.type()) {
    case QJsonValue::String: return v.toString();
    case QJsonValue::Double: {
        // Whole numbers go through qint64 to be written digit by digit, as the 'g' form may switch
        // to an exponent for large ones.
        if (auto w = wholeOf(v)) return QString::number(*w);
        return QString::number(v.toDouble(), 'g', QLocale::FloatingPointShortest);
    }
    case QJsonValue::Bool: return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Null: return QStringLiteral("null");
    case QJsonValue::Array:
    case QJsonValue::Object: return QString::fromUtf8(compact(v));
    case QJsonValue::Undefined: return {};
    }
    return {};
}

// A missing key reads as Undefined, so it takes the same path as a wrong type. Empty text is still
// text and is returned, not replaced by the fallback.
QString str(const QJsonObject &o, const QString &key, const QString &fallback)
{
    const QJsonValue v = o.value(key);
    return v.isString() ? v.toString() : fallback;
}

std::optional<QString> optStr(const QJsonObject &o, const QString &key)
{
    const QJsonValue v = o.value(key);
    if (v.isString()) return v.toString();
    return std::nullopt;
}

std::optional<QString> nonEmptyStr(const QJsonObject &o, const QString &key)
{
    const QJsonValue v = o.value(key);
    if (v.isString() && !v.toString().isEmpty()) return v.toString();
    return std::nullopt;
}

// Trimming serves the test only: "  " gives nothing, while " a " comes back with its spaces.
std::optional<QString> nonBlankStr(const QJsonObject &o, const QString &key)
{
    const QJsonValue v = o.value(key);
    if (v.isString() && !v.toString().trimmed().isEmpty()) return v.toString();
    return std::nullopt;
}

// A null member gives the text "null", whereas a missing one gives empty text.
QString anyText(const QJsonObject &o, const QString &key) { return textForm(o.value(key)); }

bool flag(const QJsonObject &o, const QString &key) { return isTrue(o.value(key)); }

// Both 2.5 and the text "7" give the fallback, with no rounding or conversion.
qint64 integer(const QJsonObject &o, const QString &key, qint64 fallback)
{
    return wholeOf(o.value(key)).value_or(fallback);
}

std::optional<qint64> optInteger(const QJsonObject &o, const QString &key) { return wholeOf(o.value(key)); }

std::optional<double> optNumber(const QJsonObject &o, const QString &key)
{
    const QJsonValue v = o.value(key);
    if (v.isDouble()) return v.toDouble();
    return std::nullopt;
}

// Missing, wrongly typed and truly empty members all come back as an empty object; optObject tells
// them apart.
QJsonObject object(const QJsonObject &o, const QString &key) { return o.value(key).toObject(); }

std::optional<QJsonObject> optObject(const QJsonObject &o, const QString &key)
{
    const QJsonValue v = o.value(key);
    if (v.isObject()) return v.toObject();
    return std::nullopt;
}

QJsonArray array(const QJsonObject &o, const QString &key) { return o.value(key).toArray(); }

// Entries that are not objects are skipped silently, so positions in the result may not match
// those in the list: [{}, 5, {}] gives two entries.
QList<QJsonObject> objectEntries(const QJsonObject &o, const QString &key)
{
    QList<QJsonObject> out;
    const QJsonValue v = o.value(key);
    if (!v.isArray()) return out;
    for (const QJsonValue &e : v.toArray())
        if (e.isObject()) out.append(e.toObject());
    return out;
}

QStringList textEntries(const QJsonObject &o, const QString &key)
{
    QStringList out;
    const QJsonValue v = o.value(key);
    if (!v.isArray()) return out;
    for (const QJsonValue &e : v.toArray())
        if (e.isString()) out.append(e.toString());
    return out;
}

// The fallback stands in for a missing or null member, not for empty text. A wrong type throws
// from strictOptStr before value_or is reached.
QString strictStr(const QJsonObject &o, const QString &key, const QString &fallback)
{
    return strictOptStr(o, key).value_or(fallback);
}

std::optional<QString> strictOptStr(const QJsonObject &o, const QString &key)
{
    const QJsonValue v = o.value(key);
    if (!isPresent(v)) return std::nullopt;
    if (!v.isString()) wrongType(key, "text", v);
    return v.toString();
}

bool strictBool(const QJsonObject &o, const QString &key, bool fallback)
{
    return strictOptBool(o, key).value_or(fallback);
}

std::optional<bool> strictOptBool(const QJsonObject &o, const QString &key)
{
    const QJsonValue v = o.value(key);
    if (!isPresent(v)) return std::nullopt;
    if (!v.isBool()) wrongType(key, "a boolean", v);
    return v.toBool();
}

// 3.0 gives 3, null gives the fallback, and 2.5 throws although it is a number.
qint64 strictInt(const QJsonObject &o, const QString &key, qint64 fallback)
{
    const QJsonValue v = o.value(key);
    if (!isPresent(v)) return fallback;
    if (auto w = wholeOf(v)) return *w;
    wrongType(key, "a whole number", v);
}

std::optional<QJsonObject> strictOptObject(const QJsonObject &o, const QString &key)
{
    const QJsonValue v = o.value(key);
    if (!isPresent(v)) return std::nullopt;
    if (!v.isObject()) wrongType(key, "an object", v);
    return v.toObject();
}

QJsonArray strictArray(const QJsonObject &o, const QString &key)
{
    const QJsonValue v = o.value(key);
    if (!isPresent(v)) return {};
    if (!v.isArray()) wrongType(key, "a list", v);
    return v.toArray();
}

// One entry of the wrong type fails the whole list, where objectEntries would skip it.
QList<QJsonObject> strictObjectList(const QJsonObject &o, const QString &key)
{
    QList<QJsonObject> out;
    const QJsonArray a = strictArray(o, key);
    for (const QJsonValue &e : a) {
        // The "[]" suffix shows that an entry is at fault, not the list itself.
        if (!e.isObject()) wrongType(key + QStringLiteral("[]"), "an object", e);
        out.append(e.toObject());
    }
    return out;
}

namespace {

// Gives the single value in the text, or nothing. The reason is written on failure only, and may
// be null when the caller has no use for it.
std::optional<QJsonValue> parseWith(const QByteArray &text, QString *reason)
{
    // QJsonDocument only takes an object or a list at the top: wrap the text as the
    // one element of a list and unwrap it again.
    QByteArray wrapped;
    wrapped.reserve(text.size() + 2);
    wrapped.append('[').append(text).append(']');
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(wrapped, &err);
    // The count matters because the added brackets can make other text valid: "1,2" becomes [1,2]
    // with two entries, and empty text becomes [] with none. Both are refused.
    if (err.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1) {
        if (reason) *reason = err.error != QJsonParseError::NoError ? err.errorString() : QStringLiteral("not one JSON value");
        return std::nullopt;
    }
    return doc.array().at(0);
}

}  // namespace

std::optional<QJsonValue> parseAny(const QByteArray &text) { return parseWith(text, nullptr); }

QJsonValue parseAnyOrThrow(const QByteArray &text)
{
    QString reason;
    if (auto v = parseWith(text, &reason)) return *v;
    throw JsonFormatError(QStringLiteral("the answer is not JSON (%1)").arg(reason));
}

// Objects and lists are written directly. Other values are written inside a list whose brackets
// are then cut off: 5 becomes [5], then 5. Undefined has no JSON form and is written as null.
QByteArray compact(const QJsonValue &v)
{
    if (v.isObject()) return QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact);
    if (v.isArray()) return QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact);
    if (v.isUndefined()) return QByteArrayLiteral("null");
    QByteArray list = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
    return list.mid(1, list.size() - 2);
}

// Keys stay unique because an existing one is overwritten where it stands. The search is linear,
// so the cost of adding grows with the number of members.
OrderedObject &OrderedObject::insert(const QString &key, const QJsonValue &value)
{
    for (Member &m : m_members) {
        if (m.key == key) {
            m.value = value;
            // Text left from an earlier nested object would otherwise win over the new value in
            // toJson.
            m.raw.clear();
            return *this;
        }
    }
    m_members.append({key, value, {}});
    return *this;
}

// Keeps two forms of the nested object: parsed for toObject, and written text for toJson, which
// preserves its order. Both are snapshots, so later changes to the nested object do not show here.
OrderedObject &OrderedObject::insert(const QString &key, const OrderedObject &value)
{
    // The explicit QJsonValue selects the other overload, which creates or resets the member. The
    // loop below then finds it and adds the text.
    insert(key, QJsonValue(value.toObject()));
    for (Member &m : m_members)
        if (m.key == key) m.raw = value.toJson();
    return *this;
}

bool OrderedObject::contains(const QString &key) const
{
    for (const Member &m : m_members)
        if (m.key == key) return true;
    return false;
}

QByteArray OrderedObject::toJson() const
{
    QByteArray out("{");
    bool first = true;
    for (const Member &m : m_members) {
        if (!first) out.append(',');
        first = false;
        // Writing the key as a JSON value escapes quotes and backslashes in it.
        out.append(compact(QJsonValue(m.key))).append(':');
        // Empty raw text reliably marks a plain value, since even an empty nested object is
        // written as "{}".
        out.append(m.raw.isEmpty() ? compact(m.value) : m.raw);
    }
    out.append('}');
    return out;
}

QJsonObject OrderedObject::toObject() const
{
    QJsonObject o;
    for (const Member &m : m_members) o.insert(m.key, m.value);
    return o;
}

}  // namespace qv::json
