#pragma once
// The time seam: every budget, wait and time stamp of the client reads this clock,
// so tests can run minutes of waiting on a virtual clock in milliseconds.

#include <QCoroTask>
#include <QDateTime>

#include <functional>
#include <memory>
#include <utility>

namespace qv {

// Ends a sleep before its time: shared by the sleeper and whoever learns that the
// wait is no longer needed (the request a time limit guards, say). Cut, it ends
// the sleep under way (from the event loop, never inside cut()) and every later
// sleep given it at once.
class SleepCut {
public:
    void cut()
    {
        m_cut = true;
        if (const std::function<void()> wake = std::exchange(m_wake, {})) wake();
    }
    bool isCut() const { return m_cut; }
    // For clocks: what ends the sleep under way (none: no sleep runs).
    void setWake(std::function<void()> wake) { m_wake = std::move(wake); }

private:
    bool m_cut = false;
    std::function<void()> m_wake;
};

class Clock {
public:
    virtual ~Clock();
    // Milliseconds on a clock that never goes back.
    virtual qint64 monotonicMs() const = 0;
    // Milliseconds since the epoch.
    virtual qint64 wallMs() const = 0;
    // Completes after the given time (at once for 0 or less).
    virtual QCoro::Task<void> sleep(qint64 ms) = 0;
    // Completes after the given time, or earlier once cut (at once when it already
    // is). A clock that cannot end a sleep early sleeps the whole time unless it was
    // cut before the sleep began.
    virtual QCoro::Task<void> sleepOrCut(qint64 ms, std::shared_ptr<SleepCut> cut);

    QDateTime wallNow() const { return QDateTime::fromMSecsSinceEpoch(wallMs()); }
};

// The process-wide clock: the system clock unless a test put another in place.
Clock &clock();
// Puts a clock in place (nullptr restores the system clock). The caller keeps ownership.
void setClock(Clock *clock);

}  // namespace qv
