// The run's files: inputs and outputs registered at set-up, pending outputs renamed into place, private step folders.
#include "base/outputfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "base/outputname.h"
#include "base/runstatus.h"

namespace korva::inline base {

const char* const kIndexSuffixes[5] = {".bai", ".crai", ".csi", ".tbi", ".idx"};

namespace {

struct InputFile {
    dev_t dev;
    ino_t ino;
    std::string name, what;
};

struct OutputFile {
    std::string path, what;
    int owner = 0;         // the algo that registered it (0: none, or the run's end)
    bool direct = false;   // a device, pipe or descriptor name, written as it is
    int stream = -1;       // the descriptor of this process it names, written through a copy of it
    bool indexed = false;  // written with index files beside it
    int error = 0;         // why it cannot be written (a loop of links, a folder), 0 if it can
    std::string target;    // the file written: path, or where the links at path lead
    // The names it takes, as the user would write them and in a comparable form (the folder
    // made absolute, links followed): the data, then the index names of an indexed output.
    std::vector<std::pair<std::string, std::string>> names;
    std::string reserved;  // the pending file made at set-up, until it is handed out
};

std::mutex g_lock;
std::vector<InputFile> g_inputs;
std::vector<std::unique_ptr<OutputFile>> g_outputs;
std::string g_owner;  // the algo being made (empty: none)
int g_ownerId = 0;    // its number, one per algo made
std::map<std::string, OutputFile*> g_pending;       // pending name -> its output
std::set<std::string> g_made;                       // pending names this run made and still owns
std::set<std::string> g_direct;                     // outputs written directly (devices, pipes)
std::map<std::string, int> g_streams;               // those naming a descriptor of this process: its number
std::map<std::string, int> g_locks;                 // the run's own files and folders -> the lock held on each
std::set<std::string> g_swept;                      // folder + name whose leftovers were looked for
std::map<std::string, std::string> g_stepFolders;  // output -> its private folder
std::vector<std::string> g_privateFolders;         // the run's own folders, in comparable form

// An output complete with its index files, to be renamed into place.
struct Commit {
    std::string pending, path;
    // From -> onto: the data, then each index file written (beside the file the data replaces).
    std::vector<std::pair<std::string, std::string>> moves;
    // Earlier index files of the name that get no new one: they go with the commit.
    std::vector<std::string> removals;
};
bool g_holdCommits = false;           // commits wait for commitRunOutputs
std::vector<Commit> g_completed;      // outputs complete, waiting for it
std::set<std::string> g_completedNames;  // their pending names
int (*g_commitHook)(int) = nullptr;

std::pair<std::string, std::string> splitPath(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

mode_t fileMode() {
    static const mode_t mode = [] {
        mode_t m = umask(022);
        umask(m);
        return mode_t(0666 & ~m);
    }();
    return mode;
}

bool isNullDevice(const struct stat& st) { return S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3); }

// Where the links at path lead: path itself when it is no link (or does not exist), else the
// name the last link names (which may not exist yet). False on a loop of links.
bool followLinks(const std::string& path, std::string& out) {
    std::string p = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            out = p;
            return true;
        }
        char buf[PATH_MAX];
        ssize_t n = readlink(p.c_str(), buf, sizeof buf - 1);
        if (n <= 0) {
            out = p;
            return true;
        }
        std::string next(buf, size_t(n));
        if (next[0] != '/') next = splitPath(p).first + "/" + next;
        p = next;
    }
    out = path;
    return false;
}

// A name two spellings of one file share: the folder made absolute with its links resolved.
std::string comparable(const std::string& path) {
    auto [folder, name] = splitPath(path);
    char buf[PATH_MAX];
    if (!realpath(folder.c_str(), buf)) return path;
    std::string f = buf;
    return f == "/" ? "/" + name : f + "/" + name;
}

// Whether path is one of the kernel's names of an open descriptor: /proc/<process>/fd/N, or a
// thread's, where /dev/stdout, /dev/stderr and /dev/fd/N lead.
bool isDescriptorName(const std::string& path) {
    const std::string c = comparable(path);
    if (c.compare(0, 6, "/proc/") != 0) return false;
    const size_t fd = c.rfind("/fd/");
    return fd != std::string::npos && fd > 6 && c.find('/', fd + 4) == std::string::npos;
}

// The descriptor name met on the way from path along its links (path itself included), in
// comparable form; empty when there is none. Such a name is a stream, written as it is whatever
// it leads to (a shell's "> file" makes /dev/stdout lead to a regular file).
std::string descriptorOnTheWay(const std::string& path) {
    std::string p = path;
    for (int hops = 0; hops < 40; ++hops) {
        if (isDescriptorName(p)) return comparable(p);
        struct stat st;
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        char buf[PATH_MAX];
        ssize_t n = readlink(p.c_str(), buf, sizeof buf - 1);
        if (n <= 0) break;
        std::string next(buf, size_t(n));
        if (next[0] != '/') next = splitPath(p).first + "/" + next;
        p = next;
    }
    return std::string();
}

