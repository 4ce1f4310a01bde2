#include "tools/canonical.h"

#include <openssl/evp.h>
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace qv {

CanonicalError::CanonicalError(const QString &message) : std::runtime_error(message.toStdString()) {}
QString CanonicalError::message() const { return QString::fromStdString(what()); }

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The code point at i (advancing i): a high surrogate directly followed by a low
// one is combined; an unpaired surrogate stands for itself.
inline char32_t nextCodePoint(const QChar *s, qsizetype n, qsizetype &i)
{
    const char16_t u = s[i].unicode();
    ++i;
    if (u >= 0xD800 && u <= 0xDBFF && i < n) {
        const char16_t l = s[i].unicode();
        if (l >= 0xDC00 && l <= 0xDFFF) {
            ++i;
            return 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(l) - 0xDC00);
        }
    }
    return u;
}

inline void appendUnitEscape(QByteArray &out, char16_t u)
{
    const char esc[6] = {'\\', 'u', kHex[(u >> 12) & 0xF], kHex[(u >> 8) & 0xF], kHex[(u >> 4) & 0xF], kHex[u & 0xF]};
    out.append(esc, 6);
}

void appendString(QByteArray &out, const QString &text)
{
    out.append('"');
    const QChar *s = text.constData();
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n) {
        // A run of printable ASCII other than the quote and the backslash goes out as it is.
        qsizetype j = i;
        while (j < n) {
            const char16_t u = s[j].unicode();
            if (u < 0x20 || u > 0x7E || u == '"' || u == '\\') break;
            ++j;
        }
        if (j > i) {
            const qsizetype start = out.size();
            out.resize(start + (j - i));
            char *dst = out.data() + start;
            for (qsizetype k = i; k < j; ++k) *dst++ = char(s[k].unicode());
            i = j;
            if (i >= n) break;
        }
        const char32_t cp = nextCodePoint(s, n, i);
        switch (cp) {
        case '"': out.append("\\\"", 2); break;
        case '\\': out.append("\\\\", 2); break;
        case 0x08: out.append("\\b", 2); break;
        case 0x09: out.append("\\t", 2); break;
        case 0x0A: out.append("\\n", 2); break;
        case 0x0C: out.append("\\f", 2); break;
        case 0x0D: out.append("\\r", 2); break;
        default:
            if (cp > 0xFFFF) {
                const char32_t v = cp - 0x10000;
                appendUnitEscape(out, char16_t(0xD800 + (v >> 10)));
                appendUnitEscape(out, char16_t(0xDC00 + (v & 0x3FF)));
            } else {
                appendUnitEscape(out, char16_t(cp));
            }
        }
    }
    out.append('"');
}

void appendNumber(QByteArray &out, const QJsonValue &value)
{
    // A whole number within the signed 64-bit range (exact where Qt kept an integer):
    // toInteger gives its fallback only for other values.
    const double d = value.toDouble();
    if (!std::isfinite(d) || std::trunc(d) != d) throw CanonicalError(QStringLiteral("float leaf not allowed"));
    const qint64 asInt = value.toInteger(0);
    if (asInt != 0 || value.toInteger(1) == 0) {
        out.append(QByteArray::number(asInt));
        return;
    }
    // A whole float beyond that range: its exact decimal digits.
    out.append(QByteArray::number(d, 'f', 0));
}

bool codePointLess(const QString &a, const QString &b) { return compareByCodePoint(a, b) < 0; }

void appendValue(QByteArray &out, const QJsonValue &value);

void appendObject(QByteArray &out, const QJsonObject &object)
{
    std::vector<std::pair<QString, QJsonValue>> members;
    members.reserve(size_t(object.size()));
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) members.emplace_back(it.key(), it.value());
    // Qt keeps members sorted by UTF-16 unit, which is code point order unless a
    // key holds a surrogate: sort only when the order is not already strict.
    const auto notBefore = [](const auto &x, const auto &y) { return !codePointLess(x.first, y.first); };
    if (std::adjacent_find(members.begin(), members.end(), notBefore) != members.end()) {
        const auto less = [](const auto &x, const auto &y) { return codePointLess(x.first, y.first); };
        std::stable_sort(members.begin(), members.end(), less);
        // Qt's reader can leave one key twice in an object (spelled once escaped and
        // once as it is). A key is written once, with the value a lookup of it gives.
        const auto last = std::unique(members.begin(), members.end(),
                                      [](const auto &x, const auto &y) { return x.first == y.first; });
        if (last != members.end()) {
            members.erase(last, members.end());
            for (auto &[key, v] : members) {
                const QJsonValue looked = object.value(key);
                if (!looked.isUndefined()) v = looked;
            }
        }
    }
    out.append('{');
    bool first = true;
    for (const auto &[key, v] : members) {
        if (!first) out.append(',');
        first = false;
        appendString(out, key);
        out.append(':');
        appendValue(out, v);
    }
    out.append('}');
}

void appendValue(QByteArray &out, const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null: out.append("null", 4); return;
    case QJsonValue::Bool:
        if (value.toBool()) out.append("true", 4);
        else out.append("false", 5);
        return;
    case QJsonValue::Double: appendNumber(out, value); return;
    case QJsonValue::String: appendString(out, value.toString()); return;
    case QJsonValue::Array: {
        const QJsonArray list = value.toArray();
        out.append('[');
        bool first = true;
        for (const QJsonValue &item : list) {
            if (!first) out.append(',');
            first = false;
            appendValue(out, item);
        }
        out.append(']');
        return;
    }
    case QJsonValue::Object: appendObject(out, value.toObject()); return;
    case QJsonValue::Undefined: break;
    }
    throw CanonicalError(QStringLiteral("unsupported type undefined"));
}

}  // namespace

int compareByCodePoint(const QString &a, const QString &b)
{
    const QChar *pa = a.constData();
    const QChar *pb = b.constData();
    const qsizetype na = a.size();
    const qsizetype nb = b.size();
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < na && j < nb) {
        // Equal units below the surrogates decide nothing: skip them quickly.
        if (pa[i] == pb[j] && pa[i].unicode() < 0xD800) {
            ++i;
            ++j;
            continue;
        }
        const char32_t ca = nextCodePoint(pa, na, i);
        const char32_t cb = nextCodePoint(pb, nb, j);
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    if (i < na) return 1;
    if (j < nb) return -1;
    return 0;
}

QByteArray canonicalBytes(const QJsonValue &value)
{
    QByteArray out;
    appendValue(out, value);
    return out;
}

QString sha256Hex(const QByteArray &bytes)
{
    // OpenSSL's digest is several times faster than QCryptographicHash's here.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.constData(), size_t(bytes.size()), md, &len, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(md), int(len)).toHex());
}

QString argsHash(const QJsonValue &arguments)
{
    return QStringLiteral("sha256:") + sha256Hex(canonicalBytes(arguments));
}

}  // namespace qv
