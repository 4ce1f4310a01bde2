/*
 * Pins down the time, task and calendar helpers against fixed inputs. JSON text becomes an object,
 * a draft is built from it and perhaps edited, and the body made from the draft is compared with
 * the expected one, so loading and saving are tested as a pair. Where a result depends on the time
 * zone, the test sets one through ScopedZone before comparing. Berlin brings the clock changes,
 * Kolkata a half-hour offset.
 */
#include "i18n/tr.h"
#include "present/calendar_days.h"
#include "present/plan_times.h"
#include "present/task_schedule.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include "support/scoped_zone.h"


using namespace qv;

namespace {


// Malformed JSON, or JSON whose top level is not an object, comes back as an empty object rather
// than as a failure, so a typo in a literal shows up later as default values.
QJsonObject obj(const QByteArray &json) { return QJsonDocument::fromJson(json).object(); }

QString localText(const std::optional<QDateTime> &t)
{
    return t ? t->toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) : QStringLiteral("none");
}

}  // namespace

class TstPlanDays : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Labels below are compared as English words, so the language has to be set before the first
    // test function.
    void initTestCase() { setCurrentLanguage(QStringLiteral("en")); }

    // Europe/Berlin moves from UTC+1 to UTC+2 at 01:00 UTC on the change day, so 00:30Z reads as
    // 01:30 and 01:30Z as 03:30. Rows with an impossible day or hour expect no value, not a nearby
    // time.
    void readTimes_data()
    {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("local");
        QTest::newRow("berlin before the spring change") << QByteArray("Europe/Berlin") << "2026-03-29T00:30:00Z" << "2026-03-29 01:30:00.000";
        QTest::newRow("berlin after the spring change") << QByteArray("Europe/Berlin") << "2026-03-29T01:30:00.000Z" << "2026-03-29 03:30:00.000";
        QTest::newRow("berlin offset given") << QByteArray("Europe/Berlin") << "2026-07-01T08:00:00+02:00" << "2026-07-01 08:00:00.000";
        QTest::newRow("kolkata across midnight") << QByteArray("Asia/Kolkata") << "2026-01-05T18:45:00Z" << "2026-01-06 00:15:00.000";
        // The offset is west of UTC: 10:00 at -01:30 is 11:30 UTC, and Kolkata's +05:30 makes it
        // 17:00.
        QTest::newRow("kolkata offset without colon") << QByteArray("Asia/Kolkata") << "2026-01-05T10:00:00-0130" << "2026-01-05 17:00:00.000";
        QTest::newRow("no zone is local") << QByteArray("Asia/Kolkata") << "2026-01-05T10:00:00" << "2026-01-05 10:00:00.000";
        QTest::newRow("microseconds") << QByteArray("UTC") << "2026-01-05T13:00:00.123456Z" << "2026-01-05 13:00:00.123";
        QTest::newRow("space and minutes only") << QByteArray("UTC") << "2026-01-05 13:07" << "2026-01-05 13:07:00.000";
        QTest::newRow("date only") << QByteArray("UTC") << "2026-01-05" << "2026-01-05 00:00:00.000";
        QTest::newRow("no such day") << QByteArray("UTC") << "2026-02-30T10:00:00Z" << "none";
        QTest::newRow("no such hour") << QByteArray("UTC") << "2026-02-03T25:00:00Z" << "none";
        QTest::newRow("words") << QByteArray("UTC") << "tomorrow" << "none";
        QTest::newRow("empty") << QByteArray("UTC") << "" << "none";
        // Text after a valid time rejects the whole string, even behind a line break, so the match
        // must cover the full input.
        QTest::newRow("trailing newline") << QByteArray("UTC") << "2026-01-05T13:00:00Z\nx" << "none";
    }
    void readTimes()
    {
        QFETCH(QByteArray, zone);
        QFETCH(QString, text);
        QFETCH(QString, local);
        test::ScopedZone z(zone);
        QCOMPARE(localText(parseIsoLocal(text)), local);
        QCOMPARE(localText(parseIsoLocal(QJsonValue(5))), QStringLiteral("none"));
    }

    void sentTimes_data()
    {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QDateTime>("local");
        QTest::addColumn<QString>("sent");
        QTest::newRow("berlin winter") << QByteArray("Europe/Berlin") << QDateTime(QDate(2026, 1, 5), QTime(14, 30)) << "2026-01-05T13:30:00.000Z";
        QTest::newRow("berlin summer") << QByteArray("Europe/Berlin") << QDateTime(QDate(2026, 7, 5), QTime(14, 30)) << "2026-07-05T12:30:00.000Z";
        QTest::newRow("berlin just after midnight") << QByteArray("Europe/Berlin") << QDateTime(QDate(2026, 1, 1), QTime(0, 15)) << "2025-12-31T23:15:00.000Z";
        QTest::newRow("kolkata half hour") << QByteArray("Asia/Kolkata") << QDateTime(QDate(2026, 1, 5), QTime(14, 30)) << "2026-01-05T09:00:00.000Z";
    }
    void sentTimes()
    {
        QFETCH(QByteArray, zone);
        QFETCH(QDateTime, local);
        QFETCH(QString, sent);
        test::ScopedZone z(zone);
        // The row's QDateTime was built before this zone was set, so just its date and clock time
        // are used. Rebuilding it here makes 14:30 mean 14:30 in the row's zone.
        const QDateTime here(local.date(), local.time(), Qt::LocalTime);
        QCOMPARE(isoUtcMillis(here), sent);
        QCOMPARE(parseIsoLocal(sent), std::optional<QDateTime>(here));
    }

    // --- the task editor ------------------------------------------------------

    void newTaskDraft()
    {
        // With no task to load, the draft starts with values for several repeat kinds at once: the
        // day list and the hour count are filled although daily sends neither.
        const TaskDraft d = draftFromTask(std::nullopt);
        QCOMPARE(d.repeat, QStringLiteral("daily"));
        QCOMPARE(d.time, QStringLiteral("morning"));
        QCOMPARE(d.days, QStringList{QStringLiteral("mon")});
        QCOMPARE(d.everyHours, 6);
        QCOMPARE(d.actionClass, QStringLiteral("read_only"));
        QVERIFY(!d.at);
    }

    // The body is not a copy of the task: id is dropped, the prompt is trimmed, a blank name is
    // left out, and a missing action_class becomes read_only. Unknown values, such as the day
    // monday or the repeat fortnightly, must come back as they were, so that saving a task does
    // not replace them.
    void roundTrip_data()
    {
        QTest::addColumn<QByteArray>("task");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("weekly, unknown day kept") << QByteArray(R"({"id":"t1","name":"Digest","prompt":"Sum up","action_class":"internal_write",
            "schedule":{"repeat":"weekly","time":"evening","days":["monday","fri"]}})")
            << QByteArray(R"({"name":"Digest","prompt":"Sum up","action_class":"internal_write","schedule":{"repeat":"weekly","time":"evening","days":["monday","fri"]}})");
        // The 168-hour cap belongs to the typed field, so a stored 500 passes through loading and
        // saving uncapped.
        QTest::newRow("monitoring 500 kept") << QByteArray(R"({"prompt":" p ","schedule":{"repeat":"monitoring","every_hours":500}})")
            << QByteArray(R"({"prompt":"p","action_class":"read_only","schedule":{"repeat":"monitoring","every_hours":500}})");
        // A stored fraction loses its fractional part, 2.7 to 2, whereas the typed field turns 2.5
        // into 1.
        QTest::newRow("every_hours cut") << QByteArray(R"({"prompt":"p","schedule":{"repeat":"monitoring","every_hours":2.7}})")
            << QByteArray(R"({"prompt":"p","action_class":"read_only","schedule":{"repeat":"monitoring","every_hours":2}})");
        QTest::newRow("unknown repeat kept with a time") << QByteArray(R"({"prompt":"p","action_class":"mystery","schedule":{"repeat":"fortnightly","time":"dusk"}})")
            << QByteArray(R"({"prompt":"p","action_class":"mystery","schedule":{"repeat":"fortnightly","time":"dusk"}})");
        QTest::newRow("once across the change") << QByteArray(R"({"prompt":"p","schedule":{"repeat":"once","at":"2026-03-29T01:30:00.000Z"}})")
            << QByteArray(R"({"prompt":"p","action_class":"read_only","schedule":{"repeat":"once","at":"2026-03-29T01:30:00.000Z"}})");
        QTest::newRow("blank name left out") << QByteArray(R"({"name":"  ","prompt":"p","schedule":{}})")
            << QByteArray(R"({"prompt":"p","action_class":"read_only","schedule":{"repeat":"daily","time":"morning"}})");
        QTest::newRow("schedule not an object") << QByteArray(R"({"prompt":"p","schedule":"daily"})")
            << QByteArray(R"({"prompt":"p","action_class":"read_only","schedule":{"repeat":"daily","time":"morning"}})");
    }
    void roundTrip()
    {
        QFETCH(QByteArray, task);
        QFETCH(QByteArray, body);
        for (const char *zone : {"Europe/Berlin", "Asia/Kolkata"}) {
            test::ScopedZone z(zone);
            // Byte for byte: the members in the order the appliance reads them.
            QCOMPARE(taskBody(draftFromTask(obj(task))).toJson(), body);
        }
    }

    void editedSchedules()
    {
        test::ScopedZone z("Europe/Berlin");
        TaskDraft d = draftFromTask(std::nullopt);
        d.prompt = QStringLiteral("Check prices");
        d.repeat = QStringLiteral("weekly");
        d.days = toggledDay(d.days, QStringLiteral("fri"));
        QCOMPARE(taskBody(d).toObject().value("schedule").toObject().value("days").toArray(), (QJsonArray{"mon", "fri"}));
        // Starting from mon, the three toggles give an empty list, then fri, then fri and mon. An
        // added day goes to the end, so the order is that of the toggles, not of the week.
        d.days = toggledDay(toggledDay(toggledDay(QStringList{QStringLiteral("mon")}, "mon"), "fri"), "mon");
        QCOMPARE(d.days, (QStringList{"fri", "mon"}));
        d.days = toggledDay(toggledDay(d.days, "fri"), "mon");
        QCOMPARE(taskBody(d).toObject().value("schedule").toObject().value("days").toArray(), QJsonArray());
        // Switching kinds keeps the hidden values and sends only what the kind uses.
        d.repeat = QStringLiteral("monitoring");
        d.everyHours = hoursFromField(QStringLiteral("200"));
        QCOMPARE(taskBody(d).toObject().value("schedule").toObject(), (QJsonObject{{"repeat", "monitoring"}, {"every_hours", 168}}));
        d.repeat = QStringLiteral("once");
        QCOMPARE(taskSaveProblem(d), std::optional<QString>(QStringLiteral("sch_pick_time")));
        d.at = QDateTime(QDate(2026, 1, 5), QTime(14, 30), Qt::LocalTime);
        QCOMPARE(taskSaveProblem(d), std::nullopt);
        QCOMPARE(taskBody(d).toObject().value("schedule").toObject(), (QJsonObject{{"repeat", "once"}, {"at", "2026-01-05T13:30:00.000Z"}}));
        QCOMPARE(onceButtonText(*d.at), QStringLiteral("2026-01-05 14:30:00"));
        d.prompt = QStringLiteral("   ");
        // An empty string is not the same as nullopt here: a prompt of spaces counts as a problem,
        // but one without a message, whereas nullopt means there is nothing to report.
        QCOMPARE(taskSaveProblem(d), std::optional<QString>(QString()));
    }

    // The result is kept between 1 and 168, and text that is not a whole number counts as the
    // lower bound, so -5, abc and an empty field each give 1.
    void hourField_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<qint64>("hours");
        QTest::newRow("0") << "0" << qint64(1);
        QTest::newRow("-5") << "-5" << qint64(1);
        QTest::newRow("letters") << "abc" << qint64(1);
        QTest::newRow("empty") << "" << qint64(1);
        QTest::newRow("200") << "200" << qint64(168);
        QTest::newRow("12") << "12" << qint64(12);
        QTest::newRow("fraction") << "2.5" << qint64(1);
    }
    void hourField()
    {
        QFETCH(QString, typed);
        QFETCH(qint64, hours);
        QCOMPARE(hoursFromField(typed), hours);
    }

    // Each unit is rounded to the nearest, and the rounded value picks the next unit: 59 min 30 s
    // rounds to 60 minutes and so reads as 1 hours, 23 h 40 min rounds to 24 hours and reads as
    // tomorrow, and 36 h is 1.5 days and reads as 2 days.
    void nextRun_data()
    {
        QTest::addColumn<QJsonValue>("next");
        QTest::addColumn<qint64>("aheadMs");  // used when next is null
        QTest::addColumn<QString>("words");
        // A default QJsonValue is null, which is not the same as Undefined. Null marks the rows
        // that use aheadMs, so the missing row can still pass Undefined through unchanged.
        const QJsonValue ahead;
        QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << qint64(0) << "No next run";
        QTest::newRow("unparsable") << QJsonValue("soon") << qint64(0) << "No next run";
        QTest::newRow("number") << QJsonValue(5) << qint64(0) << "No next run";
        QTest::newRow("now") << ahead << qint64(0) << "Due now";
        QTest::newRow("past") << ahead << qint64(-60'000) << "Due now";
        QTest::newRow("20 s") << ahead << qint64(20'000) << "Next run in 0 min";
        QTest::newRow("30 s rounds up") << ahead << qint64(30'000) << "Next run in 1 min";
        QTest::newRow("59 min 30 s") << ahead << qint64(3'570'000) << "Next run in 1 hours";
        QTest::newRow("90 min") << ahead << qint64(5'400'000) << "Next run in 2 hours";
        QTest::newRow("23 h 40 min") << ahead << qint64(85'200'000) << "Next run tomorrow";
        QTest::newRow("35 h") << ahead << qint64(126'000'000) << "Next run tomorrow";
        QTest::newRow("36 h") << ahead << qint64(129'600'000) << "Next run in 2 days";
    }
    void nextRun()
    {
        QFETCH(QJsonValue, next);
        QFETCH(qint64, aheadMs);
        QFETCH(QString, words);
        test::ScopedZone z("Asia/Kolkata");
        // Ten minutes before midnight, so the 59 min 30 s row ends on the next calendar day and
        // still reads as hours: the word tomorrow depends on the length of the wait, not on the
        // date.
        const QDateTime now(QDate(2026, 1, 5), QTime(23, 50), Qt::LocalTime);
        const QJsonValue value = next.isNull() ? QJsonValue(isoUtcMillis(now.addMSecs(aheadMs))) : next;
        QCOMPARE(whenNext(value, now), words);
    }

    void taskRows()
    {
        const QDateTime now = QDateTime::currentDateTime();
        // The three tasks differ in enabled: the boolean true, the text "true", and false. The
        // text does not count as enabled, so the filtered list holds one task and the second task
        // is shown as paused.
        const QList<QJsonObject> tasks{obj(R"({"id":1,"enabled":true,"schedule":{"repeat":"daily"}})"),
                                       obj(R"({"id":2,"enabled":"true","schedule":{}})"),
                                       obj(R"({"id":3,"enabled":false,"last_status":"refused","schedule":{"repeat":"yearly"}})")};
        QCOMPARE(visibleTasks(tasks, true).size(), 1);
        QCOMPARE(visibleTasks(tasks, false).size(), 3);
        QCOMPARE(taskRowLine(tasks[0], now), QStringLiteral("Daily · No next run"));
        // A schedule without a repeat is labelled Once in the list, although a draft made from an
        // empty schedule starts as daily. The paused text takes the place of the next run.
        QCOMPARE(taskRowLine(tasks[1], now), QStringLiteral("Once · Paused"));
        QCOMPARE(taskRowLine(tasks[2], now), QStringLiteral("sch_repeat_yearly · Paused · Blocked by policy"));
        QCOMPARE(lastRunMark(obj(R"({"last_status":"failed"})")), std::optional<QString>(QStringLiteral("sch_last_failed")));
        QCOMPARE(lastRunMark(obj(R"({"last_status":"ok"})")), std::nullopt);
        QVERIFY(isMonitoring(obj(R"({"schedule":{"repeat":"monitoring"}})")));
    }

    void scheduledLists()
    {
        const auto ok = readScheduledList(obj(R"({"tasks":[{"id":1},"junk",{"id":2}],"sovereignty_mode":"strict"})"));
        QVERIFY(ok);
        QCOMPARE(ok->tasks.size(), 2);
        QCOMPARE(ok->sovereigntyMode, QStringLiteral("strict"));
        // A missing tasks member counts as an empty list, so there is a result to dereference. A
        // tasks member of the wrong type, as in the next check, gives no result at all.
        QCOMPARE(readScheduledList(obj(R"({})"))->tasks.size(), 0);
        QVERIFY(!readScheduledList(obj(R"({"tasks":{"id":1}})")));
    }

    // --- the calendar -----------------------------------------------------------

    void grouping_data()
    {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QStringList>("starts");
        QTest::addColumn<QStringList>("groups");  // "label:index,index"
        QTest::newRow("same day apart, first place kept") << QByteArray("Europe/Berlin")
            << QStringList{"2026-01-05T09:00:00Z", "2026-01-07T09:00:00Z", "2026-01-05T16:00:00Z"}
            << QStringList{"Mon, Jan 5:0,2", "Wed, Jan 7:1"};
        // The two starts lie 20 minutes apart, at 23:50 and 00:10 in Kolkata, so the local date
        // separates them where the UTC date would not.
        QTest::newRow("kolkata midnight") << QByteArray("Asia/Kolkata")
            << QStringList{"2026-01-05T18:20:00Z", "2026-01-05T18:40:00Z"}
            << QStringList{"Mon, Jan 5:0", "Tue, Jan 6:1"};
        QTest::newRow("utc before midnight in berlin") << QByteArray("Europe/Berlin")
            << QStringList{"2026-01-05T23:30:00Z", "2026-01-06T08:00:00+01:00"}
            << QStringList{"Tue, Jan 6:0,1"};
        // The clocks go back on this day, which makes it 25 hours long: the first two starts are
        // 24 hours apart, at 00:30 and 23:30, and still share one group.
        QTest::newRow("autumn change day") << QByteArray("Europe/Berlin")
            << QStringList{"2026-10-24T22:30:00Z", "2026-10-25T22:30:00Z", "2026-10-25T23:30:00Z"}
            << QStringList{"Sun, Oct 25:0,1", "Mon, Oct 26:2"};
        QTest::newRow("unparsable left out") << QByteArray("UTC")
            << QStringList{"yesterday", "", "2026-01-05T10:00:00"}
            << QStringList{"Mon, Jan 5:2"};
        QTest::newRow("a day's events in time order") << QByteArray("Europe/Berlin")
            << QStringList{"2026-01-05T01:52:00+01:00", "2026-01-07T09:00:00Z", "2026-01-05T01:19:00+01:00"}
            << QStringList{"Mon, Jan 5:2,0", "Wed, Jan 7:1"};
        // In UTC the starts are 08:30, 08:15, 08:00 and, for the one without a zone read as Berlin
        // time, 08:05. Sorting by instant gives 2,3,1,0, which sorting the texts would not.
        QTest::newRow("time order across zones") << QByteArray("Europe/Berlin")
            << QStringList{"2026-01-05T09:30:00+01:00", "2026-01-05T08:15:00Z", "2026-01-05T03:00:00-05:00", "2026-01-05T09:05:00"}
            << QStringList{"Mon, Jan 5:2,3,1,0"};
        // The first and third start are the same instant written differently, so this needs a
        // stable order that compares times, not text.
        QTest::newRow("equal starts keep the list's order") << QByteArray("UTC")
            << QStringList{"2026-01-05T10:00:00Z", "2026-01-05T09:00:00Z", "2026-01-05T10:00:00.000Z"}
            << QStringList{"Mon, Jan 5:1,0,2"};
        // 5 January is a Monday in both years, and the label carries no year, so the two events
        // fall into one group.
        QTest::newRow("years share a label") << QByteArray("UTC")
            << QStringList{"2026-01-05T10:00:00", "2032-01-05T10:00:00"}
            << QStringList{"Mon, Jan 5:0,1"};
    }
    void grouping()
    {
        QFETCH(QByteArray, zone);
        QFETCH(QStringList, starts);
        QFETCH(QStringList, groups);
        test::ScopedZone z(zone);
        QList<QJsonObject> events;
        for (int i = 0; i < starts.size(); ++i) events.append(QJsonObject{{"id", i}, {"start", starts[i]}});
        QStringList got;
        for (const CalendarDay &d : eventsByDay(events)) {
            QStringList ids;
            for (const QJsonObject &e : d.events) ids.append(QString::number(e.value("id").toInt()));
            got.append(d.label + QLatin1Char(':') + ids.join(QLatin1Char(',')));
        }
        QCOMPARE(got, groups);
    }

    void rowTimes()
    {
        test::ScopedZone z("Asia/Kolkata");
        QCOMPARE(eventTimeText(QJsonValue("2026-01-05T03:35:00Z")), QStringLiteral("09:05"));
        QCOMPARE(eventTimeText(QJsonValue("nope")), QString());
        QCOMPARE(eventTimeText(QJsonValue(QJsonValue::Undefined)), QString());
    }

    void reminders_data()
    {
        // From 60 minutes up, whole hours are shown, rounded down, and from 1440 up the label is
        // one day. So 60 and 90 share a label, and so do 1440 and 2880.
        QTest::addColumn<qint64>("minutes");
        QTest::addColumn<QString>("label");
        QTest::newRow("0") << qint64(0) << "At the time";
        QTest::newRow("5") << qint64(5) << "5 min before";
        QTest::newRow("59") << qint64(59) << "59 min before";
        QTest::newRow("60") << qint64(60) << "1 h before";
        QTest::newRow("90") << qint64(90) << "1 h before";
        QTest::newRow("1439") << qint64(1439) << "23 h before";
        QTest::newRow("1440") << qint64(1440) << "1 day before";
        QTest::newRow("2880") << qint64(2880) << "1 day before";
    }
    void reminders()
    {
        QFETCH(qint64, minutes);
        QFETCH(QString, label);
        QCOMPARE(reminderLabel(minutes), label);
    }

    void metaLines_data()
    {
        QTest::addColumn<QByteArray>("event");
        QTest::addColumn<QString>("meta");
        QTest::newRow("all parts") << QByteArray(R"({"location":"Room 4","attendees":["Sara","Omar"],"reminders":[2880,15]})") << "Room 4 · with Sara, Omar · 1 day before";
        QTest::newRow("largest reminder") << QByteArray(R"({"reminders":[60,5]})") << "1 h before";
        QTest::newRow("nothing") << QByteArray(R"({"attendees":[],"location":""})") << "";
        // Attendees given as text are ignored, the reminder x is skipped, and 30.9 is cut to 30.
        QTest::newRow("odd shapes") << QByteArray(R"({"attendees":"Sara","reminders":["x",30.9]})") << "30 min before";
    }
    void metaLines()
    {
        QFETCH(QByteArray, event);
        QFETCH(QString, meta);
        QCOMPARE(eventMetaLine(obj(event)), meta);
    }

    void eventDrafts()
    {
        test::ScopedZone z("Europe/Berlin");
        const QDateTime now(QDate(2026, 3, 29), QTime(1, 30), Qt::LocalTime);
        EventDraft fresh = draftFromEvent(std::nullopt, now);
        // An hour later is after the spring change.
        QCOMPARE(fresh.when.toString(QStringLiteral("HH:mm")), QStringLiteral("03:30"));
        QCOMPARE(fresh.reminders, QList<qint64>{30});
        fresh.title = QStringLiteral("  Budget sync ");
        fresh.attendees = QStringLiteral(" Sara , ,Omar,");
        // From 30, the toggles leave an empty list, then 60, then 60 and 5. Like the days,
        // reminders keep the order in which they were added.
        fresh.reminders = toggledReminder(toggledReminder(toggledReminder(fresh.reminders, 30), 60), 5);
        // Comparing the text fixes the member order and shows that empty location and notes are
        // still sent. The attendees text is split at commas, its pieces are trimmed, and blank
        // ones are dropped.
        QCOMPARE(eventBody(fresh).toJson(),
                 QByteArray(R"({"title":"Budget sync","start":"2026-03-29T01:30:00.000Z","location":"","notes":"",)"
                            R"("attendees":["Sara","Omar"],"reminders":[60,5]})"));
        const QJsonObject body = eventBody(fresh).toObject();
        QCOMPARE(body, (QJsonObject{{"title", "Budget sync"}, {"start", "2026-03-29T01:30:00.000Z"}, {"location", ""},
                                    {"notes", ""}, {"attendees", QJsonArray{"Sara", "Omar"}}, {"reminders", QJsonArray{60, 5}}}));
        QCOMPARE(whenButtonText(fresh.when), QStringLiteral("2026-03-29  03:30"));

        // 00:30 UTC is 02:30 in Berlin, a wall time that occurs twice that night. The draft has to
        // keep which of the two it is, or the start could come back an hour later.
        const QJsonObject stored = obj(R"({"id":"e1","title":"Stand-up","start":"2026-10-25T00:30:00Z","location":"Hall",
                                           "notes":"n","attendees":["A","B"]})");
        const EventDraft loaded = draftFromEvent(stored, now);
        // A stored event without reminders gets the default of 30, but an explicit empty list,
        // checked at the end, stays empty.
        QCOMPARE(loaded.reminders, QList<qint64>{30});
        QCOMPARE(loaded.attendees, QStringLiteral("A, B"));
        // Read and sent back unchanged across the autumn change.
        QCOMPARE(eventBody(loaded).toObject().value("start").toString(), QStringLiteral("2026-10-25T00:30:00.000Z"));
        QCOMPARE(draftFromEvent(obj(R"({"reminders":[]})"), now).reminders, QList<qint64>{});
    }
};

QTEST_MAIN(TstPlanDays)
#include "tst_plan_days.moc"
