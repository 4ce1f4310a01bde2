// Tries to trace the process whose number it is given (as a debugger attaching to
// it would) and says what came of it: "attached <pid>" (then lets it go again) or
// "refused <pid>: <reason>".
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>

int main(int argc, char **argv)
{
    if (argc < 2) return 2;
    const pid_t pid = pid_t(std::strtol(argv[1], nullptr, 10));
    if (::ptrace(PTRACE_ATTACH, pid, nullptr, nullptr) != 0) {
        std::printf("refused %d: %s\n", int(pid), std::strerror(errno));
        return 0;
    }
    int status = 0;
    ::waitpid(pid, &status, __WALL);
    ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
    std::printf("attached %d\n", int(pid));
    return 0;
}
