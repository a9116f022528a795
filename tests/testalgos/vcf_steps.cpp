// Hidden test algos _VcfSteps (deterministic VCF records per step) and _GvcfBlocks (deterministic GQ bands and variants), each with a --merge mode.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/options.h"
#include "base/runstatus.h"
#include "driver/algo.h"
#include "readdata/fasta.h"
#include "readdata/gvcfwriter.h"
#include "readdata/iohandle.h"
#include "readdata/locus.h"
#include "readdata/vcfheader.h"
#include "readdata/vcfrecord.h"
#include "readdata/vcfwriter.h"

namespace korva {

namespace {

// The step's reference bases with a few bases of margin; 'N' without a reference.
struct RefWindow {
    // Locus of bases[0]; at() subtracts it to turn a contig position into an index.
    Locus begin = 0;
    std::string bases;
    // Loads [b, e + 16), cut at the contig's end. For b = 1000 and e = 2000 that is 1016 bases, or
    // 1005 if the contig ends at 2005. The string is sized and filled with 'N' first, so it has
    // its full length even when there is no reference to read.
    void load(DriverContext* ctx, Locus b, Locus e) {
        begin = b;
        Locus end = e + 16;
        if (ctx->contig && end > ctx->contig->length) end = ctx->contig->length;
        bases.assign(end > b ? end - b : 0, 'N');
        // The fetch writes straight into the string's buffer, so after a failure the whole window
        // is set to 'N' again and no partly read bases stay behind.
        if (ctx->reference && end > b && ctx->reference->fetch(ctx->step.contig, b, end, bases.data()) < 0)
            bases.assign(end - b, 'N');
    }
    // Positions outside the loaded window give 'N', so callers may look past the contig's end. The
    // test against begin comes first to keep the subtraction from going below zero.
    char at(Locus p) const { return p >= begin && p - begin < bases.size() ? bases[p - begin] : 'N'; }
};

// Cycles A, C, G, T and back to A; any other character, 'N' included, gives 'A'. The result
// differs from the input, so it can serve as the alternative allele.
char otherBase(char b) { return b == 'A' ? 'C' : b == 'C' ? 'G' : b == 'G' ? 'T' : 'A'; }

// Fills both the header and the caller's contigs list, which init() passes on to the index.
// Without a reference both are left as they were.
void addContigs(VCFHeader& h, DriverContext* ctx, std::vector<Contig>& contigs) {
    if (!ctx->reference) return;
    std::map<std::string, int> ids;
    ctx->reference->getContigs(contigs, ids);
    for (const Contig& c : contigs) h.addDefinition("contig", c.name, "length", std::to_string(c.length).c_str(), nullptr);
}

// Shared option handling: [--merge] [algo options] [inputs...] output.
struct Positional {
    std::vector<std::string> inputs;
    std::string output;
};

// Must run after the option loop, which leaves optind at the first positional argument. The last
// argument is the output and those before it are inputs: "a.vcf b.vcf out.vcf" gives two inputs
// and out.vcf. Without --merge, "out.vcf extra" would make out.vcf an input, which is why a
// non-empty input list is reported as an extra argument.
Positional parsePositional(const std::string& name, int argc, char** argv, bool merge) {
    Positional p;
    if (optind >= argc) throw std::invalid_argument(name + ": missing output file");
    while (optind < argc - 1) p.inputs.push_back(argv[optind++]);
    p.output = argv[optind++];
    if (!merge && !p.inputs.empty()) throw std::invalid_argument(name + ": extra argument after output");
    if (merge && p.inputs.empty()) throw std::invalid_argument(name + ": --merge needs input files");
    return p;
}

// The base of both algos: a main writer, per-step clones and temporary files, --merge mode.
class VcfTestAlgo : public TypedAlgo<VcfTestAlgo> {
public:
    // An empty tempPath means that the step wrote no file. vcf() gives mergeResult() the writer's
    // half of the concrete result, which inherits from two unrelated bases.
    struct Result : Algo::Result {
        std::string tempPath;
        virtual VCFWriter::Result* vcf() = 0;
    };

