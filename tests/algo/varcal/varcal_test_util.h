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

namespace varcaltest {

inline std::string fixture(const std::string& name) {
    const char* dir = getenv("FIXTURE_DIR");
    return std::string(dir ? dir : "build/fixtures") + "/" + name;
}

inline std::string readFile(const std::string& p) {
    std::string s;
    FILE* f = fopen(p.c_str(), "rb");
    if (!f) return s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

inline void writeFile(const std::string& p, const std::string& content) {
    FILE* f = fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
}

class VarCalTest : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/korva_varcal.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        reference_ = std::make_unique<FastaReference>(fixture("ref.fa").c_str());
        context_.reference = reference_.get();
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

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

    std::string dir_;
    std::unique_ptr<FastaReference> reference_;
    DriverContext context_;
};

}  // namespace varcaltest
