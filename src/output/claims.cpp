// The claims that the holders of a folder's commit lock add there, and what they tell a run of the runs beside it.
//
// Its holder adds its claim there before it changes anything: a numbered line naming its process and host and the
// names of the folder's files its commit may change (see "The commit lock's claims" below); claims stay, the last
// kClaims of them. Before each change it asks again: the lock taken once more without waiting, the file at the name
// the one it locked, and no claim added since that names one of its names. Where locks do not meet (two mounts of one
// share with locks local to each, NFS mounted nolock, sshfs) runs hold the lock at once, and after a lost lock (a
// brick restart) another run may have held it: a run goes on past the claims of runs that came before it, or that
// wrote only other names, and stops for a later one of its names; of two runs of one name at once, the later stops
// the earlier. Where two machines whose locks do not meet take the lock at the very same moment, both may read the
// same claims and write one slot: the one written over makes its claim anew past the claims there, and goes on.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "output/claims.h"
#include "output/outputfiles.h"
#include "output/runfiles.h"

namespace korva::inline output {

namespace {

// Whether a host name is plain enough to be shown: letters, digits, '.', '-' and '_'.
bool plainHost(const char* host) {
    const size_t n = strlen(host);
    return n > 0 && n < 256 && strspn(host, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-_") == n;
}

// The commit lock's claims. A run that takes the lock adds its claim there, in slot (number % kClaims) of the file, a
// page of kClaimSize bytes; the file's size stays kClaims * kClaimSize (2 MiB) for good: a client whose cached size of
// the file is older still reads it whole, and a GlusterFS client keeps no copy of it in its own cache (its quick-read
// takes files of 1 MiB at most). The claims of 511 runs after its own stay there for a run to read. A claim is a line
// padded to kClaimLine bytes, then the filter of its names:
//     korvamid names <number> <process id> <six letters> <host> <folder> <check>
// The number is one more than the highest found there, so that a new claim writes over the oldest. The folder is the
// one whose files the claim names (folderOf): a snapshot of a folder made with hard links (cp -al) shares its lock
// file, and the claims of the one are no claims of the other. The names are the folder's files its commit may change,
// each as claimedKeys gives it, as a Bloom filter of kClaimBits bits: any count of names in one size, a name not among
// them seldom taken for one. Claims of the form before this one ("korvamid claim <number> <process id> <six letters>
// <host> <check>", the same filter of the names as formerKey gives them) are read too, and taken for claims of this
// folder. Against a claim of 1,000 keys (500 indexed outputs) a key is taken for one of them about twice in a million
// times (an indexed BAM output is looked for by three keys, and two more for each earlier index that goes); against
// one of 80 (40 indexed outputs) next to never. The check is a hash of the line before it and of the filter: a slot
// read while it is written, or holding anything else, holds no claim. A run writes nothing more there, not even as it
// ends.
constexpr size_t kClaimSize = 4096, kClaims = 512, kClaimLine = 256, kClaimHashes = 11, kLookPast = 8;
constexpr size_t kClaimBits = (kClaimSize - kClaimLine) * 8;
constexpr off_t kClaimsSize = off_t(kClaimSize * kClaims);
// statx's answer that a folder is the root of a mount (Linux 5.8 and later; asked of older kernels another way).
constexpr uint64_t kMountRoot = 0x2000;

// FNV-1a, 64 bits: the same on every machine and build.
uint64_t fnv(const std::string& s, uint64_t h = 14695981039346656037ull) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
}

// The index ending of a file name ("o.bam.bai": ".bai"), null for none.
const char* indexEndingOf(const std::string& name) {
    for (const char* suffix : kIndexSuffixes) {
        const size_t n = strlen(suffix);
        if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0) return suffix;
    }
    return nullptr;
}

// The letter of an index ending's kind in a claim's keys.
const char* kindOf(const char* ending) {
    return !strcmp(ending, ".bai") ? "b" : !strcmp(ending, ".tbi") ? "t" : !strcmp(ending, ".crai") ? "c"
           : !strcmp(ending, ".csi") ? "s" : "i";
}

// What a claim of the form before named a file of the folder by: an index by the name of its data or by the stem
// ("o.bam.bai" by "o.bam", "o.bai" by "o"), any other file by its name; "s.bam" and a report "s" met there.
std::string formerKey(const std::string& name) {
    const char* ending = indexEndingOf(name);
    return ending ? name.substr(0, name.size() - strlen(ending)) : name;
}

// A claim names the folder's files its commit may change (its outputs' data, the indexes written beside them and the
// earlier indexes that go) by a few keys: a file without an index ending by itself ("m.txt"), an index name "h.X" by
// h and a letter of its kind ("o.bam/b" for "o.bam.bai", "o/c" for "o.crai", "o/s" for "o.csi", "x.vcf/i" for
// "x.vcf.idx"). A BAM output thus puts two keys in a claim ("o.bam", "o.bam/b"), and one more where an earlier index
// under its stem goes ("o/b" for "o.bai"). A file is looked for by every key that may name it (lookupKeys), those of
// the claims of builds before too, which named a file with all five of its index names by itself and "/" ("o.bam/"),
// any other index name "h.X" by "h/", and "h.csi" by "h/b" or "h/t" beside "h.bai" or "h.tbi": two commits that may
// change one file always share a key, and two that change none seldom do. s.bam, s.cram, s.gz, a VCF s and a report s
// stay apart, and meet only by a file both may change (an earlier s.csi that s.bam and s.gz would each remove, neither
// being there yet).
std::vector<std::string> claimedKeys(const std::set<std::string>& names) {
    std::set<std::string> keys;
    for (const std::string& n : names) {
        const char* ending = indexEndingOf(n);
        if (!ending) {
            keys.insert(n);
            continue;
        }
        keys.insert(n.substr(0, n.size() - strlen(ending)) + "/" + kindOf(ending));
    }
    return {keys.begin(), keys.end()};
}

// The keys that may name the file name in another run's claim (claimedKeys).
std::vector<std::string> lookupKeys(const std::string& name) {
    const char* ending = indexEndingOf(name);
    if (!ending) return {name, name + "/"};
    const std::string h = name.substr(0, name.size() - strlen(ending)), x = ending;
    std::vector<std::string> keys{h + "/", h + "/" + kindOf(ending)};
    if (x == ".csi") keys.insert(keys.end(), {h + "/b", h + "/t"});  // as the claims of builds before named it
    return keys;
}

// The bits of a claim's filter that a name sets: draws of a splitmix64 stream seeded with the name's hash, each
// apart from the others (two draws a + k*b of one hash, mod a power of two, fall on common bits often enough to take
// a name for another twenty times as often).
std::array<size_t, kClaimHashes> claimBits(const std::string& name) {
    uint64_t h = fnv(name);
    std::array<size_t, kClaimHashes> bits;
    for (size_t& bit : bits) {
        uint64_t z = h += 0x9e3779b97f4a7c15ull;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        bit = size_t((z ^ (z >> 31)) % kClaimBits);
    }
    return bits;
}

// The check of a claim: its line without the check, and its filter.
std::string claimCheck(const std::string& line, const std::string& filter) {
    char check[17];
    snprintf(check, sizeof check, "%016llx", static_cast<unsigned long long>(fnv(filter, fnv(line))));
    return check;
}

// What a claim names its folder by, the same for every machine that mounts it: a hash of the folder's own name, its
// links followed, or "*" (any folder) where that name is no name of the share's (the folder is a mount's root, whose
// name is the mount point's on each machine) or cannot be found.
std::string folderOf(const std::string& folder) {
    char path[PATH_MAX];
    if (!realpath(folder.c_str(), path) || strcmp(path, "/") == 0) return "*";
    struct statx sx, up;
    if (statx(AT_FDCWD, path, AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &sx) != 0) return "*";
    if (sx.stx_attributes_mask & kMountRoot) {
        if (sx.stx_attributes & kMountRoot) return "*";
    } else if (statx(AT_FDCWD, (std::string(path) + "/..").c_str(), AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &up) != 0 ||
               up.stx_dev_major != sx.stx_dev_major || up.stx_dev_minor != sx.stx_dev_minor) {
        return "*";
    }
    char token[17];
    snprintf(token, sizeof token, "%016llx", static_cast<unsigned long long>(fnv(strrchr(path, '/') + 1)));
    return token;
}

// Whether a slot holds nothing: never written, or past the end of the file read.
bool emptySlot(const std::string& slot) { return slot.find_first_not_of('\0') == std::string::npos; }

// A claim read from a slot: its number, the process and host of its run, its folder, and the filter of its names.
struct Claim {
    uint64_t number = 0;
    long pid = 0;
    std::string host;
    std::string folder = "*";  // any folder for a claim of the form before
    bool former = false;       // a claim of the form before, its names as formerKey gives them
    std::string filter;
    // Reads slot; false when it holds no claim whole.
    bool read(const std::string& slot) {
        if (slot.size() != kClaimSize || slot[kClaimLine - 1] != '\n') return false;
        std::string line = slot.substr(0, kClaimLine - 1);
        line.erase(line.find_last_not_of(' ') + 1);
        const size_t at = line.rfind(' ');
        if (at == std::string::npos) return false;
        const std::string filterRead = slot.substr(kClaimLine);
        if (line.compare(at + 1, std::string::npos, claimCheck(line.substr(0, at), filterRead)) != 0) return false;
        char letters[7], hostRead[65], folderRead[17] = "*";
        unsigned long long n = 0;
        int used = 0;
        const bool named = sscanf(line.c_str(), "korvamid names %llu %ld %6s %64s %16s%n", &n, &pid, letters, hostRead,
                                  folderRead, &used) == 5 && size_t(used) == at;
        if (!named && (sscanf(line.c_str(), "korvamid claim %llu %ld %6s %64s%n", &n, &pid, letters, hostRead,
                              &used) != 4 || size_t(used) != at))
            return false;
        if (pid <= 0) return false;
        former = !named;
        number = n;
        host = hostRead;
        folder = folderRead;
        filter = filterRead;
        return true;
    }
    // Whether it holds the key of these bits.
    bool holds(const std::array<size_t, kClaimHashes>& key) const {
        for (size_t bit : key)
            if (!(static_cast<unsigned char>(filter[bit / 8]) >> (bit % 8) & 1)) return false;
        return true;
    }
    // Whether it names one of the names of keys, each of which it names added to named when given.
    bool meets(const ClaimKeys& keys, std::set<std::string>* named = nullptr) const;
    // " (process N on HOST)", nothing for no claim.
    std::string shown() const {
        return pid > 0 ? " (process " + std::to_string(pid) + " on " + host + ")" : std::string();
    }
};

}  // namespace