bool namesStream(const std::string& path) { return !descriptorOnTheWay(path).empty(); }

// The descriptor of this process that path names, directly or through links (/dev/stdout,
// /proc/self/fd/N, a thread's /proc/<id>/task/<id>/fd/N); -1 when it names another process's.
int streamDescriptor(const std::string& path) {
    // "/proc/<process>/fd/N" or "/proc/<process>/task/<thread>/fd/N".
    const std::string c = descriptorOnTheWay(path);
    const std::string own = "/proc/" + std::to_string(getpid()) + "/";
    if (c.compare(0, own.size(), own) != 0) return -1;
    const std::string rest = c.substr(own.size());
    if (rest.compare(0, 3, "fd/") != 0 && rest.compare(0, 5, "task/") != 0) return -1;
    const std::string number = c.substr(c.rfind('/') + 1);
    if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos) return -1;
    return atoi(number.c_str());
}

std::string tempFolder() {
    const char* t = getenv("TMPDIR");
    return t && *t ? t : "/tmp";
}

// Whether a file at path (links followed) exists and is the same file as an input; the input then.
const InputFile* inputAt(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || isNullDevice(st)) return nullptr;
    for (const InputFile& in : g_inputs)
        if (in.dev == st.st_dev && in.ino == st.st_ino) return &in;
    return nullptr;
}

[[noreturn]] void refuseAsInput(const OutputFile& out, const std::string& shown, const InputFile& in) {
    throw InputError(out.what + ": output file is also an input: " + shown + " (" + in.what + " " + in.name + ")");
}

constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
const std::string kPendingKind = ".tmp-";   // pending files (and the earlier files a commit keeps aside)
const std::string kStepsKind = ".steps-";   // private folders of step files

// The output's file name as the run's own names beside it end ("<kind><process id>-<six
// letters>-<tail>"): all of it, or its last bytes when the whole would pass the longest file
// name with the longest process number (7 digits) and, after it, an index suffix (".crai") and
// the ".XXXXXX" of a file compressed in place, so that the ending, which may choose the
// format, stays whatever the output's length.
std::string ownTail(const std::string& kind, const std::string& name) {
    const size_t room = NAME_MAX - kind.size() - 7 - 6 - 2 - 12;
    return name.size() <= room ? name : name.substr(name.size() - room);
}

// A file or folder of the run's own in folder, named after the output file name `name`: its
// kind, this process's id, six random letters or digits and the name (see ownTail). make
// creates it, failing with EEXIST when the name is taken, and gives a descriptor of it (or -1);
// a lock is held on that descriptor while the run lasts, so that a later run can tell, by the
// id and the lock, whether the process that made it is gone. The name is registered for removal
// before it is made: a signal between the two can then leave nothing behind. Called under g_lock.
std::string createOwn(const std::string& folder, const std::string& kind, const std::string& name, bool isFolder,
                      const std::function<int(const char*, int&)>& make) {
    static std::mutex lock;
    static std::mt19937_64 rng(std::random_device{}() ^ (uint64_t(getpid()) << 32));
    const std::string prefix = folder + "/" + kind + std::to_string(getpid()) + "-";
    const std::string suffix = "-" + ownTail(kind, name);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string made = prefix;
        {
            std::lock_guard<std::mutex> g(lock);
            for (int k = 0; k < 6; ++k) made += kChars[rng() % (sizeof kChars - 1)];
        }
        made += suffix;
        registerCleanup(made, isFolder);
        int fd = -1;
        if (make(made.c_str(), fd) == 0) {
            if (fd >= 0) {
                flock(fd, LOCK_EX | LOCK_NB);
                g_locks[made] = fd;
            }
            return made;
        }
        int err = errno;
        unregisterCleanup(made);
        if (err != EEXIST) {
            errno = err;
            return std::string();
        }
    }
    errno = EEXIST;
    return std::string();
}

// Lets go of the lock on one of the run's own names (renamed into place or removed). Called under g_lock.
void dropLock(const std::string& name) {
    auto it = g_locks.find(name);
    if (it == g_locks.end()) return;
    ::close(it->second);
    g_locks.erase(it);
}

