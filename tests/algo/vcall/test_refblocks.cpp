// Tests of the caller engine's gVCF reference blocks: GQ bands, gaps, overlaps, variants and the edge blocks a step hands to the merger.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcall/variantcall.h"
#include "readdata/interval.h"

namespace korva::vcall {

namespace {

class BlockAlgo : public VariantCallAlgo {
public:
    explicit BlockAlgo(DriverContext* ctx) : VariantCallAlgo(ctx, "TestCaller") {
        emitMode = EMIT_GVCF;
        parseGQBands(gqBands, "1-60,60-99/10,99");
        header.addSample("S1");
        annotationNames.clear();
    }
    std::unique_ptr<Algo::Engine> createEngine(DriverContext*, int) override { return nullptr; }
};

class BlockEngine : public VariantCallAlgo::Engine {
public:
    BlockEngine(DriverContext* ctx, BlockAlgo* algo) : VariantCallAlgo::Engine(ctx, algo) {}
    void process(Locus, Locus) override {}
    void output(VariantContext& rec) override { rec.formatLine(lines, header->samples); }
    // Block records come through output() too, as they do while records are held back.
    bool blocksGoStraightOut() const override { return false; }
    using VariantCallAlgo::Engine::currentBlock;
    using VariantCallAlgo::Engine::firstBlock;
    std::string lines;
};

// One diploid row per position whose GQ and PL are exactly the given value (a gap of GQ + 0.3 tenths).
struct Span {
    std::vector<double> rows;
    std::vector<int> depths;
    std::string ref;
    Span(std::vector<int> gqs, int depth = 20) {
        for (int gq : gqs) {
            rows.insert(rows.end(), {0.0, -(gq + 0.3) / 10.0, -12.0});
            depths.push_back(depth++);
            ref += "ACGT"[ref.size() % 4];
        }
    }
};

struct RefBlocks : ::testing::Test {
    RefBlocks() : algo(&ctx) {
        piece = Interval{"chr1", 0, 1000};
        ctx.step.contig = "chr1";
        ctx.step.piece = &piece;
        ctx.step.stepNumber = 0;
        setStep(100, 200);
    }
    void setStep(Locus start, Locus end) {
        ctx.step.start = start;
        ctx.step.end = end;
    }
    void add(BlockEngine& e, uint32_t begin, const Span& s) {
        e.addRefConfidence(begin, begin + uint32_t(s.depths.size()), s.ref.data(), s.depths.data(), s.rows.data(), 2);
    }
    static std::string span(const GQBlock& b) {
        return std::to_string(b.start) + "-" + std::to_string(b.end) + "[" + std::to_string(b.minGQ) + "," +
               (b.maxGQ == INT_MAX ? std::string("max") : std::to_string(b.maxGQ)) + ")";
    }
    DriverContext ctx;
    Interval piece;
    BlockAlgo algo;
};

TEST_F(RefBlocks, BandsOfSingleValues) {
    struct Case {
        int gq;
        int minGQ, maxGQ;
    } cases[] = {{0, 0, 1}, {1, 1, 2}, {59, 59, 60}, {60, 60, 70}, {75, 70, 80}, {98, 90, 99}, {99, 99, INT_MAX}};
    for (const Case& c : cases) {
        BlockEngine e(&ctx, &algo);
        e.beginShard();
        add(e, 100, Span({c.gq}));
        EXPECT_EQ(e.currentBlock.minGQ, c.minGQ) << c.gq;
        EXPECT_EQ(e.currentBlock.maxGQ, c.maxGQ) << c.gq;
    }
    // A single likelihood per position, or an impossible genotype, has no finite gap: GQ 99.
    BlockEngine e(&ctx, &algo);
    e.beginShard();
    std::vector<double> rows{0.0, -INFINITY, -INFINITY};
    int dp = 3;
    e.addRefConfidence(100, 101, "A", &dp, rows.data(), 2);
    EXPECT_EQ(e.currentBlock.gq, std::vector<int>{99});
    EXPECT_EQ(e.currentBlock.minPL, (std::vector<int>{0, INT_MAX, INT_MAX}));
}

TEST_F(RefBlocks, BlockListsAndMinimumPL) {
    BlockEngine e(&ctx, &algo);
    e.beginShard();
    Span s({70, 75, 79});
    s.rows[5] = -9.0;  // second position: a smaller PL for the second alternative genotype
    add(e, 100, s);
    const GQBlock& b = e.currentBlock;
    EXPECT_EQ(span(b), "100-103[70,80)");
    EXPECT_EQ(b.gq, (std::vector<int>{70, 75, 79}));
    EXPECT_EQ(b.dp, (std::vector<int>{20, 21, 22}));
    EXPECT_EQ(std::string(b.ref.begin(), b.ref.end()), "ACG");
    EXPECT_EQ(b.minPL, (std::vector<int>{0, 70, 90}));
    EXPECT_TRUE(e.lines.empty());
}

// Edge blocks handed to the merger, and the records the step itself writes.
TEST_F(RefBlocks, StepEdgeBlocks) {
    struct Case {
        const char* what;
        Locus stepEnd;
        std::vector<std::pair<uint32_t, std::vector<int>>> calls;  // (begin, GQ per position)
        std::string leading, trailing;
        int records;
    } cases[] = {
        {"one band, step inside the region", 200, {{100, std::vector<int>(100, 30)}}, "100-100[-1,-1)",
         "100-200[30,31)", 0},
        {"one band, step ends the region", 1000, {{100, std::vector<int>(900, 30)}}, "100-1000[30,31)",
         "1000-1000[-1,-1)", 0},
        {"two band changes", 200, {{100, std::vector<int>(40, 5)}, {140, std::vector<int>(30, 50)},
                                   {170, std::vector<int>(30, 99)}},
         "100-140[5,6)", "170-200[99,max)", 1},
        {"two band changes, step ends the region", 1000,
         {{100, std::vector<int>(40, 5)}, {140, std::vector<int>(30, 50)}, {170, std::vector<int>(830, 99)}},
         "100-140[5,6)", "1000-1000[-1,-1)", 2},
        {"no positions at all", 200, {}, "200-200[-1,-1)", "200-200[-1,-1)", 0},
        {"same band after a gap is a new block", 200, {{100, std::vector<int>(10, 30)}, {120, std::vector<int>(80, 30)}},
         "100-110[30,31)", "120-200[30,31)", 0},
    };
    for (const Case& c : cases) {
        setStep(100, c.stepEnd);
        BlockEngine e(&ctx, &algo);
        e.beginShard();
        for (const auto& [begin, gqs] : c.calls) add(e, begin, Span(gqs));
        std::unique_ptr<VariantCallAlgo::Result> r = castOwned<VariantCallAlgo::Result>(e.takeResult(), "not a caller result");
        EXPECT_EQ(span(r->leadingBlock), c.leading) << c.what;
        EXPECT_EQ(span(r->trailingBlock), c.trailing) << c.what;
        EXPECT_EQ(r->leadingBlock.gq.size(), r->leadingBlock.end - r->leadingBlock.start) << c.what;
        int records = 0;
        for (char ch : e.lines) records += ch == '\n';
        EXPECT_EQ(records, c.records) << c.what << "\n" << e.lines;
    }
}

TEST_F(RefBlocks, OverlapAddsOnlyNewPositions) {
    BlockEngine e(&ctx, &algo);
    e.beginShard();
    add(e, 100, Span({30, 30, 30, 30}));
    add(e, 102, Span({5, 5, 30, 30}, 50));  // the first two positions are already covered
    add(e, 101, Span({5}));                 // nothing new
    const GQBlock& b = e.currentBlock;
    EXPECT_EQ(span(b), "100-106[30,31)");
    EXPECT_EQ(b.dp, (std::vector<int>{20, 21, 22, 23, 52, 53}));
    EXPECT_EQ(std::string(b.ref.begin(), b.ref.end()), "ACGTGT");
}

TEST_F(RefBlocks, VariantsCutBlocksAndWrittenBlocksAreRecords) {
    BlockEngine e(&ctx, &algo);
    e.beginShard();
    add(e, 100, Span(std::vector<int>(5, 30)));
    GenotypeLikelihoods g;
    g.ploidy = 2;
    g.gl = {-5.0, 0.0, -3.0};
    std::vector<GenotypeLikelihoods> gls{g};
    Allele ref{"AC", 2}, alt{"A", 1};
    std::vector<Allele> alts{alt};
    e.emitVariant(105, ref, alts, gls, nullptr, 50, nullptr, nullptr);  // held first block, then the record
    EXPECT_EQ(span(e.firstBlock), "100-105[30,31)");
    // The block after the deletion may only start at its END (107), even when asked for earlier.
    add(e, 105, Span({40, 40, 40, 40, 40}));
    EXPECT_EQ(span(e.currentBlock), "107-110[40,41)");
    add(e, 110, Span({7, 7}));
    EXPECT_EQ(e.lines,
              "chr1\t106\t.\tAC\tA\t50.00\t.\t.\tGT:GQ:PL\t0/1:30:50,0,30\n"
              "chr1\t108\t.\tG\t<NON_REF>\t.\t.\tEND=110\tGT:DP:GQ:MIN_DP:PL\t0/0:23:40:22:0,40,120\n");
    std::unique_ptr<VariantCallAlgo::Result> r = castOwned<VariantCallAlgo::Result>(e.takeResult(), "not a caller result");
    EXPECT_EQ(span(r->leadingBlock), "100-105[30,31)");
    EXPECT_EQ(span(r->trailingBlock), "110-112[7,8)");

    // A step that begins with a variant holds an empty first block at the variant.
    BlockEngine v(&ctx, &algo);
    v.beginShard();
    v.emitVariant(100, ref, alts, gls, nullptr, 50, nullptr, nullptr);
    std::unique_ptr<VariantCallAlgo::Result> rv = castOwned<VariantCallAlgo::Result>(v.takeResult(), "not a caller result");
    EXPECT_EQ(span(rv->leadingBlock), "100-100[-1,-1)");
    EXPECT_TRUE(rv->trailingBlock.empty());
}

TEST(BlockRecord, TextEqualsTheBlockRecordsLine) {
    // The direct text of a block record against the record built from the block, over the shapes
    // a block can take: ploidy 1-3, no depths or PLs, a PL of INT_MAX, lower-case and N bases, a
    // nameless contig, no sample columns and a second sample column.
    struct Case {
        std::vector<int32_t> minPL, dp;
        std::vector<char> ref;
        const char* contig;
        std::vector<std::string> samples;
    };
    const std::vector<Case> cases = {
        {{0, 30, 450}, {7, 3, 9, 3, 12}, {'a', 'C'}, "chr1", {"S1"}},
        {{0, 99, 100}, {5}, {'G'}, "chr2", {"S1"}},
        {{12, 0, 140}, {8, 2, 2, 30, 1, 6}, {'N'}, "chr1", {"S1", "S2"}},
        {{0, INT_MAX}, {0, 0}, {'t'}, "chrX", {"S1"}},
        {{0, 5, 9, 200}, {1, 2, 3, 4}, {'R'}, "", {"S1"}},
        {{0}, {4, 4}, {'A'}, "chr1", {"S1"}},
        {{}, {}, {}, "chr1", {"S1"}},
        {{0, 3, 50}, {}, {'C'}, "chr1", {"S1"}},
        {{0, 3, 50}, {6, 1}, {'C'}, "chr1", {}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        GQBlock a;
        a.start = 999 + uint32_t(i);
        a.end = a.start + uint32_t(std::max<size_t>(c.dp.size(), 1));
        a.minPL = c.minPL;
        a.dp = c.dp;
        a.gq.assign(c.dp.size(), 20);
        a.ref = c.ref;
        GQBlock b = a;
        std::string direct, built;
        formatBlockRecord(direct, a, c.contig, c.samples);
        VariantContext rec(b, c.contig, c.samples.empty() ? "samples" : c.samples[0].c_str());
        rec.formatLine(built, c.samples);
        EXPECT_EQ(direct, built) << "case " << i;
    }
}

}  // namespace

}  // namespace korva::vcall
