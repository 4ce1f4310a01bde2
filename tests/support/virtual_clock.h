#pragma once
// A clock for tests: time moves only when somebody sleeps on it (or a test
// advances it), so waits of minutes take no real time.

#include "platform/clock.h"

namespace qv::test {

class VirtualClock final : public Clock {
public:
    explicit VirtualClock(qint64 startWallMs = 1'750'000'000'000);
    qint64 monotonicMs() const override { return m_now; }
    qint64 wallMs() const override { return m_wallStart + m_now; }
    // Moves time on by ms and yields once to the event loop, so other work runs.
    QCoro::Task<void> sleep(qint64 ms) override;
    // As sleep, unless cut before it began: then at once, and time stays.
    QCoro::Task<void> sleepOrCut(qint64 ms, std::shared_ptr<SleepCut> cut) override;
    void advance(qint64 ms) { m_now += ms; }
    // Every sleep asked for (cut or not), in order.
    const QList<qint64> &sleeps() const { return m_sleeps; }

private:
    qint64 m_now = 0;
    qint64 m_wallStart;
    QList<qint64> m_sleeps;
};

// Installs a virtual clock for the life of the object.
class ScopedVirtualClock {
public:
    ScopedVirtualClock() { setClock(&clock); }
    ~ScopedVirtualClock() { setClock(nullptr); }
    VirtualClock clock;
};

}  // namespace qv::test
