/*
 * Answers whether the system prefers dark by asking the sources in order, the stored Windows
 * setting first and the window lightness next, and taking the first that gives an answer.
 */
#include "platform/system_theme.h"

#include <QSettings>

namespace qv {

std::optional<bool> prefersDarkFromAppsUseLightTheme(const QVariant &value)
{
    if (!value.isValid() || value.isNull()) return std::nullopt;
    bool ok = false;
    // Base 0 lets the prefix choose the number base, so "0x1" reads as 1, thus light. Text that is
    // no number gives nothing, and the caller falls back.
    const qlonglong n = value.toString().trimmed().toLongLong(&ok, 0);
    if (!ok) return std::nullopt;
    return n == 0;
}

// 127 is dark, 128 is light.
bool prefersDarkFromWindowLightness(int lightness) { return lightness < 128; }

bool systemPrefersDark(std::optional<int> platformWindowLightness)
{
#ifdef Q_OS_WIN
    const QSettings personalize(
        QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize"),
        QSettings::NativeFormat);
    if (const auto dark = prefersDarkFromAppsUseLightTheme(personalize.value(QStringLiteral("AppsUseLightTheme"))))
        return *dark;
#endif
    if (platformWindowLightness) return prefersDarkFromWindowLightness(*platformWindowLightness);
    return false;
}

}  // namespace qv
