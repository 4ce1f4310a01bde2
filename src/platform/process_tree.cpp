#include "platform/process_tree.h"

#include "platform/client_helpers.h"
#include "platform/programs.h"
#include "platform/wake_watch.h"

#include <QCoreApplication>
#include <QCoroTimer>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QPointer>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/types.h>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#endif
#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif

namespace qv {

namespace {

// A child runs in real time, whatever clock the client's own waits read (a test's
// virtual one moves only when something sleeps on it): its budget and silence
// limit are measured on the system's monotonic clock, so a program that never
// ends is still ended at its limit.
qint64 childClockMs()
{
    return QDeadlineTimer::current().deadline();
}

}  // namespace


void startInOwnGroup(QProcess &process)
{
#ifdef Q_OS_UNIX
    // Runs in the child between fork and exec (the parent waits meanwhile, so only
    // quick system calls): a new session, so the child leads a process group that
    // its descendants inherit.
    process.setChildProcessModifier([] { ::setsid(); });
#else
    // Windows: the tree is killed by its root (see signalTree); runChild's children
    // are held by a job object as well.
    Q_UNUSED(process);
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

#ifdef Q_OS_LINUX
namespace {

// Every child runChild starts goes through a reaper of its own, the client's small
// program qv-call-reaper (src/platform/call_reaper.c): it leads the call's session,
// is the child subreaper of what lies below it, starts the program and, when the
// program ends or the client asks with kEndCallSignal, ends every process below it
// before it ends itself as the program did.
//
// A program can kill its reaper. What it left then comes to the nearest subreaper
// above: this process, which is one while any call runs (CallWindow). The reaper
// marks the program, and so all it starts, with a hard RLIMIT_RTTIME below this
// process's own, a mark a process can lower but never lift; every marked process
// that has come to this process is ended and reaped at the end of each call
// (endCallStrays), and at the program's exit (ChildStop::endNow). A child of this
// process's own (the reapers, any other program it starts) carries no mark and is
// left to whoever started it.
//
// What none of this holds is a process handed to a server that was running before
// the call (a terminal multiplexer, a service manager): that one was never below.
constexpr int kEndCallSignal = SIGUSR1;

// Makes this process the child subreaper of its descendants while at least one
// call runs, so what a call leaves when its reaper is killed comes here rather
// than to init. Outside calls the programs the client starts for itself (a file
// opened in its program) hand what they leave to init as before.
//
// Also what tells the marks: the hard RTTIME limit this process had when its first
// call started (a program can lower the client's own limit, never lift it, so what
// it lowers later moves no mark out of reach), and the reapers that run now, which
// are the client's own children whatever their limit says.
class CallWindow {
public:
    CallWindow()
    {
        const std::lock_guard lock(mutex());
        State &s = state();
        if (!s.unmarked) {
            rlimit own{};
            s.unmarked = ::getrlimit(RLIMIT_RTTIME, &own) == 0 ? own.rlim_max : 0;
        }
        if (s.calls++ == 0) ::prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L);
    }
    ~CallWindow()
    {
        reaperEnded();
        const std::lock_guard lock(mutex());
        if (--state().calls == 0) ::prctl(PR_SET_CHILD_SUBREAPER, 0L, 0L, 0L, 0L);
    }
    CallWindow(const CallWindow &) = delete;
    CallWindow &operator=(const CallWindow &) = delete;

    void reaperStarted(pid_t pid)
    {
        const std::lock_guard lock(mutex());
        m_reaper = pid;
        state().reapers.push_back(pid);
    }
    // Once it is reaped, its number may be another's.
    void reaperEnded()
    {
        const std::lock_guard lock(mutex());
        if (m_reaper <= 0) return;
        std::vector<pid_t> &reapers = state().reapers;
        reapers.erase(std::find(reapers.begin(), reapers.end(), m_reaper));
        m_reaper = 0;
    }

    // The limit below which a process carries a call's mark (0: none can).
    static rlim_t unmarkedLimit()
    {
        const std::lock_guard lock(mutex());
        return state().unmarked ? *state().unmarked : 0;
    }
    static bool isReaper(pid_t pid)
    {
        const std::lock_guard lock(mutex());
        const std::vector<pid_t> &reapers = state().reapers;
        return std::find(reapers.begin(), reapers.end(), pid) != reapers.end();
    }

private:
    struct State {
        int calls = 0;
        std::optional<rlim_t> unmarked;
        std::vector<pid_t> reapers;
    };
    static std::mutex &mutex()
    {
        static std::mutex m;
        return m;
    }
    static State &state()
    {
        static State s;
        return s;
    }
    pid_t m_reaper = 0;
};

// Calls `each` with every number of a list separated by spaces read from fd.
template <typename Each>
void readPids(int fd, Each each)
{
    char text[4096];
    long pid = 0;
    bool inNumber = false;
    for (;;) {
        const ssize_t n = ::read(fd, text, sizeof text);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (text[i] >= '0' && text[i] <= '9') {
                pid = pid * 10 + (text[i] - '0');
                inNumber = true;
            } else if (inNumber) {
                each(pid_t(pid));
                pid = 0;
                inNumber = false;
            }
        }
    }
    if (inNumber) each(pid_t(pid));
}

// The parent of a process, from its stat line (-1 when it cannot be read).
pid_t parentOf(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[1024];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return -1;
    text[n] = '\0';
    // After the name, which may hold spaces and parentheses: " S ppid ...".
    const char *close = static_cast<const char *>(::memrchr(text, ')', size_t(n)));
    if (!close || close + 4 >= text + n) return -1;
    return pid_t(std::strtol(close + 4, nullptr, 10));
}

// The children of this process, of every thread.
std::vector<pid_t> ownChildren()
{
    std::vector<pid_t> found;
    bool listed = false;
    if (DIR *tasks = ::opendir("/proc/self/task")) {
        while (const dirent *t = ::readdir(tasks)) {
            if (t->d_name[0] == '.') continue;
            char path[320];
            std::snprintf(path, sizeof path, "/proc/self/task/%s/children", t->d_name);
            const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            listed = true;
            readPids(fd, [&](pid_t pid) { found.push_back(pid); });
            ::close(fd);
        }
        ::closedir(tasks);
    }
    if (listed) return found;
    // A kernel without the lists of children: the whole table, by parent.
    const pid_t self = ::getpid();
    if (DIR *proc = ::opendir("/proc")) {
        while (const dirent *e = ::readdir(proc)) {
            char *end = nullptr;
            const long pid = std::strtol(e->d_name, &end, 10);
            if (pid > 0 && end && !*end && parentOf(pid_t(pid)) == self) found.push_back(pid_t(pid));
        }
        ::closedir(proc);
    }
    return found;
}

int pidfdOpen(pid_t pid)
{
#ifdef SYS_pidfd_open
    return int(::syscall(SYS_pidfd_open, pid, 0));
#else
    Q_UNUSED(pid);
    errno = ENOSYS;
    return -1;
#endif
}

int pidfdSignal(int pidfd, int sig)
{
#ifdef SYS_pidfd_send_signal
    return int(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
    Q_UNUSED(pidfd);
    Q_UNUSED(sig);
    errno = ENOSYS;
    return -1;
#endif
}

struct StrayRound {
    int dying = 0;   // killed, not yet reaped
    int reaped = 0;
};

// One round over what calls left with this process: every child that carries a
// call's mark is killed, or reaped once it has ended (what it had started then
// comes here, for the next round). Children without the mark (the reapers, the
// client's other programs) are never signalled nor waited for: their owners wait
// for them.
StrayRound endCallStrays()
{
    StrayRound round;
    const rlim_t unmarked = CallWindow::unmarkedLimit();
    if (unmarked == 0) return round;  // no mark can be given
    const pid_t self = ::getpid();
    for (const pid_t pid : ownChildren()) {
        // Held by its descriptor from here: when the descriptor still reaches it
        // after the reads below, they were of this very process, since a number is
        // given to another only once its process is reaped.
        const int pidfd = pidfdOpen(pid);
        if (pidfd < 0 && errno != ENOSYS) continue;  // gone already
        rlimit mark{};
        const bool marked = ::prlimit(pid, RLIMIT_RTTIME, nullptr, &mark) == 0 && mark.rlim_max < unmarked &&
                            parentOf(pid) == self && !CallWindow::isReaper(pid) &&
                            (pidfd < 0 || pidfdSignal(pidfd, 0) == 0);
        if (marked) {
            // Marked, so no QProcess of this process waits for it: it is this one's to reap.
            siginfo_t info{};
            if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG) == 0 && info.si_pid == pid) {
                ++round.reaped;
            } else {
                if (pidfd >= 0) pidfdSignal(pidfd, SIGKILL);
                else ::kill(pid, SIGKILL);
                ++round.dying;
            }
        }
        if (pidfd >= 0) ::close(pidfd);
    }
    return round;
}

