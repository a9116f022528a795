// The run's own names beside its outputs (pending files, kept-aside earlier files, step folders), the lock files that show them live, and the clean-up of what ended runs left.
//
// Every name a run makes in a folder reads "<kind><process id>-<six letters>-<tail>", and the run
// first makes, in that folder, the lock file "<.tmp-><process id>-<six letters>-" of those letters:
// created exclusively, locked (flock) before it says whose it is and under which kernel it runs
// (the boot id), and held open, never reopened, until the run ends. The lock outlives any closing of
// the names themselves (on NFS a close drops the closer's locks on that file), covers index names
// that writers make beside a pending file, and is taken before the first name of its letters
// appears. flock is one for every process of a kernel, whatever container or pid namespace it runs
// in, so under the same kernel a free lock alone shows that its run has ended: process ids are
// never asked (a container's pid 1 is pid 1 again after a restart). A later run removes a name only
// when the lock file of its letters is there, a regular file of the same owner that says it is that
// run's lock under this kernel, and nobody holds it. A live run's names are passed over in silence;
// names of a run under another kernel (another machine sharing the folder, or before a restart),
// and names that cannot be shown to be a run's, are left in place and named in a warning with the
// command that removes them.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "base/outputfiles.h"
#include "base/runfiles.h"
#include "base/runstatus.h"

namespace korva::inline base {

const std::string kPendingKind = ".tmp-";
const std::string kKeptKind = ".old-";
const std::string kStepsKind = ".steps-";

namespace {

constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The kernel this process runs under, as its lock files say: the boot id, "unknown" where it cannot
// be read (no run's end is shown then).
const std::string& kernelId() {
    static const std::string id = [] {
        std::string text = "unknown";
        if (FILE* f = fopen("/proc/sys/kernel/random/boot_id", "re")) {
            char buf[64];
            if (fgets(buf, sizeof buf, f)) {
                std::string t = buf;
                while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
                const bool id = !t.empty() && t.size() <= 40 &&
                                t.find_first_not_of("0123456789abcdef-") == std::string::npos;
                if (id) text = t;
            }
            fclose(f);
        }
        return text;
    }();
    return id;
}

// What a lock file of the run's names holds: the name's process id and letters, and the kernel.
std::string lockHead(long pid, const std::string& letters) {
    return "korvamid run " + std::to_string(pid) + "-" + letters + " kernel ";
}
std::string lockText(long pid, const std::string& letters) { return lockHead(pid, letters) + kernelId() + "\n"; }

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

// A new lock file of the run's names in folder (see the top of this file). False with errno set.
bool newTag(const std::string& folder, OwnTag& tag) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string letters = randomLetters();
        const std::string name = lockNameOf(folder, getpid(), letters);
        registerCleanup(name, false, true);
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, fileMode());
        if (fd < 0) {
            const int err = errno;
            unregisterCleanup(name);
            if (err == EEXIST) continue;
            errno = err;
            return false;
        }
        // The lock comes before the text: a run that finds the file before it is locked reads no
        // text and leaves it. A file system without locks leaves the names of every run in place.
        while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        const std::string text = lockText(getpid(), letters);
        if (write(fd, text.data(), text.size()) < 0) {
            // Without its text the file shows nobody whose it is: its names are left in place.
        }
        tag = OwnTag{letters, name, fd};
        return true;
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
    live,         // its lock is held (or is being taken): the run goes on
    ended,        // a run of this program under this kernel, its lock free
    otherKernel,  // a run of this program under another kernel: its lock tells nothing here
    unknown,      // no lock file, or one that is not a run's of this user
};

