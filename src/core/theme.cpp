/*
 * Builds the light and dark colour themes and blends between any two of them. Both builders fill a
 * ThemeColors from fixed values, the seed colour and tones mixed from it, and take their nested
 * QVColors from the matching light() or dark(). Blending goes down from ThemeColors through
 * QVColors to lerpArgb, which mixes one colour channel by channel. The functions keep no state, so
 * they may be called in any order.
 */
#include "core/theme.h"

#include <algorithm>
#include <cmath>

namespace qv {

namespace {

// Rounds to the nearest step instead of truncating: 0xF7 to 0x24 at t = 0.5 is 141.5 and gives
// 142.
int mixChannel(int a, int b, double t) { return int(std::lround(a + (b - a) * t)); }

// A tone of the seed's hue: the seed mixed toward white (t > 0) or black (t < 0).
Argb toneOfSeed(double towardWhite)
{
    // The sign only picks the target. It is dropped for the mix, since lerpArgb would clamp a
    // negative t to 0 and return the bare seed; -0.35 thus goes 35% of the way to black.
    return towardWhite >= 0 ? lerpArgb(kSeedColour, rgb(0xFFFFFF), towardWhite)
                            : lerpArgb(kSeedColour, rgb(0x000000), -towardWhite);
}

}  // namespace

Argb lerpArgb(Argb a, Argb b, double t)
{
    // Beyond 0 to 1 a channel could leave its 0 to 255 range.
    t = std::clamp(t, 0.0, 1.0);
    return argbOf(mixChannel(alphaOf(a), alphaOf(b), t), mixChannel(redOf(a), redOf(b), t),
                  mixChannel(greenOf(a), greenOf(b), t), mixChannel(blueOf(a), blueOf(b), t));
}

QVColors QVColors::lerp(const QVColors &other, double t) const
{
    // Filled by position: panel, fill, border, muted, bubble. light() and dark() list their values
    // in the same order.
    return {lerpArgb(panel, other.panel, t), lerpArgb(fill, other.fill, t), lerpArgb(border, other.border, t),
            lerpArgb(muted, other.muted, t), lerpArgb(bubble, other.bubble, t)};
}

QVColors QVColors::lerp(const std::optional<QVColors> &other, double t) const
{
    // With nothing to blend toward, the colours stay as they are at every t.
    return other ? lerp(*other, t) : *this;
}

QVColors QVColors::light()
{
    return {rgb(0xF7F7F8), rgb(0xF0F0F3), rgb(0xE8E8EE), rgb(0x6B6B77), rgb(0xF0F0F3)};
}

QVColors QVColors::dark()
{
    return {rgb(0x242424), rgb(0x2E2E2E), rgb(0x333333), rgb(0xA2A2A2), rgb(0x2E2E2E)};
}

ThemeColors ThemeColors::lerp(const ThemeColors &o, double t) const
{
    // A colour left out of this list would keep its default in the result, even at t = 1.
    ThemeColors r;
    // A flag has no middle value, so it flips halfway: 0.49 still gives this theme's, 0.5 the
    // other's.
    r.dark = t < 0.5 ? dark : o.dark;
    r.primary = lerpArgb(primary, o.primary, t);
    r.onPrimary = lerpArgb(onPrimary, o.onPrimary, t);
    r.secondary = lerpArgb(secondary, o.secondary, t);
    r.surface = lerpArgb(surface, o.surface, t);
    r.background = lerpArgb(background, o.background, t);
    r.text = lerpArgb(text, o.text, t);
    r.onSurfaceVariant = lerpArgb(onSurfaceVariant, o.onSurfaceVariant, t);
    r.fieldFill = lerpArgb(fieldFill, o.fieldFill, t);
    r.outline = lerpArgb(outline, o.outline, t);
    r.error = lerpArgb(error, o.error, t);
    r.onError = lerpArgb(onError, o.onError, t);
    r.disabledText = lerpArgb(disabledText, o.disabledText, t);
    r.highlight = lerpArgb(highlight, o.highlight, t);
    r.highlightedText = lerpArgb(highlightedText, o.highlightedText, t);
    r.tooltipBase = lerpArgb(tooltipBase, o.tooltipBase, t);
    r.tooltipText = lerpArgb(tooltipText, o.tooltipText, t);
    r.qv = qv.lerp(o.qv, t);
    return r;
}

// The scheme is generated from the seed by tones of its hue; the colours the
// design fixes by hand (primary, surfaces, text, and in the dark theme the
// secondary and the text on primary) override the generated ones.
ThemeColors buildLightTheme()
{
    ThemeColors c;
    c.dark = false;
    // The dark theme uses the same primary, so it holds still while the two are blended.
    c.primary = kSeedColour;
    c.onPrimary = rgb(0xFFFFFF);
    c.secondary = toneOfSeed(0.25);
    c.surface = rgb(0xFFFFFF);
    c.background = rgb(0xFFFFFF);
    c.text = rgb(0x17171C);
    c.onSurfaceVariant = rgb(0x45464F);
    c.fieldFill = rgb(0xF0F0F3);
    c.outline = rgb(0xC6C6D0);
    c.error = rgb(0xBA1A1A);
    c.onError = rgb(0xFFFFFF);
    c.disabledText = rgb(0xA0A0A8);
    // A pale tone, three quarters of the way to white, because the text on it is dark.
    c.highlight = toneOfSeed(0.75);
    c.highlightedText = rgb(0x17171C);
    c.tooltipBase = rgb(0x303036);
    c.tooltipText = rgb(0xF2F2F5);
    c.qv = QVColors::light();
    return c;
}

ThemeColors buildDarkTheme()
{
    ThemeColors c;
    c.dark = true;
    c.primary = kSeedColour;
    c.onPrimary = rgb(0xF0F0F0);
    c.secondary = kBrandAccentDark;
    c.surface = rgb(0x1C1C1C);
    c.background = rgb(0x1C1C1C);
    c.text = rgb(0xBEBEBE);
    c.onSurfaceVariant = rgb(0xC6C6D0);
    c.fieldFill = rgb(0x2A2A2A);
    c.outline = rgb(0x46464F);
    c.error = kFailureColour;
    // The scheme's dark text on error: white on the light red would hardly read.
    c.onError = rgb(0x690005);
    c.disabledText = rgb(0x6A6A6A);
    // Darkened here, as the highlighted text is light.
    c.highlight = toneOfSeed(-0.35);
    c.highlightedText = rgb(0xF0F0F0);
    // Tooltips invert the theme: light with dark text here, dark with light text in the light
    // theme.
    c.tooltipBase = rgb(0xE4E4E8);
    c.tooltipText = rgb(0x1C1C1C);
    c.qv = QVColors::dark();
    return c;
}

}  // namespace qv
