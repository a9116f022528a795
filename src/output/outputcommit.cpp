// The commit: complete outputs renamed into place with their indexes, every output or none, exclusive per folder, every earlier file put back when a change fails.
#include <fcntl.h>
#include <limits.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/runstatus.h"
#include "output/indexnames.h"
#include "output/outputfiles.h"
#include "output/runfiles.h"

namespace korva::inline output {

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
        if (lstat((pending + s).c_str(), &st) != 0) {
            // An index name its writer did not make: there is nothing there to remove, or to name as left.
            if (errno == ENOENT) unregisterCleanup(pending + s);
            continue;
        }
        c.moves.emplace_back(pending + s, c.target + s);
        c.indexed = true;
        // The index files written show the output's kind (a CRAM writes a .bai beside its .crai).
        const std::string suffix = s;
        if (suffix == ".crai") c.index = IndexKind::cram;
        else if (suffix == ".bai" && c.index != IndexKind::cram) c.index = IndexKind::bam;
        else if (suffix == ".tbi") c.index = IndexKind::tabix;
        else if (suffix == ".idx") c.index = IndexKind::linear;
    }
    if (c.index == IndexKind::none && out) c.index = out->index;
    return c;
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
    // A name that another file there may own, which readers would take before the new index or which the new index
    // would replace (it came meanwhile).
    for (const std::string& base : {c.target, c.path})
        if (const std::string clash = c.indexed ? indexNameClash(base, c.index, base == c.target) : std::string();
            !clash.empty())
            return "Failed to write output file " + c.path + ": " + clash;
    return std::string();
}

// One change of the commit's stretch: a name given the file from, or an earlier index that goes.
struct Change {
    std::string name;
    std::string from;    // empty: the file at name goes
    std::string kept;    // a second name of the file that was at name, to put it back (empty: none)
    const char* what;    // the message's beginning when it fails
    bool aside = false;  // the earlier file was renamed to kept (no hard link): name holds nothing
    bool done = false;
    bool moved = false;  // from was renamed to name (it is gone from its name for good)
    dev_t dev = 0;       // the file from, put at name
    ino_t ino = 0;
    size_t commit = 0;   // the output whose data or index it changes
    bool data = false;   // the change of its data
    // The file system showed the earlier file this change kept aside by a hard link under its second name with the
    // identity it has under its first: there a name's identity shows whose file it holds. sshfs numbers inodes by name
    // (and keeps a renamed file's number, whoever's file takes its name since), and shows another.
    bool identity = false;
};

// What a name holds: nothing, or a file of this identity.
struct Held {
    bool any = false;
    dev_t dev = 0;
    ino_t ino = 0;
    explicit Held(const std::string& name) {
        struct stat st;
        any = lstat(name.c_str(), &st) == 0;
        dev = any ? st.st_dev : 0;
        ino = any ? st.st_ino : 0;
    }
    bool operator==(const Held&) const = default;
};

// Keeps what name holds now (a link stays a link) under a kept-aside name of the run's own beside it,
// so that a commit that fails part-way can put it back: a hard link, or where none can be made (vfat,
// a file at its link limit, protected_hardlinks) the file itself renamed (aside: name holds nothing
// until the change). Never removed at exit: after a failure it may be the only copy. kept stays empty
// when the file system answers that name holds nothing (ENOENT), whatever a look at it showed: a client of
// a shared one (sshfs, NFS) keeps names for a while that another client or the server has removed since.
// False with errno set when neither works. Called under the lock.
bool keepAside(Change& ch) {
    auto [folder, file] = splitPath(ch.name);
    int (*hook)() = runFiles().linkHook;
    bool aside = false, gone = false;
    const Held was(ch.name);
    ch.kept = makeOwn(folder, kKeptKind, file, false, [&](const char* n) {
        const int injected = hook ? hook() : 0;
        if (!injected && link(ch.name.c_str(), n) == 0) return 0;
        // The name of this run's letters taken already was made by this link, whose answer was lost: the call sent
        // again found the name its first sending made.
        struct stat made;
        if (!injected && errno == EEXIST) {
            if (lstat(n, &made) == 0) return 0;
            errno = EEXIST;
            return -1;
        }
        if (renameNoReplace(ch.name, n) == 0) {
            aside = true;
            return 0;
        }
        if (errno != ENOENT) return -1;
        gone = true;
        return 0;
    });
    if (ch.kept.empty()) return false;
    unregisterCleanup(ch.kept);
    if (gone) ch.kept.clear();
    ch.aside = aside;
    // Only a hard link proves it: a file renamed keeps its number on every file system, sshfs too.
    ch.identity = !ch.kept.empty() && !aside && was.any && Held(ch.kept) == was;
    return true;
}

