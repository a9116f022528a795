// Index names beside an output, as readers look them up: which names an output's index may have, which file beside it may own one, which earlier indexes go with its commit, and where a run stops for one.
#include "output/indexnames.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace korva::inline output {

const char* const kIndexSuffixes[5] = {".bai", ".crai", ".csi", ".tbi", ".idx"};

namespace {

// Where the last ending of a file name (or path) begins: its last dot, with a stem before it; npos for none ("o",
// ".hidden").
size_t endingAt(const std::string& file) {
    const size_t slash = file.rfind('/');
    const size_t dot = file.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1)
        return std::string::npos;
    return dot;
}

// The index ending a reader adds to the stem of a file of this ending; null for other endings.
const char* stemIndexOf(const std::string& file) {
    const size_t dot = endingAt(file);
    if (dot == std::string::npos) return nullptr;
    std::string ending = file.substr(dot);
    for (char& c : ending) c = char(tolower((unsigned char)c));
    return ending == ".bam" ? ".bai" : ending == ".cram" ? ".crai" : ending == ".gz" ? ".tbi" : nullptr;
}

// The file name less its last ending, whatever it is ("o" for "o.bam", "s" for "s.bcf"); empty for a name without one.
std::string stemOf(const std::string& file) {
    const size_t dot = endingAt(file);
    return dot == std::string::npos ? std::string() : file.substr(0, dot);
}

}  // namespace

std::vector<std::string> indexNamesOf(const std::string& file, bool otherNames) {
    std::vector<std::string> names;
    for (const char* s : kIndexSuffixes) names.push_back(file + s);
    if (!otherNames) return names;
    // htslib looks for the stem's "x.csi" beside a file of any one ending ("s.csi" beside "s.bcf", or a BAM "out.txt")
    // before its own index, for a CRAM too, which then fails to read it (a CRAM takes no CSI index); and for "x.bai"
    // (BAM), "x.crai" (CRAM) or "x.tbi" (BGZF) beside "x.bam", "x.cram" or "x.vcf.gz" after it. htsjdk reads "x.bai"
    // and "x.crai" first.
    const std::string stem = stemOf(file);
    if (const char* own = stemIndexOf(file)) names.push_back(stem + own);
    if (!stem.empty()) names.push_back(stem + ".csi");
    return names;
}

namespace {

// The data files an index name may be the index of, as readers look for indexes (indexNamesOf): the name less its
// index ending, and that name with each ending of a format whose index readers look for under the stem ("o.bai":
// "o", "o.bam"; "o.csi": "o", "o.bam", "o.cram", "o.gz"), in lower and upper case. A ".csi" is the stem's of a file of
// any one ending: Neighbours finds the others in the folder's listing.
std::vector<std::string> dataNamesOf(const std::string& index) {
    static const std::pair<const char*, const char*> kStemmed[] = {
        {".bai", ".bam"}, {".csi", ".bam"}, {".csi", ".cram"}, {".csi", ".gz"}, {".tbi", ".gz"}, {".crai", ".cram"}};
    std::vector<std::string> names;
    const size_t dot = index.rfind('.');
    if (dot == std::string::npos) return names;
    const std::string base = index.substr(0, dot), ending = index.substr(dot);
    names.push_back(base);
    for (const auto& [indexEnding, dataEnding] : kStemmed) {
        if (ending != indexEnding) continue;
        std::string upper = dataEnding;
        for (char& c : upper) c = char(toupper((unsigned char)c));
        names.push_back(base + dataEnding);
        names.push_back(base + upper);
    }
    return names;
}

// Whether the entry at path may be data that an index of this ending indexes, by what its first bytes show: CRAM for
// ".crai", ".bai" and ".csi", BGZF (a BAM, a BCF, a compressed VCF) for ".bai", ".csi" and ".tbi" (an ".idx" is no
// other file's: readers look for it only beside its data). A text report or a gzip file that is not BGZF (a "gzip -k"
// copy) is indexed by none. A link counts as what it leads to, as readers follow it: a link to a sample's folder "s" or
// to nothing owns no "s.bai". Nothing is waited for: a FIFO or a device, or a file this process cannot look at or
// read, may be; a folder is not.
bool mayBeIndexedAs(const std::string& path, const std::string& ending) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return errno != ENOENT && errno != ENOTDIR && errno != ELOOP;
    if (S_ISDIR(st.st_mode)) return false;
    if (!S_ISREG(st.st_mode)) return true;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return true;
    unsigned char b[18];
    const ssize_t n = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? pread(fd, b, sizeof b, 0) : -1;
    ::close(fd);
    if (n < 0) return true;
    // A CRAM takes a ".bai" as a BAM does (this program writes one beside each CRAM it writes), and htslib takes a
    // ".csi" for it (and then fails to read it).
    const bool cram = n >= 4 && memcmp(b, "CRAM", 4) == 0;
    if (ending == ".crai" || (cram && (ending == ".bai" || ending == ".csi"))) return cram;
    // A gzip member with an extra field whose first subfield is BGZF's "BC" (its block size).
    return n == 18 && b[0] == 0x1f && b[1] == 0x8b && b[2] == 8 && (b[3] & 4) && b[12] == 'B' && b[13] == 'C';
}

