// The commit: complete outputs renamed into place with their indexes, every output or none, exclusive per folder, every earlier file put back when a change fails.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "base/outputfiles.h"
#include "base/runfiles.h"
#include "base/runstatus.h"

namespace korva::inline base {

namespace {

// What committing pending as the output path does, but for the earlier index files that go (found
// under the commit's folder locks): the data goes onto the file path leads to, each index file
// written beside pending onto the same name beside it, a link there replaced by it (the run's own
// index beside its own data, never written through a link). Called under the lock.
Commit planCommit(const std::string& pending, const std::string& path, const OutputFile* out) {
    Commit c;
    c.pending = pending;
    c.path = path;
    if (out) c.target = out->target;
    else followLinks(path, c.target);
    c.indexed = out && out->indexed;
    c.moves.emplace_back(pending, c.target);
    for (const char* s : kIndexSuffixes) {
        struct stat st;
        if (lstat((pending + s).c_str(), &st) != 0) continue;
        c.moves.emplace_back(pending + s, c.target + s);
        c.indexed = true;
    }
    return c;
}

// The earlier index files of an indexed output that get no new one: every name a reader looks for an
// index of the file by (beside the file the data replaces, and beside path when it is a link) that
// holds a regular file, is no name a commit of all writes, and is no file the run reads or streams
// to. An index under the stem's name ("o.bai" beside "o.bam") is the index of the file of that stem
// ("o") while that is a regular file: it goes only where there is none. Called under the lock.
std::vector<std::string> earlierIndexes(const Commit& c, const std::vector<Commit>& all) {
    std::vector<std::string> removals;
    if (!c.indexed) return removals;
    std::vector<std::string> bases{c.target};
    if (c.path != c.target) bases.push_back(c.path);
    for (const std::string& base : bases) {
        const std::string stem = stemOf(base);
        const bool stemTaken = !stem.empty() && isRegularFile(stem);
        for (const std::string& name : indexNamesOf(base)) {
            if (stemTaken && name.compare(0, base.size() + 1, base + ".") != 0) continue;
            bool replaced = false;
            for (const Commit& other : all)
                for (auto& m : other.moves) replaced |= comparable(m.second) == comparable(name);
            const bool known = std::find(removals.begin(), removals.end(), name) != removals.end();
            if (!replaced && !known && isRegularFile(name) && !pathUsedByRun(name)) removals.push_back(name);
        }
    }
    return removals;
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

// The folders whose commit lock this thread holds: taking one again would wait for itself.
thread_local std::vector<std::pair<dev_t, ino_t>> g_heldHere;

// Commit locks held, each removed (still held: a run waiting on it finds it gone and makes it anew)
// and let go when the object goes; another user's in a folder only owners change stays, free.
struct HeldLocks {
    std::vector<std::tuple<std::pair<dev_t, ino_t>, std::string, int>> locks;  // folder, lock file, descriptor
    ~HeldLocks() {
        for (auto it = locks.rbegin(); it != locks.rend(); ++it) {
            unlink(std::get<1>(*it).c_str());
            ::close(std::get<2>(*it));
            g_heldHere.erase(std::find(g_heldHere.begin(), g_heldHere.end(), std::get<0>(*it)));
        }
    }
};

// Takes the lock file of folder, waiting for the run that holds it: 0 with held its descriptor, or the
// error that stops it.
// Its run removes it before it lets it go: a file there found free was left by a run that ended, or
// made by somebody, and is taken over; one that is gone once taken is made anew. The lock file is
// writable by whoever may change the folder, so that a colleague's run can lock it on NFS too.
int lockFolder(const std::string& folder, const std::string& shown, int& held) {
    const std::string name = folder + "/" + kCommitLock;
    struct stat st;
    mode_t mode = fileMode() | S_IRUSR | S_IWUSR;
    if (stat(folder.c_str(), &st) == 0)
        mode |= (st.st_mode & S_IWGRP ? S_IRGRP | S_IWGRP : 0) | (st.st_mode & S_IWOTH ? S_IROTH | S_IWOTH : 0);
    for (bool said = false;;) {
        lockStep();
        int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        const bool made = fd >= 0;
        if (made && (mode & ~fileMode())) fchmod(fd, mode);
        if (!made && errno == EEXIST) fd = openLockFile(name);
        if (fd < 0) {
            if (errno == ENOENT) continue;
            return errno;
        }
        lockStep();
        int err = fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ? EEXIST : lockFd(fd, LOCK_EX | LOCK_NB, folder);
        if (err == EWOULDBLOCK) {
            if (!said && !shown.empty()) {
                char buf[64];
                const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
                buf[n > 0 ? n : 0] = 0;
                long pid = 0;
                const bool named = sscanf(buf, "korvamid commit %ld", &pid) == 1 && pid > 0;
                const std::string who = named ? " (process " + std::to_string(pid) + ")" : std::string();
                fprintf(stderr, "Waiting for another run%s that is putting its outputs in place in %s (%s)\n",
                        who.c_str(), shownFolder(folder).c_str(), shown.c_str());
                said = true;
            }
            err = lockFd(fd, LOCK_EX, folder);
        }
        if (err && made) unlink(name.c_str());
        if (err || !isAt(fd, name)) {
            ::close(fd);
            if (err) return err;
            continue;
        }
        // A run of this program putting outputs in place names itself in the lock file it holds; a file
        // of other names too is not written.
        lockStep();
        const std::string text = "korvamid commit " + std::to_string(getpid()) + "\n";
        if (st.st_nlink == 1 && pwrite(fd, text.data(), text.size(), 0) == ssize_t(text.size()))
            (void)!ftruncate(fd, off_t(text.size()));
        held = fd;
        return 0;
    }
}

// One change of the commit's stretch: a name given the file from, or an earlier index that goes.
struct Change {
    std::string name;
    std::string from;    // empty: the file at name goes
    std::string kept;    // a second name of the file that was at name, to put it back (empty: none)
    const char* what;    // the message's beginning when it fails
    bool aside = false;  // the earlier file was renamed to kept (no hard link): name holds nothing
    bool done = false;
};

// Keeps what name holds now (a link stays a link) under a second name beside it, the run's own
// (kept-aside kind), so that a commit that fails part-way can put it back: a hard link, or where none
// can be made (vfat, a file at its link limit, protected_hardlinks) the file itself renamed to it
// (aside is set: name holds nothing until the change). Never registered for removal at exit: after a failure it may be the only copy.
// kept stays empty when name holds nothing. False with errno set when neither works. Called under
// the lock.
bool keepAside(Change& ch) {
    struct stat st;
    if (lstat(ch.name.c_str(), &st) != 0) return true;
    auto [folder, file] = splitPath(ch.name);
    int (*hook)() = runFiles().linkHook;
    bool aside = false;
    ch.kept = makeOwn(folder, kKeptKind, file, false, [&](const char* n) {
        const int injected = hook ? hook() : 0;
        if (!injected && link(ch.name.c_str(), n) == 0) return 0;
        if (!injected && errno == EEXIST) return -1;
        if (renameNoReplace(ch.name, n) != 0) return -1;
        aside = true;
        return 0;
    });
    if (ch.kept.empty()) return false;
    unregisterCleanup(ch.kept);
    ch.aside = aside;
    return true;
}

// Puts back what the changes so far replaced or removed, the last first: each earlier file under
// its name again, each name that held none without the new file. The names that could not be put
// back, each with where its earlier content is, for the message.
std::string putBack(std::vector<Change>& changes) {
    std::string lost;
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
        if (!it->done && !it->aside) continue;
        if (!it->kept.empty()) {
            if (rename(it->kept.c_str(), it->name.c_str()) != 0)
                lost += (lost.empty() ? "" : ", ") + it->name + " (its earlier content is in " + it->kept + ")";
            it->kept.clear();  // put back, or the only copy left: it stays
        } else if (!it->from.empty()) {
            unlink(it->name.c_str());  // the new file: no earlier one was there
        }
    }
    return lost;
}

// Puts commits in place as commitRunOutputs says (outputfiles.h), syncing when durable and holding
// the folders' commit locks when exclusive. Returns the error, empty on success. With hooked, the
// test hook is called before each change and after the end.
std::string runCommits(std::vector<Commit>& commits, bool hooked, bool durable, bool exclusive) {
    RunFiles& st = runFiles();
    int step = 0;
    int injected = 0;
    auto hook = [&] {
        if (hooked && st.commitHook) injected = st.commitHook(++step);
    };
    // The pending files go, with their index files.
    auto fail = [&](const std::string& why) {
        std::lock_guard<std::mutex> g(st.lock);
        for (const Commit& c : commits) removePending(c.pending);
        return why;
    };
    auto what = [](size_t k) { return k ? "Failed to create index file " : "Failed to write output file "; };
    for (Commit& c : commits) {
        for (size_t k = 0; k < c.moves.size(); ++k) {
            auto& [from, to] = c.moves[k];
            struct stat s;
            if (lstat(from.c_str(), &s) != 0 || !S_ISREG(s.st_mode))
                return fail(what(k) + to + ": its finished file " + from + " is gone");
            if (durable && !syncFile(from)) return fail(what(k) + to + ": " + strerror(errno));
        }
    }
    std::set<std::string> folders;
    if (exclusive) {
        for (const Commit& c : commits) {
            folders.insert(splitPath(c.target).first);
            folders.insert(splitPath(c.path).first);
            for (auto& m : c.moves) folders.insert(splitPath(m.second).first);
        }
    }
    std::shared_ptr<void> held = holdCommitLocks(folders, commits.empty() ? std::string() : commits.front().path);
    SignalHold signals;
    // The lock files go before a signal held meanwhile ends the process.
    struct Release {
        std::shared_ptr<void>& locks;
        ~Release() { locks.reset(); }
    } release{held};
    for (Commit& c : commits) {
        {
            std::lock_guard<std::mutex> g(st.lock);
            c.removals = earlierIndexes(c, commits);
        }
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
            struct stat s;
            if (lstat(c.moves[k].second.c_str(), &s) == 0)
                changes.push_back(Change{c.moves[k].second, "", "", "Failed to remove the earlier index file "});
        }
    }
    for (const Commit& c : commits)
        for (size_t k = 0; k < c.moves.size(); ++k)
            changes.push_back(Change{c.moves[k].second, c.moves[k].first, "", what(k)});
    // Kept-aside names of changes that did not end done, and those put back, go; a name that could
    // not be put back keeps its earlier content where the message says.
    auto dropKept = [&] {
        for (Change& ch : changes)
            if (!ch.kept.empty() && !ch.done && !ch.aside) unlink(ch.kept.c_str());
    };
    std::string why;
    try {
        for (Change& ch : changes) {
            hook();
            int err = injected;
            if (!err) {
                std::lock_guard<std::mutex> g(st.lock);
                if (!keepAside(ch)) err = errno;
            }
            if (!err && ch.from.empty() && !ch.aside && unlink(ch.name.c_str()) != 0 && errno != ENOENT) err = errno;
            if (!err && !ch.from.empty() && rename(ch.from.c_str(), ch.name.c_str()) != 0) err = errno;
            if (err) {
                why = ch.what + ch.name + ": " + strerror(err);
                break;
            }
            ch.done = true;
        }
    } catch (...) {
        putBack(changes);
        dropKept();
        fail(std::string());
        throw;
    }
    if (!why.empty()) {
        const std::string lost = putBack(changes);
        if (!lost.empty()) why += "; the earlier files could not be put back: " + lost;
        dropKept();
        return fail(why);
    }
    std::set<std::string> changed;
    {
        std::lock_guard<std::mutex> g(st.lock);
        for (const Change& ch : changes) {
            if (!ch.kept.empty()) unlink(ch.kept.c_str());
            changed.insert(splitPath(ch.name).first);
            if (ch.from.empty()) continue;
            unregisterCleanup(ch.from);
            st.made.erase(ch.from);
        }
        for (const Commit& c : commits) {
            st.made.erase(c.pending);
            st.pending.erase(c.pending);
            for (const char* s : kIndexSuffixes) unregisterCleanup(c.pending + s);
        }
    }
    if (durable)
        for (const std::string& f : changed) syncFile(f, true);
    for (const Commit& c : commits) {
        if (c.removals.empty()) continue;
        std::string list;
        for (const std::string& r : c.removals) list += (list.empty() ? "" : ", ") + r;
        fprintf(stderr, "Removed the earlier index files of %s that no new index replaces: %s\n", c.path.c_str(),
                list.c_str());
    }
    hook();
    return std::string();
}

}  // namespace

