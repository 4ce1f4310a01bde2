/*
 * Reads a task record into an editor draft, turns the draft into the body that is sent, and words
 * each row of the task list. A draft starts in draftFromTask, is changed by the editor, is checked
 * by taskSaveProblem and ends in taskBody, which calls buildSchedule. The functions share no
 * changing state, and the row functions take the current time as an argument, so the same input
 * gives the same row in a given language and time zone.
 */
#include "present/task_schedule.h"

#include "core/json_util.h"
#include "i18n/tr.h"
#include "present/plan_times.h"

#include <QJsonArray>

#include <cmath>

namespace qv {

// The static list is built on the first call and lives until the process ends, so a caller may
// keep the reference. The three lists below work the same way.
const QStringList &scheduleRepeats()
{
    static const QStringList v{QStringLiteral("once"), QStringLiteral("daily"), QStringLiteral("weekly"),
                               QStringLiteral("monthly"), QStringLiteral("monitoring")};
    return v;
}

const QStringList &scheduleTimes()
{
    static const QStringList v{QStringLiteral("morning"), QStringLiteral("afternoon"), QStringLiteral("evening"),
                               QStringLiteral("night")};
    return v;
}

const QStringList &scheduleWeekdays()
{
    static const QStringList v{QStringLiteral("mon"), QStringLiteral("tue"), QStringLiteral("wed"), QStringLiteral("thu"),
                               QStringLiteral("fri"), QStringLiteral("sat"), QStringLiteral("sun")};
    return v;
}

const QStringList &taskActionClasses()
{
    static const QStringList v{QStringLiteral("read_only"), QStringLiteral("internal_write"),
                               QStringLiteral("external_send")};
    return v;
}

namespace {

// A stored null counts as absent and so gets the fallback in textOf, while an empty text is a
// present value and is kept.
bool present(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return !v.isUndefined() && !v.isNull();
}

QString textOf(const QJsonObject &o, const char *key, const QString &fallback)
{
    return present(o, key) ? json::textForm(o.value(QLatin1String(key))) : fallback;
}

}  // namespace

// Starts from the defaults of TaskDraft and passes each field's own default as the fallback, so a
// record without a schedule still gives a usable draft: daily, morning, mon, 6 hours.
TaskDraft draftFromTask(const std::optional<QJsonObject> &task)
{
    TaskDraft d;
    if (!task) return d;
    const QJsonObject &t = *task;
    d.prompt = textOf(t, "prompt", QString());
    d.name = textOf(t, "name", QString());
    d.actionClass = textOf(t, "action_class", d.actionClass);
    const QJsonObject schedule = t.value(QLatin1String("schedule")).toObject();
    d.repeat = textOf(schedule, "repeat", d.repeat);
    d.time = textOf(schedule, "time", d.time);
    const QJsonValue days = schedule.value(QLatin1String("days"));
    // Clearing drops the default "mon" first; without it a task stored for "tue" would open as mon
    // and tue. An empty array stays empty, and only a value that is not an array leaves the
    // default.
    if (days.isArray()) {
        d.days.clear();
        for (const QJsonValue &day : days.toArray()) d.days.append(json::textForm(day));
    }
    const QJsonValue hours = schedule.value(QLatin1String("every_hours"));
    // Cut toward zero and not clamped: 6.9 becomes 6 and a stored 200 stays 200. A text such as
    // "12" is no number here and leaves the default 6.
    if (hours.isDouble() && std::isfinite(hours.toDouble())) d.everyHours = qint64(std::trunc(hours.toDouble()));
    d.at = parseIsoLocal(schedule.value(QLatin1String("at")));
    return d;
}

// A QJsonObject sorts its keys, which would put "every_hours" before "repeat"; the ordered object
// is what keeps the order of the inserts.
json::OrderedObject buildSchedule(const QString &repeat, const std::optional<QDateTime> &at, const QStringList &days,
                                  qint64 everyHours, const QString &time)
{
    json::OrderedObject s;
    s.insert(QStringLiteral("repeat"), repeat);
    if (repeat == QLatin1String("monitoring")) {
        s.insert(QStringLiteral("every_hours"), everyHours);
    } else if (repeat == QLatin1String("once")) {
        if (at) s.insert(QStringLiteral("at"), isoUtcMillis(*at));
    } else if (repeat == QLatin1String("weekly")) {
        s.insert(QStringLiteral("time"), time);
        s.insert(QStringLiteral("days"), QJsonArray::fromStringList(days));
    } else {
        s.insert(QStringLiteral("time"), time);
    }
    return s;
}

json::OrderedObject taskBody(const TaskDraft &d)
{
    json::OrderedObject body;
    const QString name = d.name.trimmed();
    if (!name.isEmpty()) body.insert(QStringLiteral("name"), name);
    body.insert(QStringLiteral("prompt"), d.prompt.trimmed());
    body.insert(QStringLiteral("action_class"), d.actionClass);
    body.insert(QStringLiteral("schedule"), buildSchedule(d.repeat, d.at, d.days, d.everyHours, d.time));
    return body;
}

std::optional<QString> taskSaveProblem(const TaskDraft &d)
{
    // The prompt is tested first, so a draft lacking both prompt and time stays silent instead of
    // asking for a time.
    if (d.prompt.trimmed().isEmpty()) return QString();
    if (d.repeat == QLatin1String("once") && !d.at) return QStringLiteral("sch_pick_time");
    return std::nullopt;
}

qint64 hoursFromField(const QString &text)
{
    bool ok = false;
    const qint64 n = text.trimmed().toLongLong(&ok);
    // "12" gives 12, "0" gives 1 and "500" gives 168; "2.5", an empty field or a number too large
    // for 64 bits fails to parse and gives 1.
    return std::clamp<qint64>(ok ? n : 1, 1, 168);
}

QStringList toggledDay(const QStringList &days, const QString &day)
{
    // Works on a copy and keeps the order of tapping: with mon and wed chosen, tapping mon twice
    // gives wed, mon.
    QStringList out = days;
    if (out.contains(day))
        out.removeAll(day);
    else
        out.append(day);
    return out;
}

std::optional<ScheduledList> readScheduledList(const QJsonObject &answer)
{
    ScheduledList list;
    const QJsonValue tasks = answer.value(QLatin1String("tasks"));
    // Null and missing pass this test, and toArray() then gives an empty list, so the caller can
    // tell "no tasks" from a malformed answer.
    if (!tasks.isUndefined() && !tasks.isNull() && !tasks.isArray()) return std::nullopt;
    for (const QJsonValue &t : tasks.toArray())
        if (t.isObject()) list.tasks.append(t.toObject());
    list.sovereigntyMode = textOf(answer, "sovereignty_mode", QString());
    return list;
}

QList<QJsonObject> visibleTasks(const QList<QJsonObject> &tasks, bool activeOnly)
{
    if (!activeOnly) return tasks;
    QList<QJsonObject> out;
    // The same test of "enabled" as in taskRowLine, so a task hidden by this filter is one whose
    // row reads as paused.
    for (const QJsonObject &t : tasks)
        if (json::isTrue(t.value(QLatin1String("enabled")))) out.append(t);
    return out;
}

QString repeatWord(const QJsonObject &task)
{
    const QJsonObject schedule = task.value(QLatin1String("schedule")).toObject();
    return qv::tr(QStringLiteral("sch_repeat_") + textOf(schedule, "repeat", QStringLiteral("once")));
}

bool isMonitoring(const QJsonObject &task)
{
    return task.value(QLatin1String("schedule")).toObject().value(QLatin1String("repeat")).toString() ==
           QLatin1String("monitoring");
}

namespace {

qint64 roundHalfAway(double v) { return qint64(std::llround(v)); }

QString withN(const char *key, qint64 n)
{
    return qv::tr(QString::fromLatin1(key)).replace(QStringLiteral("{n}"), QString::number(n));
}

}  // namespace

// Each unit is rounded from the already rounded smaller one, so the limits are tested on rounded
// values. 59.5 minutes round to 60 and show as 1 hour; 23 hours 30 minutes are 1410 minutes, round
// to 24 hours and then 1 day, and show as tomorrow; 36 hours show as 2 days.
QString whenNext(const QJsonValue &nextRun, const QDateTime &now)
{
    const std::optional<QDateTime> at = parseIsoLocal(nextRun);
    if (!at) return qv::tr(QStringLiteral("sch_no_next"));
    const qint64 d = now.msecsTo(*at);
    if (d <= 0) return qv::tr(QStringLiteral("sch_due_now"));
    const qint64 minutes = roundHalfAway(d / 60000.0);
    if (minutes < 60) return withN("sch_next_minutes", minutes);
    const qint64 hours = roundHalfAway(minutes / 60.0);
    if (hours < 24) return withN("sch_next_hours", hours);
    const qint64 days = roundHalfAway(hours / 24.0);
    if (days == 1) return qv::tr(QStringLiteral("sch_next_tomorrow"));
    return withN("sch_next_days", days);
}

// Gives the key and not the words; taskRowLine translates it. A missing status, or one other than
// these two, leaves the row unmarked.
std::optional<QString> lastRunMark(const QJsonObject &task)
{
    const QString status = task.value(QLatin1String("last_status")).toString();
    if (status == QLatin1String("refused")) return QStringLiteral("sch_last_refused");
    if (status == QLatin1String("failed")) return QStringLiteral("sch_last_failed");
    return std::nullopt;
}

QString taskRowLine(const QJsonObject &task, const QDateTime &now)
{
    const bool enabled = json::isTrue(task.value(QLatin1String("enabled")));
    QString line = repeatWord(task) + QStringLiteral(" · ") +
                   (enabled ? whenNext(task.value(QLatin1String("next_run")), now) : qv::tr(QStringLiteral("sch_paused")));
    if (const auto mark = lastRunMark(task)) line += QStringLiteral(" · ") + qv::tr(*mark);
    return line;
}

QString onceButtonText(const QDateTime &at) { return at.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")); }

}  // namespace qv
