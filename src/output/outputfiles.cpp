// The outputs a run registers and checks at set-up (against its inputs, each other and the descriptors it was given), and the pending files and streams it writes them through.
#include "output/outputfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "base/runstatus.h"
#include "output/indexnames.h"
#include "output/outputname.h"
#include "output/runfiles.h"

namespace korva::inline output {

namespace {

// Whether the entry at path (a name as an output takes it: no link is followed) is a file the run
// reads; the input then.
const InputFile* inputAt(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || isNullDevice(st)) return nullptr;
    const RunFiles& state = runFiles();
    auto it = state.inputIds.find({st.st_dev, st.st_ino});
    return it == state.inputIds.end() ? nullptr : &state.inputs[it->second];
}

[[noreturn]] void refuseAsInput(const OutputFile& out, const std::string& shown, const InputFile& in) {
    throw InputError(out.what + ": output file is also an input: " + shown + " (" + in.what + " " + in.name + ")");
}

// The files an output is, by device and inode, with the name that shows each: for a stream the
// file its descriptor is open on, otherwise each of its names that holds a file. The null device is
// no file here: writing it twice loses nothing.
std::vector<std::pair<std::pair<dev_t, ino_t>, std::string>> filesOf(const OutputFile& out) {
    std::vector<std::pair<std::pair<dev_t, ino_t>, std::string>> files;
    struct stat st;
    if (out.stream >= 0) {
        if (fstat(out.stream, &st) == 0 && !isNullDevice(st)) files.push_back({{st.st_dev, st.st_ino}, out.path});
        return files;
    }
    for (auto& [shown, taken] : out.names)
        if (lstat(taken.c_str(), &st) == 0 && !isNullDevice(st)) files.push_back({{st.st_dev, st.st_ino}, shown});
    return files;
}

// The keys under which a name in comparable form is found among the outputs' names (RunFiles::outputNames): the name
// itself, and, when its folder can be looked at, its file name in the identity of that folder (device and inode, as
// the name is registered), and that name in lower case (a key beginning with "~"). Two names are one when they share a
// key: the same text, or the same name in one folder reached two ways (a bind mount of a folder, a share mounted
// twice); or, by the key in lower case, two names that differ only in case, in a folder that answers both as one file
// (caseBlind).
std::vector<std::string> nameKeys(const std::string& name) {
    std::vector<std::string> keys{"=" + name};
    auto [folder, file] = splitPath(name);
    struct stat st;
    if (stat(folder.c_str(), &st) == 0) {
        const std::string id = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "/";
        keys.push_back(id + file);
        for (char& c : file) c = char(tolower((unsigned char)c));
        keys.push_back("~" + id + file);
    }
    return keys;
}

// Whether folder looks names up without regard to case, as exFAT, FAT and SMB mounts do: "CALLS.vcf.gz" and
// "calls.vcf.gz" are one file there, and through FUSE each spelling gets an inode number of its own, so that only a
// lookup tells. An entry the folder holds is looked up in the other case: the run's lock file there, made with the
// pending file of its first output there, or one before it. Two entries of one name in two cases show a folder that
// minds case; an entry that went meanwhile (another run's) tells nothing, and the next is asked.
bool caseBlind(const std::string& folder) {
    const std::set<std::string> entries = folderEntries(folder);
    for (const std::string& entry : entries) {
        std::string other = entry;
        for (char& c : other) {
            const unsigned char u = (unsigned char)c;
            c = char(islower(u) ? toupper(u) : tolower(u));
        }
        if (other == entry) continue;
        if (entries.count(other)) return false;
        struct stat st;
        if (lstat((folder + "/" + other).c_str(), &st) == 0) return true;
        if (lstat((folder + "/" + entry).c_str(), &st) == 0) return false;
    }
    return false;
}

// Refuses an indexed output where a name readers take before its new index may be another file's index, or where
// its new index would replace one or be taken by readers of a file beside it, or of another output of the run, before
// that file's own (indexNameClash); beside a link the output is named through, the names readers take first. Called
// before the run changes anything there.
void refuseIndexNameClash(const OutputFile& out) {
    if (!out.indexed || out.error) return;
    PlannedOutputs others;  // the run's other indexed outputs, which it writes beside this one
    for (const auto& o : runFiles().outputs)
        if (o.get() != &out && o->indexed && !o->error) others.push_back({o->path, o->names.front().second, o->index});
    for (const std::string& base : {out.target, out.path}) {
        const bool written = base == out.target;
        if (const std::string clash = indexNameClash(base, out.index, written, written ? others : PlannedOutputs());
            !clash.empty())
            throw InputError(out.what + ": output file " + out.path + ": " + clash);
    }
}

// Refuses out when it names an open descriptor (directly or through links) that the run was not
// given, and otherwise takes a copy of that descriptor now, before the run opens files of its own
// that could take its number.
void takeStream(OutputFile& out) {
    RunFiles& st = runFiles();
    const int n = streamDescriptor(out.path);
    if (n < 0) return;
    struct stat now;
    bool given = fstat(n, &now) == 0;
    if (given && st.descriptorsNoted) {
        auto it = st.givenDescriptors.find(n);
        given = it != st.givenDescriptors.end() && it->second == std::make_pair(now.st_dev, now.st_ino);
    }
    if (given) out.stream = fcntl(n, F_DUPFD_CLOEXEC, 3);
    if (out.stream < 0)
        throw InputError(out.what + ": output file " + out.path + " names descriptor " + std::to_string(n) +
                         ", which is not open");
}

// Registers an output (see addRunOutput); its pending file is made when reserve is set and it
// is no device or pipe. Returns the record; err is set (and reserved empty) when the pending
// file cannot be made. Called under the lock.
OutputFile* registerOutput(const std::string& path, const std::string& what, IndexKind index, bool reserve,
                           int& err) {
    RunFiles& state = runFiles();
    err = 0;
    refuseDashOutput(path, what);
    auto same = state.outputsByPath.find(path);
    if (same != state.outputsByPath.end())
        for (OutputFile* o : same->second)
            if (o->what == what && o->owner == state.ownerId) return o;
    auto out = std::make_unique<OutputFile>();
    out->path = path;
    out->what = what;
    out->owner = state.ownerId;
    // A stream (a name of an open descriptor, such as /dev/stdout) is written as it is, whatever
    // it leads to, and so is a device or pipe; only a regular file or a new one is looked for
    // along the links.
    struct stat st;
    const bool stream = !descriptorOnTheWay(path).empty();
    const bool exists = stat(path.c_str(), &st) == 0;
    if (!exists && errno == ELOOP) err = ELOOP;
    if (!stream && exists && S_ISDIR(st.st_mode)) err = EISDIR;
    out->direct = stream || (exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode));
    out->index = out->direct ? IndexKind::none : index;
    out->indexed = out->index != IndexKind::none;
    if (out->direct) out->target = path;
    else if (!followLinks(path, out->target)) err = ELOOP;
    for (const std::string& name : {splitPath(path).second, splitPath(out->target).second})
        if (!out->direct && isOwnName(name))
            throw InputError(what + ": output file " + path +
                             " has the name of a file this program makes for itself (" + name + ")");
    out->error = err;
    out->names.emplace_back(path, comparable(out->target));
    if (out->indexed) {
        // The index files go beside the file written, as names of their own (a link there is
        // replaced); the names beside a link to it are taken too, as an earlier index there goes
        // with the commit. The other names a reader looks for an index by ("o.bai" beside "o.bam")
        // are no output's: an earlier file there goes with the commit, but "o" and "o.bam" may both
        // be written.
        for (const std::string& base : {out->target, path})
            for (const std::string& index : indexNamesOf(base, false)) {
                std::pair<std::string, std::string> name(index, comparable(index));
                bool known = false;
                for (auto& n : out->names) known |= n.second == name.second;
                if (!known) out->names.push_back(std::move(name));
            }
    }
    // A descriptor of another process is opened by name at its start, not where that process
    // writes: a file behind it would be written over in place.
    if (stream && streamDescriptor(path) < 0 && exists && S_ISREG(st.st_mode))
        throw InputError(what + ": output file " + path +
                         " is a descriptor of another process: pass the descriptor itself (/dev/fd/N) or name the "
                         "file");
    if (stream) takeStream(*out);
    const bool null = exists && isNullDevice(st);
    std::vector<std::vector<std::string>> keys;
    for (auto& [shown, name] : out->names) keys.push_back(nameKeys(name));
    try {
        for (auto& [shown, name] : out->names)
            if (const InputFile* in = inputAt(name)) refuseAsInput(*out, shown, *in);
        // Names are one when they name one entry of one folder, however the folder is reached (a
        // bind mount) or the name is spelled (in a folder blind to case); the null device may take
        // any number of outputs. The output named is the first registered that takes one of the
        // names, and the name shown its first one that output takes.
        size_t first = state.outputs.size();
        const std::string* clash = nullptr;
        for (size_t k = 0; k < out->names.size() && !null; ++k)
            for (const std::string& key : keys[k])
                if (auto it = state.outputNames.find(key); it != state.outputNames.end() && it->second < first &&
                    (key[0] != '~' || caseBlind(splitPath(out->names[k].second).first))) {
                    first = it->second;
                    clash = &out->names[k].first;
                }
        if (clash)
            throw InputError(what + ": output file is also an output of " + state.outputs[first]->what + ": " + *clash);
        // A stream is compared by the file it is open on: "/dev/stdout" and "/proc/self/fd/1", or
        // "/dev/stdout" run with "> m.txt" beside an output m.txt, are one file written twice.
        if (out->stream >= 0) {
            struct stat s;
            if (fstat(out->stream, &s) == 0 && !isNullDevice(s))
                if (auto in = state.inputIds.find({s.st_dev, s.st_ino}); in != state.inputIds.end())
                    refuseAsInput(*out, path, state.inputs[in->second]);
        }
        // A stream against every output, another output against the streams.
        auto oneFile = [&](const OutputFile& other) {
            for (auto& [id, shown] : filesOf(*out))
                for (auto& [otherId, otherShown] : filesOf(other))
                    if (id == otherId)
                        throw InputError(what + ": output file is also an output of " + other.what + ": " + shown +
                                         " (one open file with " + otherShown + ")");
        };
        if (out->stream >= 0)
            for (auto& other : state.outputs) oneFile(*other);
        else
            for (const OutputFile* other : state.streamOutputs) oneFile(*other);
    } catch (...) {
        if (out->stream >= 0) ::close(out->stream);
        throw;
    }
    if (out->direct) state.direct.insert(path);
    if (out->stream >= 0) state.streams[path] = out->stream;
    // Outputs of one name (the null device) share their private folder: names made there are told
    // apart.
    if (same != state.outputsByPath.end()) state.shared.emplace(path, 0);
    if (!err && state.sweepAtOnce) {
        refuseIndexNameClash(*out);
        sweepOutput(*out);
    }
    if (reserve && !out->direct && !err) {
        out->reserved = makePending(out->target);
        if (out->reserved.empty()) err = errno;
    }
    for (const std::vector<std::string>& forName : keys)
        for (const std::string& key : forName) state.outputNames.emplace(key, state.outputs.size());
    state.outputsByPath[path].push_back(out.get());
    if (out->stream >= 0) state.streamOutputs.push_back(out.get());
    state.outputs.push_back(std::move(out));
    return state.outputs.back().get();
}

