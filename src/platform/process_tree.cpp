#include "platform/process_tree.h"

#include "platform/app_dirs.h"
#include "platform/client_helpers.h"
#include "platform/programs.h"
#include "platform/wake_watch.h"

#include <QCoreApplication>
#include <QCoroTimer>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QPointer>
#include <QSocketNotifier>

#include <algorithm>
#include <atomic>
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


void keepFromTracing()
{
#ifdef Q_OS_LINUX
    ::prctl(PR_SET_DUMPABLE, 0L, 0L, 0L, 0L);
#endif
}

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

void prepareOwnProgram(QProcess &process)
{
    const QString folder = clientWorkFolder();
    process.setWorkingDirectory(folder);
    // PWD says so too (a program may take it for its folder when it names the same one).
    QProcessEnvironment env = process.processEnvironment();
    if (env.isEmpty()) env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PWD"), folder);
    process.setProcessEnvironment(env);
#ifdef Q_OS_LINUX
    // Runs in the child between fork and exec: a new session, and the subreaper
    // mark, which the program keeps (execve leaves it): what it leaves when its
    // own children end comes to it, never to this process.
    process.setChildProcessModifier([] {
        ::setsid();
        ::prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L);
    });
#else
    startInOwnGroup(process);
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
// above: this process, which is one from its first call for as long as a call runs
// or anything a call left may still exist (CallWindow). The reaper marks the
// program, and so all it starts, with a hard RLIMIT_RTTIME below this process's
// own, a mark a process can lower but never lift without privilege; every marked
// process that has come to this process is ended and reaped at the end of each
// call (endCallStrays, round after round until a round finds none), again whenever
// one that would not die yet ends and hands on what it held (StrayWatch), and at
// the program's exit (ChildStop::endNow). The children this process started itself
// (the reapers, its own programs: recordOwnChild) are never taken for strays,
// whatever their limit says, since a call can lower this process's limits and so
// those of what it starts afterwards; they are left to whoever started them.
//
// What none of this holds is a process handed to a server that was running before
// the call (a terminal multiplexer, a service manager): that one was never below.
constexpr int kEndCallSignal = SIGUSR1;

// The children this process started itself and has not reaped yet: the reapers of
// its calls and its own programs (recordOwnChild). A number is given to another
// process only once its process is reaped, and these are reaped by whoever started
// them, so a number listed here is that child's.
class OwnChildren {
public:
    static void add(pid_t pid)
    {
        const std::lock_guard lock(mutex());
        pids().push_back(pid);
    }
    static void remove(pid_t pid)
    {
        const std::lock_guard lock(mutex());
        std::vector<pid_t> &all = pids();
        const auto it = std::find(all.begin(), all.end(), pid);
        if (it != all.end()) all.erase(it);
    }
    static bool contains(pid_t pid)
    {
        const std::lock_guard lock(mutex());
        const std::vector<pid_t> &all = pids();
        return std::find(all.begin(), all.end(), pid) != all.end();
    }

private:
    static std::mutex &mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<pid_t> &pids()
    {
        static std::vector<pid_t> p;
        return p;
    }
};

// A call can lower this process's soft limit of open descriptors (prlimit on its
// number) to what it holds already, so a sweep could open neither the lists of
// its children nor a process's descriptor and would find nothing. Each sweep first
// lifts the soft limit to the hard one, which a process may always do, and then
// puts back the one this process had at its first call (never what a call set).
class DescriptorRoom {
public:
    DescriptorRoom()
    {
        if (::getrlimit(RLIMIT_NOFILE, &m_before) != 0) return;
        rlimit wide = m_before;
        wide.rlim_cur = wide.rlim_max;
        m_changed = wide.rlim_cur != m_before.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &wide) == 0;
    }
    ~DescriptorRoom() { restoreOwn(m_changed); }
    DescriptorRoom(const DescriptorRoom &) = delete;
    DescriptorRoom &operator=(const DescriptorRoom &) = delete;

    // Read at this process's first call, before any program of a call ran.
    static void keepOwnSoftLimit()
    {
        rlimit own{};
        if (::getrlimit(RLIMIT_NOFILE, &own) == 0) ownSoftLimit(own.rlim_cur);
    }
    // Puts back the soft limit this process had at its first call (as far as the
    // hard one allows) when it is lower now, or always when `always`. Also while a
    // call runs: the event loop polls more descriptors than a lowered limit allows,
    // and would fail at every turn until it is lifted.
    static void restoreOwn(bool always = false)
    {
        rlimit now{};
        if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return;
        const rlim_t own = ownSoftLimit();
        const rlim_t wanted = own < now.rlim_max ? own : now.rlim_max;
        if (!always && now.rlim_cur >= wanted) return;
        now.rlim_cur = wanted;
        ::setrlimit(RLIMIT_NOFILE, &now);
    }

