#include "core/one_shot.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <utility>

namespace qv {

void OneShot::finish()
{
    if (m_done) return;
    m_done = true;
    const auto waiters = std::exchange(m_waiters, {});
    for (const std::coroutine_handle<> h : waiters)
        QMetaObject::invokeMethod(QCoreApplication::instance(), [h] { h.resume(); }, Qt::QueuedConnection);
}

}  // namespace qv
