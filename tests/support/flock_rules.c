// Test helper preloaded into the program (LD_PRELOAD) to give it the file locking and file system answers of other file systems, by KORVA_TEST_FLOCK.
//
// KORVA_TEST_FLOCK holds one rule, or several separated by commas:
// "nfs": what an NFS client answers. It carries flock as a lock on the whole file (fcntl's byte-range
// locks), so a write lock (LOCK_EX) needs a descriptor open for writing and a read lock (LOCK_SH) one
// open for reading, else EBADF; it makes no file without a name (open with O_TMPFILE fails, EOPNOTSUPP);
// statfs names NFS; an exclusive create (O_CREAT|O_EXCL) leaves the client's verifier in the new file's
// times, years ago, until the client's next call sets them (here: until the file is written); and a rename
// with RENAME_NOREPLACE is refused (EINVAL), through renameat2 or the system call by number.
// "fuse": statfs names FUSE (a GlusterFS or sshfs mount), whose flock takes a descriptor open for reading too.
// "ENOSYS", "ENOLCK", "EOPNOTSUPP": every flock fails so, as on a mount without flock (Lustre
// mounted without it, NFSv3 without its lock daemon). "nolock": every flock succeeds and locks nothing, as
// for the one run of a machine whose locks no other machine sees (NFS mounted nolock, sshfs). Unset or
// anything else: flock as it is.
//
// "ERR@N", "ERR@N-M", "ERR@N-" (ERR one of ENOTCONN, EIO, ETIMEDOUT, EBADFD, EBADF, ENOLCK, ENOSYS, EOPNOTSUPP,
// EINTR, EWOULDBLOCK: another run holds it): the Nth flock of a ".tmp-commit-lock" in the process (counted from 1), the Nth to the Mth, or the Nth and
// every later one, fails with ERR, as on a mount whose server is away or whose lock service hiccups. A blocking flock
// so chosen first waits for the lock and lets it go again: the file system went away as the lock was granted.
// "FREE@N" (and its ranges): the Nth flock of a ".tmp-commit-lock" is granted, then the lock is let go, as a restart
// of a GlusterFS brick drops the locks it held: the run goes on as though it held it, and another run may take it.
// "stale-lookup": for three seconds from the process's first open of an existing ".tmp-commit-lock", opening it
// without creating it fails (ENOENT), as on an NFS client that keeps for a while that the name did not exist, while
// an exclusive create of it fails too (EEXIST): the file made by another client since.
//
// "ends-at-open": the first open (without creating it) of a run's lock file (".tmp-<process id>-<six letters>-")
// ends that run, as a run through another mount of a shared file system that ends as this one opens its lock file
// through a name the client has kept: every name of its run there is removed, the lock file last, while lstat still
// answers for each as before, from this process's cache of names, for a minute (a listing of the folder shows what is
// there).
//
// "names-numbered:PART": a mount without hard links that numbers files by name, as sshfs does without its hardlink
// extension, for the names whose last part holds PART: link fails (EPERM), and lstat answers the number the name
// has in this process: at first a hash of the name, after a rename the number the old name had, whoever's file
// another process has put at the name since.
//
// "lost-link:PART": the first link onto a name whose last part holds PART is made, then answers EEXIST, as a call
// whose answer was lost and that the client sent again finds the name its first sending made.
//
// "nocase": a mount that looks names up without regard to case, as exFAT, FAT and SMB mounts do: lstat, stat and an
// open that creates nothing, of a name the folder holds only under another case ("o.BAM" where "o.bam" is), answer for
// that file; lstat and stat give the other spelling a number of its own (a hash of the name), as exFAT through FUSE
// does. A listing of the folder shows each name as it was made.
//
// "create-race:PART": the first exclusive create (O_CREAT|O_EXCL) of a name whose last part holds PART makes the file,
// as another client's create at the same moment does, and answers EPERM, as sshfs answers the client that loses.
//
// KORVA_TEST_DIR_LOG: a file to which each opendir adds a line, the folder it opens.
//
// KORVA_TEST_CLAIM_READS: reads of the claims in a commit lock that fail (see claimReadFault below);
// KORVA_TEST_CLAIM_READ_LOG: a file that says of each read of them that answers whether it was direct (pread below).
// KORVA_TEST_STOP_AT_PUTBACK set: the process stops itself (SIGSTOP) before the first rename or link of a
// file kept aside (".old-..."), which is a failed commit putting an earlier file back. KORVA_TEST_STOP_AT_RENAME=NAME:
// it stops itself before the first rename onto a name whose last part is NAME.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#define NFS_MAGIC 0x6969
#define FUSE_MAGIC 0x65735546

// Whether KORVA_TEST_FLOCK names the rule.
static int has(const char* rule) {
    const char* r = getenv("KORVA_TEST_FLOCK");
    const size_t n = strlen(rule);
    for (; r && *r; r = strchr(r, ',') ? strchr(r, ',') + 1 : NULL)
        if (!strncmp(r, rule, n) && (r[n] == ',' || r[n] == 0)) return 1;
    return 0;
}

static int isCommitLock(const char* path) {
    const char* name = strrchr(path, '/') ? strrchr(path, '/') + 1 : path;
    return !strcmp(name, ".tmp-commit-lock");
}

