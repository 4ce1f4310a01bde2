#include "app/first_paint.h"

#include "platform/wake_watch.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <memory>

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
    auto drawn = std::make_shared<bool>(false);
    WakeWatch watch;
    QPointer<WakeWatch> waiting(&watch);
    afterFirstPaint(app, std::move(objectName), [drawn, waiting] {
        *drawn = true;
        if (waiting) waiting->wake();
    });
    co_await watch.until(limitMs, [drawn] { return *drawn; });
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
