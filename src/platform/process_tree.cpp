#include "platform/process_tree.h"

#include "platform/clock.h"
#include "platform/programs.h"
#include "platform/wake_watch.h"

#include <QDeadlineTimer>
#include <QPointer>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/types.h>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <QFile>
#include <QHash>
#include <QRandomGenerator>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#endif

namespace qv {

void startInOwnGroup(QProcess &process, bool orphansToChild, int keptDescriptor)
{
#ifdef Q_OS_UNIX
    // Runs in the child between fork and exec (the parent waits meanwhile, so only
    // quick system calls): a new session, so the child leads a process group that
    // its descendants inherit; the subreaper mark survives the exec.
    process.setChildProcessModifier([orphansToChild, keptDescriptor] {
        ::setsid();
#ifdef Q_OS_LINUX
        if (orphansToChild) ::prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L);
        // Only this child's copy loses its close-on-start mark.
        if (keptDescriptor >= 0) ::fcntl(keptDescriptor, F_SETFD, 0);
#endif
    });
#ifndef Q_OS_LINUX
    Q_UNUSED(orphansToChild);
    Q_UNUSED(keptDescriptor);
#endif
#else
    // Windows: the child is put into a job object after it starts (see signalTree);
    // the job holds every descendant.
    Q_UNUSED(process);
    Q_UNUSED(orphansToChild);
    Q_UNUSED(keptDescriptor);
#endif
}

void signalTree(qint64 pid, bool terminate)
{
    if (pid <= 0) return;
#ifdef Q_OS_UNIX
    ::kill(-static_cast<pid_t>(pid), terminate ? SIGTERM : SIGKILL);
#else
    // Windows has no polite signal for a console tree: kill the tree by its root.
    Q_UNUSED(terminate);
    QProcess::startDetached(QStringLiteral("taskkill"),
                            {QStringLiteral("/T"), QStringLiteral("/F"), QStringLiteral("/PID"),
                             QString::number(pid)});
#endif
}

QStringDecoder outputDecoder(OutputDecoding decoding)
{
    if (decoding == OutputDecoding::StrictUtf8) return QStringDecoder(QStringDecoder::Utf8);
    return QStringDecoder(QStringDecoder::System);
}

QString decodeOutput(const QByteArray &bytes, OutputDecoding decoding, bool *error)
{
    QStringDecoder decoder = outputDecoder(decoding);
    QString text = decoder(bytes);
    if (error) *error = decoder.hasError();
    return text;
}

namespace {

// Wakes the waiting coroutine when a process reaches a state (started, ended) or a
// wait runs out; see WakeWatch for why wake-ups go through the watch.
class ChildWatch : public WakeWatch {
public:
    explicit ChildWatch(QProcess *process) : m_process(process)
    {
        wakeOn(process, &QProcess::started);
        wakeOn(process, &QProcess::errorOccurred);
        wakeOn(process, &QProcess::finished);
    }
    ~ChildWatch() override { disconnectFrom(); }

    void disconnectFrom()
    {
        if (m_process) QObject::disconnect(m_process, nullptr, this, nullptr);
        m_process = nullptr;
    }

    // Waits until the process leaves the Starting state, or ms pass.
    auto leftStarting(int ms)
    {
        return until(ms, [this] { return !m_process || m_process->state() != QProcess::Starting; });
    }
    // Waits until the process is not running, or ms pass.
    auto ended(int ms)
    {
        return until(ms, [this] { return !m_process || m_process->state() == QProcess::NotRunning; });
    }

private:
    QProcess *m_process;
};

}  // namespace

QCoro::Task<void> waitLeftStarting(QProcess *process, int ms)
{
    if (!process || process->state() != QProcess::Starting) co_return;
    auto watch = std::make_unique<ChildWatch>(process);
    QObject::connect(process, &QObject::destroyed, watch.get(), [w = watch.get()] { w->disconnectFrom(); });
    co_await watch->leftStarting(ms);
}

void ChildStop::stopAll()
{
    m_stopped = true;
    for (const qint64 pid : std::as_const(m_running)) signalTree(pid, true);
}

#ifdef Q_OS_UNIX
namespace {

// The child still runs: it exists and has not ended (a child that ended stays a
// zombie until it is waited for, and here nobody waits any more).
bool childRunning(qint64 pid)
{
#ifdef Q_OS_LINUX
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%lld/stat", static_cast<long long>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[512];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return false;
    const char *close = static_cast<const char *>(::memrchr(text, ')', size_t(n)));
    return close && close + 2 < text + n && close[2] != 'Z' && close[2] != 'X';
#else
    return ::kill(pid_t(pid), 0) == 0;
#endif
}

void waitEnded(const QList<qint64> &pids, int ms)
{
    const QDeadlineTimer deadline(ms);
    while (std::any_of(pids.cbegin(), pids.cend(), childRunning) && !deadline.hasExpired()) ::usleep(10 * 1000);
}

}  // namespace
#endif