// Whether an open of path without creating it is within the three seconds of a stale lookup, which begin at the
// process's first such open of the commit lock.
static int staleLookup(const char* path) {
    static struct timespec first;
    static int seen;
    if (!isCommitLock(path)) return 0;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (!seen) {
        seen = 1;
        first = now;
    }
    return now.tv_sec - first.tv_sec < 3;
}

// Whether the descriptor is open on the commit lock.
static int onCommitLock(int fd) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return 0;
    path[n] = 0;
    return isCommitLock(path);
}

// The error KORVA_TEST_FLOCK gives the call-th flock of a commit lock ("ERR@N", "ERR@N-M", "ERR@N-"), 0 for none.
static int errorAt(long call) {
    static const struct {
        const char* name;
        int number;
    } kErrors[] = {{"ENOTCONN", ENOTCONN}, {"EIO", EIO},         {"ETIMEDOUT", ETIMEDOUT}, {"EBADFD", EBADFD},
                   {"EBADF", EBADF},       {"ENOLCK", ENOLCK},   {"ENOSYS", ENOSYS},       {"EOPNOTSUPP", EOPNOTSUPP},
                   {"EINTR", EINTR},       {"EWOULDBLOCK", EWOULDBLOCK}, {"FREE", -1}};
    const char* r = getenv("KORVA_TEST_FLOCK");
    for (; r && *r; r = strchr(r, ',') ? strchr(r, ',') + 1 : NULL) {
        const char* at = strchr(r, '@');
        const char* comma = strchr(r, ',');
        if (!at || (comma && at > comma)) continue;
        for (size_t k = 0; k < sizeof kErrors / sizeof kErrors[0]; ++k) {
            if (strlen(kErrors[k].name) != (size_t)(at - r) || strncmp(r, kErrors[k].name, at - r)) continue;
            char* end = NULL;
            const long from = strtol(at + 1, &end, 10);
            long to = from;
            if (*end == '-') to = end[1] == ',' || end[1] == 0 ? -1 : strtol(end + 1, &end, 10);
            if (call >= from && (to < 0 || call <= to)) return kErrors[k].number;
        }
    }
    return 0;
}

int flock(int fd, int op) {
    if (has("ENOSYS") || has("ENOLCK") || has("EOPNOTSUPP")) {
        errno = has("ENOSYS") ? ENOSYS : has("ENOLCK") ? ENOLCK : EOPNOTSUPP;
        return -1;
    }
    if (has("nolock")) return 0;
    int (*real)(int, int) = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
    if (!(op & LOCK_UN) && onCommitLock(fd)) {
        static long calls;
        const int err = errorAt(__atomic_add_fetch(&calls, 1, __ATOMIC_SEQ_CST));
        if (err == -1) {  // granted, then let go: the lock the run holds is free to others
            const int r = real(fd, op);
            if (r == 0) real(fd, LOCK_UN);
            return r;
        }
        if (err) {
            if (!(op & LOCK_NB) && real(fd, op) == 0) real(fd, LOCK_UN);
            errno = err;
            return -1;
        }
    }
    if (has("nfs") && !(op & LOCK_UN)) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0) return -1;
        const int access = flags & O_ACCMODE;
        if (((op & LOCK_EX) && access == O_RDONLY) || ((op & LOCK_SH) && access == O_WRONLY)) {
            errno = EBADF;
            return -1;
        }
    }
    return real(fd, op);
}

// open: O_TMPFILE refused under "nfs", and an exclusive create given the verifier's times.
// ---- "ends-at-open": a run that ends as its lock file is opened, its names kept in a cache of names ----
#include <dirent.h>

static struct {
    char path[4096];
    struct stat st;
    struct timespec until;
} cachedNames[64];
static int cachedCount;
static pthread_mutex_t cachedLock = PTHREAD_MUTEX_INITIALIZER;

