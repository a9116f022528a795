// CRAM output written in parallel: per-step writers that encode containers (optionally on the task pool) and keep them for the merge, and the final file that joins the steps with renumbered records.
#pragma once

#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "readdata/cram/cramimpl.h"
#include "readdata/cram/cramindexhelper.h"
#include "readdata/cram/cramwrite_glue.h"
#include "readdata/writerbase.h"

typedef struct cram_container cram_container;

namespace korva::inline base {
class thread_coop;
}

namespace korva::inline readdata {

class FastaReference;

// An encoded container of a step file, kept in memory until the merge writes it: its slices
// hold only their headers, their data lies in the step file.
struct CramKeptContainer {
    cram_container* container = nullptr;  // owned
    int64_t fileOffset = 0;               // where its first slice's data begins in the step file
    std::vector<int64_t> sliceBytes;      // bytes of each slice's data in the step file
    std::vector<CraiEntry> ranges;        // its .crai lines apart from the position (craiRanges)
};

// Side data of one CRAM step file: its .crai lines (offsets inside the step file) and its
// encoded containers in file order.
class CramData : public WriterDataImpl {
public:
    CramData() = default;
    ~CramData() override;
    CramData(const CramData&) = delete;
    CramData& operator=(const CramData&) = delete;

    std::deque<CraiEntry> entries;
    std::vector<CramKeptContainer> containers;
};

// Frees every kept container of data and empties its line queue.
void cramWriterFreeBlocks(CramData& data);

// Writer of one step's CRAM file (slice data only, the containers kept for the merge), or of a
// standalone CRAM file with its .crai and .bai.
class CramWriter : public ReadWriterBase {
public:
    // A container is closed once its reads hold this many bases.
    static constexpr int64_t kBaseLimit = 10485760;
    // Fewest records per slice of the smaller first container (see open).
    static constexpr int kTrialSliceReads = 500;

    // options may be null; baseCount is the base count the first container starts from.
    CramWriter(const std::string& output, FastaReference* reference, const CramOptionMap* options,
               int64_t baseCount = 0);
    ~CramWriter() override;

    // Step files are named output + "_" + shard; an indexed standalone file gets ".cram" appended.
    void open(int shard, BamHeader* header, bool standalone, int level, bool index) override;
    // Writes the last container; a step file leaves its CramData as side data. Raises
    // std::runtime_error on failure.
    void close() override;
    // Negative when the codec refuses the record or a container cannot be written.
    int write(BamRecord* rec) override;
    // Writes every container in flight, then encodes on pool (null: on this thread).
    void setThreadPool(thread_coop* pool) override;
    // Closes the current container and encodes it (inline or as a task). Negative on failure
    // without a pool; with one, failures raise std::runtime_error.
    int flush();

    int64_t baseCount() const { return baseCount_; }

private:
    // One container encoding on the pool. Each block encodes on a handle of its own whose
    // adaptive compression starts afresh for every container, so the file does not depend on
    // how many containers are encoded at once.
    struct Block {
        std::future<void> done;
        cram_container* container = nullptr;
        int status = 0;
        std::unique_ptr<CRAMImpl> encoder;
        cram_feature_store features{};
        ~Block() { cram_feature_store_free(&features); }
    };
    struct Pipeline {
        thread_coop* pool = nullptr;
        std::vector<std::unique_ptr<Block>> blocks;
        std::deque<Block*> inFlight;
        std::deque<Block*> free;
    };

    // Writes an encoded container; on failure says so naming the file and keeps the reason.
    int writeContainer(cram_container* c);
    // "CramWriter: failed to flush container", after a failed write with the file, the output it
    // is a step file of, and the reason.
    std::string flushFailure() const;
    // Waits for the oldest block in flight and writes its container; raises on failure.
    void finishOldest();
    void submit(Block* b, cram_container* c);
    void flushIndexEntries();
    // Drops everything without writing (a writer torn down by an exception).
    void abandon();
    // Keeps the whole reference of contig tid in the reader's cache while the writer's records
    // lie on it, so that encoding each container finds it there instead of reading it again.
    void holdReference(int32_t tid);
    void releaseReference();

    FastaReference* reference_;
    const CramOptionMap* options_;
    std::unique_ptr<CRAMImpl> handle_;
    BamHeader* header_ = nullptr;
    std::unique_ptr<CramIndexHelper> indexHelper_;  // an indexed standalone file's
    std::string pendingName_;  // standalone file: the name written until close renames it
    std::unique_ptr<Pipeline> pipeline_;
    CramData pending_;
    int64_t baseCount_;
    const char* heldBases_ = nullptr;
    int32_t heldTid_ = -1;
    cram_feature_store features_{};  // containers encoded on this thread
    int fullSliceReads_ = 0;         // set while the first container takes small slices
    int writeError_ = 0;             // errno of the last failed container write
};

// The final CRAM file: header, every step's containers in merge order with their record
// counters renumbered, end-of-file container; its .crai and .bai.
class ParallelCramWriter : public ParallelReadWriterBase {
public:
    // options may be null.
    ParallelCramWriter(const std::string& path, FastaReference* reference, const CramOptionMap* options);
    // Completes the output when close was not called; failures go to the run status.
    ~ParallelCramWriter() override;

    // Raises std::invalid_argument "CramWriter: cram output requires reference" without a reference.
    void open(BamHeader* header, int level) override;
    void merge(std::unique_ptr<Result> result) override;
    void close() override;
    void discard() override;

private:
    void release();

    FastaReference* reference_;
    const CramOptionMap* options_;
    std::string pending_;  // the name written until close renames it to path
    std::unique_ptr<CRAMImpl> handle_;
    std::unique_ptr<CramIndexHelper> indexHelper_;  // none for a device or pipe
};

// Opens a CRAM file for writing on the reference with the options (null: none) and the header
// (null: none), writing the header when writeHeader is set. Writers take one container of a
// single reference per slice unless the options ask for several. A file written under a pending
// name gives its final name as idName: the file id records that name, not the pending one.
std::unique_ptr<CRAMImpl> cramOpenForWrite(const std::string& path, FastaReference* reference,
                                           const CramOptionMap* options, BamHeader* header, bool writeHeader,
                                           const std::string& idName = std::string());

}  // namespace korva::inline readdata