// The keys of the names of the folder's files that a commit may change, found once for all its checks, each as the
// bits it sets in a claim's filter: those its claim holds, and for each name those by which a claim names it.
struct ClaimKeys {
    std::string folder;                                  // folderOf the folder
    std::vector<std::array<size_t, kClaimHashes>> keys;  // each key once
    std::vector<size_t> own;                             // this run's claim's keys (places in keys)
    std::vector<std::string> names;
    // For each of names, the places in keys of the keys that may name it in a claim, and of its key in a claim of the
    // form before.
    std::vector<std::vector<size_t>> of;
    std::vector<size_t> former;
};

namespace {

std::shared_ptr<const ClaimKeys> makeClaimKeys(const std::string& folder, const std::set<std::string>& names) {
    auto k = std::make_shared<ClaimKeys>();
    k->folder = folderOf(folder);
    std::map<std::string, size_t> at;
    auto place = [&](const std::string& key) {
        auto [it, added] = at.emplace(key, k->keys.size());
        if (added) k->keys.push_back(claimBits(key));
        return it->second;
    };
    for (const std::string& key : claimedKeys(names)) k->own.push_back(place(key));
    for (const std::string& n : names) {
        k->names.push_back(n);
        k->of.emplace_back();
        for (const std::string& key : lookupKeys(n)) k->of.back().push_back(place(key));
        k->former.push_back(place(formerKey(n)));
    }
    return k;
}

bool Claim::meets(const ClaimKeys& keys, std::set<std::string>* named) const {
    if (folder != keys.folder && folder != "*" && keys.folder != "*") return false;  // another folder's
    std::vector<signed char> held(keys.keys.size(), -1);  // whether it holds each key, asked once
    auto holdsKey = [&](size_t k) {
        if (held[k] < 0) held[k] = holds(keys.keys[k]);
        return held[k] == 1;
    };
    bool any = false;
    for (size_t n = 0; n < keys.names.size(); ++n) {
        bool hit = former && holdsKey(keys.former[n]);
        for (size_t k : keys.of[n]) hit = hit || (!former && holdsKey(k));
        if (!hit) continue;
        any = true;
        if (named) named->insert(keys.names[n]);
    }
    return any;
}

// This run's claim numbered so, of the names of keys, as a slot holds it.
std::string newClaim(uint64_t number, const ClaimKeys& keys) {
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0 || !plainHost(host)) strcpy(host, "unknown");
    host[64] = 0;
    std::string filter(kClaimBits / 8, '\0');
    for (size_t k : keys.own)
        for (size_t bit : keys.keys[k])
            filter[bit / 8] = char(static_cast<unsigned char>(filter[bit / 8]) | 1u << (bit % 8));
    const std::string line = "korvamid names " + std::to_string(number) + " " + std::to_string(getpid()) + " " +
                             randomLetters() + " " + host + " " + keys.folder;
    std::string slot = line + " " + claimCheck(line, filter);
    slot.resize(kClaimLine - 1, ' ');
    return slot + "\n" + filter;
}

