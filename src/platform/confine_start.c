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
#include <dirent.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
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
    return at >= 0 && pread(fd, buf, size, at) == (ssize_t)size ? 0 : -1;
}

/* An ELF file as far as its program headers go. Every offset and size in it comes
 * from the file and is checked against the file's own size before it is used. */
struct elfFile {
    int fd;
    int is64;
    unsigned long long size, phoff, count, entsize;
};

/* One program header, in the fields read here. */
struct elfSegment {
    unsigned long long type, offset, vaddr, filesz;
};

/* 0 when `fd` is an ELF file of this machine's byte order whose program headers lie
 * within it; -1 otherwise. */
static int elfOpen(int fd, struct elfFile *e)
{
    unsigned char ident[EI_NIDENT];
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    if (readAt(fd, ident, sizeof ident, 0) != 0 || memcmp(ident, ELFMAG, SELFMAG) != 0) return -1;
    const union {
        unsigned short word;
        unsigned char first;
    } order = {1};
    if (ident[EI_DATA] != (order.first ? ELFDATA2LSB : ELFDATA2MSB)) return -1;
    e->fd = fd;
    e->size = (unsigned long long)st.st_size;
    if (ident[EI_CLASS] == ELFCLASS64) {
        Elf64_Ehdr eh;
        if (readAt(fd, &eh, sizeof eh, 0) != 0) return -1;
        e->is64 = 1;
        e->phoff = eh.e_phoff;
        e->count = eh.e_phnum;
        e->entsize = eh.e_phentsize;
        if (e->entsize < sizeof(Elf64_Phdr)) return -1;
    } else if (ident[EI_CLASS] == ELFCLASS32) {
        Elf32_Ehdr eh;
        if (readAt(fd, &eh, sizeof eh, 0) != 0) return -1;
        e->is64 = 0;
        e->phoff = eh.e_phoff;
        e->count = eh.e_phnum;
        e->entsize = eh.e_phentsize;
        if (e->entsize < sizeof(Elf32_Phdr)) return -1;
    } else {
        return -1;
    }
    if (e->count > 4096 || e->entsize > 4096 || e->phoff > e->size || e->count * e->entsize > e->size - e->phoff)
        return -1;
    return 0;
}

static int elfSegmentAt(const struct elfFile *e, unsigned long long i, struct elfSegment *s)
{
    const off_t at = (off_t)(e->phoff + i * e->entsize);
    if (e->is64) {
        Elf64_Phdr ph;
        if (readAt(e->fd, &ph, sizeof ph, at) != 0) return -1;
        s->type = ph.p_type;
        s->offset = ph.p_offset;
        s->vaddr = ph.p_vaddr;
        s->filesz = ph.p_filesz;
    } else {
        Elf32_Phdr ph;
        if (readAt(e->fd, &ph, sizeof ph, at) != 0) return -1;
        s->type = ph.p_type;
        s->offset = ph.p_offset;
        s->vaddr = ph.p_vaddr;
        s->filesz = ph.p_filesz;
    }
    /* A segment's bytes in the file lie within the file. */
    if (s->offset > e->size || s->filesz > e->size - s->offset) return -1;
    return 0;
}

/* The loader an ELF program names (PT_INTERP) into `interp`: 1 when it names one,
 * 0 when it names none (statically linked), -1 when the file is not an ELF program. */
static int programLoader(int fd, char *interp, size_t size)
{
    struct elfFile e;
    if (elfOpen(fd, &e) != 0) return -1;
    for (unsigned long long i = 0; i < e.count; ++i) {
        struct elfSegment s;
        if (elfSegmentAt(&e, i, &s) != 0) return -1;
        if (s.type != PT_INTERP) continue;
        if (s.filesz < 2 || s.filesz > size) return -1;
        if (readAt(fd, interp, (size_t)s.filesz, (off_t)s.offset) != 0) return -1;
        interp[s.filesz - 1] = 0;
        return interp[0] == '/' ? 1 : -1;
    }
    return 0;
}

/* What the dynamic section of an ELF object names for the loader: the libraries it
 * needs and the folders it has them looked up in (DT_RPATH, DT_RUNPATH), as written. */
