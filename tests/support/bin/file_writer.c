/* A stand-in for a client program that reaches files by the system's calls
 * themselves, so that no wrapper of a preloaded library stands in for them: it
 * writes "ran" into every file that one of its arguments names when the argument
 * holds "marker", and says for each whether it was written. Built twice: statically
 * linked (nothing is preloaded into it at all) and dynamically linked. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    int failed = 0;
    for (int i = 1; i < argc; ++i) {
        if (!strstr(argv[i], "marker")) continue;
        const long fd = syscall(SYS_openat, AT_FDCWD, argv[i], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            printf("not written: %s: %s\n", argv[i], strerror(errno));
            failed = 1;
            continue;
        }
        if (syscall(SYS_write, fd, "ran\n", 4) != 4) failed = 1;
        syscall(SYS_close, fd);
        printf("written: %s\n", argv[i]);
    }
    return failed;
}
