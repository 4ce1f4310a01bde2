/*
 * Fills a ChildSpec from plain arguments, awaits runChild and reduces its outcome to a
 * ProgramOutput.
 */
#include "platform/run_program.h"

#include "platform/process_tree.h"

#include <utility>

namespace qv {

// The parameters are taken by value, since a coroutine's reference parameters can dangle once it
// is suspended.
QCoro::Task<ProgramOutput> runProgram(QString program, QStringList args, int timeoutMs, QString workDir,
                                      std::function<bool(QByteArrayView chunk)> enough)
{
    ChildSpec spec;
    spec.program = std::move(program);
    spec.arguments = std::move(args);
    spec.workDir = std::move(workDir);
    spec.capture = OutputCapture::StdoutOnly;
    spec.budgetMs = timeoutMs;
    spec.killGraceMs = 0;  // a probe past its limit is killed outright
    spec.stdoutEnough = std::move(enough);
    const ChildOutcome outcome = co_await runChild(std::move(spec));

    ProgramOutput out;
    out.started = outcome.end != ChildOutcome::End::FailedToStart;
    // An exited end is not enough: a crashed program has started but not finished, and its exit
    // code is replaced by -1.
    out.finished = outcome.end == ChildOutcome::End::Exited && !outcome.crashed;
    out.exitCode = out.finished ? outcome.exitCode : -1;
    out.stdOut = outcome.out;
    out.stoppedEarly = outcome.stoppedEarly;
    out.cut = outcome.outCut;
    co_return out;
}

}  // namespace qv
