/*
 * Starts coroutines that nobody awaits and routes what they throw to one process-wide handler, or
 * to the log when none is set. detach wraps each task in guarded, whose catch blocks end the
 * failure there.
 */
#include "core/detach.h"

#include "core/json_util.h"

#include <QDebug>

#include <stdexcept>

namespace qv {

namespace {

DetachedErrorHandler &handler()
{
    static DetachedErrorHandler h;
    return h;
}

// `where` is taken by value because the coroutine can outlive the caller's string.
QCoro::Task<void> guarded(QCoro::Task<void> task, QString where)
{
    try {
        co_await std::move(task);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (handler()) {
            try {
                handler()(error, where);
            } catch (...) {
                qWarning().noquote() << "error handler failed for" << where;
            }
        } else {
            qWarning().noquote() << "unhandled failure in" << where << ":" << describeError(error);
        }
    }
}

}  // namespace

void detach(QCoro::Task<void> task, const QString &where)
{
    // The wrapper catches everything, so dropping its task is safe: QCoro keeps
    // the coroutine running until it finishes.
    guarded(std::move(task), where);
}

void setDetachedErrorHandler(DetachedErrorHandler h) { handler() = std::move(h); }

QString describeError(std::exception_ptr error)
{
    // Rethrowing a null exception_ptr is undefined, so null gives an empty text.
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown failure");
    }
}

}  // namespace qv
