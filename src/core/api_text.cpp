/*
 * Turns what an appliance answers into text or a number the rest of the program can use. For a
 * failed answer, errorMessage parses the body and hands its "detail" to detailText, which takes
 * each array entry through detailEntry and detailField; if the body does not parse, the status or
 * the shortened body gives the message. tokenExpMs stands apart and reads a time out of a token.
 * Nothing here keeps state, and the helpers return an empty string or 0 for input they cannot
 * read.
 */
#include "core/api_text.h"

#include "core/answer_bounds.h"
#include "core/json_util.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QStringDecoder>
#include <QStringList>

#include <cmath>

namespace qv {

namespace {

// The limit counts UTF-16 units without the ellipsis, so a text cut at 300 can come back 301 units
// long.
QString cutText(const QString &text, qsizetype limit)
{
    if (text.size() <= limit) return text;
    qsizetype n = limit;
    // Never leave half of a surrogate pair at the end.
    if (n > 0 && text.at(n - 1).isHighSurrogate()) --n;
    return text.left(n) + QStringLiteral("…");
}

QString detailField(const QJsonValue &loc)
{
    if (!loc.isArray()) return {};
    QStringList parts;
    for (const QJsonValue &e : loc.toArray()) {
        QString t;
        if (e.isDouble()) t = json::textForm(e);
        else if (e.isString()) t = e.toString().trimmed();
        if (!t.isEmpty()) parts.append(t);
    }
    static const QStringList sections{QStringLiteral("body"), QStringLiteral("query"), QStringLiteral("path"),
                                      QStringLiteral("header"), QStringLiteral("cookie")};
    // A leading section name is dropped only when something follows it: ["body","user","name"]
    // gives "user.name", while ["body"] alone stays "body".
    if (parts.size() >= 2 && sections.contains(parts.first())) parts.removeFirst();
    return parts.join(QLatin1Char('.'));
}

QString detailEntry(const QJsonValue &entry)
{
    if (entry.isString()) return entry.toString().trimmed();
    if (entry.isObject()) {
        const QJsonObject o = entry.toObject();
        const QJsonValue msg = o.value(QLatin1String("msg"));
        if (msg.isString() && !msg.toString().trimmed().isEmpty()) {
            const QString where = detailField(o.value(QLatin1String("loc")));
            const QString text = msg.toString().trimmed();
            return where.isEmpty() ? text : where + QStringLiteral(": ") + text;
        }
    }
    return {};
}

}  // namespace

qint64 tokenExpMs(const QString &token)
{
    const QStringList parts = token.split(QLatin1Char('.'));
    if (parts.size() < 2) return 0;
    // Token parts usually come without base64 padding, so it is filled up to a multiple of four: 6
    // characters get two "=".
    QByteArray part = parts.at(1).toLatin1();
    while (part.size() % 4 != 0) part.append('=');
    const auto decoded = QByteArray::fromBase64Encoding(
        part, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return 0;
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString text = utf8.decode(*decoded);
    if (utf8.hasError()) return 0;
    const auto value = json::parseAny(text.toUtf8());
    if (!value || !value->isObject()) return 0;
    const QJsonValue exp = value->toObject().value(QLatin1String("exp"));
    if (!exp.isDouble()) return 0;
    const double ms = std::trunc(exp.toDouble() * 1000.0);
    // Keeps the cast below defined: 9.0e18 lies under the qint64 limit of about 9.22e18, and
    // infinities fail the first test.
    if (!std::isfinite(ms) || std::fabs(ms) > 9.0e18) return 0;
    return static_cast<qint64>(ms);
}

QString detailText(const QJsonValue &detail)
{
    if (detail.isString()) return detail.toString().trimmed();
    if (detail.isArray()) {
        QStringList entries;
        for (const QJsonValue &e : detail.toArray()) {
            const QString t = detailEntry(e);
            if (!t.isEmpty()) entries.append(t);
        }
        if (entries.isEmpty()) return {};
        QString out = entries.mid(0, 3).join(QStringLiteral("; "));
        // Five readable entries a to e give "a; b; c (+2 more)"; empty ones were left out before
        // counting.
        if (entries.size() > 3) out += QStringLiteral(" (+%1 more)").arg(entries.size() - 3);
        return out;
    }
    if (detail.isObject()) {
        const QJsonObject o = detail.toObject();
        // The first key with non-blank text wins, so a blank "msg" still lets "error" through.
        for (const char *key : {"msg", "message", "error"}) {
            const QJsonValue v = o.value(QLatin1String(key));
            if (v.isString() && !v.toString().trimmed().isEmpty()) return v.toString().trimmed();
        }
    }
    return {};
}

QString errorMessage(int status, const QString &body)
{
    // Stays the message when the body parses but holds no readable detail.
    QString message = body;
    if (const auto parsed = parsedAnswerTextIfAny(body.toUtf8())) {
        if (parsed->isObject()) {
            const QJsonValue detail = parsed->toObject().value(QLatin1String("detail"));
            if (json::isPresent(detail)) {
                const QString d = detailText(detail);
                if (!d.isEmpty()) message = d;
            }
        }
    } else if (status == 502 || status == 503 || status == 504) {
        message = QStringLiteral("the server was briefly unreachable (HTTP %1)").arg(status);
    } else {
        message = cutText(body, 300);
    }
    return message;
}

}  // namespace qv
