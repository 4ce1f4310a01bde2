#pragma once
// Noticing when a view is first drawn on screen: the moment start-up work that the
// first page does not need may begin, and what test runs of the client watch for.

#include <QCoroTask>
#include <QString>

#include <functional>

class QApplication;

namespace qv {

// Calls `then` once, from the event loop, after the first paint of the widget
// named `objectName` (anywhere in the application) has been handled.
void afterFirstPaint(QApplication *app, QString objectName, std::function<void()> then);

// Ends once that first paint has been handled, or after `limitMs` when nothing
// was drawn by then (a window kept off screen).
QCoro::Task<void> firstPaintOf(QApplication *app, QString objectName, int limitMs);

// Test runs of the client: with QV_TESTING in the environment, the client writes
// "qv-testing: login page drawn" on its standard output once the login page is
// first drawn, and with QV_TESTING=quit it then closes its window the way a user
// would, ending through the normal exit path.
void installTestingHooks(QApplication *app);

}  // namespace qv