// A new empty file beside target, created exclusively (never through a link) and locked (see
// createOwn); it and its index names go when the process ends early. Empty with errno set when
// none can be made. Called under g_lock.
std::string makePending(const std::string& target) {
    auto [folder, name] = splitPath(target);
    const mode_t mode = fileMode();
    std::string pending = createOwn(folder, kPendingKind, name, false, [&](const char* n, int& fd) {
        fd = ::open(n, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        return fd < 0 ? -1 : 0;
    });
    if (pending.empty()) return pending;
    for (const char* s : kIndexSuffixes) registerCleanup(pending + s);
    g_made.insert(pending);
    return pending;
}

// Whether the process that made the run's own name `path` (a pending file, an earlier file kept
// aside by a commit, a step folder) with process id pid is gone: no process of that id is
// running here, and nobody holds the lock its maker took on it (a run in another process
// namespace sharing the folder holds it). A name that is no longer there is decided by the id.
bool makerGone(const std::string& path, long pid, bool isFolder) {
    if (pid <= 0 || pid == long(getpid())) return false;
    if (kill(pid_t(pid), 0) == 0 || errno != ESRCH) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (isFolder ? O_DIRECTORY : 0));
    if (fd < 0) return errno == ENOENT;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// Removes, from folder, what runs writing an output of file name `name` left behind when they
// ended before their clean-up (a crash, SIGKILL): names of the given kind made for that name by a
// process that is gone (see makerGone), with a pending file's index files. Nothing else is touched: not a
// live run's files, not a name of any other form. Adds the names removed to removed. Called under g_lock.
void sweepLeftovers(const std::string& folder, const std::string& kind, const std::string& name,
                    std::vector<std::string>& removed) {
    const std::string tail = ownTail(kind, name);
    if (!g_swept.insert(kind + "\n" + folder + "/" + tail).second) return;
    DIR* d = opendir(folder.c_str());
    if (!d) return;
    const bool isFolder = kind == kStepsKind;
    std::vector<std::string> found;
    while (dirent* e = readdir(d)) found.emplace_back(e->d_name);
    closedir(d);
    std::sort(found.begin(), found.end());
    for (const std::string& entry : found) {
        // "<kind><digits>-<six letters or digits>-<tail>", a pending file's with an index suffix.
        if (entry.compare(0, kind.size(), kind) != 0) continue;
        size_t at = kind.size();
        long pid = 0;
        while (at < entry.size() && at < kind.size() + 7 && isdigit((unsigned char)entry[at]))
            pid = pid * 10 + (entry[at++] - '0');
        if (at == kind.size() || at + 8 > entry.size() || entry[at] != '-' || entry[at + 7] != '-') continue;
        bool letters = true;
        for (size_t k = at + 1; k < at + 7; ++k) letters &= strchr(kChars, entry[k]) != nullptr && entry[k] != 0;
        if (!letters) continue;
        const std::string rest = entry.substr(at + 8);
        const std::string stem = entry.substr(0, at + 8) + tail;
        bool ours = rest == tail;
        for (const char* s : kIndexSuffixes) ours |= !isFolder && rest == tail + s;
        if (!ours || !makerGone(folder + "/" + stem, pid, isFolder)) continue;
        const std::string path = folder + "/" + entry;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (isFolder && S_ISDIR(st.st_mode)) {
            removeFolderWithFiles(path);
            if (lstat(path.c_str(), &st) != 0) removed.push_back(path);
        } else if (!isFolder && S_ISREG(st.st_mode) && unlink(path.c_str()) == 0) {
            removed.push_back(path);
        }
    }
}

// Names in one warning what sweepLeftovers removed for output.
void warnLeftovers(const std::string& output, const std::vector<std::string>& removed) {
    if (removed.empty()) return;
    std::string list;
    for (const std::string& r : removed) list += (list.empty() ? "" : ", ") + r;
    fprintf(stderr, "Warning: removed what earlier runs writing %s left behind when they ended early: %s\n",
            output.c_str(), list.c_str());
}

// Forgets a pending file and removes it with its index files. Called under g_lock.
void removePending(const std::string& pending) {
    if (!g_made.erase(pending)) return;  // not this run's file
    g_pending.erase(pending);
    unlink(pending.c_str());
    dropLock(pending);
    unregisterCleanup(pending);
    for (const char* s : kIndexSuffixes) {
        std::string p = pending + s;
        unlink(p.c_str());
        unregisterCleanup(p);
    }
}

// Registers an output (see addRunOutput); its pending file is made when reserve is set and it
// is no device or pipe. Returns the record; errno is set (and reserved empty) when the pending
// file cannot be made. Called under g_lock.
OutputFile* registerOutput(const std::string& path, const std::string& what, bool indexed, bool reserve, int& err) {
    err = 0;
    refuseDashOutput(path, what);
    for (auto& o : g_outputs)
        if (o->path == path && o->what == what && o->owner == g_ownerId) return o.get();
    auto out = std::make_unique<OutputFile>();
    out->path = path;
    out->what = what;
    out->owner = g_ownerId;
    // A stream (a name of an open descriptor, such as /dev/stdout) is written as it is, whatever
    // it leads to, and so is a device or pipe; only a regular file or a new one is looked for
    // along the links.
    struct stat st;
    const bool stream = namesStream(path);
    const bool exists = stat(path.c_str(), &st) == 0;
    if (!exists && errno == ELOOP) err = ELOOP;
    if (!stream && exists && S_ISDIR(st.st_mode)) err = EISDIR;
    out->direct = stream || (exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode));
    out->indexed = indexed && !out->direct;
    if (out->direct) out->target = path;
    else if (!followLinks(path, out->target)) err = ELOOP;
    out->error = err;
    out->names.emplace_back(path, comparable(out->target));
    if (out->indexed) {
        // The index files go beside the file written; the names beside a link to it are taken
        // too, as an earlier index there goes with the commit.
        for (const std::string& base : {out->target, path}) {
            for (const char* s : kIndexSuffixes) {
                std::string t;
                followLinks(base + s, t);
                std::pair<std::string, std::string> name(base + s, comparable(t));
                bool known = false;
                for (auto& n : out->names) known |= n.second == name.second;
                if (!known) out->names.push_back(std::move(name));
            }
        }
    }
    for (auto& [shown, name] : out->names)
        if (const InputFile* in = inputAt(name)) refuseAsInput(*out, shown, *in);
    // Not even the null device: the outputs' private folders are named after them.
    for (auto& other : g_outputs)
        for (auto& [shown, name] : out->names)
            for (auto& taken : other->names)
                if (taken.second == name)
                    throw InputError(what + ": output file is also an output of " + other->what + ": " + shown);
    if (out->direct) g_direct.insert(path);
    if (stream && (out->stream = streamDescriptor(path)) >= 0) g_streams[path] = out->stream;
    if (!err) {
        // What earlier runs writing this name left when they ended early (their pending files,
        // their step folders) goes now.
        std::vector<std::string> removed;
        if (!out->direct) sweepLeftovers(splitPath(out->target).first, kPendingKind, splitPath(out->target).second, removed);
        sweepLeftovers(out->direct ? tempFolder() : splitPath(out->target).first, kStepsKind, splitPath(path).second,
                       removed);
        warnLeftovers(path, removed);
    }
    if (reserve && !out->direct && !err) {
        out->reserved = makePending(out->target);
        if (out->reserved.empty()) err = errno;
    }
    g_outputs.push_back(std::move(out));
    return g_outputs.back().get();
}