// Reads count slots of the lock file open on fd from slot first on, round the ring, into slots, as its file system
// holds them: on a shared one, its size asked of the server, through direct, the file opened for direct reads
// (O_DIRECT: past the client's page cache, an NFS client's too, and a GlusterFS client's io-cache), or where there is
// none after the client's cached pages are dropped (an sshfs mount reads its own old pages while another mount's writes
// land); a local one's pages are the file's own. A slot past the end of the file is empty, and size is the file's size
// where it ended before its full size (else kClaimsSize). 0 or the error of the read.
int readSlots(int fd, int direct, size_t first, size_t count, std::vector<std::string>& slots, size_t& size) {
    struct Aligned {
        void* p = nullptr;
        ~Aligned() { free(p); }
    } buf;
    count = std::min(count, kClaims);
    if (posix_memalign(&buf.p, kClaimSize, count * kClaimSize) != 0) return ENOMEM;
    char* const at = static_cast<char*>(buf.p);
    const int from = direct >= 0 ? direct : fd;
    // A client cuts a read at the size it has cached of the file, which may be the size before the lock's holder made
    // it whole (a GlusterFS client that opened the file as it was made, then waited for the lock, read it as empty):
    // the size is asked of the file server first. A GlusterFS client answers even a forced stat from its own cache of
    // the file's attributes for a second after it last asked; a sync of the file goes to the brick, and the client
    // keeps the size that comes back (nothing is written: the sync costs one round trip).
    if (!localFileSystem(fd)) {
        fsync(fd);
        struct statx sx;
        statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE, &sx);
        if (direct < 0) posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    }
    size = size_t(kClaimsSize);
    // One read for the slots up to the end of the ring, one for those from its start.
    for (size_t k = 0; k < count;) {
        const size_t slot = (first + k) % kClaims, n = std::min(count - k, kClaims - slot);
        size_t got = 0;
        while (got < n * kClaimSize) {
            const off_t offset = off_t(slot * kClaimSize + got);
            const ssize_t r = pread(from, at + k * kClaimSize + got, n * kClaimSize - got, offset);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return errno;
            got += size_t(r);
            if (r == 0 || from == direct) break;  // the end, or a direct read that came up short there
        }
        if (got < n * kClaimSize) {  // cut short: its size as the file system has it
            struct stat st;
            size = std::min(size, fstat(from, &st) == 0 ? std::min(size_t(st.st_size), slot * kClaimSize + got)
                                                        : slot * kClaimSize + got);
            memset(at + k * kClaimSize + got, 0, n * kClaimSize - got);
        }
        k += n;
    }
    slots.clear();
    for (size_t k = 0; k < count; ++k) slots.emplace_back(at + k * kClaimSize, kClaimSize);
    return 0;
}

