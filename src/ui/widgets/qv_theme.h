#pragma once
// The theme in force for the views: the toolkit's colours of the current theme,
// the five extra colours (AppTheme::qv()), the accent, and the binding of
// ThemeController to the application (Fusion style, our palettes and fonts, a
// 200 ms switch between themes).
//
// Views read colours at paint time, e.g. AppTheme::color(AppTheme::qv().border), and
// repaint on AppTheme::instance().changed() (emitted on every animation frame).

#include "core/theme.h"

#include <QColor>
#include <QFont>
#include <QObject>
#include <QPalette>
#include <QPointer>

#include <optional>

class QVariantAnimation;
class QWidget;

namespace qv {

class ThemeController;

QColor toQColor(Argb c);
// Paints w's whole rectangle as a rounded panel: a 1-pixel border over a fill.
void paintRoundedPanel(QWidget *w, const QColor &border, const QColor &fill, qreal radius = 12);
// The same, only the part in area (the rectangle being painted), in bands: for a tall panel.
void paintRoundedPanel(QWidget *w, const QColor &border, const QColor &fill, qreal radius, const QRect &area);
QPalette paletteFor(const ThemeColors &theme);
// Font sizes are logical pixels, fractions kept (12.5 stays 12.5). The toolkit
// takes whole pixel sizes only, so every font is sized in points at the screen's
// logical dots per inch, which the toolkit turns back into the same pixels.
qreal pointsForPixels(qreal pixels);
void setFontPixels(QFont &font, qreal pixels);
// The size of a font made by the functions here, in logical pixels.
qreal fontPixels(const QFont &font);
// The user-interface face: "Inter" with "Noto Sans Arabic" for what Inter lacks;
// at the given size in logical pixels (none: the application's size).
QFont uiFont(qreal pixels = -1, int weight = QFont::Normal);
// The monospaced face for code, paths and commands.
QFont monoFont(qreal pixels = 13, int weight = QFont::Normal);
// The application's font: the user-interface face at 14 pixels. Set before the
// first view is made: a view made earlier, and the views below it, can keep the
// toolkit's default face in its layout.
QFont applicationFont();

class AppTheme : public QObject {
    Q_OBJECT
public:
    static AppTheme &instance();

    // The extra colours of the theme in force (mid-switch: the blend shown now).
    static const QVColors &qv();
    // All colours of the theme in force.
    static const ThemeColors &colors();
    // The theme being switched to (or in force when no switch runs).
    static const ThemeColors &target();
    static bool isDark();
    static QColor color(Argb c) { return toQColor(c); }
    // The brand accent of the theme in force (links, selection, the accent blue).
    static QColor accent();

    // Puts a theme in force: at once, or blended over kThemeSwitchMs.
    void apply(const ThemeColors &theme, bool animate);
    bool animating() const;

Q_SIGNALS:
    void changed();

private:
    AppTheme();
    void setCurrent(const ThemeColors &theme);

    ThemeColors m_current;
    ThemeColors m_from;
    ThemeColors m_target;
    QVariantAnimation *m_animation = nullptr;
};

// Binds the theme mode to the application: installs the Fusion style and our fonts,
// applies the light or dark theme (or the system's choice) at once, and blends to
// the new one whenever the mode changes. The system's preference is read from the
// platform's window colour as it was before our palette replaced it.
class ThemeBinder : public QObject {
    Q_OBJECT
public:
    explicit ThemeBinder(ThemeController *controller, QObject *parent = nullptr);
    // The theme the mode stands for now.
    ThemeColors resolved() const;

private:
    void update(bool animate);

    QPointer<ThemeController> m_controller;
    std::optional<int> m_platformLightness;
};

}  // namespace qv
