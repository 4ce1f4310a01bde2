#include "app/font_warm_up.h"

#if defined(__linux__)
#include <fontconfig/fontconfig.h>
#define QV_HAS_FONTCONFIG 1
#endif

namespace qv {

FontWarmUp::FontWarmUp()
{
#ifdef QV_HAS_FONTCONFIG
    // FcInit loads the default configuration once per process and is safe to call
    // from any thread; the toolkit's own call later finds it loaded.
    m_thread = std::thread([] { FcInit(); });
#endif
}

void FontWarmUp::finish()
{
    if (m_thread.joinable()) m_thread.join();
}

FontWarmUp::~FontWarmUp() { finish(); }

}  // namespace qv
