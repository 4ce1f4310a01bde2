// The client's entry point: start-up in its fixed order, then the event loop.

#include "app/bus_warm_up.h"
#include "app/first_paint.h"
#include "app/font_warm_up.h"
#include "app/guarded_application.h"
#include "app/quorvane_app.h"
#include "app/start_up.h"
#include "app/window_fit.h"
#include "core/api_client.h"
#include "core/detach.h"
#include "platform/app_dirs.h"
#include "platform/clock.h"
#include "platform/keychain_credential_store.h"
#include "state/auth_store.h"
#include "state/chat_store.h"
#include "state/credential_store.h"
#include "state/history_storage.h"
#include "state/locale_controller.h"
#include "state/mcp_store.h"
#include "state/preference_store.h"
#include "state/sovereignty_store.h"
#include "state/theme_controller.h"
#include "tools/call_journal.h"
#include "tools/executor.h"
#include "ui/shell/main_window.h"
#include "ui/widgets/qv_theme.h"

#include <QApplication>
#include <QCursor>
#include <QDebug>
#include <QScreen>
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

// Step 8: centred on the display under the pointer (else the primary one). Shown
// before the root view is built: the display maps the window while the first page
// is made, and the page is laid out once, at the window's own size. Its first paint
// waits for the event loop, so it draws the finished page.
void prepareAndShow(MainWindow *window, const WindowFit &fit)
{
    if (window->isFullScreen()) window->showNormal();
    if (window->isMaximized()) window->showNormal();
    if (window->isMinimized()) window->showNormal();
    window->resize(fit.size.toSize());
    // With one display there is nothing to ask the display server.
    QScreen *screen = nullptr;
    if (QGuiApplication::screens().size() > 1) screen = QGuiApplication::screenAt(QCursor::pos());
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
}

// Step 16: the root view over the six stores, in the window.
void mount(const AppContext &stores, MainWindow *window)
{
    auto *root = new QuorvaneApp(stores, window);
    window->layout()->addWidget(root);
    root->show();
}

// Start-up, steps 2 to 16, each awaited in turn. The window and the parent of the
// stores are main's and outlive every step (the loop ends before they do).
QCoro::Task<void> run(QApplication *app, QObject *storeParent, MainWindow *window)
{
    // Steps 2 to 4: error reporting and its hooks, the call journal.
    co_await prepareReporting();

    // Steps 5 to 8.
    auto *frame = new QVBoxLayout(window);
    frame->setContentsMargins(0, 0, 0, 0);
    frame->setSpacing(0);
    prepareAndShow(window, fitWindow(screenSize()));

    // Step 9: the stores live as long as the process.
    AppContext stores;
    stores.session = &applianceSession();
    stores.api = &api();
    stores.clock = &qv::clock();
    stores.preferences = &preferences();
    stores.credentials = &credentials();
    stores.journal = callJournal();
    stores.executors = [](const QString &workspace) { return std::make_unique<LocalToolExecutor>(workspace); };
    stores.auth = new AuthStore(storeParent);
    stores.chats = new ChatStore(storeParent);
    stores.theme = new ThemeController(ThemeMode::System, storeParent);
    stores.locale = new LocaleController(QStringLiteral("en"), storeParent);
    stores.mcp = new McpStore(*stores.clock, storeParent);
    stores.sovereignty = new SovereigntyStore(storeParent);
    // Nothing saved is lost at exit: pending history writes finish first.
    QObject::connect(app, &QCoreApplication::aboutToQuit, stores.chats, &ChatStore::flushNow);

    // Steps 10 to 16. The step is named before it is awaited: GCC 12 can destroy
    // the captures of a lambda written inside a co_await expression twice (here the
    // call journal's shared pointer, which was freed early and broke the heap at exit).
    std::function<void()> mountNow = [stores, window] { mount(stores, window); };
    // The first page is drawn before the rest of start-up (at most a second's wait
    // when the window is kept off screen).
    std::function<QCoro::Task<void>()> drawn = [app] {
        return firstPaintOf(app, QStringLiteral("quorvane-app"), 1000);
    };
    co_await startUp(stores, std::move(mountNow), std::move(drawn));
}

}  // namespace

int main(int argc, char **argv)
{
    // Declared before the application object so that it outlives the stores (the
    // conversation store writes what is still pending when it is destroyed).
    std::unique_ptr<HistoryFolder> historyFiles;

    // The font configuration is read while the application object connects to the
    // display, then the toolkit's font list while the window is made and mapped.
    FontWarmUp fonts;
    // Step 1: the application object's event delivery reports what a handler throws.
    GuardedApplication app(argc, argv);
    fonts.applicationReady();
    // The session bus is connected meanwhile as well (the first window shown asks for it).
    BusWarmUp bus;
    QApplication::setApplicationName(QStringLiteral("Quorvane"));
    QApplication::setOrganizationName(QStringLiteral("Quorvane"));
    QApplication::setApplicationVersion(QStringLiteral(QV_APP_VERSION));
    // Before the first view exists, so that every view inherits it.
    QApplication::setFont(applicationFont());

    SettingsPreferenceStore preferenceFile;
    setPreferences(&preferenceFile);
    KeychainCredentialStore keychain;
    setCredentials(&keychain);
    // Each account's conversations in its own file in the application-data folder.
    if (const auto folder = appSupportDir()) {
        historyFiles = std::make_unique<HistoryFolder>(*folder);
        setHistoryStorage(historyFiles.get());
    } else {
        qWarning().noquote() << "Quorvane: no application-data folder — conversations are kept for this session only";
    }

    // Ended in reverse order at exit: the window first, then the stores (whose last
    // writes still find the preference and credential stores), then the rest.
    QObject stores;
    auto window = std::make_unique<MainWindow>();

    installTestingHooks(&app);
    detach(run(&app, &stores, window.get()), QStringLiteral("start-up"));
    const int code = app.exec();
    fonts.finish();
    return code;
}
