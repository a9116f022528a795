// Driver entry: the driver option block, command-line parsing, usage text and the run.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "driver/algo.h"
#include "readdata/interval.h"

namespace korva::inline base {
class AlgoOptions;
class OptionTable;
}
namespace korva::inline readdata {
class BAMHandle;
class QualCalTable;
class ReadCache;
}

namespace korva::inline driver {

// Process-wide progress flag (--progress); walkers print progress lines while it is not 0.
extern int32_t g_progressFlag;

// Deletes a reference after dropping the CRAM reference slices made from it.
struct ReferenceClose {
    void operator()(FastaReference* reference) const;
};

// The run's inputs, opened at set-up and read by every thread. The members are declared in the
// order they are made, so they go in reverse: the algos first (they read all the rest), then the
// read cache, the inputs it reads, the recalibration tables it applies, the reference.
struct RunInputs {
    DriverContext context;  // the algos keep a pointer to it to their end: it goes last
    std::unique_ptr<FastaReference, ReferenceClose> reference;  // -r
    std::vector<std::unique_ptr<QualCalTable>> qualCalTables;   // -q, in order
    std::vector<std::unique_ptr<BAMHandle>> inputs;             // -i, in order
    std::unique_ptr<ReadCache> cache;                           // the main thread's, over inputs
    std::vector<std::unique_ptr<Algo>> algos;                   // in command-line order

    RunInputs();
    ~RunInputs();
    RunInputs(const RunInputs&) = delete;
    RunInputs& operator=(const RunInputs&) = delete;

    // Views for the callers that read them (owned here).
    std::vector<BAMHandle*> inputList() const;
    std::vector<QualCalTable*> qualCalTableList() const;
    std::vector<Algo*> algoList() const;
    // Destroys the algos one by one in creation order (they close their outputs then).
    void closeAlgos();
    // Lets the algos go undestroyed: a run that failed before its teardown must not have them
    // finish their outputs. What they registered goes when the process ends.
    void abandonAlgos();
};

// The driver's option and input block; lives on main's stack, read-only for the threads.
struct DriverOptions {
    std::string referencePath;                 // -r
    std::vector<std::string> inputPaths;       // -i, in order
    std::vector<std::string> qualCalPaths;     // -q, in order
    int32_t runMode = -1;                      // -1 until decided after parsing
    uint32_t stepLength = 1000000;             // first --shard_param value
    uint32_t windowLength = 1000;              // second --shard_param value
    int32_t shardGroupRefLen = -1;             // raised to 1 after parsing when <= 0
    int32_t shardGroupChrNum = 10;
    int32_t intraStealPolicy = 1;              // 0 first, 1 last, 2 random
    int32_t interStealPolicy = 2;              // 0 least, 1 most, 2 random
    int32_t intervalPadding = 0;               // --interval_padding
    std::unique_ptr<IntervalSet> intervals;    // --interval, every one given
    IntervalMap intervalMap;                   // built from the interval set
    IntervalMap shardMap;                      // every --shard region
    // Items of --interval and --shard lists made of digits and dashes: (option and its text,
    // item), each checked against the contigs once they are known.
    std::vector<std::pair<std::string, std::string>> numberLikeItems;
    int32_t threadCount = 0;                   // -t; default the online processor count
    uint32_t schedulerCapacity = 1000000;      // finished steps awaiting merge
    int64_t schedulerMemoryCapacity = 6442450944LL;  // bytes of results awaiting merge
    int32_t debugLevel = 0;
    int32_t showVersion = 0;                   // --version: print it and end the run
    int32_t skipNoCoor = 0;                    // --skip_no_coor, or no algo wants unmapped reads
    std::map<std::string, std::string> cramReadOptions;  // --cram_read_options, key to value
    std::string commandLine;                   // program and driver arguments joined by blanks
    const std::vector<Interval>* pieces = nullptr;  // the run's pieces while the walkers run
    const RunInputs* run = nullptr;            // the run's inputs from set-up to teardown
};

// A byte count written as a number optionally followed by K, M or G (either case, powers of 2);
// the number is read as strtol reads the driver's numbers (an optional '-' or '+', then digits; no
// blank before it); false for any other suffix or a number out of range. Results beyond 64 bits
// saturate.
bool parseMemorySize(const char* text, int64_t& out);

// The driver's option rows, in the order of the usage, each filling its part of opt (--progress
// the process-wide flag); the thread count starts at the online processor count.
void addDriverOptionRows(AlgoOptions& rows, DriverOptions& opt);

// Writes the driver usage and the list of algos to standard error.
void printDriverUsage(const char* program, const OptionTable& table);
// Writes "Available algos:" and the listed algos, one per line, to standard error.
void printAlgoList();

// The whole program: parses argv, runs, returns the exit status. A failure that escapes the run
// ends the process through abortRun with one line (none for a ReportedError) and status 1.
int driverMain(int argc, char** argv);

}  // namespace korva::inline driver
