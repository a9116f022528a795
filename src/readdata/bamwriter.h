// BAM output written in parallel: per-step shard writers that index as they write, and the final file that appends the shards.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <sys/types.h>
#include <string>

#include "base/fileptr.h"
#include "readdata/writerbase.h"

namespace korva::inline readdata {

class BAMImpl;
class BamIndex;
class BamIndexHelper;
struct BamHeader;

// One written record as the index needs it.
struct BamIndexEntry {
    int32_t tid;
    int32_t pos;
    int32_t end;
    uint16_t flag;
    int64_t voffset;  // where the record's first byte lies
};

// Index data of one shard: entries not yet handed to a builder, and the shard's builder.
class BamIndexData : public WriterDataImpl {
public:
    BamIndexData();
    ~BamIndexData() override;
    BamIndexData(const BamIndexData&) = delete;
    BamIndexData& operator=(const BamIndexData&) = delete;

    std::deque<BamIndexEntry> entries;
    std::unique_ptr<BamIndexHelper> builder;
};

// Makes a BAMImpl for path into impl and opens it for writing ("w", or "w<level>" for level
// 0-9). With a header and writeHeader the header is written and, with index, a BamIndex (for
// path + ".bai") and a builder filling it, starting after the header, are made into index and
// builder. exclusive makes it as a step file (createStepFile: a name that exists is refused).
// Failures raise (std::invalid_argument for a level outside -1..9; the handle's
// std::runtime_error otherwise); impl then holds the handle made so far.
void bamOpenForWrite(const std::string& path, BamHeader* header, bool writeHeader, int level,
                     std::unique_ptr<BAMImpl>& impl, std::unique_ptr<BamIndex>& index,
                     std::unique_ptr<BamIndexHelper>& builder, bool indexOn, bool exclusive = false);

// Writer of one step's shard file (BGZF blocks of records, no header), or of a standalone
// BAM file with header and .bai.
class BamWriter : public ReadWriterBase {
public:
    explicit BamWriter(const std::string& output);
    ~BamWriter() override;

    // Shard files are named output + "_" + shard in the run's private step folder; standalone
    // files get ".bam" appended and are renamed into place at close.
    void open(int shard, BamHeader* header, bool standalone, int level, bool index) override;
    void close() override;
    int write(BamRecord* rec) override;
    void setThreadPool(thread_coop* pool) override;

    // Hands queued entries on to the shard's builder; v is -1 while writing goes on (the last
    // entry stays queued), or the end position at close.
    void flushEntries(int64_t v);

private:
    // The virtual offset of an entry's numbered position; raises std::logic_error while its
    // block is not written.
    int64_t resolved(int64_t numbered) const;
    // Writes out the current block; a failure raises InputError naming the file.
    void flushHandle();

    std::unique_ptr<BAMImpl> handle_;
    BamHeader* header_ = nullptr;             // the caller's
    std::unique_ptr<BamIndex> index_;         // standalone file only
    std::unique_ptr<BamIndexHelper> builder_;  // fills index_; declared after it, so it goes first
    BamIndexData data_;
    std::string pending_;  // standalone file: the name written until close renames it
};

// The final BAM file: header, every shard's blocks in merge order, end-of-file marker; its
// .bai is built from the shards' index data.
class ParallelBamWriter : public ParallelReadWriterBase {
public:
    explicit ParallelBamWriter(const std::string& path);
    // Completes the output when close was not called; failures go to the run status.
    ~ParallelBamWriter() override;

    void open(BamHeader* header, int level) override;
    void merge(std::unique_ptr<Result> result) override;
    void close() override;
    void discard() override;

private:
    void release();

    std::string pending_;  // the name written until close renames it to path
    FilePtr file_;
    off_t written_ = 0;  // bytes in the output so far
    uint8_t eof_[28] = {};
    std::unique_ptr<BamIndex> index_;
    std::unique_ptr<BamIndexHelper> builder_;  // fills index_; declared after it, so it goes first
};

}  // namespace korva::inline readdata
