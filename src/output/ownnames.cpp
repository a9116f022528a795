// The run's own names beside its outputs (pending files, kept-aside earlier files, step folders); the sweep of what ended runs left is in sweep.cpp.
//
// Every name a run makes in a folder reads "<kind><process id>-<six letters>-<tail>", the letters those
// of a lock file the run holds there (runlocks.cpp), which shows whether the run has ended.
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/runstatus.h"
#include "output/outputfiles.h"
#include "output/runfiles.h"

namespace korva::inline output {

const std::string kPendingKind = ".tmp-";
const std::string kKeptKind = ".old-";
const std::string kStepsKind = ".steps-";
const char* const kCommitLock = ".tmp-commit-lock";

// The output's file name as the run's own names end: all of it, or, when the whole would pass the
// longest file name with the kind, the longest process number (7 digits) and, after it, an index
// suffix (".crai") and the ".XXXXXX" of a file compressed in place, a hash of all of it (16 hex
// digits and "~") then its last bytes: the ending, which may choose the format, stays whatever the
// output's length, and long names that differ in their first bytes alone still end apart.
std::string ownTail(const std::string& kind, const std::string& name) {
    const size_t room = NAME_MAX - kind.size() - 7 - 6 - 2 - 12;
    if (name.size() <= room) return name;
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : name) hash = (hash ^ c) * 1099511628211ull;
    char mark[18];
    snprintf(mark, sizeof mark, "%016llx~", (unsigned long long)hash);
    return mark + name.substr(name.size() - (room - 17));
}

bool parseOwn(const std::string& entry, OwnName& out) {
    for (const std::string* kind : {&kPendingKind, &kKeptKind, &kStepsKind}) {
        if (entry.compare(0, kind->size(), *kind) != 0) continue;
        size_t at = kind->size();
        long pid = 0;
        while (at < entry.size() && at < kind->size() + 7 && isdigit((unsigned char)entry[at]))
            pid = pid * 10 + (entry[at++] - '0');
        if (at == kind->size() || at + 8 > entry.size() || entry[at] != '-' || entry[at + 7] != '-') return false;
        for (size_t k = at + 1; k < at + 7; ++k)
            if (!strchr(kLetterChars, entry[k]) || entry[k] == 0) return false;
        out = OwnName{*kind, pid, entry.substr(at + 1, 6), entry.substr(at + 8)};
        return true;
    }
    return false;
}


// The output's file name as the files of its private folder begin: all of it, or its last bytes
// when a step number, an ending and an index suffix after it could pass the longest file name.
std::string privateStem(const std::string& name) {
    const size_t room = NAME_MAX - 40;
    return name.size() <= room ? name : name.substr(name.size() - room);
}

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

void removePending(const std::string& pending, const std::set<std::string>& kept) {
    RunFiles& st = runFiles();
    if (!st.made.erase(pending)) return;  // not this run's file
    st.pending.erase(pending);
    // A name that cannot be removed (its file system does not answer) is tried once more at exit.
    auto remove = [&](const std::string& name) {
        struct stat s;
        if (unlink(name.c_str()) == 0 || errno == ENOENT || (lstat(name.c_str(), &s) != 0 && errno == ENOENT))
            unregisterCleanup(name);
        else
            st.unremoved.insert(name);
    };
    if (!kept.count(pending)) remove(pending);
    else unregisterCleanup(pending);
    for (const char* s : kIndexSuffixes) {
        if (!kept.count(pending + s)) remove(pending + s);
        else unregisterCleanup(pending + s);
    }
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

// ---- Step folders ----

void addPrivateFolder(const std::string& folder) {
    std::lock_guard<std::mutex> g(runFiles().lock);
    runFiles().privateFolders.push_back(comparable(folder));
}

std::string workFolderOf(const std::string& output) {
    std::lock_guard<std::mutex> g(runFiles().lock);
    if (auto same = runFiles().outputsByPath.find(output); same != runFiles().outputsByPath.end()) {
        const OutputFile* o = same->second.front();
        return o->direct ? tempFolder() : splitPath(o->target).first;
    }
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
            sweepStepFolder(folder, output);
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
        // A folder that stays (set aside first, under "-gone", where it could be) is tried once more at exit; so is
        // one whose file system does not answer (evicted), which is named then.
        struct stat st;
        removeFolderWithFiles(folder);
        auto gone = [&](const std::string& name) { return lstat(name.c_str(), &st) != 0 && errno == ENOENT; };
        if (gone(folder) && gone(folder + "-gone")) {
            unregisterCleanup(folder);
            continue;
        }
        std::lock_guard<std::mutex> g(runFiles().lock);
        runFiles().unremoved.insert(folder);
    }
}

}  // namespace korva::inline output