private:
    static rlim_t ownSoftLimit(rlim_t set = 0)
    {
        static std::atomic<rlim_t> limit{RLIM_INFINITY};
        if (set) limit = set;
        return limit;
    }
    rlimit m_before{};
    bool m_changed = false;
};

// Makes this process the child subreaper of its descendants while at least one
// call runs, and after that for as long as a process a call left may still exist
// (one killed that has not died yet, with whatever it still holds), so what a call
// leaves when its reaper is killed comes here rather than to init. Outside that,
// the programs the client starts for itself (a file opened in its program) hand
// what they leave to init as before.
//
// Also what tells the marks: the hard RTTIME limit this process had when its first
// call started (a program can lower the client's own limit, never lift it, so what
// it lowers later moves no mark out of reach).
class CallWindow {
public:
    CallWindow()
    {
        const std::lock_guard lock(mutex());
        State &s = state();
        if (!s.unmarked) {
            // From the first call on, no program of a call traces this process.
            keepFromTracing();
            DescriptorRoom::keepOwnSoftLimit();
            rlimit own{};
            s.unmarked = ::getrlimit(RLIMIT_RTTIME, &own) == 0 ? own.rlim_max : 0;
        }
        ++s.calls;
        apply(s);
    }
    ~CallWindow()
    {
        reaperEnded();
        const std::lock_guard lock(mutex());
        --state().calls;
        apply(state());
    }
    CallWindow(const CallWindow &) = delete;
    CallWindow &operator=(const CallWindow &) = delete;

    void reaperStarted(pid_t pid)
    {
        m_reaper = pid;
        OwnChildren::add(pid);
    }
    // Once it is reaped, its number may be another's.
    void reaperEnded()
    {
        if (m_reaper <= 0) return;
        OwnChildren::remove(m_reaper);
        m_reaper = 0;
    }

    // Whether killed strays that have not died yet may still hold processes of
    // calls: this process stays their subreaper until they are gone.
    static void setLingering(bool lingering)
    {
        const std::lock_guard lock(mutex());
        state().lingering = lingering;
        apply(state());
    }

    // The limit below which a process carries a call's mark (0: none can).
    static rlim_t unmarkedLimit()
    {
        const std::lock_guard lock(mutex());
        return state().unmarked ? *state().unmarked : 0;
    }

private:
    struct State {
        int calls = 0;
        bool lingering = false;
        bool subreaper = false;
        std::optional<rlim_t> unmarked;
    };
    static void apply(State &s)
    {
        const bool wanted = s.calls > 0 || s.lingering;
        if (wanted == s.subreaper) return;
        if (::prctl(PR_SET_CHILD_SUBREAPER, wanted ? 1L : 0L, 0L, 0L, 0L) == 0) s.subreaper = wanted;
    }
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

// Whether an open failed for want of a descriptor (so nothing was looked at).
bool outOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

// The children of this process, of every thread. Sets *blind when a list could not
// be read for want of descriptors: what was found then is not all there is.
std::vector<pid_t> ownChildren(bool *blind)
{
    std::vector<pid_t> found;
    bool listed = false;
    if (DIR *tasks = ::opendir("/proc/self/task")) {
        while (const dirent *t = ::readdir(tasks)) {
            if (t->d_name[0] == '.') continue;
            char path[320];
            std::snprintf(path, sizeof path, "/proc/self/task/%s/children", t->d_name);
            const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                if (outOfDescriptors(errno)) *blind = true;
                continue;
            }
            listed = true;
            readPids(fd, [&](pid_t pid) { found.push_back(pid); });
            ::close(fd);
        }
        ::closedir(tasks);
    } else if (outOfDescriptors(errno)) {
        *blind = true;
    }
    if (listed) return found;
    if (*blind) return found;
    // A kernel without the lists of children: the whole table, by parent.
    const pid_t self = ::getpid();
    if (DIR *proc = ::opendir("/proc")) {
        while (const dirent *e = ::readdir(proc)) {
            char *end = nullptr;
            const long pid = std::strtol(e->d_name, &end, 10);
            if (pid > 0 && end && !*end && parentOf(pid_t(pid)) == self) found.push_back(pid_t(pid));
        }
        ::closedir(proc);
    } else if (outOfDescriptors(errno)) {
        *blind = true;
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
    std::vector<pid_t> dying;  // killed, not yet reaped
    int reaped = 0;
    // The processes could not be looked at (no descriptor could be opened even
    // with the soft limit lifted: a call lowered the hard one): nothing is known.
    bool blind = false;
    // Nothing of the calls was found: every marked child is gone, and with them
    // everything they held (a process of a call lies below a marked child of this
    // process unless its own call still runs).
    bool clear() const { return !blind && dying.empty() && reaped == 0; }
};

// Whether the process carries a call's mark (read while it is held by a descriptor).
// Read from the system's table of its limits, which anyone may read, so a process
// of a call that took on another user or group (a set-user-ID or set-group-ID
// program) is still known by it; prlimit answers only for a process whose every
// user and group is this one's.
bool carriesMark(pid_t pid, rlim_t unmarked)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/limits", int(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char text[4096];
        const ssize_t n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (n > 0) {
            text[n] = '\0';
            static const char kLine[] = "\nMax realtime timeout";
            if (const char *line = std::strstr(text, kLine)) {
                char soft[32] = {}, hard[32] = {};
                if (std::sscanf(line + sizeof kLine - 1, " %31s %31s", soft, hard) == 2) {
                    if (std::strcmp(hard, "unlimited") == 0) return RLIM_INFINITY < unmarked;
                    char *end = nullptr;
                    errno = 0;
                    const unsigned long long value = std::strtoull(hard, &end, 10);
                    if (errno == 0 && end != hard && *end == '\0') return rlim_t(value) < unmarked;
                }
            }
        }
    }
    rlimit mark{};
    return ::prlimit(pid, RLIMIT_RTTIME, nullptr, &mark) == 0 && mark.rlim_max < unmarked;
}

