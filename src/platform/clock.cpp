/*
 * Supplies the process-wide clock, with real time as the default and a replaceable pointer in
 * front of it. A sleep that can be cut is one shared object holding a timer and the waiting
 * coroutine; timeout and cut both end in the same finishing step, which queues the resumption on
 * the application's event loop. Such sleeps therefore need a running event loop.
 */
#include "platform/clock.h"

#include <QCoreApplication>
#include <QCoroTimer>
#include <QElapsedTimer>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <limits>

namespace qv {

Clock::~Clock() = default;

QCoro::Task<void> Clock::sleepOrCut(qint64 ms, std::shared_ptr<SleepCut> cut)
{
    if (!cut || !cut->isCut()) co_await sleep(ms);
}

namespace {

// One sleep of the system clock that can be cut: done at its time or once cut,
// whichever comes first. The sleeper resumes from the event loop.
struct CuttableSleep {
    QTimer timer;
    std::coroutine_handle<> waiter;
    bool done = false;

    void finish()
    {
        // Timeout and cut can both arrive; the first wins and the second changes nothing.
        if (done) return;
        done = true;
        timer.stop();
        // Taking the handle out leaves nothing to resume twice. With no waiter yet, await_ready()
        // sees done and the coroutine never suspends.
        if (const std::coroutine_handle<> h = std::exchange(waiter, {}))
            QMetaObject::invokeMethod(QCoreApplication::instance(), [h] { h.resume(); }, Qt::QueuedConnection);
    }
    struct Awaiter {
        CuttableSleep *sleep;
        bool await_ready() const noexcept { return sleep->done; }
        void await_suspend(std::coroutine_handle<> h) { sleep->waiter = h; }
        void await_resume() const noexcept {}
    };
};

// Wired outside the coroutine: g++ 12 can miscompile lambdas that capture a
// coroutine's locals.
std::shared_ptr<CuttableSleep> startCuttableSleep(qint64 ms, SleepCut &cut)
{
    auto sleep = std::make_shared<CuttableSleep>();
    CuttableSleep *raw = sleep.get();
    sleep->timer.setSingleShot(true);
    // A shared pointer captured here would form a cycle, since the object owns the timer that
    // holds this connection.
    QObject::connect(&sleep->timer, &QTimer::timeout, [raw] { raw->finish(); });
    sleep->timer.start(int(std::min<qint64>(ms, std::numeric_limits<int>::max())));
    // The cut may outlive the sleep, so it must not keep it alive.
    cut.setWake([weak = std::weak_ptr<CuttableSleep>(sleep)] {
        if (const auto s = weak.lock()) s->finish();
    });
    return sleep;
}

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
    QCoro::Task<void> sleepOrCut(qint64 ms, std::shared_ptr<SleepCut> cut) override
    {
        if (!cut) {
            co_await sleep(ms);
            co_return;
        }
        if (ms <= 0 || cut->isCut()) co_return;
        // This local owns the sleep while the awaiter holds only a raw pointer.
        const std::shared_ptr<CuttableSleep> sleeping = startCuttableSleep(ms, *cut);
        co_await CuttableSleep::Awaiter{sleeping.get()};
        cut->setWake({});
    }

private:
    QElapsedTimer m_started;
};

Clock *g_clock = nullptr;

}  // namespace

Clock &clock()
{
    // Built on the first call, from which monotonicMs() counts.
    static SystemClock system;
    return g_clock ? *g_clock : system;
}

void setClock(Clock *c) { g_clock = c; }

}  // namespace qv