enum { kMaxNeeded = 64 };
struct elfDynamic {
    char rpath[PATH_MAX * 4];
    char runpath[PATH_MAX * 4];
    int hasRpath, hasRunpath;
    char needed[kMaxNeeded][NAME_MAX + 1];
    int neededCount;
};

/* The file offset of a virtual address, through the PT_LOAD segment that maps it. */
static int elfFileOffset(const struct elfFile *e, unsigned long long vaddr, unsigned long long *offset)
{
    for (unsigned long long i = 0; i < e->count; ++i) {
        struct elfSegment s;
        if (elfSegmentAt(e, i, &s) != 0) return -1;
        if (s.type == PT_LOAD && vaddr >= s.vaddr && vaddr - s.vaddr < s.filesz) {
            *offset = s.offset + (vaddr - s.vaddr);
            return 0;
        }
    }
    return -1;
}

/* A string of the string table (at `table`, `tableSize` bytes) into `out`; -1 when it
 * lies outside the table or the file, or does not fit. */
static int elfString(const struct elfFile *e, unsigned long long table, unsigned long long tableSize,
                     unsigned long long at, char *out, size_t outSize)
{
    if (at >= tableSize || table > e->size || tableSize > e->size - table) return -1;
    size_t n = (size_t)(tableSize - at);
    if (n > outSize) n = outSize;
    const ssize_t got = pread(e->fd, out, n, (off_t)(table + at));
    if (got <= 0) return -1;
    const char *end = memchr(out, 0, (size_t)got);
    return end ? 0 : -1;
}

/* 0 with `d` filled (an object without a dynamic section names nothing); -1 when
 * the dynamic section cannot be read within the file. */
static int elfDynamicOf(int fd, struct elfDynamic *d)
{
    memset(d, 0, sizeof *d);
    struct elfFile e;
    if (elfOpen(fd, &e) != 0) return -1;
    struct elfSegment dyn;
    int found = 0;
    for (unsigned long long i = 0; i < e.count && !found; ++i) {
        if (elfSegmentAt(&e, i, &dyn) != 0) return -1;
        found = dyn.type == PT_DYNAMIC;
    }
    if (!found) return 0;
    const unsigned long long entry = e.is64 ? sizeof(Elf64_Dyn) : sizeof(Elf32_Dyn);
    const unsigned long long entries = dyn.filesz / entry;
    if (entries > 65536) return -1;
    unsigned long long strtab = 0, strsz = 0, rpath = 0, runpath = 0;
    int haveStrtab = 0;
    unsigned long long neededAt[kMaxNeeded];
    int needed = 0;
    for (unsigned long long i = 0; i < entries; ++i) {
        long long tag;
        unsigned long long value;
        if (e.is64) {
            Elf64_Dyn de;
            if (readAt(fd, &de, sizeof de, (off_t)(dyn.offset + i * entry)) != 0) return -1;
            tag = de.d_tag;
            value = de.d_un.d_val;
        } else {
            Elf32_Dyn de;
            if (readAt(fd, &de, sizeof de, (off_t)(dyn.offset + i * entry)) != 0) return -1;
            tag = de.d_tag;
            value = de.d_un.d_val;
        }
        if (tag == DT_NULL) break;
        switch (tag) {
        case DT_STRTAB: strtab = value; haveStrtab = 1; break;
        case DT_STRSZ: strsz = value; break;
        case DT_RPATH: rpath = value; d->hasRpath = 1; break;
        case DT_RUNPATH: runpath = value; d->hasRunpath = 1; break;
        case DT_NEEDED:
            if (needed < kMaxNeeded) neededAt[needed++] = value;
            break;
        default: break;
        }
    }
    if (!haveStrtab) return d->hasRpath || d->hasRunpath || needed ? -1 : 0;
    unsigned long long table;
    if (elfFileOffset(&e, strtab, &table) != 0) return -1;
    if (d->hasRpath && elfString(&e, table, strsz, rpath, d->rpath, sizeof d->rpath) != 0) return -1;
    if (d->hasRunpath && elfString(&e, table, strsz, runpath, d->runpath, sizeof d->runpath) != 0) return -1;
    for (int i = 0; i < needed; ++i) {
        if (elfString(&e, table, strsz, neededAt[i], d->needed[d->neededCount], sizeof d->needed[0]) != 0) continue;
        ++d->neededCount;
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
/* Why a start was refused, where the check that refused it names the cause. */
static char g_why[PATH_MAX * 2 + 256];

/* The path of an open file or folder, links resolved; 0 when it has none. */
static int pathOfDescriptor(int fd, char *out, size_t size)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, out, size - 1);
    if (n <= 0 || out[0] != '/') return 0;
    out[n] = 0;
    return 1;
}

