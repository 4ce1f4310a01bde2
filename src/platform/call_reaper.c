/* The reaper of one call (runChild, src/platform/process_tree.cpp): a small
 * program of the client's own, so a start costs a fork and an exec of this and
 * nothing of the client's libraries. Started as
 *
 *   qv-call-reaper <report descriptor> <preload rule> <preload value> <program> [arguments...]
 *
 * in a session of its own, which it leads, so the group signals of signalTree reach
 * the program. It marks itself the child subreaper of what lies below it and starts
 * the program; whatever the program leaves behind, however it detaches (a session of
 * its own, a double fork, an emptied environment), stays below the reaper, since an
 * orphan comes to it rather than to init. When the program ends, or the client asks
 * with SIGUSR1, it kills every process below it, waits for them all, and then ends as
 * the program did. The client starts it with SIGUSR1 as the signal of its parent's
 * death (checked against a parent already gone before it starts), so when a program
 * kills the client, its reaper ends the call as if asked, rather than carrying on
 * below init with what the call started.
 *
 * The report descriptor carries the errno of a program that could not be started.
 * The preload rule: "keep" (the program's LD_PRELOAD is the reaper's), "set" (the
 * value), "unset" (none), so a library meant for the program is never loaded here.
 *
 * The program, and so everything it starts, carries the call's mark: a hard limit
 * of RLIMIT_RTTIME one below the reaper's own (the client's). A process can lower
 * its hard limits but never raise them without privilege, so the mark stays
 * whatever the program does; the limit bounds only the CPU time of a real-time
 * thread between blocking calls, and this one lies past any run. When the program
 * kills this reaper, what it left comes to the client (a child subreaper while its
 * calls run), which ends every marked process that arrives (endCallStrays).
 *
 * No process of the call may trace the reaper (and so make it start what it likes,
 * below no reaper, or keep it from ending what the program left): it makes itself
 * undumpable before it starts the program, as the client does. The program gets
 * the ordinary setting back when it is started (execv). A client run with the
 * right to trace every process (root) takes that right out of what the program,
 * and all it starts, may ever have (its bounding set), so not even root's programs
 * of a call trace the reaper or the client.
 *
 * Started as
 *
 *   qv-call-reaper --hold <report descriptor> <program> [arguments...]
 *
 * it is the holder of a program the client starts for itself (OwnProgram,
 * src/platform/own_program.h: an MCP server, the recorder, the opener), again in a
 * session of its own that it leads, and the child subreaper of what lies below it.
 * The program leads a process group of its own in that session; the polite signals
 * the holder is sent go on to that group, and SIGUSR1 asks it to kill that group.
 * Nothing is marked and nothing is ended when the program ends: the holder stays
 * until nothing below it lives, so what the program leaves (a daemon's double fork)
 * never comes to the client, whatever limits the client or the program were given.
 * On the report descriptor it writes records of two ints and a flag (holdReport):
 * the program's start (its pid) or the errno of its failed start, and its end (its
 * wait status, and whether anything it left still lives). It then ends as the
 * program did, once the last process below it has ended. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

enum { kEndCallSignal = SIGUSR1 };

/* The signals the reaper takes itself (with sigwaitinfo) or leaves to the program. */
static void reaperSignals(sigset_t *set)
{
    static const int taken[] = {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU, kEndCallSignal};
    sigemptyset(set);
    for (size_t i = 0; i < sizeof taken / sizeof taken[0]; ++i) sigaddset(set, taken[i]);
}

/* Kills every pid of a list separated by spaces read from fd. */
static void killListed(int fd)
{
    char text[4096];
    long pid = 0;
    int inNumber = 0;
    for (;;) {
        const ssize_t n = read(fd, text, sizeof text);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (text[i] >= '0' && text[i] <= '9') {
                pid = pid * 10 + (text[i] - '0');
                inNumber = 1;
            } else if (inNumber) {
                kill((pid_t)pid, SIGKILL);
                pid = 0;
                inNumber = 0;
            }
        }
    }
    if (inNumber) kill((pid_t)pid, SIGKILL);
}

