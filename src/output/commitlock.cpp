// The commit lock that keeps the commits of runs in one folder apart; its holders' claims are in claims.cpp.
//
// The commit lock ".tmp-commit-lock" of a folder is made once and locked in place. On a file system of
// this machine alone its holder removes it as it ends. On a shared one it stays: a run waiting on it
// through another client would be granted a lock on a removed file, or get a stale handle, and that
// client's cached names could still show it at its name. A stale handle, or the file gone, while it is
// asked for means: ask again.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/runstatus.h"
#include "output/claims.h"
#include "output/outputfiles.h"
#include "output/runfiles.h"

namespace korva::inline output {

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

// Whether err says that the file system did not answer: its server or brick is away, or its mount is being
// made again. Asked again after a pause, it may answer.
bool fileSystemAway(int err) {
    switch (err) {
        case EIO: case ENOTCONN: case ETIMEDOUT: case ECONNREFUSED: case ECONNRESET: case ECONNABORTED:
        case EHOSTDOWN: case EHOSTUNREACH: case ENETDOWN: case ENETUNREACH: case ENETRESET: case ESHUTDOWN:
        case ENOLINK: case EREMOTEIO: case EBADFD:
            return true;
        default:
            return false;
    }
}

namespace {

// Whether the file open on fd lies on NFS, which carries flock as a write lock: a descriptor open for reading
// only cannot take it.
bool nfs(int fd) {
    struct statfs s;
    return fstatfs(fd, &s) == 0 && uint32_t(s.f_type) == 0x6969;
}

// Lets whoever may change the folder (dir) lock the commit lock open on fd, when this user owns it (it
// holds nothing but a process id): read and write for the folder's group when the group may write the
// folder and the file is in that group (given it here when this user is a member; a colleague's primary
// group may be another, and on NFS a lock needs a descriptor open for writing), and for everyone when
// everyone may. A file that cannot take the folder's group on NFS is named once, with what a colleague needs.
void shareWithWriters(int fd, const struct stat& dir, const std::string& folder) {
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) return;
    mode_t mode = (st.st_mode & 07777) | S_IRUSR | S_IWUSR;
    if (dir.st_mode & S_IWGRP) {
        if (st.st_gid != dir.st_gid && fchown(fd, uid_t(-1), dir.st_gid) == 0) st.st_gid = dir.st_gid;
        if (st.st_gid == dir.st_gid)
            mode |= S_IRGRP | S_IWGRP;
        else if (nfs(fd))
            warnOnce(folder, "Warning: " + shownFolder(folder) + "/" + kCommitLock + " cannot take the group of its "
                             "folder, of which this user is not a member: on NFS a lock needs the file open for "
                             "writing, so the runs of other members of that group there cannot lock it, and fail; the "
                             "folder's setgid bit (chmod g+s) gives the files made there its group");
    }
    if (dir.st_mode & S_IWOTH) mode |= S_IROTH | S_IWOTH;
    if (mode != (st.st_mode & 07777)) fchmod(fd, mode);
}

// The folders whose commit lock this thread holds: taking one again would wait for itself.
thread_local std::vector<std::pair<dev_t, ino_t>> g_heldHere;

// Says once that a run waits for the holder of the commit lock of folder. The holder is not named: the claims there
// may end with those of runs whose locks do not meet this one's (another machine's, through sshfs or NFS mounted
// nolock), or the holder may have added none (a run putting back files it kept aside).
void sayWaiting(const std::string& folder, const std::string& shown) {
    fprintf(stderr, "Waiting for another run that is putting its outputs in place in %s (%s)\n",
            shownFolder(folder).c_str(), shown.c_str());
}

// How long a run waits for a file system that does not answer before it fails.
time_t g_fileSystemWaitSeconds = 300;

// Whether err, met by a run taking its lost lock again, is an answer to wait through: a holder, a file system that
// does not answer, a descriptor whose connection went, or a lock service that hiccups (it held the lock: its file
// system has flock).
bool retakeWaits(int err) {
    return err == EWOULDBLOCK || err == EBADF || fileSystemAway(err) || lockUnsupported(err);
}

// Takes the lock file of folder (dir), waiting for the run that holds it: 0 with held its descriptor, or the error. One
// found free (left by a run that ended, or by somebody) is taken over; one removed while it was asked for (a stale
// handle on a shared file system) is asked for again, made anew if need be. While the file system does not answer, it
// is asked again until it does, or the time is up (the error). A retake waits for the holder, the file system or its
// lock service, asking without waiting after each pause, for the time a run waits for a file system in all (the error,
// EWOULDBLOCK for a holder).
int lockFolder(const std::string& folder, const struct stat& dir, const std::string& shown, CommitLock& held) {
    const std::string name = folder + "/" + kCommitLock;
    struct stat st;
    bool said = false;
    FileSystemWait away{folder};
    clock_gettime(CLOCK_MONOTONIC, &held.since);
    for (int tries = 0;; ++tries) {
        pauseBefore(tries);
        // From making the file to its lock granted and the file registered for removal, a signal waits: a lock file
        // this run made is then never left behind by a signal. The hold ends before a wait for another run.
        struct Hold {
            bool on = true;
            Hold() { holdSignals(); }
            void end() {
                if (on) releaseSignals();
                on = false;
            }
            ~Hold() { end(); }
        } hold;
        lockStep();
        int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, fileMode());
        const bool made = fd >= 0;
        if (!made) {
            int err = errno;
            // Of two sshfs clients making the file at once, the one that loses is told EPERM, not EEXIST: where the
            // file is there now, the other made it.
            struct stat there;
            if (err == EPERM && lstat(name.c_str(), &there) == 0) err = EEXIST;
            if (err == EEXIST) {
                fd = openLockFile(name);
                err = fd < 0 ? errno : 0;
                if (removedFile(err)) continue;  // removed since it was found: made anew
            }
            if (err && away.goesOn(err, kCommitLock)) continue;
            if (err) return err;  // the folder gone, no right to write it
        }
        shareWithWriters(fd, dir, folder);
        lockStep();
        int err = fstat(fd, &st) != 0 ? errno : !S_ISREG(st.st_mode) ? EEXIST
                  : held.retake ? askLock(fd, LOCK_EX | LOCK_NB) : lockFd(fd, LOCK_EX | LOCK_NB, folder);
        if (err == EWOULDBLOCK) {
            hold.end();  // the holder opened the file, and lets go of it as it ends
            away.goesOn(err, kCommitLock);  // an answer: an outage as the holder lets go is waited for in full
            if (!said && !shown.empty()) sayWaiting(folder, shown);
            said = true;
            if (!held.retake) err = lockFd(fd, LOCK_EX, folder);
        }
        if (held.retake && retakeWaits(err)) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            ::close(fd);
            if (now.tv_sec - held.since.tv_sec < g_fileSystemWaitSeconds) continue;
            return err;
        }
        // Open for reading only, as this user may not write it: NFS locks no such descriptor (EBADF).
        if (err == EBADF && (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) err = EACCES;
        if (removedFile(err) || (!err && !isAt(fd, name)) || away.goesOn(err, kCommitLock)) {
            ::close(fd);
            continue;
        }
        if (err) {
            if (made && fstat(fd, &st) == 0 && st.st_size == 0 && isAt(fd, name)) unlink(name.c_str());
            ::close(fd);
            return err;
        }
        // A lock file of this machine alone goes as the run lets go of it (HeldLocks), also where a signal ends the
        // run before its commit holds signals. Its claims are read and its own added by the caller (addClaim).
        if (localFileSystem(fd)) registerCleanup(name);
        lockStep();
        held.fd = fd;
        return 0;
    }
}

