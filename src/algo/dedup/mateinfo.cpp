// Mate score-info stores: loading text-form records per window and table-form files per run, and the lookup by a read's mate.
#include "algo/dedup/mateinfo.h"

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "base/fileptr.h"
#include "base/linereader.h"
#include "base/runstatus.h"
#include "base/strings.h"
#include "base/timer.h"
#include "readdata/iohandle.h"
#include "readdata/read.h"

namespace korva::dedup {

namespace {

// Loads the per-read score records that a deduplication pass needs when a read's mate lies
// elsewhere, and finds them again by name, position and pair bit. Both stores check each record,
// copy its name into an arena, build a key word and append an entry; sorting and duplicate removal
// follow once loading ends, and binary searches depend on that order. The text store files a
// record under the mate's position and bit, the table store under the read's own, so their lookups
// build opposite probes. A third holder keeps only hashed keys of whole text files, for yes-or-no
// questions.
const char kCorrupt[] = "Dedup: score info fie is in incorrect format or corrupted";
const char kFormatChanged[] = "Dedup: score_info format changed. Please rerun algo LocusCollector.";
// Size of the work buffer including its closing NUL, so the longest INFO column accepted is 4095
// bytes.
constexpr size_t kInfoBytes = 4096;
constexpr int32_t kMaxName = 255;
// The stored count is printed and compared as an int.
constexpr size_t kMaxRecords = INT32_MAX - 1;
const char* const kTextFields[5] = {"unclipped 5' position", "alignment end", "score", "flag word", "sequence number"};

// A whole decimal field within int32.
bool wholeInt(const char* s, int32_t& out) {
    long long v = 0;
    if (!parseWholeInteger(s, INT32_MIN, INT32_MAX, v)) return false;
    // The bounds passed to the parser make this narrowing lossless; on failure out keeps its
    // earlier value.
    out = static_cast<int32_t>(v);
    return true;
}

// What a record of either form holds that LocusCollector never writes (empty when nothing):
// every record is of a paired primary read, with a name, a score and a 1-based place.
std::string recordProblem(const MateScoreInfo& m, size_t nameLen) {
    // Only the first problem found is reported. The flag range is tested before its bits, so the
    // hexadecimal message below never prints a negative word.
    char buf[96];
    if (nameLen == 0) return "the read name is empty";
    if (nameLen > static_cast<size_t>(kMaxName)) return "the read name is longer than " + std::to_string(kMaxName) + " bytes";
    if (m.flag < 0 || m.flag > 0xFFFFFF) {
        snprintf(buf, sizeof buf, "the flag word %d is outside 0 to 0xffffff", m.flag);
        return buf;
    }
    if (!(m.flag & kFlagPaired) || (m.flag & kFlagNotPrimary)) {
        snprintf(buf, sizeof buf, "the flag word 0x%x is not of a paired primary read", static_cast<unsigned>(m.flag));
        return buf;
    }
    if (m.score < 0) return "the score " + std::to_string(m.score) + " is negative";
    if (m.seq < 1) return "the sequence number " + std::to_string(m.seq) + " is below 1";
    if (m.end < 0) return "the alignment end " + std::to_string(m.end) + " is negative";
    return std::string();
}

// Packs the name hash and one pair bit into a word: hash 5 gives 11 with the bit set and 10
// without, so two mates of one name differ only in the lowest bit. The shift drops the hash's top
// bit and hashes can collide, which is why the ordering still compares full names after the key.
int32_t keyWord(const char* name, bool bit) {
    return static_cast<int32_t>((static_cast<uint32_t>(nameHash(name)) << 1) | (bit ? 1u : 0u));
}

// Sorts and drops later entries equal to an earlier one.
void finishSet(std::vector<MateInfoEntry>& v) {
    // Stability matters: among equal entries the one loaded first stays first, and the erase below
    // keeps exactly that one. With several files, the earlier file therefore wins.
    std::stable_sort(v.begin(), v.end(), mateInfoLess);
    v.erase(std::unique(v.begin(), v.end(),
                        [](const MateInfoEntry& a, const MateInfoEntry& b) { return !mateInfoLess(a, b) && !mateInfoLess(b, a); }),
            v.end());
}

// Needs v sorted by mateInfoLess, as finishSet leaves it. The result points into v, so it dies
// when v is changed.
const MateScoreInfo* find(const std::vector<MateInfoEntry>& v, int32_t pos, int32_t key, const char* name) {
    // The probe borrows the caller's name pointer for the search; its empty info takes no part in
    // the ordering.
    MateInfoEntry probe{pos, key, name, {}};
    auto it = std::lower_bound(v.begin(), v.end(), probe, mateInfoLess);
    // lower_bound yields the first entry not less than the probe, which may be a larger one; only
    // when the probe is not less than it either do position, key and name all match.
    if (it == v.end() || mateInfoLess(probe, *it)) return nullptr;
    return &it->info;
}

}  // namespace

bool mateInfoLess(const MateInfoEntry& a, const MateInfoEntry& b) {
    // The unsigned comparison puts a negative position after all others: -1 compares as
    // 4294967295. Searches by position must cast the same way, as countUnheld does.
    if (a.pos != b.pos) return static_cast<uint32_t>(a.pos) < static_cast<uint32_t>(b.pos);
    if (a.key != b.key) return a.key < b.key;
    // Reached only when position and key agree, so most comparisons end before touching the name's
    // memory.
    return strcmp(a.name, b.name) < 0;
}

const char* NameArena::copy(const char* s, size_t n) {
    // A cleared arena has used_ equal to kArenaBytes, so the first copy always opens a block. The
    // extra byte is the NUL: at used_ 1048570 a 5-byte name still fits exactly, while a 6-byte one
    // starts a new block.
    if (used_ + n + 1 > kArenaBytes) {
        // An oversized name gets a block of its own length, after which used_ exceeds kArenaBytes
        // and the next copy opens another. Growing the vector moves only the owning pointers, so
        // names handed out earlier stay where they are.
        blocks_.emplace_back(new char[std::max(kArenaBytes, n + 1)]);
        used_ = 0;
    }
    char* p = blocks_.back().get() + used_;
    memcpy(p, s, n);
    p[n] = 0;
    used_ += n + 1;
    return p;
}

void MateInfoByVcf::clear() {
    // Entries hold bare pointers into names_, so the two must be emptied together.
    entries_.clear();
    names_.clear();
}

// Only appends; lookup gives right answers once finish has sorted the entries. A refused record
// throws midway, leaving those before it in place, so clear has to come before any new load.
void MateInfoByVcf::add(const std::vector<VCFCache::Record*>& records, const std::string& path) {
    char work[kInfoBytes];
    for (const VCFCache::Record* rec : records) {
        // The fixed text, then the file, the record and what is wrong with it.
        auto refuse = [&](const char* fixed, const std::string& what) {
            std::string where = path.empty() ? "Dedup: score info record" : "Dedup: score info file " + path + ", record";
            throw InputError(std::string(fixed) + "\n" + where + " at " + rec->chrom() + ":" +
                             std::to_string(int64_t(rec->start) + 1) + ": " + what);
        };
        const char* info = rec->info();
        size_t len = strlen(info);
        if (len >= kInfoBytes) refuse(kCorrupt, "the INFO column is longer than " + std::to_string(kInfoBytes - 1) + " bytes");
        // Splitting writes NULs over the semicolons, so it works on a copy and leaves the cached
        // record intact.
        memcpy(work, info, len + 1);
        char* fields[7];
        int n = 0;
        char* p = work;
        // Up to seven pieces are taken, one more than is valid, so that a surplus field shows up
        // as n == 7. "a;b;c;d;e;f;" still counts as six because of the trailing-field rule.
        while (n < 7) {
            fields[n++] = p;
            char* semi = strchr(p, ';');
            if (!semi) break;
            *semi = 0;
            p = semi + 1;
            if (!*p) break;  // a trailing empty field does not count
        }
        if (n == 5) refuse(kFormatChanged, "the INFO column has 5 fields, the layout of an earlier LocusCollector");
        if (n != 6 || strchr(fields[5], ';'))
            refuse(kCorrupt, "the INFO column has " + std::string(n == 7 ? "more than 6" : std::to_string(n)) +
                                 " fields, 6 expected");
        if (rec->start < 0) refuse(kCorrupt, "the position is not a number from 1 on");
        // Text order: unclipped 5' position, alignment end, score, flag word, sequence number.
        int32_t v[5];
        for (int i = 0; i < 5; ++i)
            if (!wholeInt(fields[i], v[i]))
                refuse(kCorrupt, std::string("the ") + kTextFields[i] + " is not a 32-bit integer: " + fields[i]);
        MateInfoEntry e;
        // This is the mate's position, while the end below is the read's own, so the two cannot be
        // checked against each other here as the table form does.
        e.pos = rec->start;
        e.info.unclipped = v[0];
        e.info.end = v[1];
        e.info.score = v[2];
        e.info.flag = v[3];
        e.info.seq = v[4];
        size_t nameLen = strlen(fields[5]);
        std::string what = recordProblem(e.info, nameLen);
        if (!what.empty()) refuse(kCorrupt, what);
        // The field points into work, which the next record overwrites, hence the arena copy.
        e.name = names_.copy(fields[5], nameLen);
        // The flag is that of the described read, but the entry is sought by its mate, so the bit
        // is inverted: a record of a first read is stored with bit 0, which is what its
        // second-of-pair mate probes with.
        e.key = keyWord(e.name, !(e.info.flag & kFlagFirst));
        entries_.push_back(e);
    }
}

void MateInfoByVcf::finish() { finishSet(entries_); }

const MateScoreInfo* MateInfoByVcf::lookup(const Read& r) const {
    // Probes with r's own start and own bit, since the record of r's mate is filed under r.
    return find(entries_, static_cast<int32_t>(r.start), keyWord(r.name, r.isFirstOfPair()), r.name);
}

// Record layout: contig index and position, the raw MateScoreInfo, the name length, then the name
// without a NUL. The struct is read as plain memory, so writer and reader must agree on its layout
// and byte order. Nothing stored earlier is cleared, so this is to be called once per store.
void MateInfoByMap::loadScoreInfo() {
    static TimerStats* timer = getTimer("loadScoreInfo");
    ScopedTimer t(timer);
    const int32_t contigCount = static_cast<int32_t>(contigLengths_.size());
    size_t stored = 0;
    // One list per path, even for a file without setting lines, so the outer index always equals
    // the file's place in paths_.
    settingLines_.assign(paths_->size(), {});
    for (size_t fileNo = 0; fileNo < paths_->size(); ++fileNo) {
        const std::string& path = (*paths_)[fileNo];
        FILE* f = fopen(path.c_str(), "rb");
        if (!f) throw InputError("Dedup: Cannot open score info file " + path + ", " + strerror(errno));
        FilePtr owner(f);
        int32_t last = -1;
        std::vector<MateInfoEntry>* set = nullptr;
        char name[kMaxName + 1];
        uint64_t offset = 0, number = 0;
        for (;;) {
            int32_t head[2];
            size_t got = fread(head, 1, sizeof head, f);
            // Only an end of file exactly between records is a normal finish; a partial head goes
            // on to be refused as a truncated record.
            if (got == 0 && feof(f)) break;
            ++number;
            // The fixed text, then the file, the record and what is wrong with it. Every record
            // is checked, so a device or pipe of anything but records ends at the first one.
            auto refuse = [&](const char* fixed, const std::string& what) {
                throw InputError(std::string(fixed) + "\nDedup: score info file " + path + ", record " +
                                 std::to_string(number) + " at byte " + std::to_string(offset) + ": " + what);
            };
            MateScoreInfo info;
            int32_t len = 0;
            if (got != sizeof head || fread(&info, sizeof info, 1, f) != 1 || fread(&len, sizeof len, 1, f) != 1)
                refuse(kCorrupt, "the file ends inside the record");
            // Contig index -1 cannot belong to a record, so it marks a setting line. One with a
            // length out of range is not taken here and fails the record checks below instead.
            if (head[0] == -1 && head[1] == 0 && len >= 0 && len <= kSettingBytes) {
                // A line of what the file tells of its run (see writeTableSettings).
                std::string line(static_cast<size_t>(len), '\0');
                if (fread(line.data(), 1, line.size(), f) != line.size()) refuse(kCorrupt, "the file ends inside the record");
                if (memchr(line.data(), 0, line.size())) refuse(kCorrupt, "the setting line holds a NUL byte");
                settingLines_[fileNo].push_back(std::move(line));
                // offset moves on only after a whole item is accepted, so an error message gives
                // the byte where the faulty item starts.
                offset += sizeof head + sizeof info + sizeof len + static_cast<uint64_t>(len);
                continue;
            }
            // Must precede the read of the name, because the buffer holds kMaxName + 1 bytes.
            if (len < 0 || len > kMaxName)
                refuse(kCorrupt, "the name length " + std::to_string(len) + " is outside 0 to " + std::to_string(kMaxName));
            if (fread(name, 1, len, f) != static_cast<size_t>(len)) refuse(kCorrupt, "the file ends inside the record");
            // Names are later compared as C strings, so an embedded NUL would make two different
            // names look equal.
            if (memchr(name, 0, len)) refuse(kCorrupt, "the read name holds a NUL byte");
            // Must come before the position check, which uses this index into contigLengths_.
            if (head[0] < 0 || head[0] >= contigCount)
                throw InputError("Dedup: score info file " + path + " names contig index " + std::to_string(head[0]) +
                                 " but the input has " + std::to_string(contigCount) +
                                 " contigs; the table form needs the same inputs and reference in both runs");
            // Positions are 0-based: a contig of length 1000 accepts 0 to 999.
            if (head[1] < 0 || static_cast<uint32_t>(head[1]) >= contigLengths_[size_t(head[0])])
                refuse(kCorrupt, "position " + std::to_string(head[1]) + " lies outside contig index " +
                                     std::to_string(head[0]) + " of length " +
                                     std::to_string(contigLengths_[size_t(head[0])]) +
                                     "; the table form needs the same inputs and reference in both runs");
            std::string what = recordProblem(info, static_cast<size_t>(len));
            if (what.empty() && info.end < head[1])
                what = "the alignment end " + std::to_string(info.end) + " lies before the position " + std::to_string(head[1]);
            if (!what.empty()) refuse(kCorrupt, what);
            if (++stored > kMaxRecords) refuse(kCorrupt, "the files hold more than " + std::to_string(kMaxRecords) + " records");
            offset += sizeof head + sizeof info + sizeof len + static_cast<uint64_t>(len);
            // Saves a map search while consecutive records share a contig. The pointer stays valid
            // when other contigs are added, because std::map does not move its elements.
            if (head[0] != last || !set) {
                set = &sets_[head[0]];
                last = head[0];
            }
            MateInfoEntry e;
            e.pos = head[1];
            e.name = names_.copy(name, len);
            // Here the record is filed under the read itself, so the bit is taken as it is, unlike
            // in the text form.
            e.key = keyWord(e.name, info.flag & kFlagFirst);
            e.info = info;
            set->push_back(e);
        }
        if (ferror(f)) throw InputError("Dedup: cannot read score info file " + path + ", " + strerror(errno));
    }
    // Sorting waits until every file is read, since one contig's records may come from several.
    // The count printed next is taken after duplicates are dropped and can be lower than stored.
    for (auto& [contig, v] : sets_) finishSet(v);
    if (paths_->size() == 1) fprintf(stderr, "%s count %d\n", (*paths_)[0].c_str(), static_cast<int>(size()));
    else fprintf(stderr, "%lu files, count %d\n", static_cast<unsigned long>(paths_->size()), static_cast<int>(size()));
}

const std::vector<MateInfoEntry>& MateInfoByMap::entries(int32_t contig) const {
    // A shared empty vector lets the function return a reference for an unknown contig without
    // inserting into sets_.
    static const std::vector<MateInfoEntry> kNone;
    auto it = sets_.find(contig);
    return it == sets_.end() ? kNone : it->second;
}

namespace {

// Whether read r is the one the entry describes (own) or that entry's read's mate (!own).
bool holds(const Read& r, const MateInfoEntry& e, bool own) {
    // The key is compared first, as a cheap test that rejects nearly all other names; the full
    // comparison then settles hash collisions.
    if (keyWord(r.name, r.isFirstOfPair()) != e.key || strcmp(r.name, e.name) != 0) return false;
    const uint32_t f = static_cast<uint32_t>(e.info.flag);
    // The read itself: its FLAG (the duplicate mark aside, which a marked input may change) and end.
    constexpr uint32_t kButDuplicate = kFilterFlagPart & ~uint32_t(kFlagDuplicate);  // 0xFBFF
    // The XOR leaves a bit set wherever the flags differ. The mask drops the duplicate mark and
    // all bits above the low 16, so those may differ freely.
    if (own) return ((f ^ r.flag) & kButDuplicate) == 0 && static_cast<Locus>(e.info.end) == r.end;

    // The mate: each strand is the other's mate strand.
    return ((f & kFlagReverse) != 0) == r.isMateReverse() && ((f & kFlagMateReverse) != 0) == r.isReverse();
}

}  // namespace

size_t countUnheld(const std::vector<MateInfoEntry>& sorted, uint32_t lo, uint32_t hi, const std::vector<Read*>& reads,
                   bool own, const MateInfoEntry** first, size_t* inRange) {
    *first = nullptr;
    *inRange = 0;
    size_t n = 0;
    if (lo >= hi) return 0;
    auto it = std::lower_bound(sorted.begin(), sorted.end(), lo,
                               [](const MateInfoEntry& e, uint32_t p) { return static_cast<uint32_t>(e.pos) < p; });
    for (; it != sorted.end() && static_cast<uint32_t>(it->pos) < hi; ++it) {
        const uint32_t pos = static_cast<uint32_t>(it->pos);
        // Several entries may share a position, so the search restarts for each one and the loop
        // below walks all reads with that start until one holds the entry.
        auto r = std::lower_bound(reads.begin(), reads.end(), pos, [](const Read* x, uint32_t p) { return x->start < p; });
        bool held = false;
        for (; !held && r != reads.end() && (*r)->start == pos; ++r) held = holds(**r, *it, own);
        // The post-increment is 0 only for the first unheld entry, so first keeps the lowest in
        // sorted order; it points into sorted.
        if (!held && n++ == 0) *first = &*it;
        ++*inRange;
    }
    return n;
}

size_t MateInfoByMap::size() const {
    size_t n = 0;
    for (auto& [c, v] : sets_) n += v.size();
    return n;
}

bool MateInfoByMap::holdsRecordOf(const Read& r) const {
    auto it = sets_.find(r.tid);
    if (it == sets_.end()) return false;
    // Uses r's own position and bit, whereas lookup uses the mate's: this asks for r's own record.
    return find(it->second, static_cast<int32_t>(r.start), keyWord(r.name, r.isFirstOfPair()), r.name) != nullptr;
}

namespace {

// A 64-bit key of a record: FNV-1a over the name, mixed with the position and the bit.
uint64_t recordKey(int32_t contig, int32_t pos, const char* name, size_t length, bool first) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < length; ++i) {
        h ^= static_cast<unsigned char>(name[i]);
        h *= 1099511628211ull;
    }
    // Position takes bits 1 to 32 and the contig starts at bit 33, so the three parts do not
    // overlap: contig 2, position 99 and a first read give 17179869184 + 199 before the
    // multiplication.
    h ^= ((uint64_t(uint32_t(contig)) << 33) | (uint64_t(uint32_t(pos)) << 1) | (first ? 1u : 0u)) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 29);
}

}  // namespace

