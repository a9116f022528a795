// Hidden test algos over the read cache: _ReadTrace writes the reads starting in each window and the unmapped batches; _ReadCount only counts them.
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/options.h"
#include "base/runstatus.h"
#include "driver/algo.h"
#include "readdata/readcache.h"

namespace korva {

namespace {

// One step's lines (or count), merged in genome order.
struct TraceResult : Algo::Result {
    std::string text;
    uint64_t reads = 0;
    // The flat 1024 keeps the reported size above zero even for _ReadCount, whose text stays
    // empty.
    int64_t memoryBytes() const override { return int64_t(text.size()) + 1024; }
};

// Options: --no_coor (want the reads without coordinates); one output file.
// _ReadTrace lines: name, FLAG, contig, 1-based position, CIGAR, tab-separated; before each
// batch of reads without coordinates a line "#no_coor batch <n> <count>".
// _ReadCount writes one line: the number of reads seen.
class ReadTrace : public TypedAlgo<ReadTrace> {
public:
    using Result = TraceResult;

    ReadTrace(DriverContext* ctx, int argc, char** argv) : TypedAlgo(ctx, argv[0], MODE_TRAVERSAL | MODE_SHARDED) {
        static const OptionEntry table[] = {
            {"no_coor", 0, 0, "Want the reads without coordinates"},
            {nullptr, 0, 0, nullptr},
        };
        OptionTable options(table);
        // Both algos share this class, and the name it was started under picks the output: lines
        // for _ReadTrace, one number for _ReadCount.
        countOnly_ = name_ == "_ReadCount";
        // Help returns before path_ is set, and the empty path then makes init() open no file.
        if (helpMode()) {
            fprintf(stderr, "Usage: --algo %s [options] output.txt\n", name_.c_str());
            options.printUsage(stderr, "Options:");
            return;
        }
        int index = 0;
        for (int c; (c = options.parse(argc, argv, &index)) != -1;) {
            // The table's one entry carries the value 0, so any other result is an option it does
            // not know.
            if (c != 0) throw std::invalid_argument(name_ + ": unknown option");
            wantNoCoor_ = true;
        }
        if (optind >= argc) throw std::invalid_argument(name_ + ": missing output file");
        path_ = argv[optind++];
        if (optind < argc) throw std::invalid_argument(name_ + ": extra argument after output");
    }

    void init() override {
        Algo::init();
        if (path_.empty()) return;
        out_ = fopen(path_.c_str(), "w");
        if (!out_) throw std::runtime_error(name_ + ": failed to open output file " + path_);
    }

    ~ReadTrace() override {
        // out_ is null after help or a failed open, and then there is nothing to write or close.
        if (!out_) return;
        if (countOnly_) fprintf(out_, "%llu\n", (unsigned long long)total_);
        // Buffered output may reach the disk only at fclose, so a late write error shows up here.
        // A destructor must not throw, so the failure is recorded in the run status instead.
        if (fclose(out_) != 0) setRunFailed((name_ + ": failed to close output file " + path_).c_str());
    }

    class Engine : public Algo::Engine {
    public:
        Engine(DriverContext* ctx, ReadTrace* algo) : Algo::Engine(ctx, algo), trace_(algo) {}
        void beginShard() override {
            Algo::Engine::beginShard();
            result_ = std::make_unique<TraceResult>();
            batches_ = 0;
        }
        void process(Locus begin, Locus end) override {
            // Set ahead of the null check, so it holds the window's end even when there is no read
            // cache.
            start = end;
            ReadCache* cache = context_->reads;
            if (!cache) return;
            reads_.clear();
            cache->fetch(begin, end, 0, reads_);
            // A read is added by the window it starts in. With windows 0-100 and 100-200, a read
            // starting at 90 that is fetched for both is dropped by the second, since 90 < 100.
            for (Read* r : reads_)
                if (r->start >= begin) add(r);
        }
        void processNoCoor() override {
            reads_.clear();
            context_->reads->fetchAll(0, reads_);
            // Batch numbers start at 1 in each shard because beginShard() resets the counter. An
            // empty batch still gets its line, with count 0.
            if (!trace_->countOnly_)
                result_->text += "#no_coor batch " + std::to_string(++batches_) + " " + std::to_string(reads_.size()) + "\n";
            for (Read* r : reads_) add(r);
        }
        std::unique_ptr<Algo::Result> takeResult() override {
            // An engine whose result was already taken, or that began no shard, hands back an
            // empty one, because mergeResult() dereferences what it gets.
            if (!result_) return std::make_unique<TraceResult>();
            return std::move(result_);
        }

    private:
        void add(const Read* r) {
            // Counted before the early return, so total_ grows for both algos.
            ++result_->reads;
            if (trace_->countOnly_) return;
            const auto& contigs = context_->reads->header.contigs;
            const char* contig = r->tid >= 0 && size_t(r->tid) < contigs.size() ? contigs[size_t(r->tid)].name : "*";
            std::string& t = result_->text;
            t += r->name;
            t += '\t';
            t += std::to_string(r->flag);
            t += '\t';
            t += contig;
            t += '\t';
            // Start is 0-based, so 99 prints as 100; widening to 64 bits first keeps the addition
            // from wrapping. A read with a negative tid prints 0.
            t += std::to_string(r->tid >= 0 ? uint64_t(r->start) + 1 : 0);
            t += '\t';
            t += r->ncigar ? r->cigarString() : "*";
            t += '\n';
        }

        ReadTrace* trace_;
        std::unique_ptr<TraceResult> result_;
        std::vector<Read*> reads_;
        int batches_ = 0;
    };

    void mergeResult(const Step&, std::unique_ptr<TraceResult> r) {
        // Shard counts are summed here, and the destructor prints the sum once merging is over.
        total_ += r->reads;
        if (!r->text.empty()) fwrite(r->text.data(), 1, r->text.size(), out_);
    }
    std::unique_ptr<Algo::Engine> createEngine(DriverContext* ctx, int) override { return std::make_unique<Engine>(ctx, this); }
    bool ignoresNoCoor() const override { return !wantNoCoor_; }

private:
    bool countOnly_ = false;
    bool wantNoCoor_ = false;
    uint64_t total_ = 0;
    std::string path_;
    FILE* out_ = nullptr;
};

TemplateAlgoBuilder<ReadTrace> readTraceBuilder("_ReadTrace", "_test");
TemplateAlgoBuilder<ReadTrace> readCountBuilder("_ReadCount", "_test");

}  // namespace

}  // namespace korva
