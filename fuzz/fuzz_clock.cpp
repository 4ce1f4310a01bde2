// The clock of the fuzz targets: a fixed wall time (so a token's time window
// decides the same way on every run) and no sleeping (no event loop runs here).
// It stands in for platform/clock.cpp, whose system clock sleeps in a coroutine.

#include "platform/clock.h"

#include <cstdlib>

namespace qv {

Clock::~Clock() = default;

QCoro::Task<void> Clock::sleepOrCut(qint64, std::shared_ptr<SleepCut>) { std::abort(); }

namespace {

class FixedClock final : public Clock {
public:
    qint64 monotonicMs() const override { return 1'000'000; }
    qint64 wallMs() const override { return 1'800'000'000'000; }  // 2027-01-15
    QCoro::Task<void> sleep(qint64) override { std::abort(); }
};

Clock *g_clock = nullptr;

}  // namespace

Clock &clock()
{
    static FixedClock fixed;
    return g_clock ? *g_clock : fixed;
}

void setClock(Clock *c) { g_clock = c; }

}  // namespace qv
