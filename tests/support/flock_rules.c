// Test helper preloaded into the program (LD_PRELOAD) to give it the file locking of other file systems, by KORVA_TEST_FLOCK.
//
// "nfs": the NFS client carries flock as a lock on the whole file (fcntl's byte-range locks), so a
// write lock (LOCK_EX) needs a descriptor open for writing and a read lock (LOCK_SH) one open for
// reading, else EBADF; and it makes no file without a name (open with O_TMPFILE fails, EOPNOTSUPP).
// "ENOSYS", "ENOLCK", "EOPNOTSUPP": every flock fails so, as on a mount without flock (Lustre
// mounted without it, NFSv3 without its lock daemon). "nolock": every flock succeeds and locks nothing, as
// for the one run of a machine whose locks no other machine sees (NFS mounted nolock, sshfs). Unset or
// anything else: flock as it is.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>

static const char* rule(void) {
    const char* r = getenv("KORVA_TEST_FLOCK");
    return r ? r : "";
}

int flock(int fd, int op) {
    const char* r = rule();
    if (!strcmp(r, "ENOSYS") || !strcmp(r, "ENOLCK") || !strcmp(r, "EOPNOTSUPP")) {
        errno = !strcmp(r, "ENOSYS") ? ENOSYS : !strcmp(r, "ENOLCK") ? ENOLCK : EOPNOTSUPP;
        return -1;
    }
    if (!strcmp(r, "nolock")) return 0;
    if (!strcmp(r, "nfs") && !(op & LOCK_UN)) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0) return -1;
        const int access = flags & O_ACCMODE;
        if (((op & LOCK_EX) && access == O_RDONLY) || ((op & LOCK_SH) && access == O_WRONLY)) {
            errno = EBADF;
            return -1;
        }
    }
    int (*real)(int, int) = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
    return real(fd, op);
}

// open: O_TMPFILE refused under "nfs".
int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    if ((flags & O_TMPFILE) == O_TMPFILE && !strcmp(rule(), "nfs")) {
        errno = EOPNOTSUPP;
        return -1;
    }
    int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    return real(path, flags, mode);
}
