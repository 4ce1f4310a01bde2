#pragma once
// The calendar without views: events grouped by their local day, the row's time
// and meta line, the reminder labels, and the event dialog's draft and the body
// it sends.

#include "core/json_util.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace qv {

// "Mon, Jan 5" with fixed English names in every language.
QString calendarDayLabel(const QDate &day);

struct CalendarDay {
    QString label;
    QList<QJsonObject> events;
};
// Groups in order of their first event, each group's events in the order of their
// start; an event whose "start" does not parse is left out.
QList<CalendarDay> eventsByDay(const QList<QJsonObject> &events);

// "09:05" in local time, or empty when the start does not parse.
QString eventTimeText(const QJsonValue &start);
// "At the time", "{n} min before", "{n} h before", "1 day before".
QString reminderLabel(qint64 minutes);
// The reminder choices, in the order of their chips.
const QList<qint64> &reminderChoices();
// The reminders as whole minutes (numbers cut toward zero; other entries skipped).
QList<qint64> eventReminders(const QJsonValue &reminders);
// The attendees in text form; empty when missing or not a list.
QStringList eventAttendees(const QJsonValue &attendees);
// location · with {who} · the largest reminder's label, the parts that apply.
QString eventMetaLine(const QJsonObject &event);

struct EventDraft {
    QString title;
    QString location;
    QString attendees;  // as typed, comma separated
    QString notes;
    QDateTime when;     // local
    QList<qint64> reminders{30};
};
// The draft of an existing event, or of a new one starting an hour after `now`.
EventDraft draftFromEvent(const std::optional<QJsonObject> &event, const QDateTime &now);
// The body sent: title, start (UTC, ms, "Z"), location, notes (all trimmed),
// attendees (split at ",", trimmed, empty pieces dropped), reminders; all six,
// written in that order.
json::OrderedObject eventBody(const EventDraft &draft);
// Tapping a reminder chip: a chosen reminder leaves the list, another is appended.
QList<qint64> toggledReminder(const QList<qint64> &reminders, qint64 minutes);
// The start on the dialog's button: "2026-01-05  14:30".
QString whenButtonText(const QDateTime &when);

}  // namespace qv