// Whether the last part of path is a run's lock file name: ".tmp-", digits, '-', six letters or digits, '-'.
static int runLockName(const char* path) {
    const char* name = strrchr(path, '/') ? strrchr(path, '/') + 1 : path;
    if (strncmp(name, ".tmp-", 5)) return 0;
    const char* at = name + 5;
    const char* digits = at;
    while (*at >= '0' && *at <= '9') ++at;
    if (at == digits || *at != '-') return 0;
    for (int k = 1; k <= 6; ++k)
        if (!at[k] || !strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", at[k])) return 0;
    return at[7] == '-' && at[8] == 0;
}

// Removes every name of the run whose lock file is path (its kinds ".tmp-", ".steps-", ".old-" with its process id
// and letters), keeping what lstat answered for each; the lock file goes last.
static void endRun(const char* path) {
    static int ended;
    if (ended++) return;
    char folder[4096];
    snprintf(folder, sizeof folder, "%s", path);
    char* slash = strrchr(folder, '/');
    const char* lock = slash ? slash + 1 : path;
    if (slash) *slash = 0;
    else snprintf(folder, sizeof folder, ".");
    const char* run = lock + 5;  // "<pid>-<letters>-"
    int (*realLstat)(const char*, struct stat*) = (int (*)(const char*, struct stat*))dlsym(RTLD_NEXT, "lstat");
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    char names[64][4096];
    int count = 0;
    DIR* d = opendir(folder);
    for (struct dirent* e; d && (e = readdir(d)) && count < 63;) {
        const char* kinds[] = {".tmp-", ".steps-", ".old-"};
        for (int k = 0; k < 3; ++k) {
            const size_t n = strlen(kinds[k]);
            if (!strncmp(e->d_name, kinds[k], n) && !strncmp(e->d_name + n, run, strlen(run)) &&
                strcmp(e->d_name, lock))
                snprintf(names[count++], sizeof names[0], "%.3800s/%.255s", folder, e->d_name);
        }
    }
    if (d) closedir(d);
    snprintf(names[count++], sizeof names[0], "%.3800s/%.255s", folder, lock);
    pthread_mutex_lock(&cachedLock);
    for (int k = 0; k < count && cachedCount < 64; ++k) {
        struct stat st;
        if (realLstat(names[k], &st) != 0) continue;
        memcpy(cachedNames[cachedCount].path, names[k], sizeof cachedNames[0].path);
        cachedNames[cachedCount].st = st;
        cachedNames[cachedCount].until = now;
        cachedNames[cachedCount].until.tv_sec += 60;
        ++cachedCount;
        if (unlink(names[k]) != 0 && rmdir(names[k]) != 0) {}
    }
    pthread_mutex_unlock(&cachedLock);
}

// What the cache of names answers for path (1, with st), or 0 when it keeps nothing of it.
static int cachedName(const char* path, struct stat* st) {
    if (!path || !__atomic_load_n(&cachedCount, __ATOMIC_SEQ_CST)) return 0;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int found = 0;
    pthread_mutex_lock(&cachedLock);
    for (int k = 0; k < cachedCount && !found; ++k)
        if (!strcmp(cachedNames[k].path, path) && now.tv_sec < cachedNames[k].until.tv_sec) {
            *st = cachedNames[k].st;
            found = 1;
        }
    pthread_mutex_unlock(&cachedLock);
    return found;
}

static int namedBy(const char* ruleName, const char* path);
static int evictedName(const char* path);

// ---- "nocase" ----

// The name of path's folder that equals path's last part but for case, in found (folder and name); 0 when there is none.
static int otherCase(const char* path, char* found, size_t size) {
    if (!has("nocase") || !path) return 0;
    char folder[4096];
    const char* slash = strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    snprintf(folder, sizeof folder, "%.*s", slash ? (int)(slash - path) : 1, slash ? (slash == path ? "/" : path) : ".");
    DIR* (*realOpendir)(const char*) = (DIR* (*)(const char*))dlsym(RTLD_NEXT, "opendir");
    DIR* d = realOpendir(folder);
    int hit = 0;
    for (struct dirent* e; d && !hit && (e = readdir(d));)
        if (!strcasecmp(e->d_name, name) && strcmp(e->d_name, name)) {
            snprintf(found, size, "%.3800s/%.255s", folder, e->d_name);
            hit = 1;
        }
    if (d) closedir(d);
    return hit;
}

// A number of the spelling path: a hash of its last part.
static ino_t spellingNumber(const char* path) {
    const char* name = strrchr(path, '/') ? strrchr(path, '/') + 1 : path;
    unsigned long long h = 1469598103934665603ull;
    for (const char* c = name; *c; ++c) h = (h ^ (unsigned char)*c) * 1099511628211ull;
    return (ino_t)(h >> 2);
}

int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    const int nfs = has("nfs");
    if ((flags & O_TMPFILE) == O_TMPFILE && nfs) {
        errno = EOPNOTSUPP;
        return -1;
    }
    if (!(flags & O_CREAT) && has("stale-lookup") && staleLookup(path)) {
        errno = ENOENT;
        return -1;
    }
    int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    static int raced;
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL) && namedBy("create-race:", path) &&
        !__atomic_exchange_n(&raced, 1, __ATOMIC_SEQ_CST)) {
        const int made = real(path, flags, mode);
        if (made >= 0) close(made);
        errno = EPERM;
        return -1;
    }
    int fd = real(path, flags, mode);
    char other[4096];
    if (fd < 0 && errno == ENOENT && !(flags & O_CREAT) && otherCase(path, other, sizeof other))
        fd = real(other, flags, mode);
    if (fd >= 0 && !(flags & O_CREAT) && has("ends-at-open") && runLockName(path)) endRun(path);
    if (fd >= 0 && nfs && (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
        const struct timespec verifier[2] = {{1000000000, 0}, {1000000000, 0}};  // 2001
        futimens(fd, verifier);
    }
    return fd;
}

// statfs and fstatfs: NFS's type under "nfs", FUSE's under "fuse".
int fstatfs(int fd, struct statfs* buf) {
    int (*real)(int, struct statfs*) = (int (*)(int, struct statfs*))dlsym(RTLD_NEXT, "fstatfs");
    const int r = real(fd, buf);
    if (r == 0 && has("nfs")) buf->f_type = NFS_MAGIC;
    if (r == 0 && has("fuse")) buf->f_type = FUSE_MAGIC;
    return r;
}

