// Tests of the algo registry and the base algo contract (run-mode check, engine range, temporary names).
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "driver/algo.h"

#include <sys/stat.h>

#include "base/outputfiles.h"

namespace korva {

namespace {

class RegistryTestAlgo : public Algo {
public:
    static int constructed;
    RegistryTestAlgo(DriverContext* ctx, int argc, char** argv)
        : Algo(ctx, argv[0], MODE_TRAVERSAL | MODE_SHARDED) {
        if (argc > 1 && std::string(argv[1]) == "--bad") throw std::invalid_argument(name_ + ": unknown option");
        helpMode();
        ++constructed;
    }
    void merge(const Step&, std::unique_ptr<Algo::Result>) override {}
    std::unique_ptr<Algo::Engine> createEngine(DriverContext*, int) override { return nullptr; }
};
int RegistryTestAlgo::constructed = 0;

TemplateAlgoBuilder<RegistryTestAlgo> listed("ZzRegistryTest");
TemplateAlgoBuilder<RegistryTestAlgo> hidden("ZzRegistryHidden", "__INTERNAL__");

std::unique_ptr<Algo> create(int mode, std::vector<std::string> args) {
    static DriverContext ctx;
    ctx.runMode = mode;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return createAlgo(&ctx, int(args.size()), argv.data());
}

TEST(DriverAlgoRegistry, ListingAndLookup) {
    auto names = listAlgoNames();
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_NE(std::find(names.begin(), names.end(), "ZzRegistryTest"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "ZzRegistryHidden"), names.end());

    testing::internal::CaptureStderr();
    EXPECT_EQ(create(RUN_TRAVERSAL, {"zzregistrytest"}), nullptr);  // exact, byte-wise lookup
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown algo zzregistrytest\n");

    std::unique_ptr<Algo> a = create(RUN_SHARDED, {"ZzRegistryHidden"});  // hidden names still run
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->name(), "ZzRegistryHidden");
    a.reset();
    EXPECT_THROW(create(RUN_TRAVERSAL, {"ZzRegistryTest", "--bad"}), std::invalid_argument);
}

TEST(DriverAlgoRegistry, RunModeCheck) {
    struct Case {
        int mode;
        const char* error;  // null: accepted
    } cases[] = {
        {RUN_TRAVERSAL, nullptr},
        {RUN_SHARDED, nullptr},
        {RUN_NON_TRAVERSAL, "Algo ZzRegistryTest does not support non-traversal mode"},
        {RUN_HELP, nullptr},  // the constructor set the help bit
        {5, "Algo ZzRegistryTest unknown mode 5"},
        {-1, "Algo ZzRegistryTest unknown mode -1"},
    };
    for (auto& c : cases) {
        try {
            create(c.mode, {"ZzRegistryTest"}).reset();
            EXPECT_EQ(c.error, nullptr) << c.mode;
        } catch (const std::runtime_error& e) {
            ASSERT_NE(c.error, nullptr) << c.mode;
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    EXPECT_STREQ(runModeName(RUN_SHARDED), "sharded traversal");
}

class RangeEngine : public Algo::Engine {
public:
    using Algo::Engine::Engine;
    void process(Locus, Locus) override {}
    std::unique_ptr<Algo::Result> takeResult() override { return std::make_unique<Algo::Result>(); }
};

TEST(DriverAlgoEngine, BeginShardAndTempName) {
    DriverContext ctx;
    ctx.step.start = 1000;
    ctx.step.end = 2500;
    ctx.step.stepNumber = 12;
    RangeEngine e(&ctx, nullptr);
    EXPECT_EQ(e.start, 0u);
    e.beginShard();
    EXPECT_EQ(e.start, 1000u);
    EXPECT_EQ(e.end, 2500u);
    // Step files go in a private folder beside the output, made at first use.
    std::string name = e.shardTempName("out.vcf");
    EXPECT_EQ(name.rfind("./.out.vcf.steps-", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 11), "/out.vcf_12");
    std::string folder = name.substr(0, name.size() - 11);
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ctx.step.stepNumber = 13;
    EXPECT_EQ(e.shardTempName("out.vcf"), folder + "/out.vcf_13");
    removeStepFolders();
    EXPECT_NE(stat(folder.c_str(), &st), 0);
    std::unique_ptr<Algo::Result> r = e.takeResult();
    EXPECT_EQ(r->memoryBytes(), 1024);
}

}  // namespace

}  // namespace korva