// A kept file that does not go as the commit ends (its file system refused): it becomes a temporary file of the run's,
// under the pending name of the name it held (free again, the new file being in place), which no run offers to put
// back over the output (the next run writing the output where this run's end is shown removes it, and one elsewhere
// names it for removal); it is tried once more at exit, and named there if it stays. Called under the lock.
void retireKept(const Change& ch) {
    const auto [folder, file] = splitPath(ch.kept);
    OwnName own;
    std::string stays = ch.kept;
    if (parseOwn(file, own)) {  // a name of this run's letters, which only this run makes
        const std::string pending = folder + "/" + kPendingKind + std::to_string(own.pid) + "-" + own.letters + "-" +
                                    ownTail(kPendingKind, splitPath(ch.name).second);
        if (rename(ch.kept.c_str(), pending.c_str()) == 0) stays = pending;
    }
    registerCleanup(stays);
    runFiles().unremoved.insert(stays);
}

// The changes of gone whose kept name its folder's listing still shows (each folder read once).
std::vector<const Change*> keptStill(const std::vector<const Change*>& gone) {
    std::map<std::string, std::set<std::string>> listings;
    std::vector<const Change*> still;
    for (const Change* ch : gone) {
        const auto [folder, name] = splitPath(ch->kept);
        auto it = listings.find(folder);
        if (it == listings.end()) it = listings.emplace(folder, folderEntries(folder)).first;
        if (it->second.count(name)) still.push_back(ch);
    }
    return still;
}

// What an output's names held as the commit's stretch began: its data's name (what it held), and each name a
// reader looks for its index by, with whether it held a file (whoever may own it: a put-back asks that then).
struct Before {
    Held data;
    std::vector<std::pair<std::string, bool>> indexes;
};

