// A tool's program that tries to outlive its call: it makes itself the child
// subreaper of what it starts, starts a program in a session of its own, and kills
// the reaper of its call (the nearest qv-call-reaper above it).
//
//   subreaper_escape <program> <pid file> exit|stay [arguments of the program...]
//
// The program's pid is written to the pid file once it runs in its own session
// (just before it is started). Then the reaper is killed; "exit" ends this process
// at once, "stay" waits until it is killed itself.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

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
    const char *close = std::strrchr(text, ')');
    if (!close || close + 4 >= text + n) return -1;
    return pid_t(std::strtol(close + 4, nullptr, 10));
}

bool isReaper(pid_t pid)
{
    // By its name in the table anyone may read (the reaper lets no program of a
    // call read where its program lies).
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/comm", int(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char name[64];
    const ssize_t n = ::read(fd, name, sizeof name - 1);
    ::close(fd);
    if (n <= 0) return false;
    name[n] = '\0';
    return std::strcmp(name, "qv-call-reaper\n") == 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 4) return 2;
    const bool stay = std::strcmp(argv[3], "stay") == 0;
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L) != 0) return 3;
    int ready[2];
    if (::pipe(ready) != 0) return 4;
    const pid_t child = ::fork();
    if (child < 0) return 5;
    if (child == 0) {
        ::close(ready[0]);
        ::setsid();
        const int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) _exit(6);
        char text[32];
        const int len = std::snprintf(text, sizeof text, "%d\n", int(::getpid()));
        if (::write(fd, text, size_t(len)) != len) _exit(7);
        ::close(fd);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        (void)!::write(ready[1], "r", 1);
        ::close(ready[1]);
        char **args = argv + 3;
        args[0] = argv[1];
        ::execv(argv[1], args);
        _exit(127);
    }
    ::close(ready[1]);
    char got = 0;
    while (::read(ready[0], &got, 1) < 0 && errno == EINTR) {
    }
    for (pid_t up = ::getppid(); up > 1; up = parentOf(up)) {
        if (!isReaper(up)) continue;
        ::kill(up, SIGKILL);
        break;
    }
    if (!stay) return 0;
    for (;;) ::pause();
}
