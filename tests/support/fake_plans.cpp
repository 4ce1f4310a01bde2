/*
 * Plays a small stateful back end for users, scheduled tasks and calendar events on top of
 * FakeAppliance. The constructor registers handlers for the three areas, and a request first
 * passes refusalFor(), which may answer in place of the real handler. After that, the path
 * segments behind the area's prefix decide whether the whole list or one item is meant, and the
 * handler reads or changes lists held in memory, so later requests see earlier changes. New ids in
 * all three areas come from one shared counter, and fillSample() replaces the lists with demo
 * data.
 */
#include "support/fake_plans.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QUrl>

namespace qv::test {

namespace {

QByteArray compact(const QJsonObject &o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

// Errors share one shape, an object with the text under "detail".
FakeAnswer detail(int status, const QString &text)
{
    return FakeAnswer::json(status, compact(QJsonObject{{QStringLiteral("detail"), text}}));
}

// The path's segments after a prefix, percent-decoded.
QStringList segmentsAfter(const QByteArray &path, const QByteArray &prefix)
{
    QStringList out;
    // Splitting before decoding keeps an encoded slash inside its segment. Empty parts are
    // dropped, so "/api/admin/users" and "/api/admin/users/" both give an empty list, while
    // "/api/admin/users/u2/role" gives "u2" and "role". The prefix is cut off by length alone, so
    // the path must really start with it.
    for (const QByteArray &s : path.mid(prefix.size()).split('/'))
        if (!s.isEmpty()) out.append(QUrl::fromPercentEncoding(s));
    return out;
}

// Brings ids to text so they compare with a path segment: both the number 7 and the string "7"
// give "7". A missing id gives an empty string.
QString idText(const QJsonObject &o)
{
    const QJsonValue id = o.value(QLatin1String("id"));
    return id.isDouble() ? QString::number(id.toDouble()) : id.toString();
}

// Returns the first match, or -1. The index holds only until the list changes, so callers use it
// at once.
qsizetype indexOfId(const QList<QJsonObject> &list, const QString &id)
{
    for (qsizetype i = 0; i < list.size(); ++i)
        if (idText(list[i]) == id) return i;
    return -1;
}

// A body that is not a JSON object gives an empty object, so bad input shows up as missing fields,
// not as an error.
QJsonObject bodyOf(const FakeRequest &r) { return QJsonDocument::fromJson(r.body).object(); }

// Converted to UTC before the 'Z' is added, since the format itself carries no offset: 14:05 at
// two hours ahead of UTC ends in "T12:05:00.000Z".
QString isoUtc(const QDateTime &t) { return t.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QLatin1Char('Z'); }

}  // namespace

// The handlers capture this object, so it must stay alive and in place for as long as the
// appliance can still answer on these routes. GET and POST prefixes have no final slash because
// they serve the list itself as well as paths below it; PATCH and DELETE apply to single items and
// are registered with the slash.
FakePlans::FakePlans(FakeAppliance &box)
{
    box.onPrefix("GET", "/api/admin/users", [this](const FakeRequest &r) { return answerUsers(r); });
    box.onPrefix("POST", "/api/admin/users", [this](const FakeRequest &r) { return answerUsers(r); });
    box.onPrefix("PATCH", "/api/admin/users/", [this](const FakeRequest &r) { return answerUsers(r); });
    box.onPrefix("DELETE", "/api/admin/users/", [this](const FakeRequest &r) { return answerUsers(r); });
    box.onPrefix("GET", "/api/scheduled", [this](const FakeRequest &r) { return answerTasks(r); });
    box.onPrefix("POST", "/api/scheduled", [this](const FakeRequest &r) { return answerTasks(r); });
    box.onPrefix("PATCH", "/api/scheduled/", [this](const FakeRequest &r) { return answerTasks(r); });
    box.onPrefix("DELETE", "/api/scheduled/", [this](const FakeRequest &r) { return answerTasks(r); });
    box.onPrefix("GET", "/api/calendar/events", [this](const FakeRequest &r) { return answerEvents(r); });
    box.onPrefix("POST", "/api/calendar/events", [this](const FakeRequest &r) { return answerEvents(r); });
    box.onPrefix("PATCH", "/api/calendar/events/", [this](const FakeRequest &r) { return answerEvents(r); });
    box.onPrefix("DELETE", "/api/calendar/events/", [this](const FakeRequest &r) { return answerEvents(r); });
}

void FakePlans::refuse(const QByteArray &method, const QByteArray &prefix, int status, const QString &text, int times)
{
    // Refusals are tried in the order they were added, and the first match wins. With times 2 the
    // next two matching requests are refused and the third goes through; with 0 the refusal stays
    // for good.
    m_refusals.append(Refusal{method, prefix, status, text, times});
}

// Status 0 is the mark refusalFor() turns into a request left unanswered, and times 0 keeps it in
// force.
void FakePlans::silence(const QByteArray &method, const QByteArray &prefix) { m_refusals.append(Refusal{method, prefix, 0, {}, 0}); }

std::optional<FakeAnswer> FakePlans::refusalFor(const FakeRequest &request)
{
    // Checked before the scripted refusals, so a request turned away here does not use up one of
    // their counts. With no authorise function set, requests pass this step.
    if (authorise && !authorise(request)) return detail(401, QStringLiteral("Not authenticated"));
    for (qsizetype i = 0; i < m_refusals.size(); ++i) {
        Refusal &r = m_refusals[i];
        if (r.method != request.method || !request.path.startsWith(r.prefix)) continue;
        // The answer is built before the entry may be removed, because r refers into the list and
        // is invalid after removeAt().
        FakeAnswer a = r.status == 0 ? FakeAnswer::faulty(FakeAnswer::Fault::silence) : detail(r.status, r.detail);
        // The count drops only when it is above 0, so an entry that started at 0 is not counted
        // down or removed.
        if (r.times > 0 && --r.times == 0) m_refusals.removeAt(i);
        return a;
    }
    return std::nullopt;
}

// The order of checks sets the status: requests on the list itself come first, then 405 for
// another method without an id, then 404 for an unknown user, and only then the action on that
// user.
FakeAnswer FakePlans::answerUsers(const FakeRequest &r)
{
    if (auto refused = refusalFor(r)) return *refused;
    const QStringList seg = segmentsAfter(r.path, "/api/admin/users");
    if (r.method == "GET" && seg.isEmpty()) {
        QJsonArray list;
        for (const QJsonObject &u : users) list.append(u);
        return FakeAnswer::json(200, compact(QJsonObject{{QStringLiteral("users"), list}}));
    }
    if (r.method == "POST" && seg.isEmpty()) {
        const QJsonObject b = bodyOf(r);
        const QString name = b.value(QLatin1String("username")).toString();
        // The comparison is exact, so names that differ only in case are both accepted. A body
        // without a username counts as an empty name, and a second one like it conflicts.
        for (const QJsonObject &u : users)
            if (u.value(QLatin1String("username")).toString() == name) return detail(409, QStringLiteral("Username already taken"));
        const QString id = QStringLiteral("u") + QString::number(++m_nextId);
        // Fields are copied as they came. QJsonObject leaves out a key whose value is undefined,
        // so a user created without an email has no "email" key at all.
        users.append(QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("username"), name},
                                 {QStringLiteral("email"), b.value(QLatin1String("email"))},
                                 {QStringLiteral("role"), b.value(QLatin1String("role"))}, {QStringLiteral("locked"), false}});
        // Kept apart from the user object, so the password does not appear in the user list that
        // GET returns.
        passwords.insert(id, b.value(QLatin1String("password")).toString());
        return FakeAnswer::json(201, compact(QJsonObject{{QStringLiteral("id"), id}}));
    }
    // Reached, for example, by a DELETE on "/api/admin/users/", whose final slash matches the
    // route but names no user.
    if (seg.isEmpty()) return detail(405, QStringLiteral("not allowed"));
    const qsizetype at = indexOfId(users, seg.first());
    if (at < 0) return detail(404, QStringLiteral("No such user"));
    const QJsonObject b = bodyOf(r);
    // The size check leaves longer paths, such as "u2/role", to the 404 at the end.
    if (r.method == "DELETE" && seg.size() == 1) {
        users.removeAt(at);
        return FakeAnswer::empty(204);
    }
    // value(1) gives an empty string when there is no second segment, so a plain PATCH on a user
    // needs no bounds check and ends in the last 404.
    if (r.method == "PATCH" && seg.value(1) == QLatin1String("role")) {
        // Inserting an undefined value removes the key, so a body without "role" takes the user's
        // role away.
        users[at].insert(QStringLiteral("role"), b.value(QLatin1String("role")));
        return FakeAnswer::json(200, "{}");
    }
    if (r.method == "PATCH" && seg.value(1) == QLatin1String("lock")) {
        users[at].insert(QStringLiteral("locked"), b.value(QLatin1String("locked")));
        return FakeAnswer::json(200, "{}");
    }
    if (r.method == "POST" && seg.value(1) == QLatin1String("password")) {
        // Stored under the id, as at creation, and replaces the earlier password without asking
        // for it.
        passwords.insert(seg.first(), b.value(QLatin1String("new_password")).toString());
        return FakeAnswer::json(200, "{}");
    }
    return detail(404, QStringLiteral("not found"));
}

