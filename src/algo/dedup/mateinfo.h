// Mate score-info stores: where Dedup finds the record of a read's far mate (text form per window, table form for the whole run).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/dedup/scoreinfo.h"
#include "readdata/vcfcache.h"

class Read;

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

// Text form: the records of one window.
class MateInfoByVcf : public MateInfoBase {
public:
    // Replaces the content by the records (INFO: unclipped;end;score;flag;seq;name). Throws
    // std::runtime_error on a malformed INFO column.
    void load(const std::vector<VCFCache::Record*>& records);
    const MateScoreInfo* lookup(const Read& r) const override;
    size_t size() const { return entries_.size(); }

private:
    std::vector<MateInfoEntry> entries_;
    NameArena names_;
};

// Table form: every record of the run, per contig, loaded once and then only read.
class MateInfoByMap : public MateInfoBase {
public:
    // contigCount: the number of contigs of the run's merged header; a record naming a contig
    // index outside it comes from other inputs and is refused.
    MateInfoByMap(const std::vector<std::string>* paths, int contigCount) : paths_(paths), contigCount_(contigCount) {}
    // Loads every file (throws std::invalid_argument or std::runtime_error) and prints the count.
    void loadScoreInfo();
    const MateScoreInfo* lookup(const Read& r) const override;
    size_t size() const;

private:
    const std::vector<std::string>* paths_;
    int contigCount_;
    NameArena names_;
    std::map<int32_t, std::vector<MateInfoEntry>> sets_;
};