// createPendingOutput's work: an empty name with errno set when no file can be made.
std::string makePendingOutput(const std::string& path) {
    std::lock_guard<std::mutex> g(g_lock);
    OutputFile* out = nullptr;
    // While algos are created, an output is an earlier registration of the same algo; later,
    // any registration of the name.
    for (auto& o : g_outputs)
        if (o->path == path && (g_owner.empty() || o->owner == g_ownerId)) out = o.get();
    if (!out) {
        int err = 0;
        out = registerOutput(path, g_owner.empty() ? "Output" : g_owner, true, false, err);
        if (err) {  // a loop of links, or a folder
            errno = err;
            return std::string();
        }
    }
    if (out->direct) return path;
    if (out->error) {
        errno = out->error;
        return std::string();
    }
    std::string pending;
    pending.swap(out->reserved);
    if (pending.empty()) {
        struct stat st;
        if (stat(out->target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return pending;
        }
        pending = makePending(out->target);
        if (pending.empty()) return pending;
    }
    g_pending[pending] = out;
    return pending;
}

// Makes what path holds durable (fsync), so that a power loss after the rename cannot leave the
// name with less than the run wrote. A file system that cannot sync is taken as it is. False
// with errno set on failure.
bool syncFile(const std::string& path, bool folder = false) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : O_NOFOLLOW));
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
    const int err = errno;
    ::close(fd);
    errno = err;
    return ok;
}

// A copy of from made beside to (an index named through a link into another folder, maybe on
// another file system, where no rename reaches), synced when durable. Its name, or empty with
// errno set (nothing left then). Called under g_lock.
std::string copyBeside(const std::string& from, const std::string& to, bool durable) {
    std::string copy = makePending(to);
    if (copy.empty()) return copy;
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(copy.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    bool ok = in >= 0 && out >= 0;
    char buf[65536];
    while (ok) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t done = 0; ok && done < n;) {
            ssize_t w = write(out, buf + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            ok = w > 0;
            done += w > 0 ? w : 0;
        }
    }
    if (ok && durable && fsync(out) != 0 && errno != EINVAL && errno != EROFS) ok = false;
    int err = errno;
    if (in >= 0) ::close(in);
    if (out >= 0 && ::close(out) != 0 && ok) ok = false, err = errno;
    if (!ok) {
        removePending(copy);
        errno = err;
        return std::string();
    }
    return copy;
}