/* `path` is `folder` or lies beneath it (both with their links resolved). */
static int beneath(const char *path, const char *folder)
{
    const size_t n = strlen(folder);
    if (n == 1 && folder[0] == '/') return 1;
    return strncmp(path, folder, n) == 0 && (path[n] == 0 || path[n] == '/');
}

struct loaderGrant {
    int ruleset;
    char database[PATH_MAX];  /* the folder the program is bound to */
    char workspace[PATH_MAX]; /* empty: none was named */
};

/* The folders the loader reads a program's libraries from beyond the system's own:
 * those the program and each library it needs name (DT_RPATH, DT_RUNPATH, with
 * $ORIGIN, $LIB and $PLATFORM as the loader expands them), and those of the system's
 * loader configuration (/etc/ld.so.conf and the files it includes), whose libraries
 * the loader's cache names. Each is handed to `grant`, which answers 0 to go on. */
struct loaderWalk {
    int (*grant)(struct loaderWalk *, const char *folder);
    /* A library the loader opens (`fd`) by the path `found`: when that path is a
     * link to a file in another folder, the file it resolves to (the kernel's rights
     * are those of that file). `neededBy`: the object that needs it lies in the
     * workspace (its path). */
    int (*grantFile)(struct loaderWalk *, int fd, const char *found, const char *neededBy);
    void *context;
    /* The object whose folders are being granted lies in the workspace (what the
     * agent may write): the folders it names are not granted (its own path). */
    const char *namedByWorkspaceFile;
    char programRpath[PATH_MAX * 4]; /* the program's DT_RPATH, when it has no DT_RUNPATH */
    char programOrigin[PATH_MAX];
    int objects;
    dev_t dev[256];
    ino_t ino[256];
    int confFiles;
};
enum { kMaxObjects = 256, kMaxConfFiles = 128, kMaxConfSize = 1 << 16 };

static const char *const kLibNames[] = {"lib", "lib64", "lib32", "libx32"};

/* The value of the loader's token that begins at `text` (after its '$'), and how many
 * characters it takes; NULL when it is none of the loader's. */
static const char *loaderToken(const char *text, size_t left, const char *origin, const char *lib, size_t *taken)
{
    static const char *const names[] = {"ORIGIN", "PLATFORM", "LIB"};
    for (size_t k = 0; k < sizeof names / sizeof *names; ++k) {
        const size_t n = strlen(names[k]);
        size_t t = 0;
        if (left >= n && strncmp(text, names[k], n) == 0 &&
            !(left > n && (text[n] == '_' || (text[n] >= 'A' && text[n] <= 'Z') || (text[n] >= 'a' && text[n] <= 'z') ||
                           (text[n] >= '0' && text[n] <= '9'))))
            t = n;
        else if (left >= n + 2 && text[0] == '{' && strncmp(text + 1, names[k], n) == 0 && text[n + 1] == '}')
            t = n + 2;
        if (!t) continue;
        *taken = t;
        if (k == 0) return origin;
        if (k == 1) return (const char *)getauxval(AT_PLATFORM);
        return lib;
    }
    return NULL;
}

/* One entry of a search list with the loader's tokens expanded into `out`: 0, or -1
 * when it cannot be (an unknown token, too long, not absolute). */
static int expandEntry(const char *entry, size_t len, const char *origin, const char *lib, char *out, size_t outSize)
{
    size_t o = 0;
    for (size_t i = 0; i < len;) {
        const char *value = NULL;
        size_t taken = 0;
        if (entry[i] == '$') {
            value = loaderToken(entry + i + 1, len - i - 1, origin, lib, &taken);
            if (!value) return -1;
        }
        const size_t n = value ? strlen(value) : 1;
        if (o + n >= outSize) return -1;
        memcpy(out + o, value ? value : entry + i, n);
        o += n;
        i += value ? taken + 1 : 1;
    }
    out[o] = 0;
    return o > 0 && out[0] == '/' ? 0 : -1;
}