// createPendingOutput's work: an empty name with errno set when no file can be made.
std::string makePendingOutput(const std::string& path) {
    RunFiles& st = runFiles();
    std::lock_guard<std::mutex> g(st.lock);
    OutputFile* out = nullptr;
    // While algos are created, an output is an earlier registration of the same algo; later,
    // any registration of the name.
    if (auto same = st.outputsByPath.find(path); same != st.outputsByPath.end())
        for (OutputFile* o : same->second)
            if (st.owner.empty() || o->owner == st.ownerId) out = o;
    if (!out) {
        int err = 0;
        out = registerOutput(path, st.owner.empty() ? "Output" : st.owner, IndexKind::none, false, err);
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
        struct stat s;
        if (stat(out->target.c_str(), &s) == 0 && S_ISDIR(s.st_mode)) {
            errno = EISDIR;
            return pending;
        }
        pending = makePending(out->target);
        if (pending.empty()) return pending;
    }
    st.pending[pending] = out;
    return pending;
}

}  // namespace

void noteGivenDescriptors() {
    RunFiles& st = runFiles();
    std::lock_guard<std::mutex> g(st.lock);
    st.givenDescriptors.clear();
    auto note = [&](int fd) {
        struct stat s;
        if (fstat(fd, &s) == 0) st.givenDescriptors[fd] = {s.st_dev, s.st_ino};
    };
    if (DIR* d = opendir("/proc/self/fd")) {
        const int own = dirfd(d);
        while (dirent* e = readdir(d)) {
            char* end = nullptr;
            const long fd = strtol(e->d_name, &end, 10);
            if (end != e->d_name && !*end && fd >= 0 && fd != own && fd < (1L << 30)) note(int(fd));
        }
        closedir(d);
    } else {
        for (int fd = 0; fd < 1024; ++fd) note(fd);
    }
    st.descriptorsNoted = true;
}

