// Unit tests of the line that explains a refused tumour/normal sample choice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/common/tnsamples.h"

namespace korva {

namespace {

// Checks the one-line text that sampleChoiceFault builds from the read groups and the two chosen
// sample names. group makes the read groups, three fixture vectors combine them, and a table pairs
// each choice with its full expected line. The rows cover a name not given, unknown names, one
// name used twice and a sample left unchosen. A valid choice yields only the list of samples.
ReadGroup group(const char* id, const char* sm) {
    ReadGroup rg;
    rg.id = id;
    rg.sample = sm;
    return rg;
}

TEST(SampleChoiceFault, SaysWhatIsWrongAndWhatTheInputsHold) {
    // Two groups share TUMOR, yet the expected lines list it once.
    const std::vector<ReadGroup> pair = {group("t1", "TUMOR"), group("t2", "TUMOR"), group("n1", "NORMAL")};
    const std::vector<ReadGroup> three = {group("t1", "TUMOR"), group("n1", "NORMAL"), group("o1", "OTHER")};
    // A group with a null sample still counts as a sample and is reported through its read group
    // id.
    const std::vector<ReadGroup> unnamed = {group("t1", "TUMOR"), group("n1", "NORMAL"), group("x1", nullptr)};
    struct Case {
        // Points at one of the vectors above, so they have to outlive the table.
        const std::vector<ReadGroup>* groups;
        const char *tumour, *normal, *line;
    } cases[] = {
        {&pair, "", "NORMAL",
         "--tumor_sample is not given (it chooses the tumour sample, --normal_sample the normal); the inputs hold "
         "samples TUMOR, NORMAL"},
        {&pair, "FOO", "NORMAL", "--tumor_sample FOO names no sample of the inputs; the inputs hold samples TUMOR, NORMAL"},
        {&pair, "FOO", "BAR",
         "--tumor_sample FOO and --normal_sample BAR name no sample of the inputs; the inputs hold samples TUMOR, NORMAL"},
        {&pair, "TUMOR", "TUMOR", "--tumor_sample and --normal_sample both name TUMOR; the inputs hold samples TUMOR, NORMAL"},
        {&pair, "TUMOR", "",
         "sample NORMAL is chosen by neither --tumor_sample TUMOR nor --normal_sample (not given); the inputs hold "
         "samples TUMOR, NORMAL"},
        {&three, "TUMOR", "NORMAL",
         "sample OTHER is chosen by neither --tumor_sample TUMOR nor --normal_sample NORMAL; the inputs hold samples "
         "TUMOR, NORMAL, OTHER"},
        {&unnamed, "TUMOR", "NORMAL",
         "sample (read group x1 without SM) is chosen by neither --tumor_sample TUMOR nor --normal_sample NORMAL; the "
         "inputs hold samples TUMOR, NORMAL, (read group x1 without SM)"},
        {&pair, "TUMOR", "NORMAL", "the inputs hold samples TUMOR, NORMAL"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sampleChoiceFault(*c.groups, c.tumour, c.normal), c.line) << c.tumour << "/" << c.normal;
    // With no read groups both names are unknown, and the list becomes "no sample".
    EXPECT_EQ(sampleChoiceFault({}, "T", "N"), "--tumor_sample T and --normal_sample N name no sample of the inputs; "
                                               "the inputs hold no sample");
}

}  // namespace

}  // namespace korva