// Kills every marked process below a marked process that was just killed, parents
// before their children (a killed process starts nothing more), so what it holds
// dies now rather than only once it has died itself (one held in the kernel may
// take long). Each is held by its descriptor, and taken only while it is still the
// child of the one it was listed under.
void killMarkedBelow(pid_t top, rlim_t unmarked)
{
    std::vector<pid_t> parents{top};
    for (std::size_t i = 0; i < parents.size() && parents.size() < 65536; ++i) {
        const pid_t parent = parents[i];
        char dir[64];
        std::snprintf(dir, sizeof dir, "/proc/%d/task", int(parent));
        DIR *tasks = ::opendir(dir);
        if (!tasks) continue;
        while (const dirent *t = ::readdir(tasks)) {
            if (t->d_name[0] == '.') continue;
            char path[320];
            std::snprintf(path, sizeof path, "/proc/%d/task/%s/children", int(parent), t->d_name);
            const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            readPids(fd, [&](pid_t pid) {
                const int pidfd = pidfdOpen(pid);
                if (pidfd < 0) return;
                if (parentOf(pid) == parent && carriesMark(pid, unmarked) && pidfdSignal(pidfd, SIGKILL) == 0)
                    parents.push_back(pid);
                ::close(pidfd);
            });
            ::close(fd);
        }
        ::closedir(tasks);
    }
}

// One round over what calls left with this process: every child that carries a
// call's mark is killed, with what it holds, or reaped once it has ended (what it
// had started then comes here, for the next round). The children this process
// started itself, and every child without the mark (the client's other programs
// and what they left), are never signalled nor waited for: their owners wait for
// them.
StrayRound endCallStrays()
{
    StrayRound round;
    const rlim_t unmarked = CallWindow::unmarkedLimit();
    if (unmarked == 0) return round;  // no mark can be given
    const DescriptorRoom room;
    const pid_t self = ::getpid();
    for (const pid_t pid : ownChildren(&round.blind)) {
        if (OwnChildren::contains(pid)) continue;
        // Held by its descriptor from here: when the descriptor still reaches it
        // after the reads below, they were of this very process, since a number is
        // given to another only once its process is reaped.
        const int pidfd = pidfdOpen(pid);
        if (pidfd < 0 && outOfDescriptors(errno)) {
            round.blind = true;
            continue;
        }
        if (pidfd < 0 && errno != ENOSYS) continue;  // gone already
        const bool marked = carriesMark(pid, unmarked) && parentOf(pid) == self && !OwnChildren::contains(pid) &&
                            (pidfd < 0 || pidfdSignal(pidfd, 0) == 0);
        if (marked) {
            // Marked, so no QProcess of this process waits for it: it is this one's to reap.
            siginfo_t info{};
            if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG) == 0 && info.si_pid == pid) {
                ++round.reaped;
            } else {
                if (pidfd >= 0) pidfdSignal(pidfd, SIGKILL);
                else ::kill(pid, SIGKILL);
                killMarkedBelow(pid, unmarked);
                round.dying.push_back(pid);
            }
        }
        if (pidfd >= 0) ::close(pidfd);
    }
    return round;
}