void addRunInput(const std::string& path, const std::string& what, bool indexes) {
    if (path.empty()) return;
    std::vector<std::string> names{path};
    if (indexes) {
        for (const char* s : kIndexSuffixes) names.push_back(path + s);
        if (path.size() > 4 && path.compare(path.size() - 4, 4, ".bam") == 0)
            names.push_back(path.substr(0, path.size() - 4) + ".bai");
    }
    RunFiles& state = runFiles();
    std::lock_guard<std::mutex> g(state.lock);
    for (const std::string& name : names) {
        struct stat st;
        // A file read already was looked for among the outputs then, and every output registered since was
        // looked for among the files read.
        if (stat(name.c_str(), &st) != 0 || state.inputIds.count({st.st_dev, st.st_ino})) continue;
        InputFile in{st.st_dev, st.st_ino, name, what};
        for (auto& out : state.outputs)
            for (auto& [shown, taken] : out->names) {
                struct stat o;
                const bool same = out->stream >= 0 ? fstat(out->stream, &o) == 0 : lstat(taken.c_str(), &o) == 0;
                if (same && !isNullDevice(st) && o.st_dev == st.st_dev && o.st_ino == st.st_ino)
                    refuseAsInput(*out, shown, in);
            }
        state.inputIds.emplace(std::make_pair(st.st_dev, st.st_ino), state.inputs.size());
        state.inputs.push_back(std::move(in));
    }
}