// Whether target lies in one of the run's own folders (step folders and the like): a file there
// is the run's intermediate file, read later in the run, and is renamed into place at once.
bool isPrivate(const std::string& target) {
    const std::string c = comparable(target);
    for (const std::string& f : g_privateFolders)
        if (c.size() > f.size() && c.compare(0, f.size(), f) == 0 && c[f.size()] == '/') return true;
    return false;
}

bool isRegularFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// What committing pending as the output path does. The data goes onto the file path leads to,
// each index file written beside pending onto the same name beside it (followed the same way);
// for an indexed output, every other index name beside that file and beside path (a link) that
// holds a file is an earlier index that goes. Called under g_lock.
Commit planCommit(const std::string& pending, const std::string& path, const OutputFile* out) {
    Commit c;
    c.pending = pending;
    c.path = path;
    std::string target;
    if (out) target = out->target;
    else followLinks(path, target);
    bool indexed = out && out->indexed;
    c.moves.emplace_back(pending, target);
    for (const char* s : kIndexSuffixes) {
        struct stat st;
        if (lstat((pending + s).c_str(), &st) != 0) continue;
        std::string to;
        followLinks(target + s, to);
        c.moves.emplace_back(pending + s, to);
        indexed = true;
    }
    if (!indexed) return c;
    std::vector<std::string> bases{target};
    if (path != target) bases.push_back(path);
    for (const std::string& base : bases) {
        for (const char* s : kIndexSuffixes) {
            const std::string name = base + s;
            std::string to;
            followLinks(name, to);
            bool replaced = false;
            for (auto& m : c.moves) replaced |= comparable(m.second) == comparable(to);
            bool known = false;
            for (const std::string& r : c.removals) known |= r == name;
            if (!replaced && !known && isRegularFile(name)) c.removals.push_back(name);
        }
    }
    return c;
}

// 0 when the name can be replaced or removed by this process, else why not: its folder cannot
// be written, or it is somebody else's file in a folder of somebody else's that only owners
// may change (the sticky bit of /tmp).
int nameChangeError(const std::string& name) {
    const std::string folder = splitPath(name).first;
    if (access(folder.c_str(), W_OK | X_OK) != 0) return errno;
    struct stat dir, file;
    const uid_t me = geteuid();
    if (me != 0 && stat(folder.c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX) && dir.st_uid != me &&
        lstat(name.c_str(), &file) == 0 && file.st_uid != me)
        return EPERM;
    return 0;
}

