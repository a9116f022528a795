// BAM file handle over BGZF: header and records in and out, positioning, and the region cursor.
#include "readdata/bamimpl.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/runstatus.h"
#include "readdata/bamindex.h"
#include "readdata/bgzfhandle.h"

namespace korva::inline readdata {

namespace {

// Header bytes straight from the BGZF stream.
class BgzfSource : public BamByteSource {
public:
    explicit BgzfSource(BGZFHandle* h) : h_(h) {}
    int64_t read(void* buf, size_t len) override {
        size_t got = 0;
        // A short read can also mean an empty block inside the file: go on after it.
        while (got < len) {
            ssize_t n = h_->read(static_cast<char*>(buf) + got, len - got);
            if (n < 0) return -1;
            if (n == 0) break;
            got += size_t(n);
        }
        return int64_t(got);
    }

private:
    BGZFHandle* h_;
};

// Record data beyond this size is read in pieces, the buffer growing as the bytes arrive.
constexpr int32_t kWholeReadLimit = 1 << 20;

}  // namespace

BAMImpl::BAMImpl(const std::string& p) : BAMHandle(p, "BAM") {}

BAMImpl::~BAMImpl() {
    if (header) {
        bamHeaderFree(header);
        free(header);
        header = nullptr;
    }
    if (bgzf) {
        bool wrote = bgzf->writing();
        if (bgzf->close() < 0 && wrote) {
            std::string msg = "Failed to write to " + path + ": " + bgzf->error_string();
            setRunFailed(msg.c_str());
        }
        bgzf.reset();
    }
}

void BAMImpl::fail(const char* category, const char* fmt, const char* detail) {
    fprintf(stderr, fmt, path.c_str(), detail ? detail : "");
    throw ReportedError(category);
}

void BAMImpl::open(const char* mode) {
    bgzf.reset();
    eofMarker_ = -2;
    bgzf = std::make_unique<BGZFHandle>();
    if (bgzf->openFile(path.c_str(), mode) < 0) {
        std::string err = bgzf->error_string();
        bgzf.reset();
        fail("file open error", "Failed to open %s: %s\n", err.c_str());
    }
}

void BAMImpl::close() {
    if (!bgzf) return;
    int rc = bgzf->close();
    std::string err = rc < 0 ? bgzf->error_string() : "";
    bool wrote = bgzf->writing();
    bgzf.reset();
    if (rc < 0 && wrote) fail("file write error", "Failed to write to %s: %s\n", err.c_str());
}

std::unique_ptr<BAMHandle> BAMImpl::clone() {
    if (!bgzf) return nullptr;
    std::unique_ptr<IOHandle> c = bgzf->clone();
    auto* cb = dynamic_cast<BGZFHandle*>(c.get());
    if (!cb || cb->error()) {
        std::string err = cb ? cb->error_string() : bgzf->error_string();
        fail("file open error", "Failed to re-open %s: %s\n", err.c_str());
    }
    auto h = std::make_unique<BAMImpl>(path);
    h->bgzf.reset(static_cast<BGZFHandle*>(c.release()));  // a BGZFHandle, as checked above
    h->shareIndex(index);
    h->nRefs_ = nRefs_;
    h->lengths_ = lengths_;
    return h;
}

int BAMImpl::setThreadPool(thread_coop* pool) {
    if (bgzf && bgzf->isOpen() && bgzf->writing()) return bgzf->setThreadPool(pool);
    return 0;
}

int BAMImpl::readHeader() {
    if (!bgzf) fail("file read error", "Failed to read file %s: %s\n", "file not open");
    if (bgzf->seek(0, SEEK_SET) < 0) fail("file seek error", "Failed to rewind file %s: %s\n", bgzf->error_string());
    BgzfSource src(bgzf.get());
    BamHeader* h = nullptr;
    const char* why = "";
    BamHeaderStatus st = bamHeaderDecode(src, &h, &why);
    if (st == BamHeaderStatus::ReadError || bgzf->error())
        fail("file read error", "Failed to read file %s: %s\n", bgzf->error_string());
    if (st != BamHeaderStatus::Ok) fail("file format error", "Invalid BAM header from file %s\n");
    if (header) {
        bamHeaderFree(header);
        free(header);
    }
    // An index made for another file (or damaged) must not steer the reading.
    if (auto* idx = dynamic_cast<BamIndex*>(index); idx && idx->n_ref != h->n_targets) {
        std::string msg = bamIndexPath(path) + " does not match " + path + ": " + std::to_string(idx->n_ref) +
                          " references in the index, " + std::to_string(h->n_targets) + " in the header";
        bamHeaderFree(h);
        free(h);
        fail("file format error", "%.0s%s\n", msg.c_str());
    }
    header = h;
    nRefs_ = h->n_targets;
    lengths_ = std::make_shared<std::vector<uint32_t>>(h->target_len, h->target_len + h->n_targets);
    lastTid_ = -2;
    return 0;
}

int BAMImpl::writeHeader() {
    if (!bgzf || !header) fail("file write error", "Failed to write to %s: %s\n", "no header or file");
    std::string bytes;
    bamHeaderEncode(header, bytes);
    if (bgzf->write(bytes.data(), bytes.size()) < 0 || bgzf->flush() < 0)
        fail("file write error", "Failed to write to %s: %s\n", bgzf->error_string());
    nRefs_ = header->n_targets;
    return 0;
}

int BAMImpl::seek(int64_t voffset) {
    if (!bgzf) return -1;
    if (voffset < tell()) lastTid_ = -2;
    return bgzf->seek(voffset, SEEK_SET) >= 0 ? 0 : -1;
}

void BAMImpl::checkOrder(const BamRecord* r) {
    const char* name = reinterpret_cast<const char*>(r->data);
    auto where = [&]() {
        std::string contig = header && r->tid < header->n_targets ? header->target_name[r->tid]
                                                                  : "reference " + std::to_string(r->tid);
        return contig;
    };
    int64_t len = r->tid >= 0 ? targetLength(r->tid) : -1;
    if (len >= 0 && r->pos >= len) {
        std::string c = where();
        std::string msg = path + ": read " + name + " at " + c + ":" + std::to_string(int64_t(r->pos) + 1) +
                          " lies past the end of " + c;
        fail("file format error", "%.0s%s\n", msg.c_str());
    }
    // Coordinate order: reference ids ascending with the records without one (-1) last,
    // positions ascending within a reference.
    bool sorted = lastTid_ == -2 || (r->tid < 0) ||
                  (lastTid_ >= 0 && (r->tid > lastTid_ || (r->tid == lastTid_ && r->pos >= lastPos_)));
    if (!sorted) {
        std::string msg = path + ": read " + name + " at " + where() + ":" + std::to_string(int64_t(r->pos) + 1) +
                          " is not sorted";
        fail("file format error", "%.0s%s\n", msg.c_str());
    }
    lastTid_ = r->tid;
    lastPos_ = r->pos;
}

int BAMImpl::seekToUnmapped() {
    auto* idx = dynamic_cast<BamIndex*>(index);
    if (!idx || !bgzf) return -1;
    auto [off, exact] = idx->unmappedOffset(0);
    if (exact) {
        if (off >= 0) return seek(off);
        return skipHeader();
    }
    if (seek(off) < 0) return -1;
    int64_t last = off;
    BamRecord* r = nullptr;
    try {
        while (read(&r) > 0 && r->tid >= 0) last = tell();
    } catch (...) {
        bamRecordFree(r);
        throw;
    }
    bamRecordFree(r);
    return seek(last);
}

void BAMImpl::readData(BamRecord* r, int32_t dataLen) {
    // Small records are read at once; a larger one grows the buffer only as its bytes
    // arrive, so a corrupt block_size cannot cause a huge allocation.
    int32_t have = 0;
    while (have < dataLen) {
        int32_t target = dataLen <= kWholeReadLimit ? dataLen
                                                    : int32_t(std::min<int64_t>(dataLen, std::max<int64_t>(int64_t(have) * 2, kWholeReadLimit)));
        bamRecordReserve(r, target);
        while (have < target) {
            ssize_t n = bgzf->read(r->data + have, size_t(target - have));
            if (n <= 0) fail("file read error", "Failed to read from %s: corrupted or truncated\n");
            have += int32_t(n);
        }
    }
}

int BAMImpl::read(BamRecord** rec) {
    if (!*rec) *rec = bamRecordAlloc();
    BamRecord* r = *rec;
    marked_ = nullptr;
    if (!bgzf) fail("file read error", "Failed to read from %s: corrupted or truncated\n");
    uint8_t head[4 + kBamCoreSize];
    ssize_t n = bgzf->read(head, sizeof head);
    // An empty block inside the file (an end-of-file marker followed by more blocks) is
    // passed over; only the real end of the file ends the records.
    while (n == 0 && !bgzf->eof()) n = bgzf->read(head, sizeof head);
    if (n == 0) {
        // The records end at the end-of-file marker: a file that stops at a block boundary
        // without it was cut short, and its missing records must not pass for the end.
        if (eofMarker_ == -2) eofMarker_ = bgzf->checkEofMarker();
        if (eofMarker_ == 0) fail("file read error", "Failed to read from %s: corrupted or truncated\n");
        return 0;
    }
    if (n != ssize_t(sizeof head)) {
        // An empty block may cut a read short; continue after it.
        while (n > 0 && n < ssize_t(sizeof head)) {
            ssize_t m = bgzf->read(head + n, sizeof head - size_t(n));
            if (m <= 0) break;
            n += m;
        }
        if (n != ssize_t(sizeof head)) fail("file read error", "Failed to read from %s: corrupted or truncated\n");
    }
    int32_t blockSize;
    memcpy(&blockSize, head, 4);
    if (blockSize < kBamCoreSize) fail("file format error", "Corrupted BAM record in %s: %s\n", "block_size below 32");
    bamRecordUnpackCore(r, head + 4);
    r->data_len = 0;
    int32_t dataLen = blockSize - kBamCoreSize;
    readData(r, dataLen);
    r->data_len = dataLen;
    const char* why = bamRecordCheck(r, marks_);
    if (!why) {
        if (r->tid < -1 || r->mtid < -1 || (nRefs_ >= 0 && (r->tid >= nRefs_ || r->mtid >= nRefs_)))
            why = "reference id out of range";
        else if (r->pos < -1)
            why = "negative position";
        // Without a mate reference the mate position is not used: samtools keeps such records.
        else if (r->mpos < -1 && r->mtid >= 0)
            why = "negative mate position";
    }
    if (why) {
        // The name is only shown when the record's own checks found it whole.
        std::string detail = why;
        if (r->l_qname > 0 && r->l_qname <= r->data_len && r->data[r->l_qname - 1] == 0)
            detail += std::string(" (read ") + reinterpret_cast<const char*>(r->data) + ")";
        fail("file format error", "Corrupted BAM record in %s: %s\n", detail.c_str());
    }
    checkOrder(r);
    marked_ = r;
    return blockSize + 4;
}

int BAMImpl::writeRecord(BamRecord* rec, int32_t dataLen, const uint8_t* data) {
    if (!bgzf) return -1;
    if (bgzf->flushTry(dataLen + 36) < 0) return -1;
    uint8_t head[4 + kBamCoreSize];
    int32_t bs = dataLen + kBamCoreSize;
    memcpy(head, &bs, 4);
    bamRecordPackCore(rec, head + 4);
    if (bgzf->write(head, sizeof head) < 0) return -1;
    if (dataLen > 0 && bgzf->write(data, size_t(dataLen)) < 0) return -1;
    if (bgzf->error()) return -1;
    return dataLen + 36;
}

int BAMImpl::write(BamRecord* rec) {
    int rc = writeRecord(rec, rec->data_len, rec->data);
    if (rc < 0) fail("file write error", "Failed to write to %s: %s\n", bgzf ? bgzf->error_string() : "file not open");
    return rc;
}

int64_t BAMImpl::tell() { return bgzf ? bgzf->seek(0, SEEK_CUR) : 0; }

int BAMImpl::flush() {
    if (bgzf && bgzf->isOpen() && bgzf->writing() && bgzf->flush() < 0)
        fail("file write error", "Failed to flush file %s: %s\n", bgzf->error_string());
    return 0;
}

uint64_t BAMImpl::readCount() {
    auto* idx = dynamic_cast<BamIndex*>(index);
    return idx ? idx->countReads() : 0;
}

// ---------------- region cursor ----------------

std::unique_ptr<BAMHandle::FetchState> BAMImpl::newFetchState() { return std::make_unique<FetchState>(this); }

void BAMImpl::FetchState::setRegion(int32_t t, int32_t b, int32_t e, int32_t ms) {
    auto* idx = dynamic_cast<BamIndex*>(handle->index);
    if (!idx) {
        fprintf(stderr, "Index not loaded for BAM file %s\n", handle->path.c_str());
        throw InputError("bam seek error");
    }
    if (t < 0) {
        if (tid >= 0) {
            if (handle->seekToUnmapped() < 0) {
                fprintf(stderr, "Cannot skip to unmapped reads\n");
                throw InputError("bam seek error");
            }
            if (!nextAny()) finish();
        }
        tid = t;
        beg = end = minStart = 0;
        chunkIndex = -1;
        return;
    }
    // A region right after the last one goes on where that one stopped. It keeps that place
    // until a record is taken: a record far beyond the region's end (out of order) must not
    // send the next region to the index, past the records that follow it in the file.
    const int64_t resumeAt = t == tid && ms == end && b == ms ? resumeOffset : 0;
    if (resumeAt > 0) {
        chunks.assign(1, BamChunk{uint64_t(resumeAt), UINT64_MAX});
    } else {
        chunks.clear();
        // A region that reaches the end of its reference reads on to the reference's last
        // record: a record placed past the end is found (and refused), never skipped.
        int64_t len = static_cast<BAMImpl*>(handle)->targetLength(t);
        idx->query(t, uint32_t(b), len >= 0 && e >= len ? uint32_t(INT32_MAX) : uint32_t(e), chunks);
        if (len >= 0 && e >= len) e = INT32_MAX;
    }
    tid = t;
    beg = b;
    end = e;
    minStart = ms;
    chunkIndex = -1;
    resumeOffset = resumeAt;
    if (!nextChunk()) finish();
}

bool BAMImpl::FetchState::nextChunk() {
    ++chunkIndex;
    if (chunkIndex >= int32_t(chunks.size())) return false;
    uint64_t b = chunks[size_t(chunkIndex)].begin;
    // A chunk the file cannot be positioned at means the index does not fit the file: the
    // run ends rather than leave the chunk's reads out.
    if (static_cast<BAMImpl*>(handle)->seek(int64_t(b)) < 0) {
        fprintf(stderr, "Failed to read %s: cannot go to offset %llu given by its index %s\n", handle->path.c_str(),
                (unsigned long long)(b >> 16), bamIndexPath(handle->path).c_str());
        throw ReportedError("bam seek error");
    }
    return next();
}

bool BAMImpl::FetchState::next() {
    while (true) {
        if (chunkIndex < 0 || chunkIndex >= int32_t(chunks.size())) return false;
        if (uint64_t(handle->tell()) >= chunks[size_t(chunkIndex)].end) {
            if (current && current->pos >= end) return false;
            return nextChunk();
        }
        if (handle->read(&current) <= 0) return false;
        if (current->tid < tid) continue;
        if (current->tid > tid) return false;
        int64_t s = current->pos;
        int64_t e = current->n_cigar ? int64_t(bamRecordEnd(current)) : s + 1;
        if (e <= s) e = s + 1;
        if (s >= end) return false;
        if (e <= beg || s < minStart) continue;
        if (s >= beg) chunks.resize(size_t(chunkIndex) + 1);
        resumeOffset = handle->tell();
        return true;
    }
}

}  // namespace korva::inline readdata