// Whether this run still holds the commit lock, asked of the file system again: empty when it does, else why not,
// for the message, and loss says how. The lock is taken once more without waiting (a client asks its server: after a
// restart of a GlusterFS brick or an NFS server that dropped every lock it is granted again, or refused while another
// run holds it), the file at the name must be the one locked, and no claim made there since may stop it
// (claimsSince: where locks do not meet runs hold the lock at once, and after a lost lock another run may have held
// it). A file system that does not answer, or a lock service that hiccups (ENOLCK, ENOSYS, EOPNOTSUPP on a lock it
// granted), is asked again, on the same descriptor, until the wait for the file system is over. Only a descriptor
// gone (EBADF, EBADFD: its connection gone with a restarted brick) is replaced by the file opened again, whose lock
// this run's own descriptor may still hold: a refusal there is asked again too.
std::string stillHeld(CommitLock& l, LockLoss& loss) {
    const std::string name = l.shown + "/" + kCommitLock;
    FileSystemWait away{l.folder};
    for (int tries = 0;; ++tries) {
        pauseBefore(tries);
        int err = askLock(l.fd, LOCK_EX | LOCK_NB);
        bool again = fileSystemAway(err) || lockUnsupported(err);
        if (err == EBADF || err == EBADFD) {
            int fd = openLockFile(l.name);
            const int reopened = fd < 0 ? errno : askLock(fd, LOCK_EX | LOCK_NB);
            if (!reopened) std::swap(fd, l.fd);
            if (fd >= 0) ::close(fd);
            if (!reopened) err = 0;
            again = reopened && (reopened == EWOULDBLOCK || fileSystemAway(reopened) || lockUnsupported(reopened));
        }
        if (again) {
            if (away.waits(err, kCommitLock)) continue;
            loss = LockLoss::noAnswer;
            return "could not ask whether it still holds the lock " + name + ", as its file system did not answer (" +
                   strerror(err) + ")";
        }
        if (err || !isAt(l.fd, l.name)) {
            loss = LockLoss::lost;
            return "lost the lock " + name + " (removed, or freed by a restart of its file server), so another run "
                   "may have written them";
        }
        if (l.found.empty()) return std::string();  // no claims read: a lock taken again, or claims unreadable
        std::string why = claimsSince(l, away);
        if (fileSystemAway(l.readError)) {  // not after the wait for its file system
            loss = LockLoss::noAnswer;
            return "could not ask whether it still holds the lock " + name + ", as its file system did not answer (" +
                   strerror(l.readError) + ")";
        }
        if (!why.empty()) loss = l.theirs ? LockLoss::claimed : LockLoss::unaccounted;
        return why;
    }
}