// The files beside an output that may own one of its index names.
class Neighbours {
  public:
    explicit Neighbours(const std::string& file) : file_(file), name_(splitPath(file).second) {}

    // A file beside the output that may own an index name: the name it was looked up by, one of dataNamesOf(index),
    // and the name the folder's listing gives it.
    struct Owner {
        std::string asked, shown;
    };
    // The files beside the output that may own the index name; ownerOf: the first, as listed (empty: none).
    std::vector<Owner> ownersOf(const std::string& index) {
        const std::string ending = index.substr(index.rfind('.'));
        std::vector<std::string> candidates = dataNamesOf(index);
        if (ending == ".csi") {
            // Any file "N.X" of one ending beside "N.csi" (an index is no data), looked up under the stem as asked.
            const std::string base = index.substr(0, index.size() - ending.size());
            const std::string stem = splitPath(base).second;
            for (const std::string& entry : entries(splitPath(base).first)) {
                const size_t n = stem.size();
                if (entry.size() <= n + 1 || strncasecmp(entry.c_str(), stem.c_str(), n) != 0 || entry[n] != '.' ||
                    entry.find('.', n + 1) != std::string::npos)
                    continue;
                bool isIndex = false;
                for (const char* s : kIndexSuffixes) isIndex |= strcasecmp(entry.c_str() + n, s) == 0;
                if (!isIndex) candidates.push_back(base + entry.substr(n));
            }
        }
        std::vector<Owner> owners;
        for (const std::string& data : candidates) {
            if (data == file_) continue;
            bool output = false;
            const std::string at = listed(data, output);
            if (at.empty() || output) continue;
            bool known = false;  // one file, found by two spellings
            for (const Owner& o : owners) known |= o.shown == at;
            if (!known && mayBeIndexedAs(at, ending)) owners.push_back({data, at});
        }
        return owners;
    }
    std::string ownerOf(const std::string& index) {
        const std::vector<Owner> owners = ownersOf(index);
        return owners.empty() ? std::string() : owners.front().shown;
    }
    // The name under which the folder's listing holds what path names (path itself where it cannot be told).
    std::string shown(const std::string& path) {
        bool output = false;
        const std::string at = listed(path, output);
        return at.empty() || output ? path : at;
    }

  private:
    // The entry of the folder that a lookup of path finds, named as the listing spells it (empty: none). A mount that
    // looks names up without regard to case (exFAT, FAT, SMB) answers for "O" where "o" is asked for, and through FUSE
    // gives each spelling a number of its own, so that only the listing tells what entry was found: where it holds the
    // name in no other spelling than another case's, the entry so spelled is the file looked up. That entry is the
    // output itself (output set) where it is the output's own name, in any case. The listing is read once, and only
    // where a lookup finds a name; a folder that cannot be listed leaves the lookup's answer, an entry it holds in no
    // spelling of the name none.
    std::string listed(const std::string& path, bool& output) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) return std::string();
        const std::string name = splitPath(path).second, prefix = path.substr(0, path.size() - name.size());
        entries(splitPath(path).first);
        if (listed_ < 0 || listing_.count(name)) {
            output = name == name_;
            return path;
        }
        for (const std::string& entry : listing_)
            if (strcasecmp(entry.c_str(), name.c_str()) == 0) {
                output = strcasecmp(entry.c_str(), name_.c_str()) == 0;
                return prefix + entry;
            }
        return std::string();
    }

    // The folder's listing, read once (empty where it cannot be).
    const std::set<std::string>& entries(const std::string& folder) {
        if (!listed_) {
            bool read = false;
            listing_ = folderEntries(folder, &read);
            listed_ = read ? 1 : -1;
        }
        return listing_;
    }

    std::string file_, name_;
    std::set<std::string> listing_;
    int listed_ = 0;  // 0: not read yet, 1: read, -1: cannot be
};

// The names readers of the data file `file`, indexed as index, take before its own index: htslib looks for "o.bam.csi"
// and "o.csi" before "o.bam.bai" (the stem's ".csi" under any one ending, "out.csi" for a BAM "out.txt"; the same
// before the index of a CRAM or a BGZF VCF, never for a plain VCF's); htsjdk reads "o.bai" before "o.bam.bai", and
// "o.crai" before "o.cram.crai".
std::vector<std::string> takenFirst(const std::string& file, IndexKind index) {
    std::vector<std::string> first;
    if (index == IndexKind::none || index == IndexKind::linear) return first;
    first.push_back(file + ".csi");
    const std::string stem = stemOf(file);
    if (!stem.empty()) first.push_back(stem + ".csi");
    if (const char* own = stemIndexOf(file); own && std::string(own) != ".tbi") first.push_back(stem + own);
    return first;
}

