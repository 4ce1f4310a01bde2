#pragma once
// The end of the client's window as the end of the client. A close (the title
// bar's button, the window manager's close) ends the event loop through Qt's
// last-window rule; two ends never count as a close and are followed here: the
// window object destroyed, and its native window destroyed by another program (a
// window manager's forced close: the X server then reports the window gone while
// Qt still takes it for shown). Either ends the event loop the normal way, so
// everything pending is saved as after a close.

class QApplication;

namespace qv {

class MainWindow;

void endWithWindow(QApplication *app, MainWindow *window);

}  // namespace qv
