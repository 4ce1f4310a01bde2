/* Preloaded into a program the client starts (the sqlite3 command-line client),
 * so that the files of one folder are reached through that folder as the client
 * opened it, whatever happens to the folder's path meanwhile.
 *
 * SQLite turns a database name into an absolute path (the working folder, then
 * every link on the way read and followed textually) and opens its database,
 * journal and WAL files by that path, again and again. Another process that swaps
 * a folder on the way for a link between those steps would send it elsewhere. With
 * this library loaded:
 *  - getcwd answers the folder's path as the client checked it (QV_ANCHOR_PATH);
 *  - a path that names the folder itself, or one entry directly in it, is served
 *    from the folder's descriptor (QV_ANCHOR_FD, kept across the program's start):
 *    openat/fstatat/unlinkat/... with no link followed, so an entry that is a link
 *    is refused rather than followed;
 *  - the folders above it are answered as plain folders, so nothing on the way is
 *    read as a link;
 *  - deeper paths below the folder are refused;
 *  - every other path goes to the C library unchanged.
 * The client starts the program in a folder that no longer exists, so that without
 * this library (not loaded, a static program) the name cannot be made absolute and
 * nothing is opened; the library moves the program into the folder itself. A
 * confined program is started through confine_start.c, which refuses a program this
 * library cannot be loaded into and lays the kernel's bound on it first.
 *
 * An entry opened for writing that has more than one name (hard links) is refused
 * at every open: SQLite writes its files in place, so the write would land in the
 * file's other names too (a git folder's hook, say), whatever was checked before
 * the program started.
 *
 * With QV_ANCHOR_ONLY (a file name in the folder) the program reaches nothing else:
 * that file and its journal, WAL and shared-memory files beside it, the folder
 * itself (opened to flush it, looked at), the folders above it as plain folders,
 * and /dev/null. Every other path, relative ones included, is refused, whatever
 * the program asks for it (the sqlite3 client's fsdir, readfile, zipfile and the
 * like reach any path the C library opens). Where the kernel offers it (Landlock),
 * the same bound is also laid on the process itself once it has loaded its
 * libraries: writes and reads beneath the folder and /dev/null only, no program
 * started, so a way to a file that bypasses these wrappers is refused as well.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>
#include <utime.h>
#if __has_include(<linux/landlock.h>)
#include <linux/landlock.h>
#define QV_HAVE_LANDLOCK 1
#endif

static int g_fd = -1;
static char g_root[PATH_MAX];
static size_t g_rootLen;
/* Confined: only this entry (and the files SQLite keeps beside it) is reached. */
static int g_confined;
static char g_only[NAME_MAX + 1];

/* REFUSED: a path a confined program may not reach. */
enum place { OUTSIDE, ABOVE, ROOT, ENTRY, DEEPER, REFUSED };

#ifdef QV_HAVE_LANDLOCK
#include "landlock_rights.h"
#endif

/* The kernel's own bound on what the process may open, where it has one: files
 * beneath the folder and /dev/null, nothing else; no program is started. Without
 * Landlock the wrappers below still hold. */
static void confineKernel(void)
{
#ifdef QV_HAVE_LANDLOCK
    const long abi = syscall(SYS_landlock_create_ruleset, NULL, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1 || g_fd < 0) return;
    unsigned long long handled, fileRights;
    qvLandlockFsRights(abi, &handled, &fileRights);
    /* Only the members of the structure this header knows; the kernel accepts a
     * shorter one. */
    struct landlock_ruleset_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.handled_access_fs = handled;
    const int ruleset = (int)syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
    if (ruleset < 0) return;
    const unsigned long long folderRights = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                            LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                                            LANDLOCK_ACCESS_FS_MAKE_REG | (fileRights & LANDLOCK_ACCESS_FS_TRUNCATE);
    int ok = qvLandlockAddBeneath(ruleset, g_fd, folderRights) == 0;
    int (*realOpen)(const char *, int, ...) = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open");
    const int null = realOpen ? realOpen("/dev/null", O_PATH | O_CLOEXEC) : -1;
    if (null >= 0) {
        const unsigned long long readWrite = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE;
        ok = ok && qvLandlockAddBeneath(ruleset, null, readWrite) == 0;
        close(null);
    }
    if (ok && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) syscall(SYS_landlock_restrict_self, ruleset, 0);
    close(ruleset);
#endif
}

