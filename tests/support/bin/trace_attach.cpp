// Tries to trace the process whose number it is given (as a debugger attaching to
// it would) and says what came of it: "attached <pid>" (then lets it go again) or
// "refused <pid>: <reason>". With --as-user first, it gives up the right to trace
// every process (root's) for the attempt, keeping what it may still be given, as a
// program of the same user without that right.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/capability.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    int at = 1;
    if (at < argc && std::strcmp(argv[at], "--as-user") == 0) {
        ++at;
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) == 0) {
            data[CAP_SYS_PTRACE / 32].effective &= ~(1u << (CAP_SYS_PTRACE % 32));
            ::syscall(SYS_capset, &header, data);
        }
    }
    if (at >= argc) return 2;
    const pid_t pid = pid_t(std::strtol(argv[at], nullptr, 10));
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