// Why c cannot be carried out (empty when it can): a name taken by something that is no regular
// file, a name that cannot be replaced or removed. Found before any rename.
std::string checkCommit(const Commit& c) {
    for (size_t k = 0; k < c.moves.size(); ++k) {
        const std::string& to = c.moves[k].second;
        const std::string what = k ? "Failed to create index file " : "Failed to write output file ";
        struct stat st;
        // Only a regular file is ever replaced: never a folder, device or pipe.
        if (lstat(to.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
            return what + to + ": " + strerror(S_ISDIR(st.st_mode) ? EISDIR : EEXIST);
        if (splitPath(to).second.size() > NAME_MAX) return what + to + ": " + strerror(ENAMETOOLONG);
        if (int err = nameChangeError(to)) return what + to + ": " + strerror(err);
    }
    for (const std::string& name : c.removals)
        if (int err = nameChangeError(name))
            return "Failed to remove the earlier index file " + name + ": " + strerror(err);
    return std::string();
}

// One change of the commit's stretch: a name given the file from, or an earlier index that goes.
struct Change {
    std::string name;
    std::string from;  // empty: the file at name goes
    std::string kept;  // a second name of the file that was at name, to put it back (empty: none)
    const char* what;  // the message's beginning when it fails
    bool done = false;
};

// A second name, beside it, of what name holds now (a link stays a link), so that a commit that
// fails part-way can put it back: named as a pending file of this process (a run that finds it
// after this one was killed removes it), never registered for removal at exit. Empty when name
// holds nothing or no second name can be made (a file system without hard links). Called under g_lock.
std::string keepAside(const std::string& name) {
    struct stat st;
    if (lstat(name.c_str(), &st) != 0) return std::string();
    auto [folder, file] = splitPath(name);
    std::string kept = createOwn(folder, kPendingKind, file, false, [&](const char* n, int& fd) {
        fd = -1;
        return link(name.c_str(), n);
    });
    if (!kept.empty()) unregisterCleanup(kept);
    return kept;
}

// Puts back what the changes done so far replaced or removed, the last first: each earlier file
// under its name again, each name that held none without the new file. The names that could not
// be put back (no second name was made), for the message.
std::string putBack(std::vector<Change>& changes) {
    std::string lost;
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
        if (!it->done) continue;
        if (!it->kept.empty()) {
            if (rename(it->kept.c_str(), it->name.c_str()) != 0) lost += (lost.empty() ? "" : ", ") + it->name;
        } else if (!it->from.empty()) {
            unlink(it->name.c_str());  // the new file: no earlier one was there, or none could be kept
        }
    }
    return lost;
}

// Renames every output of commits into place with its index files and removes their earlier
// index files. First, before anything is changed: every pending file is checked to be there and
// synced (durable), and an index going into another folder is copied there. Then, in one
// stretch that terminating signals wait for: every commit is checked (when one cannot be carried
// out, none is); the earlier index files of every output go, then each output's data is renamed
// into place followed by its index files, so that a stretch cut short (SIGKILL, a power loss)
// leaves a data file without an index, never beside an index of other data. Each name is replaced
// by one rename over it, never removed first; what a change replaces or removes is kept under a
// second name until the end, so that a change that fails puts every earlier file back and no
// output is in place. The folders are synced after the renames (durable). Returns the error,
// empty on success. With hooked, the test hook is called before each change and after the end.
std::string runCommits(std::vector<Commit>& commits, bool hooked, bool durable) {
    int step = 0;
    int injected = 0;
    auto hook = [&] {
        if (hooked && g_commitHook) injected = g_commitHook(++step);
    };
    // The run's files go: the pending files with their index files, and copies made for the commit.
    auto fail = [&](const std::string& why) {
        std::lock_guard<std::mutex> g(g_lock);
        for (const Commit& c : commits) {
            for (auto& move : c.moves) removePending(move.first);
            removePending(c.pending);
        }
        return why;
    };
    auto what = [](size_t k) { return k ? "Failed to create index file " : "Failed to write output file "; };
    for (Commit& c : commits) {
        for (size_t k = 0; k < c.moves.size(); ++k) {
            auto& [from, to] = c.moves[k];
            struct stat st;
            if (lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                return fail(what(k) + to + ": its finished file " + from + " is gone");
            if (comparable(splitPath(from).first) != comparable(splitPath(to).first)) {
                std::string copy;
                {
                    std::lock_guard<std::mutex> g(g_lock);
                    copy = copyBeside(from, to, durable);
                }
                if (copy.empty()) return fail(what(k) + to + ": " + strerror(errno));
                unlink(from.c_str());
                unregisterCleanup(from);
                from = copy;
            } else if (durable && !syncFile(from)) {
                return fail(what(k) + to + ": " + strerror(errno));
            }
        }
    }
    SignalHold held;
    for (const Commit& c : commits) {
        std::string why = checkCommit(c);
        if (!why.empty()) return fail(why);
    }
    // The earlier index files first (those that go, and those the new ones replace), then the data
    // and index files of each output.
    std::vector<Change> changes;
    for (const Commit& c : commits) {
        for (const std::string& name : c.removals)
            changes.push_back(Change{name, "", "", "Failed to remove the earlier index file "});
        for (size_t k = 1; k < c.moves.size(); ++k) {
            struct stat st;
            if (lstat(c.moves[k].second.c_str(), &st) == 0)
                changes.push_back(Change{c.moves[k].second, "", "", "Failed to remove the earlier index file "});
        }
    }
    for (const Commit& c : commits)
        for (size_t k = 0; k < c.moves.size(); ++k)
            changes.push_back(Change{c.moves[k].second, c.moves[k].first, "", what(k)});
    std::string why;
    for (Change& ch : changes) {
        {
            std::lock_guard<std::mutex> g(g_lock);
            ch.kept = keepAside(ch.name);
        }
        hook();
        int err = injected;
        if (!err && ch.from.empty() && unlink(ch.name.c_str()) != 0 && errno != ENOENT) err = errno;
        if (!err && !ch.from.empty() && rename(ch.from.c_str(), ch.name.c_str()) != 0) err = errno;
        if (err) {
            why = ch.what + ch.name + ": " + strerror(err);
            break;
        }
        ch.done = true;
    }
    if (!why.empty()) {
        const std::string lost = putBack(changes);
        if (!lost.empty()) why += "; the earlier files could not be put back: " + lost;
        for (Change& ch : changes)
            if (!ch.kept.empty() && !ch.done) unlink(ch.kept.c_str());
        return fail(why);
    }
    std::set<std::string> folders;
    {
        std::lock_guard<std::mutex> g(g_lock);
        for (const Change& ch : changes) {
            if (!ch.kept.empty()) unlink(ch.kept.c_str());
            folders.insert(splitPath(ch.name).first);
            if (ch.from.empty()) continue;
            unregisterCleanup(ch.from);
            dropLock(ch.from);
            g_made.erase(ch.from);
        }
        for (const Commit& c : commits) {
            g_made.erase(c.pending);
            g_pending.erase(c.pending);
            for (const char* s : kIndexSuffixes) unregisterCleanup(c.pending + s);
        }
    }
    if (durable)
        for (const std::string& f : folders) syncFile(f, true);
    hook();
    return std::string();
}

}  // namespace

void addRunInput(const std::string& path, const std::string& what, bool indexes) {
    if (path.empty()) return;
    std::vector<std::string> names{path};
    if (indexes) {
        for (const char* s : kIndexSuffixes) names.push_back(path + s);
        if (path.size() > 4 && path.compare(path.size() - 4, 4, ".bam") == 0)
            names.push_back(path.substr(0, path.size() - 4) + ".bai");
    }
    std::lock_guard<std::mutex> g(g_lock);
    for (const std::string& name : names) {
        struct stat st;
        if (stat(name.c_str(), &st) != 0) continue;
        InputFile in{st.st_dev, st.st_ino, name, what};
        if (!isNullDevice(st)) {
            for (auto& out : g_outputs)
                for (auto& [shown, taken] : out->names) {
                    struct stat o;
                    if (stat(taken.c_str(), &o) == 0 && o.st_dev == st.st_dev && o.st_ino == st.st_ino)
                        refuseAsInput(*out, shown, in);
                }
        }
        g_inputs.push_back(std::move(in));
    }
}

bool addRunOutput(const std::string& path, const std::string& what, bool indexed) {
    std::lock_guard<std::mutex> g(g_lock);
    int err = 0;
    OutputFile* out = registerOutput(path, what, indexed, true, err);
    if (err) {
        errno = err;
        return false;
    }
    (void)out;
    return true;
}

void reserveRunOutput(const std::string& path, const std::string& what, bool indexed) {
    if (!addRunOutput(path, what, indexed))
        throw InputError("Failed to create output file " + path + ": " + strerror(errno));
}

void setRunFileOwner(const std::string& name) {
    std::lock_guard<std::mutex> g(g_lock);
    g_owner = name;
    // Two algos of one name are two owners: their outputs never share a registration.
    static int made = 0;
    g_ownerId = name.empty() ? 0 : ++made;
}

std::string createPendingOutput(const std::string& path) {
    std::string pending = makePendingOutput(path);
    if (pending.empty()) throw InputError("Failed to create output file " + path + ": " + strerror(errno));
    return pending;
}

FILE* openPendingOutput(const std::string& path, std::string& pending) {
    pending = makePendingOutput(path);
    if (pending.empty()) return nullptr;
    // O_TRUNC is left out: ext4 writes a truncated file back when it is closed, and the file is
    // new (a device or pipe has nothing to truncate; a stream is written where it stands).
    const int fd = openOutputDescriptor(pending, O_WRONLY);
    FILE* f = fd < 0 ? nullptr : fdopen(fd, "w");
    if (!f) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        discardOutput(pending);
        pending.clear();
        errno = err;
    }
    return f;
}