void ScoreInfoRecordKeys::load(const std::vector<std::string>& paths, const std::map<std::string, int32_t>& contigIndex) {
    keys_.clear();
    for (const std::string& path : paths) {
        std::unique_ptr<IOHandle> in(openIOHandle(path.c_str(), "r"));
        // An open that fails without setting errno is reported as an I/O error rather than as
        // success.
        if (!in) throw InputError("Dedup: cannot open score info file " + path + ", " + strerror(errno ? errno : EIO));
        LineReader lines(handleLineSource(in.get()), path, static_cast<size_t>(maxVcfRecordSize()), "score info file");
        std::vector<std::string_view> cols;
        while (lines.next()) {
            const std::string& line = lines.line();
            if (line[0] == '#') continue;
            // CHROM POS ID REF ALT QUAL FILTER INFO; INFO: unclipped;end;score;flag;seq;name.
            cols.clear();
            // Stops after the eighth column, so anything behind INFO is left unsplit. The views
            // point into the reader's line and are valid only until the next one is read.
            for (size_t p = 0; cols.size() < 8;) {
                const size_t tab = line.find('\t', p);
                cols.emplace_back(std::string_view(line).substr(p, tab == std::string::npos ? tab : tab - p));
                if (tab == std::string::npos) break;
                p = tab + 1;
            }
            if (cols.size() < 8) continue;
            auto contig = contigIndex.find(std::string(cols[0]));
            long long pos = 0;
            // The views are not NUL-terminated, so each is copied to a string before parsing.
            if (contig == contigIndex.end() || !parseWholeInteger(std::string(cols[1]).c_str(), 1, INT32_MAX, pos)) continue;
            std::string_view info = cols[7];
            std::string_view items[6];
            size_t n = 0;
            for (size_t p = 0; n < 6;) {
                const size_t semi = info.find(';', p);
                items[n++] = info.substr(p, semi == std::string_view::npos ? semi : semi - p);
                if (semi == std::string_view::npos) break;
                p = semi + 1;
            }
            int32_t flag = 0;
            if (n < 6 || items[5].empty() || !wholeInt(std::string(items[3]).c_str(), flag)) continue;
            // The file's position is 1-based and reads use 0-based starts, hence pos - 1. The bit
            // is the described read's own, matching what holdsRecordOf passes.
            keys_.push_back(recordKey(contig->second, static_cast<int32_t>(pos - 1), items[5].data(), items[5].size(),
                                      (flag & kFlagFirst) != 0));
        }
    }
    // Sorted for the binary search in holdsRecordOf; repeated records across files collapse to one
    // key.
    std::sort(keys_.begin(), keys_.end());
    keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
    keys_.shrink_to_fit();
}

bool ScoreInfoRecordKeys::holdsRecordOf(const Read& r) const {
    // Must build the key just as load does: the mate's place with r's own bit. Only hashes are
    // kept, so a present record is always found, while an absent one could in principle match by
    // collision.
    const uint64_t key = recordKey(r.mateTid, r.mateStart, r.name, strlen(r.name), r.isFirstOfPair());
    return std::binary_search(keys_.begin(), keys_.end(), key);
}

const MateScoreInfo* MateInfoByMap::lookup(const Read& r) const {
    // Loading refuses negative contig indexes, so a read with mateTid -1 finds no set and gets
    // null.
    auto it = sets_.find(r.mateTid);
    if (it == sets_.end()) return nullptr;
    // The mate's record sits at the mate's own position with the mate's bit, so r's bit is
    // inverted.
    return find(it->second, r.mateStart, keyWord(r.name, !r.isFirstOfPair()), r.name);

}

}  // namespace korva::dedup
