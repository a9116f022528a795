// The run's own names beside its outputs (pending files, kept-aside earlier files, step folders), the lock files that show them live and those of the folders' commits, and the clean-up of what ended runs left.
//
// Every name a run makes in a folder reads "<kind><process id>-<six letters>-<tail>", and the run first
// puts there the lock file ".tmp-<process id>-<six letters>-", naming the run and its kernel (the boot
// id), and holds it locked (flock) and open, never reopened, to its end (on NFS a close drops the
// closer's locks on the file). Its text reaches the file system (fsync) before the run makes a name of
// its letters. It appears whole: made without a name, locked, written, then linked; where the file
// system makes no unnamed file or no link (NFS, FUSE mounts) it is made at its name, then locked and
// written, so that for a moment it is empty and free to a machine whose locks do not meet this one's.
//
// flock is one for every process of a kernel, whatever container runs it: a free lock shows that its
// run, under this kernel, has ended; process ids are never asked (a container's pid 1 is pid 1 again
// after a restart). A lock is held when an exclusive lock cannot be taken, asked through a descriptor
// open for writing (NFS carries flock as a write lock on the whole file). A free lock file that is empty,
// or holds no text of a run of its letters, is an ended run's once it is older than any run takes to
// write it, by the file system's clock; younger, it is passed over as a live run's. A name is removed
// only when the lock file of its letters is a regular file of the same user, free, and shown so to be an
// ended run's or names that run under this kernel; a live run's names, those of a run whose lock file
// went as it was asked (a run ending), and another user's, are passed over in silence. Names of a run
// under another kernel, and this user's names not shown to be an ended run's, stay, named with the
// command that removes them. Without flock (ENOSYS, ENOLCK, EOPNOTSUPP) a run says so once for the
// folder and goes on, its lock files naming the kernel "unlocked", which no run takes for an ended run's.
//
// The commit lock ".tmp-commit-lock" of a folder is made once and locked in place. On a file system of
// this machine alone its holder removes it as it ends. On a shared one it stays: a run waiting on it
// through another client would be granted a lock on a removed file, or get a stale handle, and that
// client's cached names could still show it at its name. A stale handle, or the file gone, while it is
// asked for means: ask again.
//
// What an ended run's commit kept aside is never removed: the earlier output goes back under its empty
// name with its indexes, which alone go back beside the data in place that the run had not replaced and
// that is not newer than they are. What stays is named, each file with what it holds and the command
// that puts it back, never in a command that removes it.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <tuple>

#include "base/outputfiles.h"
#include "base/runfiles.h"
#include "base/runstatus.h"

