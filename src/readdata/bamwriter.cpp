// BAM shard writers with incremental indexing, and the final BAM file that appends shard blocks and merges their indexes.
#include "readdata/bamwriter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/runstatus.h"
#include "base/strings.h"
#include "output/outputfiles.h"
#include "readdata/bamimpl.h"
#include "readdata/bamindex.h"
#include "readdata/bamindexhelper.h"
#include "readdata/bgzfhandle.h"

namespace korva::inline readdata {

namespace {

// The reason a read failed, for a message: errno as the failed call left it (EIO when it says nothing).
std::string readError() { return strerror(errno ? errno : EIO); }

// Writes a finished index at once (so that a failure is raised to the caller, not left to
// the index's destructor) and releases it.
void writeIndexNow(std::unique_ptr<BamIndex>& index) {
    std::unique_ptr<BamIndex> idx = std::move(index);
    idx->writeOnDestroy = 0;
    idx->bamIndexWrite(idx->path);
}

}  // namespace

BamIndexData::BamIndexData() = default;

BamIndexData::~BamIndexData() = default;

void BamIndexHelper::replay(BamIndexData* data, int64_t shift) {
    if (!data) return;
    if (data->builder) {
        merge_one(data->builder.get(), data->builder->refBase, shift);
        return;
    }
    for (const BamIndexEntry& e : data->entries)
        bi_add(e.tid, (uint32_t)e.pos, (uint32_t)e.end, e.flag, e.voffset + shift, nullptr);
}

void bamOpenForWrite(const std::string& path, BamHeader* header, bool writeHeader, int level,
                     std::unique_ptr<BAMImpl>& implOut, std::unique_ptr<BamIndex>& indexOut,
                     std::unique_ptr<BamIndexHelper>& builderOut, bool indexOn, bool exclusive) {
    if (level < -1 || level > 9)
        throw std::invalid_argument("Invalid BAM compression level " + std::to_string(level) + " (0 to 9)");
    char mode[8];
    if (level < 0) snprintf(mode, sizeof mode, "w");
    else snprintf(mode, sizeof mode, "w%d", level);
    implOut = std::make_unique<BAMImpl>(path);
    BAMImpl* impl = implOut.get();
    if (exclusive) {
        FILE* f = createStepFile(path);
        if (!f) {
            std::string msg = "Failed to open " + path + ": " + errText();
            fprintf(stderr, "%s\n", msg.c_str());
            throw InputError("file open error");
        }
        impl->bgzf = std::make_unique<BGZFHandle>();
        if (impl->bgzf->openStream(f, path.c_str(), mode) < 0) {
            fprintf(stderr, "Failed to open %s: %s\n", path.c_str(), impl->bgzf->error_string());
            throw InputError("file open error");
        }
    } else {
        impl->open(mode);
    }
    if (!header || !writeHeader) return;
    impl->setHeader(header);
    if (impl->writeHeader() != 0) throw InputError("Failed to write to " + path + ": " + impl->bgzf->error_string());
    impl->setHeader(nullptr);
    if (!indexOn) return;
    builderOut.reset();  // a builder fills its index to its end
    indexOut = std::make_unique<BamIndex>(path + impl->indexSuffix(), header->n_targets);
    builderOut = std::make_unique<BamIndexHelper>(indexOut.get(), impl->tell());
}

BamWriter::BamWriter(const std::string& output) : ReadWriterBase(output) {}

BamWriter::~BamWriter() {
    // A writer torn down without close (an exception unwinding a step) leaves its file
    // incomplete; it is a temporary file and never merged.
    builder_.reset();
    if (index_) index_->writeOnDestroy = 0;
    index_.reset();
    if (handle_) {
        try {
            handle_->close();
        } catch (...) {
        }
        handle_.reset();
    }
    data_.builder.reset();
    discardOutput(pending_);
}

void BamWriter::open(int shard, BamHeader* header, bool alone, int level, bool index) {
    if (handle_) close();  // the previous step's file was left open
    indexFlag = index;
    header_ = header;
    standalone = alone;
    fileName = shard < 0 ? outputName : stepFilePath(outputName, shard);
    if (alone) fileName += ".bam";
    // A standalone file is written under a pending name and renamed into place at close.
    discardOutput(pending_);
    pending_ = alone ? createPendingOutput(fileName) : std::string();
    bamOpenForWrite(alone ? pending_ : fileName, header, alone, level, handle_, index_, builder_, index, !alone);
    // Entries hold numbered positions until their blocks are written (see resolved()).
    if (index) handle_->bgzf->numberBlocks();
    data_.entries.clear();
    data_.builder.reset();
}

int BamWriter::write(BamRecord* rec) {
    if (!handle_) throw InputError("file write error");
    if (indexFlag) {
        // Start a new block first when the record does not fit, so that the position taken
        // is where the record's first byte really lies, also for records longer than a block.
        if (handle_->bgzf->flushTry(rec->data_len + 4 + kBamCoreSize) < 0) flushHandle();
        BamIndexEntry e;
        e.tid = rec->tid;
        e.pos = rec->pos;
        if (rec->tid < 0) {
            e.pos = -1;
            e.end = 0;
        } else {
            e.end = rec->n_cigar ? (int32_t)bamRecordEnd(rec) : rec->pos + 1;
            if (e.end <= e.pos) e.end = e.pos + 1;
        }
        e.flag = rec->flag;
        e.voffset = handle_->bgzf->numberedTell();
        data_.entries.push_back(e);
        if (!builder_ && data_.entries.size() >= 1024) flushEntries(-1);
    }
    return handle_->write(rec);
}

void BamWriter::flushHandle() {
    if (handle_->flush() < 0) throw InputError("Failed to flush file " + fileName + ": " + handle_->bgzf->error_string());
}

int64_t BamWriter::resolved(int64_t numbered) const {
    int64_t v = handle_->bgzf->resolveNumbered(numbered);
    if (v < 0) throw std::logic_error("BamWriter: index position of a block not yet written");
    return v;
}

void BamWriter::flushEntries(int64_t v) {
    if (!indexFlag || data_.entries.empty()) return;
    // Positions are exact (taken after the block break), so no entry needs moving.
    if (builder_) return;
    // While writing goes on the last entry stays queued, and so do those whose blocks are
    // still being compressed.
    size_t n = 0;
    const size_t most = data_.entries.size() - (v < 0 ? 1 : 0);
    if (v < 0) {
        while (n < most && handle_->bgzf->resolveNumbered(data_.entries[n].voffset) >= 0) ++n;
        if (n == 0) return;
    } else {
        n = most;
    }
    if (!data_.builder) {
        const BamIndexEntry& first = data_.entries.front();
        int32_t base = first.pos < 0 ? 0 : (first.pos & ~0x3fff);
        data_.builder = std::make_unique<BamIndexHelper>(first.tid, base);
    }
    for (size_t i = 0; i < n; ++i) {
        const BamIndexEntry& e = data_.entries[i];
        data_.builder->bi_add(e.tid, (uint32_t)e.pos, (uint32_t)e.end, e.flag, resolved(e.voffset), nullptr);
    }
    data_.entries.erase(data_.entries.begin(), data_.entries.begin() + (long)n);
    if (v >= 0) {
        flushHandle();
        data_.builder->finish(handle_->tell(), true);
        data_.entries.clear();
    }
}

void BamWriter::close() {
    if (!handle_) return;
    flushHandle();
    // Every block written, so that every position is known.
    if (handle_->setThreadPool(nullptr) < 0)
        throw InputError("Failed to write to " + fileName + ": " + handle_->bgzf->error_string());
    int64_t end = handle_->tell();
    if (!data_.entries.empty()) flushEntries(end);
    if (builder_)
        for (BamIndexEntry& e : data_.entries) e.voffset = resolved(e.voffset);
    std::unique_ptr<BAMImpl> h = std::move(handle_);
    h->close();
    h.reset();
    if (indexFlag && builder_) {
        builder_->replay(&data_, 0);
        data_.entries.clear();
        // Records end where the end-of-file marker begins.
        builder_->finish(end, false);
        builder_.reset();
        writeIndexNow(index_);
    }
    if (standalone) {
        // Complete with its index: now it takes the output's name.
        std::string pending = std::move(pending_);
        pending_.clear();
        commitOutput(pending, fileName);
        return;
    }
    if (!indexFlag) return;
    auto d = std::make_unique<BamIndexData>();
    d->entries.swap(data_.entries);
    d->builder = std::move(data_.builder);
    sideData = std::move(d);
}

void BamWriter::setThreadPool(thread_coop* pool) {
    if (handle_ && handle_->setThreadPool(pool) < 0)
        throw InputError("Failed to write to " + fileName + ": " + handle_->bgzf->error_string());
}

ParallelBamWriter::ParallelBamWriter(const std::string& path) : ParallelReadWriterBase(path) {}

ParallelBamWriter::~ParallelBamWriter() {
    try {
        // A failed run keeps no output: it is dropped instead of completed.
        if (!runFailed()) close();
    } catch (const std::exception& e) {
        setRunFailed(e);
    }
    release();
}

void ParallelBamWriter::release() {
    file_.reset();
    builder_.reset();
    if (index_) index_->writeOnDestroy = 0;
    index_.reset();
    // Whatever was not renamed into place is no output.
    discardOutput(pending_);
    pending_.clear();
}

void ParallelBamWriter::discard() { release(); }

void ParallelBamWriter::open(BamHeader* header, int level) {
    if (!header) throw std::invalid_argument("cannot open file " + path + ", no header");
    if (file_) close();
    // The file and its index are written under a pending name, renamed into place at close. A
    // device or pipe is written as it is, without an index: its header is made in a private
    // file first and copied over without the end-of-file marker.
    pending_ = createPendingOutput(path);
    const bool direct = isDirectOutput(pending_);
    const std::string first = direct ? privateFilePath(path, ".header.bam") : pending_;
    std::unique_ptr<BAMImpl> owned;
    try {
        bamOpenForWrite(first, header, true, level, owned, index_, builder_, !direct, direct);
    } catch (...) {
        owned.reset();
        if (direct) unlink(first.c_str());
        throw;
    }
    int marker = owned->eofMarkerSize();
    owned->close();
    owned.reset();
    if (!direct) {
        // Its header, read back for the end-of-file marker that each merge writes after.
        file_.reset(fopen(pending_.c_str(), "r+"));
        FILE* f = file_.get();
        if (!f) throw InputError("Failed to open " + pending_ + ": " + errText());
        errno = 0;
        if (fseeko(f, -marker, SEEK_END) < 0 || fread(eof_, 1, sizeof eof_, f) != sizeof eof_ ||
            fseeko(f, -marker, SEEK_END) < 0 || (written_ = ftello(f)) < 0) {
            // A file shorter than the marker is no seek's place (EINVAL): corrupt.
            if (ferror(f) || (errno && errno != EINVAL))
                throw InputError("Failed to read " + pending_ + ": " + readError());
            throw InputError("corrupt file " + path);
        }
        return;
    }
    FilePtr in(fopen(first.c_str(), "r"));
    unlink(first.c_str());
    if (!in) throw InputError("Failed to open " + first + ": " + errText());
    std::string text;
    char buf[16384];
    for (size_t n; (n = fread(buf, 1, sizeof buf, in.get())) > 0;) text.append(buf, n);
    if (ferror(in.get())) throw InputError("Failed to read " + first + ": " + readError());
    if (text.size() < size_t(marker)) throw InputError("corrupt file " + first);
    memcpy(eof_, text.data() + text.size() - size_t(marker), sizeof eof_);
    text.resize(text.size() - size_t(marker));
    file_.reset(openOutputStream(pending_, "w"));
    if (!file_) throw InputError("Failed to write to file " + path + ", " + errText());
    if (fwrite(text.data(), 1, text.size(), file_.get()) != text.size())
        throw InputError("Failed to write to file " + path + ", " + errText());
    written_ = off_t(text.size());
}

void ParallelBamWriter::merge(std::unique_ptr<Result> result) {
    if (!file_) throw InputError("Failed to write to file " + path + ", output is not open");
    const off_t here = written_;
    const std::string& name = result->tempName;
    FilePtr input(fopen(name.c_str(), "r"));  // read-only: nothing is lost on a close failure
    FILE* in = input.get();
    if (!in) throw InputError("Failed to open " + name + ": " + errText());
    // A read that fails (its file system away) is no corrupt file: the message gives the reason.
    auto unreadable = [&] { return InputError("Failed to read " + name + ": " + readError()); };
    struct stat st;
    if (fstat(fileno(in), &st) < 0) throw unreadable();
    uint8_t tail[28];
    errno = 0;
    if (st.st_size < 28 || fseeko(in, st.st_size - 28, SEEK_SET) < 0 || fread(tail, 1, 28, in) != 28 ||
        memcmp(tail, kBgzfEofMarker, 28) != 0 || fseeko(in, 0, SEEK_SET) < 0) {
        if (ferror(in) || errno) throw unreadable();
        throw InputError("corrupt file " + name);
    }
    if (builder_) builder_->replay(dynamic_cast<BamIndexData*>(result->data.get()), (int64_t)here << 16);
    int64_t left = st.st_size - 28;
    char buf[16384];
    while (left > 0) {
        size_t want = (size_t)std::min<int64_t>(left, sizeof buf);
        size_t n = fread(buf, 1, want, in);
        if (n == 0 && ferror(in)) throw unreadable();
        // The shard is shorter than it was a moment ago: never a silently shorter output.
        if (n == 0) throw InputError("corrupt file " + name);
        if (fwrite(buf, 1, n, file_.get()) != n) throw InputError("Failed to write to file " + path + ", " + errText());
        left -= (int64_t)n;
        written_ += off_t(n);
    }
    input.reset();
    unlink(name.c_str());
}

void ParallelBamWriter::close() {
    if (!file_) return;
    const off_t end = written_;
    if (builder_) builder_->finish((int64_t)end << 16, false);
    bool ok = fwrite(eof_, 1, sizeof eof_, file_.get()) == sizeof eof_;
    std::string e = ok ? "" : errText();
    if (closeFile(file_) != 0 && ok) {
        ok = false;
        e = errText();
    }
    if (!ok) throw InputError("Failed to write to file " + path + ", " + e);
    builder_.reset();  // hands the count of records without coordinates to the index
    if (index_) writeIndexNow(index_);
    std::string pending = std::move(pending_);
    pending_.clear();
    commitOutput(pending, path);
}

}  // namespace korva::inline readdata
