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
 * nothing is opened; the library moves the program into the folder itself.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static int g_fd = -1;
static char g_root[PATH_MAX];
static size_t g_rootLen;

enum place { OUTSIDE, ABOVE, ROOT, ENTRY, DEEPER };

__attribute__((constructor)) static void anchorStart(void)
{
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
}

/* Where a path lies against the folder; *name gets the entry for ENTRY. */
static enum place placeOf(const char *path, const char **name)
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

static int openPlaced(const char *symbol, const char *path, int flags, mode_t mode)
{
    const char *name = NULL;
    switch (placeOf(path, &name)) {
    case ROOT: return openat(g_fd, ".", flags & ~(O_CREAT | O_TRUNC | O_EXCL), 0);
    case ENTRY: return openat(g_fd, name, flags | O_NOFOLLOW, mode);
    case ABOVE:
    case DEEPER: return refuse(EACCES);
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
    case DEEPER: return refuse(EACCES);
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
    case DEEPER: return refuse(EACCES);
    case OUTSIDE: break;
    }
    int (*real)(const char *, int) = (int (*)(const char *, int))next("access");
    return real ? real(path, mode) : refuse(ENOSYS);
}

/* Links in or above the folder are never read: the program is not to follow one. */
ssize_t readlink(const char *path, char *buf, size_t size)
{
    const char *name = NULL;
    if (placeOf(path, &name) != OUTSIDE) return refuse(EINVAL);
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
    case DEEPER: return refuse(EACCES);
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
    case DEEPER: return refuse(EACCES);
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
    case DEEPER: return refuse(EACCES);
    case OUTSIDE: break;
    }
    int (*real)(const char *) = (int (*)(const char *))next("rmdir");
    return real ? real(path) : refuse(ENOSYS);
}