namespace korva::inline base {

const std::string kPendingKind = ".tmp-";
const std::string kKeptKind = ".old-";
const std::string kStepsKind = ".steps-";
const char* const kCommitLock = ".tmp-commit-lock";

namespace {

constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The kernel this process runs under, as its lock files say: the boot id, "unknown" where it cannot
// be read (no run's end is shown then).
const std::string& kernelId() {
    static const std::string id = [] {
        char buf[64] = "";
        if (FILE* f = fopen("/proc/sys/kernel/random/boot_id", "re")) {
            if (!fgets(buf, sizeof buf, f)) buf[0] = 0;
            fclose(f);
        }
        std::string t = buf;
        while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
        const bool id = !t.empty() && t.size() <= 40 && t.find_first_not_of("0123456789abcdef-") == std::string::npos;
        return id ? t : std::string("unknown");
    }();
    return id;
}

// What a lock file of the run's names holds: the name's process id and letters, and the kernel.
std::string lockHead(long pid, const std::string& letters) {
    return "korvamid run " + std::to_string(pid) + "-" + letters + " kernel ";
}
std::string lockText(long pid, const std::string& letters, const std::string& kernel) {
    return lockHead(pid, letters) + kernel + "\n";
}
const char* const kUnlocked = "unlocked";  // the kernel a lock file names where there is no flock

std::string lockNameOf(const std::string& folder, long pid, const std::string& letters) {
    return folder + "/" + kPendingKind + std::to_string(pid) + "-" + letters + "-";
}

std::string randomLetters() {
    static std::mutex lock;
    static std::mt19937_64 rng(std::random_device{}() ^ (uint64_t(getpid()) << 32));
    std::lock_guard<std::mutex> g(lock);
    std::string s;
    for (int k = 0; k < 6; ++k) s += kChars[rng() % (sizeof kChars - 1)];
    return s;
}

// The output's file name as the run's own names end: all of it, or its last bytes when the whole
// would pass the longest file name with the kind, the longest process number (7 digits) and,
// after it, an index suffix (".crai") and the ".XXXXXX" of a file compressed in place, so that the
// ending, which may choose the format, stays whatever the output's length.
std::string ownTail(const std::string& kind, const std::string& name) {
    const size_t room = NAME_MAX - kind.size() - 7 - 6 - 2 - 12;
    return name.size() <= room ? name : name.substr(name.size() - room);
}

// A folder as messages name it: absolute, links resolved.
std::string shownFolder(const std::string& folder) {
    char buf[PATH_MAX];
    return realpath(folder.c_str(), buf) ? buf : folder;
}

// Prints line, a warning about folder, unless one was printed for that folder already.
void warnOnce(const std::string& folder, const std::string& line) {
    static std::mutex lock;
    static std::set<std::pair<dev_t, ino_t>> said;
    struct stat st;
    std::lock_guard<std::mutex> g(lock);
    if (stat(folder.c_str(), &st) == 0 && said.insert({st.st_dev, st.st_ino}).second)
        fprintf(stderr, "%s\n", line.c_str());
}

// Whether err is flock's answer on a file system that does not support it.
bool lockUnsupported(int err) { return err == ENOSYS || err == ENOLCK || err == EOPNOTSUPP; }

// flock, again when a signal cuts it short: 0 or the error. The first time a folder's file system is
// found without flock, says once what follows from it.
int lockFd(int fd, int how, const std::string& folder) {
    while (flock(fd, how) != 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (lockUnsupported(err))
            warnOnce(folder, "Warning: the file system of " + shownFolder(folder) + " does not support flock (" +
                                 strerror(err) + "): runs writing there are not kept apart, and what a run killed "
                                 "there leaves is named with the command that removes it, not removed");
        return err;
    }
    return 0;
}

// The test hook of setLockStepHook, before each system call that puts a lock file in place.
void lockStep() {
    static std::atomic<int> calls{0};
    if (runFiles().lockHook) runFiles().lockHook(++calls);
}

// Opens a lock file to ask for its lock (never through a link, never waiting): for writing, as NFS takes
// flock as a write lock, which needs a descriptor open for writing; else for reading. -1 with errno set.
int openLockFile(const std::string& name) {
    const int fd = ::open(name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 || errno != EACCES) return fd;
    return ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

// Whether name is the file open on fd.
bool isAt(int fd, const std::string& name) {
    struct stat a, b;
    return fstat(fd, &a) == 0 && lstat(name.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether err says that the file asked about was removed: by another client of a shared file system
// (a stale handle) or here.
bool removedFile(int err) { return err == ESTALE || err == ENOENT; }

// Whether the file open on fd lies on a file system of this machine alone, where a removed name is
// gone at once for every process. On a shared one (NFS, FUSE mounts such as GlusterFS or sshfs, SMB,
// Lustre) another client can hold a handle of a removed file, and may be granted a lock on it, while
// the names it has cached still show it.
bool localFileSystem(int fd) {
    struct statfs s;
    if (fstatfs(fd, &s) != 0) return false;
    switch (uint32_t(s.f_type)) {
        case 0xEF53:      // ext2, ext3, ext4
        case 0x58465342:  // XFS
        case 0x9123683E:  // btrfs
        case 0x01021994:  // tmpfs
        case 0x858458F6:  // ramfs
        case 0x794C7630:  // overlayfs
        case 0xF2F52010:  // F2FS
        case 0x2FC12FC1:  // ZFS
        case 0xCA451A4E:  // bcachefs
        case 0x52654973:  // ReiserFS
        case 0x3153464A:  // JFS
        case 0x4D44:      // FAT
        case 0x2011BAB0:  // exFAT
        case 0x5346544E:  // NTFS
        case 0x7366746E:  // NTFS (ntfs3)
            return true;
        default:
            return false;
    }
}

// Lets whoever may change the folder (dir) lock the commit lock open on fd, when this user owns it (it
// holds nothing but a process id): read and write for the folder's group, in that group, when the group
// may write the folder (a colleague's primary group may be another: on NFS a lock needs a descriptor open
// for writing), and for everyone when everyone may.
void shareWithWriters(int fd, const struct stat& dir) {
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) return;
    mode_t mode = (st.st_mode & 07777) | S_IRUSR | S_IWUSR;
    if (dir.st_mode & S_IWGRP) {
        mode |= S_IRGRP | S_IWGRP;
        if (st.st_gid != dir.st_gid) (void)!fchown(fd, uid_t(-1), dir.st_gid);
    }
    if (dir.st_mode & S_IWOTH) mode |= S_IROTH | S_IWOTH;
    if (mode != (st.st_mode & 07777)) fchmod(fd, mode);
}

// The folders whose commit lock this thread holds: taking one again would wait for itself.
thread_local std::vector<std::pair<dev_t, ino_t>> g_heldHere;

// Commit locks held, let go as the object goes. On a file system of this machine alone the lock file
// goes first (a run waiting on it finds it gone and makes it anew); on a shared one it stays in place for
// good, so that every run locks the one file whatever its client has cached.
struct HeldLocks {
    std::vector<std::tuple<std::pair<dev_t, ino_t>, std::string, int>> locks;  // folder, lock file, descriptor
    ~HeldLocks() {
        for (auto it = locks.rbegin(); it != locks.rend(); ++it) {
            const auto& [folder, name, fd] = *it;
            if (localFileSystem(fd) && isAt(fd, name)) unlink(name.c_str());
            ::close(fd);
            g_heldHere.erase(std::find(g_heldHere.begin(), g_heldHere.end(), folder));
        }
    }
};

// Says once that a run waits for the holder of the commit lock open on fd in folder.
void sayWaiting(int fd, const std::string& folder, const std::string& shown) {
    char buf[64];
    const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    buf[n > 0 ? n : 0] = 0;
    long pid = 0;
    const bool named = sscanf(buf, "korvamid commit %ld", &pid) == 1 && pid > 0;
    const std::string who = named ? " (process " + std::to_string(pid) + ")" : std::string();
    fprintf(stderr, "Waiting for another run%s that is putting its outputs in place in %s (%s)\n", who.c_str(),
            shownFolder(folder).c_str(), shown.c_str());
}

// Takes the lock file of folder, waiting for the run that holds it: 0 with held its descriptor, or the
// error. One found free (left by a run that ended, or by somebody) is taken over; one removed while it
// was asked for (a stale handle on a shared file system) is asked for again, made anew if need be.
int lockFolder(const std::string& folder, const std::string& shown, int& held) {
    const std::string name = folder + "/" + kCommitLock;
    struct stat dir, st;
    if (stat(folder.c_str(), &dir) != 0) return errno;
    for (bool said = false;;) {
        lockStep();
        int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, fileMode());
        const bool made = fd >= 0;
        if (!made) {
            if (errno != EEXIST) return errno;  // the folder gone, no right to write it
            fd = openLockFile(name);
            if (fd < 0 && removedFile(errno)) continue;  // removed since it was found: made anew
            if (fd < 0) return errno;
        }
        shareWithWriters(fd, dir);
        lockStep();
        int err = fstat(fd, &st) != 0 ? errno : !S_ISREG(st.st_mode) ? EEXIST : lockFd(fd, LOCK_EX | LOCK_NB, folder);
        if (err == EWOULDBLOCK) {
            if (!said && !shown.empty()) sayWaiting(fd, folder, shown);
            said = true;
            err = lockFd(fd, LOCK_EX, folder);
        }
        if (removedFile(err) || (!err && !isAt(fd, name))) {
            ::close(fd);
            continue;
        }
        if (err) {
            if (made && fstat(fd, &st) == 0 && st.st_size == 0 && isAt(fd, name)) unlink(name.c_str());
            ::close(fd);
            return err;
        }
        // It names the run that holds it, unless it has other names too.
        lockStep();
        const std::string text = "korvamid commit " + std::to_string(getpid()) + "\n";
        if (fstat(fd, &st) == 0 && st.st_nlink == 1 && pwrite(fd, text.data(), text.size(), 0) == ssize_t(text.size()))
            (void)!ftruncate(fd, off_t(text.size()));
        held = fd;
        return 0;
    }
}

}  // namespace

// Exclusive locks on the folders a commit changes, taken in one order (device and inode) so that two runs
// committing into the same folders wait for each other instead of deadlocking: the outputs of one name
// then come from one run, its data with its own index.
std::shared_ptr<void> holdCommitLocks(const std::set<std::string>& folders, const std::string& shown) {
    std::map<std::pair<dev_t, ino_t>, std::string> order;  // a name for each folder, in that order
    for (const std::string& f : folders) {
        struct stat st;
        if (stat(f.c_str(), &st) == 0) order.emplace(std::make_pair(st.st_dev, st.st_ino), f);
    }
    auto held = std::make_shared<HeldLocks>();
    for (const auto& [id, folder] : order) {
        if (std::find(g_heldHere.begin(), g_heldHere.end(), id) != g_heldHere.end()) continue;
        int fd = -1;
        const int err = lockFolder(folder, shown, fd);
        if (!err) {
            held->locks.emplace_back(id, folder + "/" + kCommitLock, fd);
            g_heldHere.push_back(id);
            continue;
        }
        // A folder this process cannot change needs no lock: a change there fails on its own. A file
        // system without flock was named already.
        if (!shown.empty() && !lockUnsupported(err) && access(folder.c_str(), W_OK | X_OK) == 0)
            warnOnce(folder, "Warning: runs putting their outputs in place in " + shownFolder(folder) +
                                 " are not kept apart: its lock file " + kCommitLock + " cannot be used: " +
                                 strerror(err));
    }
    return held;
}

namespace {

// A new lock file of the run's names in folder, put in place whole where the file system makes a file
// without a name, else made at its name and then written (see the top of this file); never over a file.
// False with errno set.
bool newTag(const std::string& folder, OwnTag& tag) {
    // Locks the file and writes its text (an unlocked one's where the file system has no flock), which
    // reaches the file system (its server) before the run makes a name of its letters: 0 or the error.
    auto fill = [&] {
        lockStep();
        const int err = lockFd(tag.fd, LOCK_EX, folder);
        if (err && !lockUnsupported(err)) return err;
        const std::string text = lockText(getpid(), tag.letters, err ? kUnlocked : kernelId());
        lockStep();
        const ssize_t n = pwrite(tag.fd, text.data(), text.size(), 0);
        if (n != ssize_t(text.size())) return n < 0 ? errno : ENOSPC;
        return fsync(tag.fd) == 0 || errno == EINVAL ? 0 : errno;
    };
    for (int attempt = 0; attempt < 100; ++attempt) {
        tag.letters = randomLetters();
        tag.lockName = lockNameOf(folder, getpid(), tag.letters);
        registerCleanup(tag.lockName, false, true);
        // Made without a name and linked once whole: a run killed before the link leaves nothing.
        int err = -1;
        if (!(runFiles().linkHook && runFiles().linkHook())) {  // the test hook: links fail
            lockStep();
            tag.fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, fileMode());
            if (tag.fd >= 0 && !(err = fill())) {
                lockStep();
                const std::string self = "/proc/self/fd/" + std::to_string(tag.fd);
                if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tag.lockName.c_str(), AT_SYMLINK_FOLLOW) != 0)
                    err = errno == EEXIST ? EEXIST : -1;
            }
        }
        // Else made at its name: empty for a moment, which no run takes for an ended run's while it is young.
        if (err == -1) {
            if (tag.fd >= 0) ::close(tag.fd);
            lockStep();
            tag.fd = ::open(tag.lockName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, fileMode());
            err = tag.fd < 0 ? errno : fill();
            if (err && tag.fd >= 0 && isAt(tag.fd, tag.lockName)) unlink(tag.lockName.c_str());
        }
        if (!err) return true;
        if (tag.fd >= 0) ::close(tag.fd);
        tag.fd = -1;
        unregisterCleanup(tag.lockName);
        if (err != EEXIST) {
            errno = err;
            return false;
        }
    }
    errno = EEXIST;
    return false;
}