void commitOutput(const std::string& pending, const std::string& path) {
    RunFiles& st = runFiles();
    Commit c;
    bool hold = false, priv = false;
    {
        std::lock_guard<std::mutex> g(st.lock);
        if (pending == path && st.direct.count(path)) return;
        if (st.completedNames.count(pending)) return;  // complete already
        OutputFile* out = nullptr;
        auto it = st.pending.find(pending);
        if (it != st.pending.end()) {
            out = it->second;
            st.pending.erase(it);
        }
        c = planCommit(pending, path, out);
        c.removals = earlierIndexes(c, {c});
        priv = isPrivate(c.moves.front().second);
        hold = st.holdCommits && !priv;
    }
    std::string why = checkCommit(c);
    if (!why.empty()) {
        discardOutput(pending);
        throw InputError(why);
    }
    if (hold) {
        std::lock_guard<std::mutex> g(st.lock);
        st.completedNames.insert(pending);
        st.completed.push_back(std::move(c));
        return;
    }
    std::vector<Commit> one{std::move(c)};
    // A file of the run's own folders is read later in the run, never kept: it is not synced, and
    // no other run writes there.
    why = runCommits(one, false, !priv, !priv);
    if (!why.empty()) throw InputError(why);
}

void discardOutput(const std::string& pending) {
    if (pending.empty()) return;
    std::lock_guard<std::mutex> g(runFiles().lock);
    if (runFiles().completedNames.count(pending)) return;  // complete: it goes or stays with the run
    removePending(pending);  // never a device, nor any file this run did not make
}

