/* The Landlock pieces both confined starts share: the program starter
 * (confine_start.c, linked statically) and the library preloaded into the program
 * (anchor_preload.c). Plain C, static inline, so that each keeps its own build.
 * Include after <linux/landlock.h>, <string.h>, <sys/syscall.h> and <unistd.h>,
 * with QV_HAVE_LANDLOCK defined. */
#ifndef QV_LANDLOCK_RIGHTS_H
#define QV_LANDLOCK_RIGHTS_H

#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif

/* Allows `access` beneath the folder (or on the file) `parent` names. */
static inline int qvLandlockAddBeneath(int ruleset, int parent, unsigned long long access)
{
    struct landlock_path_beneath_attr rule;
    memset(&rule, 0, sizeof rule);
    rule.allowed_access = access;
    rule.parent_fd = parent;
    return (int)syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
}

/* What the kernel of Landlock version `abi` is asked to keep of files and folders
 * (*handled: every right it knows), and the rights of those a file can have
 * (*fileRights: run, read, write, and truncate and device control where known). */
static inline void qvLandlockFsRights(long abi, unsigned long long *handled, unsigned long long *fileRights)
{
    *fileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE;
    *handled = *fileRights | LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR |
               LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR |
               LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
               LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
    if (abi >= 2) *handled |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3) {
        *handled |= LANDLOCK_ACCESS_FS_TRUNCATE;
        *fileRights |= LANDLOCK_ACCESS_FS_TRUNCATE;
    }
    if (abi >= 5) {
        *handled |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
        *fileRights |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
    }
}

#endif