// A name of the run's own form, taken apart: "<kind><digits>-<six letters>-<rest>".
struct OwnName {
    std::string kind;
    long pid = 0;
    std::string letters, rest;
};

bool parseOwn(const std::string& entry, OwnName& out) {
    for (const std::string* kind : {&kPendingKind, &kKeptKind, &kStepsKind}) {
        if (entry.compare(0, kind->size(), *kind) != 0) continue;
        size_t at = kind->size();
        long pid = 0;
        while (at < entry.size() && at < kind->size() + 7 && isdigit((unsigned char)entry[at]))
            pid = pid * 10 + (entry[at++] - '0');
        if (at == kind->size() || at + 8 > entry.size() || entry[at] != '-' || entry[at + 7] != '-') return false;
        for (size_t k = at + 1; k < at + 7; ++k)
            if (!strchr(kChars, entry[k]) || entry[k] == 0) return false;
        out = OwnName{*kind, pid, entry.substr(at + 1, 6), entry.substr(at + 8)};
        return true;
    }
    return false;
}

// Whether the letters are those of one of this run's lock files (in any folder: one folder may be
// reached by two names).
bool ownLetters(long pid, const std::string& letters) {
    if (pid != long(getpid())) return false;
    for (const auto& [folder, tags] : runFiles().tags)
        for (const OwnTag& t : tags)
            if (t.letters == letters) return true;
    return false;
}

