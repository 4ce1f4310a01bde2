#pragma once
// The settings page, over the chat view: the account (e-mail and password
// changes), the look (theme and language, switched at once), the sovereignty
// settings and always-allow rules, the MCP servers, the connection (version,
// appliance address, sign-out) and, for administrators, the appliance's health.
// Made afresh at each opening; every asynchronous step changes the page only
// while it is still shown.

#include "state/app_context.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLineEdit;
class QPushButton;

namespace qv {

class AutoAllowancesSection;
class GlyphButton;
class McpSection;
class PageScaffold;
class SegmentedSelector;
class SettingsCard;
class ShellDialogs;
class SovereigntySection;
class ThemedLabel;

// The client's version and build, or none when they cannot be read.
struct AppVersion {
    QString version;
    QString build;
};
using AppVersionSource = std::function<QCoro::Task<std::optional<AppVersion>>()>;
// The application's own version (QCoreApplication) and build number.
AppVersionSource applicationVersionSource();

class SettingsPage : public QWidget {
    Q_OBJECT
public:
    SettingsPage(AppContext context, std::function<void()> onClose, std::shared_ptr<ShellDialogs> dialogs,
                 AppVersionSource version = applicationVersionSource(), QWidget *parent = nullptr);
    ~SettingsPage() override;

    // The cards' titles, in order.
    QStringList cardTitles() const;
    PageScaffold *scaffold() const { return m_scaffold; }

    // State, for tests.
    bool savingEmail() const { return m_savingEmail; }
    bool savingPassword() const { return m_savingPassword; }
    std::optional<QString> emailMessage() const { return m_emailMessage; }
    std::optional<QString> passwordMessage() const { return m_passwordMessage; }
    const std::optional<QJsonObject> &health() const { return m_health; }
    std::optional<QString> healthError() const { return m_healthError; }
    bool checkingHealth() const { return m_checkingHealth; }
    QString version() const { return m_version; }
    QString healthText() const;

    McpSection *mcpSection() const { return m_mcp; }
    SovereigntySection *sovereigntySection() const { return m_sovereignty; }
    AutoAllowancesSection *autoAllowancesSection() const { return m_allowances; }

    void saveEmail();
    void savePassword();
    void loadHealth();

protected:
    void changeEvent(QEvent *event) override;

private:
    QWidget *accountBody();
    QWidget *appearanceBody();
    QWidget *connectionBody();
    QWidget *healthBody();
    void retranslate();
    void refresh();
    void restyle();
    QCoro::Task<void> saveEmailTask();
    QCoro::Task<void> savePasswordTask();
    QCoro::Task<void> loadHealthTask();
    QCoro::Task<void> loadVersionTask(AppVersionSource source);

    AppContext m_context;
    std::function<void()> m_onClose;
    std::shared_ptr<ShellDialogs> m_dialogs;
    std::shared_ptr<bool> m_alive;

    // State.
    bool m_savingEmail = false;
    bool m_savingPassword = false;
    std::optional<QString> m_emailMessage;
    std::optional<QString> m_passwordMessage;
    std::optional<QJsonObject> m_health;
    std::optional<QString> m_healthError;
    bool m_checkingHealth = false;
    QString m_version;

    // Views.
    PageScaffold *m_scaffold = nullptr;
    QList<SettingsCard *> m_cards;
    SettingsCard *m_healthCard = nullptr;
    QList<std::function<void()>> m_texts;  // re-reads every static text
    ThemedLabel *m_signedIn = nullptr;
    QLineEdit *m_email = nullptr;
    QPushButton *m_saveEmail = nullptr;
    ThemedLabel *m_emailLine = nullptr;
    QLineEdit *m_currentPassword = nullptr;
    QLineEdit *m_newPassword = nullptr;
    QPushButton *m_update = nullptr;
    ThemedLabel *m_passwordLine = nullptr;
    SegmentedSelector *m_theme = nullptr;
    SegmentedSelector *m_language = nullptr;
    SovereigntySection *m_sovereignty = nullptr;
    AutoAllowancesSection *m_allowances = nullptr;
    McpSection *m_mcp = nullptr;
    ThemedLabel *m_versionLine = nullptr;
    ThemedLabel *m_address = nullptr;
    QPushButton *m_signOut = nullptr;
    GlyphButton *m_refreshHealth = nullptr;
    QWidget *m_healthIcon = nullptr;
    ThemedLabel *m_healthLine = nullptr;
};

}  // namespace qv
