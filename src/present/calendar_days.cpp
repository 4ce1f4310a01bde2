/*
 * Reads event JSON into day groups, row texts and an editable draft, and turns the draft back into
 * a body to send. Starts go through parseIsoLocal; one that does not parse drops the event from
 * the groups, gives an empty time, or leaves the draft's default start in place. In the dialog,
 * data runs from draftFromEvent through toggledReminder to eventBody, with the attendees held as
 * one comma-separated string in between.
 */
#include "present/calendar_days.h"

#include "core/json_util.h"
#include "i18n/tr.h"
#include "present/plan_times.h"

#include <QJsonArray>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace qv {

QString calendarDayLabel(const QDate &day)
{
    static const char *const weekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // This test has to come before the tables are read: an invalid date reports day and month as
    // 0, which would index them at -1.
    if (!day.isValid()) return {};
    return QString::fromLatin1(weekdays[day.dayOfWeek() - 1]) + QStringLiteral(", ") +
           QString::fromLatin1(months[day.month() - 1]) + QLatin1Char(' ') + QString::number(day.day());
}

QList<CalendarDay> eventsByDay(const QList<QJsonObject> &events)
{
    QList<CalendarDay> days;
    // Runs parallel to `days`: moments[g][i] belongs to days[g].events[i], so each append to one
    // needs its partner in the other.
    QList<QList<qint64>> moments;  // per group, the start of each event as milliseconds since the epoch
    for (const QJsonObject &e : events) {
        const std::optional<QDateTime> start = parseIsoLocal(json::textForm(e.value(QLatin1String("start"))));
        if (!start) continue;
        const QString label = calendarDayLabel(start->date());
        auto it = std::find_if(days.begin(), days.end(), [&label](const CalendarDay &d) { return d.label == label; });
        if (it == days.end()) {
            days.append(CalendarDay{label, {}});
            moments.append(QList<qint64>());
            // Appending can move the list's storage, so the iterator is taken afresh instead of
            // reusing the old end.
            it = days.end() - 1;
        }
        it->events.append(e);
        moments[it - days.begin()].append(start->toMSecsSinceEpoch());
    }
    // A day's events in the order they happen, whatever order the list had and
    // whichever zone each start was written in; equal starts keep the list's order.
    for (qsizetype g = 0; g < days.size(); ++g) {
        // Sorts indexes rather than the events, because the sort key lives in the other list:
        // starts of 300, 100 and 200 give the order 1, 2, 0. The parentheses make a list of that
        // size; braces would make a list holding one number.
        QList<qsizetype> order(days[g].events.size());
        std::iota(order.begin(), order.end(), 0);
        const QList<qint64> &at = moments[g];
        std::stable_sort(order.begin(), order.end(), [&at](qsizetype a, qsizetype b) { return at[a] < at[b]; });
        QList<QJsonObject> sorted;
        sorted.reserve(order.size());
        for (qsizetype i : order) sorted.append(days[g].events[i]);
        days[g].events = std::move(sorted);
    }
    return days;
}

QString eventTimeText(const QJsonValue &start)
{
    const std::optional<QDateTime> t = parseIsoLocal(json::textForm(start));
    return t ? t->toString(QStringLiteral("HH:mm")) : QString();
}

namespace {

QString withN(const char *key, qint64 n)
{
    return qv::tr(QString::fromLatin1(key)).replace(QStringLiteral("{n}"), QString::number(n));
}

}  // namespace

// The tests run upward, so each branch relies on the ones before it. Division cuts to whole hours:
// 60 gives 1, 120 gives 2, and 90 also gives 1. From 1440 on the text is the same one.
QString reminderLabel(qint64 minutes)
{
    if (minutes == 0) return qv::tr(QStringLiteral("cal_rem_at_start"));
    if (minutes < 60) return withN("cal_rem_minutes", minutes);
    if (minutes < 1440) return withN("cal_rem_hours", minutes / 60);
    return qv::tr(QStringLiteral("cal_rem_day"));
}

const QList<qint64> &reminderChoices()
{
    static const QList<qint64> v{0, 5, 15, 30, 60, 120, 1440};
    return v;
}

