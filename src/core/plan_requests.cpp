#include "core/plan_requests.h"

#include "core/appliance_session.h"
#include "core/http_exchange.h"

namespace qv {

namespace {

QJsonObject answerObject(const std::optional<QJsonValue> &value)
{
    if (!value || !value->isObject()) throw json::JsonTypeError(QStringLiteral("the answer is not an object"));
    return value->toObject();
}

// A PATCH whose body goes out as written, answered as the client's own verbs are.
QCoro::Task<std::optional<QJsonValue>> patchOrdered(ApiClient &api, QString path, json::OrderedObject body)
{
    QNetworkRequest request = api.session().request(path);
    const HttpAnswer answer = co_await exchange(api.network(), QByteArrayLiteral("PATCH"), request, body.toJson());
    if (answer.status > 399) api.fail(answer);
    const QString text = answer.text();
    if (text.isEmpty()) co_return std::nullopt;
    co_return json::parseAnyOrThrow(text.toUtf8());
}

}  // namespace

QCoro::Task<ScheduledOutcome> createScheduled(ApiClient &api, json::OrderedObject task)
{
    try {
        const auto value = co_await api.postOrdered(QStringLiteral("/api/scheduled"), std::move(task));
        co_return ScheduledOutcome{std::nullopt, answerObject(value)};
    } catch (const ApiException &e) {
        if (e.status() != 409 && e.status() != 413) throw;
        co_return ScheduledOutcome{e.message(), std::nullopt};
    }
}

QCoro::Task<ScheduledOutcome> updateScheduled(ApiClient &api, QString id, json::OrderedObject changes)
{
    try {
        const auto value = co_await patchOrdered(api, QStringLiteral("/api/scheduled/") + pathSegment(id), std::move(changes));
        co_return ScheduledOutcome{std::nullopt, answerObject(value)};
    } catch (const ApiException &e) {
        if (e.status() != 409) throw;
        co_return ScheduledOutcome{e.message(), std::nullopt};
    }
}

QCoro::Task<QJsonObject> createEvent(ApiClient &api, json::OrderedObject event)
{
    co_return answerObject(co_await api.postOrdered(QStringLiteral("/api/calendar/events"), std::move(event)));
}

QCoro::Task<QJsonObject> updateEvent(ApiClient &api, QString id, json::OrderedObject changes)
{
    co_return answerObject(
        co_await patchOrdered(api, QStringLiteral("/api/calendar/events/") + pathSegment(id), std::move(changes)));
}

}  // namespace qv
