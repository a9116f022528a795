// Mate score-info stores: where Dedup finds the record of a read's far mate (text form per window, table form for the whole run).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/dedup/scoreinfo.h"
#include "readdata/vcfcache.h"

namespace korva::inline readdata {
class Read;
}

namespace korva::dedup {

// One stored record: ordered by position (unsigned), key word (signed), then name.
struct MateInfoEntry {
    int32_t pos;
    int32_t key;  // nameHash * 2 | first-of-pair bit
    const char* name;
    MateScoreInfo info;
};

bool mateInfoLess(const MateInfoEntry& a, const MateInfoEntry& b);

// Names copied into 1 MiB arenas released together.
class NameArena {
public:
    static constexpr size_t kArenaBytes = 1048576;
    const char* copy(const char* s, size_t n);
    void clear() {
        blocks_.clear();
        used_ = kArenaBytes;
    }

private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    size_t used_ = kArenaBytes;
};

class MateInfoBase {
public:
    virtual ~MateInfoBase() = default;
    // The record of r's mate, or null. Valid until the store is loaded again or destroyed.
    virtual const MateScoreInfo* lookup(const Read& r) const = 0;
};

// The entries of sorted (mateInfoLess) with lo <= pos < hi that no read of reads (coordinate
// order) holds. A read holds an entry when it starts at the entry's position and has its name
// and, with its own first-of-pair bit, its key, and when it is, with own, the entry's read itself
// (its FLAG but the duplicate mark, its end: the table form files a record under its read) or
// else that read's mate (each one's strand the other's mate strand: the text form files a
// record under the mate). A score-info file of these inputs has no unheld entry, mates with
// stale fields aside. Returns their count, the first of them in first and the number of entries
// in the range in inRange.
size_t countUnheld(const std::vector<MateInfoEntry>& sorted, uint32_t lo, uint32_t hi, const std::vector<Read*>& reads,
                   bool own, const MateInfoEntry** first, size_t* inRange);

// Text form: the records of one window.
class MateInfoByVcf : public MateInfoBase {
public:
    // Replaces the content by the records (INFO: unclipped;end;score;flag;seq;name). Throws
    // InputError on a malformed record: the fixed text, then a line naming the file and record.
    void load(const std::vector<VCFCache::Record*>& records) {
        clear();
        add(records, "");
        finish();
    }
    // The same in parts: clear, the records of each file with its path, then finish.
    void clear();
    void add(const std::vector<VCFCache::Record*>& records, const std::string& path);
    void finish();
    const MateScoreInfo* lookup(const Read& r) const override;
    size_t size() const { return entries_.size(); }
    const std::vector<MateInfoEntry>& entries() const { return entries_; }

private:
    std::vector<MateInfoEntry> entries_;
    NameArena names_;
};

// Table form: every record of the run, per contig, loaded once and then only read.
class MateInfoByMap : public MateInfoBase {
public:
    // contigLengths: the lengths of the contigs of the run's merged header, by index; a record
    // naming a contig index outside them or a position past its contig comes from other inputs
    // and is refused.
    MateInfoByMap(const std::vector<std::string>* paths, std::vector<uint32_t> contigLengths)
        : paths_(paths), contigLengths_(std::move(contigLengths)) {}
    // Loads every file (throws InputError) and prints the count.
    void loadScoreInfo();
    const MateScoreInfo* lookup(const Read& r) const override;
    size_t size() const;
    // The setting lines ("KEY=VALUE") at the end of each file, by file.
    const std::vector<std::vector<std::string>>& settingLines() const { return settingLines_; }
    // The sorted entries of a contig index (empty when it has none).
    const std::vector<MateInfoEntry>& entries(int32_t contig) const;
    // Whether the files hold the record of read r (filed under the read itself).
    bool holdsRecordOf(const Read& r) const;

private:
    const std::vector<std::string>* paths_;
    std::vector<uint32_t> contigLengths_;
    NameArena names_;
    std::map<int32_t, std::vector<MateInfoEntry>> sets_;
    std::vector<std::vector<std::string>> settingLines_;
};

// Text form: the records of whole files, as keys of (contig index, position, read name, the
// read's first-of-pair bit), to tell whether a file holds the record of a read without loading
// the window it is filed in.
class ScoreInfoRecordKeys {
public:
    // Reads every record of the files; contigIndex maps a contig name to its index in the run's
    // merged header (records of other contigs and lines that are no record are passed over: the
    // windows' stores refuse them when they load them). Throws InputError when a file cannot be
    // read or is not text.
    void load(const std::vector<std::string>& paths, const std::map<std::string, int32_t>& contigIndex);
    // Whether the files hold the record of read r (filed under its mate's position).
    bool holdsRecordOf(const Read& r) const;
    size_t size() const { return keys_.size(); }

private:
    std::vector<uint64_t> keys_;  // sorted
};

}  // namespace korva::dedup