// What the lock file of (pid, letters) in folder shows of the run whose names carry them.
enum class RunState {
    live,         // its lock is held, it is young and not yet written, or it went as it was asked: passed over
    ended,        // a run of this program under this kernel, or one that never wrote it; its lock free
    otherKernel,  // a run of this program under another kernel: its lock tells nothing here
    otherUser,    // another user's run: not this user's to clear or name
    unknown,      // no lock file, no lock to take, an unlocked one, or the previous build's (no kernel)
};

// How long a run may take to write its lock file once the file is there (made at its name where the file
// system makes no file without one). A run on another machine whose locks do not meet this one's sees it
// free meanwhile, and before the text reaches the server, empty.
constexpr time_t kLockWriteSeconds = 600;

// Whether the lock file open on fd (free, and empty or holding no run's text) is older than any run takes
// to write it, by the file system's own clock (a server's, on a shared one, not this machine's): against
// the time of this run's own lock file in folder, written already or made now.
bool unwrittenForGood(int fd, const std::string& folder) {
    std::vector<OwnTag>& tags = runFiles().tags[folder];
    if (tags.empty()) {
        OwnTag tag;
        if (!newTag(folder, tag)) return false;
        tags.push_back(tag);
    }
    struct stat found, own;
    return fstat(fd, &found) == 0 && fstat(tags.front().fd, &own) == 0 &&
           own.st_mtime - found.st_mtime > kLockWriteSeconds;
}

