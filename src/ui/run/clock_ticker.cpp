#include "ui/run/clock_ticker.h"

#include "core/detach.h"
#include "platform/clock.h"

#include <QPointer>

namespace qv {

ClockTicker::ClockTicker(Clock &clock, qint64 periodMs, QObject *parent)
    : QObject(parent), m_clock(clock), m_periodMs(qMax<qint64>(periodMs, 1))
{
}

ClockTicker::~ClockTicker() { stop(); }

void ClockTicker::start()
{
    m_running = true;
    const quint64 generation = ++m_generation;
    // From the event loop, so that making a ticker never moves a virtual clock on.
    QMetaObject::invokeMethod(
        this,
        [this, generation] {
            if (m_generation == generation) detach(loop(generation), QStringLiteral("ClockTicker"));
        },
        Qt::QueuedConnection);
}

void ClockTicker::stop()
{
    m_running = false;
    ++m_generation;
}

QCoro::Task<void> ClockTicker::loop(quint64 generation)
{
    QPointer<ClockTicker> self(this);
    const qint64 period = m_periodMs;
    Clock &clock = m_clock;
    qint64 next = clock.monotonicMs() + period;
    for (;;) {
        co_await clock.sleep(next - clock.monotonicMs());
        if (!self || self->m_generation != generation) co_return;
        const qint64 now = clock.monotonicMs();
        if (now < next) continue;  // woken early: sleep the rest
        next += period;
        if (next <= now) next = now + period;  // far behind: skip the missed ticks
        Q_EMIT self->tick();
        if (!self || self->m_generation != generation) co_return;
    }
}

}  // namespace qv