// Commit locks held, let go as the object goes. On a file system of this machine alone the lock file
// goes first (a run waiting on it finds it gone and makes it anew); on a shared one it stays in place for
// good, so that every run locks the one file whatever its client has cached.
struct HeldLocks {
    std::vector<CommitLock> locks;
    ~HeldLocks() {
        for (auto it = locks.rbegin(); it != locks.rend(); ++it) {
            if (localFileSystem(it->fd)) unregisterCleanup(it->name);
            if (localFileSystem(it->fd) && isAt(it->fd, it->name)) unlink(it->name.c_str());
            ::close(it->fd);
            if (it->direct >= 0) ::close(it->direct);
            g_heldHere.erase(std::find(g_heldHere.begin(), g_heldHere.end(), it->id));
        }
    }
};

}  // namespace

bool FileSystemWait::goesOn(int err, const char* what) {
    if (fileSystemAway(err)) return waits(err, what);
    waiting = false;
    return false;
}

bool FileSystemWait::waits(int err, const char* what) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (!said)
        fprintf(stderr, "Waiting for the file system of %s to answer (%s: %s)\n", shownFolder(folder).c_str(), what,
                strerror(err));
    said = true;
    if (!waiting) since = now;
    waiting = true;
    return now.tv_sec - since.tv_sec < g_fileSystemWaitSeconds;
}

std::string lostCommitLock(const std::shared_ptr<void>& held, LockLoss* loss, FolderNames* claimed,
                           const std::string& folder) {
    LockLoss how = LockLoss::none;
    struct stat st;
    const bool one = !folder.empty() && stat(folder.c_str(), &st) == 0;
    for (CommitLock& l : static_cast<HeldLocks*>(held.get())->locks)
        if (one && l.id != std::make_pair(st.st_dev, st.st_ino)) {
        } else if (std::string why = stillHeld(l, how); !why.empty()) {
            if (loss) *loss = how;
            for (const std::string& n : l.claimed)
                if (claimed) claimed->add(l.id, n);
            return why;
        }
    return std::string();
}

