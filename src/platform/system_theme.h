#pragma once
// The operating system's light or dark preference, for the "system" theme mode.
// Windows: the AppsUseLightTheme value of the user's personalisation settings.
// Elsewhere: the lightness of the platform's own window colour, which the views
// hand in (this layer has no access to the toolkit's palettes).

#include <QVariant>

#include <optional>

namespace qv {

// Reads a stored AppsUseLightTheme value: 0 means dark, any other number light;
// a missing or unreadable value gives nothing.
std::optional<bool> prefersDarkFromAppsUseLightTheme(const QVariant &value);

// Dark when the window colour's lightness (0..255) lies below the middle.
bool prefersDarkFromWindowLightness(int lightness);

// The system's preference: on Windows the personalisation setting (falling back to
// the lightness when it is missing), elsewhere the lightness of the platform's
// window colour; without either, light.
bool systemPrefersDark(std::optional<int> platformWindowLightness);

}  // namespace qv
