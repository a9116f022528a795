// The ReadWriter algo: writes the run's merged reads into one coordinate-sorted BAM or CRAM file with its index, and is the base of the algos that change reads before writing them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/algo.h"
#include "readdata/writerbase.h"

namespace korva::inline base {
class AlgoOptions;
}

namespace korva::inline readdata {
struct BamHeader;
struct BamRecord;
class Read;
}

namespace korva::readwriter {

// Every walker's engine writes each step's reads into a shard file (output + "_" + step
// number) through a ReadWriterBase; the merger appends the shards in genome order to the
// final output held by a ParallelReadWriterBase, which writes the index as it goes.
//
// Derived algos (realignment, duplicate marking, RNA splitting) construct the base part with
// the protected constructor, add the writer row group (addWriterOptions) to their own option
// rows, set outputPath and call appendCommandLine; init, merge, ignoresNoCoor
// and the destructor are shared. Their engines derive from ReadWriter::Engine and route
// records through write.
class ReadWriter : public TypedAlgo<ReadWriter> {
public:
    // One step's shard: its file name and index data.
    class Result : public Algo::Result, public ParallelReadWriterBase::Result {
    public:
        Result(std::string name, std::unique_ptr<WriterDataImpl> data)
            : ParallelReadWriterBase::Result(std::move(name), std::move(data)) {}
    };

    class Engine : public Algo::Engine {
    public:
        Engine(DriverContext* context, ReadWriter* algo);
        ~Engine() override;

        // Opens the step's shard file; the step of reads without coordinates gets the task pool.
        void beginShard() override;
        // Writes the reads that start in [begin, end) (in the step's first window also those
        // that start before the step's region and overlap it, back to the previous region).
        void process(Locus begin, Locus end) override;
        void processNoCoor() override;
        // Closes the shard; the result carries its file name and index data.
        std::unique_ptr<Algo::Result> takeResult() override;
        // Writes one record of the step; derived engines may route records elsewhere.
        virtual void write(BamRecord* record);

    protected:
        // Encodes each read into one scratch record and writes it.
        void writeReads(const std::vector<Read*>& reads, Locus minStart);

        ReadWriter* writer_;
        std::unique_ptr<ReadWriterBase> shard_;
        std::vector<Read*> reads_;
    };

    // argv[0] is the algo name; parses the options and the output path.
    ReadWriter(DriverContext* context, int argc, char** argv);
    // Completes the output and its index; a failure is reported through the run status.
    ~ReadWriter() override;

    // Builds the output header and opens the final output.
    void init() override;
    void mergeResult(const Step& step, std::unique_ptr<Result> result);
    std::unique_ptr<Algo::Engine> createEngine(DriverContext* walkerContext, int index) override;
    bool ignoresNoCoor() const override { return false; }

    const std::string& outputPath() const { return outputPath_; }
    const std::string& outputFormat() const { return outputFormat_; }
    int compressionLevel() const { return level_; }
    const BamHeader* outputHeader() const { return header_; }

protected:
    // The ReadWriter part of a derived algo (traversal mode only, nothing parsed).
    ReadWriter(DriverContext* context, const std::string& name);

    // The writer row group: bam_compression, output_format and cram_options, filling the
    // fields below.
    void addWriterOptions(AlgoOptions& options);
    // command line = driver command line + " --algo" + " " + each argument.
    void appendCommandLine(int argc, char** argv);
    // Prints the usage of an algo whose options are the writer options.
    void printUsage(const char* name);

    BamHeader* header_ = nullptr;
    int level_ = -1;  // -1: the writer's default level
    std::string commandLine_;
    std::string outputPath_;
    std::string outputFormat_;  // "bam", "cram", or empty (chosen by the output file's suffix)
    std::string cramOptionsText_;
    std::map<std::string, std::string> cramOptions_;
    std::unique_ptr<ParallelReadWriterBase> final_;
};

}  // namespace korva::readwriter