bool isDirectOutput(const std::string& name) {
    std::lock_guard<std::mutex> g(g_lock);
    return g_direct.count(name) != 0;
}

bool isStreamOutput(const std::string& name) {
    std::lock_guard<std::mutex> g(g_lock);
    return g_streams.count(name) != 0;
}

int openOutputDescriptor(const std::string& name, int flags, mode_t mode) {
    int stream = -1;
    {
        std::lock_guard<std::mutex> g(g_lock);
        auto it = g_streams.find(name);
        if (it != g_streams.end()) stream = it->second;
    }
    if (stream >= 0) return fcntl(stream, F_DUPFD_CLOEXEC, 3);
    return ::open(name.c_str(), flags | O_CLOEXEC, mode);
}

FILE* openOutputStream(const std::string& name, const char* mode) {
    if (!isStreamOutput(name)) return fopen(name.c_str(), mode);
    const int fd = openOutputDescriptor(name, O_WRONLY);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "w");
    if (!f) {
        const int err = errno;
        ::close(fd);
        errno = err;
    }
    return f;
}

void commitOutput(const std::string& pending, const std::string& path) {
    Commit c;
    bool hold = false, priv = false;
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (pending == path && g_direct.count(path)) return;
        if (g_completedNames.count(pending)) return;  // complete already
        OutputFile* out = nullptr;
        auto it = g_pending.find(pending);
        if (it != g_pending.end()) {
            out = it->second;
            g_pending.erase(it);
        }
        c = planCommit(pending, path, out);
        priv = isPrivate(c.moves.front().second);
        hold = g_holdCommits && !priv;
    }
    std::string why = checkCommit(c);
    if (!why.empty()) {
        discardOutput(pending);
        throw InputError(why);
    }
    if (hold) {
        std::lock_guard<std::mutex> g(g_lock);
        g_completedNames.insert(pending);
        g_completed.push_back(std::move(c));
        return;
    }
    std::vector<Commit> one{std::move(c)};
    // A file of the run's own folders is read later in the run, never kept: it is not synced.
    why = runCommits(one, false, !priv);
    if (!why.empty()) throw InputError(why);
}