int statfs(const char* path, struct statfs* buf) {
    int (*real)(const char*, struct statfs*) = (int (*)(const char*, struct statfs*))dlsym(RTLD_NEXT, "statfs");
    const int r = real(path, buf);
    if (r == 0 && has("nfs")) buf->f_type = NFS_MAGIC;
    if (r == 0 && has("fuse")) buf->f_type = FUSE_MAGIC;
    return r;
}

// renameat2, and the system call by number: RENAME_NOREPLACE refused under "nfs".
int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
    if (evictedName(from)) {
        errno = ENOTCONN;
        return -1;
    }
    if (has("nfs") && (flags & RENAME_NOREPLACE)) {
        errno = EINVAL;
        return -1;
    }
    int (*real)(int, const char*, int, const char*, unsigned) =
        (int (*)(int, const char*, int, const char*, unsigned))dlsym(RTLD_NEXT, "renameat2");
    return real(fromDir, from, toDir, to, flags);
}

long syscall(long number, ...) {
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (int k = 0; k < 6; ++k) a[k] = va_arg(ap, long);
    va_end(ap);
    if (number == SYS_renameat2 && evictedName((const char*)a[1])) {
        errno = ENOTCONN;
        return -1;
    }
    if (number == SYS_renameat2 && has("nfs") && (a[4] & RENAME_NOREPLACE)) {
        errno = EINVAL;
        return -1;
    }
    long (*real)(long, ...) = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

// Whether the process has stopped itself (raise(SIGSTOP), as the commit's and these rules' stops do).
static int stoppedItself;

// The error of a read (pread) of fd, where it is a commit lock: KORVA_TEST_CLAIM_READS="ERR@N-M" (or "ERR@N-", ERR one
// of ENOTCONN, EIO, EBADF) makes the Nth to the Mth read of the claims in the process fail so, as on a mount whose
// server went away after the lock was granted; "EINVAL@N-M" fails those through a descriptor open for direct reads
// (O_DIRECT), as a file system that opens a file so but refuses to read it so. With "ERR@sN-M" the reads are counted
// from the process's first stop of its own on (KORVA_TEST_STOP_AT_RENAME holds the run after the check before that
// rename: the reads after it are those of the look after its last change). 0 for none.
static int claimReadFault(int fd) {
    const char* rule = getenv("KORVA_TEST_CLAIM_READS");
    const char* at = rule ? strchr(rule, '@') : NULL;
    const int direct = rule && !strncmp(rule, "EINVAL@", 7);
    const int afterStop = at && at[1] == 's';
    if (afterStop && !__atomic_load_n(&stoppedItself, __ATOMIC_SEQ_CST)) return 0;
    if (at && onCommitLock(fd) && (!direct || (fcntl(fd, F_GETFL) & O_DIRECT))) {
        static long calls;
        const long call = __atomic_add_fetch(&calls, 1, __ATOMIC_SEQ_CST);
        char* end = NULL;
        const long from = strtol(at + 1 + afterStop, &end, 10);
        const long to = *end == '-' ? (end[1] ? strtol(end + 1, NULL, 10) : -1) : from;
        if (call >= from && (to < 0 || call <= to))
            return direct ? EINVAL : !strncmp(rule, "EIO@", 4) ? EIO : !strncmp(rule, "EBADF@", 6) ? EBADF : ENOTCONN;
    }
    return 0;
}

// rename and link: the stop before the first put-back.
static void stopBeforePutBack(const char* from) {
    static int stopped;
    const char* name = strrchr(from, '/') ? strrchr(from, '/') + 1 : from;
    if (!stopped && getenv("KORVA_TEST_STOP_AT_PUTBACK") && !strncmp(name, ".old-", 5)) {
        stopped = 1;
        raise(SIGSTOP);
    }
}

// rename: the stop before the first rename onto a name whose last part is KORVA_TEST_STOP_AT_RENAME, as a change held
// at its server between the run's check of the commit lock and the change.
static void stopBeforeRenameOnto(const char* to) {
    static int stopped;
    const char* name = strrchr(to, '/') ? strrchr(to, '/') + 1 : to;
    const char* wanted = getenv("KORVA_TEST_STOP_AT_RENAME");
    if (!stopped && wanted && !strcmp(name, wanted)) {
        stopped = 1;
        raise(SIGSTOP);
    }
}

// ---- "names-numbered:SUFFIX" ----
static struct {
    char path[512];
    ino_t number;
} numbered[256];
static int numberedCount;
static pthread_mutex_t numberedLock = PTHREAD_MUTEX_INITIALIZER;

// Whether path's last part holds the PART of a "RULE:PART" rule (rule: "names-numbered:", "lost-link:").
static int namedBy(const char* ruleName, const char* path) {
    const char* r = getenv("KORVA_TEST_FLOCK");
    const char* rule = r ? strstr(r, ruleName) : NULL;
    if (!rule || !path) return 0;
    rule += strlen(ruleName);
    const size_t n = strchr(rule, ',') ? (size_t)(strchr(rule, ',') - rule) : strlen(rule);
    char part[256];
    if (n == 0 || n >= sizeof part) return 0;
    memcpy(part, rule, n);
    part[n] = 0;
    const char* name = strrchr(path, '/') ? strrchr(path, '/') + 1 : path;
    return strstr(name, part) != NULL;
}

static int numberedName(const char* path) { return namedBy("names-numbered:", path); }

// The table's place of path (its "./" taken off), -1 when it has none.
static int numberedAt(const char* path) {
    while (!strncmp(path, "./", 2)) path += 2;
    for (int k = 0; k < numberedCount; ++k)
        if (!strcmp(numbered[k].path, path)) return k;
    return -1;
}

// The number of the name path: the table's, else a hash of the name.
static ino_t numberOf(const char* path) {
    pthread_mutex_lock(&numberedLock);
    const int at = numberedAt(path);
    ino_t number = at >= 0 ? numbered[at].number : 0;
    pthread_mutex_unlock(&numberedLock);
    if (at >= 0) return number;
    while (!strncmp(path, "./", 2)) path += 2;
    unsigned long long h = 14695981039346656037ull;
    for (const char* c = path; *c; ++c) h = (h ^ (unsigned char)*c) * 1099511628211ull;
    return (ino_t)(h >> 1);
}

// A rename of from onto to: to takes the number from had.
static void numberRenamed(const char* from, const char* to) {
    const ino_t number = numberOf(from);
    pthread_mutex_lock(&numberedLock);
    int at = numberedAt(to);
    if (at < 0 && numberedCount < 256 && strlen(to) < sizeof numbered[0].path) {
        while (!strncmp(to, "./", 2)) to += 2;
        at = numberedCount++;
        strcpy(numbered[at].path, to);
    }
    if (at >= 0) numbered[at].number = number;
    pthread_mutex_unlock(&numberedLock);
}

int rename(const char* from, const char* to) {
    stopBeforePutBack(from);
    stopBeforeRenameOnto(to);
    if (evictedName(from)) {
        errno = ENOTCONN;
        return -1;
    }
    int (*real)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    const int r = real(from, to);
    if (r == 0 && numberedName(to)) numberRenamed(from, to);
    return r;
}

int link(const char* from, const char* to) {
    stopBeforePutBack(from);
    if (numberedName(to)) {
        errno = EPERM;
        return -1;
    }
    int (*real)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "link");
    static int lost;
    if (namedBy("lost-link:", to) && !__atomic_exchange_n(&lost, 1, __ATOMIC_SEQ_CST) && real(from, to) == 0) {
        errno = EEXIST;
        return -1;
    }
    return real(from, to);
}