// Writes this run's claim, numbered l.number, into its slot of the lock file, and makes it reach the file system:
// empty, or why it could not.
std::string writeClaim(CommitLock& l) {
    const std::string own = newClaim(l.number, *l.keys);
    const ssize_t n = pwrite(l.fd, own.data(), own.size(), off_t((l.number % kClaims) * kClaimSize));
    if (n != ssize_t(own.size()))
        return n >= 0 ? strerror(ENOSPC) : errno == EBADF ? "this user may only read it" : strerror(errno);
    if (fsync(l.fd) != 0 && errno != EINVAL) return strerror(errno);
    l.own = own;
    return std::string();
}

// Says once that this run could not add its claim to the lock file of l, and why; what a write that failed left in
// its slot is then taken for no claim of another run's.
void sayNoClaim(CommitLock& l, const std::string& why) {
    warnOnce(l.folder, "Warning: this run could not add its claim to " + shownFolder(l.folder) + "/" + kCommitLock +
                           " (" + why + "): where the locks of runs writing there do not meet (two machines, sshfs, "
                           "NFS mounted nolock), or after a restart of its file server, a run writing the same outputs "
                           "at once is not kept apart from this one");
    std::vector<std::string> now;
    size_t size;
    if (!l.found.empty() && readSlots(l.fd, l.direct, size_t(l.number % kClaims), 1, now, size) == 0)
        l.found[l.number % kClaims] = fnv(now[0]);
}

}  // namespace