__attribute__((constructor)) static void anchorStart(void)
{
    if (getenv("QV_ANCHOR_ONLY")) g_confined = 1;
    const char *fdText = getenv("QV_ANCHOR_FD");
    const char *root = getenv("QV_ANCHOR_PATH");
    if (!fdText || !root) return;
    char *end = NULL;
    const long fd = strtol(fdText, &end, 10);
    if (!end || *end || fd < 0 || fd > INT_MAX) return;
    size_t len = strlen(root);
    if (len == 0 || len >= sizeof g_root || root[0] != '/') return;
    struct stat st;
    if (fstat((int)fd, &st) != 0 || !S_ISDIR(st.st_mode)) return;
    memcpy(g_root, root, len + 1);
    /* "/" stays "/", any other path loses a trailing slash. */
    while (len > 1 && g_root[len - 1] == '/') g_root[--len] = 0;
    g_rootLen = strlen(g_root);
    g_fd = (int)fd;
    /* Nothing the program starts inherits the folder. */
    fcntl(g_fd, F_SETFD, FD_CLOEXEC);
    if (fchdir(g_fd) != 0) g_fd = -1;
    const char *only = getenv("QV_ANCHOR_ONLY");
    if (only) {
        /* Asked for and not possible: nothing is reached at all. */
        if (g_fd >= 0 && *only && strlen(only) < sizeof g_only && !strchr(only, '/') && strcmp(only, ".") != 0 &&
            strcmp(only, "..") != 0)
            memcpy(g_only, only, strlen(only) + 1);
        else
            g_fd = -1;
        confineKernel();
    }
}

static enum place placeOfAnchored(const char *path, const char **name);

/* The database's own file or one SQLite keeps beside it. */
static int allowedEntry(const char *name)
{
    const size_t n = strlen(g_only);
    if (strncmp(name, g_only, n) != 0) return 0;
    const char *rest = name + n;
    return *rest == 0 || strcmp(rest, "-journal") == 0 || strcmp(rest, "-wal") == 0 || strcmp(rest, "-shm") == 0;
}

/* Where a path lies against the folder; *name gets the entry for ENTRY. */
static enum place placeOf(const char *path, const char **name)
{
    if (!g_confined) return placeOfAnchored(path, name);
    if (g_fd < 0 || !path || path[0] != '/') return REFUSED;
    const enum place p = placeOfAnchored(path, name);
    switch (p) {
    case OUTSIDE: return strcmp(path, "/dev/null") == 0 ? OUTSIDE : REFUSED;
    case ENTRY: return allowedEntry(*name) ? ENTRY : REFUSED;
    case ABOVE:
    case ROOT:
    case DEEPER:
    case REFUSED: break;
    }
    return p;
}

static enum place placeOfAnchored(const char *path, const char **name)
{
    if (g_fd < 0 || !path || path[0] != '/') return OUTSIDE;
    const size_t n = strlen(path);
    const int rootIsSlash = g_rootLen == 1;
    if (n == g_rootLen && memcmp(path, g_root, n) == 0) return ROOT;
    if (n > g_rootLen && memcmp(path, g_root, g_rootLen) == 0 && (rootIsSlash || path[g_rootLen] == '/')) {
        const char *rest = path + g_rootLen + (rootIsSlash ? 0 : 1);
        if (*rest == 0 || strchr(rest, '/') || strcmp(rest, ".") == 0 || strcmp(rest, "..") == 0) return DEEPER;
        *name = rest;
        return ENTRY;
    }
    /* A folder on the way: the root begins with it followed by a slash. */
    if (n < g_rootLen && memcmp(g_root, path, n) == 0 && (g_root[n] == '/' || (n == 1 && path[0] == '/')))
        return ABOVE;
    return OUTSIDE;
}

static void *next(const char *symbol)
{
    return dlsym(RTLD_NEXT, symbol);
}

static int refuse(int err)
{
    errno = err;
    return -1;
}

static void plainFolder(struct stat *st)
{
    memset(st, 0, sizeof *st);
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
}

char *getcwd(char *buf, size_t size)
{
    if (g_fd < 0) {
        char *(*real)(char *, size_t) = (char *(*)(char *, size_t))next("getcwd");
        return real ? real(buf, size) : (errno = ENOSYS, (char *)0);
    }
    if (!buf) {
        const size_t want = size > g_rootLen ? size : g_rootLen + 1;
        buf = malloc(want);
        if (!buf) return (errno = ENOMEM, (char *)0);
        memcpy(buf, g_root, g_rootLen + 1);
        return buf;
    }
    if (size <= g_rootLen) return (errno = ERANGE, (char *)0);
    memcpy(buf, g_root, g_rootLen + 1);
    return buf;
}

/* An entry of the folder, opened without following a link. One opened to be written
 * (or emptied) must have this one name only: it is opened without emptying it first,
 * looked at, and emptied only then. */