void ChildStop::endNow(int graceMs)
{
    stopAll();
#ifdef Q_OS_UNIX
    waitEnded(m_running, graceMs);
    // Also what the polite signal left of a group whose first process took it.
    for (const qint64 pid : std::as_const(m_running)) signalTree(pid, false);
    waitEnded(m_running, graceMs);
#else
    Q_UNUSED(graceMs);  // stopAll already ended each tree by force
#endif
}

void ChildStop::started(qint64 pid) { m_running.append(pid); }

void ChildStop::ended(qint64 pid) { m_running.removeOne(pid); }

QCoro::Task<void> killTree(QProcess *process, int graceMs)
{
    QPointer<QProcess> guard(process);
    if (!guard || guard->state() == QProcess::NotRunning) co_return;
    auto watch = std::make_unique<ChildWatch>(process);
    QObject::connect(process, &QObject::destroyed, watch.get(), [w = watch.get()] { w->disconnectFrom(); });
    const qint64 pid = guard->processId();
    signalTree(pid, true);
    co_await watch->ended(graceMs);
    if (!guard) co_return;
    const bool gone = guard->state() == QProcess::NotRunning;
    signalTree(pid, false);
    if (!gone) {
        guard->kill();
        co_await watch->ended(10000);
    }
}

namespace {

#ifdef Q_OS_LINUX
// What a program a call started leaves behind is ended with the call, wherever it
// went: while calls run this process is the subreaper of its descendants (an orphan
// comes to it, not to init, whatever the command does to its own shell or session),
// every process seen below the call's child is remembered, and every program of the
// call carries a mark in its environment. At the end, the remembered ones, whatever
// came to this process with the call's mark, and everything below them are killed.
// Other children of this process (servers it keeps, processes of other calls) carry
// no mark of this call and are never below it.
const char kTreeMark[] = "QV_CALL_TREE";

struct ProcEntry {
    qint64 ppid = 0;
    quint64 start = 0;  // start time: a pid used again is another process
    char state = '?';
};

// Every process of the machine, read from /proc with plain system calls: the
// table is read at the end of every call, so it is read straight into a buffer
// on the stack, not through a file object and a split of each line.
QHash<qint64, ProcEntry> processTable()
{
    QHash<qint64, ProcEntry> table;
    const int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFd < 0) return table;
    DIR *dir = ::fdopendir(::fcntl(procFd, F_DUPFD_CLOEXEC, 0));
    if (!dir) {
        ::close(procFd);
        return table;
    }
    table.reserve(512);
    char path[32];
    char text[1024];
    while (const dirent *e = ::readdir(dir)) {
        char *end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || !end || *end) continue;
        std::snprintf(path, sizeof path, "%ld/stat", pid);
        const int fd = ::openat(procFd, path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        const ssize_t n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (n <= 0) continue;
        text[n] = '\0';
        // After the name, which may hold spaces and parentheses: state (3), ppid
        // (4), ... start time (22), each after one space.
        const char *close = static_cast<const char *>(::memrchr(text, ')', size_t(n)));
        if (!close || close + 2 >= text + n) continue;
        const char *field = close + 2;
        ProcEntry entry;
        entry.state = *field;
        bool whole = true;
        for (int i = 0; i < 19 && whole; ++i) {
            field = std::strchr(field, ' ');
            if (!field) whole = false;
            else ++field;
            if (whole && i == 0) entry.ppid = std::strtoll(field, nullptr, 10);
        }
        if (!whole) continue;
        entry.start = std::strtoull(field, nullptr, 10);
        table.insert(pid, entry);
    }
    ::closedir(dir);
    ::close(procFd);
    return table;
}

bool carriesMark(qint64 pid, const QByteArray &mark)
{
    QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
    if (!environ.open(QIODevice::ReadOnly)) return false;
    const QByteArray all = environ.readAll();
    return all.startsWith(mark) || all.contains('\0' + mark);
}

// Subreaper while at least one call runs.
int g_keepers = 0;

