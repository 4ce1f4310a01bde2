#pragma once
// Stored state behind the fake appliance's routes of user administration, the
// scheduled tasks and the calendar: tests (and the stand-in appliance) fill the
// lists, the client changes them through the routes, and tests read them back.
// A refusal set for a route answers with its status and detail instead, once
// or until cleared; a route set silent never answers (a time-out).

#include "support/fake_appliance.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>

#include <functional>

namespace qv::test {

class FakePlans {
public:
    // Installs the routes on `box` (GET/POST /api/admin/users, PATCH …/role and
    // …/lock, POST …/password, DELETE …; GET/POST /api/scheduled, PATCH, DELETE,
    // POST …/run; GET/POST /api/calendar/events, PATCH, DELETE).
    explicit FakePlans(FakeAppliance &box);

    QList<QJsonObject> users;
    QList<QJsonObject> tasks;
    QList<QJsonObject> events;
    QString sovereigntyMode;
    // The passwords set through the routes, by user id (never shown by the client).
    QHash<QString, QString> passwords;
    // When set, a request it does not accept is answered 401 (the stand-in's tokens).
    std::function<bool(const FakeRequest &)> authorise;
    // When set, called on a task the client created or changed, before it is kept
    // and answered (the stand-in works out the task's next run here).
    std::function<void(QJsonObject &)> onTaskSaved;

    // "METHOD path-prefix" → status and detail; `times` 0 means until cleared.
    void refuse(const QByteArray &method, const QByteArray &prefix, int status, const QString &detail, int times = 0);
    void silence(const QByteArray &method, const QByteArray &prefix);
    void clearRefusals() { m_refusals.clear(); }

    // The stand-in's sample data: a few users, tasks and events around `now`.
    void fillSample(const QDateTime &now);

private:
    struct Refusal {
        QByteArray method;
        QByteArray prefix;
        int status = 0;  // 0: silence
        QString detail;
        int times = 0;
    };
    std::optional<FakeAnswer> refusalFor(const FakeRequest &request);
    FakeAnswer answerUsers(const FakeRequest &request);
    FakeAnswer answerTasks(const FakeRequest &request);
    FakeAnswer answerEvents(const FakeRequest &request);

    QList<Refusal> m_refusals;
    int m_nextId = 100;
};

}  // namespace qv::test