// Puts back what the changes so far replaced or removed, the last first (a new index goes before its data, an earlier
// index comes back after it): each earlier file under its name again, each name that held none without the new file;
// but only while the name holds what this run put there, or nothing, and an earlier index only while its data's name
// holds the earlier data again (what it held when the stretch began, before, or the earlier data this pass has just put
// back). Where runs are not kept apart (no flock) another run may have put its own output there since, which stays, and
// so does the earlier file. Earlier data never goes back beside an index name that holds a file this run did not leave
// there (another program indexed the new data meanwhile): it stays kept aside with its indexes, named with the command
// that puts them back.
// An output with a name that a claim of another run made since names (or that may have been: claims this run could not
// account for) may hold that run's files, which a client's cached identity of a name cannot tell from this run's (sshfs
// numbers inodes by name): no name of it that holds a file is changed, and each is left whole. Its earlier data goes
// back only into a name that holds nothing, and its earlier indexes only beside earlier data shown to be there: put
// back by this pass, or, where names show the identities of their files (not on sshfs, which numbers inodes by name),
// in place since the stretch began. Where its new data went in, its new indexes go into the index names that hold
// nothing only where the data name is shown so to hold this run's file; else the data there may be that run's, and each
// stays under its pending name (added to newKept, which the pending files' removal passes over), named on a line. Its
// earlier output stays kept aside, named with the command that puts it back.
// Without change (the run could not take its lost lock again, or failed after its last change), nothing is put back or
// removed, and each earlier output is named so too, as unchanged says why (or as another run's claim names it). A
// change undone is done no more. What stays kept aside, each name with where its earlier content is, for the message.
std::string putBack(std::vector<Change>& changes, const std::vector<Commit>& commits, const std::vector<Before>& before,
                    const FolderNames& claimed, std::set<std::string>& newKept, bool change = true,
                    const std::string& unchanged = "the lock could not be taken again") {
    std::string lost;
    // The outputs whose earlier data this pass has put back: their earlier indexes go back beside it, also where
    // the file system numbers inodes by name (sshfs), so that the name shows another identity than it did.
    std::vector<bool> dataBack(commits.size());
    // The outputs whose earlier data stays kept aside, with why: beside an index name of another program's, as another
    // run's claim names one of its names, or as the lock could not be taken again; their kept data and indexes, each
    // with the name it held.
    std::vector<std::string> foreign(commits.size());
    std::vector<std::vector<std::pair<std::string, std::string>>> keptHere(commits.size());
    std::vector<bool> dataKept(commits.size());  // keptHere's first is the output's data
    // The earlier indexes each output keeps aside, each with the name it held and why.
    std::vector<std::vector<std::array<std::string, 3>>> indexesKept(commits.size());
    // The outputs with a name that another run's claim made since names: that run may have written any of their names.
    // Whether the identities of names show whose files they hold, as the file system showed for a change of the output.
    std::vector<bool> theirs(commits.size()), dataIn(commits.size()), trusted(commits.size());
    for (const Change& ch : changes) {
        if ((ch.done || ch.aside) && claimed.has(ch.name)) theirs[ch.commit] = true;
        if (ch.done && ch.data) dataIn[ch.commit] = true;
        if (ch.identity) trusted[ch.commit] = true;
    }
    // An index name of output n that holds a file this run did not leave there: one that held none as the stretch
    // began, or that this run changed (its new index was taken away again, its earlier one is not back yet). A name
    // under the stem ("o.bai" beside "o.bam") is the output's only while no file of the stem is there now.
    std::vector<std::set<std::string>> changed(commits.size());  // the names of each output's changes done
    for (const Change& ch : changes)
        if (ch.done) changed[ch.commit].insert(ch.name);
    auto foreignIndex = [&](size_t n) {
        const std::vector<std::string> names = indexNamesBeside(commits[n]);
        for (const auto& [name, held] : before[n].indexes) {
            if (std::find(names.begin(), names.end(), name) == names.end()) continue;
            const bool touched = changed[n].count(name) != 0;
            if ((!held || touched) && Held(name).any) return name;
        }
        return std::string();
    };
    // ch's earlier file stays kept aside, its output named so for why.
    auto keep = [&](Change& ch, const std::string& why) {
        lost += (lost.empty() ? "" : ", ") + ch.name + " (its earlier content is in " + ch.kept + ")";
        if (ch.data && foreign[ch.commit].empty()) foreign[ch.commit] = why;
        if (!foreign[ch.commit].empty()) keptHere[ch.commit].emplace_back(ch.kept, ch.name);
        if (!ch.data) indexesKept[ch.commit].push_back({ch.kept, ch.name, why});
        dataKept[ch.commit] = dataKept[ch.commit] || ch.data;
        ch.kept.clear();
    };
    auto undo = [&](Change& ch) {
        if (!ch.done && !ch.aside) return;
        if (!change) {
            if (!ch.kept.empty()) keep(ch, theirs[ch.commit] ? "another run may have written it since" : unchanged);
            return;
        }
        const Held now(ch.name);
        const bool ours = now.any && ch.done && !ch.from.empty() && now.dev == ch.dev && now.ino == ch.ino;
        const bool beside = ch.data || dataBack[ch.commit] || Held(commits[ch.commit].target) == before[ch.commit].data;
        if (theirs[ch.commit]) {
            if (ch.kept.empty()) return;
            if (!now.any && beside && (ch.data || dataBack[ch.commit] || trusted[ch.commit]) && !dataIn[ch.commit] &&
                renameNoReplace(ch.kept, ch.name) == 0) {
                if (ch.data) dataBack[ch.commit] = true;
                ch.kept.clear();
                ch.done = false;
            } else {
                keep(ch, "another run may have written it since");
            }
            return;
        }
        if (!ch.kept.empty() && ch.data && (ours || !now.any))
            if (const std::string index = foreignIndex(ch.commit); !index.empty())
                foreign[ch.commit] = index + " holds a file this run did not write";
        // From here on the change stays done only while its name holds this run's file, which it leaves there.
        ch.done = ours;
        if (!ch.kept.empty() && !foreign[ch.commit].empty()) {
            keep(ch, foreign[ch.commit]);
        } else if (!ch.kept.empty()) {
            int put = -1;
            if (ours && beside) put = rename(ch.kept.c_str(), ch.name.c_str());
            else if (!now.any && beside) put = renameNoReplace(ch.kept, ch.name);
            const int err = put == 0 ? 0 : !now.any || ours ? errno : 0;
            if (put == 0 && ch.data) dataBack[ch.commit] = true;
            if (put == 0) ch.done = false;
            // Earlier data that stays out, kept aside (the only copy left), is named with its indexes and the command
            // that puts them back: its name holds another run's file (a run that took the lock this run lost), or the
            // rename failed.
            if (put != 0 && ch.data)
                keep(ch, err ? std::string("it could not be renamed back (") + strerror(err) + ")"
                             : "another run may have written it since");
            else if (put != 0)
                keep(ch, std::string());
            ch.kept.clear();
        } else if (ours) {
            unlink(ch.name.c_str());  // the new file: no earlier one was there
            ch.done = false;
        }
    };
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) undo(*it);
    // Where the data name of such an output is shown to hold this run's new data, its new indexes go into the index
    // names that hold nothing.
    std::vector<bool> ownData(commits.size());
    for (const Change& ch : changes)
        if (ch.data && ch.done && trusted[ch.commit]) {
            const Held now(ch.name);
            ownData[ch.commit] = now.any && now.dev == ch.dev && now.ino == ch.ino;
        }
    for (Change& ch : changes)
        if (theirs[ch.commit] && dataIn[ch.commit] && !ch.data && !ch.done && !ch.from.empty()) {
            if (change && ownData[ch.commit] && !Held(ch.name).any && renameNoReplace(ch.from, ch.name) == 0) {
                ch.done = ch.moved = true;
                continue;
            }
            newKept.insert(ch.from);
            fprintf(stderr, "Warning: the new index of %s was not put in place, as another run may have written %s "
                    "since: %s holds it\n", commits[ch.commit].path.c_str(), commits[ch.commit].path.c_str(),
                    ch.from.c_str());
        }
    // Each earlier output that stays kept aside so is named on a line of its own, with the command that puts it back.
    for (size_t n = 0; n < commits.size(); ++n) {
        // Without change, an earlier index kept of an output whose new data is in place, and whose earlier data there
        // was none of (a stale o.bai beside a new o.bam), is named alone, with no command: the data in place may not be
        // what it indexes.
        for (const auto& [kept, held, why] : indexesKept[n])
            if (!change && !dataKept[n] && dataIn[n])
                fprintf(stderr, "Warning: the earlier %s was not put back, as %s: %s holds it, an index kept aside "
                        "without its data; no command puts it back, as the data in place may not be what it indexes\n",
                        held.c_str(), why.c_str(), kept.c_str());
        if (foreign[n].empty() || !dataKept[n]) continue;
        const auto& [data, held] = keptHere[n].front();
        std::vector<std::pair<std::string, std::string>> indexes(keptHere[n].begin() + 1, keptHere[n].end());
        std::string with, intro;
        for (const auto& [kept, name] : indexes) with += (with.empty() ? ", with its indexes " : ", ") + kept;
        const std::string command = putBackCommand(data, held, indexes, true, intro);
        fprintf(stderr, "Warning: the earlier %s was not put back, as %s: %s holds it%s; %s: %s\n", held.c_str(),
                foreign[n].c_str(), data.c_str(), with.c_str(), intro.c_str(), command.c_str());
    }
    return lost;
}

