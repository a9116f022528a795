// Algo contract (Algo, Algo::Engine, Algo::Result), the typed merge seam (TypedAlgo), the records that cross it (Step, DriverContext) and the algo registry.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "readdata/locus.h"

namespace korva::inline base {
class thread_coop;
}
namespace korva::inline readdata {
class FastaReference;
class ReadCache;
class IntervalSet;
struct Interval;
}

namespace korva::inline driver {

// Run modes; names used in messages are given by runModeName.
enum RunMode : int32_t {
    RUN_TRAVERSAL = 0,      // one pass over all pieces
    RUN_SHARDED = 1,        // one pass over the pieces intersected with the --shard regions
    RUN_NON_TRAVERSAL = 2,  // algos work in constructor and destructor; no threads
    RUN_HELP = 31,          // each named algo prints its help
};

// "traversal", "sharded traversal", "non-traversal"; null for any other mode.
const char* runModeName(int mode);

// One unit of work cut by the sharder (copied by value).
struct Step {
    const char* contig = nullptr;  // contig of the piece, or "NO_COOR"
    Locus start = 0;               // 0-based first position
    Locus end = 0;                 // exclusive end
    int32_t pieceIndex = -1;       // position of the piece in the driver's piece list
    int32_t stepNumber = -1;       // global number in cut order, from 0
    const Interval* piece = nullptr;
    int32_t record = -1;  // index of the step record it was cut from; orders the merge
};

// What every algo constructor (driver's copy) and every engine (walker's copy) receives.
struct DriverContext {
    int32_t runMode = RUN_TRAVERSAL;
    Step step;                              // the walker's current step; empty in the driver's copy
    const Contig* contig = nullptr;         // contig of the current step; null in the driver's copy
    FastaReference* reference = nullptr;    // null without reference
    ReadCache* reads = nullptr;             // null without inputs
    IntervalSet* intervals = nullptr;       // --interval targets, null without
    std::string commandLine;                // driver part of the command line
    thread_coop* pool = nullptr;            // the run's task pool
    const std::vector<Interval>* pieces = nullptr;  // the run's pieces, indexed by Step::pieceIndex
};

class Algo {
public:
    class Engine;
    class Result;

    // Supported-mode bits: bit m allows run mode m.
    static constexpr uint32_t MODE_TRAVERSAL = 1u << RUN_TRAVERSAL;
    static constexpr uint32_t MODE_SHARDED = 1u << RUN_SHARDED;
    static constexpr uint32_t MODE_NON_TRAVERSAL = 1u << RUN_NON_TRAVERSAL;
    static constexpr uint32_t MODE_HELP = 1u << RUN_HELP;

    Algo(DriverContext* context, const std::string& name, uint32_t supportedModes = 0)
        : context_(context), name_(name), supportedModes_(supportedModes) {}
    virtual ~Algo() = default;
    Algo(const Algo&) = delete;
    Algo& operator=(const Algo&) = delete;

    // Throws std::runtime_error when the context's run mode is not supported.
    // Derived versions call it and then open their outputs.
    virtual void init();
    // Takes one step's result (never null); runs on the merger thread in genome order. Algos
    // derive from TypedAlgo (below), whose merge hands them their own result type.
    virtual void merge(const Step& step, std::unique_ptr<Result> result) = 0;
    // One engine per walker thread; index is the algo's position in the run's algo list.
    virtual std::unique_ptr<Engine> createEngine(DriverContext* walkerContext, int index) = 0;
    // Takes back an engine of a walker that ran out of steps; the engine goes when this returns.
    // A walker that fails hands nothing back: the run ends with its engines as they are.
    virtual void retireEngine(std::unique_ptr<Engine> engine);
    // True: the algo needs no reads without coordinates.
    virtual bool ignoresNoCoor() const { return true; }
    // Called once on the merger thread after the last step was merged.
    virtual void finish() {}

    const std::string& name() const { return name_; }
    DriverContext* context() const { return context_; }
    uint32_t supportedModes() const { return supportedModes_; }

protected:
    // True in help mode; also sets the help bit so that init passes. The caller then prints its help.
    bool helpMode() {
        if (context_ && context_->runMode == RUN_HELP) {
            supportedModes_ |= MODE_HELP;
            return true;
        }
        return false;
    }