// Killed strays that had not died when the sweep of their call gave up on them
// (one held in the kernel, on a file system that does not answer, say): the end of
// each is watched, and when one ends (and so hands what it held on to this
// process) the rounds of endCallStrays go on. This process stays the subreaper
// until a round finds nothing left.
class StrayWatch {
public:
    static StrayWatch &instance()
    {
        static StrayWatch *watch = new StrayWatch;  // lives as long as the program
        return *watch;
    }

    // A sweep found nothing: nothing is left to watch.
    void clear()
    {
        disarm();
        CallWindow::setLingering(false);
    }
    // A sweep gave up on these.
    void hold(const std::vector<pid_t> &dying)
    {
        disarm();
        CallWindow::setLingering(true);
        // Without an event loop to wait in, a later call's sweep takes them up.
        if (!QCoreApplication::instance()) return;
        for (const pid_t pid : dying) {
            const int pidfd = pidfdOpen(pid);
            if (pidfd < 0) continue;
            auto *notifier = new QSocketNotifier(qintptr(pidfd), QSocketNotifier::Read, &m_context);
            QObject::connect(notifier, &QSocketNotifier::activated, &m_context, [this] { sweep(); });
            m_watched.push_back({pidfd, notifier});
        }
        // Without descriptors for processes (an old kernel), a later call's sweep
        // takes them up.
    }

private:
    struct Watched {
        int pidfd;
        QSocketNotifier *notifier;
    };

    void disarm()
    {
        for (const Watched &w : m_watched) {
            w.notifier->setEnabled(false);
            w.notifier->deleteLater();
            ::close(w.pidfd);
        }
        m_watched.clear();
    }

    // Rounds until one finds nothing, or killed ones are still dying: those are
    // watched again.
    void sweep()
    {
        for (;;) {
            StrayRound round = endCallStrays();
            if (round.clear()) {
                clear();
                return;
            }
            if (!round.dying.empty() || round.blind) {
                hold(round.dying);
                return;
            }
        }
    }

    QObject m_context;
    std::vector<Watched> m_watched;
};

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
// Rounds of endCallStrays until a round finds nothing of the calls (a round that
// reaped one may have brought what it held here, so the next one looks again), or a
// killed stray has not died for kStrayPatienceMs (one held in the kernel, on a file
// system that does not answer, say): that one is watched from then on (StrayWatch).
constexpr int kStrayPatienceMs = 2000;

// Without holding up the event loop. False when the processes could not be looked
// at: this process then stays the subreaper of what comes to it, and the next sweep
// looks again.
QCoro::Task<bool> endStrays()
{
    QDeadlineTimer patience(kStrayPatienceMs);
    for (;;) {
        StrayRound round = endCallStrays();
        if (round.clear()) {
            StrayWatch::instance().clear();
            co_return true;
        }
        if (round.blind) {
            StrayWatch::instance().hold(round.dying);
            co_return false;
        }
        if (round.reaped > 0) patience.setRemainingTime(kStrayPatienceMs);
        if (round.dying.empty()) continue;
        if (patience.hasExpired()) {
            StrayWatch::instance().hold(round.dying);
            co_return true;
        }
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    }
}

// At the program's exit, where no event loop is left: for at most ms.
void endStraysNow(int ms)
{
    const QDeadlineTimer deadline(ms);
    for (StrayRound round = endCallStrays(); !round.clear(); round = endCallStrays()) {
        if (round.blind) return;
        if (round.dying.empty()) continue;
        if (deadline.hasExpired()) return;
        ::usleep(1000);
    }
}
#endif

}  // namespace

