#pragma once
// The writes of the scheduled tasks and the calendar: the same endpoints and
// refusals as the client's createScheduled, updateScheduled, createEvent and
// updateEvent, with the body sent as built, its members in that order (the
// appliance reads the task body, its schedule object and the event body in the
// order they are written).

#include "core/api_client.h"
#include "core/json_util.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QString>

namespace qv {

// POST /api/scheduled; a 409 or 413 answer is a refusal with the appliance's message.
QCoro::Task<ScheduledOutcome> createScheduled(ApiClient &api, json::OrderedObject task);
// PATCH /api/scheduled/<id>; a 409 answer is a refusal with the appliance's message.
QCoro::Task<ScheduledOutcome> updateScheduled(ApiClient &api, QString id, json::OrderedObject changes);
// POST /api/calendar/events and PATCH /api/calendar/events/<id>: the answer's object.
QCoro::Task<QJsonObject> createEvent(ApiClient &api, json::OrderedObject event);
QCoro::Task<QJsonObject> updateEvent(ApiClient &api, QString id, json::OrderedObject changes);

}  // namespace qv
