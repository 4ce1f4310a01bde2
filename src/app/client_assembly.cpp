#include "app/client_assembly.h"

#include "app/first_paint.h"
#include "app/quorvane_app.h"
#include "app/start_up.h"
#include "app/window_fit.h"
#include "core/api_client.h"
#include "platform/clock.h"
#include "state/auth_store.h"
#include "state/chat_store.h"
#include "state/credential_store.h"
#include "state/locale_controller.h"
#include "state/mcp_store.h"
#include "state/preference_store.h"
#include "state/sovereignty_store.h"
#include "state/theme_controller.h"
#include "tools/call_journal.h"
#include "tools/executor.h"
#include "ui/shell/main_window.h"

#include <QApplication>
#include <QCursor>
#include <QScreen>
#include <QVBoxLayout>

namespace qv {

namespace {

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
void prepareAndShow(MainWindow *window, const WindowFit &fit, bool fitToScreen)
{
    if (window->isFullScreen()) window->showNormal();
    if (window->isMaximized()) window->showNormal();
    if (window->isMinimized()) window->showNormal();
    if (fitToScreen) {
        window->resize(fit.size.toSize());
        // With one display there is nothing to ask the display server.
        QScreen *screen = nullptr;
        if (QGuiApplication::screens().size() > 1) screen = QGuiApplication::screenAt(QCursor::pos());
        if (!screen) screen = QGuiApplication::primaryScreen();
        if (screen) {
            const QRect area = screen->availableGeometry();
            window->move(area.center() - QPoint(window->width() / 2, window->height() / 2));
        }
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

}  // namespace

QCoro::Task<AppContext> assembleClient(QApplication *app, QObject *storeParent, MainWindow *window,
                                       ClientOptions options)
{
    QPointer<MainWindow> alive(window);
    // Steps 2 to 4: error reporting and its hooks, the call journal.
    co_await prepareReporting();
    if (!alive) co_return AppContext{};

    // Steps 5 to 8.
    auto *frame = new QVBoxLayout(window);
    frame->setContentsMargins(0, 0, 0, 0);
    frame->setSpacing(0);
    prepareAndShow(window, fitWindow(screenSize()), options.fitToScreen);

    // Step 9: the stores live as long as their parent.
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
    std::function<void()> mountNow = [stores, alive] {
        if (alive) mount(stores, alive);
    };
    // The first page is drawn before the rest of start-up (at most a second's wait
    // when the window is kept off screen).
    std::function<QCoro::Task<void>()> drawn;
    const int limit = options.firstPaintLimitMs;
    if (limit > 0)
        drawn = [app, limit] { return firstPaintOf(app, QStringLiteral("quorvane-app"), limit); };
    co_await startUp(stores, std::move(mountNow), std::move(drawn));
    co_return stores;
}

}  // namespace qv
