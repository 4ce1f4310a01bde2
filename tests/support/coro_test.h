#pragma once
// Running coroutines from QtTest test functions.

#include <QCoroTask>
#include <QTest>

#include <exception>
#include <optional>

namespace qv::test {

namespace detail {

// QCoro::waitFor never returns when the awaited task throws (its helper skips
// the loop's quit), so the failure is caught here and rethrown after the wait.
template <typename T>
QCoro::Task<void> capture(QCoro::Task<T> task, std::optional<T> &value, std::exception_ptr &error)
{
    try {
        value.emplace(co_await std::move(task));
    } catch (...) {
        error = std::current_exception();
    }
}

inline QCoro::Task<void> captureVoid(QCoro::Task<void> task, std::exception_ptr &error)
{
    try {
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
}

}  // namespace detail

// Runs a task to its end on the event loop and gives its value (rethrowing its failure).
template <typename T>
T run(QCoro::Task<T> &&task)
{
    std::optional<T> value;
    std::exception_ptr error;
    QCoro::waitFor(detail::capture<T>(std::move(task), value, error));
    if (error) std::rethrow_exception(error);
    return std::move(*value);
}

inline void run(QCoro::Task<void> &&task)
{
    std::exception_ptr error;
    QCoro::waitFor(detail::captureVoid(std::move(task), error));
    if (error) std::rethrow_exception(error);
}

// Runs a task to its end and gives the failure it ended with (none when it succeeded).
template <typename T>
std::exception_ptr failureOf(QCoro::Task<T> &&task)
{
    try {
        run(std::move(task));
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

}  // namespace qv::test
