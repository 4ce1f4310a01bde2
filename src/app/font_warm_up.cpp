#include "app/font_warm_up.h"

#include "ui/widgets/qv_theme.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QStringList>

#if defined(__linux__)
#include <fontconfig/fontconfig.h>
#define QV_HAS_FONTCONFIG 1
#endif

namespace qv {

FontWarmUp::FontWarmUp()
{
    m_thread = std::thread([this] {
#ifdef QV_HAS_FONTCONFIG
        // FcInit loads the default configuration once per process and is safe to
        // call from any thread; the toolkit's own call later finds it loaded.
        FcInit();
#endif
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [this] { return m_ready || m_stop; });
        if (m_stop) return;
        lock.unlock();
        // Fills the toolkit's font database (under its own lock: a view that asks
        // for a font meanwhile waits for the list instead of reading it twice).
        QFontDatabase::families();
        // Then the fonts tried for what the application's face lacks, which the
        // database keeps for every thread (the face itself each thread loads anew).
        QFontMetricsF(applicationFont()).horizontalAdvance(QStringLiteral("Quorvane"));
    });
}

void FontWarmUp::applicationReady()
{
    {
        std::lock_guard lock(m_mutex);
        m_ready = true;
    }
    m_wake.notify_one();
}

void FontWarmUp::finish()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable()) m_thread.join();
}

FontWarmUp::~FontWarmUp() { finish(); }

}  // namespace qv
