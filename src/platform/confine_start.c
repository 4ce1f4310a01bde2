/* Starts a program bound to one folder, whatever the program is made of.
 *
 *   qv_confine_start PROGRAM [ARGUMENT...]
 *
 * with QV_ANCHOR_FD naming a descriptor of the folder, kept across the start (see
 * src/platform/anchored_program.h). The library preloaded into the program
 * (anchor_preload.c) keeps it to the database's own files; it takes hold only in a
 * program that the system's loader starts and that reaches files through the C
 * library. This program lays the bound the kernel keeps before the program runs at
 * all, so it holds also for a program the library never takes hold in:
 *  - where the kernel offers Landlock: files are written beneath the folder only
 *    (and /dev/null), read beneath the folder and the system's library folders only,
 *    nothing is started but the program itself (and its loader), no TCP connection
 *    is made, nothing outside is signalled;
 *  - a program that the library cannot take hold in at all (statically linked, not
 *    a program file) is refused;
 *  - where the kernel has no Landlock, a program whose loader is not one of the
 *    system's (which may not honour the preloaded library) is refused as well.
 * The program file is opened once: what was checked is what is started.
 *
 * Built statically, so that the library preloaded into the program is never loaded
 * into this one.
 */
#define _GNU_SOURCE
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#if __has_include(<linux/landlock.h>)
#include <linux/landlock.h>
#define QV_HAVE_LANDLOCK 1
#endif

extern char **environ;

/* The exit status of a refused start (as a shell's "cannot run"). */
enum { kRefused = 126 };

static const char *g_name = "the program";

static int refuse(const char *why)
{
    fprintf(stderr, "ERROR: refusing to start %s: %s\n", g_name, why);
    return kRefused;
}

/* The system's own library folders: what the loader reads a program's libraries
 * from. */
static const char *const kLibraryFolders[] = {"/lib", "/lib64", "/lib32", "/libx32", "/usr/lib",
                                              "/usr/lib64", "/usr/lib32", "/usr/libx32", "/usr/local/lib"};

static int readAt(int fd, void *buf, size_t size, off_t at)
{
    return pread(fd, buf, size, at) == (ssize_t)size ? 0 : -1;
}

/* The loader an ELF program names (PT_INTERP) into `interp`: 1 when it names one,
 * 0 when it names none (statically linked), -1 when the file is not an ELF program. */
static int programLoader(int fd, char *interp, size_t size)
{
    unsigned char ident[EI_NIDENT];
    if (readAt(fd, ident, sizeof ident, 0) != 0 || memcmp(ident, ELFMAG, SELFMAG) != 0) return -1;
    unsigned long long phoff, count, entsize;
    if (ident[EI_CLASS] == ELFCLASS64) {
        Elf64_Ehdr eh;
        if (readAt(fd, &eh, sizeof eh, 0) != 0) return -1;
        phoff = eh.e_phoff;
        count = eh.e_phnum;
        entsize = eh.e_phentsize;
        if (entsize < sizeof(Elf64_Phdr)) return -1;
    } else if (ident[EI_CLASS] == ELFCLASS32) {
        Elf32_Ehdr eh;
        if (readAt(fd, &eh, sizeof eh, 0) != 0) return -1;
        phoff = eh.e_phoff;
        count = eh.e_phnum;
        entsize = eh.e_phentsize;
        if (entsize < sizeof(Elf32_Phdr)) return -1;
    } else {
        return -1;
    }
    if (count > 4096) return -1;
    for (unsigned long long i = 0; i < count; ++i) {
        unsigned long long type, offset, filesz;
        const off_t at = (off_t)(phoff + i * entsize);
        if (ident[EI_CLASS] == ELFCLASS64) {
            Elf64_Phdr ph;
            if (readAt(fd, &ph, sizeof ph, at) != 0) return -1;
            type = ph.p_type;
            offset = ph.p_offset;
            filesz = ph.p_filesz;
        } else {
            Elf32_Phdr ph;
            if (readAt(fd, &ph, sizeof ph, at) != 0) return -1;
            type = ph.p_type;
            offset = ph.p_offset;
            filesz = ph.p_filesz;
        }
        if (type != PT_INTERP) continue;
        if (filesz < 2 || filesz > size) return -1;
        if (readAt(fd, interp, (size_t)filesz, (off_t)offset) != 0) return -1;
        interp[filesz - 1] = 0;
        return interp[0] == '/' ? 1 : -1;
    }
    return 0;
}

/* The path, with every link resolved, lies beneath one of the system's library folders. */
static int systemLoader(const char *interp)
{
    char real[PATH_MAX];
    if (!realpath(interp, real)) return 0;
    for (size_t i = 0; i < sizeof kLibraryFolders / sizeof *kLibraryFolders; ++i) {
        char folder[PATH_MAX];
        if (!realpath(kLibraryFolders[i], folder)) continue;
        const size_t n = strlen(folder);
        if (strncmp(real, folder, n) == 0 && real[n] == '/') return 1;
    }
    return 0;
}

#ifdef QV_HAVE_LANDLOCK
#include "landlock_rights.h"
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0)
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif

/* The ruleset's attributes as the newest kernels read them; an older kernel is given
 * only the part it knows. */
struct rulesetAttr {
    unsigned long long handledFs;
    unsigned long long handledNet;
    unsigned long long scoped;
};

/* A rule for a path that may be missing (then there is nothing to allow). A file is
 * given only the rights a file can have. */
