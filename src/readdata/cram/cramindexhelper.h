// Writing the index of a CRAM output: .crai lines per slice, the finished .crai compressed as BGZF, and the .bai converted from it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "readdata/bamhandle.h"

typedef struct cram_container cram_container;

namespace korva::inline readdata {


// One .crai line: one slice (one line per reference for a slice holding several).
struct CraiEntry {
    int32_t refId = 0;             // -1 for a slice of records without coordinates
    int32_t start = 0;             // 1-based alignment start of the slice on the reference
    int32_t span = 0;
    int64_t containerOffset = 0;   // byte offset of the container in the CRAM file
    int32_t sliceOffset = 0;       // the slice's landmark: bytes after the container header
    int32_t sliceSize = 0;         // bytes of the slice
};

// What the .crai lines of one encoded container say apart from where it lies: per slice
// (sliceOffset holds the slice's number) the reference ranges it covers. Taken before the
// container's records are released; a slice holding several references gets one range each.
std::vector<CraiEntry> craiRanges(cram_container* c);
// Appends the .crai lines of an encoded container about to be written at containerOffset,
// one per range of craiRanges(c) (or computed now when ranges is null).
void cramWriteIndexEntries(int64_t containerOffset, cram_container* c, const std::vector<CraiEntry>* ranges,
                           std::deque<CraiEntry>& out);

// Builder of the .crai (and the .bai made from it) of a CRAM file being written.
class CramIndexHelper : public BamIndexBaseHelper {
public:
    static constexpr size_t kBatch = 1024;

    // Creates basePath + ".crai"; raises InputError "cannot open file ..." when it
    // cannot be created.
    CramIndexHelper(const std::string& basePath, int32_t nRefs);
    // Finishes the index when finish was not called; a failure fails the run.
    ~CramIndexHelper() override;
    CramIndexHelper(const CramIndexHelper&) = delete;
    CramIndexHelper& operator=(const CramIndexHelper&) = delete;

    // Queues one line; more than 1023 queued lines are written out.
    void add(const CraiEntry& e);
    // Writes the queued lines.
    void writeEntries();
    // Writes the remaining lines, compresses the .crai as BGZF in place and writes the .bai.
    // Raises std::runtime_error on failure.
    void finish();
    // Closes and removes the unfinished .crai (an output that failed gets no index).
    void abandon();

    // CRAM step outputs are joined by the CRAM writer, never through index builders.
    void merge_one(BamIndexBaseHelper* other, int32_t tid, int64_t shift) override;
    void merge(BamIndexBaseHelper* other, int64_t shift) override;

    const std::string basePath;
    const std::string craiPath;
    const int32_t nRefs;

private:
    FILE* file_ = nullptr;
    bool failed_ = false;
    std::deque<CraiEntry> queue_;
};

// Writes the .bai of a CRAM file from its finished (BGZF-compressed) .crai: each slice's
// position is container offset << 16 | slice number. Raises InputError: "cannot open file ..."
// when the .crai cannot be read, "Malformed index file ..." for a line outside the file's
// references or ranges, "Failed to create index file ..." when the .bai cannot be written.
void craiToBai(const std::string& craiPath, const std::string& baiPath, int32_t nRefs);

}  // namespace korva::inline readdata
