#include "platform/clock.h"

#include <QCoroTimer>
#include <QElapsedTimer>
#include <QTimer>

#include <chrono>

namespace qv {

Clock::~Clock() = default;

namespace {

class SystemClock final : public Clock {
public:
    SystemClock() { m_started.start(); }
    qint64 monotonicMs() const override { return m_started.elapsed(); }
    qint64 wallMs() const override { return QDateTime::currentMSecsSinceEpoch(); }
    QCoro::Task<void> sleep(qint64 ms) override
    {
        if (ms <= 0) co_return;
        co_await QCoro::sleepFor(std::chrono::milliseconds(ms));
    }

private:
    QElapsedTimer m_started;
};

Clock *g_clock = nullptr;

}  // namespace

Clock &clock()
{
    static SystemClock system;
    return g_clock ? *g_clock : system;
}

void setClock(Clock *c) { g_clock = c; }

}  // namespace qv
