/*
 * Writes times as UTC text and reads ISO-8601 text back as local time. Reading first matches the
 * whole text against one pattern, then checks the date, the time and the zone in turn, and gives
 * none at the first part out of range.
 */
#include "present/plan_times.h"

#include <QRegularExpression>
#include <QTimeZone>

namespace qv {

QString isoUtcMillis(const QDateTime &time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QLatin1Char('Z');
}

std::optional<QDateTime> parseIsoLocal(const QString &text)
{
    static const QRegularExpression form(QStringLiteral(
        "\\A\\s*(\\d{4})-(\\d{2})-(\\d{2})(?:[T ](\\d{2}):(\\d{2})(?::(\\d{2})(?:[.,](\\d+))?)?"
        "\\s*(Z|z|[+-]\\d{2}(?::?\\d{2})?)?)?\\s*\\z"));
    const QRegularExpressionMatch m = form.match(text);
    if (!m.hasMatch()) return std::nullopt;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    if (!date.isValid()) return std::nullopt;
    // The pattern allows a zone only after a time, so a date alone has none to apply.
    if (m.captured(4).isEmpty()) return QDateTime(date, QTime(0, 0), Qt::LocalTime);
    int ms = 0;
    const QString fraction = m.captured(7);
    // Pads or cuts the fraction to three digits without rounding: "5" gives 500 ms, "123456" gives
    // 123 ms.
    if (!fraction.isEmpty()) ms = (fraction + QStringLiteral("00")).left(3).toInt();
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).isEmpty() ? 0 : m.captured(6).toInt(), ms);
    // The pattern checks only digit counts, so an hour of 25 or a minute of 61 is refused here.
    if (!time.isValid()) return std::nullopt;
    const QString zone = m.captured(8);
    if (zone.isEmpty()) {
        const QDateTime local(date, time, Qt::LocalTime);
        if (!local.isValid()) return std::nullopt;
        return local;
    }
    int offset = 0;
    if (zone != QLatin1String("Z") && zone != QLatin1String("z")) {
        QString digits = zone.mid(1);
        digits.remove(QLatin1Char(':'));
        const int hours = digits.left(2).toInt();
        const int minutes = digits.size() > 2 ? digits.mid(2, 2).toInt() : 0;
        if (hours > 23 || minutes > 59) return std::nullopt;
        // The offset is in seconds: "+05:30" gives (5 * 60 + 30) * 60 = 19800, "-08" gives -28800.
        offset = (hours * 60 + minutes) * 60 * (zone.startsWith(QLatin1Char('-')) ? -1 : 1);
    }
    const QDateTime fixed(date, time, Qt::OffsetFromUTC, offset);
    if (!fixed.isValid()) return std::nullopt;
    return fixed.toLocalTime();
}

std::optional<QDateTime> parseIsoLocal(const QJsonValue &value)
{
    if (!value.isString()) return std::nullopt;
    return parseIsoLocal(value.toString());
}

}  // namespace qv
