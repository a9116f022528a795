// Abstract alignment file handle (BAM or CRAM), its region cursor, and the abstract index types.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "readdata/bamrecord.h"

namespace korva::inline base {
class thread_coop;
}

namespace korva::inline readdata {

// A stretch of a BGZF file: [begin, end) in virtual offsets.
struct BamChunk {
    uint64_t begin;
    uint64_t end;
};

// The index attached to a reading handle.
class BamIndexBase {
public:
    // Holder of one query's answer; each index defines its own derived form.
    class IndexQueryResult {
    public:
        virtual ~IndexQueryResult() = default;
    };

    BamIndexBase(const std::string& path, const char* mode);
    virtual ~BamIndexBase() = default;
    // Fills result (which must be the result type of this index) with what to read for the
    // records overlapping [beg, end) on reference tid. 0 on success.
    virtual int query(int32_t tid, int32_t beg, int32_t end, IndexQueryResult* result) = 0;

    std::string path;
    int32_t writeOnDestroy = 0;
    int32_t mode = 0;
};

// An index builder fed by a writer.
class BamIndexBaseHelper {
public:
    virtual ~BamIndexBaseHelper() = default;
    virtual void merge_one(BamIndexBaseHelper* other, int32_t tid, int64_t shift) = 0;
    virtual void merge(BamIndexBaseHelper* other, int64_t shift) = 0;
};

// An open alignment file. Failures print a line naming the file and raise
// std::runtime_error with a category text ("file read error", ...).
class BAMHandle {
public:
    class FetchState;

    BAMHandle(const std::string& path, const std::string& formatName) : path(path), formatName(formatName) {}
    virtual ~BAMHandle();
    BAMHandle(const BAMHandle&) = delete;
    BAMHandle& operator=(const BAMHandle&) = delete;

    // Opens path; failures throw (after a line naming the file).
    virtual void open(const char* mode) = 0;
    // Closes the file; a write failure throws (after a line naming the file).
    virtual void close() = 0;
    // A new reader on the same file for another thread, sharing (not owning) the index, no header.
    [[nodiscard]] virtual std::unique_ptr<BAMHandle> clone() = 0;
    [[nodiscard]] virtual int setThreadPool(thread_coop* pool) = 0;
    [[nodiscard]] virtual int readHeader() = 0;
    [[nodiscard]] virtual int writeHeader() = 0;
    // Positions the handle after the header without replacing the attached header.
    [[nodiscard]] virtual int skipHeader();
    [[nodiscard]] virtual int seekToUnmapped() = 0;
    // Reads the next record into *rec (allocated when null). > 0 when read, 0 at the end.
    [[nodiscard]] virtual int read(BamRecord** rec) = 0;
    [[nodiscard]] virtual int write(BamRecord* rec) = 0;
    virtual int64_t tell() = 0;
    [[nodiscard]] virtual int flush() = 0;
    // Attaches an index the handle owns from then on.
    virtual void setIndex(std::unique_ptr<BamIndexBase> idx) {
        ownedIndex_ = std::move(idx);
        index = ownedIndex_.get();
    }
    // Whether the handle owns its index; a clone uses the index of the handle it was cloned from.
    bool ownsIndex() const { return ownedIndex_ != nullptr; }
    virtual void setHeader(BamHeader* h) { header = h; }
    virtual int eofMarkerSize() = 0;
    virtual std::string indexSuffix() = 0;
    virtual uint64_t readCount() { return 0; }
    // A new region cursor of this handle's format; null when the format has none.
    virtual std::unique_ptr<FetchState> newFetchState();
    // The "RG", "BI" and "BD" fields of rec when it is the record the last read() returned and the
    // reader found them while checking it; null otherwise (then walk the record's tags).
    const BamAuxMarks* marksOf(const BamRecord* rec) const { return rec && rec == marked_ ? &marks_ : nullptr; }

    std::string path;
    std::string formatName;
    BamHeader* header = nullptr;
    BamIndexBase* index = nullptr;  // the index the handle owns, or the one a clone shares

protected:
    // A clone's index: that of the handle it was cloned from, which keeps owning it.
    void shareIndex(BamIndexBase* idx) {
        ownedIndex_.reset();
        index = idx;
    }

    std::unique_ptr<BamIndexBase> ownedIndex_;  // null when the index is shared (a clone's)
    BamAuxMarks marks_;
    const BamRecord* marked_ = nullptr;
};

// A cursor over the records of one region of one handle. Use: setRegion, then while
// `current` is not null use it and call advance(). The cursor reuses one record.
class BAMHandle::FetchState {
public:
    explicit FetchState(BAMHandle* h) : handle(h) {}
    virtual ~FetchState();
    FetchState(const FetchState&) = delete;
    FetchState& operator=(const FetchState&) = delete;

    // Starts a query; tid < 0 selects the records without coordinates (repeated calls continue).
    virtual void setRegion(int32_t tid, int32_t beg, int32_t end, int32_t minStart) {}
    virtual bool next() { return false; }
    virtual bool nextAny();
    virtual void advance();
    virtual void finish();

    BAMHandle* handle;
    BamRecord* current = nullptr;
    int32_t tid = 0;
    int32_t beg = 0;
    int32_t end = 0;
    int32_t minStart = 0;
};

// A new cursor for h (h->newFetchState()); null when its format has none.
std::unique_ptr<BAMHandle::FetchState> makeFetchState(BAMHandle* h);

}  // namespace korva::inline readdata
