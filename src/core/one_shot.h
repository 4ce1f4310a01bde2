#pragma once
// A one-time completion that any number of coroutines can wait for, before or
// after it completes. Waiters are resumed from the event loop, never from inside
// the code that completes it, so that code can go on (or be a destructor) safely.
//
//   auto shot = std::make_shared<OneShot>();   // kept alive by the waiter's frame
//   co_await shot->wait();
//
// The awaiter holds a plain pointer (GCC 12 may destroy a co_await operand twice,
// which a trivially destructible one survives): the waiting coroutine keeps the
// completion alive, e.g. through a shared_ptr in its frame.

#include <QList>

#include <coroutine>

namespace qv {

class OneShot {
public:
    bool isDone() const { return m_done; }
    // Completes it (once: later calls do nothing) and queues the waiters' resumption.
    void finish();

    struct Awaiter {
        OneShot *shot;
        bool await_ready() const noexcept { return shot->m_done; }
        void await_suspend(std::coroutine_handle<> h) { shot->m_waiters.append(h); }
        void await_resume() const noexcept {}
    };
    Awaiter wait() { return Awaiter{this}; }

private:
    bool m_done = false;
    QList<std::coroutine_handle<>> m_waiters;
};

}  // namespace qv
