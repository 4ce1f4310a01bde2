/*
 * A sleep adds its full length at once, then yields, so overlapping sleeps add up: 100 and 50 move
 * time by 150.
 */
#include "support/virtual_clock.h"

#include <QCoroTimer>

#include <chrono>

namespace qv::test {

VirtualClock::VirtualClock(qint64 startWallMs) : m_wallStart(startWallMs) {}

QCoro::Task<void> VirtualClock::sleep(qint64 ms)
{
    m_sleeps.append(ms);
    // Zero or negative lengths are recorded without moving time.
    if (ms > 0) m_now += ms;
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
}

QCoro::Task<void> VirtualClock::sleepOrCut(qint64 ms, std::shared_ptr<SleepCut> cut)
{
    if (cut && cut->isCut()) {
        m_sleeps.append(ms);
        co_return;
    }
    co_await sleep(ms);
}

}  // namespace qv::test
