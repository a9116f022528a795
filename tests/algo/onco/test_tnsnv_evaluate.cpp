// Tests of the TNsnv locus evaluation's arithmetic: the median and MAD of read offsets, and the worked examples of the pileup and contaminant LODs.
#include <gtest/gtest.h>

#include <vector>

#include "algo/onco/tnsnv.h"
#include "algo/onco/tnsnv_models.h"

namespace korva::onco {

TEST(TNsnvEvaluate, MedianAndMadOfOffsets) {
    const struct {
        std::vector<int> offsets;
        double median, mad;
    } cases[] = {
        {{}, -1, -1},                 // no alternative read
        {{7}, 7, 0},                  // one read
        {{40, 3, 12, 10}, 11, 4.5},   // even count: means of the two middle values
        {{2, 3, 3, 4, 40}, 3, 1},     // clustered near the read start, one outlier
        {{0, 0, 0}, 0, 0},            // every alternative at the first base
    };
    for (const auto& c : cases) {
        std::vector<int> v = c.offsets;
        const auto [median, mad] = medianAndMad(v);
        EXPECT_DOUBLE_EQ(median, c.median) << ::testing::PrintToString(c.offsets);
        EXPECT_DOUBLE_EQ(mad, c.mad) << ::testing::PrintToString(c.offsets);
    }
}

// Reference A (0), alternative C (1), every base Q30 (e = 0.001), as the evaluation's comments work them out.
TEST(TNsnvEvaluate, WorkedExamplesOfTheLods) {
    tnsnv::QualTables t;
    t.fill(5);
    auto pileupLod = [&](int alt, int ref) {
        const double f = double(alt) / double(alt + ref);
        return alt * t.baseLod(0, 1, 1, 30, f) + ref * t.baseLod(0, 1, 0, 30, f);
    };
    EXPECT_NEAR(t.baseLod(0, 1, 1, 30, 0.1), 2.478, 5e-4);
    EXPECT_NEAR(t.baseLod(0, 1, 0, 30, 0.1), -0.0457, 5e-5);
    EXPECT_NEAR(pileupLod(3, 27), 6.20, 5e-3);  // just short of min_tumor_lod 6.3
    EXPECT_NEAR(pileupLod(6, 54), 12.40, 5e-3);

    // Contaminant LOD at somaticFraction 0.02 over 60 elements: one C kept, the other 59 seen as A.
    const tnsnv::VarAlleleDiploidModelWithCache model(0.02, 0.0);
    double gl[tnsnv::kGenotypes] = {};
    model.addObservation(0, 1, 30, gl);
    const int het = tnsnv::genotypeIndex[0][1], homR = tnsnv::genotypeIndex[0][0];
    EXPECT_NEAR(gl[het] - gl[homR], 1.785, 5e-4);
    for (int i = 0; i < 59; ++i) model.addObservation(0, 0, 30, gl);
    EXPECT_NEAR(gl[het] - gl[homR], 1.27, 5e-3);
    EXPECT_GT(pileupLod(6, 54), gl[het] - gl[homR] + 6.3);  // not possible_contamination
}

}  // namespace korva::onco