/* Calls `each` for every folder of a search list separated by colons, its tokens
 * expanded ($LIB to each of the names the loader may give it); stops at the first
 * answer that is not 0. */
static int eachFolder(const char *list, const char *origin, int (*each)(void *, const char *), void *context)
{
    for (const char *p = list; *p;) {
        const char *colon = strchr(p, ':');
        const size_t len = colon ? (size_t)(colon - p) : strlen(p);
        const int usesLib = memmem(p, len, "$LIB", 4) || memmem(p, len, "${LIB}", 6);
        for (size_t k = 0; k < (usesLib ? sizeof kLibNames / sizeof *kLibNames : 1); ++k) {
            char folder[PATH_MAX];
            if (expandEntry(p, len, origin, kLibNames[k], folder, sizeof folder) != 0) continue;
            const int r = each(context, folder);
            if (r) return r;
        }
        p += len;
        if (*p == ':') ++p;
    }
    return 0;
}

static int grantEach(void *context, const char *folder)
{
    struct loaderWalk *w = context;
    return w->grant(w, folder);
}

/* The folder of `path` (as found, links not resolved), into `out`. */
static void folderOf(const char *path, char *out, size_t size)
{
    snprintf(out, size, "%s", path);
    char *slash = strrchr(out, '/');
    if (slash == out) slash[1] = 0;
    else if (slash) *slash = 0;
}

static int readLoaderConf(struct loaderWalk *w, const char *path, int depth);

/* The files an include line of the loader's configuration names (a wildcard in the
 * last part of the path, as the system's configuration uses it). */
static int includeLoaderConf(struct loaderWalk *w, const char *pattern, int depth)
{
    char folder[PATH_MAX];
    folderOf(pattern, folder, sizeof folder);
    const char *base = strrchr(pattern, '/') + 1;
    if (!strpbrk(base, "*?[")) return readLoaderConf(w, pattern, depth);
    DIR *dir = opendir(folder);
    if (!dir) return 0;
    int seen = 0, r = 0;
    for (struct dirent *e; !r && (e = readdir(dir)) && seen < kMaxConfFiles;) {
        if (fnmatch(base, e->d_name, FNM_PERIOD) != 0) continue;
        ++seen;
        char file[PATH_MAX];
        if (snprintf(file, sizeof file, "%s/%s", strcmp(folder, "/") ? folder : "", e->d_name) < (int)sizeof file)
            r = readLoaderConf(w, file, depth);
    }
    closedir(dir);
    return r;
}

/* The folders of the loader's configuration file at `path` and of the files it
 * includes (at most kMaxConfFiles files, each read up to kMaxConfSize bytes). */
static int readLoaderConf(struct loaderWalk *w, const char *path, int depth)
{
    if (depth > 8 || w->confFiles >= kMaxConfFiles) return 0;
    ++w->confFiles;
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return 0;
    struct stat st;
    static char text[kMaxConfSize + 1];
    ssize_t got = 0;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) got = read(fd, text, kMaxConfSize);
    close(fd);
    if (got <= 0) return 0;
    /* Each file keeps its own copy: an include below reads into the shared buffer. */
    char *copy = malloc((size_t)got + 1);
    if (!copy) return -1;
    memcpy(copy, text, (size_t)got);
    copy[got] = 0;
    char here[PATH_MAX];
    folderOf(path, here, sizeof here);
    char *save = NULL;
    int r = 0;
    for (char *line = strtok_r(copy, "\n", &save); line && !r; line = strtok_r(NULL, "\n", &save)) {
        char *hash = strchr(line, '#');
        if (hash) *hash = 0;
        line += strspn(line, " \t\r");
        const int include = strncmp(line, "include", 7) == 0 && (line[7] == ' ' || line[7] == '\t');
        if (!include && strncmp(line, "hwcap", 5) == 0 && (line[5] == ' ' || line[5] == '\t')) continue;
        char *words = include ? line + 8 : line;
        char *wordSave = NULL;
        for (char *word = strtok_r(words, include ? " \t\r" : " \t\r,:", &wordSave); word && !r;
             word = strtok_r(NULL, include ? " \t\r" : " \t\r,:", &wordSave)) {
            if (include) {
                char file[PATH_MAX];
                if (word[0] == '/') snprintf(file, sizeof file, "%s", word);
                else if (snprintf(file, sizeof file, "%s/%s", here, word) >= (int)sizeof file) continue;
                r = includeLoaderConf(w, file, depth + 1);
                continue;
            }
            /* A folder may carry a library type after '=' (an old form). */
            char *type = strchr(word, '=');
            if (type) *type = 0;
            if (word[0] == '/') r = w->grant(w, word);
        }
    }
    free(copy);
    return r;
}

