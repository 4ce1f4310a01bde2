#pragma once
// Times of the scheduled tasks and the calendar: what the appliance receives
// (ISO-8601 in UTC with milliseconds and "Z") and how what it sends is read
// (ISO-8601, shown in local time; a time without a zone is local).

#include <QDateTime>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace qv {

// "2026-01-05T13:00:00.000Z" for the moment of `time`.
QString isoUtcMillis(const QDateTime &time);
// An ISO-8601 date and time ("YYYY-MM-DDTHH:MM[:SS[.fraction]]" with "Z", "+HH:MM",
// "+HHMM", "+HH" or no zone; a space may stand for the "T") as a local time; a
// date alone is local midnight. None when it does not parse.
std::optional<QDateTime> parseIsoLocal(const QString &text);
// The same for a JSON value: only a text parses.
std::optional<QDateTime> parseIsoLocal(const QJsonValue &value);

}  // namespace qv
