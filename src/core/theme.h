#pragma once
// The light and dark themes as plain values: the extra colours every view reads
// (QVColors) and the palette roles of each theme, all derived from one seed
// colour with a few colours fixed by hand. Colours are ARGB words (0xAARRGGBB);
// the views turn them into their toolkit's colours.

#include <QtGlobal>

#include <optional>

namespace qv {

using Argb = quint32;

constexpr Argb rgb(quint32 rrggbb) { return 0xFF000000u | (rrggbb & 0x00FFFFFFu); }
constexpr int alphaOf(Argb c) { return int((c >> 24) & 0xFF); }
constexpr int redOf(Argb c) { return int((c >> 16) & 0xFF); }
constexpr int greenOf(Argb c) { return int((c >> 8) & 0xFF); }
constexpr int blueOf(Argb c) { return int(c & 0xFF); }
constexpr Argb argbOf(int a, int r, int g, int b)
{
    return (quint32(a & 0xFF) << 24) | (quint32(r & 0xFF) << 16) | (quint32(g & 0xFF) << 8) | quint32(b & 0xFF);
}
// The colour with another alpha (0..255).
constexpr Argb withAlpha(Argb c, int alpha) { return (c & 0x00FFFFFFu) | (quint32(alpha & 0xFF) << 24); }

// Channel-by-channel linear interpolation: t = 0 gives a, t = 1 gives b
// (t outside 0..1 is clamped).
Argb lerpArgb(Argb a, Argb b, double t);

// The five colours the toolkit's scheme does not provide.
struct QVColors {
    Argb panel = 0;   // sidebar and raised panels (the composer)
    Argb fill = 0;    // hovered and selected items, quiet surfaces
    Argb border = 0;  // border lines and dividers
    Argb muted = 0;   // secondary text and icons
    Argb bubble = 0;  // the user's message bubble

    // Each colour interpolated between this record (t = 0) and other (t = 1).
    QVColors lerp(const QVColors &other, double t) const;
    // Without another record the result is this record unchanged.
    QVColors lerp(const std::optional<QVColors> &other, double t) const;

    static QVColors light();
    static QVColors dark();

    friend bool operator==(const QVColors &, const QVColors &) = default;
};

inline constexpr Argb kSeedColour = rgb(0x2563EB);
inline constexpr Argb kBrandAccentDark = rgb(0x3B82F6);
inline constexpr Argb kBrandAccentLight = rgb(0x2563EB);
// The brand accent of the dark or the light theme.
constexpr Argb brandAccent(bool dark) { return dark ? kBrandAccentDark : kBrandAccentLight; }
inline constexpr Argb kFailureColour = rgb(0xF87171);

// One whole theme: the palette roles and the extra colours.
struct ThemeColors {
    bool dark = false;
    Argb primary = 0;        // filled buttons, focus, links
    Argb onPrimary = 0;      // text on primary
    Argb secondary = 0;
    Argb surface = 0;        // cards, fields' ground
    Argb background = 0;     // page background
    Argb text = 0;           // body and display text
    Argb onSurfaceVariant = 0;
    Argb fieldFill = 0;      // the filled text fields
    Argb outline = 0;
    Argb error = 0;
    Argb onError = 0;        // text on error (a destructive button's label)
    Argb disabledText = 0;
    Argb highlight = 0;      // selected text ground
    Argb highlightedText = 0;
    Argb tooltipBase = 0;
    Argb tooltipText = 0;
    QVColors qv;

    ThemeColors lerp(const ThemeColors &other, double t) const;
    friend bool operator==(const ThemeColors &, const ThemeColors &) = default;
};

ThemeColors buildLightTheme();
ThemeColors buildDarkTheme();

// The common settings of both themes.
inline constexpr const char *kUiFontFamily = "Inter";
inline constexpr const char *kArabicFallbackFamily = "Noto Sans Arabic";
inline constexpr const char *kMonoFontFamily = "JetBrains Mono";
inline constexpr int kCornerRadius = 8;
inline constexpr int kThemeSwitchMs = 200;

}  // namespace qv