class CallTree {
public:
    CallTree() : m_mark(QByteArray(kTreeMark) + '=' + QByteArray::number(QRandomGenerator::system()->generate64(), 36))
    {
        if (g_keepers++ == 0) ::prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L);
    }
    ~CallTree()
    {
        if (--g_keepers == 0) ::prctl(PR_SET_CHILD_SUBREAPER, 0L, 0L, 0L, 0L);
    }
    CallTree(const CallTree &) = delete;
    CallTree &operator=(const CallTree &) = delete;

    QByteArray markValue() const { return m_mark.mid(qsizetype(sizeof(kTreeMark))); }

    // Remembers the root and everything below what is remembered. Once the root
    // has ended and been waited for, its children have come to this process, so
    // when nothing but the root was seen there is nothing below it to find (and
    // the table is not read).
    void note(qint64 root, bool rootEnded = false)
    {
        m_root = root;
        if (rootEnded && onlyRootKnown()) return;
        const QHash<qint64, ProcEntry> table = processTable();
        if (const auto it = table.constFind(root); it != table.cend() && !m_known.contains(root))
            m_known.insert(root, it->start);
        addBelowKnown(table);
    }

    // Kills what is left of the call, a few rounds (a process may start another while
    // it is being ended), and takes the status of those that had come to this process.
    void end()
    {
        const qint64 self = ::getpid();
        for (int round = 0; round < 20; ++round) {
            const QHash<qint64, ProcEntry> table = processTable();
            for (auto it = table.cbegin(); it != table.cend(); ++it) {
                if (it->ppid == self && !m_known.contains(it.key()) && it->state != 'Z' && carriesMark(it.key(), m_mark))
                    m_known.insert(it.key(), it->start);
            }
            addBelowKnown(table);
            int signalled = 0;
            for (auto it = m_known.cbegin(); it != m_known.cend(); ++it) {
                const auto now = table.constFind(it.key());
                if (now == table.cend() || now->start != it.value() || it.key() == self || now->state == 'Z') continue;
                ::kill(pid_t(it.key()), SIGKILL);
                ++signalled;
            }
            if (signalled == 0) break;
        }
        // A killed process is a zombie a moment later; those that came to this process
        // are waited for here (a killed parent hands its children on to it too).
        for (int i = 0; i < 50; ++i) {
            if (!reapAdopted()) break;
            ::usleep(1000);
        }
    }

private:
    bool onlyRootKnown() const { return m_known.size() == 1 && m_known.contains(m_root); }
    void addBelowKnown(const QHash<qint64, ProcEntry> &table)
    {
        for (bool grew = true; grew;) {
            grew = false;
            for (auto it = table.cbegin(); it != table.cend(); ++it) {
                if (m_known.contains(it.key())) continue;
                const auto parent = m_known.constFind(it->ppid);
                const auto parentNow = table.constFind(it->ppid);
                if (parent == m_known.cend() || parentNow == table.cend() || parentNow->start != parent.value()) continue;
                m_known.insert(it.key(), it->start);
                grew = true;
            }
        }
    }
    // Only processes of the call that came to this one as orphans: never the child it
    // started itself (QProcess waits for that one). True while some are still to come.
    bool reapAdopted()
    {
        if (onlyRootKnown()) return false;  // none came, nothing to wait for
        const qint64 self = ::getpid();
        const QHash<qint64, ProcEntry> table = processTable();
        bool pending = false;
        for (auto it = m_known.cbegin(); it != m_known.cend(); ++it) {
            const auto now = table.constFind(it.key());
            if (it.key() == m_root || now == table.cend() || now->start != it.value()) continue;
            if (now->ppid != self) {
                pending = true;  // its parent, killed too, has not handed it on yet
                continue;
            }
            int status = 0;
            if (::waitpid(pid_t(it.key()), &status, WNOHANG) != pid_t(it.key())) pending = true;
        }
        return pending;
    }

    QByteArray m_mark;
    qint64 m_root = 0;
    QHash<qint64, quint64> m_known;
};
#endif

// Merged text, whole or as its head and tail only. With a head limit, each chunk
// is decoded into one buffer that is used again for the next, and only what is
// kept is copied out of it: a large output makes no string per chunk.
class MergedText {
public:
    MergedText(std::optional<qsizetype> headMax, qsizetype tailMax) : m_headMax(headMax), m_tailMax(tailMax) {}

