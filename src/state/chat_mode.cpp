/*
 * Guards the stored chat mode in both directions with isChatMode(): an unknown value read back
 * counts as none, and an unknown value to save returns before the store is touched. Exceptions
 * from the store stop here.
 */
#include "state/chat_mode.h"

#include "state/preference_store.h"

namespace qv {

namespace {
const QString kChatMode = QStringLiteral("chat_mode");
}  // namespace

bool isChatMode(const QString &m)
{
    return m == QLatin1String("ask") || m == QLatin1String("auto") || m == QLatin1String("plan");
}

std::optional<QString> loadChatMode(PreferenceStore &prefs)
{
    try {
        const auto v = prefs.getString(kChatMode);
        if (v && isChatMode(*v)) return *v;
    } catch (...) {
    }
    return std::nullopt;
}

void saveChatMode(PreferenceStore &prefs, const QString &mode)
{
    if (!isChatMode(mode)) return;
    try {
        prefs.setString(kChatMode, mode);
    } catch (...) {
    }
}

}  // namespace qv
