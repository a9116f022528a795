// CRAM step writers with pipelined container encoding, and the final CRAM file that appends the steps' containers with renumbered records and writes the .crai and .bai.
#include "readdata/cram/cramwriter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "base/runstatus.h"
#include "base/strings.h"
#include "base/thread_coop.h"
#include "output/outputfiles.h"
#include "readdata/bamrecord.h"
#include "readdata/cram/cramcodec.h"
#include "readdata/cram/cramhandle_glue.h"
#include "readdata/cram/cramref.h"
#include "readdata/cram/cramwrite_glue.h"

namespace korva::inline readdata {

namespace {

// Drops an output that failed: its index is not finished (an output that failed gets none),
// its handle is closed without reporting.
void giveUp(std::unique_ptr<CramIndexHelper>& helper, std::unique_ptr<CRAMImpl>& handle) {
    if (helper) helper->abandon();
    helper.reset();
    if (handle) {
        try {
            handle->close();
        } catch (...) {
        }
        handle.reset();
    }
}

}  // namespace

std::unique_ptr<CRAMImpl> cramOpenForWrite(const std::string& path, FastaReference* reference,
                                           const CramOptionMap* options, BamHeader* header, bool writeHeader,
                                           const std::string& idName) {
    auto handle = std::make_unique<CRAMImpl>(path);
    handle->open("w");
    if (!idName.empty()) cram_handle_set_file_id(handle->codec, idName.c_str());
    try {
        // One reference per slice keeps every .crai line on one reference; the option
        // multi_ref_per_slice may ask otherwise.
        cram_set_option(handle->codec, CRAM_OPT_MULTI_SEQ_PER_SLICE, 0);
        if (options) cramOptionsApply(handle.get(), *options);
        handle->setReference(reference);
        if (header) {
            handle->setHeader(header);
            errno = 0;
            if (writeHeader && handle->writeHeader() != 0) {
                const int err = errno ? errno : EIO;
                handle->setHeader(nullptr);
                fprintf(stderr, "Failed to write to %s: %s\n", path.c_str(), strerror(err));
                handle->writeReported = true;
                throw ReportedError("file write error");  // its line is printed
            }
            handle->setHeader(nullptr);  // the codec keeps its copy
        }
    } catch (...) {
        // Nothing is removed here: the name may be a stream or a link the user gave. A pending
        // file goes with its writer (discardOutput), a step file with the run's private folder.
        handle.reset();
        throw;
    }
    return handle;
}

// ---------------- CramData ----------------

void cramWriterFreeBlocks(CramData& data) {
    data.entries.clear();
    for (CramKeptContainer& k : data.containers) cram_writer_free_container(k.container);
    data.containers.clear();
}

CramData::~CramData() { cramWriterFreeBlocks(*this); }

// ---------------- CramWriter ----------------

CramWriter::CramWriter(const std::string& output, FastaReference* reference, const CramOptionMap* options,
                       int64_t baseCount)
    : ReadWriterBase(output), reference_(reference), options_(options), baseCount_(baseCount) {}

CramWriter::~CramWriter() {
    abandon();
    releaseReference();
    cram_feature_store_free(&features_);
}

void CramWriter::holdReference(int32_t tid) {
    releaseReference();
    if (!reference_ || !header_ || tid < 0 || uint32_t(tid) >= uint32_t(header_->n_targets)) return;
    const char* name = header_->target_name[tid];
    int32_t length = int32_t(std::min<uint32_t>(header_->target_len[tid], INT32_MAX));
    if (!name || length <= 0) return;
    heldBases_ = CramRef::instance(reference_)->get(name, 1, length);
    heldTid_ = tid;
}

void CramWriter::releaseReference() {
    const char* bases = heldBases_;
    heldBases_ = nullptr;
    heldTid_ = -1;
    if (!bases) return;
    try {
        CramRef::instance(reference_)->release(bases);
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", e.what());
    }
}

void CramWriter::abandon() {
    if (pipeline_) {
        // Tasks still encoding must end before their containers go.
        for (Block* b : pipeline_->inFlight) {
            try {
                if (b->done.valid()) b->done.wait();
            } catch (...) {
            }
            cram_writer_free_container(b->container);
            b->container = nullptr;
        }
        pipeline_.reset();
    }
    giveUp(indexHelper_, handle_);
    cramWriterFreeBlocks(pending_);
    discardOutput(pendingName_);
    pendingName_.clear();
}

void CramWriter::open(int shard, BamHeader* header, bool alone, int level, bool index) {
    (void)level;  // the codec's level comes from the option compression_level
    if (handle_) close();  // the previous step's file was left open
    indexFlag = index;
    header_ = header;
    standalone = alone;
    fileName = shard < 0 ? outputName : stepFilePath(outputName, shard);
    if (alone && index) fileName += ".cram";
    cramWriterFreeBlocks(pending_);
    // A standalone file is written under a pending name and renamed into place at close.
    discardOutput(pendingName_);
    pendingName_ = alone ? createPendingOutput(fileName) : std::string();
    const std::string& name = alone ? pendingName_ : fileName;
    handle_ = cramOpenForWrite(name, reference_, options_, header, alone, fileName);
    cram_writer_quick_trials(handle_->codec);
    // The codec chooses each data series' compression method by compressing the first slice's
    // block every way it knows. With large slices the first container takes slices of a tenth
    // of the reads (still enough to choose from), so that this trial costs a tenth; the next
    // containers take full slices again.
    fullSliceReads_ = cram_writer_slice_reads(handle_->codec);
    if (fullSliceReads_ / 10 >= kTrialSliceReads) cram_writer_set_slice_reads(handle_->codec, fullSliceReads_ / 10);
    else fullSliceReads_ = 0;
    if (alone && index) indexHelper_ = std::make_unique<CramIndexHelper>(name, header ? int32_t(header->n_targets) : 0);
}

int CramWriter::write(BamRecord* rec) {
    if (!handle_) throw InputError("file write error");
    if (rec->tid >= 0 && rec->tid != heldTid_) holdReference(rec->tid);
    // A container the codec would close by itself (a new reference) is closed here first, so
    // that it is written, and indexed, like every other.
    if (cram_writer_would_close(handle_->codec, rec->tid)) {
        int r = flush();
        if (r < 0) return r;
    }
    int r = handle_->write(rec);
    baseCount_ += rec->l_qseq;
    if (r < 0) return r;
    int records, maxRecords;
    cram_writer_fill(handle_->codec, &records, &maxRecords);
    if (baseCount_ < kBaseLimit && records < maxRecords) return r;
    return flush();
}

int CramWriter::flush() {
    if (!handle_) return 0;
    cram_container* c = cram_writer_take_container(handle_->codec);
    if (!c) return 0;
    baseCount_ = 0;
    if (fullSliceReads_) {
        cram_writer_set_slice_reads(handle_->codec, fullSliceReads_);
        fullSliceReads_ = 0;
    }
    if (!pipeline_) {
        if (cram_writer_encode_kept(handle_->codec, c, &features_) < 0) {
            cram_writer_free_container(c);
            cram_glue_rethrow_pending();
            return -1;
        }
        return writeContainer(c);
    }
    if (pipeline_->free.empty()) finishOldest();
    Block* b = pipeline_->free.front();
    pipeline_->free.pop_front();
    submit(b, c);
    return 0;
}

void CramWriter::submit(Block* b, cram_container* c) {
    b->container = c;
    b->status = 0;
    cram_fd* fd = b->encoder ? b->encoder->codec : handle_->codec;
    bool fresh = b->encoder != nullptr;
    b->done = pipeline_->pool->submit([b, fd, fresh]() {
        if (fresh) {
            cram_writer_reset_metrics(fd);
            cram_writer_quick_trials(fd);
        }
        b->status = cram_writer_encode_kept(fd, b->container, &b->features);
        cram_glue_rethrow_pending();
    });
    pipeline_->inFlight.push_back(b);
}

void CramWriter::finishOldest() {
    Block* b = pipeline_->inFlight.front();
    pipeline_->inFlight.pop_front();
    pipeline_->free.push_back(b);
    std::exception_ptr failure;
    try {
        std::future<void>* f = &b->done;
        pipeline_->pool->waitAll(f, f + 1);  // runs queued tasks meanwhile
        b->done.get();
    } catch (...) {
        failure = std::current_exception();
    }
    // The task has ended: its container is the owner's again.
    cram_container* c = b->container;
    b->container = nullptr;
    if (failure) {
        cram_writer_free_container(c);
        std::rethrow_exception(failure);
    }
    if (b->status < 0) {
        cram_writer_free_container(c);
        throw InputError("CramWriter: failed to encode container");
    }
    b->status = 0;
    if (writeContainer(c) < 0) throw InputError(flushFailure());
}

std::string CramWriter::flushFailure() const {
    std::string msg = "CramWriter: failed to flush container";
    if (!writeError_) return msg;  // not a write: the encoder said why
    msg += " to " + fileName;
    if (fileName != outputName) msg += " (the step file of " + outputName + ")";
    return msg + ": " + strerror(writeError_);
}

int CramWriter::writeContainer(cram_container* c) {
    cram_fd* fd = handle_->codec;
    int64_t offset = cram_handle_tell(fd);
    int rc;
    int error = 0;
    if (standalone) {
        try {
            if (indexFlag) cramWriteIndexEntries(offset, c, nullptr, pending_.entries);
        } catch (...) {
            cram_writer_free_container(c);
            throw;
        }
        rc = cram_writer_write_container(fd, c);
        error = errno;
        cram_writer_free_container(c);
        if (rc == 0) flushIndexEntries();
    } else {
        CramKeptContainer kept;
        kept.container = c;
        kept.fileOffset = offset;
        kept.sliceBytes.assign(size_t(cram_container_slice_count(c)), 0);
        try {
            kept.ranges = craiRanges(c);
            if (indexFlag) cramWriteIndexEntries(offset, c, &kept.ranges, pending_.entries);
        } catch (...) {
            cram_writer_free_container(c);
            throw;
        }
        rc = cram_write_container_slices(fd, c, kept.sliceBytes.data());
        error = errno;
        if (rc == 0) pending_.containers.push_back(std::move(kept));
        else cram_writer_free_container(c);
    }
    if (rc < 0) {
        writeError_ = error ? error : EIO;
        fprintf(stderr, "Failed to write to %s: %s\n", fileName.c_str(), strerror(writeError_));
        handle_->writeReported = true;
    }
    return rc;
}

void CramWriter::flushIndexEntries() {
    if (!indexHelper_) return;
    for (const CraiEntry& e : pending_.entries) indexHelper_->add(e);
    pending_.entries.clear();
}

void CramWriter::setThreadPool(thread_coop* pool) {
    if (pipeline_) {
        while (!pipeline_->inFlight.empty()) finishOldest();
        pipeline_.reset();
    }
    if (!pool || pool->threadCount() == 0) return;  // without pool threads containers are encoded here
    pipeline_ = std::make_unique<Pipeline>();
    pipeline_->pool = pool;
    for (size_t i = 0; i < pool->threadCount(); ++i) {
        auto b = std::make_unique<Block>();
        // The encoding handle writes nothing: the owner writes every container.
        if (header_) b->encoder = cramOpenForWrite("/dev/null", reference_, options_, header_, false);
        pipeline_->blocks.push_back(std::move(b));
        pipeline_->free.push_back(pipeline_->blocks.back().get());
    }
}

void CramWriter::close() {
    if (!handle_) return;
    try {
        if (flush() < 0) throw InputError(flushFailure());
        setThreadPool(nullptr);
    } catch (...) {
        abandon();
        throw;
    }
    flushIndexEntries();
    std::unique_ptr<CRAMImpl> h = std::move(handle_);
    try {
        h->close();  // the end-of-file container
    } catch (...) {
        h.reset();
        abandon();
        throw;
    }
    h.reset();
    if (indexHelper_) {
        std::unique_ptr<CramIndexHelper> helper = std::move(indexHelper_);
        helper->finish();
    }
    if (standalone) {
        std::string pending = std::move(pendingName_);
        pendingName_.clear();
        commitOutput(pending, fileName);
    } else {
        auto d = std::make_unique<CramData>();
        d->entries.swap(pending_.entries);
        d->containers.swap(pending_.containers);
        sideData = std::move(d);
    }
}

// ---------------- ParallelCramWriter ----------------

ParallelCramWriter::ParallelCramWriter(const std::string& p, FastaReference* reference, const CramOptionMap* options)
    : ParallelReadWriterBase(p), reference_(reference), options_(options) {}

ParallelCramWriter::~ParallelCramWriter() {
    try {
        // A failed run keeps no output: it is dropped instead of completed.
        if (!runFailed()) close();
    } catch (const std::exception& e) {
        setRunFailed(e);
    }
    release();
}

void ParallelCramWriter::release() {
    giveUp(indexHelper_, handle_);
    // Whatever was not renamed into place is no output.
    discardOutput(pending_);
    pending_.clear();
}

void ParallelCramWriter::discard() { release(); }

void ParallelCramWriter::open(BamHeader* header, int) {
    if (!reference_) throw std::invalid_argument("CramWriter: cram output requires reference");
    if (!header) throw std::invalid_argument("cannot open file " + path + ", no header");
    if (handle_) close();
    // The file and its indexes are written under a pending name, renamed into place at close.
    pending_ = createPendingOutput(path);
    handle_ = cramOpenForWrite(pending_, reference_, options_, header, true, path);
    // A device or pipe is written as it is, without indexes.
    if (!isDirectOutput(pending_)) indexHelper_ = std::make_unique<CramIndexHelper>(pending_, int32_t(header->n_targets));
}

void ParallelCramWriter::merge(std::unique_ptr<Result> result) {
    const std::string& name = result->tempName;
    if (!handle_) throw InputError("Failed to write to file " + path + ", output is not open");
    FILE* in = fopen(name.c_str(), "rb");
    if (!in) throw InputError("CramWriter: cannot open file " + name + ", " + errText());
    auto* data = dynamic_cast<CramData*>(result->data.get());
    cram_fd* fd = handle_->codec;
    auto fail = [&](const std::string& why) {
        fclose(in);
        return InputError("CramWriter: failed to merge tmp file " + name + ", " + why);
    };
    if (data) {
        const int64_t base = cram_handle_record_counter(fd);
        int64_t total = 0;
        for (CramKeptContainer& k : data->containers) {
            cram_container* c = k.container;
            if (int64_t(k.sliceBytes.size()) != cram_container_slice_count(c)) throw fail("inconsistent container");
            if (cram_container_shift_records(fd, c, base) != 0) throw fail("cannot renumber records");
            if (indexHelper_) {
                std::deque<CraiEntry> lines;
                cramWriteIndexEntries(cram_handle_tell(fd), c, &k.ranges, lines);
                for (const CraiEntry& e : lines) indexHelper_->add(e);
            }
            if (fseeko(in, off_t(k.fileOffset), SEEK_SET) != 0) throw fail(errText());
            errno = 0;
            if (cram_write_container_from(fd, c, in, k.sliceBytes.data()) != 0) {
                // The step file read whole and without error: the write to the output failed (a
                // full disk, a size limit), and the output is named with the reason first.
                const int error = errno;
                if (!ferror(in) && !feof(in)) {
                    fprintf(stderr, "Failed to write to %s: %s\n", path.c_str(), strerror(error ? error : EIO));
                    handle_->writeReported = true;
                }
                throw fail(error ? strerror(error) : std::string("file too short"));
            }
            total += cram_container_record_count(c);
        }
        cram_handle_add_records(fd, total);
    }
    fclose(in);
    unlink(name.c_str());
}

void ParallelCramWriter::close() {
    if (!handle_) return;
    std::unique_ptr<CRAMImpl> h = std::move(handle_);
    // The data file is complete before its indexes are written, so they are never older.
    h->close();
    h.reset();
    if (indexHelper_) {
        std::unique_ptr<CramIndexHelper> helper = std::move(indexHelper_);
        helper->finish();
    }
    std::string pending = std::move(pending_);
    pending_.clear();
    commitOutput(pending, path);
}

}  // namespace korva::inline readdata