static int openEntry(const char *name, int flags, mode_t mode)
{
    const int writes = (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC);
    const int fd = openat(g_fd, name, (writes ? flags & ~O_TRUNC : flags) | O_NOFOLLOW, mode);
    if (fd < 0 || !writes) return fd;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        close(fd);
        return refuse(err);
    }
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
        close(fd);
        return refuse(EMLINK);
    }
    if ((flags & O_TRUNC) && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
        const int err = errno;
        close(fd);
        return refuse(err);
    }
    return fd;
}

static int openPlaced(const char *symbol, const char *path, int flags, mode_t mode)
{
    const char *name = NULL;
    switch (placeOf(path, &name)) {
    case ROOT: return openat(g_fd, ".", flags & ~(O_CREAT | O_TRUNC | O_EXCL), 0);
    case ENTRY: return openEntry(name, flags, mode);
    case ABOVE:
    case DEEPER:
    case REFUSED: return refuse(EACCES);
    case OUTSIDE: break;
    }
    int (*real)(const char *, int, ...) = (int (*)(const char *, int, ...))next(symbol);
    if (!real) return refuse(ENOSYS);
    return real(path, flags, mode);
}

static mode_t modeOf(int flags, va_list ap)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = modeOf(flags, ap);
    va_end(ap);
    return openPlaced("open", path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = modeOf(flags, ap);
    va_end(ap);
    return openPlaced("open64", path, flags, mode);
}

/* stat and lstat alike: an entry that is a link shows as the link. */
static int statPlaced(const char *path, struct stat *st, int *done)
{
    const char *name = NULL;
    *done = 1;
    switch (placeOf(path, &name)) {
    case ROOT: return fstat(g_fd, st);
    case ENTRY: return fstatat(g_fd, name, st, AT_SYMLINK_NOFOLLOW);
    case ABOVE: plainFolder(st); return 0;
    case DEEPER:
    case REFUSED: return refuse(EACCES);
    case OUTSIDE: break;
    }
    *done = 0;
    return 0;
}