FakeAnswer FakePlans::answerTasks(const FakeRequest &r)
{
    if (auto refused = refusalFor(r)) return *refused;
    const QStringList seg = segmentsAfter(r.path, "/api/scheduled");
    if (r.method == "GET" && seg.isEmpty()) {
        QJsonArray list;
        for (const QJsonObject &t : tasks) list.append(t);
        // The mode is sent along with the tasks, so a client learns of a change whenever it
        // reloads the list.
        return FakeAnswer::json(200, compact(QJsonObject{{QStringLiteral("tasks"), list},
                                                         {QStringLiteral("sovereignty_mode"), sovereigntyMode}}));
    }
    if (r.method == "POST" && seg.isEmpty()) {
        // The body becomes the task, unknown fields included. The id and "enabled" are written
        // over it afterwards, so a task sent with "enabled" false still starts enabled.
        QJsonObject t = bodyOf(r);
        t.insert(QStringLiteral("id"), QStringLiteral("t") + QString::number(++m_nextId));
        t.insert(QStringLiteral("enabled"), true);
        // The hook runs before the task is stored and before the answer is built from it.
        if (onTaskSaved) onTaskSaved(t);
        tasks.append(t);
        return FakeAnswer::json(201, compact(t));
    }
    if (seg.isEmpty()) return detail(405, QStringLiteral("not allowed"));
    const qsizetype at = indexOfId(tasks, seg.first());
    if (at < 0) return detail(404, QStringLiteral("No such task"));
    // Only the first segment counts here, unlike for users: a DELETE on a longer path also removes
    // the task.
    if (r.method == "DELETE") {
        tasks.removeAt(at);
        return FakeAnswer::empty(204);
    }
    if (r.method == "PATCH") {
        const QJsonObject b = bodyOf(r);
        // Merges at the top level only. Keys missing from the body keep their values, but a
        // "schedule" in the body replaces the old one whole, and a null is stored as null.
        for (auto it = b.begin(); it != b.end(); ++it) tasks[at].insert(it.key(), it.value());
        // A name belongs to the prompt it was given with. A PATCH with only a new prompt on
        // "Morning digest" drops that name, while one with only "enabled" keeps it.
        if (!b.contains(QLatin1String("name")) && b.contains(QLatin1String("prompt"))) tasks[at].remove(QStringLiteral("name"));
        if (onTaskSaved) onTaskSaved(tasks[at]);
        return FakeAnswer::json(200, compact(tasks[at]));
    }
    if (r.method == "POST" && seg.value(1) == QLatin1String("run")) {
        // Nothing is run: the task is only marked as queued, and it keeps that status until
        // something else changes it.
        tasks[at].insert(QStringLiteral("last_status"), QStringLiteral("queued"));
        return FakeAnswer::json(202, "{}");
    }
    return detail(404, QStringLiteral("not found"));
}

