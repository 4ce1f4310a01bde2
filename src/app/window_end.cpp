#include "app/window_end.h"

#include "ui/shell/main_window.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QPointer>

#include <cstdint>
#include <cstring>

namespace qv {

namespace {

// The X server's report that a window was destroyed (DestroyNotify): the event
// code in the first byte (the top bit marks events sent by another client), the
// destroyed window at byte 8.
constexpr std::uint8_t kDestroyNotify = 17;

class NativeWindowGone final : public QAbstractNativeEventFilter {
public:
    explicit NativeWindowGone(MainWindow *window) : m_window(window) {}

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) override
    {
        if (eventType != "xcb_generic_event_t" || !message || !m_window) return false;
        const auto *bytes = static_cast<const std::uint8_t *>(message);
        if ((bytes[0] & 0x7F) != kDestroyNotify) return false;
        std::uint32_t gone = 0;
        std::memcpy(&gone, bytes + 8, sizeof gone);
        if (!m_window->internalWinId() || gone != std::uint32_t(m_window->internalWinId())) return false;
        // Ended as a close ends it, from the event loop (not inside the platform's
        // event handling).
        QPointer<MainWindow> window = m_window;
        QMetaObject::invokeMethod(
            qApp, [window] { if (window) window->close(); QCoreApplication::quit(); }, Qt::QueuedConnection);
        return false;
    }

private:
    QPointer<MainWindow> m_window;
};

}  // namespace

void endWithWindow(QApplication *app, MainWindow *window)
{
    QObject::connect(window, &QObject::destroyed, app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    auto *filter = new NativeWindowGone(window);
    app->installNativeEventFilter(filter);
    QObject::connect(app, &QObject::destroyed, [filter] { delete filter; });
}

}  // namespace qv
