// The client's entry point: start-up in its fixed order, then the event loop.

#include "app/quorvane_app.h"
#include "app/user_change_listener.h"
#include "app/window_fit.h"
#include "core/detach.h"
#include "platform/app_dirs.h"
#include "platform/keychain_credential_store.h"
#include "state/auth_store.h"
#include "state/chat_store.h"
#include "state/credential_store.h"
#include "state/history_storage.h"
#include "state/locale_controller.h"
#include "state/preference_store.h"
#include "state/sovereignty_store.h"
#include "state/theme_controller.h"
#include "ui/shell/main_window.h"

#include <QApplication>
#include <QCursor>
#include <QDebug>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>

namespace {

using namespace qv;

// Step 6: the work area of the primary display (its full size when it reports
// no work area); 0 × 0 when there is no display to ask.
QSizeF screenSize()
{
    QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen) return {};
    const QSize available = screen->availableSize();
    return available.isEmpty() ? QSizeF(screen->size()) : QSizeF(available);
}

// Step 8: centred on the display under the pointer (else the primary one).
void prepareAndShow(MainWindow *window, const WindowFit &fit)
{
    QTimer::singleShot(0, window, [window, fit] {
        if (window->isFullScreen()) window->showNormal();
        if (window->isMaximized()) window->showNormal();
        if (window->isMinimized()) window->showNormal();
        window->resize(fit.size.toSize());
        QScreen *screen = QGuiApplication::screenAt(QCursor::pos());
        if (!screen) screen = QGuiApplication::primaryScreen();
        if (screen) {
            const QRect area = screen->availableGeometry();
            window->move(area.center() - QPoint(window->width() / 2, window->height() / 2));
        }
        window->setMinimumSize(fit.minimumSize.toSize());
        window->setWindowTitle(QStringLiteral("Quorvane"));
        window->show();
        window->raise();
        window->activateWindow();
    });
}

struct Stores {
    AuthStore *auth = nullptr;
    ChatStore *chats = nullptr;
    ThemeController *theme = nullptr;
    LocaleController *locale = nullptr;
    SovereigntyStore *sovereignty = nullptr;
};

QCoro::Task<void> startUp(Stores stores, QPointer<MainWindow> window)
{
    // Step 10.
    co_await stores.auth->init();
    // Step 11.
    co_await stores.chats->loadFor(stores.auth->userId());
    // Step 12: a token stored without a user id; the id is asked in the background.
    if (stores.auth->userId().isEmpty() && stores.auth->isAuthed()) {
        detach(
            [](Stores s) -> QCoro::Task<void> {
                const QString id = co_await s.auth->resolveUserId();
                if (!id.isEmpty()) detach(s.chats->loadFor(id), QStringLiteral("loading the conversations"));
            }(stores),
            QStringLiteral("resolving the signed-in user"));
    }
    // Step 13.
    new UserChangeListener(stores.auth, stores.chats, stores.auth->userId(), stores.auth);
    // Step 14.
    stores.theme->init();
    stores.locale->init();
    stores.sovereignty->init();
    // Step 15: McpStore::init() is started here, without waiting, once the MCP store joins start-up.
    // Step 16.
    if (!window) co_return;
    AppContext context;
    context.auth = stores.auth;
    context.chats = stores.chats;
    context.theme = stores.theme;
    context.locale = stores.locale;
    context.sovereignty = stores.sovereignty;
    auto *root = new QuorvaneApp(context, window);
    window->layout()->addWidget(root);
    root->show();
}

}  // namespace

int main(int argc, char **argv)
{
    // Step 1.
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quorvane"));
    QApplication::setOrganizationName(QStringLiteral("Quorvane"));
    QApplication::setApplicationVersion(QStringLiteral(QV_APP_VERSION));

    SettingsPreferenceStore preferenceFile;
    setPreferences(&preferenceFile);
    KeychainCredentialStore keychain;
    setCredentials(&keychain);
    // Each account's conversations in its own file in the application-data folder.
    std::unique_ptr<HistoryFolder> historyFiles;
    if (const auto folder = appSupportDir()) {
        historyFiles = std::make_unique<HistoryFolder>(*folder);
        setHistoryStorage(historyFiles.get());
    } else {
        qWarning().noquote() << "Quorvane: no application-data folder — conversations are kept for this session only";
    }

    // Steps 2 and 3: error reporting (application version, spool file, the toolkit's
    // and the runtime's uncaught-error hooks) starts here once it is part of the client.
    // Step 4: the call journal loads its file here once it is part of the client.

    // Steps 5 to 8.
    auto *window = new MainWindow;
    auto *frame = new QVBoxLayout(window);
    frame->setContentsMargins(0, 0, 0, 0);
    frame->setSpacing(0);
    prepareAndShow(window, fitWindow(screenSize()));

    // Step 9: the stores live as long as the process.
    Stores stores;
    stores.auth = new AuthStore(&app);
    stores.chats = new ChatStore(&app);
    stores.theme = new ThemeController(ThemeMode::System, &app);
    stores.locale = new LocaleController(QStringLiteral("en"), &app);
    stores.sovereignty = new SovereigntyStore(&app);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, stores.chats, &ChatStore::flushNow);

    detach(startUp(stores, window), QStringLiteral("start-up"));
    const int code = app.exec();
    delete window;
    return code;
}