// The child still runs: it exists and has not ended (a child that ended stays a
// zombie until it is waited for, and here nobody waits any more).
bool childRunning(qint64 pid)
{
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
}

}  // namespace
#elif defined(Q_OS_UNIX)
namespace {
bool childRunning(qint64 pid) { return ::kill(pid_t(pid), 0) == 0; }
}  // namespace
#endif

namespace {

// Signals a child runChild started, with everything that belongs to its call.
// Linux: the polite signal goes to the group (the reaper does not take it); for the
// hard one the reaper is asked to end everything below it, since killing the
// reaper itself would hand what it holds on to init. Once the reaper is gone, the
// hard signal goes to what is left of the group.
void signalCall(qint64 pid, bool terminate)
{
#ifdef Q_OS_LINUX
    if (pid <= 0) return;
    if (!terminate && childRunning(pid)) {
        ::kill(pid_t(pid), SIGCONT);
        ::kill(pid_t(pid), kEndCallSignal);
        return;
    }
#endif
    signalTree(pid, terminate);
}

#ifdef Q_OS_UNIX
void waitEnded(const QList<qint64> &pids, int ms)
{
    const QDeadlineTimer deadline(ms);
    while (std::any_of(pids.cbegin(), pids.cend(), childRunning) && !deadline.hasExpired()) ::usleep(10 * 1000);
}
#endif

#ifdef Q_OS_LINUX
// Rounds of endCallStrays until nothing of the calls is left, or a killed stray has
// not died for kStrayPatienceMs (one held in the kernel, on a file system that
// does not answer, say): that one is ended by a later round, the next call's.
constexpr int kStrayPatienceMs = 2000;

// Without holding up the event loop.
QCoro::Task<void> endStrays()
{
    QDeadlineTimer patience(kStrayPatienceMs);
    for (StrayRound round = endCallStrays(); round.dying > 0 && !patience.hasExpired(); round = endCallStrays()) {
        if (round.reaped > 0) patience.setRemainingTime(kStrayPatienceMs);
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    }
}

// At the program's exit, where no event loop is left: for at most ms.
void endStraysNow(int ms)
{
    const QDeadlineTimer deadline(ms);
    for (StrayRound round = endCallStrays(); round.dying > 0 && !deadline.hasExpired(); round = endCallStrays())
        ::usleep(1000);
}
#endif

}  // namespace