    VcfTestAlgo(DriverContext* ctx, const std::string& name)
        : TypedAlgo(ctx, name, MODE_TRAVERSAL | MODE_SHARDED | MODE_NON_TRAVERSAL) {}

    // writer_ is null after help mode or when init() did not get as far as creating it. Closing
    // can throw, and an exception must not leave a destructor, so the failure is recorded as the
    // run's instead.
    ~VcfTestAlgo() override {
        if (!writer_) return;
        try {
            writer_->close();
        } catch (const std::exception& e) {
            setRunFailed(e.what());
        }
    }

    // Steps without coordinates arrive with an empty tempPath and are skipped. The temporary file
    // is unlinked after mergeFile() returns, so it is still there if the merge throws.
    void mergeResult(const Step&, std::unique_ptr<Result> r) {
        if (r->tempPath.empty()) return;
        writer_->mergeFile(r->vcf(), r->tempPath.c_str());
        unlink(r->tempPath.c_str());
    }

    VCFWriter* writer() const { return writer_.get(); }
    const std::string& output() const { return files_.output; }

    // Opens the output: in --merge mode by appending the inputs, else with a fresh header.
    void init() override {
        Algo::init();
        // Help mode returns before files_ is filled, so there is no output to open.
        if (files_.output.empty()) return;
        // Both sides are booleans, so either mismatch is refused: --merge in a traversal or
        // sharded run, and a non-traversal run without --merge.
        if (mergeMode_ != (context_->runMode == RUN_NON_TRAVERSAL))
            throw std::invalid_argument(name_ + ": --merge goes with a run without inputs and reference");
        GenomeIndex::Param param;
        param.type = "vcf";
        param.partial = context_->runMode == RUN_SHARDED;
        // gvcf_ is set by the derived constructor, which has finished by the time init() runs. In
        // --merge mode the flag is off even for the gVCF algo.
        param.gvcf = gvcf_ && !mergeMode_;
        // The virtual call reaches the derived class because construction is over; from this
        // class's constructor it would hit a pure virtual function.
        writer_.reset(newWriter(param));
        writer_->open(files_.output.c_str());
        if (mergeMode_) {
            // Inputs are appended in command-line order. The return below skips the header code,
            // so no header is built here in this mode.
            for (const std::string& in : files_.inputs) writer_->merge(in.c_str());
            return;
        }
        VCFHeader h;
        std::vector<Contig> contigs;
        addContigs(h, context_, contigs);
        h.addDefinition("ALT", "NON_REF", "Description", "\"Represents any possible alternative allele\"", nullptr);
        h.addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
        describe(h);
        h.addSample("S1");
        writer_->index()->setContigs(contigs);
        writer_->writeHeader(h);
    }

protected:
    // Returns a new object that the caller owns; init() puts it into writer_. Its type must match
    // the W of the algo's StepWriter, which casts clones to it.
    virtual VCFWriter* newWriter(const GenomeIndex::Param& param) = 0;
    // Adds the algo's own header lines.
    virtual void describe(VCFHeader& h) = 0;

    // An engine's per-step writer: a clone of the main writer on the step's temporary file.
    template <class W>
    class StepWriter {
    public:
        // Needs the main writer, so init() must have run. For a step without coordinates the
        // writer stays null, and the engines test for that before writing.
        void begin(Algo::Engine& engine, VcfTestAlgo* algo) {
            writer.reset();
            if (isNoCoor(engine.context()->step.contig)) return;
            writer.reset(static_cast<W*>(algo->writer()->clone().release()));  // a clone is of the main writer's kind
            temp = engine.shardTempName(algo->output());
            writer->open(temp.c_str());
            writer->beginContig(engine.context()->step.contig);
        }
        // Closes the step's file and fills in the result. endContig() is given the result while
        // the writer is still open, and tempPath is set after close(), so a path in a result names
        // a finished file. Without a writer the result passes through with tempPath empty. R is a
        // template parameter so that the concrete result type is kept.
        template <class R>
        std::unique_ptr<R> finish(std::unique_ptr<R> r) {
            if (writer) {
                writer->endContig(*r);
                writer->close();
                writer.reset();
                r->tempPath = temp;
            }
            return r;
        }
        std::unique_ptr<W> writer;
        std::string temp;
    };

