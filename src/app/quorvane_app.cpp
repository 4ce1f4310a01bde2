#include "app/quorvane_app.h"

#include "i18n/tr.h"
#include "state/auth_store.h"
#include "state/locale_controller.h"
#include "state/theme_controller.h"
#include "ui/chat/chat_page.h"
#include "ui/shell/app_shell.h"
#include "ui/shell/login_page.h"
#include "ui/shell/shell_dialogs.h"
#include "ui/shell/shell_pages.h"
#include "ui/widgets/qv_theme.h"

#include <QApplication>
#include <QEvent>
#include <QVBoxLayout>

namespace qv {

QuorvaneApp::QuorvaneApp(AppContext stores, QWidget *parent) : QWidget(parent), m_stores(stores)
{
    setObjectName(QStringLiteral("quorvane-app"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_theme = new ThemeBinder(stores.theme, this);
    rebuildFrame();
    if (stores.locale) connect(stores.locale, &LocaleController::changed, this, &QuorvaneApp::rebuildFrame);
    if (stores.auth) connect(stores.auth, &AuthStore::changed, this, &QuorvaneApp::chooseHome);
    chooseHome();
}

QuorvaneApp::~QuorvaneApp() = default;

void QuorvaneApp::rebuildFrame()
{
    const QString code = m_stores.locale ? m_stores.locale->code() : QStringLiteral("en");
    setCurrentLanguage(code);
    const QLocale locale(code == QLatin1String("ar") ? QLocale::Arabic : QLocale::English);
    QLocale::setDefault(locale);
    loadToolkitTranslations(code == QLatin1String("ar") ? code : QStringLiteral("en"));
    const Qt::LayoutDirection direction = code == QLatin1String("ar") ? Qt::RightToLeft : Qt::LeftToRight;
    if (qobject_cast<QApplication *>(QCoreApplication::instance())) QApplication::setLayoutDirection(direction);
    setLayoutDirection(direction);
    if (QWidget *w = window()) w->setWindowTitle(QStringLiteral("Quorvane"));
    // Every view re-reads its texts: the event goes to the window alone and Qt
    // hands it down, each widget passing it to the children it has after its own
    // handler ran, so views that rebuild their children on it are safe. (A list
    // of widgets taken beforehand would hold the ones such a view deleted.)
    // The whole window, also what lies over it (menus drawn in the window).
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(window() ? window() : this, &change);
}

void QuorvaneApp::chooseHome()
{
    const bool signedIn = m_stores.auth && m_stores.auth->isAuthed();
    if (m_homeChosen && signedIn == m_showingShell) return;
    const bool signingIn = m_homeChosen && signedIn;
    m_homeChosen = true;
    m_showingShell = signedIn;
    if (m_home) {
        layout()->removeWidget(m_home);
        m_home->deleteLater();
    }
    if (signedIn) {
        auto *shell = new AppShell(m_stores, this);
        furnishShell(shell, m_stores, widgetShellDialogs());
        m_home = shell;
    } else {
        m_home = new LoginPage(m_stores, this);
    }
    layout()->addWidget(m_home);
    m_home->show();
    // Signed in from the login page: the keyboard goes to where the user types
    // (the login field that held it is going away with its page).
    if (signingIn)
        if (ChatPage *chat = static_cast<AppShell *>(m_home.data())->chatPage()) chat->setFocus(Qt::OtherFocusReason);
}

}  // namespace qv