void ChildStop::stopAll()
{
    m_stopped = true;
    for (const qint64 pid : std::as_const(m_running)) signalCall(pid, true);
}

void ChildStop::endNow(int graceMs)
{
    stopAll();
#ifdef Q_OS_UNIX
    waitEnded(m_running, graceMs);
    // Also what the polite signal left of a call whose first process took it.
    for (const qint64 pid : std::as_const(m_running)) signalCall(pid, false);
    waitEnded(m_running, graceMs);
#endif
#ifdef Q_OS_LINUX
    // And what came here from a reaper its program killed.
    endStraysNow(graceMs);
#endif
#ifndef Q_OS_UNIX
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

// Stops a child runChild started: the polite signal, then after graceMs the hard
// one; completes once the child has exited. Linux: the child is the call's reaper,
// which ends once everything below it has; it is killed itself only when it has
// not ended long after that.
QCoro::Task<void> stopCall(QProcess *process, int graceMs)
{
#ifdef Q_OS_LINUX
    QPointer<QProcess> guard(process);
    if (!guard || guard->state() == QProcess::NotRunning) co_return;
    auto watch = std::make_unique<ChildWatch>(process);
    QObject::connect(process, &QObject::destroyed, watch.get(), [w = watch.get()] { w->disconnectFrom(); });
    const qint64 pid = guard->processId();
    signalCall(pid, true);
    co_await watch->ended(graceMs);
    if (!guard || guard->state() == QProcess::NotRunning) co_return;
    signalCall(pid, false);
    co_await watch->ended(10000);
    if (!guard || guard->state() == QProcess::NotRunning) co_return;
    guard->kill();
    co_await watch->ended(10000);
#else
    co_await killTree(process, graceMs);
#endif
}

#ifdef Q_OS_WIN
// Windows: the program is started inside a job object of its own, so everything it
// starts, wherever it goes, belongs to the job, which is ended with the call. The
// job also ends its processes when the client itself ends (its last handle closes).
class CallJob {
public:
    CallJob()
    {
        m_job = CreateJobObjectW(nullptr, nullptr);
        if (!m_job) return;
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(m_job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) return;
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        m_storage.reset(new std::max_align_t[size / sizeof(std::max_align_t) + 1]);
        auto *list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(m_storage.get());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
        m_list = list;
        m_ready = UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &m_job, sizeof m_job, nullptr,
                                            nullptr);
    }
    ~CallJob()
    {
        if (m_list) DeleteProcThreadAttributeList(m_list);
        if (m_job) CloseHandle(m_job);
    }
    CallJob(const CallJob &) = delete;
    CallJob &operator=(const CallJob &) = delete;

    // Makes the process about to be created a member of the job from its start.
    void attach(QProcess::CreateProcessArguments *args)
    {
        if (!m_ready) return;
        m_info = {};
        m_info.StartupInfo = *args->startupInfo;
        m_info.StartupInfo.cb = sizeof m_info;
        m_info.lpAttributeList = m_list;
        args->startupInfo = &m_info.StartupInfo;
        args->flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    // Ends every process of the job.
    void endAll()
    {
        if (m_job) TerminateJobObject(m_job, 1);
    }

private:
    HANDLE m_job = nullptr;
    std::unique_ptr<std::max_align_t[]> m_storage;
    LPPROC_THREAD_ATTRIBUTE_LIST m_list = nullptr;
    STARTUPINFOEXW m_info{};
    bool m_ready = false;
};
#endif

#ifdef Q_OS_LINUX
// The client's side of a reaper's start: its arguments, and the pipe on which it
// reports a program that could not be started.
class ReaperStart {
public:
    ReaperStart()
    {
        if (::pipe2(m_report, O_CLOEXEC) != 0) m_report[0] = m_report[1] = -1;
    }
    ~ReaperStart()
    {
        for (const int fd : m_report)
            if (fd >= 0) ::close(fd);
    }
    ReaperStart(const ReaperStart &) = delete;
    ReaperStart &operator=(const ReaperStart &) = delete;

    bool valid() const { return m_report[0] >= 0; }

    void prepare(QProcess &process, const QString &reaper, const QString &program, const QStringList &arguments,
                 std::optional<QProcessEnvironment> &env, int keptDescriptor)
    {
        // A library preloaded into the program (the anchored folder's) must not be
        // loaded into the reaper: the reaper gets the client's own, and passes the
        // program's on.
        QString rule = QStringLiteral("keep");
        QString value;
        const QString preload = QStringLiteral("LD_PRELOAD");
        if (env && env->value(preload) != qEnvironmentVariable("LD_PRELOAD")) {
            rule = env->contains(preload) ? QStringLiteral("set") : QStringLiteral("unset");
            value = env->value(preload);
            if (qEnvironmentVariableIsSet("LD_PRELOAD")) env->insert(preload, qEnvironmentVariable("LD_PRELOAD"));
            else env->remove(preload);
        }
        process.setProgram(reaper);
        process.setArguments(QStringList{QString::number(m_report[1]), rule, value, program} + arguments);
        // Runs in the child between fork and exec: a new session, which the reaper
        // leads; the report pipe and the kept descriptor lose their close-on-start
        // mark in this child's copy only.
        process.setChildProcessModifier([report = m_report[1], keptDescriptor] {
            ::setsid();
            ::fcntl(report, F_SETFD, 0);
            if (keptDescriptor >= 0) ::fcntl(keptDescriptor, F_SETFD, 0);
        });
    }

    // After start(): only the reaper (and the program, until it starts) writes.
    void started()
    {
        ::close(m_report[1]);
        m_report[1] = -1;
        ::fcntl(m_report[0], F_SETFL, O_NONBLOCK);
    }

    // After the reaper ended: the errno of the program's failed start, or 0.
    int startError() const
    {
        int error = 0;
        return ::read(m_report[0], &error, sizeof error) == ssize_t(sizeof error) ? error : 0;
    }

private:
    int m_report[2] = {-1, -1};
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
    if (!spec.workDir.isEmpty()) p->setWorkingDirectory(spec.workDir);
    std::optional<QProcessEnvironment> env;
    if (!spec.extraEnv.isEmpty()) {
        env = QProcessEnvironment::systemEnvironment();
        env->insert(spec.extraEnv);
    }
#ifdef Q_OS_LINUX
    // The program is started by its call's reaper (see kEndCallSignal).
    const ClientHelperPath reaperFound = findClientHelper(ClientHelper::CallReaper);
    if (!reaperFound.found()) {
        outcome.end = ChildOutcome::End::FailedToStart;
        outcome.startError = QStringLiteral("the client's %1, so the program cannot be started with an end of its own")
                                 .arg(reaperFound.error);
        co_return outcome;
    }
    const QString reaperProgram = reaperFound.path;
    ReaperStart reaper;
    if (!reaper.valid()) {
        outcome.end = ChildOutcome::End::FailedToStart;
        outcome.startError = QStringLiteral("could not make a pipe: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        co_return outcome;
    }
    reaper.prepare(*p, reaperProgram, program, spec.arguments, env, spec.keptDescriptor);
    // From the start until every stray of the call is gone (see endCallStrays).
    CallWindow window;
#else
    p->setProgram(program);
    p->setArguments(spec.arguments);
    startInOwnGroup(*p);
#endif
#ifdef Q_OS_WIN
    const auto job = std::make_shared<CallJob>();
    p->setCreateProcessArgumentsModifier([job](QProcess::CreateProcessArguments *args) { job->attach(args); });
#endif
    if (env) p->setProcessEnvironment(*env);
    // Not wanted at all: sent nowhere rather than gathered.
    if (spec.capture == OutputCapture::StdoutOnly) p->setStandardErrorFile(QProcess::nullDevice());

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
            state->lastOutputMs = childClockMs();
            if (beat) beat();
            return;
        }
        const QByteArray chunk = channel == QProcess::StandardOutput ? p->readAllStandardOutput()
                                                                      : p->readAllStandardError();
        if (chunk.isEmpty()) return;
        state->bytes += chunk.size();
        state->lastOutputMs = childClockMs();
        if (channel == QProcess::StandardOutput) {
            if (state->enough) return;
            state->out += chunk;
            if (enough && enough(chunk)) {
                // The caller has what it needs: the rest is not read.
                state->enough = true;
                if (p->state() == QProcess::Running) signalCall(p->processId(), false);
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
    // Kept alive by this frame: the owner may be gone when the child ends.
    const std::shared_ptr<ChildStop> stop = spec.stop;
    p->start(QIODevice::ReadWrite);
    // Known to the owner's stop from the fork on: the program may run, and start
    // others, before the start is seen here.
    const qint64 pid = p->processId();
    if (stop && pid > 0) stop->started(pid);
#ifdef Q_OS_LINUX
    reaper.started();
    if (pid > 0) window.reaperStarted(pid_t(pid));
#endif
    // A failed start is reported by an error, never by `started`: look at the state.
    for (int i = 0; i < 600 && p->state() == QProcess::Starting; ++i) co_await watch.leftStarting(50);
    if (p->state() != QProcess::Running) {
        outcome.end = ChildOutcome::End::FailedToStart;
        outcome.startError = p->errorString();
        if (p->state() != QProcess::NotRunning) co_await stopCall(p, 0);
        if (stop && pid > 0) stop->ended(pid);
        co_return outcome;
    }
    if (!spec.input.isEmpty()) p->write(spec.input);
    p->closeWriteChannel();

    const qint64 startMs = childClockMs();
    state->lastOutputMs = startMs;
    const auto overLimit = [&](qint64 since, qint64 limit) {
        const qint64 elapsed = childClockMs() - since;
        // For a limit of whole seconds this is "whole seconds elapsed reach the limit".
        return elapsed >= limit;
    };

    ChildOutcome::End end = ChildOutcome::End::Exited;
    while (!state->finished) {
        co_await watch.ended(static_cast<int>(spec.pollMs));
        if (state->finished) break;
        if (stop && stop->stopped()) {
            end = ChildOutcome::End::Stopped;
        } else if (spec.budgetMs > 0 && overLimit(startMs, spec.budgetMs)) {
            end = ChildOutcome::End::OverBudget;
        } else if (spec.silenceMs > 0 && overLimit(state->lastOutputMs, spec.silenceMs)) {
            end = ChildOutcome::End::Silent;
        }
        if (end != ChildOutcome::End::Exited) {
            co_await stopCall(p, spec.killGraceMs);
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
    // And whatever came here from a reaper the program killed.
    if (p->state() == QProcess::NotRunning) window.reaperEnded();
    co_await endStrays();
#endif
#ifdef Q_OS_WIN
    // And whatever it left anywhere else.
    job->endAll();
#endif
    if (stop) stop->ended(pid);
#ifdef Q_OS_LINUX
    // The reaper ran, but the program itself could not be started.
    if (const int error = reaper.startError()) {
        outcome.end = ChildOutcome::End::FailedToStart;
        outcome.startError = QStringLiteral("execvp: %1").arg(QString::fromLocal8Bit(std::strerror(error)));
        co_return outcome;
    }
#endif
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
