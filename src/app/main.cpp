// The client's entry point: start-up in its fixed order, then the event loop.

#include "app/bus_warm_up.h"
#include "app/client_assembly.h"
#include "app/first_paint.h"
#include "app/font_warm_up.h"
#include "app/guarded_application.h"
#include "app/window_end.h"
#include "core/detach.h"
#include "platform/app_dirs.h"
#include "platform/client_helpers.h"
#include "platform/keychain_credential_store.h"
#include "platform/process_tree.h"
#include "state/credential_store.h"
#include "state/history_storage.h"
#include "state/preference_store.h"
#include "ui/shell/main_window.h"
#include "ui/widgets/qv_theme.h"

#include <QApplication>
#include <QDebug>
#include <QPointer>

#include <memory>

namespace {

using namespace qv;

// Start-up after the application object, as the whole-window tests run it too.
QCoro::Task<void> run(QApplication *app, QObject *storeParent, MainWindow *window)
{
    co_await assembleClient(app, storeParent, window);
}

}  // namespace

int main(int argc, char **argv)
{
    // For the whole of its life no program of a tool call traces the client.
    keepFromTracing();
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
    // Before any tool call: the client's own files lie beyond every tool's writes,
    // wherever the client is installed.
    setClientOwnPaths(clientOwnFiles());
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
    // Held by a guard, not owned outright: a window destroyed by force is already gone.
    QPointer<MainWindow> window = new MainWindow;
    endWithWindow(&app, window);

    installTestingHooks(&app);
    detach(run(&app, &stores, window), QStringLiteral("start-up"));
    const int code = app.exec();
    delete window.data();
    fonts.finish();
    return code;
}