void sweepRunOutputs() {
    RunFiles& st = runFiles();
    std::lock_guard<std::mutex> g(st.lock);
    st.sweepAtOnce = true;
    std::vector<const OutputFile*> outs;
    for (auto& o : st.outputs)
        if (!o->error) outs.push_back(o.get());
    for (const OutputFile* o : outs) refuseIndexNameClash(*o);
    sweepOutputs(outs);
}

IndexKind vcfIndexKind(const std::string& path) {
    return path.ends_with(".gz") ? IndexKind::tabix : IndexKind::linear;
}

bool addRunOutput(const std::string& path, const std::string& what, IndexKind index) {
    std::lock_guard<std::mutex> g(runFiles().lock);
    int err = 0;
    registerOutput(path, what, index, true, err);
    if (err) {
        errno = err;
        return false;
    }
    return true;
}

void reserveRunOutput(const std::string& path, const std::string& what, IndexKind index) {
    if (!addRunOutput(path, what, index))
        throw InputError("Failed to create output file " + path + ": " + strerror(errno));
}

void setRunFileOwner(const std::string& name) {
    RunFiles& st = runFiles();
    std::lock_guard<std::mutex> g(st.lock);
    st.owner = name;
    // Two algos of one name are two owners: their outputs never share a registration.
    static int made = 0;
    st.ownerId = name.empty() ? 0 : ++made;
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
    std::lock_guard<std::mutex> g(runFiles().lock);
    return runFiles().direct.count(name) != 0;
}

bool isStreamOutput(const std::string& name) {
    std::lock_guard<std::mutex> g(runFiles().lock);
    return runFiles().streams.count(name) != 0;
}

int openOutputDescriptor(const std::string& name, int flags, mode_t mode) {
    int stream = -1;
    {
        std::lock_guard<std::mutex> g(runFiles().lock);
        auto it = runFiles().streams.find(name);
        if (it != runFiles().streams.end()) stream = it->second;
        // A pending file is made once, exclusively (makePending), and never again by an open: a terminating signal
        // removes the run's files while its other threads go on, and one that opened its output after that (TNnovo
        // merging its direct calls as the signal ends its mapping command) made it anew, to stay once the run ended.
        if (runFiles().made.count(name)) flags &= ~O_CREAT;
    }
    if (stream >= 0) return fcntl(stream, F_DUPFD_CLOEXEC, 3);
    return ::open(name.c_str(), flags | O_CLOEXEC, mode);
}

FILE* openOutputStream(const std::string& name, const char* mode) {
    const int fd = openOutputDescriptor(name, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, mode);
    if (!f) {
        const int err = errno;
        ::close(fd);
        errno = err;
    }
    return f;
}

void forgetRunFiles() {
    discardRunOutputs();
    RunFiles& st = runFiles();
    std::lock_guard<std::mutex> g(st.lock);
    for (auto& o : st.outputs) {
        if (!o->reserved.empty()) removePending(o->reserved);
        if (o->stream >= 0) ::close(o->stream);
    }
    // Pending files of outputs that never completed (a failed run) go now, so that one that cannot go is named.
    for (const std::string& pending : std::vector<std::string>(st.made.begin(), st.made.end())) removePending(pending);
    st.privateFolders.clear();
    st.outputs.clear();
    st.outputNames.clear();
    st.outputsByPath.clear();
    st.streamOutputs.clear();
    st.inputs.clear();
    st.inputIds.clear();
    st.pending.clear();
    st.direct.clear();
    st.streams.clear();
    st.swept.clear();
    st.named.clear();
    st.shared.clear();
    st.sweepAtOnce = false;
    st.owner.clear();
    dropOwnTags();
}

}  // namespace korva::inline output