void holdCommitsForRun() {
    std::lock_guard<std::mutex> g(runFiles().lock);
    runFiles().holdCommits = true;
}

void commitRunOutputs() {
    RunFiles& st = runFiles();
    std::vector<Commit> all;
    {
        std::lock_guard<std::mutex> g(st.lock);
        all.swap(st.completed);
        st.completedNames.clear();
        st.holdCommits = false;
    }
    if (all.empty()) return;
    if (st.commitHook) st.commitHook(0);
    std::string why = runCommits(all, true, true, true);
    if (!why.empty()) throw InputError(why);
}

void discardRunOutputs() {
    RunFiles& st = runFiles();
    std::lock_guard<std::mutex> g(st.lock);
    for (const Commit& c : st.completed) removePending(c.pending);
    st.completed.clear();
    st.completedNames.clear();
    st.holdCommits = false;
}

// Exclusive locks on the folders a commit changes, taken in one order (device and inode) so that two runs
// committing into the same folders wait for each other instead of deadlocking: the outputs of one name
// then come from one run, its data with its own index.
std::shared_ptr<void> holdCommitLocks(const std::set<std::string>& folders, const std::string& shown, bool* all) {
    std::vector<std::pair<std::pair<dev_t, ino_t>, std::string>> order;
    for (const std::string& f : folders) {
        struct stat st;
        if (stat(f.c_str(), &st) == 0) order.push_back({{st.st_dev, st.st_ino}, f});
    }
    std::sort(order.begin(), order.end());
    auto sameFolder = [](const auto& a, const auto& b) { return a.first == b.first; };
    order.erase(std::unique(order.begin(), order.end(), sameFolder), order.end());
    auto held = std::make_shared<HeldLocks>();
    if (all) *all = true;
    for (const auto& [id, folder] : order) {
        if (std::find(g_heldHere.begin(), g_heldHere.end(), id) != g_heldHere.end()) continue;
        int fd = -1;
        const int err = lockFolder(folder, shown, fd);
        if (!err) {
            held->locks.emplace_back(id, folder + "/" + kCommitLock, fd);
            g_heldHere.push_back(id);
            continue;
        }
        if (all) *all = false;
        // A folder this process cannot change needs no lock: a change there fails on its own. A file
        // system without flock was named already.
        if (!shown.empty() && !lockUnsupported(err) && access(folder.c_str(), W_OK | X_OK) == 0)
            warnOnce(folder, "Warning: runs putting their outputs in place in " + shownFolder(folder) +
                                 " are not kept apart: its lock file " + kCommitLock + " cannot be used: " +
                                 strerror(err));
    }
    return held;
}

void setCommitStepHook(int (*hook)(int step)) { runFiles().commitHook = hook; }
void setKeepAsideLinkHook(int (*hook)()) { runFiles().linkHook = hook; }
void setLockStepHook(int (*hook)(int step)) { runFiles().lockHook = hook; }

}  // namespace korva::inline base
