#include "app/first_paint.h"

#include "platform/wake_watch.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <cstdio>

namespace qv {

namespace {

class FirstPaintWatch : public QObject {
public:
    FirstPaintWatch(QString name, std::function<void()> then, QObject *parent)
        : QObject(parent), m_name(std::move(name)), m_then(std::move(then))
    {
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (!m_fired && event->type() == QEvent::Paint && watched->isWidgetType() && watched->objectName() == m_name) {
            m_fired = true;
            // Once this paint is done, from a clean pass of the loop.
            QTimer::singleShot(0, this, [this] {
                qApp->removeEventFilter(this);
                if (m_then) m_then();
                deleteLater();
            });
        }
        return false;
    }

private:
    QString m_name;
    std::function<void()> m_then;
    bool m_fired = false;
};

}  // namespace

void afterFirstPaint(QApplication *app, QString objectName, std::function<void()> then)
{
    app->installEventFilter(new FirstPaintWatch(std::move(objectName), std::move(then), app));
}

QCoro::Task<void> firstPaintOf(QApplication *app, QString objectName, int limitMs)
{
    WakeWatch watch;
    bool drawn = false;
    // The paint may come after the wait ended: the flag is only set while the watch
    // (and so this frame) is alive. Both callbacks are named before they are handed
    // on: g++ 12 can free the captures of a lambda given as a temporary inside a
    // co_await expression twice.
    QPointer<WakeWatch> waiting(&watch);
    bool *seen = &drawn;
    std::function<void()> then = [waiting, seen] {
        if (!waiting) return;
        *seen = true;
        waiting->wake();
    };
    afterFirstPaint(app, std::move(objectName), std::move(then));
    std::function<bool()> reached = [seen] { return *seen; };
    co_await watch.until(limitMs, std::move(reached));
}

void installTestingHooks(QApplication *app)
{
    if (!qEnvironmentVariableIsSet("QV_TESTING")) return;
    const bool quit = qEnvironmentVariable("QV_TESTING") == QLatin1String("quit");
    afterFirstPaint(app, QStringLiteral("login-page"), [quit] {
        std::fputs("qv-testing: login page drawn\n", stdout);
        std::fflush(stdout);
        if (!quit) return;
        const auto windows = QApplication::topLevelWidgets();
        for (QWidget *w : windows)
            if (w->isVisible()) w->close();
    });
}

}  // namespace qv
