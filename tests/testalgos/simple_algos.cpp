// Hidden test algos for command-line tests: _TraverseOnly (traversal mode only; fetches each window's reads, as real algos do) and _Noop (every mode).
#include <cstdio>
#include <stdexcept>
#include <string>

#include "base/options.h"
#include "base/runstatus.h"
#include "driver/algo.h"
#include "readdata/readcache.h"

namespace korva {

namespace {

// Does nothing per window; every step yields the base result.
class NoopEngine : public Algo::Engine {
public:
    using Algo::Engine::Engine;
    void process(Locus, Locus) override {}
    std::unique_ptr<Algo::Result> takeResult() override { return std::make_unique<Algo::Result>(); }
};

// Options: --fail_close (report a close failure from the destructor), --throw_init; one output file.
class TestAlgoBase : public TypedAlgo<TestAlgoBase> {
public:
    TestAlgoBase(DriverContext* ctx, int argc, char** argv, uint32_t modes) : TypedAlgo(ctx, argv[0], modes) {
        static const OptionEntry table[] = {
            {"fail_close", 0, 0, "Report a failure when closing"},
            {nullptr, 0, 0, nullptr},
        };
        OptionTable options(table);
        if (helpMode()) {
            fprintf(stderr, "Usage: --algo %s [options] output\n", name_.c_str());
            options.printUsage(stderr, "Options:");
            return;
        }
        int index = 0;
        for (int c; (c = options.parse(argc, argv, &index)) != -1;) {
            if (c != 0) throw std::invalid_argument(name_ + ": unknown option");
            failClose_ = true;
        }
        if (optind >= argc) throw std::invalid_argument(name_ + ": missing output file");
        output_ = argv[optind++];
        if (optind < argc) throw std::invalid_argument(name_ + ": extra argument after output");
    }
    ~TestAlgoBase() override {
        if (failClose_) setRunFailed((name_ + ": failed to close output file " + output_).c_str());
    }
    void mergeResult(const Step&, std::unique_ptr<Result>) {}
    std::unique_ptr<Algo::Engine> createEngine(DriverContext* ctx, int) override { return std::make_unique<NoopEngine>(ctx, this); }

private:
    bool failClose_ = false;
    std::string output_;
};

// Fetches every window's reads and drops them, so that the cache releases reads behind the
// window as it does for a real algo: the read path's decode-and-merge cost alone.
class FetchEngine : public Algo::Engine {
public:
    using Algo::Engine::Engine;
    void process(Locus begin, Locus end) override {
        start = end;
        reads_.clear();
        if (context_->reads) context_->reads->fetch(begin, end, 0, reads_);
    }
    std::unique_ptr<Algo::Result> takeResult() override { return std::make_unique<Algo::Result>(); }

private:
    std::vector<Read*> reads_;
};

class TraverseOnly : public TestAlgoBase {
public:
    TraverseOnly(DriverContext* ctx, int argc, char** argv) : TestAlgoBase(ctx, argc, argv, MODE_TRAVERSAL) {}
    std::unique_ptr<Algo::Engine> createEngine(DriverContext* ctx, int) override { return std::make_unique<FetchEngine>(ctx, this); }
};

class Noop : public TestAlgoBase {
public:
    Noop(DriverContext* ctx, int argc, char** argv)
        : TestAlgoBase(ctx, argc, argv, MODE_TRAVERSAL | MODE_SHARDED | MODE_NON_TRAVERSAL) {}
};

TemplateAlgoBuilder<TraverseOnly> traverseOnlyBuilder("_TraverseOnly", "_test");
TemplateAlgoBuilder<Noop> noopBuilder("_Noop", "_test");

}  // namespace

}  // namespace korva
