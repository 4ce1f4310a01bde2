#pragma once
// run_tests: the project's test suite in the workspace folder, through the same
// shell choice as run_shell, answered with a one-line summary and the output's tail.

#include "tools/executor.h"
#include "tools/tool_result.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>

#include <memory>

namespace qv {

class ChildStop;

struct TestRunnerLimits {
    qint64 budgetMs = 600'000;
    int killGraceMs = 2000;
};

inline constexpr qsizetype kTestOutputTail = 16'000;

// The test command for the marker files in the folder, or empty when none is known.
QString detectTestCommand(const QString &folder);
// The counts of the last output line that reports any, word → number, in order.
QList<QPair<QString, qint64>> testCounts(const QString &output);
// "TESTS: 3 failed, 10 passed (exit 1)" or "TESTS: exit 0 (passed)".
QString testSummary(const QString &output, int exitCode);

// `stop`, when set, ends the command when the page goes away.
QCoro::Task<ToolExecResult> runTests(QJsonObject args, QString workDir, TestRunnerLimits limits = {},
                                     std::shared_ptr<ChildStop> stop = {});

// The executor's handler of run_tests.
QCoro::Task<ToolExecResult> runTestsTool(ToolCall call);

}  // namespace qv