// Follows the same path as answerTasks(), but without a save hook or an "enabled" flag, and events
// have no action below the item.
FakeAnswer FakePlans::answerEvents(const FakeRequest &r)
{
    if (auto refused = refusalFor(r)) return *refused;
    const QStringList seg = segmentsAfter(r.path, "/api/calendar/events");
    if (r.method == "GET" && seg.isEmpty()) {
        QJsonArray list;
        for (const QJsonObject &e : events) list.append(e);
        return FakeAnswer::json(200, compact(QJsonObject{{QStringLiteral("events"), list}}));
    }
    if (r.method == "POST" && seg.isEmpty()) {
        QJsonObject e = bodyOf(r);
        // Written after the body is read, so an id sent by the client is replaced.
        e.insert(QStringLiteral("id"), QStringLiteral("e") + QString::number(++m_nextId));
        events.append(e);
        return FakeAnswer::json(201, compact(e));
    }
    if (seg.isEmpty()) return detail(405, QStringLiteral("not allowed"));
    const qsizetype at = indexOfId(events, seg.first());
    if (at < 0) return detail(404, QStringLiteral("No such event"));
    if (r.method == "DELETE") {
        events.removeAt(at);
        return FakeAnswer::empty(204);
    }
    if (r.method == "PATCH") {
        const QJsonObject b = bodyOf(r);
        // A top-level merge as for tasks: a new "attendees" array replaces the old one and is not
        // added to it.
        for (auto it = b.begin(); it != b.end(); ++it) events[at].insert(it.key(), it.value());
        return FakeAnswer::json(200, compact(events[at]));
    }
    return detail(404, QStringLiteral("not found"));
}

