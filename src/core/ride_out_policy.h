#pragma once
// The outage policy shared by the run stream, the round posts and run
// supervision: how a run's stream ended (StreamEnd), the two outcomes of a
// retried round post (RunParked, ApplianceAway), the waiting rule within the
// 180-second outage budget, the reading of Retry-After and of a parked answer,
// and the rule that keeps status notices out of the transcript.

#include <QByteArray>
#include <QCoroTask>
#include <QJsonValue>
#include <QString>

#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace qv {

inline constexpr qint64 kOutageBudgetMs = 180'000;
inline constexpr qint64 kMaxRetryAfterMs = 30'000;
inline constexpr qint64 kConflictDeadlineMs = 3'570'000;
inline constexpr qint64 kConflictWaitMs = 1'000;

enum class StreamEndKind { finalAnswer, error, parked, cut, unreachable };

struct StreamEnd {
    StreamEndKind kind = StreamEndKind::cut;
    std::optional<QString> reason;
    std::optional<QString> runId;
    std::optional<QString> loopRunId;
    std::optional<QJsonValue> retryAfter;
    bool shutdown = false;

    static StreamEnd of(StreamEndKind kind) { return StreamEnd{kind, {}, {}, {}, {}, false}; }
};

// The appliance parked the run (a 503 answer with "parked": true).
class RunParked : public std::exception {
public:
    RunParked(QString reason, std::optional<QString> runId, std::optional<QJsonValue> retryAfter);
    QString reason;
    std::optional<QString> runId;
    std::optional<QJsonValue> retryAfter;
    // "RunParked(" + reason + ", " + runId + ")"
    QString text() const;
    StreamEnd asEnd() const;
    const char *what() const noexcept override { return m_what.c_str(); }

private:
    std::string m_what;
};

// The appliance stayed unreachable for the whole outage budget.
class ApplianceAway : public std::exception {
public:
    explicit ApplianceAway(int status);
    int status;  // the last outage status, 0 when the last try got no answer
    QString text() const;  // "ApplianceAway(" + status + ")"
    const char *what() const noexcept override { return m_what.c_str(); }

private:
    std::string m_what;
};

// A retrying post given up between two tries: what waited for it no longer does.
class PostCancelled : public std::exception {
public:
    const char *what() const noexcept override { return "PostCancelled"; }
};

// Told by a retrying post each time it finds the appliance unreachable, before it
// waits to try again; `restarting` once an answer said the server is restarting.
using OutageWaiting = std::function<void(bool restarting)>;

// The time and the waits of the policy, through the process-wide clock.
qint64 retryNow();
QCoro::Task<void> retrySleep(qint64 ms);

// The wait before the next try, or none when the budget is spent.
std::optional<qint64> rideOutWait(qint64 now, qint64 outageStart, int attempt,
                                  const std::optional<QJsonValue> &retryAfter = std::nullopt);
// A Retry-After value (a number of seconds, or decimal text) in ms, at most 30 s; 0 for no wait.
qint64 retryAfterMs(const std::optional<QJsonValue> &value);
// The header's text as a value for retryAfterMs.
std::optional<QJsonValue> retryAfterHeader(const std::optional<QByteArray> &header);

std::optional<RunParked> parkedFrom(int status, const QString &body);

QString noticeCode(const QJsonValue &data);
bool isStatusNotice(const QJsonValue &data);
bool staysOutOfTranscript(const QJsonValue &data);

}  // namespace qv