std::string claimedSince(const std::shared_ptr<void>& held, FolderNames& claimed, LockLoss* loss) {
    for (CommitLock& l : static_cast<HeldLocks*>(held.get())->locks)
        if (!l.found.empty()) {
            FileSystemWait away{l.folder};
            if (std::string why = claimsSince(l, away); !why.empty()) {
                for (const std::string& n : l.claimed) claimed.add(l.id, n);
                const bool unanswered = fileSystemAway(l.readError);
                if (loss)
                    *loss = unanswered ? LockLoss::noAnswer : l.theirs ? LockLoss::claimed : LockLoss::unaccounted;
                if (unanswered)
                    why = "could not look at the claims in the lock " + l.shown + "/" + kCommitLock + " once more "
                          "after its last change, as its file system did not answer (" + strerror(l.readError) + ")";
                return why;
            }
        }
    return std::string();
}

int askFileSystem(const std::string& folder, const char* what, const std::function<int()>& ask) {
    FileSystemWait away{folder};
    for (int tries = 0;; ++tries) {
        pauseBefore(tries);
        const int err = ask();
        if (!away.goesOn(err, what)) return err;
    }
}

// Exclusive locks on the folders a commit changes, taken in one order (device and inode) so that two runs
// committing into the same folders wait for each other instead of deadlocking: the outputs of one name
// then come from one run, its data with its own index.
std::shared_ptr<void> holdCommitLocks(const std::map<std::string, std::set<std::string>>& folders,
                                      const std::string& shown, std::string& why, bool retake) {
    // A folder this process cannot change needs no lock: a change there fails on its own.
    auto unchangeable = [](int err) { return err == EACCES || err == EPERM || err == EROFS || err == ENOENT ||
                                             err == ENOTDIR; };
    auto refused = [&](const std::string& folder, int err) {
        why = "cannot lock " + shownFolder(folder) + "/" + kCommitLock + ", which keeps the runs putting their "
              "outputs in place there apart: " + (err == EWOULDBLOCK ? "another run held it for longer than a run "
              "waits to take it again (" + std::to_string(g_fileSystemWaitSeconds) + " s)" : strerror(err));
        return nullptr;
    };
    // A name, the identity and the names changed of each folder, in that order (one folder may be named twice).
    std::map<std::pair<dev_t, ino_t>, std::pair<std::string, struct stat>> order;
    std::map<std::pair<dev_t, ino_t>, std::set<std::string>> changed;
    for (const auto& folder : folders) {
        const std::string& f = folder.first;
        struct stat st;
        const int err = askFileSystem(f, "stat", [&] { return stat(f.c_str(), &st) != 0 ? errno : 0; });
        if (err && !unchangeable(err)) return refused(f, err);
        if (err) continue;
        const auto id = std::make_pair(st.st_dev, st.st_ino);
        order.emplace(id, std::make_pair(f, st));
        for (const std::string& n : folder.second) changed[id].insert(n);
    }
    auto held = std::make_shared<HeldLocks>();
    for (const auto& [id, named] : order) {
        const auto& [folder, dir] = named;
        if (std::find(g_heldHere.begin(), g_heldHere.end(), id) != g_heldHere.end()) continue;
        CommitLock lock;
        lock.folder = folder;
        lock.shown = shownFolder(folder);
        lock.name = folder + "/" + kCommitLock;
        lock.id = id;
        lock.names = changed[id];
        lock.retake = retake;
        const int err = lockFolder(folder, dir, shown, lock);
        if (!err) {
            held->locks.push_back(lock);
            g_heldHere.push_back(id);
            // The claims there are read, and this run's added where it can be, before anything is changed there (not
            // by a run that takes its lost lock again, which adds none); they are waited for as the lock is, without
            // holding signals. Unread, no change may be made there.
            if (retake) continue;
            if (const std::string unread = addClaim(held->locks.back()); !unread.empty()) {
                why = "cannot read the claims in " + lock.shown + "/" + kCommitLock + ", which keep the runs putting "
                      "their outputs in place there apart: " + unread;
                return nullptr;
            }
            continue;
        }
        // A file system without flock holds no lock, and was named already. On one that carries flock no run
        // goes on without the lock, nor puts back without it a lock it lost.
        if ((lockUnsupported(err) && !retake) || (access(folder.c_str(), W_OK | X_OK) != 0 && unchangeable(errno)))
            continue;
        return refused(folder, err);
    }
    return held;
}

void setFileSystemWaitSeconds(time_t seconds) { g_fileSystemWaitSeconds = seconds; }

}  // namespace korva::inline output
