// The sweep: what runs writing an output's names left when they ended early, cleared or named, and the command that puts back an earlier output a commit kept aside.
//
// A name of a run's own form is removed only when the lock file of its letters is a regular file of the same user,
// free, and shown so to be an ended run's or names that run under this kernel; a live run's names, those of a run
// whose lock file went as it was asked (a run ending), and another user's, are passed over in silence. Names of a
// run under another kernel, and this user's names not shown to be an ended run's, stay, named with the
// command that removes them.
//
// What an ended run's commit kept aside is never removed: the earlier output goes back under its empty
// name with its indexes, which alone go back beside the data in place that the run had not replaced and
// that is not newer than they are (beside a link to the data too, where the commit removed them). What
// stays is named, never in a command that removes it: kept data with its kept indexes and the command that
// puts them back together, an index kept alone with none.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "output/indexnames.h"
#include "output/outputfiles.h"
#include "output/runfiles.h"

namespace korva::inline output {

namespace {
// Whether the letters are those of one of this run's lock files (in any folder: one folder may be
// reached by two names).
bool ownLetters(long pid, const std::string& letters) {
    if (pid != long(getpid())) return false;
    for (const auto& [folder, tags] : runFiles().tags)
        for (const OwnTag& t : tags)
            if (t.letters == letters) return true;
    return false;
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

// Whether the file data has beside it the pending data of an ended run of process pid. A run writing an output named
// through a link makes its names beside the link and beside the file under the letters of a lock file in each folder:
// its pending data beside the file shows that it had not replaced the file. The lock of that pending file's lock file,
// which shows that its run ended, is held on to, as a sweep of that folder holds it.
bool endedPendingBeside(const std::string& data, long pid) {
    const auto [folder, name] = splitPath(data);
    RunFiles& st = runFiles();
    for (const std::string& entry : entriesOf(folder)) {
        OwnName own;
        if (!parseOwn(entry, own) || own.kind != kPendingKind || own.pid != pid ||
            own.rest != ownTail(kPendingKind, name) || ownLetters(own.pid, own.letters))
            continue;
        const std::string lockName = folder + "/" + kPendingKind + std::to_string(pid) + "-" + own.letters + "-";
        int lock = -1;
        if (!st.endedRuns.count(lockName) && runState(folder, pid, own.letters, lock) != RunState::ended) continue;
        if (lock >= 0) st.endedRuns.emplace(lockName, lock);
        if (isRegularFile(folder + "/" + entry)) return true;
    }
    return false;
}


// An earlier output that a commit kept aside, under names of the run's own beside the name it held: its data
// with the indexes it kept of it, which readers find beside the kept data (".old-P-L-o.bam.bai" beside
// ".old-P-L-o.bam"); or an index it kept alone (no data), which indexes data that may be gone.
struct KeptOutput {
    std::string data, held;  // the kept data and the name it held (data empty: held is the index's name)
    std::vector<std::pair<std::string, std::string>> indexes;  // kept indexes, each with the name it held
    bool ended = true;       // its run is shown to have ended
    bool indexed = false;    // its name takes indexes: a put-back removes every index name of it first
};

// The kept files of one run (each with the name it held) as outputs: each data file with the indexes of its
// name, and each index whose data was not kept alone.
void addKept(std::vector<KeptOutput>& out, const std::vector<std::pair<std::string, std::string>>& kept, bool ended,
             bool indexed) {
    auto isIndex = [](const std::string& held) {
        for (const std::string s : kIndexSuffixes)
            if (held.size() > s.size() && held.compare(held.size() - s.size(), s.size(), s) == 0) return true;
        return false;
    };
    const size_t first = out.size();
    for (const auto& [k, held] : kept)
        if (!isIndex(held)) out.push_back(KeptOutput{k, held, {}, ended, indexed});
    for (const auto& [k, held] : kept) {
        if (!isIndex(held)) continue;
        size_t g = first;
        for (; g < out.size(); ++g) {
            const std::vector<std::string> names = indexNamesOf(out[g].held);
            if (!out[g].data.empty() && std::find(names.begin(), names.end(), held) != names.end()) break;
        }
        if (g < out.size()) out[g].indexes.emplace_back(k, held), out[g].indexed = true;
        else out.push_back(KeptOutput{"", held, {{k, held}}, ended, true});
    }
}

// What sweepLeftovers did with the names of ended or unknown runs (never a live run's or another user's).
struct SweepReport {
    std::vector<std::string> removed;                // an ended run's names, removed
    std::vector<std::string> left;                   // nothing shows that a run of this program made them and ended
    std::vector<std::string> otherKernel;            // a run under another kernel made them (with its lock file)
    std::vector<std::string> putBack;                // earlier files an ended run's commit kept aside, back
    std::vector<KeptOutput> kept;                    // earlier outputs and indexes a commit kept aside that stay
    std::vector<std::pair<std::string, bool>> locks;  // lock files alone whose end is not shown (another kernel's)
    std::vector<std::pair<std::string, std::vector<std::string>>> foreign;  // a step folder, what keeps it
};

// A word of a shell command: the text as it is where it needs no quotes in any shell (sh, bash, zsh), else in
// single quotes.
std::string shellWord(const std::string& s) {
    static const char kPlain[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./+,:=@%-";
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

// The command that removes names (files, or folders with what is in them), from any folder: each by its absolute
// name (its folder's, links resolved).
std::string removalCommand(const std::vector<std::string>& names) {
    std::vector<std::string> absolute;
    for (const std::string& n : names) absolute.push_back(comparable(n));
    return removal("rm -r --", absolute);
}

}  // namespace

// The command puts the kept files back in their folder whatever the folder holds by then, and from whatever folder
// it is run: it goes to the folder by its absolute name, checks that every kept index is still there, and renames the
// kept data, then each kept index, to the same name under other letters. The first of these is what the file server
// decides, whatever a client shows of names another client has changed (sshfs keeps them a while): run a second time,
// or after the files went, the command fails there, before it changes anything. Cut short after it, it leaves names
// that no run removes and the next names as kept. Then it removes every index name of the output (but "o.bai" beside
// "o.bam" while a file "o" is there, which indexes that file, and names longer than a file name can be), and renames
// the data and its indexes over what holds their names: after each step the name has its own indexes or none.
std::string putBackCommand(const std::string& data, const std::string& held,
                           const std::vector<std::pair<std::string, std::string>>& indexes, bool indexed,
                           std::string& intro) {
    // Each file by its absolute name, its folder's links resolved; where its file system does not answer, by the name
    // the run has of it made absolute from the working folder. The command goes to the folder of the name the data
    // held, and names the files there by their names in it, any other (an index kept beside a link to the data, in
    // the link's folder) whole.
    char cwd[PATH_MAX];
    const bool cwdKnown = getcwd(cwd, sizeof cwd) && cwd[0] == '/';
    auto absolute = [&](const std::string& path) {
        const std::string c = comparable(path);
        if (c.compare(0, 1, "/") == 0 || !cwdKnown) return c;
        return std::string(cwd) + (cwd[1] ? "/" : "") + (c.compare(0, 2, "./") == 0 ? c.substr(2) : c);
    };
    const std::string where = splitPath(absolute(held)).first;
    auto here = [&](const std::string& path) {
        const std::string a = absolute(path);
        const auto [folder, file] = splitPath(a);
        return folder == where ? "./" + file : a;
    };
    // The kept name under other letters, each the next of kLetterChars: a name of the run's own kind, which the next
    // run names as kept and never removes.
    auto moved = [&](const std::string& kept) {
        std::string name = here(kept);
        const size_t at = name.find('-', name.rfind('/') + 1 + kKeptKind.size()) + 1;
        for (size_t k = at; k < at + 6 && k < name.size(); ++k) {
            const char* next = strchr(kLetterChars, name[k]);
            name[k] = next && next[1] ? next[1] : kLetterChars[0];
        }
        return name;
    };
    std::vector<std::string> steps{removal("cd --", {where})}, names, replaced;
    for (const auto& [kept, name] : indexes) steps.push_back(removal("test -e", {here(kept)}));
    steps.push_back(removal("mv -f --", {here(data), moved(data)}));
    for (const auto& [kept, name] : indexes) steps.push_back(removal("mv -f --", {here(kept), moved(kept)}));
    for (const std::string& n : indexNamesOfData(held))
        if (splitPath(n).second.size() <= NAME_MAX) names.push_back(n);
    // What the command replaces now: the names it removes or renames onto that hold a file, and those this run could
    // not look at (its file system did not answer, or refused the look), which it replaces whatever they hold by then.
    // An index name it could not look at may hold an index: the index names go then, as where one is seen.
    auto holds = [](const std::string& n) {  // 1: a file, 0: nothing, -1: cannot be told
        struct stat st;
        if (lstat(n.c_str(), &st) == 0) return 1;
        return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
    };
    std::vector<std::string> onto{held}, unseen;
    for (const auto& [kept, name] : indexes) onto.push_back(name);
    bool indexHere = false;
    for (const std::string& n : names)
        if (holds(n) != 0) indexHere = true;
    if (indexed || indexHere) onto.insert(onto.end(), names.begin(), names.end());
    for (const std::string& n : onto) {
        const int h = holds(n);
        std::vector<std::string>& list = h < 0 ? unseen : replaced;
        if (h != 0 && std::find(list.begin(), list.end(), n) == list.end()) list.push_back(n);
    }
    intro = "to put it back";
    if (!replaced.empty()) intro += ", replacing " + joined(replaced);
    if (!unseen.empty())
        intro += std::string(replaced.empty() ? ", replacing" : ", and") + " whatever " + joined(unseen) +
                 (unseen.size() == 1 ? " holds" : " hold") + " by then, which this run could not look at";
    if (indexed || indexHere) {
        std::vector<std::string> removed;
        for (const std::string& n : names) removed.push_back(here(n));
        steps.push_back(removal("rm -f --", removed));
    }
    steps.push_back(removal("mv -f --", {moved(data), here(held)}));
    for (const auto& [kept, name] : indexes) steps.push_back(removal("mv -f --", {moved(kept), here(name)}));
    std::string command;
    for (const std::string& step : steps) command += (command.empty() ? "" : " && ") + step;
    return command;
}

namespace {

// The names of other runs in a folder, by the run (process id and letters) whose they would be: all but the lock
// files, the runs whose lock file is there, and each name under its kind and rest. A sweep reads the folder for
// them; the sweeps of all of a run's outputs (sweepOutputs) read each folder once, and keep what they found up to
// date with what they remove. served: the folder's names as its file server has them, read once more where a sweep
// first needs them (sweepLeftovers), and kept for the others.
using RunKey = std::pair<long, std::string>;
struct Listing {
    std::map<RunKey, std::set<std::string>> byRun;
    std::set<RunKey> locks;
    std::map<std::pair<std::string, std::string>, std::vector<std::pair<RunKey, std::string>>> byRest;
    std::set<std::string> served;
    bool servedRead = false;
};

Listing listFolder(const std::string& folder) {
    Listing l;
    for (const std::string& entry : entriesOf(folder)) {
        OwnName own;
        if (!parseOwn(entry, own) || ownLetters(own.pid, own.letters)) continue;
        const RunKey run(own.pid, own.letters);
        if (own.kind == kPendingKind && own.rest.empty()) l.locks.insert(run);
        else l.byRun[run].insert(entry);
        l.byRest[{own.kind, own.rest}].emplace_back(run, entry);
    }
    return l;
}

// Drops from l a name that is gone from its folder.
void forgetName(Listing& l, const std::string& entry) {
    OwnName own;
    if (!parseOwn(entry, own)) return;
    const RunKey run(own.pid, own.letters);
    if (own.kind == kPendingKind && own.rest.empty()) {
        l.locks.erase(run);
    } else if (auto it = l.byRun.find(run); it != l.byRun.end()) {
        it->second.erase(entry);
        if (it->second.empty()) l.byRun.erase(it);
    }
    if (auto it = l.byRest.find({own.kind, own.rest}); it != l.byRest.end()) {
        auto& names = it->second;
        names.erase(std::remove(names.begin(), names.end(), std::make_pair(run, entry)), names.end());
        if (names.empty()) l.byRest.erase(it);
    }
}

// Clears, from folder, what runs writing an output of file name `name` left when they ended early (see
// the top of this file), of the pending files and kept-aside ones, or of the step folders. Nothing the
// run reads or streams to is touched. The names of other runs there are those of listing when it is given
// (what it holds of the names this sweep removes is dropped), else read from the folder. With linkedData,
// folder/name is a link to that file, in another folder or under another name: the earlier indexes a commit kept
// beside the link go back beside it under the same rules, the data being that file, and the run's pending data
// looked for beside it.
void sweepLeftovers(const std::string& folder, const std::string& name, bool stepFolders, bool indexed,
                    SweepReport& report, Listing* listing = nullptr, const std::string& linkedData = std::string()) {
    RunFiles& st = runFiles();
    if (!st.swept.insert((stepFolders ? "steps\n" : "files\n") + folder + "/" + name).second) return;
    // The rests of the names a run writing `name` makes here, each with the name it stands for: the step
    // folder; or the pending file, the index names writers add to it, and the files a commit keeps aside (the
    // earlier indexes only of an indexed output: an index name beside a text report "s", as "s.bai", is that of
    // another output, "s.bam").
    std::map<std::pair<std::string, std::string>, std::string> wanted;
    if (stepFolders) {  // a step folder, or one set aside to be removed
        wanted[{kStepsKind, ownTail(kStepsKind, name)}] = name;
        wanted[{kStepsKind, ownTail(kStepsKind, name) + "-gone"}] = name;
    } else {
        wanted[{kPendingKind, ownTail(kPendingKind, name)}] = name;
        for (const char* s : kIndexSuffixes) wanted[{kPendingKind, ownTail(kPendingKind, name) + s}] = name + s;
        for (const std::string& index : indexed ? indexNamesOf(name) : std::vector<std::string>()) {
            wanted[{kKeptKind, ownTail(kKeptKind, index)}] = index;
            wanted.emplace(std::make_pair(kPendingKind, ownTail(kPendingKind, index)), index);  // a kept file retired
        }
        wanted[{kKeptKind, ownTail(kKeptKind, name)}] = name;
    }
    Listing read;
    if (!listing) read = listFolder(folder);
    Listing& found = listing ? *listing : read;
    // Entries of the form, by the run whose they would be: those this sweep is for (in the order of their
    // names), and all but the lock file. A lock file alone is its run's last name (a run killed after its
    // commit, or while it made the lock file).
    std::map<RunKey, std::vector<std::string>> byRun;
    for (const auto& [rest, stands] : wanted)
        if (auto it = found.byRest.find(rest); it != found.byRest.end())
            for (const auto& [run, entry] : it->second) byRun[run].push_back(entry);
    for (auto& [run, names] : byRun) std::sort(names.begin(), names.end());
    for (const RunKey& run : found.locks)
        if (!found.byRun.count(run)) byRun[run];
    // Whether a name is in the folder as its file server has it, asked before a name is said to be left there: a
    // client of a shared file system may show for a while the names (and open the lock file) of a run of another
    // machine that has just ended and removed them, while a listing of the folder is the server's. Read once for the
    // sweeps of all the run's outputs there, after the first look at another run's lock file that needs it.
    auto stillThere = [&](const std::string& path) {
        if (!found.servedRead) {
            const std::vector<std::string> entries = entriesOf(folder);
            found.served.insert(entries.begin(), entries.end());
            found.servedRead = true;
        }
        return found.served.count(splitPath(path).second) != 0;
    };
    auto allOf = [&](const RunKey& run) {
        auto it = found.byRun.find(run);
        return it == found.byRun.end() ? std::vector<std::string>()
                                       : std::vector<std::string>(it->second.begin(), it->second.end());
    };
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
        if (state != RunState::ended && !found.byRun.count(run)) {
            // A lock file alone is no output's: its run may be writing any name here, or about to make its first
            // one (array jobs start together). It is named as what it is once it is older than any run takes to
            // write it and make its names.
            if (mine(lockName, s) && S_ISREG(s.st_mode) && oldLockFile(folder, run.first, run.second) &&
                stillThere(lockName) && st.named.insert(lockName).second)
                report.locks.emplace_back(lockName, state == RunState::otherKernel);
            continue;
        }
        if (state != RunState::ended) {
            // Another kernel's run is named whole, otherwise the names of this output; the lock file last.
            // An earlier file kept aside is named apart, with what it holds: it may be the only copy.
            const bool other = state == RunState::otherKernel;
            if (other && !stillThere(lockName)) continue;  // its run ended, its lock file its last name to go
            std::vector<std::string>& list = other ? report.otherKernel : report.left;
            std::vector<std::string> paths;
            for (const std::string& n : other ? allOf(run) : names) paths.push_back(folder + "/" + n);
            paths.push_back(lockName);
            std::vector<std::pair<std::string, std::string>> kept;
            for (const std::string& p : paths) {
                if (!mine(p, s) || (p == lockName && !S_ISREG(s.st_mode)) || !stillThere(p) ||
                    !st.named.insert(p).second)
                    continue;
                if (splitPath(p).second.compare(0, kKeptKind.size(), kKeptKind) == 0)
                    kept.emplace_back(p, nameOf(p));
                else
                    list.push_back(p);
            }
            addKept(report.kept, kept, false, indexed);
            continue;
        }
        // Its lock is held on to this run's end: a run sweeping beside this one passes the ended run's names
        // over, output after output, while this one clears them, instead of both passing over some; so does the
        // look for its pending data beside the file a link leads to, which may be in this folder.
        if (lock >= 0) st.endedRuns.emplace(lockName, lock);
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
        const std::string data = linkedData.empty() ? folder + "/" + name : linkedData;
        const bool pending = !kept.empty() && !dataKept &&
                             (linkedData.empty() ? std::find(names.begin(), names.end(), pendingData) != names.end()
                                                 : endedPendingBeside(linkedData, run.first));
        if (!kept.empty() && (dataKept ? lstat((folder + "/" + name).c_str(), &s) != 0
                                       : pending && isRegularFile(data))) {
            std::string unheld;
            std::set<std::string> changed;  // the names the kept files go back to, which its claim names
            for (const std::string& k : kept) changed.insert(splitPath(nameOf(k)).second);
            const auto held = holdCommitLocks({{folder, changed}}, name, unheld);
            // No index goes back without its data, nor beside data written after it (another program may
            // have written the name since): an index older than its data is what readers refuse.
            auto beside = [&](const std::string& index) {
                struct stat i, now;
                if (lstat(data.c_str(), &now) != 0 || lstat(index.c_str(), &i) != 0) return false;
                const timespec &a = i.st_mtim, &b = now.st_mtim;
                return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
            };
            std::vector<std::string> back, stay;
            for (const std::string& k : kept) {
                const bool goes = held && (dataKept ? k == keptData || !back.empty() : beside(k)) &&
                                  lostCommitLock(held).empty();
                (goes && renameNoReplace(k, nameOf(k)) == 0 ? back : stay).push_back(k);
            }
            kept.swap(stay);
            report.putBack.insert(report.putBack.end(), back.begin(), back.end());
        }
        auto all = found.byRun.find(run);
        size_t stays = all == found.byRun.end() ? 0 : all->second.size();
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
        std::vector<std::pair<std::string, std::string>> staying;
        for (const std::string& k : kept) staying.emplace_back(k, nameOf(k));
        addKept(report.kept, staying, true, indexed);
        // The lock file goes with the last name of its letters, and its lock is let go at once: a shared file
        // system keeps a removed file that is still open under another name beside the outputs (.nfsXXXX,
        // .fuse_hidden...).
        if (stays == 0 && unlink(lockName.c_str()) == 0) {
            report.removed.push_back(lockName);
            auto ended = st.endedRuns.find(lockName);
            if (ended != st.endedRuns.end()) {
                ::close(ended->second);
                st.endedRuns.erase(ended);
            }
        }
        // The names of the run this sweep removed or put back, and its lock file once gone, are gone from the
        // listing the next sweep reads.
        if (!listing) continue;
        for (const std::string& n : names)
            if (lstat((folder + "/" + n).c_str(), &s) != 0 && errno == ENOENT) forgetName(*listing, n);
        if (lstat(lockName.c_str(), &s) != 0 && errno == ENOENT) forgetName(*listing, kPendingKind + prefix);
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
    // An earlier output kept aside is named on a line of its own, data and indexes together, never in a
    // command that removes it: where the file system makes no hard link it holds the only copy. Only data goes
    // back, with its indexes: an index kept alone may not index the data at its name.
    for (const KeptOutput& k : report.kept) {
        const std::string did = std::string("Warning: a run that was putting ") + s + " in place" +
                                (k.ended ? " did not finish: " : ", whose end is not shown here, ");
        if (k.data.empty()) {
            const std::string& kept = k.indexes.front().first;
            const std::string what = k.ended ? kept + " holds the earlier " + k.held + ", an index it kept aside"
                                             : "kept aside the earlier " + k.held + " in " + kept + ", an index";
            fprintf(stderr, "%s%s without its data; no command puts it back, as the data in place may not be what it "
                    "indexes\n", did.c_str(), what.c_str());
            continue;
        }
        std::string with, intro;
        for (const auto& [kept, held] : k.indexes) with += (with.empty() ? ", with its indexes " : ", ") + kept;
        const std::string command = putBackCommand(k.data, k.held, k.indexes, k.indexed, intro);
        const std::string how = intro + ": ";
        if (k.ended)
            fprintf(stderr, "%s%s holds the earlier %s%s, which it kept aside; %s%s\n", did.c_str(), k.data.c_str(),
                    k.held.c_str(), with.c_str(), how.c_str(), command.c_str());
        else
            fprintf(stderr, "%skept aside the earlier %s in %s%s; once that run has ended, %s%s\n", did.c_str(),
                    k.held.c_str(), k.data.c_str(), with.c_str(), how.c_str(), command.c_str());
    }
    for (const auto& [path, foreign] : report.foreign)
        fprintf(stderr,
                "Warning: left in place beside %s: %s, the step folder of a run that ended, holds what no run of "
                "this program made there: %s\n",
                s, path.c_str(), joined(foreign).c_str());
    if (!report.left.empty())
        fprintf(stderr,
                "Warning: left in place beside %s, as nothing shows that a run of this program made them and has "
                "ended; if no run of this program is writing %s, remove them: %s\n",
                s, s, removalCommand(report.left).c_str());
    for (const auto& [lock, otherKernel] : report.locks) {
        const std::string where = splitPath(comparable(lock)).first;
        const std::string rm = removal("rm --", {comparable(lock)});
        if (otherKernel)
            fprintf(stderr,
                    "Warning: left in place in %s: %s, the lock file of a run under another kernel (another machine "
                    "sharing the folder, or before a restart) that has no other file there; once it has ended, remove "
                    "it: %s\n", where.c_str(), lock.c_str(), rm.c_str());
        else
            fprintf(stderr,
                    "Warning: left in place in %s: %s, the lock file of a run of this program that has no other file "
                    "there and whose end cannot be shown; if no run of this program is writing in %s, remove it: %s\n",
                    where.c_str(), lock.c_str(), where.c_str(), rm.c_str());
    }
    if (!report.otherKernel.empty())
        fprintf(stderr,
                "Warning: left in place beside %s, made by a run under another kernel (another machine sharing the "
                "folder, or before a restart), whose end cannot be seen from here; once it has ended, remove them: "
                "%s\n",
                s, removalCommand(report.otherKernel).c_str());
}

}  // namespace

namespace {

// sweepOutput's work, the names of other runs in each folder taken from listings when it is given: one for each
// folder however it is named (by its identity, else by its name), read there at first use.
void sweepOne(const OutputFile& out, std::map<std::string, Listing>* listings) {
    auto listingOf = [&](const std::string& folder) -> Listing* {
        if (!listings) return nullptr;
        struct stat st;
        const std::string key = stat(folder.c_str(), &st) == 0
                                    ? std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)
                                    : "=" + folder;
        auto it = listings->find(key);
        if (it == listings->end()) it = listings->emplace(key, listFolder(folder)).first;
        return &it->second;
    };
    SweepReport report;
    // An output named through a link: what a commit kept beside the link (the earlier indexes there) is swept too,
    // under the link's name, before the sweep beside the file it leads to removes the pending data that shows whether
    // an ended run had replaced that file.
    if (!out.direct && out.path != out.target)
        sweepLeftovers(splitPath(out.path).first, splitPath(out.path).second, false, out.indexed, report,
                       listingOf(splitPath(out.path).first), out.target);
    const std::string folder = out.direct ? tempFolder() : splitPath(out.target).first;
    if (!out.direct)
        sweepLeftovers(folder, splitPath(out.target).second, false, out.indexed, report, listingOf(folder));
    sweepLeftovers(folder, splitPath(out.path).second, true, false, report, listingOf(folder));
    warnSweep(out.path, report);
}

}  // namespace

void sweepOutput(const OutputFile& out) { sweepOne(out, nullptr); }

void sweepOutputs(const std::vector<const OutputFile*>& outs) {
    std::map<std::string, Listing> listings;
    for (const OutputFile* out : outs) sweepOne(*out, &listings);
}

void sweepStepFolder(const std::string& folder, const std::string& output) {
    SweepReport report;
    sweepLeftovers(folder, splitPath(output).second, true, false, report);
    warnSweep(output, report);
}

}  // namespace korva::inline output
