// TNsv: structural-variant breakpoint evidence of a tumour sample against its normal, from soft-clipped read ends, as one text line per breakpoint consensus.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "driver/algo.h"

namespace korva::inline base {
class AlgoOptions;
}

namespace korva::inline readdata {
class Read;
}

namespace korva::sv {

// Each walker's engine scans its windows' reads (see scanReads) and appends the evidence lines
// to a per-step file; the merger appends the step files to the output in genome order.
//
// Evidence line, TAB separated: contig, breakpoint + 1 (1-based), breakpoint + 2, supporting
// tumour reads, side ("L": the clipped bases come before the breakpoint, "R": after it),
// anchor bases (aligned next to the breakpoint), clipped bases, sum of the supporting reads'
// MAPQ. For "L" a read runs clip then anchor, for "R" anchor then clip.
class TNsv : public TypedAlgo<TNsv> {
public:
    // The scan's settings, in option order.
    struct Params {
        int32_t maxLocusGap = 0;         // clip positions within this distance join one site
        int32_t minReadSupport = 3;      // a site is written only when its supports sum above this
        int32_t maxSeqPadding = 150;     // accepted and stored; nothing reads it
        int32_t minMutLen = 10;          // shortest clip of a consensus; core length searched in normal reads
        int32_t initMinReadSupport = 1;  // a consensus needs more agreeing tumour reads than this
    };
    // The rows of the five settings, in option order: name, usage text and lowest value (each
    // is a distance or a count; a clip has at least one base; the padding nothing reads takes
    // any value). TNnovo reads them too.
    struct NumberRow {
        const char* name;
        const char* help;
        int32_t Params::*field;
        int32_t lowest;
    };
    static const NumberRow kNumberRows[5];

    // One step's evidence lines: the path of its step file.
    class Result : public Algo::Result {
    public:
        explicit Result(std::string p) : path(std::move(p)) {}
        std::string path;
    };

    class Engine : public Algo::Engine {
    public:
        Engine(DriverContext* context, TNsv* algo);
        ~Engine() override;
        // Creates the step's file (a stale one of that name is removed first).
        void beginShard() override;
        void process(Locus begin, Locus end) override;
        // Closes the step file; a result is returned for every step, also an empty one.
        std::unique_ptr<Algo::Result> takeResult() override;

        // The evidence scan of one window: reads fetched over [fetchBegin, fetchEnd) in cache
        // order. Writes the window's lines, sorted by position, to out (nothing when out is
        // null). True when a line was written.
        static bool scanReads(const char* contig, Locus fetchBegin, Locus fetchEnd, const std::vector<Read*>& reads,
                              const Params& params, int32_t tumorIndex, FILE* out);

    private:
        TNsv* sv_;
        std::string tmpPath_;
        FILE* tmp_ = nullptr;
        std::vector<Read*> reads_;
    };

    // From the driver's argument group: argv[0] is the algo name, the output path follows the options.
    TNsv(DriverContext* context, int argc, char** argv);
    // From an enclosing algo: options as name -> value text, args are the positional arguments.
    TNsv(DriverContext* context, const std::string& name, const std::map<std::string, std::string>& options,
         int argc, char** argv);
    // Closes the output and renames it into place; a failing close fails the run and drops it.
    ~TNsv() override;

    void init() override;
    // Appends the step's file to the output and removes it; throws std::runtime_error naming
    // the path when the step file cannot be read back whole or the output cannot be written.
    void mergeResult(const Step& step, std::unique_ptr<Result> result);
    std::unique_ptr<Algo::Engine> createEngine(DriverContext* walkerContext, int index) override;
    bool ignoresNoCoor() const override { return true; }

    const Params& params() const { return params_; }
    int32_t tumorIndex() const { return tumorIndex_; }
    int32_t normalIndex() const { return normalIndex_; }
    const std::string& outputPath() const { return outputPath_; }

    // The option rows, filling the settings and sample names.
    void addOptions(AlgoOptions& options);

private:
    // Applies an option map (TNnovo's path; an unknown name fails) and checks the positional
    // arguments, the inputs and the samples.
    void applyOptions(const std::map<std::string, std::string>& options, int nargs, char** args);

    Params params_;
    std::string tumorSample_;
    std::string normalSample_;
    int32_t tumorIndex_ = -1;
    int32_t normalIndex_ = -1;
    std::string outputPath_;
    std::string pending_;  // the output's name while it is written
    FILE* out_ = nullptr;
};

// Appends the first length bytes of in to out in blocks of at most 1024 bytes. Throws
// std::runtime_error naming inPath when fewer bytes could be read, or outPath when a write fails.
void copyFileBlocks(FILE* out, FILE* in, int64_t length, const std::string& inPath, const std::string& outPath);

}  // namespace korva::sv