static int addPath(int ruleset, const char *path, unsigned long long access, unsigned long long fileRights)
{
    const int fd = open(path, O_PATH | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st;
    int r = fstat(fd, &st);
    if (r == 0) r = qvLandlockAddBeneath(ruleset, fd, S_ISDIR(st.st_mode) ? access : (access & fileRights));
    close(fd);
    return r;
}

/* Every folder of a list separated by colons (LD_LIBRARY_PATH), or every absolute
 * entry of one separated by colons or blanks (LD_PRELOAD). */
static int addList(int ruleset, const char *list, const char *separators, unsigned long long access,
                   unsigned long long fileRights)
{
    if (!list) return 0;
    char *copy = strdup(list);
    if (!copy) return -1;
    int r = 0;
    char *save = NULL;
    for (char *item = strtok_r(copy, separators, &save); item && r == 0; item = strtok_r(NULL, separators, &save))
        if (item[0] == '/') r = addPath(ruleset, item, access, fileRights);
    free(copy);
    return r;
}

/* 1: the bound holds on this process and whatever it starts; 0: the kernel has no
 * Landlock; -1: it has, and the bound could not be laid (the start is refused). */
static int confine(int folder, int program, const char *interp)
{
    const long abi = syscall(SYS_landlock_create_ruleset, NULL, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1) return 0;
    unsigned long long handled, fileRights;
    qvLandlockFsRights(abi, &handled, &fileRights);
    struct rulesetAttr attr;
    memset(&attr, 0, sizeof attr);
    attr.handledFs = handled;
    size_t size = sizeof attr.handledFs;
    if (abi >= 4) {
        attr.handledNet = LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP;
        size = sizeof attr.handledFs + sizeof attr.handledNet;
    }
    if (abi >= 6) {
        attr.scoped = LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL;
        size = sizeof attr;
    }
    const int ruleset = (int)syscall(SYS_landlock_create_ruleset, &attr, size, 0);
    if (ruleset < 0) return -1;
    const unsigned long long truncate = fileRights & LANDLOCK_ACCESS_FS_TRUNCATE;
    const unsigned long long folderRights = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                            LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                                            LANDLOCK_ACCESS_FS_MAKE_REG | truncate;
    const unsigned long long run = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_EXECUTE;
    int ok = qvLandlockAddBeneath(ruleset, folder, folderRights) == 0;
    ok = ok && addPath(ruleset, "/dev/null", LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE, fileRights) == 0;
    /* The program itself and its loader are started; the libraries are only read. */
    ok = ok && qvLandlockAddBeneath(ruleset, program, run) == 0;
    if (interp) ok = ok && addPath(ruleset, interp, run, fileRights) == 0;
    ok = ok && addPath(ruleset, "/etc/ld.so.cache", LANDLOCK_ACCESS_FS_READ_FILE, fileRights) == 0;
    for (size_t i = 0; ok && i < sizeof kLibraryFolders / sizeof *kLibraryFolders; ++i)
        ok = addPath(ruleset, kLibraryFolders[i], LANDLOCK_ACCESS_FS_READ_FILE, fileRights) == 0;
    /* A loader of the program's own (not one of the system's) reads its libraries beside it. */
    if (ok && interp) {
        char folderOfLoader[PATH_MAX];
        if (realpath(interp, folderOfLoader)) {
            char *slash = strrchr(folderOfLoader, '/');
            if (slash && slash != folderOfLoader) {
                *slash = 0;
                ok = addPath(ruleset, folderOfLoader, LANDLOCK_ACCESS_FS_READ_FILE, fileRights) == 0;
            }
        }
    }
    ok = ok && addList(ruleset, getenv("LD_LIBRARY_PATH"), ":", LANDLOCK_ACCESS_FS_READ_FILE, fileRights) == 0;
    ok = ok && addList(ruleset, getenv("LD_PRELOAD"), ": \t\n", LANDLOCK_ACCESS_FS_READ_FILE, fileRights) == 0;
    ok = ok && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
    ok = ok && syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
    close(ruleset);
    return ok ? 1 : -1;
}
#else
static int confine(int folder, int program, const char *interp)
{
    (void)folder;
    (void)program;
    (void)interp;
    return 0;
}
#endif

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: qv_confine_start PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    g_name = argv[1];
    const char *fdText = getenv("QV_ANCHOR_FD");
    char *end = NULL;
    const long folder = fdText ? strtol(fdText, &end, 10) : -1;
    struct stat st;
    if (!fdText || !end || *end || folder < 0 || folder > INT_MAX || fstat((int)folder, &st) != 0 || !S_ISDIR(st.st_mode))
        return refuse("the folder it is bound to was not handed over");

    const int program = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (program < 0) {
        fprintf(stderr, "ERROR: could not start %s: %s\n", g_name, strerror(errno));
        return 127;
    }
    char interp[PATH_MAX];
    const int loader = programLoader(program, interp, sizeof interp);
    if (loader < 0) return refuse("it is not a program file the system's loader starts, so the client's confinement cannot take hold in it");
    if (loader == 0)
        return refuse("it is statically linked, so the client's confinement, which keeps it to the database's own files, "
                      "cannot take hold in it; use a dynamically linked build");
    /* For the tests of a kernel without Landlock. */
    const int withoutLandlock = getenv("QV_TESTING") && getenv("QV_CONFINE_WITHOUT_LANDLOCK");
    const int confined = withoutLandlock ? 0 : confine((int)folder, program, interp);
    if (confined < 0) return refuse("the kernel's bound on the files it may reach could not be laid");
    if (confined == 0) {
        if (!systemLoader(interp))
            return refuse("its loader is not one of the system's and this kernel has no Landlock, so the client's "
                          "confinement might not take hold in it");
        /* A program that would gain privileges ignores the preloaded library. */
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return refuse("it could not be kept from gaining privileges");
    }
    syscall(SYS_execveat, program, "", argv + 1, environ, AT_EMPTY_PATH);
    fprintf(stderr, "ERROR: could not start %s: %s\n", g_name, strerror(errno));
    return 127;
}
