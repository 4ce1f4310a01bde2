/*
 * Resumes one stored coroutine handle through the event loop, after wake() or the timer.
 */
#include "platform/wake_watch.h"

#include <algorithm>
#include <utility>

namespace qv {

WakeWatch::WakeWatch()
{
    m_timer.setSingleShot(true);
    QObject::connect(&m_timer, &QTimer::timeout, this, [this] { wake(); });
}

void WakeWatch::wake()
{
    m_timer.stop();
    if (!m_waiting) return;
    // Cleared before posting, so a second wake-up finds nothing and the coroutine is not resumed
    // twice.
    const std::coroutine_handle<> waiting = std::exchange(m_waiting, {});
    QMetaObject::invokeMethod(this, [waiting] { waiting.resume(); }, Qt::QueuedConnection);
}

void WakeWatch::Wait::await_suspend(std::coroutine_handle<> waiting)
{
    watch->m_waiting = waiting;
    watch->m_timer.start(std::max(ms, 0));
}

}  // namespace qv