void recordOwnChild(QProcess &process)
{
#ifdef Q_OS_LINUX
    const qint64 pid = process.processId();
    if (pid <= 0) return;
    OwnChildren::add(pid_t(pid));
    // Forgotten once it is reaped (QProcess reaps it before it says it finished), or
    // with the process object, which reaps a child that still runs as it goes.
    const auto forget = [pid, done = std::make_shared<bool>(false)] {
        if (*done) return;
        *done = true;
        OwnChildren::remove(pid_t(pid));
    };
    QObject::connect(&process, &QProcess::finished, &process, forget);
    QObject::connect(&process, &QObject::destroyed, forget);
#else
    Q_UNUSED(process);
#endif
}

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
        // mark in this child's copy only. The reaper is told of this process's death
        // with the signal that asks it to end its call (kept across its start, and
        // sent when the thread that starts it ends: the calls' thread, which lives
        // as long as the client), so a program that kills the client leaves nothing
        // running below init; a client already gone when the request was made is
        // seen here, and the reaper is not started.
        process.setChildProcessModifier([report = m_report[1], keptDescriptor, client = ::getpid()] {
            ::prctl(PR_SET_PDEATHSIG, kEndCallSignal, 0L, 0L, 0L);
            if (::getppid() != client) ::_exit(127);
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

// The length of the longest start of `bytes` that ends on a whole UTF-8 sequence
// (bytes that are not UTF-8 at all are taken as they are).
qsizetype wholeSequencesEnd(QByteArrayView bytes)
{
    const qsizetype n = bytes.size();
    for (qsizetype back = 1; back <= 3 && back <= n; ++back) {
        const auto c = static_cast<unsigned char>(bytes[n - back]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const qsizetype need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return need > back ? n - back : n;
    }
    return n;
}

// Keeps the last `limit` bytes, never starting inside a UTF-8 sequence.
void keepLastBytes(QByteArray &kept, qsizetype limit)
{
    if (kept.size() <= limit) return;
    qsizetype from = kept.size() - limit;
    for (int i = 0; i < 3 && from < kept.size() && (static_cast<unsigned char>(kept[from]) & 0xC0) == 0x80; ++i)
        ++from;
    kept.remove(0, from);
}

// Adds a chunk of a stream to what is kept of it, within `limit` bytes: the first
// ones, or with `last` the last ones. Returns the part of the chunk that was kept.
QByteArrayView keepOutput(QByteArray &kept, bool &cut, const QByteArray &chunk, qsizetype limit, bool last)
{
    if (!last) {
        if (cut) return {};
        const qsizetype room = limit - kept.size();
        if (chunk.size() <= room) {
            kept += chunk;
            return chunk;
        }
        cut = true;
        const qsizetype take = wholeSequencesEnd(QByteArrayView(chunk).first(room));
        kept.append(chunk.constData(), take);
        return QByteArrayView(chunk).first(take);
    }
    kept += chunk;
    // Trimmed now and then, so the tail costs a bounded amount whatever comes.
    if (kept.size() > 2 * limit) {
        cut = true;
        keepLastBytes(kept, limit);
    }
    return chunk;
}

struct Gathered {
    Gathered(std::optional<qsizetype> headMax, qsizetype tailMax) : merged(headMax, tailMax) {}
    MergedText merged;
    QByteArray out, err;
    QStringDecoder outDecoder, errDecoder;
    std::vector<char> readBuffer;  // OutputCapture::Merged
    bool decodeError = false;
    bool enough = false;  // stdoutEnough said so: nothing more is kept
    bool outCut = false, errCut = false;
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
    // A program the client runs for itself starts in the client's own folder, never
    // in the client's current one (a workspace, as often as not).
    p->setWorkingDirectory(spec.workDir.isEmpty() ? clientWorkFolder() : spec.workDir);
    std::optional<QProcessEnvironment> env = programEnvironment(spec.extraEnv, spec.userPath);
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
                          enough = spec.stdoutEnough, keptBytes = std::max<qsizetype>(spec.keptBytes, 4),
                          keepLast = spec.keepLast](QProcess::ProcessChannel channel) {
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
            const QByteArrayView kept = keepOutput(state->out, state->outCut, chunk, keptBytes, keepLast);
            if (enough && !kept.isEmpty() && enough(kept)) {
                // The caller has what it needs: the rest is not read.
                state->enough = true;
                if (p->state() == QProcess::Running) signalCall(p->processId(), false);
            }
        } else {
            keepOutput(state->err, state->errCut, chunk, keptBytes, keepLast);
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
#ifdef Q_OS_LINUX
        DescriptorRoom::restoreOwn();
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
    if (!co_await endStrays()) {
        outcome.sweepError = QStringLiteral("could not look for the processes the command left running: the "
                                            "client cannot open files (its limit of open files was lowered)");
        qWarning("%s", qPrintable(outcome.sweepError));
    }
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
    if (spec.keepLast) {
        keepLastBytes(state->out, spec.keptBytes);
        keepLastBytes(state->err, spec.keptBytes);
    }
    outcome.out = std::move(state->out);
    outcome.err = std::move(state->err);
    outcome.decodeError = state->decodeError;
    outcome.bytesRead = state->bytes;
    outcome.stoppedEarly = state->enough;
    outcome.outCut = state->outCut;
    outcome.errCut = state->errCut;
    QObject::disconnect(p, nullptr, nullptr, nullptr);
    co_return outcome;
}

}  // namespace qv
