#pragma once
// The time seam: every budget, wait and time stamp of the client reads this clock,
// so tests can run minutes of waiting on a virtual clock in milliseconds.

#include <QCoroTask>
#include <QDateTime>

namespace qv {

class Clock {
public:
    virtual ~Clock();
    // Milliseconds on a clock that never goes back.
    virtual qint64 monotonicMs() const = 0;
    // Milliseconds since the epoch.
    virtual qint64 wallMs() const = 0;
    // Completes after the given time (at once for 0 or less).
    virtual QCoro::Task<void> sleep(qint64 ms) = 0;

    QDateTime wallNow() const { return QDateTime::fromMSecsSinceEpoch(wallMs()); }
};

// The process-wide clock: the system clock unless a test put another in place.
Clock &clock();
// Puts a clock in place (nullptr restores the system clock). The caller keeps ownership.
void setClock(Clock *clock);

}  // namespace qv