/* Kills every child of this process. */
static void killChildren(void)
{
    int listed = 0;
    DIR *tasks = opendir("/proc/self/task");
    if (tasks) {
        const struct dirent *t;
        while ((t = readdir(tasks))) {
            if (t->d_name[0] == '.') continue;
            char path[320];
            snprintf(path, sizeof path, "/proc/self/task/%s/children", t->d_name);
            const int fd = open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            listed = 1;
            killListed(fd);
            close(fd);
        }
        closedir(tasks);
    }
    if (listed) return;
    /* A kernel without the lists of children: the whole table, by parent. */
    const pid_t self = getpid();
    DIR *proc = opendir("/proc");
    if (!proc) return;
    const struct dirent *e;
    while ((e = readdir(proc))) {
        char *end = NULL;
        const long pid = strtol(e->d_name, &end, 10);
        if (pid <= 0 || !end || *end) continue;
        char path[64];
        snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char text[1024];
        const ssize_t n = read(fd, text, sizeof text - 1);
        close(fd);
        if (n <= 0) continue;
        text[n] = '\0';
        /* After the name, which may hold spaces and parentheses: " S ppid ...". */
        const char *closing = memrchr(text, ')', (size_t)n);
        if (!closing || closing + 4 >= text + n) continue;
        if (strtol(closing + 4, NULL, 10) == self) kill((pid_t)pid, SIGKILL);
    }
    closedir(proc);
}

/* Kills everything below this process, round after round (a killed parent hands its
 * children on to this process), and waits for each; the program's status is kept
 * when it is among them. */
static void endEverything(pid_t program, int *status)
{
    for (;;) {
        killChildren();
        int st = 0;
        const pid_t got = waitpid(-1, &st, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return; /* nothing is left */
        }
        if (got == program) *status = st;
    }
}

static void closeAllDescriptors(void)
{
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 0U, ~0U, 0U) == 0) return;
#endif
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = 0; fd < max; ++fd) close(fd);
}

/* Ends this process as `status` says the program ended. */
static void endAs(int status)
{
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const struct rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
        signal(sig, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        sigprocmask(SIG_UNBLOCK, &only, NULL);
        kill(getpid(), sig);
        _exit(128 + sig);
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 255);
}

/* Gives this process (the program about to start) the call's mark. */
static void markCall(void)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_RTTIME, &limit) != 0 || limit.rlim_max == 0) return;
    limit.rlim_max -= 1; /* RLIM_INFINITY is the largest value: one below is a limit */
    if (limit.rlim_cur > limit.rlim_max) limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_RTTIME, &limit);
}

/* One record of the holder's report (read by OwnProgram). */
struct holdReport {
    int kind;  /* 'S' started (value: its pid), 'F' failed to start (errno), 'E' ended (wait status) */
    int value;
    int more;  /* 'E': something the program left still lives below the holder */
};

static void report(int fd, int kind, int value, int more)
{
    const struct holdReport r = {kind, value, more};
    ssize_t n;
    do {
        n = write(fd, &r, sizeof r);
    } while (n < 0 && errno == EINTR);
}

/* Closes every descriptor but `keep`. */
static void closeAllBut(int keep)
{
#ifdef SYS_close_range
    if (keep > 0 && syscall(SYS_close_range, 0U, (unsigned)keep - 1, 0U) != 0) goto byHand;
    if (syscall(SYS_close_range, (unsigned)keep + 1, ~0U, 0U) == 0) return;
byHand:
#endif
    {
        long max = sysconf(_SC_OPEN_MAX);
        if (max < 0 || max > 65536) max = 65536;
        for (int fd = 0; fd < max; ++fd)
            if (fd != keep) close(fd);
    }
}

/* What the reaper and the holder both are: not to be traced, the subreaper of all
 * below them, waiting for their children themselves (never reaped by the system
 * unseen), with the signals they pass on blocked until they wait for them. */
static void takeCharge(sigset_t *mine, sigset_t *before)
{
    prctl(PR_SET_DUMPABLE, 0L, 0L, 0L, 0L);
    prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L);
    signal(SIGCHLD, SIG_DFL);
    reaperSignals(mine);
    sigprocmask(SIG_BLOCK, mine, before);
}