// Replaces the three lists outright and leaves passwords and refusals alone. Times are offsets
// from now, so the sample keeps its shape whatever moment a test passes in.
void FakePlans::fillSample(const QDateTime &now)
{
    auto user = [](const char *id, const char *name, const char *email, const char *role, bool locked) {
        return QJsonObject{{QStringLiteral("id"), QString::fromLatin1(id)}, {QStringLiteral("username"), QString::fromUtf8(name)},
                           {QStringLiteral("email"), QString::fromLatin1(email)}, {QStringLiteral("role"), QString::fromLatin1(role)},
                           {QStringLiteral("locked"), locked}};
    };
    // The demo account has the role its sign-in answers ("admin").
    users = {user("u1", "demo", "demo@quorvane.lan", "admin", false),
             user("u2", "sara", "sara@quorvane.lan", "super_admin", false),
             user("u3", "omar", "omar@quorvane.lan", "user", false),
             user("u4", "lina", "lina@quorvane.lan", "auditor", true)};
    // The three tasks differ on purpose-relevant points: a daily one that is due in 5 hours, a
    // monitoring one due in 40 minutes whose last run failed, and a disabled weekly one without a
    // "next_run".
    tasks = {QJsonObject{{QStringLiteral("id"), QStringLiteral("t1")}, {QStringLiteral("name"), QStringLiteral("Morning digest")},
                         {QStringLiteral("prompt"), QStringLiteral("Sum up yesterday's tickets")}, {QStringLiteral("enabled"), true},
                         {QStringLiteral("action_class"), QStringLiteral("read_only")},
                         {QStringLiteral("schedule"), QJsonObject{{QStringLiteral("repeat"), QStringLiteral("daily")}, {QStringLiteral("time"), QStringLiteral("morning")}}},
                         {QStringLiteral("next_run"), isoUtc(now.addSecs(5 * 3600))}},
             QJsonObject{{QStringLiteral("id"), QStringLiteral("t2")}, {QStringLiteral("name"), QStringLiteral("Watch the price of flights")},
                         {QStringLiteral("prompt"), QStringLiteral("Check flight prices to Paris")}, {QStringLiteral("enabled"), true},
                         {QStringLiteral("action_class"), QStringLiteral("read_only")},
                         {QStringLiteral("schedule"), QJsonObject{{QStringLiteral("repeat"), QStringLiteral("monitoring")}, {QStringLiteral("every_hours"), 6}}},
                         {QStringLiteral("next_run"), isoUtc(now.addSecs(40 * 60))}, {QStringLiteral("last_status"), QStringLiteral("failed")},
                         {QStringLiteral("last_error"), QStringLiteral("The site did not answer")}},
             QJsonObject{{QStringLiteral("id"), QStringLiteral("t3")}, {QStringLiteral("name"), QStringLiteral("Weekly report")},
                         {QStringLiteral("prompt"), QStringLiteral("Write the weekly report")}, {QStringLiteral("enabled"), false},
                         {QStringLiteral("action_class"), QStringLiteral("internal_write")},
                         {QStringLiteral("schedule"), QJsonObject{{QStringLiteral("repeat"), QStringLiteral("weekly")}, {QStringLiteral("time"), QStringLiteral("afternoon")},
                                                                  {QStringLiteral("days"), QJsonArray{QStringLiteral("mon"), QStringLiteral("thu")}}}}}};
    // Titles and locations are read as UTF-8 because one event is in Arabic; the ids are plain
    // ASCII.
    auto event = [&now](const char *id, const char *title, qint64 hours, const char *location, QJsonArray who, QJsonArray reminders) {
        return QJsonObject{{QStringLiteral("id"), QString::fromLatin1(id)}, {QStringLiteral("title"), QString::fromUtf8(title)},
                           {QStringLiteral("start"), isoUtc(now.addSecs(hours * 3600))}, {QStringLiteral("location"), QString::fromUtf8(location)},
                           {QStringLiteral("attendees"), who}, {QStringLiteral("reminders"), reminders}, {QStringLiteral("notes"), QString()}};
    };
    // With now at 10:00 UTC the events start at 12:00 the same day, 12:00 and 13:00 the next day,
    // and 13:00 three days on. They also cover empty locations, empty attendee lists and an event
    // without reminders.
    events = {event("e1", "Budget sync", 2, "Room 4", QJsonArray{QStringLiteral("Sara"), QStringLiteral("Omar")}, QJsonArray{30}),
              event("e2", "Release review", 26, "", QJsonArray{}, QJsonArray{1440, 15}),
              event("e3", "اجتماع الفريق", 27, "القاعة 2", QJsonArray{QStringLiteral("Lina")}, QJsonArray{}),
              event("e4", "Dentist", 75, "", QJsonArray{}, QJsonArray{60})};
}

}  // namespace qv::test
