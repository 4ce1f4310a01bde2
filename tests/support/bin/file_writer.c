/* A stand-in for a client program that reaches files by the system's calls
 * themselves, so that no wrapper of a preloaded library stands in for them: it
 * writes "ran" into every file that one of its arguments names when the argument
 * holds "marker", and says for each whether it was written. Built twice: statically
 * linked (nothing is preloaded into it at all) and dynamically linked; and once more
 * as "sqlite3" in a folder of its own with a library beside it, found through the
 * program's RUNPATH ($ORIGIN/../lib), as a client installed outside the system's
 * folders is.
 * With the argument --libc it opens the files through the C library instead (which
 * a preloaded library stands in for); it says first whether it may gain privileges. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifdef QV_PREFIX_LIBRARY
const char *qvPrefixLibrary(void);
#endif

int main(int argc, char **argv)
{
    int failed = 0, libc = 0;
#ifdef QV_PREFIX_LIBRARY
    printf("%s\n", qvPrefixLibrary());
#endif
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--libc") == 0) libc = 1;
    if (libc) printf("no new privileges: %d\n", prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0));
    for (int i = 1; i < argc; ++i) {
        if (!strstr(argv[i], "marker")) continue;
        const long fd = libc ? open(argv[i], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                             : syscall(SYS_openat, AT_FDCWD, argv[i], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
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