#define STAT_WRAPPER(fn, type)                                                   \
    int fn(const char *path, type *st)                                           \
    {                                                                            \
        int done = 0;                                                            \
        const int r = statPlaced(path, (struct stat *)st, &done);                \
        if (done) return r;                                                      \
        int (*real)(const char *, type *) = (int (*)(const char *, type *))next(#fn); \
        return real ? real(path, st) : refuse(ENOSYS);                           \
    }

/* struct stat and struct stat64 are the same on the 64-bit targets this is built for. */
_Static_assert(sizeof(struct stat) == sizeof(struct stat64), "stat and stat64 differ");
STAT_WRAPPER(stat, struct stat)
STAT_WRAPPER(stat64, struct stat64)
STAT_WRAPPER(lstat, struct stat)
STAT_WRAPPER(lstat64, struct stat64)

int access(const char *path, int mode)
{
    const char *name = NULL;
    switch (placeOf(path, &name)) {
    case ROOT: return faccessat(g_fd, ".", mode, 0);
    case ENTRY: return faccessat(g_fd, name, mode, AT_SYMLINK_NOFOLLOW);
    case ABOVE: return mode == F_OK ? 0 : refuse(EACCES);
    case DEEPER:
    case REFUSED: return refuse(EACCES);
    case OUTSIDE: break;
    }
    int (*real)(const char *, int) = (int (*)(const char *, int))next("access");
    return real ? real(path, mode) : refuse(ENOSYS);
}

/* Links in or above the folder are never read: the program is not to follow one. */
ssize_t readlink(const char *path, char *buf, size_t size)
{
    const char *name = NULL;
    const enum place p = placeOf(path, &name);
    if (p == REFUSED) return refuse(EACCES);
    if (p != OUTSIDE) return refuse(EINVAL);
    ssize_t (*real)(const char *, char *, size_t) = (ssize_t (*)(const char *, char *, size_t))next("readlink");
    return real ? real(path, buf, size) : refuse(ENOSYS);
}

int unlink(const char *path)
{
    const char *name = NULL;
    switch (placeOf(path, &name)) {
    case ENTRY: return unlinkat(g_fd, name, 0);
    case ROOT:
    case ABOVE:
    case DEEPER:
    case REFUSED: return refuse(EACCES);
    case OUTSIDE: break;
    }
    int (*real)(const char *) = (int (*)(const char *))next("unlink");
    return real ? real(path) : refuse(ENOSYS);
}

int mkdir(const char *path, mode_t mode)
{
    const char *name = NULL;
    switch (placeOf(path, &name)) {
    case ENTRY: return mkdirat(g_fd, name, mode);
    case ROOT:
    case ABOVE: return refuse(EEXIST);
    case DEEPER:
    case REFUSED: return refuse(EACCES);
    case OUTSIDE: break;
    }
    int (*real)(const char *, mode_t) = (int (*)(const char *, mode_t))next("mkdir");
    return real ? real(path, mode) : refuse(ENOSYS);
}

int rmdir(const char *path)
{
    const char *name = NULL;
    switch (placeOf(path, &name)) {
    case ENTRY: return unlinkat(g_fd, name, AT_REMOVEDIR);
    case ROOT:
    case ABOVE:
    case DEEPER:
    case REFUSED: return refuse(EACCES);
    case OUTSIDE: break;
    }
    int (*real)(const char *) = (int (*)(const char *))next("rmdir");
    return real ? real(path) : refuse(ENOSYS);
}

/* The stdio, folder-listing and metadata calls of the program (fopen, opendir, ...)
 * open their paths inside the C library, past the wrappers above: each is placed
 * here the same way. */
static int flagsOfMode(const char *mode)
{
    int flags = 0;
    switch (mode[0]) {
    case 'r': flags = strchr(mode, '+') ? O_RDWR : O_RDONLY; break;
    case 'w': flags = (strchr(mode, '+') ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': flags = (strchr(mode, '+') ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: return -1;
    }
    if (strchr(mode, 'x')) flags |= O_EXCL;
    if (strchr(mode, 'e')) flags |= O_CLOEXEC;
    return flags;
}

static FILE *fopenPlaced(const char *symbol, const char *path, const char *mode)
{
    const char *name = NULL;
    switch (placeOf(path, &name)) {
    case ENTRY: {
        const int flags = mode ? flagsOfMode(mode) : -1;
        if (flags < 0) return (errno = EINVAL, (FILE *)0);
        const int fd = openEntry(name, flags, 0666);
        if (fd < 0) return NULL;
        FILE *f = fdopen(fd, mode);
        if (!f) close(fd);
        return f;
    }
    case ROOT: return (errno = EISDIR, (FILE *)0);
    case ABOVE:
    case DEEPER:
    case REFUSED: return (errno = EACCES, (FILE *)0);
    case OUTSIDE: break;
    }
    FILE *(*real)(const char *, const char *) = (FILE * (*)(const char *, const char *)) next(symbol);
    return real ? real(path, mode) : (errno = ENOSYS, (FILE *)0);
}

FILE *fopen(const char *path, const char *mode) { return fopenPlaced("fopen", path, mode); }
FILE *fopen64(const char *path, const char *mode) { return fopenPlaced("fopen64", path, mode); }

DIR *opendir(const char *path)
{
    const char *name = NULL;
    int fd = -1;
    switch (placeOf(path, &name)) {
    case ROOT:
        if (g_confined) return (errno = EACCES, (DIR *)0);
        fd = openat(g_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        break;
    case ENTRY:
        if (g_confined) return (errno = ENOTDIR, (DIR *)0);
        fd = openat(g_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        break;
    case ABOVE:
    case DEEPER:
    case REFUSED: return (errno = EACCES, (DIR *)0);
    case OUTSIDE: {
        DIR *(*real)(const char *) = (DIR * (*)(const char *)) next("opendir");
        return real ? real(path) : (errno = ENOSYS, (DIR *)0);
    }
    }
    if (fd < 0) return NULL;
    DIR *d = fdopendir(fd);
    if (!d) close(fd);
    return d;
}

/* The program stays in the folder; changing what a path names is refused there. */
static int outsideOnly(const char *path)
{
    const char *name = NULL;
    return placeOf(path, &name) == OUTSIDE;
}

int chdir(const char *path)
{
    if (g_confined || !outsideOnly(path)) return refuse(EACCES);
    int (*real)(const char *) = (int (*)(const char *))next("chdir");
    return real ? real(path) : refuse(ENOSYS);
}

int chmod(const char *path, mode_t mode)
{
    if (!outsideOnly(path)) return refuse(EACCES);
    int (*real)(const char *, mode_t) = (int (*)(const char *, mode_t))next("chmod");
    return real ? real(path, mode) : refuse(ENOSYS);
}

int symlink(const char *target, const char *path)
{
    if (g_confined || !outsideOnly(path)) return refuse(EACCES);
    int (*real)(const char *, const char *) = (int (*)(const char *, const char *))next("symlink");
    return real ? real(target, path) : refuse(ENOSYS);
}

int utimes(const char *path, const struct timeval times[2])
{
    if (!outsideOnly(path)) return refuse(EACCES);
    int (*real)(const char *, const struct timeval *) = (int (*)(const char *, const struct timeval *))next("utimes");
    return real ? real(path, times) : refuse(ENOSYS);
}

int utime(const char *path, const struct utimbuf *times)
{
    if (!outsideOnly(path)) return refuse(EACCES);
    int (*real)(const char *, const struct utimbuf *) = (int (*)(const char *, const struct utimbuf *))next("utime");
    return real ? real(path, times) : refuse(ENOSYS);
}