    // Decodes the chunk with the decoder of its stream (which carries a sequence
    // split across chunks) and adds the text.
    void append(QStringDecoder &decoder, QByteArrayView chunk)
    {
        if (!m_headMax) {
            const QString piece = decoder(chunk);
            m_size += piece.size();
            m_head += piece;
            return;
        }
        const auto need = std::size_t(decoder.requiredSpace(chunk.size()));
        if (m_scratch.size() < need) m_scratch.resize(need);
        const QChar *const begin = m_scratch.data();
        const QStringView piece(begin, decoder.appendToBuffer(m_scratch.data(), chunk) - begin);
        m_size += piece.size();
        if (m_head.size() < *m_headMax) m_head += piece.left(*m_headMax - m_head.size());
        if (m_tailMax <= 0) return;
        if (piece.size() >= m_tailMax) {
            m_tail.resize(0);  // keeps its room
            m_tail += piece.right(m_tailMax);
            return;
        }
        m_tail += piece;
        // Trimmed now and then, so the tail costs a bounded amount whatever comes.
        if (m_tail.size() > 2 * m_tailMax + 65536) m_tail.remove(0, m_tail.size() - m_tailMax);
    }
    qsizetype size() const { return m_size; }
    QString takeHead() { return std::move(m_head); }
    QString takeTail()
    {
        if (m_tail.size() > m_tailMax) m_tail.remove(0, m_tail.size() - m_tailMax);
        return std::move(m_tail);
    }

private:
    std::optional<qsizetype> m_headMax;
    qsizetype m_tailMax;
    QString m_head, m_tail;
    std::vector<QChar> m_scratch;
    qsizetype m_size = 0;
};

struct Gathered {
    Gathered(std::optional<qsizetype> headMax, qsizetype tailMax) : merged(headMax, tailMax) {}
    MergedText merged;
    QByteArray out, err;
    QStringDecoder outDecoder, errDecoder;
    std::vector<char> readBuffer;  // OutputCapture::Merged
    bool decodeError = false;
    bool enough = false;  // stdoutEnough said so: nothing more is kept
    bool finished = false;
    bool crashed = false;
    int exitCode = -1;
    qint64 lastOutputMs = 0;
    qint64 bytes = 0;
};

}  // namespace