// ---- "evicted": a client that its file system evicted ----
//
// KORVA_TEST_FLOCK rule "evicted": from the process's first stop of its own on (SIGSTOP raised by the program, as
// KORVA_TEST_COMMIT_SIGNAL=STOP@N does, the test sending SIGCONT), lstat, stat, realpath, removals (unlink, unlinkat,
// rmdir) and renames of every name under its working folder (a relative name that does not begin with "..", or an
// absolute one within the folder) fail with ENOTCONN, as every call through the mount of a client that its file system
// evicted fails for good: the run can no longer look at what the names hold, nor change them. With "ENOTCONN@N-", N the number of the first flock of a commit lock after the
// stop, its lock fails so from the same moment on.
static int evictedNow;

int raise(int sig) {
    if (sig == SIGSTOP) __atomic_store_n(&stoppedItself, 1, __ATOMIC_SEQ_CST);
    if (sig == SIGSTOP && has("evicted")) __atomic_store_n(&evictedNow, 1, __ATOMIC_SEQ_CST);
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "raise");
    return real(sig);
}

// Whether the mount is gone for path: a name under the working folder, once the process has stopped itself.
static int evictedName(const char* path) {
    if (!path || !__atomic_load_n(&evictedNow, __ATOMIC_SEQ_CST)) return 0;
    if (path[0] != '/') return strncmp(path, "..", 2) != 0 || (path[2] != 0 && path[2] != '/');
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return 0;
    const size_t n = strlen(cwd);
    return !strncmp(path, cwd, n) && (path[n] == 0 || path[n] == '/');
}

int lstat(const char* path, struct stat* st) {
    if (evictedName(path)) {
        errno = ENOTCONN;
        return -1;
    }
    if (cachedName(path, st)) return 0;
    int (*real)(const char*, struct stat*) = (int (*)(const char*, struct stat*))dlsym(RTLD_NEXT, "lstat");
    int r = real(path, st);
    char other[4096];
    if (r != 0 && errno == ENOENT && otherCase(path, other, sizeof other) && (r = real(other, st)) == 0)
        st->st_ino = spellingNumber(path);
    if (r == 0 && numberedName(path)) st->st_ino = numberOf(path);
    return r;
}

int stat(const char* path, struct stat* st) {
    if (evictedName(path)) {
        errno = ENOTCONN;
        return -1;
    }
    int (*real)(const char*, struct stat*) = (int (*)(const char*, struct stat*))dlsym(RTLD_NEXT, "stat");
    int r = real(path, st);
    char other[4096];
    if (r != 0 && errno == ENOENT && otherCase(path, other, sizeof other) && (r = real(other, st)) == 0)
        st->st_ino = spellingNumber(path);
    return r;
}

char* realpath(const char* path, char* resolved) {
    if (evictedName(path)) {
        errno = ENOTCONN;
        return NULL;
    }
    char* (*real)(const char*, char*) = (char* (*)(const char*, char*))dlsym(RTLD_NEXT, "realpath");
    return real(path, resolved);
}

