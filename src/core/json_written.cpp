/*
 * Scans JSON text to find where members and entries begin and end, without building values.
 * memberText and entryTexts walk the top level and use valueEnd to step over each value, nested
 * ones included. The views they return point into the caller's bytes, which must outlive them.
 * withWrittenNumbers combines this scan with the parsed object to bring back number forms such as
 * 5.0.
 */
#include "core/json_written.h"

#include "core/json_util.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>

namespace qv::json {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

qsizetype skipBlanks(QByteArrayView t, qsizetype i)
{
    while (i < t.size() && isBlank(t[i])) ++i;
    return i;
}

// The end (one past the closing quote) of the string that starts at i, or -1.
qsizetype stringEnd(QByteArrayView t, qsizetype i)
{
    for (++i; i < t.size(); ++i) {
        // Steps over the escaped character, so the inner quote in "a\"b" does not end the string.
        if (t[i] == '\\') ++i;
        else if (t[i] == '"') return i + 1;
    }
    return -1;
}

// The end of the value that starts at i, or -1.
qsizetype valueEnd(QByteArrayView t, qsizetype i)
{
    if (i >= t.size()) return -1;
    const char first = t[i];
    if (first == '"') return stringEnd(t, i);
    if (first == '{' || first == '[') {
        // Braces and brackets share one counter and their kinds are not matched, which is enough
        // for text that already parsed.
        int depth = 0;
        while (i < t.size()) {
            const char c = t[i];
            // Strings are skipped whole, so a brace inside one does not change the depth.
            if (c == '"') {
                i = stringEnd(t, i);
                if (i < 0) return -1;
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
            ++i;
        }
        return -1;
    }
    const qsizetype from = i;
    while (i < t.size() && !isBlank(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
    // A bare token needs at least one character; the gap in {"a":} gives -1.
    return i > from ? i : -1;
}

// The text of a key as written (quotes included), decoded.
QString keyOf(QByteArrayView token)
{
    const QByteArrayView inner = token.sliced(1, token.size() - 2);
    if (!inner.contains('\\')) return QString::fromUtf8(inner);
    const QByteArray list = '[' + token.toByteArray() + ']';
    return QJsonDocument::fromJson(list).array().at(0).toString();
}

}  // namespace

std::optional<QByteArrayView> memberText(QByteArrayView t, QStringView key)
{
    qsizetype i = skipBlanks(t, 0);
    if (i >= t.size() || t[i] != '{') return std::nullopt;
    i = skipBlanks(t, i + 1);
    if (i < t.size() && t[i] == '}') return std::nullopt;
    // Later duplicates overwrite this, and it is returned only at the closing brace:
    // {"a":1,"a":2.0} gives 2.0, and text broken further on gives nothing.
    std::optional<QByteArrayView> found;
    while (i < t.size()) {
        if (t[i] != '"') return std::nullopt;
        const qsizetype keyEnd = stringEnd(t, i);
        if (keyEnd < 0) return std::nullopt;
        const bool wanted = keyOf(t.sliced(i, keyEnd - i)) == key;
        i = skipBlanks(t, keyEnd);
        if (i >= t.size() || t[i] != ':') return std::nullopt;
        i = skipBlanks(t, i + 1);
        const qsizetype end = valueEnd(t, i);
        if (end < 0) return std::nullopt;
        if (wanted) found = t.sliced(i, end - i);
        i = skipBlanks(t, end);
        if (i < t.size() && t[i] == '}') return found;
        if (i >= t.size() || t[i] != ',') return std::nullopt;
        i = skipBlanks(t, i + 1);
    }
    return std::nullopt;
}

QList<QByteArrayView> entryTexts(QByteArrayView t)
{
    QList<QByteArrayView> out;
    qsizetype i = skipBlanks(t, 0);
    if (i >= t.size() || t[i] != '[') return {};
    i = skipBlanks(t, i + 1);
    if (i < t.size() && t[i] == ']') return {};
    while (i < t.size()) {
        const qsizetype end = valueEnd(t, i);
        // A failure drops the entries already found, so callers do not get a partial list. [1,]
        // fails here, as no value follows the comma.
        if (end < 0) return {};
        out.append(t.sliced(i, end - i));
        i = skipBlanks(t, end);
        if (i < t.size() && t[i] == ']') return out;
        if (i >= t.size() || t[i] != ',') return {};
        i = skipBlanks(t, i + 1);
    }
    return {};
}

bool writtenWithFraction(QByteArrayView v)
{
    // The first character must be tested, because true, false and quoted text can also contain an
    // 'e'.
    if (v.isEmpty() || !(v[0] == '-' || (v[0] >= '0' && v[0] <= '9'))) return false;
    return v.contains('.') || v.contains('e') || v.contains('E');
}

// Changes direct members only; numbers inside nested objects or lists keep their parsed form.
QJsonObject withWrittenNumbers(const QJsonObject &object, QByteArrayView objectText)
{
    if (objectText.isEmpty()) return object;
    QJsonObject out = object;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        // A value like 2.5 already reads as not whole, so its text need not be looked up.
        if (!isWhole(it.value())) continue;
        const std::optional<QByteArrayView> text = memberText(objectText, it.key());
        if (!text || !writtenWithFraction(*text)) continue;
        // Only the form changes: a text that reads as another number is not this member's.
        bool ok = false;
        const double written = text->toByteArray().toDouble(&ok);
        if (!ok || written != it.value().toDouble()) continue;
        // 5.0 becomes the text "5.0", so wholeOf gives nothing for it and textForm gives "5.0".
        out.insert(it.key(), QString::fromLatin1(*text));
    }
    return out;
}

}  // namespace qv::json
