#pragma once
// Running coroutines from QtTest test functions.

#include <QCoroTask>
#include <QTest>

namespace qv::test {

// Runs a task to its end on the event loop and gives its value (rethrowing its failure).
template <typename T>
T run(QCoro::Task<T> &&task)
{
    return QCoro::waitFor(std::move(task));
}

inline void run(QCoro::Task<void> &&task) { QCoro::waitFor(std::move(task)); }

}  // namespace qv::test