// The outputs of commits, as the user named them.
std::string outputsOf(const std::vector<Commit>& commits) {
    std::vector<std::string> paths;
    for (const Commit& c : commits) paths.push_back(c.path);
    return joined(paths);
}

// Puts commits in place as commitRunOutputs says (outputfiles.h), syncing when durable and holding
// the folders' commit locks when exclusive. Returns the error, empty on success. With hooked, the
// test hook is called before each change and after the end. With report, the error is also printed
// as one line on standard error, before a signal held meanwhile ends the process.
std::string runCommits(std::vector<Commit>& commits, bool hooked, bool durable, bool exclusive, bool report) {
    RunFiles& st = runFiles();
    int step = 0;
    int injected = 0;
    auto hook = [&] {
        if (hooked && st.commitHook) injected = st.commitHook(++step);
    };
    // The pending files go, with their index files. The line is out while signals are still held: it may be the only
    // one that names where the earlier files kept aside are.
    std::set<std::string> newKept;  // new indexes that stay under their pending names (putBack)
    std::vector<Change> changes;    // the changes of the stretch (below)
    auto fail = [&](const std::string& why) {
        {
            // A pending file renamed into place is gone from its name: it is neither removed nor named.
            std::set<std::string> stay = newKept;
            for (const Change& ch : changes)
                if (ch.moved) stay.insert(ch.from);
            std::lock_guard<std::mutex> g(st.lock);
            for (const Commit& c : commits) removePending(c.pending, stay);
            st.left.insert(newKept.begin(), newKept.end());
        }
        if (report && !why.empty()) {
            fprintf(stderr, "%s\n", why.c_str());
            fflush(stderr);
        }
        return why;
    };
    auto what = [](size_t k) { return k ? "Failed to create index file " : "Failed to write output file "; };
    // A finished file is gone only where the file system says so (ENOENT): one that does not answer (a brick
    // restarting) is waited for.
    for (Commit& c : commits) {
        for (size_t k = 0; k < c.moves.size(); ++k) {
            const std::string& from = c.moves[k].first;
            const std::string& to = c.moves[k].second;
            const auto [folder, file] = splitPath(from);
            struct stat s;
            int err = askFileSystem(folder, file.c_str(), [&] { return lstat(from.c_str(), &s) == 0 ? 0 : errno; });
            if (err == ENOENT || (!err && !S_ISREG(s.st_mode)))
                return fail(what(k) + to + ": its finished file " + from + " is gone");
            if (!err && durable)
                err = askFileSystem(folder, file.c_str(), [&] { return syncFile(from) ? 0 : errno; });
            if (err) return fail(what(k) + to + ": " + strerror(err));
        }
    }
    // The folders changed, each with the names of its files the commit may change, which its claims there name: each
    // output's data and the indexes written beside it, and the earlier indexes that go. Those are found again once
    // the folders are held, and only those named here may go.
    const std::set<std::string> written = writtenNames(commits);
    std::map<std::string, std::set<std::string>> folders;
    auto mayChange = [&](const std::string& name) { folders[splitPath(name).first].insert(splitPath(name).second); };
    auto named = [&](const std::string& name) {
        auto it = folders.find(splitPath(name).first);
        return !exclusive || (it != folders.end() && it->second.count(splitPath(name).second));
    };
    for (Commit& c : commits) {
        if (!exclusive) break;
        folders[splitPath(c.path).first];
        for (const auto& move : c.moves) mayChange(move.second);
        std::lock_guard<std::mutex> g(st.lock);
        for (const std::string& n : earlierIndexes(c, written)) mayChange(n);
    }
    std::string unheld;
    std::shared_ptr<void> held = holdCommitLocks(folders, commits.empty() ? std::string() : commits.front().path,
                                                 unheld);
    if (!held) return fail("Failed to put " + outputsOf(commits) + " in place: " + unheld);
    SignalHold signals;
    // The lock files go before a signal held meanwhile ends the process.
    struct Release {
        std::shared_ptr<void>& locks;
        ~Release() { locks.reset(); }
    } release{held};
    for (Commit& c : commits) {
        {
            std::lock_guard<std::mutex> g(st.lock);
            c.removals = earlierIndexes(c, written);
        }
        c.removals.erase(std::remove_if(c.removals.begin(), c.removals.end(), [&](auto& n) { return !named(n); }),
                         c.removals.end());
        std::string why = checkCommit(c);
        if (!why.empty()) return fail(why);
    }
    // The earlier index files first (those that go, and those the new ones replace), then the data
    // and index files of each output.
    auto add = [&](const std::string& name, const std::string& from, const char* what, size_t commit, bool data) {
        changes.push_back(Change{name, from, "", what});
        changes.back().commit = commit;
        changes.back().data = data;
    };
    std::vector<Before> before;  // what each output's names held as the stretch began
    for (size_t n = 0; n < commits.size(); ++n) {
        const Commit& c = commits[n];
        before.push_back(Before{Held(c.target), {}});
        for (const std::string& name : indexNamesBeside(c, false, true))
            before.back().indexes.emplace_back(name, Held(name).any);
        for (const std::string& name : c.removals) add(name, "", "Failed to remove the earlier index file ", n, false);
        for (size_t k = 1; k < c.moves.size(); ++k) {
            struct stat s;
            if (lstat(c.moves[k].second.c_str(), &s) == 0)
                add(c.moves[k].second, "", "Failed to remove the earlier index file ", n, false);
        }
    }
    for (size_t n = 0; n < commits.size(); ++n)
        for (size_t k = 0; k < commits[n].moves.size(); ++k)
            add(commits[n].moves[k].second, commits[n].moves[k].first, what(k), n, k == 0);
    // Kept-aside names of changes that did not end done, and those put back, go; a name that could
    // not be put back keeps its earlier content where the message says. A kept link goes only while the
    // name still holds its file: where runs are not kept apart another run may have replaced it, and the
    // link is then the only copy of the earlier file (it stays, for the next run to name).
    auto dropKept = [&] {
        for (Change& ch : changes)
            if (!ch.kept.empty() && !ch.done && !ch.aside && Held(ch.kept) == Held(ch.name))
                unlink(ch.kept.c_str());
    };
    std::string why;
    LockLoss loss = LockLoss::none;
    FolderNames claimed;  // names another run's claim since names
    // What the outputs whose new data stays in place hold, once what goes back has gone back (the clauses of the
    // message that name them; how: why the run stopped): this run's new data; where a later claim of another run names
    // one of its names, files of both runs, as a change may land after the check before it, over that run's files; and
    // where the run cannot account for the claims, lost its lock or its file system did not answer, its new data
    // unless another run wrote it since.
    auto inPlace = [&](LockLoss how) {
        const bool sure = how == LockLoss::none || how == LockLoss::claimed;
        std::vector<std::string> both, ours, unsure;
        for (size_t n = 0; n < commits.size(); ++n) {
            bool in = false, named = false;
            for (const Change& ch : changes) {
                if (ch.commit != n) continue;
                in = in || (ch.data && ch.done);
                named = named || ((ch.done || ch.aside) && claimed.has(ch.name));
            }
            if (in) (!sure ? unsure : named ? both : ours).push_back(commits[n].path);
        }
        std::string clauses;
        if (!both.empty())
            clauses += "; " + joined(both) + (both.size() == 1 ? " may hold" : " may each hold") +
                       " files of both runs, as a change of this run may have reached the file system after that run's";
        if (!ours.empty())
            clauses += "; " + joined(ours) + (ours.size() == 1 ? " holds" : " hold") + " this run's new data";
        if (!unsure.empty())
            clauses += "; " + joined(unsure) + (unsure.size() == 1 ? " holds" : " hold") + " this run's new data " +
                       "unless another run wrote " + (unsure.size() == 1 ? "it" : "them") + " since";
        return clauses;
    };
    try {
        for (Change& ch : changes) {
            hook();
            // Before each change the lock of its folder is confirmed: a run that lost it stops, puts back what is
            // still its own and fails, as another run may be writing the same names.
            const std::string lost = lostCommitLock(held, &loss, &claimed, splitPath(ch.name).first);
            if (!lost.empty()) {
                why = "Failed to put " + outputsOf(commits) + " in place: " + lost;
                break;
            }
            int err = injected;
            if (!err) {
                std::lock_guard<std::mutex> g(st.lock);
                if (!keepAside(ch)) err = errno;
            }
            if (!err && ch.from.empty() && !ch.aside && unlink(ch.name.c_str()) != 0 && errno != ENOENT) err = errno;
            if (!err && !ch.from.empty()) {
                struct stat from{};
                if (lstat(ch.from.c_str(), &from) != 0 || rename(ch.from.c_str(), ch.name.c_str()) != 0) err = errno;
                ch.moved = !err;
                ch.dev = from.st_dev;
                ch.ino = from.st_ino;
            }
            if (err) {
                // A finished file that went meanwhile: a run that took this one for ended removed it (its locks
                // dropped by a restart of the file server, or not seen from another mount of one machine).
                struct stat from;
                const bool gone = err == ENOENT && !ch.from.empty() && lstat(ch.from.c_str(), &from) != 0;
                why = ch.what + ch.name + ": " + (gone ? "its finished file " + ch.from + " is gone" : strerror(err));
                break;
            }
            ch.done = true;
        }
    } catch (...) {
        putBack(changes, commits, before, claimed, newKept);
        dropKept();
        fail(std::string());
        throw;
    }
    if (!why.empty()) {
        // Nothing goes back without the lock, asked again whatever failed (an outage that failed a change may have
        // dropped it). A lock lost is taken again (holdCommitLocks' retake, bounded, adding no claim) before what is
        // still this run's goes back; not after its file system did not answer for as long as a run waits for it.
        // A claim of another run's leaves the lock held: what this run put in place and that run replaced stays.
        std::string unheld;
        if (loss == LockLoss::none && held) lostCommitLock(held, &loss, &claimed);
        if (loss == LockLoss::lost || loss == LockLoss::noAnswer) {
            held.reset();
            if (loss == LockLoss::lost) held = holdCommitLocks(folders, commits.front().path, unheld, true);
            else unheld = "its file system did not answer";
        }
        const std::string lost = putBack(changes, commits, before, claimed, newKept, held != nullptr);
        why += inPlace(loss);
        if (!held && !lost.empty())
            why += "; the earlier files were not put back, as the lock could not be taken again (" + unheld + "): " +
                   lost;
        else if (!lost.empty())
            why += "; the earlier files could not be put back: " + lost;
        dropKept();
        return fail(why);
    }
    // Every change made: the claims are looked at once more, as the last change may have landed after its check. Where
    // they stop the run, what is in place stays, and so does each earlier output kept aside, named with the command
    // that puts it back: what the run put in place may hold another run's files.
    LockLoss lateLoss = LockLoss::none;
    std::string late = claimedSince(held, claimed, &lateLoss);
    if (!late.empty()) {
        putBack(changes, commits, before, claimed, newKept, false, "this run failed once its outputs were in place");
        late = "Failed to put " + outputsOf(commits) + " in place: " + late + inPlace(lateLoss);
    }
    std::set<std::string> changed;
    std::vector<const Change*> gone;  // changes whose kept name an unlink answered gone
    {
        std::lock_guard<std::mutex> g(st.lock);
        for (const Change& ch : changes) {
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
        for (const Change& ch : changes)
            if (!ch.kept.empty() && unlink(ch.kept.c_str()) != 0 && errno != ENOENT) retireKept(ch);
            else if (!ch.kept.empty()) gone.push_back(&ch);
    }
    // A file server may answer that a name went (ENOENT, and an lstat at once too) while it keeps it: the earlier file
    // kept aside has another name (a "cp -al" snapshot, a backup by hard links), and a fresh listing of the folder
    // shows the kept name a moment longer. Each is looked for in its folder's listing; one that is still there is
    // removed once more after a short wait, and if it stays it is a file the run could not remove (retireKept), never
    // offered back over the output.
    std::vector<const Change*> still = keptStill(gone);
    if (!still.empty()) {
        const timespec wait{1, 0};
        nanosleep(&wait, nullptr);
        for (const Change* ch : still) unlink(ch->kept.c_str());
        still = keptStill(still);
        std::lock_guard<std::mutex> g(st.lock);
        for (const Change* ch : still) retireKept(*ch);
    }
    if (durable)
        for (const std::string& f : changed) syncFile(f, true);
    for (const Commit& c : commits) {
        if (c.removals.empty() || !late.empty()) continue;
        fprintf(stderr, "Removed the earlier index files of %s that no new index replaces: %s\n", c.path.c_str(),
                joined(c.removals).c_str());
    }
    if (report && !late.empty()) {  // out while signals are still held, as a failure's line
        fprintf(stderr, "%s\n", late.c_str());
        fflush(stderr);
    }
    hook();
    return late;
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
        if (c.indexed) c.removals = earlierIndexes(c, writtenNames({c}));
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
    why = runCommits(one, false, !priv, !priv, false);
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
    // The line is printed within the commit: a signal held meanwhile is delivered once it is out.
    std::string why = runCommits(all, true, true, true, true);
    if (!why.empty()) throw ReportedError(why);
}

void discardRunOutputs() {
    RunFiles& st = runFiles();
    std::lock_guard<std::mutex> g(st.lock);
    for (const Commit& c : st.completed) removePending(c.pending);
    st.completed.clear();
    st.completedNames.clear();
    st.holdCommits = false;
}

void setCommitStepHook(int (*hook)(int step)) { runFiles().commitHook = hook; }
void setKeepAsideLinkHook(int (*hook)()) { runFiles().linkHook = hook; }
void setLockStepHook(int (*hook)(int step)) { runFiles().lockHook = hook; }

}  // namespace korva::inline output