// ---- Faults of reads and writes: "io:ERR:OPS:PATTERN@N" ----
//
// "io:ERR:OPS:PATTERN@N" (or "@N-M"): the Nth call (counted from 1 over the process, among the calls of OPS on files
// whose path holds PATTERN), and every later one (to the Mth), fails with ERR (ENOTCONN, EIO or ETIMEDOUT), as on a
// GlusterFS mount whose brick went away while the run wrote; ERR ENOENT, for a removal, answers that the name went
// while it stays, as a file server that keeps a name a moment after it answered (a file with another hard link).
// OPS is "write", "fsync", "close", "read" or "unlink" (a removal of a file or folder, unlink, unlinkat or rmdir,
// which then removes nothing), or several joined by '+'; PATTERN is matched against the absolute path of the
// descriptor (/proc/self/fd), or of the name removed, at the path's end when it ends in '$'. A close that fails
// closes the descriptor all the same, as the kernel's does. Writes through
// stdio are caught too: a stream that fopen or fdopen opens on such a file is a stream of this library's own over
// the descriptor (fileno still gives the descriptor). KORVA_TEST_IO_LOG, when set, names a file to which each fault
// given adds a line: the call ("write", ...), the path and the call's number.
#include <pthread.h>
#include <sys/uio.h>

enum { IO_WRITE = 1, IO_FSYNC = 2, IO_CLOSE = 4, IO_READ = 8, IO_UNLINK = 16 };

struct IoRule {
    int err;
    unsigned ops;
    char pattern[256];
    int atEnd;
    long from, to;  // to < 0: every call from `from` on
    long calls;
};

static struct IoRule ioRules[8];
static int ioRuleCount;
static pthread_once_t ioRulesRead = PTHREAD_ONCE_INIT;

static void readIoRules(void) {
    const char* r = getenv("KORVA_TEST_FLOCK");
    for (; r && *r && ioRuleCount < 8; r = strchr(r, ',') ? strchr(r, ',') + 1 : NULL) {
        const char* end = strchr(r, ',') ? strchr(r, ',') : r + strlen(r);
        char rule[512];
        if (strncmp(r, "io:", 3) || (size_t)(end - r) >= sizeof rule) continue;
        memcpy(rule, r, end - r);
        rule[end - r] = 0;
        char* err = rule + 3;
        char* ops = strchr(err, ':');
        char* pattern = ops ? strchr(ops + 1, ':') : NULL;
        char* at = pattern ? strrchr(pattern + 1, '@') : NULL;
        if (!at) continue;
        *ops++ = 0;
        *pattern++ = 0;
        *at++ = 0;
        struct IoRule* io = &ioRules[ioRuleCount];
        memset(io, 0, sizeof *io);
        io->err = !strcmp(err, "ENOTCONN") ? ENOTCONN : !strcmp(err, "EIO") ? EIO : !strcmp(err, "ETIMEDOUT") ? ETIMEDOUT
                  : !strcmp(err, "ENOENT") ? ENOENT : 0;
        for (char* op = strtok(ops, "+"); op; op = strtok(NULL, "+"))
            io->ops |= !strcmp(op, "unlink") ? IO_UNLINK : !strcmp(op, "write") ? IO_WRITE : !strcmp(op, "fsync") ? IO_FSYNC
                       : !strcmp(op, "close") ? IO_CLOSE : !strcmp(op, "read") ? IO_READ : 0;
        size_t n = strlen(pattern);
        io->atEnd = n > 0 && pattern[n - 1] == '$';
        if (io->atEnd) pattern[--n] = 0;
        if (!io->err || !io->ops || !n || n >= sizeof io->pattern) continue;
        memcpy(io->pattern, pattern, n + 1);
        char* tail = NULL;
        io->from = strtol(at, &tail, 10);
        io->to = io->from;
        if (*tail == '-') io->to = tail[1] ? strtol(tail + 1, NULL, 10) : -1;
        ++ioRuleCount;
    }
}

// Whether the path of the descriptor fd is matched by rule io.
static int ioMatches(const struct IoRule* io, const char* path) {
    const char* hit = strstr(path, io->pattern);
    if (!hit || !io->atEnd) return hit != NULL;
    const size_t n = strlen(path), p = strlen(io->pattern);
    return n >= p && !strcmp(path + n - p, io->pattern);
}

// The absolute path of the descriptor fd in path (empty when it has none).
static void fdPath(int fd, char* path, size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, size - 1);
    path[n > 0 ? n : 0] = 0;
}

