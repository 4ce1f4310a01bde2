#pragma once
// The scheduled tasks without views: the editor's draft of a task read from its
// record (stored values it does not know are kept and sent back unchanged until
// the user changes them), the schedule object and the task body it sends, the
// hour field's reading, the list's filter and each row's words.

#include "core/json_util.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace qv {

// The chip values, in the order of their chips.
const QStringList &scheduleRepeats();   // once daily weekly monthly monitoring
const QStringList &scheduleTimes();     // morning afternoon evening night
const QStringList &scheduleWeekdays();  // mon … sun
const QStringList &taskActionClasses(); // read_only internal_write external_send

struct TaskDraft {
    QString prompt;
    QString name;
    QString repeat = QStringLiteral("daily");
    QString time = QStringLiteral("morning");
    QStringList days{QStringLiteral("mon")};
    qint64 everyHours = 6;
    std::optional<QDateTime> at;  // local
    QString actionClass = QStringLiteral("read_only");
};

// The draft of an existing task, or of a new one (none).
TaskDraft draftFromTask(const std::optional<QJsonObject> &task);

// The schedule object: "monitoring" → every_hours; "once" → at (UTC, ms, "Z");
// "weekly" → time and days; any other repeat → time. The members are written in
// that order ("repeat" first).
json::OrderedObject buildSchedule(const QString &repeat, const std::optional<QDateTime> &at, const QStringList &days,
                                  qint64 everyHours, const QString &time);

// The body sent for a draft: "name" (left out when blank), "prompt" (trimmed),
// "action_class" and "schedule", written in that order.
json::OrderedObject taskBody(const TaskDraft &draft);

// Why a draft cannot be saved yet: none when it can; the empty text when nothing is
// to happen (no prompt); else the text key of the message.
std::optional<QString> taskSaveProblem(const TaskDraft &draft);

// The hour field as typed: a whole number, else 1; clamped to 1..168.
qint64 hoursFromField(const QString &text);

// Tapping a weekday chip: a chosen day leaves the list, another is appended.
QStringList toggledDay(const QStringList &days, const QString &day);

// The list answer: the "tasks" entries that are objects (missing: none), and the
// "sovereignty_mode" in text form. False when "tasks" is present but not a list.
struct ScheduledList {
    QList<QJsonObject> tasks;
    QString sovereigntyMode;
};
std::optional<ScheduledList> readScheduledList(const QJsonObject &answer);

// The tasks shown under a filter: with activeOnly those whose "enabled" is true.
QList<QJsonObject> visibleTasks(const QList<QJsonObject> &tasks, bool activeOnly);

// The row's repeat word: tr("sch_repeat_" + repeat), "once" when absent.
QString repeatWord(const QJsonObject &task);
// Whether the schedule watches (an eye in place of the clock).
bool isMonitoring(const QJsonObject &task);
// The next-run words for a "next_run" value at `now`.
QString whenNext(const QJsonValue &nextRun, const QDateTime &now);
// The failure mark's text key for "last_status" ("sch_last_refused",
// "sch_last_failed"), or none.
std::optional<QString> lastRunMark(const QJsonObject &task);
// The row's second line: repeat word · next-run words or "Paused" (· mark).
QString taskRowLine(const QJsonObject &task, const QDateTime &now);

// The one-off time on the editor's button: "2026-01-05 14:30:00".
QString onceButtonText(const QDateTime &at);

}  // namespace qv
