#include "app/bus_warm_up.h"

#include <QtGlobal>

#if defined(Q_OS_LINUX)
#include <QDBusConnection>
#define QV_HAS_SESSION_BUS 1
#endif

namespace qv {

BusWarmUp::BusWarmUp()
{
#ifdef QV_HAS_SESSION_BUS
    // The connection is shared by the whole process and safe to ask for from any
    // thread; a caller on another thread meanwhile waits for this one.
    m_thread = std::thread([] { QDBusConnection::sessionBus(); });
#endif
}

void BusWarmUp::finish()
{
    if (m_thread.joinable()) m_thread.join();
}

BusWarmUp::~BusWarmUp() { finish(); }

}  // namespace qv
