#include "ui/widgets/qv_theme.h"

#include "ui/widgets/client_style.h"
#include "ui/widgets/paint_bands.h"

#include "platform/system_theme.h"
#include "state/theme_controller.h"

#include <QApplication>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <QVariantAnimation>

namespace qv {

QColor toQColor(Argb c) { return QColor::fromRgba(c); }

void paintRoundedPanel(QWidget *w, const QColor &border, const QColor &fill, qreal radius)
{
    paintRoundedPanel(w, border, fill, radius, w->rect());
}

void paintRoundedPanel(QWidget *w, const QColor &border, const QColor &fill, qreal radius, const QRect &area)
{
    QPainter p(w);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(border, 1));
    p.setBrush(fill);
    const QRectF panel = QRectF(w->rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    paintInBands(p, area.intersected(w->rect()), kShapeBandLines, [&] { p.drawRoundedRect(panel, radius, radius); });
}

QPalette paletteFor(const ThemeColors &t)
{
    QPalette p;
    const QColor text = toQColor(t.text);
    const QColor disabled = toQColor(t.disabledText);
    for (const QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const bool off = g == QPalette::Disabled;
        p.setColor(g, QPalette::Window, toQColor(t.background));
        p.setColor(g, QPalette::WindowText, off ? disabled : text);
        p.setColor(g, QPalette::Base, toQColor(t.fieldFill));
        p.setColor(g, QPalette::AlternateBase, toQColor(t.qv.panel));
        p.setColor(g, QPalette::Text, off ? disabled : text);
        p.setColor(g, QPalette::PlaceholderText, toQColor(t.qv.muted));
        p.setColor(g, QPalette::Button, toQColor(t.qv.fill));
        p.setColor(g, QPalette::ButtonText, off ? disabled : text);
        p.setColor(g, QPalette::BrightText, toQColor(t.onPrimary));
        p.setColor(g, QPalette::Highlight, toQColor(t.highlight));
        p.setColor(g, QPalette::HighlightedText, toQColor(t.highlightedText));
        p.setColor(g, QPalette::Link, toQColor(brandAccent(t.dark)));
        p.setColor(g, QPalette::LinkVisited, toQColor(brandAccent(t.dark)));
        p.setColor(g, QPalette::ToolTipBase, toQColor(t.tooltipBase));
        p.setColor(g, QPalette::ToolTipText, toQColor(t.tooltipText));
        p.setColor(g, QPalette::Light, toQColor(t.qv.panel));
        p.setColor(g, QPalette::Midlight, toQColor(t.qv.fill));
        p.setColor(g, QPalette::Mid, toQColor(t.qv.border));
        p.setColor(g, QPalette::Dark, toQColor(t.outline));
        p.setColor(g, QPalette::Shadow, QColor(0, 0, 0, t.dark ? 160 : 60));
    }
    return p;
}

namespace {

int logicalDpi()
{
    // The dots per inch the toolkit sizes point fonts with.
    if (QCoreApplication::testAttribute(Qt::AA_Use96Dpi)) return 96;
    if (const QScreen *screen = QGuiApplication::primaryScreen()) return qMax(1, qRound(screen->logicalDotsPerInchY()));
    return 96;
}

}  // namespace

qreal pointsForPixels(qreal pixels) { return pixels * 72.0 / logicalDpi(); }

void setFontPixels(QFont &font, qreal pixels)
{
    if (pixels > 0) font.setPointSizeF(pointsForPixels(pixels));
}

qreal fontPixels(const QFont &font)
{
    if (font.pixelSize() > 0) return font.pixelSize();
    return font.pointSizeF() * logicalDpi() / 72.0;
}

QFont uiFont(qreal pixels, int weight)
{
    QFont f;
    f.setFamilies({QString::fromLatin1(kUiFontFamily), QString::fromLatin1(kArabicFallbackFamily)});
    setFontPixels(f, pixels);
    f.setWeight(QFont::Weight(weight));
    return f;
}

QFont monoFont(qreal pixels, int weight)
{
    QFont f;
    f.setFamilies({QString::fromLatin1(kMonoFontFamily), QStringLiteral("monospace")});
    f.setStyleHint(QFont::Monospace);
    setFontPixels(f, pixels);
    f.setWeight(QFont::Weight(weight));
    return f;
}

QFont applicationFont() { return uiFont(14); }

AppTheme &AppTheme::instance()
{
    static AppTheme *theme = new AppTheme;  // lives as long as the process
    return *theme;
}

AppTheme::AppTheme() : m_current(buildLightTheme()), m_from(m_current), m_target(m_current) {}

const QVColors &AppTheme::qv() { return instance().m_current.qv; }
const ThemeColors &AppTheme::colors() { return instance().m_current; }
const ThemeColors &AppTheme::target() { return instance().m_target; }
bool AppTheme::isDark() { return instance().m_target.dark; }
QColor AppTheme::accent() { return toQColor(brandAccent(isDark())); }

bool AppTheme::animating() const
{
    return m_animation && m_animation->state() == QAbstractAnimation::Running;
}

namespace {

// A style sheet resolves the palette when it is applied: "palette(mid)" and the
// roles a rule sets (a transparent background sets the ground roles, which the
// widget's children then inherit, its scroll bars among them) keep the colours of
// the theme in force then. Once a switch has settled, every widget with a style
// sheet has it applied again, so that it takes the new theme's colours.
void reapplyStyleSheets()
{
    QList<QPointer<QWidget>> sheeted;
    const QWidgetList all = QApplication::allWidgets();
    for (QWidget *w : all)
        if (!w->styleSheet().isEmpty()) sheeted.append(w);
    // Held by guards: applying a sheet can make a widget rebuild (and free) others.
    for (const QPointer<QWidget> &w : std::as_const(sheeted))
        if (w) w->setStyleSheet(w->styleSheet());
}

}  // namespace

void AppTheme::setCurrent(const ThemeColors &theme)
{
    m_current = theme;
    const bool widgets = qobject_cast<QApplication *>(QCoreApplication::instance()) != nullptr;
    if (widgets) QApplication::setPalette(paletteFor(theme));
    // The theme the style sheets were last applied in (the one instance's own).
    // Applied again before the views hear of the change: applying a sheet puts back
    // the palette a view had set itself, which the view then sets anew.
    static std::optional<ThemeColors> sheetsApplied;
    if (widgets && theme == m_target && sheetsApplied != m_target) {
        const bool first = !sheetsApplied;
        sheetsApplied = m_target;
        if (!first) reapplyStyleSheets();
    }
    Q_EMIT changed();
}

void AppTheme::apply(const ThemeColors &theme, bool animate)
{
    if (m_animation) m_animation->stop();
    m_target = theme;
    if (!animate || theme == m_current) {
        setCurrent(theme);
        return;
    }
    m_from = m_current;
    if (!m_animation) {
        m_animation = new QVariantAnimation(this);
        m_animation->setStartValue(0.0);
        m_animation->setEndValue(1.0);
        m_animation->setDuration(kThemeSwitchMs);
        m_animation->setEasingCurve(QEasingCurve::InOutQuad);
        connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
            setCurrent(m_from.lerp(m_target, v.toDouble()));
        });
        connect(m_animation, &QVariantAnimation::finished, this, [this] { setCurrent(m_target); });
    }
    m_animation->start();
}

ThemeBinder::ThemeBinder(ThemeController *controller, QObject *parent) : QObject(parent), m_controller(controller)
{
    if (qobject_cast<QApplication *>(QCoreApplication::instance())) {
        // Read before our palette replaces the platform's.
        m_platformLightness = QGuiApplication::palette().color(QPalette::Window).lightness();
        useClientStyle();
        QApplication::setFont(applicationFont());
    }
    update(false);
    if (controller) connect(controller, &ThemeController::changed, this, [this] { update(true); });
}

ThemeColors ThemeBinder::resolved() const
{
    const ThemeMode mode = m_controller ? m_controller->mode() : ThemeMode::System;
    bool dark = false;
    switch (mode) {
    case ThemeMode::Light: dark = false; break;
    case ThemeMode::Dark: dark = true; break;
    case ThemeMode::System: dark = systemPrefersDark(m_platformLightness); break;
    }
    return dark ? buildDarkTheme() : buildLightTheme();
}

void ThemeBinder::update(bool animate) { AppTheme::instance().apply(resolved(), animate); }

}  // namespace qv
