// Hidden test algo _StopAtMerge: stops the process (SIGSTOP) as the run merges a step, so that a test can take its file system away while the run still writes its outputs and step files.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "base/options.h"
#include "driver/algo.h"

namespace korva {

namespace {

class NoWorkEngine : public Algo::Engine {
public:
    using Algo::Engine::Engine;
    void process(Locus, Locus) override {}
    std::unique_ptr<Algo::Result> takeResult() override { return std::make_unique<Algo::Result>(); }
};

// Options: --after N (merged steps to let pass first; default 0). It writes nothing. Given before the algos whose
// files the test is about, it merges each step first: when it stops, those algos have merged the steps before it
// (their outputs are open and partly written) and the step files of this step and later ones are on the disk or
// being written. It says so on standard error ("_StopAtMerge: stopped at step N") just before it stops.
class StopAtMerge : public TypedAlgo<StopAtMerge> {
public:
    StopAtMerge(DriverContext* ctx, int argc, char** argv) : TypedAlgo(ctx, argv[0], MODE_TRAVERSAL | MODE_SHARDED) {
        static const OptionEntry table[] = {
            {"after", 1, 0, "Merged steps to let pass first"},
            {nullptr, 0, 0, nullptr},
        };
        OptionTable options(table);
        if (helpMode()) {
            fprintf(stderr, "Usage: --algo %s [options]\n", name_.c_str());
            options.printUsage(stderr, "Options:");
            return;
        }
        int index = 0;
        for (int c; (c = options.parse(argc, argv, &index)) != -1;) {
            if (c != 0) throw std::invalid_argument(name_ + ": unknown option");
            skip_ = atoi(optarg);
        }
        if (optind < argc) throw std::invalid_argument(name_ + ": extra argument");
    }

    std::unique_ptr<Algo::Engine> createEngine(DriverContext* ctx, int) override {
        return std::make_unique<NoWorkEngine>(ctx, this);
    }

    void mergeResult(const Step& step, std::unique_ptr<Result>) {
        if (done_ || skip_-- > 0) return;
        done_ = true;
        fprintf(stderr, "%s: stopped at step %d\n", name_.c_str(), step.stepNumber);
        fflush(stderr);
        raise(SIGSTOP);
    }

private:
    int skip_ = 0;
    bool done_ = false;
};

TemplateAlgoBuilder<StopAtMerge> stopAtMergeBuilder("_StopAtMerge", "_test");

}  // namespace

}  // namespace korva
