#include "tools/canonical.h"

#include "platform/crypto_library.h"

#include <QCryptographicHash>
#include <QIODevice>
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>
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

// How each UTF-16 unit below 0x80 is written: 0 as itself, 'u' as \u00XX, any
// other letter as a backslash and that letter. Every unit from 0x7F up is written
// as \uXXXX of itself, so a pair comes out as its two escapes and a lone
// surrogate as its own: the same as escaping by code point.
constexpr auto kEscape = [] {
    std::array<char, 0x80> t{};
    for (int c = 0; c < 0x20; ++c) t[size_t(c)] = 'u';
    t[0x08] = 'b';
    t[0x09] = 't';
    t[0x0A] = 'n';
    t[0x0C] = 'f';
    t[0x0D] = 'r';
    t['"'] = '"';
    t['\\'] = '\\';
    t[0x7F] = 'u';
    return t;
}();

// The output: one buffer grown by doubling and written through a pointer, cut to
// its length at the end.
class Writer {
public:
    Writer()
    {
        m_out.resize(256);
        m_pos = m_out.data();
        m_end = m_pos + m_out.size();
    }

    // Room for n more bytes at pos().
    char *room(qsizetype n)
    {
        if (m_end - m_pos < n) grow(n);
        return m_pos;
    }
    void advance(char *to) { m_pos = to; }
    void put(char c) { *room(1) = c, ++m_pos; }
    void put(const char *s, qsizetype n)
    {
        std::memcpy(room(n), s, size_t(n));
        m_pos += n;
    }

    QByteArray take()
    {
        m_out.resize(m_pos - m_out.constData());
        return std::move(m_out);
    }

private:
    void grow(qsizetype n)
    {
        const qsizetype used = m_pos - m_out.constData();
        m_out.resize(std::max(m_out.size() * 2, used + n));
        m_pos = m_out.data() + used;
        m_end = m_out.data() + m_out.size();
    }

    QByteArray m_out;
    char *m_pos = nullptr;
    char *m_end = nullptr;
};

inline char *putUnitEscape(char *p, char16_t u)
{
    p[0] = '\\';
    p[1] = 'u';
    p[2] = kHex[(u >> 12) & 0xF];
    p[3] = kHex[(u >> 8) & 0xF];
    p[4] = kHex[(u >> 4) & 0xF];
    p[5] = kHex[u & 0xF];
    return p + 6;
}

void appendString(Writer &out, QStringView text)
{
    out.put('"');
    const char16_t *s = text.utf16();
    qsizetype left = text.size();
    // In pieces, so that room for the longest form (6 bytes a unit) stays small.
    constexpr qsizetype kPiece = 4096;
    while (left > 0) {
        const qsizetype n = std::min(left, kPiece);
        char *p = out.room(n * 6);
        for (const char16_t *const end = s + n; s < end; ++s) {
            const char16_t u = *s;
            if (u < 0x80) {
                const char e = kEscape[u];
                if (e == 0) {
                    *p++ = char(u);
                } else if (e == 'u') {
                    p = putUnitEscape(p, u);
                } else {
                    p[0] = '\\';
                    p[1] = e;
                    p += 2;
                }
            } else {
                p = putUnitEscape(p, u);
            }
        }
        out.advance(p);
        left -= n;
    }
    out.put('"');
}

void appendInteger(Writer &out, qint64 v)
{
    char digits[24];
    char *end = digits + sizeof digits;
    char *p = end;
    // Through the unsigned magnitude: the most negative value has no positive twin.
    quint64 m = v < 0 ? 0 - quint64(v) : quint64(v);
    do {
        *--p = char('0' + m % 10);
        m /= 10;
    } while (m != 0);
    if (v < 0) *--p = '-';
    out.put(p, end - p);
}

void appendNumber(Writer &out, const QJsonValue &value)
{
    // A whole number within the signed 64-bit range (exact where Qt kept an integer):
    // toInteger gives its fallback only for other values.
    const double d = value.toDouble();
    if (!std::isfinite(d) || std::trunc(d) != d) throw CanonicalError(QStringLiteral("float leaf not allowed"));
    const qint64 asInt = value.toInteger(0);
    if (asInt != 0 || value.toInteger(1) == 0) {
        appendInteger(out, asInt);
        return;
    }
    // A whole float beyond that range: its exact decimal digits.
    const QByteArray digits = QByteArray::number(d, 'f', 0);
    out.put(digits.constData(), digits.size());
}

void appendValue(Writer &out, const QJsonValue &value);

struct Member {
    QString key;
    QJsonValue value;
};

void appendObject(Writer &out, const QJsonObject &object)
{
    std::vector<Member> members;
    members.reserve(size_t(object.size()));
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) members.push_back({it.key(), it.value()});
    // Qt keeps members sorted by UTF-16 unit, which is code point order unless a
    // key holds a surrogate: sort only when the order is not already strict.
    const auto notBefore = [](const Member &x, const Member &y) { return compareByCodePoint(x.key, y.key) >= 0; };
    if (std::adjacent_find(members.begin(), members.end(), notBefore) != members.end()) {
        std::stable_sort(members.begin(), members.end(),
                         [](const Member &x, const Member &y) { return compareByCodePoint(x.key, y.key) < 0; });
        // Qt's reader can leave one key twice in an object (spelled once escaped and
        // once as it is). A key is written once, with the value a lookup of it gives.
        auto last = std::unique(members.begin(), members.end(),
                                [](const Member &x, const Member &y) { return x.key == y.key; });
        if (last != members.end()) {
            members.erase(last, members.end());
            for (Member &m : members) {
                const QJsonValue looked = object.value(m.key);
                if (!looked.isUndefined()) m.value = looked;
            }
        }
    }
    out.put('{');
    bool first = true;
    for (const Member &m : members) {
        if (!first) out.put(',');
        first = false;
        appendString(out, m.key);
        out.put(':');
        appendValue(out, m.value);
    }
    out.put('}');
}

void appendValue(Writer &out, const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null: out.put("null", 4); return;
    case QJsonValue::Bool:
        if (value.toBool()) out.put("true", 4);
        else out.put("false", 5);
        return;
    case QJsonValue::Double: appendNumber(out, value); return;
    case QJsonValue::String: appendString(out, value.toString()); return;
    case QJsonValue::Array: {
        const QJsonArray list = value.toArray();
        out.put('[');
        bool first = true;
        for (const QJsonValue &item : list) {
            if (!first) out.put(',');
            first = false;
            appendValue(out, item);
        }
        out.put(']');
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
    Writer out;
    appendValue(out, value);
    return out.take();
}

QString sha256Hex(const QByteArray &bytes)
{
    // OpenSSL's digest is several times faster than QCryptographicHash's here; Qt's
    // serves where libcrypto cannot be loaded.
    const CryptoLibrary *c = cryptoLibrary();
    if (!c) return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (c->digest(bytes.constData(), size_t(bytes.size()), md, &len, c->sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(md), int(len)).toHex());
}

QString sha256Hex(QIODevice &source)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray piece(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 got = source.read(piece.data(), piece.size());
        if (got < 0) throw std::runtime_error("the bytes to digest could not be read: " + source.errorString().toStdString());
        if (got == 0) break;
        hash.addData(QByteArrayView(piece.constData(), qsizetype(got)));
    }
    return QString::fromLatin1(hash.result().toHex());
}

QString argsHash(const QJsonValue &arguments)
{
    return QStringLiteral("sha256:") + sha256Hex(canonicalBytes(arguments));
}

}  // namespace qv
