#pragma once
// The chat page's approval mode preference ("chat_mode"): "ask", "auto" or "plan".

#include <QString>

#include <optional>

namespace qv {

// The stored mode when it is one of the three; else none (failures included).
std::optional<QString> loadChatMode();
// Writes only one of the three modes; anything else, and any failure, is ignored.
void saveChatMode(const QString &mode);

}  // namespace qv