// The state of the run (pid, letters) in folder. For an ended run, held holds the lock of its lock file
// until the caller closes it (no run can take those letters meanwhile). Opens nothing that is not a
// regular file, and never waits.
RunState runState(const std::string& folder, long pid, const std::string& letters, int& held) {
    held = -1;
    const std::string name = lockNameOf(folder, pid, letters);
    struct stat st;
    if (lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return RunState::unknown;
    if (st.st_uid != geteuid()) return RunState::otherUser;
    const int fd = openLockFile(name);
    if (fd < 0) return removedFile(errno) ? RunState::live : RunState::unknown;
    RunState state = RunState::unknown;
    if (!isAt(fd, name)) {
    } else if (const int err = lockFd(fd, LOCK_EX | LOCK_NB, folder)) {
        state = err == EWOULDBLOCK || removedFile(err) ? RunState::live : RunState::unknown;
    } else {
        char buf[160];
        const ssize_t n = pread(fd, buf, sizeof buf, 0);
        const std::string text(buf, n > 0 ? size_t(n) : 0), head = lockHead(pid, letters);
        // A run's lock file says "korvamid run <pid>-<letters> kernel <boot id>"; the previous build's
        // named no kernel (unknown); any other text, or none, is an ended run's once it is old.
        const bool run = text.compare(0, head.size(), head) == 0 && text.back() == '\n' &&
                         text.find(' ', head.size()) == std::string::npos;
        const std::string kernel = run ? text.substr(head.size(), text.size() - head.size() - 1) : "unknown";
        if (!run && text != head.substr(0, head.size() - 8) + "\n")
            state = unwrittenForGood(fd, folder) ? RunState::ended : RunState::live;
        else if (kernel != "unknown" && kernel != kUnlocked && kernelId() != "unknown")
            state = kernel == kernelId() ? RunState::ended : RunState::otherKernel;
    }
    if (state == RunState::ended) held = fd;
    else ::close(fd);
    return state;
}

// The names of folder, sorted.
std::vector<std::string> entriesOf(const std::string& folder) {
    std::vector<std::string> found;
    DIR* d = opendir(folder.c_str());
    if (!d) return found;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") found.push_back(name);
    }
    closedir(d);
    std::sort(found.begin(), found.end());
    return found;
}

// The output's file name as the files of its private folder begin: all of it, or its last bytes
// when a step number, an ending and an index suffix after it could pass the longest file name.
std::string privateStem(const std::string& name) {
    const size_t room = NAME_MAX - 40;
    return name.size() <= room ? name : name.substr(name.size() - room);
}