    DriverContext* context_;
    std::string name_;
    uint32_t supportedModes_;
};

// One step's output of one engine, handed to the merger.
class Algo::Result {
public:
    virtual ~Result() = default;
    // Bytes this result holds, counted against the scheduler's memory capacity.
    virtual int64_t memoryBytes() const { return 1024; }
};

// One per algo per walker thread; used by that walker only.
class Algo::Engine {
public:
    Engine(DriverContext* context, Algo* algo) : context_(context), algo_(algo) {}
    virtual ~Engine() = default;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Start of a step: [start, end) = the step; derived engines widen it to the reads they need.
    virtual void beginShard();
    // One window [begin, end) after the walker advanced the read cache; afterwards start says
    // how far back reads are still needed.
    virtual void process(Locus begin, Locus end) = 0;
    // A batch of reads without coordinates was just loaded.
    virtual void processNoCoor() {}
    // End of step: a new result, never null.
    virtual std::unique_ptr<Result> takeResult() = 0;

    // Per-step temporary file name: the file name of base + "_" + the current step number, in
    // the run's private step folder beside base.
    std::string shardTempName(const std::string& base) const;

    DriverContext* context() const { return context_; }
    Algo* algo() const { return algo_; }

    Locus start = 0;  // lowest position reads are still needed for in the current step
    Locus end = 0;    // end of the positions reads are needed for

protected:
    DriverContext* context_;
    Algo* algo_;
};

// Registered factory of one algo.
class AlgoBuilder {
public:
    virtual ~AlgoBuilder() = default;
    // Constructs the algo (its constructor parses argv) and calls its init.
    virtual std::unique_ptr<Algo> create(DriverContext* context, int argc, char** argv) = 0;
    // Whether the algo appears in the usage list.
    virtual bool isListed() const { return true; }
};

// Sets the registry entry of name (a later registration replaces an earlier one).
void registerAlgoBuilder(const std::string& name, AlgoBuilder* builder);

// Builder for algo class X, constructed as X(context, argc, argv); registers itself.
// A tag beginning with "_" keeps the algo out of the usage list; it still runs by name.
template <class X>
class TemplateAlgoBuilder : public AlgoBuilder {
public:
    explicit TemplateAlgoBuilder(const char* name, const char* tag = "") : tag_(tag ? tag : "") {
        registerAlgoBuilder(name, this);
    }
    std::unique_ptr<Algo> create(DriverContext* context, int argc, char** argv) override {
        auto algo = std::make_unique<X>(context, argc, argv);
        algo->init();
        return algo;
    }
    bool isListed() const override { return tag_.empty() || tag_[0] != '_'; }

private:
    std::string tag_;
};

// Looks argv[0] up (exact name); prints "Unknown algo %s" and returns null when absent.
// Exceptions of the constructor or of init propagate.
std::unique_ptr<Algo> createAlgo(DriverContext* context, int argc, char** argv);

// An engine or a step's result as the algo's own type T (derived from Base). Anything else, or
// nothing, is the algo's own fault: throws std::logic_error "<owner>: <fault>" (fault alone
// without owner; the run then ends with the algo-failure status). The text is made only then:
// a cast that holds allocates nothing.
template <class T, class Base>
std::unique_ptr<T> castOwned(std::unique_ptr<Base> object, std::string_view fault, std::string_view owner = {}) {
    T* own = dynamic_cast<T*>(object.get());
    if (!own) throw std::logic_error(owner.empty() ? std::string(fault) : std::string(owner) + ": " + std::string(fault));
    (void)object.release();  // now held as own
    return std::unique_ptr<T>(own);
}

// The merge seam: an algo derives from TypedAlgo<ItsClass> (or TypedAlgo<ItsClass, ItsBaseAlgo>
// when it narrows the result of an algo it extends) and receives each step's result as its own
// ItsClass::Result in
//     void mergeResult(const Step& step, std::unique_ptr<Result> result);
// (public, called on the merger thread in genome order; a narrowing algo passes the result on to
// its base's mergeResult). The one cast is done here: a result of another type, or none, throws
// std::logic_error "<algo>: unexpected step result".
template <class Derived, class Base = Algo>
class TypedAlgo : public Base {
public:
    using Base::Base;

    void merge(const Step& step, std::unique_ptr<Algo::Result> result) override {
        using Own = typename Derived::Result;
        static_assert(std::is_base_of_v<Algo::Result, Own>, "an algo's Result derives from Algo::Result");
        static_cast<Derived*>(this)->mergeResult(step,
                                                 castOwned<Own>(std::move(result), "unexpected step result", this->name()));
    }
};

// Registered names whose builder is listed, in byte-wise order.
std::vector<std::string> listAlgoNames();

}  // namespace korva::inline driver