    // Must be set in the derived constructor, before init() reads it.
    bool gvcf_ = false;

    Positional files_;
    bool mergeMode_ = false;
    std::unique_ptr<VCFWriter> writer_;
};

// ---- _VcfSteps ----

class VcfSteps : public VcfTestAlgo {
public:
    struct StepResult : VcfTestAlgo::Result, VCFWriter::Result {
        VCFWriter::Result* vcf() override { return this; }
    };

    VcfSteps(DriverContext* ctx, int argc, char** argv) : VcfTestAlgo(ctx, argv[0]) {
        static const OptionEntry table[] = {
            {"spacing", 1, 0, "Bases between records (default 1000)"},
            {"merge", 0, 0, "Append finished VCF files (inputs before the output)"},
            {nullptr, 0, 0, nullptr},
        };
        OptionTable options(table);
        if (helpMode()) {
            fprintf(stderr, "Usage: --algo %s [--spacing N] output.vcf[.gz]\n       --algo %s --merge in... output\n",
                    name_.c_str(), name_.c_str());
            options.printUsage(stderr, "Options:");
            return;
        }
        int index = 0;
        for (int c; (c = options.parse(argc, argv, &index)) != -1;) {
            if (c != 0) throw std::invalid_argument(name_ + ": unknown option");
            if (!strcmp(table[index].name, "spacing")) {
                spacing_ = atoi(optarg);
                // atoi gives 0 for text that is not a number, so this also rejects such input.
                // Spacing is later used as a divisor and must not be 0.
                if (spacing_ < 1) throw std::invalid_argument(name_ + ": --spacing must be positive");
            } else {
                mergeMode_ = true;
            }
        }
        files_ = parsePositional(name_, argc, argv, mergeMode_);
    }

    VCFWriter* newWriter(const GenomeIndex::Param& param) override { return new VCFWriter(name_, param); }
    void describe(VCFHeader& h) override {
        h.addInfo("DP", "1", "Integer", "\"Approximate read depth\"");
        h.addStandardFormat("GT");
    }

    class Engine : public Algo::Engine {
    public:
        Engine(DriverContext* ctx, VcfSteps* algo) : Algo::Engine(ctx, algo), algo_(algo) {}
        void beginShard() override {
            Algo::Engine::beginShard();
            out_.begin(*this, algo_);
        }
        void process(Locus begin, Locus end) override {
            start = end;
            if (!out_.writer) return;
            const uint32_t spacing = algo_->spacing_;
            // Rounds begin up to a multiple of spacing: with 1000, a begin of 1500 gives 2000, and
            // 2000 stays 2000. Records thus sit at fixed contig positions however the windows are
            // cut, and a record on a window border belongs to the window that starts there.
            Locus first = (begin + spacing - 1) / spacing * spacing;
            if (first >= end) return;
            ref_.load(context_, begin, end);
            // The 64-bit counter keeps p + spacing from wrapping round to a value below end, which
            // would repeat the loop.
            for (uint64_t p = first; p < end; p += spacing) writeRecord(Locus(p));
        }
        std::unique_ptr<Algo::Result> takeResult() override { return out_.finish(std::make_unique<StepResult>()); }

