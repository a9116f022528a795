// Hidden test algo _StepTrace: writes one line per merged step (contig, start, end, piece, step number, windows).
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "base/options.h"
#include "base/runstatus.h"
#include "driver/algo.h"

namespace korva {

namespace {

// Counts the windows an engine processes in a step and prints that count, with the step's place,
// as one tab-separated line at merge. The constructor reads the options, init() opens the trace,
// the engines count and hand a Result to mergeResult(), and the destructor closes the file.
// Failures can be provoked on demand in process(), in mergeResult() or by a result of the wrong
// type. Engines reach the algo through trace_ and read its failure settings, which do not change
// after construction.
class StepTrace : public TypedAlgo<StepTrace> {
public:
    StepTrace(DriverContext* ctx, int argc, char** argv)
        : TypedAlgo(ctx, argv[0], MODE_TRAVERSAL | MODE_SHARDED) {
        static const OptionEntry table[] = {
            {"no_coor", 0, 0, "Want the reads without coordinates"},
            {"throw_in", 1, 0,
             "Throw in \"process\" or \"merge\" (an input error with the prefix \"input_\"); \"result\": hand the "
             "merge a result of another type"},
            {nullptr, 0, 0, nullptr},
        };
        OptionTable options(table);
        if (helpMode()) {
            fprintf(stderr, "Usage: --algo %s [options] trace.txt\n", name_.c_str());
            options.printUsage(stderr, "Options:");
            return;
        }
        int index = 0;
        for (int c; (c = options.parse(argc, argv, &index)) != -1;) {
            if (c != 0) throw std::invalid_argument(name_ + ": unknown option");
            if (!strcmp(table[index].name, "no_coor")) wantNoCoor_ = true;
            else throwIn_ = optarg;
        }
        // The prefix selects the exception type and is cut off: "input_merge" becomes "merge" with
        // inputError_ set, so the later tests compare plain names.
        if (throwIn_.rfind("input_", 0) == 0) {
            inputError_ = true;
            throwIn_ = throwIn_.substr(6);
        }
        // "input_result" is refused, because that mode returns a result instead of throwing and
        // has no exception type to choose.
        if (throwIn_ != "" && throwIn_ != "process" && throwIn_ != "merge" && (throwIn_ != "result" || inputError_))
            throw std::invalid_argument(name_ + ": invalid --throw_in " + throwIn_);
        if (optind >= argc) throw std::invalid_argument(name_ + ": missing output file");
        path_ = argv[optind++];
        if (optind < argc) throw std::invalid_argument(name_ + ": extra argument after output");
    }

    void init() override {
        Algo::init();
        // Help mode leaves path_ empty, so nothing is opened. Mode "w" truncates, and opening here
        // instead of in the constructor keeps an existing file intact when the options are
        // rejected.
        if (path_.empty()) return;
        out_ = fopen(path_.c_str(), "w");
        if (!out_) throw std::runtime_error(name_ + ": failed to open output file " + path_);
    }

    ~StepTrace() override {
        // A destructor must not throw, so a failed close marks the run as failed instead. fclose
        // writes out the last buffered lines, so a full disk may show up only here.
        if (out_ && fclose(out_) != 0) setRunFailed((name_ + ": failed to close output file " + path_).c_str());
    }

    struct Result : Algo::Result {
        int windows = 0;
    };

    class Engine : public Algo::Engine {
    public:
        Engine(DriverContext* ctx, StepTrace* algo) : Algo::Engine(ctx, algo), trace_(algo) {}
        void beginShard() override {
            Algo::Engine::beginShard();
            // Restarting the count keeps a reused engine from adding an earlier step's windows.
            windows_ = 0;
        }
        void process(Locus begin, Locus end) override {
            if (trace_->throwIn_ == "process") trace_->fail("process");
            ++windows_;
            start = end;
        }
        std::unique_ptr<Algo::Result> takeResult() override {
            if (trace_->throwIn_ == "result") return std::make_unique<Algo::Result>();
            auto r = std::make_unique<Result>();
            r->windows = windows_;
            return r;
        }

    private:
        StepTrace* trace_;
        int windows_ = 0;
    };

    void mergeResult(const Step& step, std::unique_ptr<Result> result) {
        int windows = result->windows;
        if (throwIn_ == "merge") fail("merge");
        fprintf(out_, "%s\t%u\t%u\t%d\t%d\t%d\n", step.contig, step.start, step.end, step.pieceIndex, step.stepNumber,
                windows);
    }
    std::unique_ptr<Algo::Engine> createEngine(DriverContext* ctx, int) override { return std::make_unique<Engine>(ctx, this); }
    bool ignoresNoCoor() const override { return !wantNoCoor_; }

private:
    [[noreturn]] void fail(const char* where) const {
        std::string what = "_StepTrace: failure in " + std::string(where);
        if (inputError_) throw InputError(what);
        throw std::runtime_error(what);
    }

    bool wantNoCoor_ = false;
    bool inputError_ = false;
    std::string throwIn_;
    std::string path_;
    FILE* out_ = nullptr;
};

TemplateAlgoBuilder<StepTrace> stepTraceBuilder("_StepTrace", "_test");

}  // namespace

}  // namespace korva
