#pragma once
// The theme mode: light, dark or following the operating system. Kept in the
// preference "qv_theme_mode"; views follow changed().

#include <QObject>
#include <QString>

namespace qv {

enum class ThemeMode { Light, Dark, System };

QString themeModeName(ThemeMode mode);              // "light", "dark", "system"
ThemeMode themeModeFromName(const QString &name);   // anything unknown is System

class ThemeController : public QObject {
    Q_OBJECT
public:
    explicit ThemeController(ThemeMode mode = ThemeMode::System, QObject *parent = nullptr);

    ThemeMode mode() const { return m_mode; }
    // Reads "qv_theme_mode" ("light", "dark", else system) and notifies.
    void init();
    // A different mode changes, notifies, then is written.
    void setMode(ThemeMode mode);

Q_SIGNALS:
    void changed();

private:
    ThemeMode m_mode;
};

}  // namespace qv