// Removes an ended run's step folder of the output whose files begin with stem, with what a run
// puts there: regular files of the run's owner that begin with stem or have the run's own form
// (the pending files and lock files of outputs written inside), and, one level down, the step
// folders of such outputs. True when the folder is gone; else what kept it is added to foreign.
bool removeEndedStepFolder(const std::string& path, const std::string& stem, int depth,
                           std::vector<std::string>& foreign) {
    const int dfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return false;
    for (const std::string& entry : entriesOf(path)) {
        struct stat st;
        if (fstatat(dfd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        OwnName own;
        const bool ours = st.st_uid == geteuid(), ownForm = parseOwn(entry, own);
        if (ours && S_ISREG(st.st_mode) && (entry.compare(0, stem.size(), stem) == 0 || ownForm)) {
            if (unlinkat(dfd, entry.c_str(), 0) == 0) continue;
        } else if (ours && S_ISDIR(st.st_mode) && ownForm && own.kind == kStepsKind && depth > 0) {
            removeEndedStepFolder(path + "/" + entry, privateStem(own.rest), depth - 1, foreign);
            continue;
        }
        foreign.push_back(path + "/" + entry);
    }
    ::close(dfd);
    return rmdir(path.c_str()) == 0 || errno == ENOENT;
}

std::string joined(const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
    return list;
}

}  // namespace

std::string makeOwn(const std::string& folder, const std::string& kind, const std::string& name, bool isFolder,
                    const std::function<int(const char*)>& make) {
    std::vector<OwnTag>& tags = runFiles().tags[folder];
    // A name taken (by this run or another of the same process id) is made again under the letters
    // of another lock file.
    for (size_t round = 0; round < 8; ++round) {
        if (round == tags.size()) {
            OwnTag tag;
            if (!newTag(folder, tag)) return std::string();
            tags.push_back(tag);
        }
        const std::string made =
            folder + "/" + kind + std::to_string(getpid()) + "-" + tags[round].letters + "-" + ownTail(kind, name);
        registerCleanup(made, isFolder);
        if (make(made.c_str()) == 0) return made;
        const int err = errno;
        unregisterCleanup(made);
        if (err != EEXIST) {
            errno = err;
            return std::string();
        }
    }
    errno = EEXIST;
    return std::string();
}

std::string makePending(const std::string& target) {
    auto [folder, name] = splitPath(target);
    const mode_t mode = fileMode();
    std::string pending = makeOwn(folder, kPendingKind, name, false, [&](const char* n) {
        const int fd = ::open(n, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) return -1;
        ::close(fd);
        return 0;
    });
    if (pending.empty()) return pending;
    for (const char* s : kIndexSuffixes) registerCleanup(pending + s);
    runFiles().made.insert(pending);
    return pending;
}

void removePending(const std::string& pending) {
    RunFiles& st = runFiles();
    if (!st.made.erase(pending)) return;  // not this run's file
    st.pending.erase(pending);
    unlink(pending.c_str());
    unregisterCleanup(pending);
    for (const char* s : kIndexSuffixes) {
        unlink((pending + s).c_str());
        unregisterCleanup(pending + s);
    }
}

namespace {

// What sweepLeftovers did with the names of ended or unknown runs (never a live run's or another user's).
struct SweepReport {
    std::vector<std::string> removed;                // an ended run's names, removed
    std::vector<std::string> left;                   // nothing shows that a run of this program made them and ended
    std::vector<std::string> otherKernel;            // a run under another kernel made them (with its lock file)
    std::vector<std::string> putBack;                // earlier files an ended run's commit kept aside, back
    // Earlier files a commit kept aside that stay, each with the name it held: an ended run's, and those of
    // runs not shown to have ended.
    std::vector<std::pair<std::string, std::string>> earlier, keptUnseen;
    std::vector<std::pair<std::string, std::vector<std::string>>> foreign;  // a step folder, what keeps it
};

// A word of a shell command: the text as it is where it needs no quotes, else in single quotes.
std::string shellWord(const std::string& s) {
    static const char kPlain[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./+,:=@%^-";
    if (!s.empty() && s.find_first_not_of(kPlain) == std::string::npos) return s;
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string removal(const char* rm, const std::vector<std::string>& names) {
    std::string c = rm;
    for (const std::string& n : names) c += " " + shellWord(n);
    return c;
}

// Clears, from folder, what runs writing an output of file name `name` left when they ended early (see
// the top of this file), of the pending files and kept-aside ones, or of the step folders. Nothing the
// run reads or streams to is touched.
void sweepLeftovers(const std::string& folder, const std::string& name, bool stepFolders, SweepReport& report) {
    RunFiles& st = runFiles();
    if (!st.swept.insert((stepFolders ? "steps\n" : "files\n") + folder + "/" + name).second) return;
    // The rests of the names a run writing `name` makes here, each with the name it stands for: the step
    // folder; or the pending file, the index names writers add to it, and the files a commit keeps aside.
    std::map<std::pair<std::string, std::string>, std::string> wanted;
    if (stepFolders) {
        wanted[{kStepsKind, ownTail(kStepsKind, name)}] = name;
    } else {
        wanted[{kPendingKind, ownTail(kPendingKind, name)}] = name;
        for (const char* s : kIndexSuffixes) wanted[{kPendingKind, ownTail(kPendingKind, name) + s}] = name + s;
        for (const std::string& index : indexNamesOf(name)) wanted[{kKeptKind, ownTail(kKeptKind, index)}] = index;
        wanted[{kKeptKind, ownTail(kKeptKind, name)}] = name;
    }
    const std::vector<std::string> entries = entriesOf(folder);
    // Entries of the form, by the run (process id and letters) whose they would be: those this sweep
    // is for, and all but the lock file. A lock file alone is its run's last name (a run killed after
    // its commit, or while it made the lock file).
    std::map<std::pair<long, std::string>, std::vector<std::string>> byRun, allByRun;
    std::vector<std::pair<long, std::string>> locks;
    for (const std::string& entry : entries) {
        OwnName own;
        if (!parseOwn(entry, own) || ownLetters(own.pid, own.letters)) continue;
        const auto run = std::make_pair(own.pid, own.letters);
        if (own.kind == kPendingKind && own.rest.empty()) locks.push_back(run);
        else allByRun[run].push_back(entry);
        if (wanted.count({own.kind, own.rest})) byRun[run].push_back(entry);
    }
    for (const auto& run : locks)
        if (!allByRun.count(run)) byRun[run];
    // Only this user's names are removed or named (never one the run reads or streams to); another
    // user's are passed over, for their owner's next run.
    auto mine = [](const std::string& path, struct stat& s) {
        return lstat(path.c_str(), &s) == 0 && s.st_uid == geteuid() && !usedByRun(s);
    };
    // The name a kept-aside file of the run's held: one of this output's, or another output's of its tail.
    auto nameOf = [&](const std::string& kept) {
        OwnName own;
        parseOwn(splitPath(kept).second, own);
        auto it = wanted.find({own.kind, own.rest});
        return folder + "/" + (it != wanted.end() ? it->second : own.rest);
    };
    for (auto& [run, names] : byRun) {
        const std::string prefix = std::to_string(run.first) + "-" + run.second + "-";
        const std::string lockName = folder + "/" + kPendingKind + prefix;
        int lock = -1;
        const RunState state = st.endedRuns.count(lockName) ? RunState::ended
                                                            : runState(folder, run.first, run.second, lock);
        if (state == RunState::live || state == RunState::otherUser) continue;
        struct stat s;
        if (state != RunState::ended) {
            // Another kernel's run is named whole, otherwise the names of this output; the lock file last.
            // An earlier file kept aside is named apart, with what it holds: it may be the only copy.
            const bool other = state == RunState::otherKernel;
            std::vector<std::string>& list = other ? report.otherKernel : report.left;
            std::vector<std::string> paths;
            for (const std::string& n : other ? allByRun[run] : names) paths.push_back(folder + "/" + n);
            paths.push_back(lockName);
            for (const std::string& p : paths) {
                if (!mine(p, s) || (p == lockName && !S_ISREG(s.st_mode)) || !st.named.insert(p).second) continue;
                if (splitPath(p).second.compare(0, kKeptKind.size(), kKeptKind) == 0)
                    report.keptUnseen.emplace_back(p, nameOf(p));
                else
                    list.push_back(p);
            }
            continue;
        }
        // What a commit that did not finish kept aside is never removed (see the top of this file); the
        // run had not replaced the data while its pending data is there. A kept name of the file in
        // place holds nothing else.
        auto placed = [&](const std::string& kept, const struct stat& k) {
            struct stat now;
            return lstat(nameOf(kept).c_str(), &now) == 0 && now.st_dev == k.st_dev && now.st_ino == k.st_ino;
        };
        const std::string keptData = folder + "/" + kKeptKind + prefix + ownTail(kKeptKind, name);
        std::vector<std::string> kept;  // the earlier output first, then its indexes
        for (const std::string& n : names) {
            const std::string path = folder + "/" + n;
            if (n.compare(0, kKeptKind.size(), kKeptKind) == 0 && mine(path, s) && S_ISREG(s.st_mode) &&
                !placed(path, s))
                kept.insert(path == keptData ? kept.begin() : kept.end(), path);
        }
        const bool dataKept = !kept.empty() && kept.front() == keptData;
        const std::string pendingData = kPendingKind + prefix + ownTail(kPendingKind, name);
        if (!kept.empty() && (dataKept ? lstat((folder + "/" + name).c_str(), &s) != 0
                                       : std::find(names.begin(), names.end(), pendingData) != names.end() &&
                                             isRegularFile(folder + "/" + name))) {
            const auto held = holdCommitLocks({folder}, name);
            // No index goes back without its data, nor beside data written after it (another program may
            // have written the name since): an index older than its data is what readers refuse.
            struct stat data;
            auto beside = [&](const std::string& index) {
                struct stat i;
                if (lstat((folder + "/" + name).c_str(), &data) != 0 || lstat(index.c_str(), &i) != 0) return false;
                const timespec &a = i.st_mtim, &b = data.st_mtim;
                return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
            };
            std::vector<std::string> back, stay;
            for (const std::string& k : kept) {
                const bool goes = dataKept ? k == keptData || !back.empty() : beside(k);
                (goes && renameNoReplace(k, nameOf(k)) == 0 ? back : stay).push_back(k);
            }
            kept.swap(stay);
            report.putBack.insert(report.putBack.end(), back.begin(), back.end());
        }
        size_t stays = allByRun[run].size();
        for (const std::string& n : names) {
            const std::string path = folder + "/" + n;
            if (!mine(path, s)) {
                if (lstat(path.c_str(), &s) != 0) --stays;  // gone back under its name
                continue;
            }
            if (std::find(kept.begin(), kept.end(), path) != kept.end()) continue;
            std::vector<std::string> foreign;
            const bool gone = n.compare(0, kStepsKind.size(), kStepsKind) == 0
                                  ? S_ISDIR(s.st_mode) && removeEndedStepFolder(path, privateStem(name), 1, foreign)
                                  : S_ISREG(s.st_mode) && (unlink(path.c_str()) == 0 || errno == ENOENT);
            if (gone) report.removed.push_back(path), --stays;
            else if (!foreign.empty()) report.foreign.push_back({path, foreign});
            else report.left.push_back(path);
        }
        for (const std::string& k : kept) report.earlier.emplace_back(k, nameOf(k));
        // The lock file goes with the last name of its letters.
        if (stays == 0 && unlink(lockName.c_str()) == 0) report.removed.push_back(lockName);
        // Its lock is held on to this run's end: a run sweeping beside this one passes the ended run's names
        // over, output after output, while this one clears them, instead of both passing over some.
        if (lock >= 0) st.endedRuns.emplace(lockName, lock);
    }
}

// Says what the sweeps for the output `shown` did, a line for each kind of name, with the command
// that removes what the user may want gone.
void warnSweep(const std::string& shown, const SweepReport& report) {
    const char* s = shown.c_str();
    if (!report.removed.empty())
        fprintf(stderr, "Warning: removed what earlier runs writing %s left behind when they ended early: %s\n", s,
                joined(report.removed).c_str());
    if (!report.putBack.empty())
        fprintf(stderr,
                "Warning: a run that was putting %s in place did not finish: the earlier files it kept aside are "
                "back under their names: %s\n",
                s, joined(report.putBack).c_str());
    // An earlier file kept aside is named on a line of its own, never in a command that removes it: where
    // the file system makes no hard link it holds the only copy of an earlier output.
    for (const auto& [kept, held] : report.earlier)
        fprintf(stderr,
                "Warning: a run that was putting %s in place did not finish: %s holds the earlier %s, which it kept "
                "aside; to put it back: %s\n",
                s, kept.c_str(), held.c_str(), removal("mv -n --", {kept, held}).c_str());
    for (const auto& [kept, held] : report.keptUnseen)
        fprintf(stderr,
                "Warning: a run that was putting %s in place, whose end is not shown here, kept aside the earlier "
                "%s in %s; once that run has ended, to put it back: %s\n",
                s, held.c_str(), kept.c_str(), removal("mv -n --", {kept, held}).c_str());
    for (const auto& [path, foreign] : report.foreign)
        fprintf(stderr,
                "Warning: left in place beside %s: %s, the step folder of a run that ended, holds what no run of "
                "this program made there: %s\n",
                s, path.c_str(), joined(foreign).c_str());
    if (!report.left.empty())
        fprintf(stderr,
                "Warning: left in place beside %s, as nothing shows that a run of this program made them and has "
                "ended; if no run of this program is writing %s, remove them: %s\n",
                s, s, removal("rm -r --", report.left).c_str());
    if (!report.otherKernel.empty())
        fprintf(stderr,
                "Warning: left in place beside %s, made by a run under another kernel (another machine sharing the "
                "folder, or before a restart), whose end cannot be seen from here; once it has ended, remove them: "
                "%s\n",
                s, removal("rm -r --", report.otherKernel).c_str());
}

}  // namespace

void sweepOutput(const OutputFile& out) {
    SweepReport report;
    if (!out.direct) sweepLeftovers(splitPath(out.target).first, splitPath(out.target).second, false, report);
    sweepLeftovers(out.direct ? tempFolder() : splitPath(out.target).first, splitPath(out.path).second, true,
                   report);
    warnSweep(out.path, report);
}

bool isPrivate(const std::string& target) {
    const std::string c = comparable(target);
    for (const std::string& f : runFiles().privateFolders)
        if (c.size() > f.size() && c.compare(0, f.size(), f) == 0 && c[f.size()] == '/') return true;
    return false;
}

bool isOwnName(const std::string& file) {
    OwnName own;
    return file == kCommitLock || parseOwn(file, own);
}

void dropOwnTags() {
    for (auto& [folder, tags] : runFiles().tags)
        for (const OwnTag& t : tags) {
            unlink(t.lockName.c_str());
            unregisterCleanup(t.lockName);
            ::close(t.fd);
        }
    runFiles().tags.clear();
    for (auto& [name, fd] : runFiles().endedRuns) ::close(fd);
    runFiles().endedRuns.clear();
}

// ---- Step folders ----

void addPrivateFolder(const std::string& folder) {
    std::lock_guard<std::mutex> g(runFiles().lock);
    runFiles().privateFolders.push_back(comparable(folder));
}

std::string workFolderOf(const std::string& output) {
    std::lock_guard<std::mutex> g(runFiles().lock);
    for (auto& o : runFiles().outputs)
        if (o->path == output) return o->direct ? tempFolder() : splitPath(o->target).first;
    struct stat st;
    if (stat(output.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return tempFolder();
    std::string target;
    followLinks(output, target);
    return splitPath(target).first;
}

namespace {

// The private folder of output's own files, made at first use.
std::string privateFolder(const std::string& output) {
    const std::string folder = workFolderOf(output);
    const std::string name = splitPath(output).second;
    RunFiles& st = runFiles();
    std::lock_guard<std::mutex> g(st.lock);
    auto it = st.stepFolders.find(output);
    if (it == st.stepFolders.end()) {
        if (st.sweepAtOnce) {  // during set-up, the sweep of the run's outputs clears them
            SweepReport report;
            sweepLeftovers(folder, name, true, report);
            warnSweep(output, report);
        }
        std::string made = makeOwn(folder, kStepsKind, name, true, [](const char* n) { return mkdir(n, 0700); });
        if (made.empty())
            throw InputError("Failed to create a folder for the step files of " + output + ": " + strerror(errno));
        it = st.stepFolders.emplace(output, made).first;
        st.privateFolders.push_back(comparable(made));
    }
    return it->second;
}

}  // namespace

// A name of output's private folder: the output's file name (its stem) and tail. Outputs of one name
// (the null device, which takes any number) share the folder: each name made for them is made
// once, with a number after the stem.
std::string privateFilePath(const std::string& output, const std::string& tail) {
    const std::string folder = privateFolder(output);
    std::string stem = privateStem(splitPath(output).second);
    RunFiles& st = runFiles();
    std::lock_guard<std::mutex> g(st.lock);
    auto shared = st.shared.find(output);
    if (shared != st.shared.end()) stem += "~" + std::to_string(++shared->second);
    return folder + "/" + stem + tail;
}

std::string stepFilePath(const std::string& output, int step) {
    return privateFilePath(output, "_" + std::to_string(step));
}

FILE* createStepFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "w");
    if (!f) {
        const int e = errno;
        ::close(fd);
        unlink(path.c_str());
        errno = e;
    }
    return f;
}

void removeStepFolders() {
    std::map<std::string, std::string> folders;
    {
        std::lock_guard<std::mutex> g(runFiles().lock);
        folders.swap(runFiles().stepFolders);
    }
    for (auto& [output, folder] : folders) {
        removeFolderWithFiles(folder);
        unregisterCleanup(folder);
    }
}

}  // namespace korva::inline base