int openDirect(int fd) {
    return ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
}

namespace {

// Reads count slots of the lock file of l from its own slot on, round the ring (readSlots), through a descriptor for
// direct reads where its file system is shared: one whose read fails is opened anew at once (a descriptor gone with a
// restarted brick), and the plain descriptor read then. Direct reads are given up for good only where the file system
// refuses them (EINVAL), never for one that does not answer: after a brick restart the client's caches may hold what
// another machine has changed since. While its file system does not answer it is asked again after a pause, as away
// waits (said once, for as long as a run waits for a file system). 0 or the error of the last read.
int readClaims(CommitLock& l, size_t count, std::vector<std::string>& slots, size_t& size, FileSystemWait& away) {
    const size_t first = size_t(l.number % kClaims);
    for (int tries = 0;; ++tries) {
        pauseBefore(tries);
        int err = 0;
        for (int round = 0; round < 3; ++round) {  // direct, direct anew, plain
            const bool direct = round < 2 && !l.plain;
            if (direct && l.direct < 0 && (l.direct = openDirect(l.fd)) < 0) {
                err = errno;
                l.plain = err == EINVAL;
                if (fileSystemAway(err)) break;
                continue;
            }
            err = readSlots(l.fd, direct ? l.direct : -1, first, count, slots, size);
            if (!err || !direct) break;
            ::close(l.direct);
            l.direct = -1;
            l.plain = err == EINVAL;
            if (fileSystemAway(err)) break;
        }
        if (!away.goesOn(err, kCommitLock)) return err;
    }
}

}  // namespace

