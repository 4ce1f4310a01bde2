/*
 * Runs a project's test suite and answers with a one-line summary above the end of its output. The
 * command comes from the arguments or, failing that, from marker files in the folder. After the
 * child process has exited, its two streams are decoded and joined; the counts are searched in
 * that whole text, while only its tail is shown. Success follows the exit code alone, never the
 * counts.
 */
#include "tools/test_runner.h"

#include "platform/process_tree.h"
#include "platform/shell_choice.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <exception>

namespace qv {

namespace {

bool entryExists(const QString &folder, const QString &name)
{
    // exists() follows links and is false for a dangling one, so the link test lets such a marker
    // count as well.
    const QFileInfo info(QDir(folder).filePath(name));
    return info.exists() || info.isSymLink();
}

}  // namespace

// The first match wins: a folder with both package.json and tests gets npm, not pytest.
QString detectTestCommand(const QString &folder)
{
    if (entryExists(folder, QStringLiteral("package.json"))) return QStringLiteral("npm test --silent");
    for (const char *marker : {"pyproject.toml", "pytest.ini", "tests"}) {
        if (entryExists(folder, QString::fromLatin1(marker))) return QStringLiteral("pytest -q");
    }
    if (entryExists(folder, QStringLiteral("go.mod"))) return QStringLiteral("go test ./...");
    if (entryExists(folder, QStringLiteral("Cargo.toml"))) return QStringLiteral("cargo test");
    return {};
}

// Walks up from the last line and stops at the first one holding a count, so counts printed
// earlier in the run are ignored. "2 failed, 10 passed, 1 error in 3s" gives failed 2, passed 10,
// error 1.
QList<QPair<QString, qint64>> testCounts(const QString &output)
{
    static const QRegularExpression re(QStringLiteral("(\\d+)\\s+(passed|failed|errors?|skipped)\\b"),
                                       QRegularExpression::CaseInsensitiveOption);
    QList<QPair<QString, qint64>> counts;
    const QStringList lines = output.split(QLatin1Char('\n'));
    for (qsizetype i = lines.size() - 1; i >= 0; --i) {
        auto it = re.globalMatch(lines.at(i));
        if (!it.hasNext()) continue;
        while (it.hasNext()) {
            const auto m = it.next();
            QString word = m.captured(2).toLower();
            // Turns "errors" into "error", so both spellings share one entry; the other words do
            // not end in s.
            if (word.endsWith(QLatin1Char('s'))) word.chop(1);
            const qint64 n = m.captured(1).toLongLong();
            // A word repeated on the line keeps its first place but takes the later number: "1
            // passed, 3 passed" gives passed 3.
            auto found = std::find_if(counts.begin(), counts.end(), [&](const auto &e) { return e.first == word; });
            if (found != counts.end()) found->second = n;
            else counts.append({word, n});
        }
        break;
    }
    return counts;
}

// Without counts the exit code supplies the word passed or FAILED; with counts it is only
// appended, and the numbers stand as printed.
QString testSummary(const QString &output, int exitCode)
{
    const auto counts = testCounts(output);
    if (counts.isEmpty()) {
        return QStringLiteral("TESTS: exit %1 (%2)")
            .arg(exitCode)
            .arg(exitCode == 0 ? QStringLiteral("passed") : QStringLiteral("FAILED"));
    }
    QStringList parts;
    for (const auto &[word, n] : counts) parts << QStringLiteral("%1 %2").arg(n).arg(word);
    return QStringLiteral("TESTS: ") + parts.join(QStringLiteral(", ")) + QStringLiteral(" (exit %1)").arg(exitCode);
}

QCoro::Task<ToolExecResult> runTests(QJsonObject args, QString workDir, TestRunnerLimits limits,
                                     std::shared_ptr<ChildStop> stop)
{
    try {
        // Trimmed first, so a command of blanks only also leads to detection.
        QString command = argText(args, QStringLiteral("command")).trimmed();
        if (command.isEmpty()) command = detectTestCommand(workDir);
        if (command.isEmpty()) {
            co_return ToolExecResult::fail(
                QStringLiteral("ERROR: no test command given and none could be auto-detected"));
        }
        const std::optional<BashChoice> bash = co_await winBash();
        ChildSpec spec;
        // The pipefail line goes only into the bash script; the plain command is handed over
        // beside it, and an empty program name means that no bash was found.
        setShellCommand(spec, bash ? bash->program : QString(), QStringLiteral("set -o pipefail\n") + command, command);
        spec.workDir = workDir;
        spec.capture = OutputCapture::Separate;
        // Only the end is shown: the last bytes of each stream are kept, enough for the
        // characters shown however they are encoded.
        spec.keptBytes = 12 * kTestOutputTail;
        // Each stream keeps up to 12 * 16,000 = 192,000 bytes, so the text searched for counts can
        // be longer than the tail shown.
        spec.keepLast = true;
        spec.budgetMs = limits.budgetMs;
        spec.killGraceMs = limits.killGraceMs;
        spec.stop = std::move(stop);
        const ChildOutcome outcome = co_await runChild(spec);
        if (outcome.end == ChildOutcome::End::Stopped) co_return ToolExecResult::pageClosed();
        if (outcome.end == ChildOutcome::End::FailedToStart) {
            co_return ToolExecResult::fail(QStringLiteral("ERROR: could not start %1: %2")
                                               .arg(spec.program, outcome.startError));
        }
        // Failed starts and closed pages have returned above, so what is left here is a command
        // stopped before it exited.
        if (outcome.end != ChildOutcome::End::Exited) {
            co_return ToolExecResult::fail(
                QStringLiteral("ERROR: the test command did not finish within its %1s limit and was stopped")
                    .arg(limits.budgetMs / 1000));
        }
        // Standard error is placed after standard output, so a count line there is found first by
        // the upward search, and it also fills the end of the tail.
        const QString output = decodeOutput(outcome.out, OutputDecoding::SystemCodePage) +
                               decodeOutput(outcome.err, OutputDecoding::SystemCodePage);
        // Cut after decoding, so the limit counts QString units and not bytes: of 20,000 units the
        // last 16,000 are shown.
        const QString shown = output.size() > kTestOutputTail ? output.right(kTestOutputTail) : output;
        co_return ToolExecResult{testSummary(output, outcome.exitCode) + QStringLiteral("\n\n") + shown,
                                 outcome.exitCode == 0};
    } catch (const std::exception &e) {
        co_return ToolExecResult::fail(QStringLiteral("ERROR: ") + QString::fromUtf8(e.what()));
    }
}

QCoro::Task<ToolExecResult> runTestsTool(ToolCall call)
{
    // The empty path stands for the workspace folder itself.
    const QString workDir = call.paths.normalize(QString());
    co_return co_await runTests(call.args, workDir, {}, call.stop);
}

}  // namespace qv