// The names the new index of an output indexed as index takes beside it.
std::vector<std::string> newIndexNames(const std::string& file, IndexKind index) {
    switch (index) {
        case IndexKind::bam: return {file + ".bai"};
        case IndexKind::cram: return {file + ".bai", file + ".crai"};
        case IndexKind::tabix: return {file + ".tbi"};
        default: return {};
    }
}

bool has(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Why readers of one file would take an index of another first, for a message.
std::string takenBefore(const std::string& index, const std::string& writer, const std::string& reader) {
    return index + ", the new index of " + writer + ", is a name readers of " + reader +
           " take before its own index: name one of them otherwise";
}

}  // namespace

std::string indexNameClash(const std::string& file, IndexKind index, bool written, const PlannedOutputs& planned) {
    const std::vector<std::string> first = takenFirst(file, index);
    // The new index's own names: "s.bai" of a BAM "s" is also the name htslib and htsjdk look for beside "s.bam".
    const std::vector<std::string> own = written ? newIndexNames(file, index) : std::vector<std::string>();
    Neighbours beside(file);
    auto owner = [&](const std::string& n) {
        struct stat st;
        return lstat(n.c_str(), &st) == 0 ? beside.ownerOf(n) : std::string();
    };
    for (const std::string& n : first)
        if (const std::string o = owner(n); !o.empty())
            return beside.shown(n) + " may be the index of " + o + ", and readers of " + file +
                   " take it before its new index: remove or rename one of them";
    for (const std::string& n : own)
        if (const std::string o = owner(n); !o.empty())
            return beside.shown(n) + " may be the index of " + o + ", and the new index of " + file +
                   " would replace it: remove or rename one of them";
    // A name of the new index that readers of a file beside it take before that file's own index, whatever it holds
    // now: Picard would read "s.bam" through the new "s.bai" of a BAM "s". So for the run's other outputs, both ways.
    // (The names taken first hang on a file's ending alone, for any data indexed as it may be.)
    for (const std::string& n : own)
        for (const auto& [asked, data] : beside.ownersOf(n))
            if (has(takenFirst(asked, IndexKind::bam), n)) return takenBefore(n, file, data);
    // The same names in comparable form, as the run's other outputs are given. Only an output of the stem ("s.bam" for
    // "s") or the stem itself may share one: the others are passed over by their file names, before any name is
    // resolved, as each of many outputs of one folder looks at all the others.
    const std::string name = splitPath(file).second, nameStem = stemOf(name);
    std::string here, hereStem;
    std::vector<std::string> firstHere, ownHere;
    for (const auto& [path, target, kind] : planned) {
        const std::string other = splitPath(target).second;
        if (other != nameStem && stemOf(other) != name) continue;
        if (here.empty()) {
            here = comparable(file);
            hereStem = stemOf(here);
            firstHere = takenFirst(here, index);
            if (written) ownHere = newIndexNames(here, index);
        }
        if (target == here || (target != hereStem && stemOf(target) != here)) continue;
        for (size_t k = 0; k < own.size(); ++k)
            if (has(takenFirst(target, kind), ownHere[k])) return takenBefore(own[k], file, path);
        for (size_t k = 0; k < first.size(); ++k)
            if (has(newIndexNames(target, kind), firstHere[k])) return takenBefore(first[k], path, file);
    }
    return std::string();
}

std::vector<std::string> indexNamesOfData(const std::string& file, bool held, bool otherNames) {
    Neighbours beside(file);
    std::vector<std::string> names;
    for (const std::string& n : indexNamesOf(file, otherNames))
        if ((!held || isRegularFile(n)) && beside.ownerOf(n).empty()) names.push_back(n);
    return names;
}

std::vector<std::string> indexNamesBeside(const Commit& c, bool held, bool all) {
    std::vector<std::string> names;
    if (!c.indexed) return names;
    std::vector<std::string> bases{c.target};
    if (c.path != c.target) bases.push_back(c.path);
    const bool otherNames = c.index != IndexKind::linear;
    for (const std::string& base : bases)
        for (const std::string& name : all ? indexNamesOf(base, otherNames) : indexNamesOfData(base, held, otherNames))
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    return names;
}

std::set<std::string> writtenNames(const std::vector<Commit>& all) {
    std::set<std::string> written;
    for (const Commit& c : all)
        for (auto& m : c.moves) written.insert(comparable(m.second));
    return written;
}

std::vector<std::string> earlierIndexes(const Commit& c, const std::set<std::string>& written) {
    std::vector<std::string> removals;
    for (const std::string& name : indexNamesBeside(c, true))
        if (!written.count(comparable(name)) && !pathUsedByRun(name)) removals.push_back(name);
    return removals;
}

}  // namespace korva::inline output
