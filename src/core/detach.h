#pragma once
// Starting work that nobody awaits. A task nobody awaits would swallow its
// exception, so every such task starts through detach(), which hands a failure
// to the installed handler (the error reporter) instead.

#include <QCoroTask>
#include <QString>

#include <exception>
#include <functional>

namespace qv {

using DetachedErrorHandler = std::function<void(std::exception_ptr error, const QString &where)>;

// Runs the task to its end; a failure goes to the handler with `where`.
void detach(QCoro::Task<void> task, const QString &where = {});

// The handler for failures of detached work; without one they are written to the log.
void setDetachedErrorHandler(DetachedErrorHandler handler);

// The readable text of a caught failure.
QString describeError(std::exception_ptr error);

}  // namespace qv