    private:
        // Kinds cycle with the record number: SNVs, a 4-base deletion, an insertion and a
        // symbolic record whose END reaches three records further.
        void writeRecord(Locus p) {
            // Number of the record on its contig, which decides its kind, depth and genotype. With
            // spacing 1000, p = 7000 gives n = 7: a deletion with DP=17 and genotype 0/1. p = 9000
            // gives n = 9: a symbolic record with DP=19 and genotype 1/1.
            uint64_t n = p / algo_->spacing_;
            char base = ref_.at(p);
            std::string refText(1, base), altText(1, otherBase(base)), info = "DP=" + std::to_string(10 + n % 50);
            uint32_t end = p + 1;
            switch (n % 10) {
                case 7:
                    // May read up to three bases past the window's end, which the margin loaded by
                    // RefWindow covers.
                    for (Locus k = 1; k < 4; ++k) refText += ref_.at(p + k);
                    altText = refText.substr(0, 1);
                    end = p + 4;
                    break;
                case 8: altText = refText + "TTG"; break;
                case 9:
                    altText = "<NON_REF>";
                    // The 0-based exclusive end is the same number as the 1-based inclusive END.
                    // At p = 9000 with spacing 1000 the record has POS 9001 and END=12000, and the
                    // index guard gets 12000 as well.
                    end = p + 3 * algo_->spacing_;
                    info += ";END=" + std::to_string(end);
                    break;
                default: break;
            }
            line_.clear();
            line_ += context_->step.contig;
            line_ += '\t' + std::to_string(uint64_t(p) + 1) + "\t.\t" + refText + '\t' + altText + "\t50\tPASS\t" + info +
                     "\tGT\t" + (n % 3 == 0 ? "1/1" : "0/1") + '\n';
            // Declared before the write so that its scope encloses it; its destructor runs after
            // the line has been handed over or the throw has begun. It takes the 0-based half-open
            // range, not the printed POS.
            VCFWriter::IndexEntryGuard guard(out_.writer.get(), p, end);
            if (out_.writer->output()->write(line_.data(), line_.size()) < 0) throw std::runtime_error("cannot write a step record");
        }

        VcfSteps* algo_;
        StepWriter<VCFWriter> out_;
        std::string line_;
        RefWindow ref_;
    };

    std::unique_ptr<Algo::Engine> createEngine(DriverContext* ctx, int) override { return std::make_unique<Engine>(ctx, this); }

private:
    uint32_t spacing_ = 1000;
};

// ---- _GvcfBlocks ----

class GvcfBlocks : public VcfTestAlgo {
public:
    struct StepResult : VcfTestAlgo::Result, GVCFWriter::Result {
        VCFWriter::Result* vcf() override { return this; }
        // The edge blocks keep a GQ, a depth and a base per position.
        int64_t memoryBytes() const override {
            // Counting gq is enough, because process() adds one entry to gq, dp and ref together.
            // For 10000 positions in the two blocks this gives 1024 + 90000 = 91024.
            return 1024 + int64_t(leadingBlock.gq.size() + trailingBlock.gq.size()) * 9;
        }
    };

