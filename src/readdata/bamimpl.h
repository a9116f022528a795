// The BAM file handle: header and record reading and writing over BGZF, and the index-driven region cursor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bamhandle.h"

namespace korva::inline readdata {

class BGZFHandle;

class BAMImpl : public BAMHandle {
public:
    class FetchState;

    explicit BAMImpl(const std::string& path);
    ~BAMImpl() override;

    void open(const char* mode) override;
    void close() override;
    [[nodiscard]] std::unique_ptr<BAMHandle> clone() override;
    [[nodiscard]] int setThreadPool(thread_coop* pool) override;
    [[nodiscard]] int readHeader() override;
    [[nodiscard]] int writeHeader() override;
    [[nodiscard]] int seekToUnmapped() override;
    [[nodiscard]] int read(BamRecord** rec) override;
    [[nodiscard]] int write(BamRecord* rec) override;
    int64_t tell() override;
    [[nodiscard]] int flush() override;
    int eofMarkerSize() override { return 28; }
    std::string indexSuffix() override { return ".bai"; }
    uint64_t readCount() override;
    std::unique_ptr<BAMHandle::FetchState> newFetchState() override;
    // Writes one record (block_size, fixed part, data) so that a record that fits into one
    // BGZF block never straddles two. data_len + 36, or -1.
    [[nodiscard]] virtual int writeRecord(BamRecord* rec, int32_t dataLen, const uint8_t* data);

    // Positions the stream at a virtual offset; 0, or -1.
    [[nodiscard]] int seek(int64_t voffset);
    // Length of reference tid in the header read from this file (kept by clones); -1 when unknown.
    int64_t targetLength(int32_t tid) const {
        return lengths_ && tid >= 0 && size_t(tid) < lengths_->size() ? int64_t((*lengths_)[size_t(tid)]) : -1;
    }

    std::unique_ptr<BGZFHandle> bgzf;

private:
    [[noreturn]] void fail(const char* category, const char* fmt, const char* detail = nullptr);
    void readData(BamRecord* r, int32_t dataLen);
    // Fails for a record past its reference's end or before the record read just before it.
    void checkOrder(const BamRecord* r);

    // Number of references of the header read from this file (kept by clones), -1 while
    // unknown; record reference ids are checked against it.
    int32_t nRefs_ = -1;
    // Reference lengths of the header read from this file, shared with clones.
    std::shared_ptr<const std::vector<uint32_t>> lengths_;
    // Reference id and position of the record read last in file order: a record before it
    // is out of order. A seek backwards forgets it (tid -2).
    int32_t lastTid_ = -2;
    int32_t lastPos_ = -1;
    // Whether the file ends with the BGZF end-of-file marker (BGZFHandle::checkEofMarker),
    // -2 until the records first run out.
    int eofMarker_ = -2;
};

// Region cursor over a BAM file through its .bai index.
class BAMImpl::FetchState : public BAMHandle::FetchState {
public:
    explicit FetchState(BAMHandle* h) : BAMHandle::FetchState(h) {
        tid = 0;
        beg = end = minStart = -1;
    }
    ~FetchState() override = default;

    void setRegion(int32_t tid, int32_t beg, int32_t end, int32_t minStart) override;
    bool next() override;
    virtual bool nextChunk();

    int32_t chunkIndex = -1;
    int64_t resumeOffset = 0;
    std::vector<BamChunk> chunks;
};

}  // namespace korva::inline readdata
