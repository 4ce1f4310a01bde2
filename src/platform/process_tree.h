#pragma once
// Child processes that are stopped together with everything they started, and a
// coroutine that runs one child under a time budget and a silence limit while the
// event loop keeps running.
//
// Linux: the child becomes the leader of a new session (setsid), so it and all its
// descendants share one process group, which is signalled as a whole. A child of
// runChild is started through a reaper of its own (the client's small program
// qv-call-reaper), the call's child subreaper: what the program leaves behind, in
// its group or not, whatever its environment says, is ended with it. A program
// that kills its reaper hands what it left to the client, a child subreaper itself
// while calls run and as long as anything they left may still exist, which ends
// every process that carries a call's mark when the call ends and whenever one
// that was killed ends later and hands on what it held. The children the client
// starts itself (recordOwnChild) are never taken for a call's, and its own programs
// run below holders of their own (OwnProgram), so nothing they leave comes here.
// Windows: the tree is killed by its root (taskkill /T /F); a child of runChild is
// started in a job object of its own, which is ended with the call. That side is
// compiled only there.
//
// Neither holds a process that was handed to a server already running before the
// call (a terminal multiplexer, a service manager): that one outlives the call.

#include <QByteArray>
#include <QByteArrayView>
#include <QCoroTask>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QStringDecoder>

#include <functional>
#include <memory>
#include <optional>

namespace qv {

// Keeps every other process of this user from tracing this one or reading its
// memory: a call's program that could would make the client start what it likes,
// outside every call, or keep it from ending what the call left. Linux: the
// process is made undumpable (what its children start gets the ordinary setting
// back). The client does it at its start, and runChild again before the first
// call of a process starts.
void keepFromTracing();

// Makes the process start its child in a group of its own. Call before start().
void startInOwnGroup(QProcess &process);

// Prepares a program the client starts for itself outside runChild (OwnProgram,
// src/platform/own_program.h, which starts it below a holder of its own where it
// can); call before start() and after its environment is set, then recordOwnChild
// after it. It starts in the client's own working folder (clientWorkFolder, PWD
// too), never in the client's current one, in a group of its own
// (startInOwnGroup), and Linux makes it the child subreaper of what it starts, so
// that what it leaves behind stays below it while it runs.
void prepareOwnProgram(QProcess &process);

// Records a child this process has just started itself, outside runChild: call
// right after start(). However its limits were changed, it is never ended as
// something a call left (see above); it is forgotten once it has been reaped.
void recordOwnChild(QProcess &process);

// Signals the whole group of a child started with startInOwnGroup (terminate=true:
// the polite signal; false: the one that cannot be ignored). Safe to call when the
// child has already gone: its remaining descendants are still reached.
void signalTree(qint64 pid, bool terminate);

// Stops a running child and its descendants: the polite signal first, then after
// graceMs the hard one; completes once the child itself has exited.
QCoro::Task<void> killTree(QProcess *process, int graceMs = 2000);

// Waits until a started process has left the Starting state (it runs, or it failed
// to start), or ms pass. A wake-up that comes after the wait is dropped.
QCoro::Task<void> waitLeftStarting(QProcess *process, int ms);

// How output is gathered.
enum class OutputCapture {
    Merged,    // both streams decoded into one text, chunk by chunk, in arrival order
    Separate,  // each stream kept as bytes, decoded by the caller
    StdoutOnly,  // standard output kept as bytes; standard error goes nowhere
};

// How output bytes become text.
enum class OutputDecoding {
    SystemCodePage,  // the console's code page (the locale's encoding here)
    StrictUtf8,      // UTF-8; a malformed sequence is reported
};

// Ends the children started under it that still run, for an owner that goes away
// before its commands end (a chat page that closes). `stopAll` sends each child's
// group the polite signal at once, without waiting; each child's runChild then
// stops it as it stops a child over its budget (the hard signal after the grace,
// and whatever left the group). A child started under it afterwards is refused.
class ChildStop {
public:
    void stopAll();
    // For the program's exit, when no event loop is left to end them after the
    // grace: the polite signal, up to `graceMs` for the children to end, then the
    // hard signal to what is left of each group, and to what calls whose reaper was
    // killed left with this process. Returns once they are gone.
    void endNow(int graceMs = 2000);
    bool stopped() const { return m_stopped; }