    GvcfBlocks(DriverContext* ctx, int argc, char** argv) : VcfTestAlgo(ctx, argv[0]) {
        gvcf_ = true;
        static const OptionEntry table[] = {
            {"variants", 1, 0, "Comma-separated 1-based positions of variants on every contig"},
            {"region", 1, 0, "Bases per GQ region (default 150000)"},
            {"merge", 0, 0, "Join partial gVCF files (inputs before the output)"},
            {nullptr, 0, 0, nullptr},
        };
        OptionTable options(table);
        if (helpMode()) {
            fprintf(stderr, "Usage: --algo %s [--variants P,...] [--region N] output.g.vcf[.gz]\n"
                            "       --algo %s --merge partial... output\n",
                    name_.c_str(), name_.c_str());
            options.printUsage(stderr, "Options:");
            return;
        }
        variants_ = {1000, 150000, 1500000, 2000000};
        int index = 0;
        for (int c; (c = options.parse(argc, argv, &index)) != -1;) {
            if (c != 0) throw std::invalid_argument(name_ + ": unknown option");
            const char* opt = table[index].name;
            if (!strcmp(opt, "variants")) {
                // A given list replaces the defaults, and a repeated option replaces the earlier
                // list.
                variants_.clear();
                for (char* p = optarg; *p;) {
                    char* end = nullptr;
                    long v = strtol(p, &end, 10);
                    // strtol stops at the first character it cannot use, so "100,,200" and "100x"
                    // fail on the next round, where no digits are read. A trailing comma, as in
                    // "100,", is accepted because the loop then meets the end of the string.
                    if (end == p || v < 1) throw std::invalid_argument(name_ + ": invalid --variants");
                    variants_.push_back(Locus(v));
                    p = *end == ',' ? end + 1 : end;
                }
            } else if (!strcmp(opt, "region")) {
                region_ = atoi(optarg);
                if (region_ < 1) throw std::invalid_argument(name_ + ": --region must be positive");
            } else {
                mergeMode_ = true;
            }
        }
        // Runs once after the options, so it shifts defaults and given values alike. Given values
        // are at least 1, so none drops below 0.
        for (Locus& v : variants_) v -= 1;  // 0-based
        // isVariant() uses a binary search, which needs sorted positions.
        std::sort(variants_.begin(), variants_.end());
        files_ = parsePositional(name_, argc, argv, mergeMode_);
    }

    VCFWriter* newWriter(const GenomeIndex::Param& param) override { return new GVCFWriter(name_, param); }
    void describe(VCFHeader& h) override {
        for (const char* id : {"GT", "DP", "GQ", "PL"}) h.addStandardFormat(id);
        h.addFormat("MIN_DP", "1", "Integer", "\"Minimum DP observed within the GVCF block\"");
        // Writes five bands, 0-20 up to 80-100, of the same width as those process() sorts
        // positions into.
        for (int lo = 0; lo < 100; lo += 20)
            h.addLine(("GVCFBlock" + std::to_string(lo) + "-" + std::to_string(lo + 20)).c_str(),
                      ("minGQ=" + std::to_string(lo)).c_str());
    }

    // Deterministic per position: regions alternate between three GQ bands.
    int gqAt(Locus p) const {
        // The added 0 to 4 never leaves a 20-wide band: the values are 5-9, 25-29 and 45-49.
        // Neighbouring regions have different bands, so a block ends at each region border. With
        // 150000 bases per region, p = 300002 falls in region 2 and gives 45 + 2 = 47.
        static const int base[4] = {5, 25, 45, 25};
        return base[(p / region_) % 4] + int(p % 5);
    }
    bool isVariant(Locus p) const { return std::binary_search(variants_.begin(), variants_.end(), p); }

