#pragma once
// The client as main() builds it once the application object exists, so that the
// program and the whole-window tests make it the same way: the window's frame
// shown at its fitted size, the six stores over the services (the process's
// preference and credential stores, which the caller sets first), start-up in its
// fixed order, and the root view mounted in the window.

#include "state/app_context.h"

#include <QCoroTask>
#include <QPointer>

class QApplication;
class QObject;

namespace qv {

class MainWindow;

struct ClientOptions {
    // Show the window centred at its fitted size (main). Tests keep their own size.
    bool fitToScreen = true;
    // Wait for the first paint of the first page before the rest of start-up, at
    // most this long (0: do not wait).
    int firstPaintLimitMs = 1000;
};

// Runs start-up steps 2 to 16. `storeParent` and `window` outlive every step; the
// stores are children of `storeParent` and are handed back once made.
QCoro::Task<AppContext> assembleClient(QApplication *app, QObject *storeParent, MainWindow *window,
                                       ClientOptions options = {});

}  // namespace qv
