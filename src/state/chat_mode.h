#pragma once
// The chat page's approval mode preference ("chat_mode"): "ask", "auto" or "plan".

#include <QString>

#include <optional>

namespace qv {

class PreferenceStore;

// Whether mode is one of the three.
bool isChatMode(const QString &mode);
// The stored mode when it is one of the three; else none (failures included).
std::optional<QString> loadChatMode(PreferenceStore &prefs);
// Writes only one of the three modes; anything else, and any failure, is ignored.
void saveChatMode(PreferenceStore &prefs, const QString &mode);

}  // namespace qv
