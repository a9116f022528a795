// The run's files: inputs and outputs registered at set-up, pending outputs renamed into place, private step folders.
#include "base/outputfiles.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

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
void (*g_commitHook)(int) = nullptr;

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

// Whether path, or a link on the way from it, names an open descriptor: a stream, written as it
// is whatever it leads to (a shell's "> file" makes /dev/stdout lead to a regular file).
bool namesStream(const std::string& path) {
    std::string p = path;
    for (int hops = 0; hops < 40; ++hops) {
        if (isDescriptorName(p)) return true;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
        char buf[PATH_MAX];
        ssize_t n = readlink(p.c_str(), buf, sizeof buf - 1);
        if (n <= 0) return false;
        std::string next(buf, size_t(n));
        if (next[0] != '/') next = splitPath(p).first + "/" + next;
        p = next;
    }
    return false;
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

// A name made from prefix, six random letters or digits and suffix. The name is registered
// for removal before the file or folder is made (by make, which fails with EEXIST when the
// name is taken): a signal between the two can then leave nothing behind.
std::string createRegistered(const std::string& prefix, const std::string& suffix, bool folder,
                             const std::function<int(const char*)>& make) {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::mutex lock;
    static std::mt19937_64 rng(std::random_device{}() ^ (uint64_t(getpid()) << 32));
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix;
        {
            std::lock_guard<std::mutex> g(lock);
            for (int k = 0; k < 6; ++k) name += kChars[rng() % (sizeof kChars - 1)];
        }
        name += suffix;
        registerCleanup(name, folder);
        if (make(name.c_str()) == 0) return name;
        int err = errno;
        unregisterCleanup(name);
        if (err != EEXIST) {
            errno = err;
            return std::string();
        }
    }
    errno = EEXIST;
    return std::string();
}

// A new empty file beside target named ".tmp-XXXXXX-<file name>", created exclusively (never
// through a link); it and its index names go when the process ends early. Empty with errno set
// when none can be made. Called under g_lock.
std::string makePending(const std::string& target) {
    auto [folder, name] = splitPath(target);
    const mode_t mode = fileMode();
    std::string pending = createRegistered(folder + "/.tmp-", "-" + name, false, [&](const char* n) {
        int fd = ::open(n, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) return -1;
        ::close(fd);
        return 0;
    });
    if (pending.empty()) return pending;
    for (const char* s : kIndexSuffixes) registerCleanup(pending + s);
    g_made.insert(pending);
    return pending;
}

// Forgets a pending file and removes it with its index files. Called under g_lock.
void removePending(const std::string& pending) {
    if (!g_made.erase(pending)) return;  // not this run's file
    g_pending.erase(pending);
    unlink(pending.c_str());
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

// Moves from onto to: a rename, or across file systems a copy made beside to and renamed onto
// it. False with errno set on failure (from is left then).
bool moveOnto(const std::string& from, const std::string& to) {
    if (rename(from.c_str(), to.c_str()) == 0) return true;
    if (errno != EXDEV) return false;
    std::string copy;
    {
        std::lock_guard<std::mutex> g(g_lock);
        copy = makePending(to);
    }
    if (copy.empty()) return false;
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
    int err = errno;
    if (in >= 0) ::close(in);
    if (out >= 0 && ::close(out) != 0 && ok) ok = false, err = errno;
    if (ok && rename(copy.c_str(), to.c_str()) != 0) ok = false, err = errno;
    std::lock_guard<std::mutex> g(g_lock);
    if (!ok) {
        removePending(copy);
        errno = err;
        return false;
    }
    g_made.erase(copy);
    unregisterCleanup(copy);
    for (const char* s : kIndexSuffixes) unregisterCleanup(copy + s);
    unlink(from.c_str());
    return true;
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
        if (int err = nameChangeError(to)) return what + to + ": " + strerror(err);
    }
    for (const std::string& name : c.removals)
        if (int err = nameChangeError(name))
            return "Failed to remove the earlier index file " + name + ": " + strerror(err);
    return std::string();
}

// Renames every output of commits into place with its index files and removes their earlier
// index files, in one stretch that terminating signals wait for. Every commit is checked before
// the first rename; when one cannot be carried out, none is. A rename that fails all the same
// ends the stretch: the data already in place keeps no earlier index, and the outputs not yet
// renamed are removed. Returns the error, empty on success. With hooked, the test hook is
// called before each rename or removal and after the last.
std::string runCommits(std::vector<Commit>& commits, bool hooked) {
    int step = 0;
    auto hook = [&] {
        if (hooked && g_commitHook) g_commitHook(++step);
    };
    std::string why;
    holdSignals();
    for (const Commit& c : commits) {
        why = checkCommit(c);
        if (!why.empty()) break;
    }
    size_t done = 0;
    for (; why.empty() && done < commits.size(); ++done) {
        const Commit& c = commits[done];
        for (size_t k = 0; k < c.moves.size(); ++k) {
            hook();
            if (!moveOnto(c.moves[k].first, c.moves[k].second)) {
                why = std::string(k ? "Failed to create index file " : "Failed to write output file ") +
                      c.moves[k].second + ": " + strerror(errno);
                if (k > 0) {
                    for (size_t j = k; j < c.moves.size(); ++j) unlink(c.moves[j].second.c_str());
                    for (const std::string& name : c.removals) unlink(name.c_str());
                }
                break;
            }
            unregisterCleanup(c.moves[k].first);
        }
        if (!why.empty()) break;
        for (const std::string& name : c.removals) {
            hook();
            if (unlink(name.c_str()) != 0 && errno != ENOENT && why.empty())
                why = "Failed to remove the earlier index file " + name + ": " + strerror(errno);
        }
        std::lock_guard<std::mutex> g(g_lock);
        g_made.erase(c.pending);
        for (const char* s : kIndexSuffixes) unregisterCleanup(c.pending + s);
    }
    if (why.empty()) hook();
    {
        std::lock_guard<std::mutex> g(g_lock);
        for (size_t k = done; k < commits.size(); ++k) removePending(commits[k].pending);
    }
    releaseSignals();
    return why;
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
    // new (a device or pipe has nothing to truncate).
    const int fd = ::open(pending.c_str(), O_WRONLY | O_CLOEXEC);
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

void commitOutput(const std::string& pending, const std::string& path) {
    Commit c;
    bool hold = false;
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
        hold = g_holdCommits && !isPrivate(c.moves.front().second);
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
    why = runCommits(one, false);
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
    std::string why = runCommits(all, true);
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

void setCommitStepHook(void (*hook)(int step)) { g_commitHook = hook; }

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
        std::string made = createRegistered(folder + "/." + name + ".steps-", "", true,
                                            [](const char* n) { return mkdir(n, 0700); });
        if (made.empty())
            throw InputError("Failed to create a folder for the step files of " + output + ": " + strerror(errno));
        it = g_stepFolders.emplace(output, made).first;
        g_privateFolders.push_back(comparable(made));
    }
    return it->second;
}

}  // namespace

std::string stepFilePath(const std::string& output, int step) {
    return privateFolder(output) + "/" + splitPath(output).second + "_" + std::to_string(step);
}

std::string privateFilePath(const std::string& output, const std::string& tail) {
    return privateFolder(output) + "/" + splitPath(output).second + tail;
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
    g_owner.clear();
}

}  // namespace korva::inline base