// Adds this run's claim to the lock file it took (l), numbered one more than the highest there, once it has read
// every slot (what it found, for the checks to come), waiting for its file system while it does not answer: unread,
// the claims stop the run before any change. A file that holds nothing but claims, or nothing, takes it also where it
// has other names (a hard-link snapshot of the folder: they change nothing a user keeps there); one with other names
// that holds anything else (an older build's lock text, a person's notes) is left as it is. Where the claim cannot
// be added, the run says so once, and what is then not kept apart, and asks the claims all the same, from the slot its
// claim would have taken.
std::string addClaim(CommitLock& l) {
    l.keys = makeClaimKeys(l.folder, l.names);
    l.plain = localFileSystem(l.fd);  // its pages are the file's own
    std::vector<std::string> slots;
    size_t size;
    FileSystemWait away{l.folder};
    if (const int err = readClaims(l, kClaims, slots, size, away))  // its number still 0: from the first slot on
        return fileSystemAway(err) ? "its file system did not answer (" + std::string(strerror(err)) + ")"
                                   : std::string(strerror(err));
    std::string why;
    uint64_t last = 0;
    bool others = false;  // a slot holds what is no claim (an older build's lock text, a person's notes)
    for (const std::string& slot : slots) {
        Claim c;
        if (c.read(slot)) last = std::max(last, c.number);
        else others = others || !emptySlot(slot);
        l.found.push_back(fnv(slot));
    }
    l.number = last + 1;
    struct stat st;
    if (fstat(l.fd, &st) != 0) {
        why = strerror(errno);
    } else if (st.st_nlink != 1 && others) {
        why = "it has another name, and holds what is no claim";
    } else if (st.st_size < kClaimsSize && ftruncate(l.fd, kClaimsSize) != 0) {
        why = errno == EBADF || errno == EINVAL ? "this user may only read it" : strerror(errno);
    } else {
        why = writeClaim(l);
    }
    if (!why.empty()) sayNoClaim(l, why);
    return std::string();
}

namespace {

// What the slots read from the own slot of l on tell (claimsSince), the first of them its own claim's where it wrote
// one (first 1), the file's size as read.
struct Judged {
    std::string why;       // why they stop this run, empty where they do not
    bool again = false;    // what may be a claim being written: read again
    bool theirs = false;   // a later claim names one of its names
    bool reclaim = false;  // its claim written over by another run's of its number: to be made anew
    bool ended = false;    // the later claims end within the slots read
    uint64_t next = 0;     // the number after the last later claim read
};

Judged judgeClaims(CommitLock& l, const std::vector<std::string>& slots, size_t size, size_t first, int reclaims) {
    const std::string& where = l.shown;
    const std::string lock = where + "/" + kCommitLock;
    Judged j;
    j.next = l.number + first;  // the number the next slot holds while the claims go on
    // Its own slot: its claim, or, where another run took the lock at the same time, that run's of its number.
    Claim own;
    const bool ownClaim = first && slots[0] != l.own && own.read(slots[0]);
    if (ownClaim && own.number > l.number) {
        j.why = "its claim in the lock " + lock + " was written over by a later one" + own.shown() + ": more runs "
                "took the lock after it than the file keeps the claims of (" + std::to_string(kClaims) + "), and one "
                "of them may have written them";
        return j;
    }
    if (ownClaim && own.number == l.number) {
        if ((j.theirs = own.meets(*l.keys, &l.claimed))) {
            j.why = "another run" + own.shown() + " was putting outputs in place in " + where + " at the same time, "
                    "and may have written them";
            return j;
        }
        if (reclaims == 8) {
            j.why = "its claim in the lock " + lock + " was written over by another run's" + own.shown() + " as both "
                    "took it at once, each of the 8 times it was made anew, so another run may have written them";
            return j;
        }
        j.reclaim = true;
    } else if (first && slots[0] != l.own) {
        // Gone or written over: said as it is seen. What is no claim may be one being written: read again.
        const bool cut = size <= size_t(l.number % kClaims) * kClaimSize;
        const std::string seen =
            cut ? "is gone (the file holds " + std::to_string(size) + " bytes: cut short, by hand or by a run of an "
                  "older build)"
            : emptySlot(slots[0]) ? "is gone (its place in the file holds nothing: cleared, by hand or by a run of an "
                                    "older build that cut the file short)"
            : ownClaim ? "was written over by an older claim (number " + std::to_string(own.number) + ")"
                       : "was written over with what is no claim (by hand, or by a run of an older build)";
        j.why = "its claim in the lock " + lock + " " + seen + ", so another run may have written them";
        j.again = !cut && !emptySlot(slots[0]);
        return j;
    }
    for (size_t k = first; k < slots.size(); ++k) {
        const std::string& slot = slots[k];
        Claim c;
        const bool claim = c.read(slot);
        if (!j.ended && claim && c.number == j.next) {
            ++j.next;
            if (l.passed.count(slot)) continue;
            if ((j.theirs = c.meets(*l.keys, &l.claimed))) {
                j.why = "another run" + c.shown() + " was putting outputs in place in " + where + " at the same "
                        "time, and may have written them";
                return j;
            }
            l.passed.insert(slot);
        } else if (!j.ended && (emptySlot(slot) || (claim && c.number < j.next) ||
                                (!claim && fnv(slot) == l.found[(l.number + k) % kClaims]))) {
            j.ended = true;  // an older claim, nothing, or what was there as this run took the lock
        } else if (claim && c.number > j.next) {
            j.why = "the claims in the lock " + lock + " go from number " + std::to_string(j.next - 1) + " to " +
                    std::to_string(c.number) + ", and those between cannot be read, so another run may have written "
                    "them";
            j.again = true;
            return j;
        } else if (!j.ended && !claim) {
            j.why = "the lock " + lock + " holds a claim of another run that cannot be read, so another run may have "
                    "written them";
            j.again = true;
            return j;
        }
    }
    return j;
}

}  // namespace