    // runChild's: a child that started under this, and its end.
    void started(qint64 pid);
    void ended(qint64 pid);

private:
    QList<qint64> m_running;
    bool m_stopped = false;
};

// What runChild keeps of each output stream unless told otherwise.
inline constexpr qsizetype kChildKeptBytes = qsizetype(16) << 20;

struct ChildSpec {
    QString program;
    QStringList arguments;
    QString workDir;
    // Added to (or replacing in) the inherited environment of this process, whose
    // PATH the program gets without relative or empty entries (programEnvironment).
    QProcessEnvironment extraEnv;
    // The user's own command line (a shell or test command): PATH as the user has it.
    bool userPath = false;
    // Written to standard input, which is then closed.
    QByteArray input;
    OutputCapture capture = OutputCapture::Separate;
    OutputDecoding decoding = OutputDecoding::SystemCodePage;
    qint64 budgetMs = 0;     // 0: no budget
    qint64 silenceMs = 0;    // 0: no silence limit
    qint64 pollMs = 250;     // how often the limits are looked at
    int killGraceMs = 2000;  // between the polite and the hard signal
    // Called for every chunk of output (the run's heartbeat).
    std::function<void()> onOutput;
    // OutputCapture::Merged: when set, only the first mergedHeadMax and the last
    // mergedTailMax UTF-16 units of the text are kept (with its whole size), so a
    // chatty command takes a bounded amount of memory.
    std::optional<qsizetype> mergedHeadMax;
    qsizetype mergedTailMax = 0;
    // Linux: a descriptor the program keeps open across its start (-1: none).
    int keptDescriptor = -1;
    // OutputCapture::Separate and StdoutOnly: when set, called with each chunk of
    // standard output kept; once it says the output is enough, no more is kept
    // and the child is stopped at once, with its group.
    std::function<bool(QByteArrayView chunk)> stdoutEnough;
    // OutputCapture::Separate and StdoutOnly: at most this many bytes of each stream
    // are kept, the first ones (or, with keepLast, the last ones); the rest is read
    // and dropped, so a program that prints without end costs a bounded amount. A
    // cut never splits a UTF-8 sequence.
    qsizetype keptBytes = kChildKeptBytes;
    bool keepLast = false;
    // When set, the child can be stopped by its owner (ChildOutcome::End::Stopped).
    std::shared_ptr<ChildStop> stop;
};

struct ChildOutcome {
    enum class End { Exited, OverBudget, Silent, FailedToStart, Stopped };
    End end = End::Exited;
    int exitCode = -1;          // -1 when killed or crashed
    bool crashed = false;       // Exited, but by a crash rather than an exit of its own
    QString merged;             // OutputCapture::Merged (its head, when mergedHeadMax is set)
    QString mergedTail;         // mergedHeadMax set: the last mergedTailMax units of the text
    qsizetype mergedSize = 0;   // OutputCapture::Merged: the size of the whole text in UTF-16 units
    QByteArray out, err;        // OutputCapture::Separate (StdoutOnly: out)
    bool decodeError = false;   // StrictUtf8 and a malformed sequence was met (Merged)
    QString startError;         // FailedToStart: why
    QString sweepError;         // what the program left could not be looked for (and so may still run): why
    qint64 bytesRead = 0;
    bool stoppedEarly = false;  // stdoutEnough said enough (the child was stopped then, unless it had ended)
    bool outCut = false, errCut = false;  // more came than keptBytes: out and err hold only a part
};

// Runs the child to its end or to a limit. After the child ends, whatever it left
// running is stopped as well, in its group or wherever it went (see above). Never
// blocks the event loop.
QCoro::Task<ChildOutcome> runChild(ChildSpec spec);

// A decoder for output of the given kind.
QStringDecoder outputDecoder(OutputDecoding decoding);
// Decodes bytes; for StrictUtf8 sets *error when a sequence is malformed.
QString decodeOutput(const QByteArray &bytes, OutputDecoding decoding, bool *error = nullptr);

}  // namespace qv