// Appends a line naming a fault given (the call of op on path, its number) to the file KORVA_TEST_IO_LOG names, if any.
static void ioLog(unsigned op, const char* path, long call) {
    const char* log = getenv("KORVA_TEST_IO_LOG");
    if (!log || !*log) return;
    char line[4200];
    const int n = snprintf(line, sizeof line, "%s %s %ld\n", op == IO_UNLINK ? "unlink" : op == IO_WRITE ? "write" : op == IO_FSYNC ? "fsync"
                           : op == IO_CLOSE ? "close" : "read", path, call);
    int (*realOpen)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    const int fd = realOpen(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t (*realWrite)(int, const void*, size_t) = (ssize_t (*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    int (*realClose)(int) = (int (*)(int))dlsym(RTLD_NEXT, "close");
    if (realWrite(fd, line, (size_t)(n < (int)sizeof line ? n : (int)sizeof line - 1)) < 0) {}
    realClose(fd);
}

// The error a call of op on the descriptor fd fails with (0: none), counting it for every rule it matches.
static int ioPathFault(const char* path, unsigned op) {
    int err = 0;
    for (int k = 0; k < ioRuleCount; ++k) {
        struct IoRule* io = &ioRules[k];
        if (!(io->ops & op) || !path[0] || !ioMatches(io, path)) continue;
        const long call = __atomic_add_fetch(&io->calls, 1, __ATOMIC_SEQ_CST);
        if (call >= io->from && (io->to < 0 || call <= io->to)) {
            err = io->err;
            ioLog(op, path, call);
        }
    }
    return err;
}

static int ioFault(int fd, unsigned op) {
    pthread_once(&ioRulesRead, readIoRules);
    if (!ioRuleCount || fd < 0) return 0;
    char path[4096];
    fdPath(fd, path, sizeof path);
    return ioPathFault(path, op);
}

// The error a removal of name (in the folder open on dir, or the working folder for AT_FDCWD) fails with, 0 for none.
static int unlinkFault(int dir, const char* name) {
    if (evictedName(name)) return ENOTCONN;
    pthread_once(&ioRulesRead, readIoRules);
    if (!ioRuleCount || !name) return 0;
    char path[4096] = "";
    if (name[0] == '/') {
        snprintf(path, sizeof path, "%s", name);
    } else {
        char folder[4096] = "";
        if (dir == AT_FDCWD) {
            if (!getcwd(folder, sizeof folder)) folder[0] = 0;
        } else {
            fdPath(dir, folder, sizeof folder);
        }
        snprintf(path, sizeof path, "%s/%s", folder, name);
    }
    return ioPathFault(path, IO_UNLINK);
}


// Whether the descriptor fd is a file some rule names, whatever the call.
static int ioNamed(int fd) {
    pthread_once(&ioRulesRead, readIoRules);
    if (!ioRuleCount || fd < 0) return 0;
    char path[4096];
    fdPath(fd, path, sizeof path);
    for (int k = 0; k < ioRuleCount; ++k)
        if (path[0] && ioMatches(&ioRules[k], path)) return 1;
    return 0;
}

// The function of the C library named so, looked up once (a race looks it up twice, to the same answer).
#define REAL(name, type) \
    ({ \
        static __typeof__(type) real_; \
        if (!__atomic_load_n(&real_, __ATOMIC_ACQUIRE)) __atomic_store_n(&real_, (type)dlsym(RTLD_NEXT, name), __ATOMIC_RELEASE); \
        real_; \
    })

int unlink(const char* path) {
    const int err = unlinkFault(AT_FDCWD, path);
    if (err) {
        errno = err;
        return -1;
    }
    return REAL("unlink", int (*)(const char*))(path);
}

int unlinkat(int dir, const char* path, int flags) {
    const int err = unlinkFault(dir, path);
    if (err) {
        errno = err;
        return -1;
    }
    return REAL("unlinkat", int (*)(int, const char*, int))(dir, path, flags);
}

int rmdir(const char* path) {
    const int err = unlinkFault(AT_FDCWD, path);
    if (err) {
        errno = err;
        return -1;
    }
    return REAL("rmdir", int (*)(const char*))(path);
}

ssize_t write(int fd, const void* buf, size_t n) {
    const int err = ioFault(fd, IO_WRITE);
    if (err) {
        errno = err;
        return -1;
    }
    return REAL("write", ssize_t (*)(int, const void*, size_t))(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
    const int err = ioFault(fd, IO_WRITE);
    if (err) {
        errno = err;
        return -1;
    }
    return REAL("pwrite", ssize_t (*)(int, const void*, size_t, off_t))(fd, buf, n, at);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t at) { return pwrite(fd, buf, n, at); }

ssize_t writev(int fd, const struct iovec* iov, int count) {
    const int err = ioFault(fd, IO_WRITE);
    if (err) {
        errno = err;
        return -1;
    }
    return REAL("writev", ssize_t (*)(int, const struct iovec*, int))(fd, iov, count);
}

int fsync(int fd) {
    const int err = ioFault(fd, IO_FSYNC);
    if (err) {
        errno = err;
        return -1;
    }
    return REAL("fsync", int (*)(int))(fd);
}

int fdatasync(int fd) {
    const int err = ioFault(fd, IO_FSYNC);
    if (err) {
        errno = err;
        return -1;
    }
    return REAL("fdatasync", int (*)(int))(fd);
}

ssize_t read(int fd, void* buf, size_t n) {
    const int err = ioFault(fd, IO_READ);
    if (err) {
        errno = err;
        return -1;
    }
    return REAL("read", ssize_t (*)(int, void*, size_t))(fd, buf, n);
}

ssize_t pread(int fd, void* buf, size_t n, off_t at) {
    const int claims = claimReadFault(fd), err = claims ? claims : ioFault(fd, IO_READ);
    if (err) {
        errno = err;
        return -1;
    }
    const ssize_t r = REAL("pread", ssize_t (*)(int, void*, size_t, off_t))(fd, buf, n, at);
    // KORVA_TEST_CLAIM_READ_LOG: a file to which each read of a commit lock that answers adds "direct" or "cached".
    const char* log = getenv("KORVA_TEST_CLAIM_READ_LOG");
    if (r >= 0 && log && *log && onCommitLock(fd)) {
        const int direct = (fcntl(fd, F_GETFL) & O_DIRECT) != 0;
        const int out = REAL("open", int (*)(const char*, int, ...))(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (out >= 0) {
            if (REAL("write", ssize_t (*)(int, const void*, size_t))(out, direct ? "direct\n" : "cached\n",
                                                                      direct ? 7 : 7) < 0) {}
            REAL("close", int (*)(int))(out);
        }
    }
    return r;
}

ssize_t pread64(int fd, void* buf, size_t n, off_t at) { return pread(fd, buf, n, at); }

// The streams of this library's own: each with its descriptor, for fileno.
static struct {
    FILE* stream;
    int fd;
} ioStreams[256];
static pthread_mutex_t ioStreamsLock = PTHREAD_MUTEX_INITIALIZER;

int close(int fd) {
    const int err = ioFault(fd, IO_CLOSE);
    const int r = REAL("close", int (*)(int))(fd);
    if (err) {
        errno = err;
        return -1;
    }
    return r;
}

static ssize_t ioStreamRead(void* cookie, char* buf, size_t n) { return read((int)(intptr_t)cookie, buf, n); }

static ssize_t ioStreamWrite(void* cookie, const char* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t w = write((int)(intptr_t)cookie, buf + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return (ssize_t)done;  // short: the stream takes it as its error (never a negative count)
        done += (size_t)w;
    }
    return (ssize_t)done;
}

static int ioStreamSeek(void* cookie, off64_t* at, int whence) {
    const off_t r = lseek((int)(intptr_t)cookie, *at, whence);
    if (r < 0) return -1;
    *at = r;
    return 0;
}

static int ioStreamClose(void* cookie) {
    const int fd = (int)(intptr_t)cookie;
    pthread_mutex_lock(&ioStreamsLock);
    for (size_t k = 0; k < sizeof ioStreams / sizeof ioStreams[0]; ++k)
        if (ioStreams[k].stream && ioStreams[k].fd == fd) ioStreams[k].stream = NULL;
    pthread_mutex_unlock(&ioStreamsLock);
    return close(fd);
}

// A stream of this library's own over fd, in mode; null (fd left open) when none can be made.
static FILE* ioStream(int fd, const char* mode) {
    const cookie_io_functions_t io = {ioStreamRead, ioStreamWrite, ioStreamSeek, ioStreamClose};
    FILE* f = fopencookie((void*)(intptr_t)fd, mode, io);
    if (!f) return NULL;
    pthread_mutex_lock(&ioStreamsLock);
    for (size_t k = 0; k < sizeof ioStreams / sizeof ioStreams[0]; ++k)
        if (!ioStreams[k].stream) {
            ioStreams[k].stream = f;
            ioStreams[k].fd = fd;
            break;
        }
    pthread_mutex_unlock(&ioStreamsLock);
    return f;
}

FILE* fdopen(int fd, const char* mode) {
    if (ioNamed(fd)) {
        FILE* f = ioStream(fd, mode);
        if (f) return f;
    }
    return REAL("fdopen", FILE* (*)(int, const char*))(fd, mode);
}

FILE* fopen(const char* path, const char* mode) {
    FILE* f = REAL("fopen", FILE* (*)(const char*, const char*))(path, mode);
    if (!f || !ioNamed(fileno(f))) return f;
    // Its descriptor, under another number, behind a stream of this library's own.
    const int fd = fcntl(fileno(f), F_DUPFD_CLOEXEC, 0);
    FILE* own = fd < 0 ? NULL : ioStream(fd, mode);
    if (!own) {
        if (fd >= 0) REAL("close", int (*)(int))(fd);
        return f;
    }
    REAL("fclose", int (*)(FILE*))(f);
    return own;
}

FILE* fopen64(const char* path, const char* mode) { return fopen(path, mode); }

int fileno(FILE* f) {
    pthread_mutex_lock(&ioStreamsLock);
    int fd = -1;
    for (size_t k = 0; k < sizeof ioStreams / sizeof ioStreams[0] && fd < 0; ++k)
        if (f && ioStreams[k].stream == f) fd = ioStreams[k].fd;
    pthread_mutex_unlock(&ioStreamsLock);
    return fd >= 0 ? fd : REAL("fileno", int (*)(FILE*))(f);
}

DIR* opendir(const char* name) {
    const char* log = getenv("KORVA_TEST_DIR_LOG");
    if (log && *log) {
        const int out = REAL("open", int (*)(const char*, int, ...))(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (out >= 0) {
            char line[4200];
            const int n = snprintf(line, sizeof line, "%s\n", name);
            if (REAL("write", ssize_t (*)(int, const void*, size_t))(out, line, (size_t)(n < (int)sizeof line ? n : (int)sizeof line - 1)) < 0) {}
            REAL("close", int (*)(int))(out);
        }
    }
    return REAL("opendir", DIR* (*)(const char*))(name);
}
