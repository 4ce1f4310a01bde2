#include "state/chat_mode.h"

#include "state/preference_store.h"

namespace qv {

namespace {
const QString kChatMode = QStringLiteral("chat_mode");
bool isChatMode(const QString &m)
{
    return m == QLatin1String("ask") || m == QLatin1String("auto") || m == QLatin1String("plan");
}
}  // namespace

std::optional<QString> loadChatMode()
{
    try {
        const auto v = preferences().getString(kChatMode);
        if (v && isChatMode(*v)) return *v;
    } catch (...) {
    }
    return std::nullopt;
}

void saveChatMode(const QString &mode)
{
    if (!isChatMode(mode)) return;
    try {
        preferences().setString(kChatMode, mode);
    } catch (...) {
    }
}

}  // namespace qv
