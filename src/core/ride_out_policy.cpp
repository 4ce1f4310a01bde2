/*
 * Works out how long to wait between tries during an outage, reads the values that wait depends
 * on, and sorts notices by their code. A 503 answer goes through parkedFrom into a RunParked, and
 * asEnd turns that into a StreamEnd of kind parked. Its retry_after value stays raw until
 * rideOutWait hands it to retryAfterMs. No outage state is kept between calls, so the caller
 * brings the outage start and the attempt number, with both times read from one clock.
 */
#include "core/ride_out_policy.h"

#include "core/answer_bounds.h"
#include "core/json_util.h"
#include "platform/clock.h"

#include <QJsonObject>

#include <algorithm>
#include <cmath>

namespace qv {

// text() reads the members, not the moved-from parameters. This works because the class declares
// reason and runId before m_what, so they are initialised first.
RunParked::RunParked(QString r, std::optional<QString> id, std::optional<QJsonValue> after)
    : reason(std::move(r)), runId(std::move(id)), retryAfter(std::move(after)), m_what(text().toStdString())
{
}

QString RunParked::text() const
{
    return QStringLiteral("RunParked(%1, %2)").arg(reason, runId.value_or(QStringLiteral("null")));
}

StreamEnd RunParked::asEnd() const
{
    return StreamEnd{StreamEndKind::parked, reason, std::nullopt, runId, retryAfter, false};
}

ApplianceAway::ApplianceAway(int s) : status(s), m_what(text().toStdString()) {}

QString ApplianceAway::text() const { return QStringLiteral("ApplianceAway(%1)").arg(status); }

qint64 retryNow() { return clock().monotonicMs(); }

QCoro::Task<void> retrySleep(qint64 ms) { co_await clock().sleep(ms); }

// With attempt 1 and a Retry-After of 5, the wait is max(2000, 5000) = 5000 ms; with only 3000 ms
// of budget left it is cut to 3000.
std::optional<qint64> rideOutWait(qint64 now, qint64 outageStart, int attempt,
                                  const std::optional<QJsonValue> &retryAfter)
{
    static constexpr qint64 backoff[] = {1'000, 2'000, 4'000, 8'000, 15'000};
    const qint64 remaining = kOutageBudgetMs - (now - outageStart);
    if (remaining <= 0) return std::nullopt;
    // A negative attempt counts as the first, and from attempt 4 on the base stays at 15 s.
    const qint64 base = backoff[std::clamp(attempt, 0, 4)];
    return std::min(std::max(base, retryAfterMs(retryAfter)), remaining);
}

qint64 retryAfterMs(const std::optional<QJsonValue> &value)
{
    if (!value) return 0;
    double seconds = 0;
    if (value->isDouble()) {
        seconds = value->toDouble();
    } else if (value->isString()) {
        bool ok = false;
        // The text "1.5" gives 1500 ms; a Retry-After in date form is not a number and gives 0.
        seconds = value->toString().trimmed().toDouble(&ok);
        if (!ok) return 0;
    } else {
        return 0;
    }
    if (!std::isfinite(seconds) || seconds <= 0) return 0;
    const double ms = std::round(seconds * 1000.0);
    if (ms <= 0) return 0;
    // The cap is compared as a double before the cast, because casting a value beyond the qint64
    // range is undefined.
    return ms >= double(kMaxRetryAfterMs) ? kMaxRetryAfterMs : static_cast<qint64>(ms);
}

std::optional<QJsonValue> retryAfterHeader(const std::optional<QByteArray> &header)
{
    if (!header) return std::nullopt;
    return QJsonValue(QString::fromLatin1(*header));
}

std::optional<RunParked> parkedFrom(int status, const QString &body)
{
    if (status != 503 || body.isEmpty()) return std::nullopt;
    const auto parsed = parsedAnswerTextIfAny(body.toUtf8());
    if (!parsed || !parsed->isObject()) return std::nullopt;
    const QJsonObject o = parsed->toObject();
    if (!json::flag(o, QStringLiteral("parked"))) return std::nullopt;
    std::optional<QJsonValue> after;
    if (o.contains(QStringLiteral("retry_after"))) after = o.value(QStringLiteral("retry_after"));
    return RunParked(json::nonEmptyStr(o, QStringLiteral("reason")).value_or(QStringLiteral("shutdown")),
                     json::nonEmptyStr(o, QStringLiteral("run_id")), after);
}

QString noticeCode(const QJsonValue &data)
{
    if (!data.isObject()) return {};
    return json::textForm(data.toObject().value(QStringLiteral("code")));
}

bool isStatusNotice(const QJsonValue &data)
{
    static const QStringList codes{
        QStringLiteral("model_wait"),          QStringLiteral("model_substituted"),
        QStringLiteral("model_backend_retry"), QStringLiteral("history_unavailable"),
        QStringLiteral("reattached_partial"),  QStringLiteral("announcements_dropped"),
        QStringLiteral("checkpoint_too_large"), QStringLiteral("image_unreadable"),
        QStringLiteral("auto_allowance_saved")};
    const QString code = noticeCode(data);
    return code.startsWith(QLatin1String("parked_")) || codes.contains(code);
}

// A substituted model is a status notice too, but it is the one such code that is not kept out.
bool staysOutOfTranscript(const QJsonValue &data)
{
    return isStatusNotice(data) && noticeCode(data) != QLatin1String("model_substituted");
}

}  // namespace qv