/* The holder of one of the client's own programs (see the top of this file). */
static int hold(int reportFd, char **program)
{
    sigset_t mine, before;
    takeCharge(&mine, &before);
    fcntl(reportFd, F_SETFD, FD_CLOEXEC);

    int started[2];
    if (pipe2(started, O_CLOEXEC) != 0) {
        report(reportFd, 'F', errno, 0);
        return 127;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(started[0]);
        sigprocmask(SIG_SETMASK, &before, NULL);
        setpgid(0, 0);
        execv(program[0], program);
        const int err = errno;
        (void)!write(started[1], &err, sizeof err);
        _exit(127);
    }
    close(started[1]);
    if (child < 0) {
        report(reportFd, 'F', errno, 0);
        return 127;
    }
    /* Its own group from here on, whichever of the two runs first. */
    setpgid(child, child);
    int err = 0;
    ssize_t n;
    do {
        n = read(started[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    close(started[0]);
    if (n == (ssize_t)sizeof err) report(reportFd, 'F', err, 0);
    else report(reportFd, 'S', (int)child, 0);
    /* Nothing of the program's is kept open here: its output ends when the program
     * and what it started close their own descriptors. */
    closeAllBut(reportFd);

    int status = 127 << 8;
    int programEnded = 0;
    for (;;) {
        siginfo_t info;
        const int sig = sigwaitinfo(&mine, &info);
        if (sig < 0) continue;
        if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP || sig == SIGQUIT) {
            kill(-child, sig);
            continue;
        }
        if (sig == kEndCallSignal) {
            kill(-child, SIGKILL);
            continue;
        }
        if (sig != SIGCHLD) continue;
        int left = 1;
        int endedNow = 0;
        for (;;) {
            int st = 0;
            const pid_t got = waitpid(-1, &st, WNOHANG);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) left = 0; /* nothing below any more */
            if (got <= 0) break;
            if (got == child) {
                status = st;
                programEnded = 1;
                endedNow = 1;
            }
        }
        if (endedNow && n != (ssize_t)sizeof err) report(reportFd, 'E', status, left);
        if (programEnded && !left) break;
    }
    endAs(status);
    return 127;
}

int main(int argc, char **argv)
{
    if (argc >= 4 && strcmp(argv[1], "--hold") == 0) return hold(atoi(argv[2]), argv + 3);
    if (argc < 5) return 127;
    const int report = atoi(argv[1]);
    const char *rule = argv[2];
    const char *value = argv[3];
    char **program = argv + 4;
    sigset_t mine, before;
    takeCharge(&mine, &before);
    if (strcmp(rule, "set") == 0) setenv("LD_PRELOAD", value, 1);
    else if (strcmp(rule, "unset") == 0) unsetenv("LD_PRELOAD");
    fcntl(report, F_SETFD, FD_CLOEXEC);

    const pid_t child = fork();
    if (child == 0) {
        sigprocmask(SIG_SETMASK, &before, NULL);
        markCall();
        prctl(PR_CAPBSET_DROP, (unsigned long)CAP_SYS_PTRACE, 0L, 0L, 0L); /* refused without the right to: nothing to take */
        execv(program[0], program);
        const int err = errno;
        (void)!write(report, &err, sizeof err);
        _exit(127);
    }
    int status = 127 << 8; /* as a program that could not be started */
    if (child < 0) {
        const int err = errno;
        (void)!write(report, &err, sizeof err);
    }
    /* Nothing of the program's is kept open here: its output ends when the program's
     * own descriptors (and its descendants') are closed. */
    closeAllDescriptors();
    for (int ended = child < 0; !ended;) {
        siginfo_t info;
        const int sig = sigwaitinfo(&mine, &info);
        if (sig == kEndCallSignal) break;
        if (sig != SIGCHLD) continue; /* the program's signals are the program's */
        for (;;) {
            int st = 0;
            const pid_t got = waitpid(-1, &st, WNOHANG);
            if (got <= 0) break;
            if (got == child) {
                status = st;
                ended = 1;
            }
        }
    }
    endEverything(child, &status);
    endAs(status);
    return 127;
}