struct lookup {
    const char *name;
    char *found;
};

static int lookIn(void *context, const char *folder)
{
    struct lookup *l = context;
    if (snprintf(l->found, PATH_MAX, "%s/%s", folder, l->name) >= PATH_MAX) return 0;
    return access(l->found, F_OK) == 0;
}

static int lookInEach(const char *const *folders, size_t count, struct lookup *l)
{
    for (size_t i = 0; i < count; ++i)
        if (lookIn(l, folders[i])) return 1;
    return 0;
}

/* The object open as `fd` was walked already. */
static int seenObject(const struct loaderWalk *w, int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0) return 0;
    for (int i = 0; i < w->objects; ++i)
        if (w->dev[i] == st.st_dev && w->ino[i] == st.st_ino) return 1;
    return 0;
}

/* The ELF object at `path` (its folder `origin`): every folder it names is granted,
 * and each library it needs that is found is walked in turn. */
static int walkObject(struct loaderWalk *w, int fd, const char *origin, int isProgram, int depth)
{
    if (depth > 32) return 0;
    struct stat st;
    if (fstat(fd, &st) != 0) return 0;
    for (int i = 0; i < w->objects; ++i)
        if (w->dev[i] == st.st_dev && w->ino[i] == st.st_ino) return 0;
    if (w->objects >= kMaxObjects) return 0;
    w->dev[w->objects] = st.st_dev;
    w->ino[w->objects] = st.st_ino;
    ++w->objects;
    struct elfDynamic *d = malloc(sizeof *d);
    if (!d) return -1;
    if (elfDynamicOf(fd, d) != 0) {
        free(d);
        return 0;
    }
    if (isProgram && d->hasRpath && !d->hasRunpath) {
        snprintf(w->programRpath, sizeof w->programRpath, "%s", d->rpath);
        snprintf(w->programOrigin, sizeof w->programOrigin, "%s", origin);
    }
    char path[PATH_MAX];
    const struct loaderGrant *g = w->context;
    w->namedByWorkspaceFile = pathOfDescriptor(fd, path, sizeof path) && beneath(path, g->workspace) ? path : NULL;
    const char *neededBy = w->namedByWorkspaceFile;
    int r = 0;
    if (d->hasRpath) r = eachFolder(d->rpath, origin, grantEach, w);
    if (!r && d->hasRunpath) r = eachFolder(d->runpath, origin, grantEach, w);
    w->namedByWorkspaceFile = NULL;
    for (int i = 0; !r && i < d->neededCount; ++i) {
        const char *name = d->needed[i];
        char found[PATH_MAX];
        struct lookup l = {name, found};
        int hit = 0;
        if (strchr(name, '/')) {
            if (name[0] != '/') continue;
            snprintf(found, sizeof found, "%s", name);
            hit = 1;
        }
        /* The loader's order: DT_RPATH (of the object, then the program's) when the
         * object has no DT_RUNPATH, LD_LIBRARY_PATH, DT_RUNPATH, then the system's. */
        if (!hit && !d->hasRunpath) {
            if (d->hasRpath) hit = eachFolder(d->rpath, origin, lookIn, &l) == 1;
            if (!hit && w->programRpath[0]) hit = eachFolder(w->programRpath, w->programOrigin, lookIn, &l) == 1;
        }
        const char *libraryPath = getenv("LD_LIBRARY_PATH");
        if (!hit && libraryPath) hit = eachFolder(libraryPath, origin, lookIn, &l) == 1;
        if (!hit && d->hasRunpath) hit = eachFolder(d->runpath, origin, lookIn, &l) == 1;
        if (!hit) hit = lookInEach(kLibraryFolders, sizeof kLibraryFolders / sizeof *kLibraryFolders, &l);
        if (!hit) continue;
        const int lib = open(found, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (lib < 0) continue;
        /* An object already walked was granted then (at most kMaxObjects are). */
        if (!seenObject(w, lib)) {
            char libFolder[PATH_MAX];
            folderOf(found, libFolder, sizeof libFolder);
            r = w->grantFile(w, lib, found, neededBy);
            if (!r) r = walkObject(w, lib, libFolder, 0, depth + 1);
        }
        close(lib);
    }
    free(d);
    return r;
}

/* Walks the program (opened as `program`) and the loader's configuration. */
static int walkLoaderFolders(struct loaderWalk *w, int program, const char *loaderConf)
{
    char link[64], path[PATH_MAX], origin[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", program);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return 0;
    path[n] = 0;
    /* The loader takes the program's $ORIGIN from the file it runs, links resolved. */
    folderOf(path, origin, sizeof origin);
    const int r = walkObject(w, program, origin, 1, 0);
    return r ? r : readLoaderConf(w, loaderConf, 0);
}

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

/* `path` (links resolved) lies beneath one of the system's library folders. */
static int inSystemFolder(const char *path)
{
    for (size_t i = 0; i < sizeof kLibraryFolders / sizeof *kLibraryFolders; ++i) {
        char folder[PATH_MAX];
        if (realpath(kLibraryFolders[i], folder) && beneath(path, folder)) return 1;
    }
    return 0;
}

/* The loader may read files beneath `folder`. Never a folder that holds the
 * database's folder, or that holds or lies in the workspace: what the program reads
 * there would not be the database's own files. */
static int grantLoaderFolder(struct loaderWalk *w, const char *folder)
{
    const struct loaderGrant *g = w->context;
    const int fd = open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0; /* missing: there is nothing to allow */
    char real[PATH_MAX];
    int r = 0;
    const char *what = NULL;
    if (!pathOfDescriptor(fd, real, sizeof real)) r = -1;
    else if (beneath(real, g->database) || inSystemFolder(real)) r = 0; /* the program reaches it already */
    else if (beneath(g->database, real)) what = "which holds the database's folder";
    else if (g->workspace[0] && beneath(real, g->workspace)) what = "which lies in the workspace";
    else if (g->workspace[0] && beneath(g->workspace, real)) what = "which holds the workspace";
    else if (w->namedByWorkspaceFile) what = "named by a file in the workspace";
    else {
        r = qvLandlockAddBeneath(g->ruleset, fd, LANDLOCK_ACCESS_FS_READ_FILE) == 0 ? 0 : -1;
#ifdef QV_CONFINE_TESTING
        if (getenv("QV_CONFINE_SHOW_FOLDERS")) fprintf(stderr, "library folder: %s\n", real);
#endif
    }
    close(fd);
    if (what && what[0] == 'n') {
        snprintf(g_why, sizeof g_why,
                 "its libraries are looked up in %s, which %s names, a file in the workspace; it may read no folder a "
                 "file there names; use a client installed outside the workspace",
                 folder, w->namedByWorkspaceFile);
        return -2;
    }
    if (what) {
        snprintf(g_why, sizeof g_why,
                 "its libraries are looked up in %s, %s, and it may read nothing there but its database's own files; "
                 "use a client installed outside the workspace",
                 folder, what);
        return -2;
    }
    return r;
}

/* The loader opens a library by a link (a per-file link of a package store, say):
 * it may read the file the link resolves to. Never one in the workspace, nor one a
 * link in the workspace or a file there names: the workspace's files choose none of
 * what the program may read. */
static int grantLoaderFile(struct loaderWalk *w, int fd, const char *found, const char *neededBy)
{
    const struct loaderGrant *g = w->context;
    char real[PATH_MAX], realFolder[PATH_MAX], foundFolder[PATH_MAX], linkFolder[PATH_MAX];
    if (!pathOfDescriptor(fd, real, sizeof real)) return -1;
    folderOf(real, realFolder, sizeof realFolder);
    folderOf(found, foundFolder, sizeof foundFolder);
    if (!realpath(foundFolder, linkFolder)) return 0;
    /* Found in the folder it lies in: the folder's rule covers it. */
    if (strcmp(linkFolder, realFolder) == 0) return 0;
    if (beneath(real, g->database) || inSystemFolder(real)) return 0; /* the program reaches it already */
    if (beneath(real, g->workspace))
        snprintf(g_why, sizeof g_why,
                 "its library %s is a link to %s, which lies in the workspace, and it may read nothing there but its "
                 "database's own files; use a client installed outside the workspace",
                 found, real);
    else if (beneath(linkFolder, g->workspace))
        snprintf(g_why, sizeof g_why,
                 "its library %s is a link in the workspace to %s; it may read no file a link there names; use a "
                 "client installed outside the workspace",
                 found, real);
    else if (neededBy)
        snprintf(g_why, sizeof g_why,
                 "its library %s, a link to %s, is named by %s, a file in the workspace; it may read no file a file "
                 "there names; use a client installed outside the workspace",
                 found, real, neededBy);
    else {
#ifdef QV_CONFINE_TESTING
        if (getenv("QV_CONFINE_SHOW_FOLDERS")) fprintf(stderr, "library file: %s\n", real);
#endif
        return qvLandlockAddBeneath(g->ruleset, fd, LANDLOCK_ACCESS_FS_READ_FILE) == 0 ? 0 : -1;
    }
    return -2;
}

/* The system's loader configuration. */
static const char *loaderConfiguration(void)
{
#ifdef QV_CONFINE_TESTING
    const char *other = getenv("QV_CONFINE_LOADER_CONF");
    if (other) return other;
#endif
    return "/etc/ld.so.conf";
}

/* 1: the bound holds on this process and whatever it starts; 0: the kernel has no
 * Landlock; -1: it has, and the bound could not be laid; -2: the program's libraries
 * lie where it may not read (g_why says where). The start is refused on -1 and -2. */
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
    /* The folders the loader reads the program's libraries from: beside a loader of
     * the program's own (not one of the system's), those the program and its
     * libraries name, and those of the system's loader configuration. */
    struct loaderGrant grant;
    memset(&grant, 0, sizeof grant);
    grant.ruleset = ruleset;
    ok = ok && pathOfDescriptor(folder, grant.database, sizeof grant.database);
    /* Without a workspace named, the database's folder stands for it. */
    const char *workspace = getenv("QV_CONFINE_WORKSPACE");
    if (ok && workspace && *workspace) ok = realpath(workspace, grant.workspace) != NULL;
    else if (ok) memcpy(grant.workspace, grant.database, sizeof grant.workspace);
    struct loaderWalk walk;
    memset(&walk, 0, sizeof walk);
    walk.grant = grantLoaderFolder;
    walk.grantFile = grantLoaderFile;
    walk.context = &grant;
    int named = 0;
    char programPath[PATH_MAX];
    if (ok && pathOfDescriptor(program, programPath, sizeof programPath) && beneath(programPath, grant.workspace))
        walk.namedByWorkspaceFile = programPath;
    if (ok && interp) {
        char folderOfLoader[PATH_MAX];
        if (realpath(interp, folderOfLoader)) {
            char *slash = strrchr(folderOfLoader, '/');
            if (slash && slash != folderOfLoader) {
                *slash = 0;
                named = grantLoaderFolder(&walk, folderOfLoader);
            }
        }
    }
    walk.namedByWorkspaceFile = NULL;
    if (ok && !named) named = walkLoaderFolders(&walk, program, loaderConfiguration());
    ok = ok && named == 0;
    ok = ok && addList(ruleset, getenv("LD_LIBRARY_PATH"), ":", LANDLOCK_ACCESS_FS_READ_FILE, fileRights) == 0;
    ok = ok && addList(ruleset, getenv("LD_PRELOAD"), ": \t\n", LANDLOCK_ACCESS_FS_READ_FILE, fileRights) == 0;
    ok = ok && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
    ok = ok && syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
    close(ruleset);
    if (named == -2) return -2;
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
#ifdef QV_CONFINE_TESTING
    /* The tests' own build only: the start as on a kernel without Landlock. */
    const int withoutLandlock = getenv("QV_TESTING") && getenv("QV_CONFINE_WITHOUT_LANDLOCK");
#else
    const int withoutLandlock = 0;
#endif
    const int confined = withoutLandlock ? 0 : confine((int)folder, program, interp);
    if (confined == -2) return refuse(g_why);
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