    class Engine : public Algo::Engine {
    public:
        Engine(DriverContext* ctx, GvcfBlocks* algo) : Algo::Engine(ctx, algo), algo_(algo) {}
        // Drops the blocks and the flag of an earlier step, so that a reused engine does not carry
        // a block over into the next one.
        void beginShard() override {
            Algo::Engine::beginShard();
            cur_.reset();
            cur_.start = cur_.end = 0;
            lead_.reset();
            lead_.start = lead_.end = 0;
            started_ = false;
            out_.begin(*this, algo_);
        }
        // Extends the open block position by position and closes it at a variant or a change of
        // band. The end of a window does not close it, so a block can run through several windows
        // of a step.
        void process(Locus begin, Locus end) override {
            start = end;
            if (!out_.writer) return;
            ref_.load(context_, begin, end);
            for (Locus p = begin; p < end; ++p) {
                if (algo_->isVariant(p)) {
                    // The open block covers positions before p, so it is closed before the
                    // variant's line is written to keep the output in order.
                    closeBlock();
                    // Needed when the variant comes before any block: closeBlock() then returns
                    // early, and without this the next block would be taken for the leading one
                    // although a record precedes it.
                    started_ = true;
                    writeVariant(p);
                    continue;
                }
                int gq = algo_->gqAt(p);
                // Integer division gives the band's lower bound: 47 / 20 * 20 = 40.
                int lo = gq / 20 * 20;
                if (!cur_.empty() && cur_.minGQ != lo) closeBlock();
                if (cur_.empty()) {
                    cur_.reset();
                    cur_.minGQ = lo;
                    cur_.maxGQ = lo + 20;
                    cur_.start = cur_.end = p;
                    // Likelihoods start from the first position and are lowered to the block's
                    // minimum below. GQ values 28, 29 and 25 give {0, 28, 280} at first and {0,
                    // 25, 250} at the end.
                    cur_.minPL = {0, gq, 10 * gq};
                } else {
                    cur_.minPL[1] = std::min(cur_.minPL[1], gq);
                    cur_.minPL[2] = std::min(cur_.minPL[2], 10 * gq);
                }
                cur_.gq.push_back(gq);
                cur_.dp.push_back(10 + int(p % 13));
                cur_.ref.push_back(ref_.at(p));
                cur_.end = p + 1;
            }
        }
        std::unique_ptr<Algo::Result> takeResult() override {
            auto r = std::make_unique<StepResult>();
            if (out_.writer) {
                // The blocks must be in the result before finish() passes it to endContig(). The
                // block still open becomes the trailing one and is not written here. If nothing
                // closed a block during the step, it holds all the positions and the leading block
                // is empty.
                std::swap(r->leadingBlock, lead_);
                std::swap(r->trailingBlock, cur_);
            }
            return out_.finish(std::move(r));
        }

    private:
        // The step's first block is kept in lead_ for the result, unless a variant came before it;
        // later blocks are written at once. The closing reset leaves cur_ empty, which tells
        // process() to start a new block.
        void closeBlock() {
            if (cur_.empty()) return;
            if (!started_) {
                std::swap(lead_, cur_);
                started_ = true;
            } else {
                out_.writer->writeGQBlock(cur_, 0);
            }
            cur_.reset();
        }
        // Three alleles, counting <NON_REF>, have six possible genotypes, hence the six PL values.
        // The sample columns are constant; only the contig, position and bases vary.
        void writeVariant(Locus p) {
            char base = ref_.at(p);
            line_.clear();
            line_ += context_->step.contig;
            line_ += '\t' + std::to_string(uint64_t(p) + 1) + "\t.\t" + base + '\t' + otherBase(base) +
                     ",<NON_REF>\t50\t.\t.\tGT:DP:GQ:PL\t0/1:20:50:50,0,60,80,70,150\n";
            VCFWriter::IndexEntryGuard guard(out_.writer.get(), p, p + 1);
            if (out_.writer->output()->write(line_.data(), line_.size()) < 0) throw std::runtime_error("cannot write a step record");
        }

        GvcfBlocks* algo_;
        StepWriter<GVCFWriter> out_;
        std::string line_;
        RefWindow ref_;
        GQBlock cur_, lead_;
        // True once the step has closed a block or met a variant, after which no block can be the
        // leading one.
        bool started_ = false;
    };

    std::unique_ptr<Algo::Engine> createEngine(DriverContext* ctx, int) override { return std::make_unique<Engine>(ctx, this); }

private:
    // 0-based and sorted once the constructor is done; the same positions apply on every contig.
    std::vector<Locus> variants_;
    // At least 1, since gqAt() divides by it.
    uint32_t region_ = 150000;
};

TemplateAlgoBuilder<VcfSteps> vcfStepsBuilder("_VcfSteps", "_test");
TemplateAlgoBuilder<GvcfBlocks> gvcfBlocksBuilder("_GvcfBlocks", "_test");

}  // namespace

}  // namespace korva
