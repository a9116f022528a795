// Abstract bases of the read writers: per-step shard writers, their side data, and the final output that merges the shards.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "readdata/bamrecord.h"

namespace korva::inline base {
class thread_coop;
}

namespace korva::inline readdata {

// Side data of one shard file (index entries, encoded containers) handed from the engine
// that wrote the shard to the merger.
class WriterDataImpl {
public:
    virtual ~WriterDataImpl() = default;
};

// Writer of one shard file: open once per step, write records in coordinate order, close;
// then the engine takes the file name and the side data (takeData).
class ReadWriterBase {
public:
    explicit ReadWriterBase(const std::string& output) : outputName(output) {}
    virtual ~ReadWriterBase() = default;
    ReadWriterBase(const ReadWriterBase&) = delete;
    ReadWriterBase& operator=(const ReadWriterBase&) = delete;

    // Opens the file of a step (shard >= 0) or the whole output (shard < 0). A standalone
    // file is a complete file with header and index.
    virtual void open(int shard, BamHeader* header, bool standalone, int level, bool index) { indexFlag = index; }
    // Completes the file; failures raise std::runtime_error.
    virtual void close() = 0;
    virtual int write(BamRecord* rec) = 0;
    virtual void setThreadPool(thread_coop* pool) = 0;

    // Hands over the side data of the last closed shard (null when none).
    std::unique_ptr<WriterDataImpl> takeData() { return std::move(sideData); }

    std::string outputName;
    std::string fileName;
    int standalone = 0;
    int indexFlag = 1;
    std::unique_ptr<WriterDataImpl> sideData;
};

// The final output: opened on the main thread, given every step's shard in step order on
// the merger thread, completed by close (or, reporting failures through the run status,
// by the destructor of the derived class).
class ParallelReadWriterBase {
public:
    // One shard's output: its temporary file and side data.
    class Result {
    public:
        Result(std::string name, std::unique_ptr<WriterDataImpl> d) : tempName(std::move(name)), data(std::move(d)) {}
        virtual ~Result() = default;
        Result(const Result&) = delete;
        Result& operator=(const Result&) = delete;
        std::string tempName;
        std::unique_ptr<WriterDataImpl> data;
    };

    explicit ParallelReadWriterBase(const std::string& p) : path(p) {}
    virtual ~ParallelReadWriterBase() = default;
    ParallelReadWriterBase(const ParallelReadWriterBase&) = delete;
    ParallelReadWriterBase& operator=(const ParallelReadWriterBase&) = delete;

    // Writes the header; level -1 is the default compression.
    virtual void open(BamHeader* header, int level) = 0;
    // Appends the shard and removes its file.
    virtual void merge(std::unique_ptr<Result> result) = 0;
    // Completes the output file and its index and renames them into place; failures raise
    // std::runtime_error and leave no output.
    virtual void close() = 0;
    // Drops the unfinished output (a failed run): nothing is renamed into place.
    virtual void discard() {}

    std::string path;
};

}  // namespace korva::inline readdata
