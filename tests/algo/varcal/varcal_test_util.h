// Test helpers of the recalibration tests: fixture paths, a scratch folder, and a VarCal built from an option list.
#pragma once

#include <gtest/gtest.h>
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "algo/varcal/varcal.h"
#include "readdata/fasta.h"
#include "readdata/vcfwriter.h"
#include "support/scratch.h"

namespace korva::varcal {

namespace varcaltest {

inline std::string fixture(const std::string& name) {
    const char* dir = getenv("FIXTURE_DIR");
    return std::string(dir ? dir : "build/fixtures") + "/" + name;
}

using scratch::readFile;
using scratch::writeFile;

class VarCalTest : public scratch::ScratchTest {
protected:
    VarCalTest() : ScratchTest("korva_varcal") {}
    void SetUp() override {
        ScratchTest::SetUp();
        reference_ = std::make_unique<FastaReference>(fixture("ref.fa").c_str());
        context_.reference = reference_.get();
    }

    // A VarCal over the small call set with the given extra options (before the output).
    std::unique_ptr<VarCal> make(std::vector<std::string> extra, bool init = false) {
        std::vector<std::string> args = {"VarCal", "--vcf", fixture("varcal_small.vcf.gz"), "--resource",
                                         fixture("varcal_small_truth.vcf.gz"), "--resource_param",
                                         "truth,known=false,training=true,truth=true,prior=15.0",
                                         "--tranches_file", path("out.tranches")};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(path("out.recal.vcf.gz"));
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        optind = 1;
        auto v = std::make_unique<VarCal>(&context_, int(args.size()), argv.data());
        if (init) v->init();
        return v;
    }

    std::unique_ptr<FastaReference> reference_;
    DriverContext context_;
};

}  // namespace varcaltest

}  // namespace korva::varcal