void discardOutput(const std::string& pending) {
    if (pending.empty()) return;
    std::lock_guard<std::mutex> g(g_lock);
    if (g_completedNames.count(pending)) return;  // complete: it goes or stays with the run
    removePending(pending);  // never a device, nor any file this run did not make
}

void holdCommitsForRun() {
    std::lock_guard<std::mutex> g(g_lock);
    g_holdCommits = true;
}

void commitRunOutputs() {
    std::vector<Commit> all;
    {
        std::lock_guard<std::mutex> g(g_lock);
        all.swap(g_completed);
        g_completedNames.clear();
        g_holdCommits = false;
    }
    if (all.empty()) return;
    if (g_commitHook) g_commitHook(0);
    std::string why = runCommits(all, true, true);
    if (!why.empty()) throw InputError(why);
}

void discardRunOutputs() {
    std::lock_guard<std::mutex> g(g_lock);
    for (const Commit& c : g_completed) removePending(c.pending);
    g_completed.clear();
    g_completedNames.clear();
    g_holdCommits = false;
}

void addPrivateFolder(const std::string& folder) {
    std::lock_guard<std::mutex> g(g_lock);
    g_privateFolders.push_back(comparable(folder));
}

void setCommitStepHook(int (*hook)(int step)) { g_commitHook = hook; }

std::string workFolderOf(const std::string& output) {
    std::lock_guard<std::mutex> g(g_lock);
    for (auto& o : g_outputs)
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
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_stepFolders.find(output);
    if (it == g_stepFolders.end()) {
        std::vector<std::string> removed;
        sweepLeftovers(folder, kStepsKind, name, removed);
        warnLeftovers(output, removed);
        std::string made = createOwn(folder, kStepsKind, name, true, [](const char* n, int& fd) {
            if (mkdir(n, 0700) != 0) return -1;
            fd = ::open(n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            return 0;
        });
        if (made.empty())
            throw InputError("Failed to create a folder for the step files of " + output + ": " + strerror(errno));
        it = g_stepFolders.emplace(output, made).first;
        g_privateFolders.push_back(comparable(made));
    }
    return it->second;
}

// The output's file name as the files of its private folder begin: all of it, or its last bytes
// when a step number, an ending and an index suffix after it could pass the longest file name.
std::string privateStem(const std::string& output) {
    const std::string name = splitPath(output).second;
    const size_t room = NAME_MAX - 40;
    return name.size() <= room ? name : name.substr(name.size() - room);
}

}  // namespace

std::string stepFilePath(const std::string& output, int step) {
    return privateFolder(output) + "/" + privateStem(output) + "_" + std::to_string(step);
}

std::string privateFilePath(const std::string& output, const std::string& tail) {
    return privateFolder(output) + "/" + privateStem(output) + tail;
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
        std::lock_guard<std::mutex> g(g_lock);
        folders.swap(g_stepFolders);
        for (auto& [output, folder] : folders) dropLock(folder);
    }
    for (auto& [output, folder] : folders) {
        removeFolderWithFiles(folder);
        unregisterCleanup(folder);
    }
}

void forgetRunFiles() {
    std::lock_guard<std::mutex> g(g_lock);
    for (auto& o : g_outputs)
        if (!o->reserved.empty()) removePending(o->reserved);
    for (const Commit& c : g_completed) removePending(c.pending);
    g_completed.clear();
    g_completedNames.clear();
    g_holdCommits = false;
    g_privateFolders.clear();
    g_outputs.clear();
    g_inputs.clear();
    g_pending.clear();
    g_direct.clear();
    g_streams.clear();
    g_swept.clear();
    g_owner.clear();
}

}  // namespace korva::inline base
