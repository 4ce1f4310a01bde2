/*
 * Wraps Qt's event delivery in a catch-all: an exception that leaves a handler becomes a log line
 * and a detached report, and the event loop goes on.
 */
#include "app/guarded_application.h"

#include "core/detach.h"
#include "core/report.h"

#include <QDebug>
#include <QEvent>
#include <QMetaEnum>

namespace qv {

namespace {

// Both arguments come by value, so the coroutine's frame holds its own copies and the report can
// go on after notify() has returned.
QCoro::Task<void> reportToolkitError(std::exception_ptr error, QString op)
{
    // The arguments as locals: GCC 12 can destroy temporaries of a co_await expression twice.
    QString component = QString::fromLatin1(kToolkitComponent);
    std::optional<QString> area = std::move(op);
    auto task = reportError(error, std::move(component), std::move(area), QString(), QStringLiteral("error"));
    co_await std::move(task);
}

}  // namespace

GuardedApplication::GuardedApplication(int &argc, char **argv) : QApplication(argc, argv) {}

bool GuardedApplication::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        // Keeps the thrown object alive past this catch block, which the report may outlast.
        const std::exception_ptr error = std::current_exception();
        // The area: which kind of event, delivered to which kind of object.
        const char *eventName = QMetaEnum::fromType<QEvent::Type>().valueToKey(event ? event->type() : QEvent::None);
        // Reads for example "MouseButtonPress to QPushButton"; an event type without a registered
        // name gives "event".
        const QString op = QStringLiteral("%1 to %2")
                               .arg(QString::fromLatin1(eventName ? eventName : "event"),
                                    QString::fromLatin1(receiver ? receiver->metaObject()->className() : "nothing"));
        qWarning().noquote() << "an event handler threw during" << op << ":" << describeError(error);
        detach(reportToolkitError(error, op), QStringLiteral("error report"));
        return false;
    }
}

}  // namespace qv