QCoro::Task<ChildOutcome> runChild(ChildSpec spec)
{
    ChildOutcome outcome;
    if (spec.stop && spec.stop->stopped()) {
        outcome.end = ChildOutcome::End::Stopped;
        co_return outcome;
    }
    auto process = std::make_unique<QProcess>();
    auto state = std::make_shared<Gathered>(spec.mergedHeadMax, spec.mergedTailMax);
    state->outDecoder = outputDecoder(spec.decoding);
    state->errDecoder = outputDecoder(spec.decoding);

    // A bare name is looked up on PATH only, never in the working folder.
    QString program = spec.program;
    if (!program.contains(QLatin1Char('/')) && !program.contains(QLatin1Char('\\'))) {
        const std::optional<QString> found = findProgram(program);
        if (!found) {
            outcome.end = ChildOutcome::End::FailedToStart;
            outcome.startError = QStringLiteral("%1 was not found on PATH").arg(program);
            co_return outcome;
        }
        program = *found;
    }
    QProcess *p = process.get();
    p->setProgram(program);
    p->setArguments(spec.arguments);
    if (!spec.workDir.isEmpty()) p->setWorkingDirectory(spec.workDir);
#ifdef Q_OS_LINUX
    CallTree tree;
    spec.extraEnv.insert(QString::fromLatin1(kTreeMark), QString::fromLatin1(tree.markValue()));
#endif
    if (!spec.extraEnv.isEmpty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(spec.extraEnv);
        p->setProcessEnvironment(env);
    }
    // Not wanted at all: sent nowhere rather than gathered.
    if (spec.capture == OutputCapture::StdoutOnly) p->setStandardErrorFile(QProcess::nullDevice());
    startInOwnGroup(*p, spec.orphansToChild, spec.keptDescriptor);

    const auto onChunk = [state, p, capture = spec.capture, beat = spec.onOutput,
                          enough = spec.stdoutEnough](QProcess::ProcessChannel channel) {
        if (capture == OutputCapture::Merged) {
            // Read through one buffer kept for the whole run, so a large output
            // allocates nothing per chunk.
            if (state->readBuffer.empty()) state->readBuffer.resize(std::size_t(1) << 16);
            QStringDecoder &decoder = channel == QProcess::StandardOutput ? state->outDecoder : state->errDecoder;
            p->setCurrentReadChannel(channel);
            qint64 got = 0;
            for (;;) {
                const qint64 n = p->read(state->readBuffer.data(), qint64(state->readBuffer.size()));
                if (n <= 0) break;
                got += n;
                state->merged.append(decoder, QByteArrayView(state->readBuffer.data(), n));
            }
            if (got == 0) return;
            if (decoder.hasError()) state->decodeError = true;
            state->bytes += got;
            state->lastOutputMs = clock().monotonicMs();
            if (beat) beat();
            return;
        }
        const QByteArray chunk = channel == QProcess::StandardOutput ? p->readAllStandardOutput()
                                                                      : p->readAllStandardError();
        if (chunk.isEmpty()) return;
        state->bytes += chunk.size();
        state->lastOutputMs = clock().monotonicMs();
        if (channel == QProcess::StandardOutput) {
            if (state->enough) return;
            state->out += chunk;
            if (enough && enough(chunk)) {
                // The caller has what it needs: the rest is not read.
                state->enough = true;
                if (p->state() == QProcess::Running) signalTree(p->processId(), false);
            }
        } else {
            state->err += chunk;
        }
        if (beat) beat();
    };
    QObject::connect(p, &QProcess::readyReadStandardOutput, p,
                     [onChunk] { onChunk(QProcess::StandardOutput); });
    QObject::connect(p, &QProcess::readyReadStandardError, p,
                     [onChunk] { onChunk(QProcess::StandardError); });
    QObject::connect(p, &QProcess::finished, p, [state, p, onChunk](int code, QProcess::ExitStatus status) {
        onChunk(QProcess::StandardOutput);
        onChunk(QProcess::StandardError);
        state->finished = true;
        state->crashed = status != QProcess::NormalExit;
        state->exitCode = state->crashed ? -1 : code;
        Q_UNUSED(p);
    });

    ChildWatch watch(p);
    p->start(QIODevice::ReadWrite);
    // A failed start is reported by an error, never by `started`: look at the state.
    for (int i = 0; i < 600 && p->state() == QProcess::Starting; ++i) co_await watch.leftStarting(50);
    if (p->state() != QProcess::Running) {
        outcome.end = ChildOutcome::End::FailedToStart;
        outcome.startError = p->errorString();
        if (p->state() != QProcess::NotRunning) co_await killTree(p, 0);
        co_return outcome;
    }
    const qint64 pid = p->processId();
    // Kept alive by this frame: the owner may be gone when the child ends.
    const std::shared_ptr<ChildStop> stop = spec.stop;
    if (stop) stop->started(pid);
    if (!spec.input.isEmpty()) p->write(spec.input);
    p->closeWriteChannel();

    const qint64 startMs = clock().monotonicMs();
    state->lastOutputMs = startMs;
    const auto overLimit = [&](qint64 since, qint64 limit) {
        const qint64 elapsed = clock().monotonicMs() - since;
        // For a limit of whole seconds this is "whole seconds elapsed reach the limit".
        return elapsed >= limit;
    };

    ChildOutcome::End end = ChildOutcome::End::Exited;
#ifdef Q_OS_LINUX
    tree.note(pid);
#endif
    while (!state->finished) {
        co_await watch.ended(static_cast<int>(spec.pollMs));
#ifdef Q_OS_LINUX
        tree.note(pid, state->finished);
#endif
        if (state->finished) break;
        if (stop && stop->stopped()) {
            end = ChildOutcome::End::Stopped;
        } else if (spec.budgetMs > 0 && overLimit(startMs, spec.budgetMs)) {
            end = ChildOutcome::End::OverBudget;
        } else if (spec.silenceMs > 0 && overLimit(state->lastOutputMs, spec.silenceMs)) {
            end = ChildOutcome::End::Silent;
        }
        if (end != ChildOutcome::End::Exited) {
            co_await killTree(p, spec.killGraceMs);
            break;
        }
    }
    // Whatever the command left running in its group goes with it.
    signalTree(pid, false);
    if (p->state() != QProcess::NotRunning) {
        p->kill();
        co_await watch.ended(10000);
    }
#ifdef Q_OS_LINUX
    // And whatever it left anywhere else.
    tree.end();
#endif
    if (stop) stop->ended(pid);
    // A child that ended of its own as it was being stopped still counts as stopped.
    if (end == ChildOutcome::End::Exited && stop && stop->stopped()) end = ChildOutcome::End::Stopped;

    outcome.end = end;
    outcome.exitCode = end == ChildOutcome::End::Exited ? state->exitCode : -1;
    outcome.crashed = end == ChildOutcome::End::Exited && state->crashed;
    outcome.mergedSize = state->merged.size();
    outcome.merged = state->merged.takeHead();
    outcome.mergedTail = state->merged.takeTail();
    outcome.out = std::move(state->out);
    outcome.err = std::move(state->err);
    outcome.decodeError = state->decodeError;
    outcome.bytesRead = state->bytes;
    outcome.stoppedEarly = state->enough;
    QObject::disconnect(p, nullptr, nullptr, nullptr);
    co_return outcome;
}

}  // namespace qv