// Why the claims in the lock file of l stop this run, empty when they do not. Its own slot is read, then the claims
// after it in the order of their numbers, as far as they go and kLookPast slots further (readClaims), and judged
// (judgeClaims). A later claim that names one of its names stops it; a claim of other names only is passed over. So
// does what it cannot account for: its own claim gone (the file cut short, or its place cleared) or written over by
// what is no later claim; its slot holding a later claim (more runs took the lock since it did than the file keeps,
// and their claims may have gone); a later claim past a slot that holds none (a claim between lost); what is no claim
// where none was as it took the lock (a claim being written: read again a few times first). Its own claim written over
// by another run's of its own number, of other names (that run took the lock at the same moment, where locks do not
// meet), is made anew past the claims there, before or after its first change, for a run of its names to see; eight
// times over within one check, it stops the run. l.claimed: its names those claims may have changed (each named by a
// later claim; all of them where it cannot account for the claims).
std::string claimsSince(CommitLock& l, FileSystemWait& away) {
    const std::string lock = l.shown + "/" + kCommitLock;
    l.readError = 0;
    for (int tries = 0, reclaims = 0;; ++tries) {
        pauseBefore(tries);
        const size_t first = l.own.empty() ? 0 : 1;  // where it wrote no claim, its slot is a later claim's
        Judged j;
        // Its own slot, the later claims found before, and as many slots again as are looked at past them; more when
        // the claims go on past those.
        for (size_t count = first + l.later + kLookPast;;) {
            std::vector<std::string> slots;
            size_t size = 0;
            if (const int err = readClaims(l, count, slots, size, away)) {
                l.readError = err;
                if (fileSystemAway(err)) return "its file system did not answer (" + std::string(strerror(err)) + ")";
                j = Judged{};
                j.why = "the claims in the lock " + lock + " could not be read (" + strerror(err) + ")";
                j.again = true;
                break;
            }
            j = judgeClaims(l, slots, size, first, reclaims);
            l.theirs = j.theirs;
            if (j.ended || !j.why.empty() || count >= kClaims) break;  // every other slot: a later claim, each read
            count = std::min(kClaims, count + l.later + kLookPast + (j.next - l.number));
        }
        if (j.theirs) return j.why;
        if (j.why.empty() && j.reclaim) {
            // Made anew past the claims there: a run of its names that came before it sees it, and stops.
            l.number = j.next;
            l.later = 0;
            l.own.clear();
            if (const std::string no = writeClaim(l); !no.empty()) sayNoClaim(l, no);
            ++reclaims;
            tries = -1;
            continue;
        }
        if (j.why.empty()) {
            l.later = size_t(j.next - l.number - first);
            return j.why;
        }
        if (j.again && tries < 3) continue;
        l.claimed = l.names;  // which of them another run changed cannot be told
        return j.why;
    }
}

}  // namespace korva::inline output
