#pragma once
// A wake-up for one waiting coroutine, owned by the waiting code: the wait ends when
// wake() is called (typically from a signal connected to the watch) or when its time
// limit runs out. Both wake-ups are posted to the watch itself, so a wake-up still
// queued when the waiting code has moved on is dropped with the watch instead of
// being delivered into a coroutine frame that is gone (as a signal-await with a time
// limit would be, when the signal and the limit reach the loop in the same pass).

#include <QObject>
#include <QTimer>

#include <coroutine>
#include <functional>

namespace qv {

class WakeWatch : public QObject {
public:
    WakeWatch();

    // Ends the current wait on the next pass of the loop; nothing when none waits.
    void wake();

    // Connects a signal of sender so that it wakes the waiting coroutine.
    template <typename Sender, typename Signal>
    void wakeOn(const Sender *sender, Signal signal)
    {
        QObject::connect(sender, signal, this, [this] { wake(); });
    }

    struct Wait {
        WakeWatch *watch;
        int ms;
        std::function<bool()> reached;
        bool await_ready() const { return reached && reached(); }
        void await_suspend(std::coroutine_handle<> waiting);
        void await_resume() const {}
    };

    // Suspends until a wake-up or ms pass; does not suspend when reached() already
    // holds. The caller looks at what it waited for after the wait.
    Wait until(int ms, std::function<bool()> reached = {}) { return Wait{this, ms, std::move(reached)}; }

private:
    QTimer m_timer;
    std::coroutine_handle<> m_waiting;
};

}  // namespace qv