QList<qint64> eventReminders(const QJsonValue &reminders)
{
    QList<qint64> out;
    // toArray gives an empty array for anything that is not a list. The finite test comes before
    // the cast, which is undefined for NaN and infinity; 15.9 becomes 15.
    for (const QJsonValue &r : reminders.toArray())
        if (r.isDouble() && std::isfinite(r.toDouble())) out.append(qint64(std::trunc(r.toDouble())));
    return out;
}

QStringList eventAttendees(const QJsonValue &attendees)
{
    QStringList out;
    for (const QJsonValue &a : attendees.toArray()) out.append(json::textForm(a));
    return out;
}

QString eventMetaLine(const QJsonObject &event)
{
    QStringList parts;
    const QString location = json::textForm(event.value(QLatin1String("location")));
    // A JSON null is ruled out by itself, so the line does not depend on what text form a null
    // has.
    if (!location.isEmpty() && !event.value(QLatin1String("location")).isNull()) parts.append(location);
    const QStringList who = eventAttendees(event.value(QLatin1String("attendees")));
    if (!who.isEmpty()) parts.append(qv::tr(QStringLiteral("cal_with")).replace(QStringLiteral("{who}"), who.join(QStringLiteral(", "))));
    const QList<qint64> reminders = eventReminders(event.value(QLatin1String("reminders")));
    // The largest number of minutes is the earliest reminder: 15 and 60 show the label for 60.
    // max_element may only be dereferenced because the list is not empty.
    if (!reminders.isEmpty()) parts.append(reminderLabel(*std::max_element(reminders.begin(), reminders.end())));
    return parts.join(QStringLiteral(" · "));
}

EventDraft draftFromEvent(const std::optional<QJsonObject> &event, const QDateTime &now)
{
    EventDraft d;
    // Set before the event is looked at, so it also serves an existing event whose start is
    // missing or unreadable.
    d.when = now.toLocalTime().addSecs(3600);
    if (!event) return d;
    const QJsonObject &e = *event;
    auto text = [&e](const char *key) {
        const QJsonValue v = e.value(QLatin1String(key));
        return v.isNull() ? QString() : json::textForm(v);
    };
    d.title = text("title");
    d.location = text("location");
    d.notes = text("notes");
    d.attendees = eventAttendees(e.value(QLatin1String("attendees"))).join(QStringLiteral(", "));
    if (const auto start = parseIsoLocal(e.value(QLatin1String("start")))) d.when = *start;
    // A missing key keeps the draft's default of 30 minutes, while an empty list, a null or
    // another non-list value clears it. This keeps "no reminders" apart from "not stated".
    const QJsonValue reminders = e.value(QLatin1String("reminders"));
    if (!reminders.isUndefined()) d.reminders = eventReminders(reminders);
    return d;
}

json::OrderedObject eventBody(const EventDraft &d)
{
    QJsonArray attendees;
    // "Ann, , Bob," yields Ann and Bob; an empty field yields an empty array, not one blank name.
    for (const QString &piece : d.attendees.split(QLatin1Char(','))) {
        const QString name = piece.trimmed();
        if (!name.isEmpty()) attendees.append(name);
    }
    QJsonArray reminders;
    for (qint64 r : d.reminders) reminders.append(r);
    json::OrderedObject body;
    body.insert(QStringLiteral("title"), d.title.trimmed())
        .insert(QStringLiteral("start"), isoUtcMillis(d.when))
        .insert(QStringLiteral("location"), d.location.trimmed())
        .insert(QStringLiteral("notes"), d.notes.trimmed())
        .insert(QStringLiteral("attendees"), attendees)
        .insert(QStringLiteral("reminders"), reminders);
    return body;
}

QList<qint64> toggledReminder(const QList<qint64> &reminders, qint64 minutes)
{
    // Works on a copy and leaves the caller's list as it was. removeAll clears duplicates in one
    // tap: 15, 30, 15 toggled with 15 leaves 30.
    QList<qint64> out = reminders;
    if (out.contains(minutes))
        out.removeAll(minutes);
    else
        out.append(minutes);
    return out;
}

QString whenButtonText(const QDateTime &when) { return when.toLocalTime().toString(QStringLiteral("yyyy-MM-dd  HH:mm")); }

}  // namespace qv
