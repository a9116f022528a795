// The lock files that show a run's names live, and the helpers of lock files that the commit lock shares.
//
// Before a run makes a name in a folder it puts there the lock file ".tmp-<process id>-<six letters>-",
// naming the run and its kernel (the boot id), and holds it locked (flock) and open, never reopened, to
// its end: the lock is that open file's (on NFS too, whose client carries it to the server as a lock on the whole
// file, held there for the client). Its text reaches the file system (fsync)
// before the run makes a name of its letters. It appears whole: made without a name, locked, written, then
// linked; where the file system makes no unnamed file or no link (NFS, FUSE mounts) it is made at its
// name, then locked and written, so that for a moment it is empty and free to a machine whose locks do
// not meet this one's.
//
// flock is one for every process of a kernel, whatever container runs it: a free lock shows that its
// run, under this kernel, has ended; process ids are never asked (a container's pid 1 is pid 1 again
// after a restart). A lock is held when an exclusive lock cannot be taken, asked through a descriptor
// open for writing (NFS carries flock as a write lock on the whole file). A free lock file that is empty,
// or holds no text of a run of its letters, is an ended run's once it is older than any run takes to
// write it, by the file system's clock; younger, it is passed over as a live run's. Without flock (ENOSYS,
// ENOLCK, EOPNOTSUPP) a run says so once for the folder and goes on, its lock files naming the kernel
// "unlocked", which no run takes for an ended run's.
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <tuple>

#include "base/runstatus.h"
#include "output/outputfiles.h"
#include "output/runfiles.h"

namespace korva::inline output {

namespace {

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
}  // namespace

std::string randomLetters() {
    static std::mutex lock;
    static std::mt19937_64 rng(std::random_device{}() ^ (uint64_t(getpid()) << 32));
    std::lock_guard<std::mutex> g(lock);
    std::string s;
    for (int k = 0; k < 6; ++k) s += kLetterChars[rng() % (sizeof kLetterChars - 1)];
    return s;
}

// A folder as messages name it: absolute, links resolved.
std::string shownFolder(const std::string& folder) {
    char buf[PATH_MAX];
    return realpath(folder.c_str(), buf) ? buf : folder;
}

// Prints line, a warning about folder, unless it was printed for that folder already.
void warnOnce(const std::string& folder, const std::string& line) {
    static std::mutex lock;
    static std::set<std::tuple<dev_t, ino_t, std::string>> said;
    struct stat st;
    std::lock_guard<std::mutex> g(lock);
    if (stat(folder.c_str(), &st) == 0 && said.insert({st.st_dev, st.st_ino, line}).second)
        fprintf(stderr, "%s\n", line.c_str());
}

// Whether err is flock's answer on a file system that does not support it.
bool lockUnsupported(int err) { return err == ENOSYS || err == ENOLCK || err == EOPNOTSUPP; }

// A pause before the file system is asked again: growing from 10 ms to a second with the tries, as a client
// may keep a stale name for a minute (NFS: the file made by another client cannot be made here, EEXIST, nor
// opened, ENOENT), and a server may take seconds to come back.
void pauseBefore(int tries) {
    if (tries) usleep(useconds_t(std::min(1000000, 10000 << std::min(tries - 1, 7))));
}

// flock, again after a pause when a signal cuts it short (a file system may answer so for good): 0 or the
// error.
int askLock(int fd, int how) {
    for (int tries = 1; flock(fd, how) != 0; ++tries) {
        if (errno != EINTR) return errno;
        pauseBefore(tries);
    }
    return 0;
}

// askLock; the first time a folder's file system is found without flock, says once what follows from it.
int lockFd(int fd, int how, const std::string& folder) {
    const int err = askLock(fd, how);
    if (lockUnsupported(err))
        warnOnce(folder, "Warning: the file system of " + shownFolder(folder) + " does not support flock (" +
                             strerror(err) + "): runs writing there are not kept apart, and what a run killed "
                             "there leaves is named with the command that removes it, not removed");
    return err;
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

namespace {

// How long a run may take to write its lock file once the file is there (made at its name where the file
// system makes no file without one). A run on another machine whose locks do not meet this one's sees it
// free meanwhile, and before the text reaches the server, empty.
time_t g_lockWriteSeconds = 600;

// Whether the lock file found (free, and empty or holding no run's text) is older than any run takes to write
// it, by the file system's own clock (a server's, on a shared one, not this machine's): its change time against
// that of this run's own lock file in folder, written already or made now. The change time is
// what the file system sets as it changes a file; a client sets the modification time (an NFSv3 exclusive
// create holds the client's verifier there, years ago, until the client's next call).
bool olderThanAnyRunWrites(const struct stat& found, const std::string& folder) {
    std::vector<OwnTag>& tags = runFiles().tags[folder];
    if (tags.empty()) {
        OwnTag tag;
        if (!newTag(folder, tag)) return false;
        tags.push_back(tag);
    }
    struct stat own;
    if (fstat(tags.front().fd, &own) != 0) return false;
    const timespec &a = found.st_ctim, &b = own.st_ctim;
    const time_t apart = b.tv_sec - a.tv_sec;
    return apart > g_lockWriteSeconds || (apart == g_lockWriteSeconds && b.tv_nsec > a.tv_nsec);
}

}  // namespace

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
            state = fstat(fd, &st) == 0 && olderThanAnyRunWrites(st, folder) ? RunState::ended : RunState::live;
        else if (kernel != "unknown" && kernel != kUnlocked && kernelId() != "unknown")
            state = kernel == kernelId() ? RunState::ended : RunState::otherKernel;
    }
    if (state == RunState::ended) held = fd;
    else ::close(fd);
    return state;
}

bool oldLockFile(const std::string& folder, long pid, const std::string& letters) {
    struct stat st;
    return lstat(lockNameOf(folder, pid, letters).c_str(), &st) == 0 && olderThanAnyRunWrites(st, folder);
}

void dropOwnTags() {
    RunFiles& st = runFiles();
    // Whether one of names is of the letters of t in folder.
    auto named = [](const std::set<std::string>& names, const std::string& folder, const OwnTag& t) {
        for (const std::string& n : names) {
            OwnName own;
            if (splitPath(n).first == folder && parseOwn(splitPath(n).second, own) && own.pid == long(getpid()) &&
                own.letters == t.letters)
                return true;
        }
        return false;
    };
    for (auto& [folder, tags] : st.tags)
        for (const OwnTag& t : tags) {
            // A lock file goes with the names of its letters; one that names a file left stays, and one that names a
            // file not yet removed is left to the removal at exit, which removes it last, where that file went.
            if (!named(st.unremoved, folder, t)) {
                if (!named(st.left, folder, t)) unlink(t.lockName.c_str());
                unregisterCleanup(t.lockName);
            }
            ::close(t.fd);
        }
    st.tags.clear();
    st.left.clear();
    st.unremoved.clear();
    for (auto& [name, fd] : runFiles().endedRuns) ::close(fd);
    runFiles().endedRuns.clear();
}

void setLockWriteSeconds(time_t seconds) { g_lockWriteSeconds = seconds; }

}  // namespace korva::inline output