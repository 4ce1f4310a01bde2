/*
 * Keeps the current theme mode in memory and its name in the preferences, with init() loading it
 * and setMode() storing it.
 */
#include "state/theme_controller.h"

#include "state/preference_store.h"

namespace qv {

namespace {
const QString kThemeModeKey = QStringLiteral("qv_theme_mode");
}

QString themeModeName(ThemeMode mode)
{
    switch (mode) {
    case ThemeMode::Light: return QStringLiteral("light");
    case ThemeMode::Dark: return QStringLiteral("dark");
    case ThemeMode::System: break;
    }
    return QStringLiteral("system");
}

ThemeMode themeModeFromName(const QString &name)
{
    if (name == QLatin1String("light")) return ThemeMode::Light;
    if (name == QLatin1String("dark")) return ThemeMode::Dark;
    // The match is exact, so "Dark" also ends here.
    return ThemeMode::System;
}

ThemeController::ThemeController(ThemeMode mode, QObject *parent) : QObject(parent), m_mode(mode) {}

void ThemeController::init()
{
    // A missing preference gives System, replacing the constructor's mode.
    m_mode = themeModeFromName(preferences().getString(kThemeModeKey).value_or(QString()));
    // Emitted even when the loaded mode equals the old one.
    Q_EMIT changed();
}

void ThemeController::setMode(ThemeMode mode)
{
    // Stops a slot that sets the same mode again from looping.
    if (mode == m_mode) return;
    m_mode = mode;
    // Saved before anyone hears of it, as the language is.
    preferences().setString(kThemeModeKey, themeModeName(mode));
    Q_EMIT changed();
}

}  // namespace qv
