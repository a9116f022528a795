// Test helper: an in-memory alignment handle (format "MEMTEST") with its region cursor, for merged-header and read-cache tests.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "readdata/bamhandle.h"
#include "readtest_util.h"

namespace korva {

namespace memtest {

// A header from its text and (name, length) targets; null text means "no header".
inline BamHeader* makeHeader(const std::string& text, const std::vector<std::pair<std::string, uint32_t>>& targets) {
    BamHeader* h = bamHeaderAlloc();
    h->n_targets = int32_t(targets.size());
    h->target_name = static_cast<char**>(calloc(targets.size() + 1, sizeof(char*)));
    h->target_len = static_cast<uint32_t*>(calloc(targets.size() + 1, sizeof(uint32_t)));
    for (size_t i = 0; i < targets.size(); ++i) {
        h->target_name[i] = strdup(targets[i].first.c_str());
        h->target_len[i] = targets[i].second;
    }
    h->text = strdup(text.c_str());
    h->l_text = uint32_t(text.size());
    return h;
}

// Records sorted by coordinate, the ones without coordinates (tid -1) last. read() delivers the
// records from the read position on; seekToUnmapped moves it to the first record without one.
class MemHandle : public BAMHandle {
public:
    MemHandle(const std::string& path, BamHeader* h) : BAMHandle(path, "MEMTEST") { header = h; }
    ~MemHandle() override {
        if (header) {
            bamHeaderFree(header);
            free(header);
        }
    }
    void add(readtest::RecordSpec spec) { records.push_back(readtest::makeRecord(std::move(spec))); }

    void open(const char*) override {}
    void close() override {}
    std::unique_ptr<BAMHandle> clone() override { return nullptr; }
    int setThreadPool(thread_coop*) override { return 0; }
    int readHeader() override { return -1; }
    int writeHeader() override { return -1; }
    int seekToUnmapped() override {
        readPos = 0;
        while (readPos < records.size() && records[readPos]->tid >= 0) ++readPos;
        return 0;
    }
    int read(BamRecord** rec) override {
        if (readPos >= records.size()) return 0;
        if (!*rec) *rec = bamRecordAlloc();
        bamRecordCopy(*rec, records[readPos++].get());
        return 1;
    }
    int write(BamRecord*) override { return -1; }
    int64_t tell() override { return int64_t(readPos); }
    int flush() override { return 0; }
    int eofMarkerSize() override { return 0; }
    std::string indexSuffix() override { return ""; }
    uint64_t readCount() override { return records.size(); }
    std::unique_ptr<BAMHandle::FetchState> newFetchState() override;

    std::vector<readtest::RecordPtr> records;
    size_t readPos = 0;
};

// Region cursor with the BAM cursor's contract: records of tid overlapping [beg, end) that
// start at or after minStart; tid < 0 continues the records without coordinates.
class MemCursor : public BAMHandle::FetchState {
public:
    explicit MemCursor(BAMHandle* h) : BAMHandle::FetchState(h) {}
    void setRegion(int32_t t, int32_t b, int32_t e, int32_t ms) override {
        auto* mh = static_cast<MemHandle*>(handle);
        ++regionCalls;
        if (t < 0) {
            if (tid >= 0) {
                mh->seekToUnmapped();
                if (!nextAny()) finish();
            }
            tid = t;
            return;
        }
        tid = t;
        beg = b;
        end = e;
        minStart = ms;
        mh->readPos = 0;
        if (!next()) finish();
    }
    bool next() override {
        auto* mh = static_cast<MemHandle*>(handle);
        while (mh->readPos < mh->records.size()) {
            const BamRecord* r = mh->records[mh->readPos++].get();
            if (r->tid != tid) continue;
            int64_t s = r->pos, e = r->n_cigar ? int64_t(bamRecordEnd(r)) : s + 1;
            if (e <= s) e = s + 1;
            if (s >= end) return false;
            if (e <= beg || s < minStart) continue;
            if (!current) current = bamRecordAlloc();
            bamRecordCopy(current, r);
            return true;
        }
        return false;
    }
    int regionCalls = 0;
};

inline std::unique_ptr<BAMHandle::FetchState> MemHandle::newFetchState() { return std::make_unique<MemCursor>(this); }

// The read-group ID text of a Z aux field "RG".
inline std::string rgTag(const std::string& id) { return readtest::auxZ("RG", id); }

}  // namespace memtest

}  // namespace korva