// The state of the run (pid, letters) in folder. For an ended run, lockFd holds a shared lock on
// its lock file until the caller closes it (no run can take those letters meanwhile). Opens
// nothing that is not a regular file, and never waits.
RunState runState(const std::string& folder, long pid, const std::string& letters, int& lockFd) {
    lockFd = -1;
    const std::string name = lockNameOf(folder, pid, letters);
    const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return RunState::unknown;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return RunState::unknown;
    }
    if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        return err == EWOULDBLOCK ? RunState::live : RunState::unknown;
    }
    char buf[160];
    const ssize_t n = pread(fd, buf, sizeof buf, 0);
    const std::string text(buf, n > 0 ? size_t(n) : 0);
    const std::string head = lockHead(pid, letters);
    // A run's lock file says "korvamid run <pid>-<letters> kernel <boot id>".
    const bool runs = st.st_uid == geteuid() && n > 0 && text.compare(0, head.size(), head) == 0 &&
                      text.back() == '\n' && text.find(' ', head.size()) == std::string::npos;
    const std::string kernel = runs ? text.substr(head.size(), text.size() - head.size() - 1) : std::string();
    RunState state = RunState::unknown;
    if (n == 0) state = RunState::live;  // made, not locked yet: its names come after its text
    else if (!runs || kernel == "unknown" || kernelId() == "unknown") state = RunState::unknown;
    else state = kernel == kernelId() ? RunState::ended : RunState::otherKernel;
    if (state == RunState::ended) lockFd = fd;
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
// folders of such outputs. True when the folder is gone.
bool removeEndedStepFolder(const std::string& path, const std::string& stem, int depth) {
    const int dfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return false;
    for (const std::string& entry : entriesOf(path)) {
        struct stat st;
        if (fstatat(dfd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != geteuid()) continue;
        OwnName own;
        const bool ownForm = parseOwn(entry, own);
        if (S_ISREG(st.st_mode) && (entry.compare(0, stem.size(), stem) == 0 || ownForm))
            unlinkat(dfd, entry.c_str(), 0);
        else if (S_ISDIR(st.st_mode) && ownForm && own.kind == kStepsKind && depth > 0)
            removeEndedStepFolder(path + "/" + entry, privateStem(own.rest), depth - 1);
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
        std::string p = pending + s;
        unlink(p.c_str());
        unregisterCleanup(p);
    }
}

namespace {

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

}  // namespace

void sweepLeftovers(const std::string& folder, const std::string& name, bool stepFolders, SweepReport& report) {
    RunFiles& st = runFiles();
    if (!st.swept.insert((stepFolders ? "steps\n" : "files\n") + folder + "/" + name).second) return;
    // The rests of the names a run writing `name` makes here: the step folder; or the pending file
    // with the index names writers add to it, and the data and index files a commit keeps aside.
    std::set<std::pair<std::string, std::string>> wanted;
    if (stepFolders) {
        wanted.emplace(kStepsKind, ownTail(kStepsKind, name));
    } else {
        wanted.emplace(kPendingKind, ownTail(kPendingKind, name));
        for (const char* s : kIndexSuffixes) wanted.emplace(kPendingKind, ownTail(kPendingKind, name) + s);
        wanted.emplace(kKeptKind, ownTail(kKeptKind, name));
        for (const std::string& index : indexNamesOf(name)) wanted.emplace(kKeptKind, ownTail(kKeptKind, index));
    }
    const std::vector<std::string> entries = entriesOf(folder);
    // Entries of the form, by the run (process id and letters) whose they would be.
    std::map<std::pair<long, std::string>, std::vector<std::string>> byRun, allByRun;
    for (const std::string& entry : entries) {
        OwnName own;
        if (!parseOwn(entry, own) || ownLetters(own.pid, own.letters)) continue;
        const auto run = std::make_pair(own.pid, own.letters);
        if (!(own.kind == kPendingKind && own.rest.empty())) allByRun[run].push_back(entry);
        if (wanted.count({own.kind, own.rest})) byRun[run].push_back(entry);
    }
    // Only what the user may remove is named: another user's names in a shared folder ($TMPDIR) are
    // not theirs to act on.
    auto named = [](std::vector<std::string>& list, const std::string& path) {
        if (nameChangeError(path) == 0) list.push_back(path);
    };
    const std::string dataName = folder + "/" + name;
    for (auto& [run, names] : byRun) {
        int lock = -1;
        const RunState state = runState(folder, run.first, run.second, lock);
        if (state == RunState::live) continue;  // a run that goes on: nothing of it is a leftover
        const bool ended = state == RunState::ended;
        size_t stays = allByRun[run].size();
        std::vector<std::string> left;
        for (const std::string& n : names) {
            const std::string path = folder + "/" + n;
            OwnName own;
            parseOwn(n, own);
            struct stat s;
            if (lstat(path.c_str(), &s) != 0) {
                --stays;
                continue;
            }
            if (pathUsedByRun(path)) continue;  // an input of this run (or its stream): untouched, unnamed
            bool gone = false;
            const bool earlierData = own.kind == kKeptKind && own.rest == ownTail(kKeptKind, name);
            if (earlierData) {
                // The earlier output, kept aside by a commit that did not finish: maybe its only copy,
                // never removed. It goes back under its name when that is empty; a second name of the
                // file in place goes.
                struct stat data;
                const bool taken = lstat(dataName.c_str(), &data) == 0;
                if (ended && s.st_uid == geteuid() && S_ISREG(s.st_mode)) {
                    if (taken && data.st_dev == s.st_dev && data.st_ino == s.st_ino) {
                        gone = unlink(path.c_str()) == 0 || errno == ENOENT;
                        if (gone) report.removed.push_back(path);
                    } else if (!taken && renameNoReplace(path, dataName) == 0) {
                        gone = true;
                        report.putBack.push_back(path);
                    }
                }
                if (!gone) named(report.earlier, path);
            } else if (ended && s.st_uid == geteuid() && own.kind == kStepsKind) {
                gone = S_ISDIR(s.st_mode) && removeEndedStepFolder(path, privateStem(name), 1);
                if (gone) report.removed.push_back(path);
            } else if (ended && s.st_uid == geteuid() && S_ISREG(s.st_mode)) {
                gone = unlink(path.c_str()) == 0 || errno == ENOENT;
                if (gone) report.removed.push_back(path);
            }
            if (gone) --stays;
            else if (!earlierData) left.push_back(path);
        }
        const std::string lockName = lockNameOf(folder, run.first, run.second);
        if (state == RunState::otherKernel) {
            for (const std::string& p : left) named(report.otherKernel, p);
            // Its lock file too, when these are all the names it covers.
            if (!left.empty() && left.size() == stays) named(report.otherKernel, lockName);
        } else {
            for (const std::string& p : left) named(report.left, p);
        }
        // The lock file goes with the last name of its letters.
        if (ended && stays == 0 && unlink(lockName.c_str()) == 0) report.removed.push_back(lockName);
        if (lock >= 0) ::close(lock);
    }
    // Lock files of ended runs whose names are all gone (a run killed after its commit).
    for (const std::string& entry : entries) {
        OwnName own;
        if (!parseOwn(entry, own) || own.kind != kPendingKind || !own.rest.empty()) continue;
        const auto run = std::make_pair(own.pid, own.letters);
        if (allByRun.count(run) || ownLetters(own.pid, own.letters)) continue;
        int lock = -1;
        if (runState(folder, own.pid, own.letters, lock) != RunState::ended) continue;
        if (unlink((folder + "/" + entry).c_str()) == 0) report.removed.push_back(folder + "/" + entry);
        ::close(lock);
    }
}

void warnSweep(const std::string& shown, const SweepReport& report) {
    const char* s = shown.c_str();
    if (!report.removed.empty())
        fprintf(stderr, "Warning: removed what earlier runs writing %s left behind when they ended early: %s\n", s,
                joined(report.removed).c_str());
    for (const std::string& p : report.putBack)
        fprintf(stderr,
                "Warning: a run that was putting %s in place did not finish: its earlier content, kept aside in %s, "
                "is back under its name\n",
                s, p.c_str());
    for (const std::string& p : report.earlier)
        fprintf(stderr,
                "Warning: a run that was putting %s in place did not finish: its earlier content is in %s, left in "
                "place; remove it once it is not needed: %s\n",
                s, p.c_str(), removal("rm --", {p}).c_str());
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

void sweepOutput(const OutputFile& out) {
    // What earlier runs writing this name left when they ended early: their pending files, the
    // earlier files they kept aside, their step folders.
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

void dropOwnTags() {
    for (auto& [folder, tags] : runFiles().tags) {
        for (const OwnTag& t : tags) {
            unlink(t.lockName.c_str());
            unregisterCleanup(t.lockName);
            ::close(t.fd);
        }
    }
    runFiles().tags.clear();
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

namespace {

// A name of output's private folder: the output's file name (its stem) and tail. Outputs of one name
// (the null device, which takes any number) share the folder: each name made for them is made
// once, with a number after the stem.
std::string privateName(const std::string& output, const std::string& tail) {
    const std::string folder = privateFolder(output);
    std::string stem = privateStem(splitPath(output).second);
    RunFiles& st = runFiles();
    std::lock_guard<std::mutex> g(st.lock);
    auto shared = st.shared.find(output);
    if (shared != st.shared.end()) stem += "~" + std::to_string(++shared->second);
    return folder + "/" + stem + tail;
}

}  // namespace

std::string stepFilePath(const std::string& output, int step) {
    return privateName(output, "_" + std::to_string(step));
}

std::string privateFilePath(const std::string& output, const std::string& tail) { return privateName(output, tail); }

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
