// Tests of the algo registry and the base algo contract (run-mode check, typed merge, engine range, temporary names).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "driver/algo.h"

#include <sys/stat.h>
#include <unistd.h>

#include "output/outputfiles.h"

namespace korva {

namespace {

// A minimal algo for the registry tests: it accepts the traversal and sharded modes, and its
// engine is null because these tests only construct it and never process a step.
class RegistryTestAlgo : public TypedAlgo<RegistryTestAlgo> {
public:
    static int constructed;
    RegistryTestAlgo(DriverContext* ctx, int argc, char** argv)
        : TypedAlgo(ctx, argv[0], MODE_TRAVERSAL | MODE_SHARDED) {
        // Thrown from the constructor, so the test can see that a bad option leaves createAlgo as
        // an exception, whereas an unknown name gives a null pointer. The name comes from argv[0],
        // which create() fills with the name looked up.
        if (argc > 1 && std::string(argv[1]) == "--bad") throw std::invalid_argument(name_ + ": unknown option");
        // Without this call the RUN_HELP row of RunModeCheck would not be accepted, since the mask
        // given to the base names only two modes.
        helpMode();
        ++constructed;
    }
    void mergeResult(const Step&, std::unique_ptr<Result>) {}
    std::unique_ptr<Algo::Engine> createEngine(DriverContext*, int) override { return nullptr; }
};
int RegistryTestAlgo::constructed = 0;

// These objects register their names while statics are initialized, before any test runs. The
// second argument of the next one keeps its name out of listAlgoNames() but not out of
// createAlgo().
TemplateAlgoBuilder<RegistryTestAlgo> listed("ZzRegistryTest");
TemplateAlgoBuilder<RegistryTestAlgo> hidden("ZzRegistryHidden", "__INTERNAL__");

std::unique_ptr<Algo> create(int mode, std::vector<std::string> args) {
    // Static, so the context outlives each algo returned, which was built with a pointer to it.
    // Every call overwrites the mode left by the one before.
    static DriverContext ctx;
    ctx.runMode = mode;
    std::vector<char*> argv;
    // The pointers lead into args, which lives only until this function returns. The closing null
    // follows the argv convention and is not counted in argc.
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
        // Each row fails in both directions: a mode accepted against expectation trips the check
        // after create(), and an unexpected refusal trips the ASSERT_NE in the handler before the
        // null text could be compared.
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

// An algo with a result of its own, and one that extends it with a wider result: each merge
// records what reached which mergeResult.
class CountingAlgo : public TypedAlgo<CountingAlgo> {
public:
    // Hides Algo::Result inside this class, so the mergeResult below takes this type and merge()
    // has to turn the general result into it first.
    struct Result : Algo::Result {
        int count = 0;
    };
    // The null context is enough here because the merge tests never create an engine or check a
    // run mode.
    explicit CountingAlgo(const std::string& name) : TypedAlgo(nullptr, name) {}
    void mergeResult(const Step&, std::unique_ptr<Result> result) { total += result->count; }
    std::unique_ptr<Algo::Engine> createEngine(DriverContext*, int) override { return nullptr; }
    int total = 0;
};

// The second template argument makes CountingAlgo the base, so the name given to TypedAlgo travels
// on to CountingAlgo's constructor, and the result must extend that class's result in the same
// way.
class WiderAlgo : public TypedAlgo<WiderAlgo, CountingAlgo> {
public:
    struct Result : CountingAlgo::Result {
        int extra = 0;
    };
    WiderAlgo() : TypedAlgo("Wider") {}
    void mergeResult(const Step& step, std::unique_ptr<Result> result) {
        // Read before the move below, which leaves result null. With count 2 and extra 5, extras
        // grows by 5 here and total by 2 in the base.
        extras += result->extra;
        CountingAlgo::mergeResult(step, std::move(result));
    }
    int extras = 0;
};

TEST(DriverAlgoMerge, EachAlgoGetsItsOwnResultTypeAndAnyOtherIsItsFault) {
    Step step;
    CountingAlgo counting("Counting");
    auto own = std::make_unique<CountingAlgo::Result>();
    own->count = 3;
    counting.merge(step, std::move(own));
    EXPECT_EQ(counting.total, 3);

    WiderAlgo wider;
    auto wide = std::make_unique<WiderAlgo::Result>();
    wide->count = 2;
    wide->extra = 5;
    // Merging through the plain Algo interface shows that the call still reaches WiderAlgo's typed
    // mergeResult when the caller knows only the base type.
    Algo& asAlgo = wider;
    asAlgo.merge(step, std::move(wide));
    EXPECT_EQ(wider.total, 2);  // the base's part of the result went on to the base
    EXPECT_EQ(wider.extras, 5);

    // A result of another type (the base's own is not enough for the wider algo), or none, is
    // never dropped in silence.
    struct Case {
        Algo* algo;
        // A factory rather than a ready result, because merge() takes ownership of a move-only
        // pointer and the rows of an initializer list are copied.
        std::function<std::unique_ptr<Algo::Result>()> make;
        const char* error;
    } cases[] = {
        {&counting, [] { return std::make_unique<Algo::Result>(); }, "Counting: unexpected step result"},
        {&counting, [] { return nullptr; }, "Counting: unexpected step result"},
        {&wider, [] { return std::make_unique<CountingAlgo::Result>(); }, "Wider: unexpected step result"},
        {&wider, [] { return std::make_unique<Algo::Result>(); }, "Wider: unexpected step result"},
    };
    for (auto& c : cases) {
        try {
            c.algo->merge(step, c.make());
            ADD_FAILURE() << "accepted by " << c.algo->name();
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    // Both totals still hold the values from the accepted merges, so a refused result was not
    // partly added before the throw.
    EXPECT_EQ(counting.total, 3);
    EXPECT_EQ(wider.total, 2);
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
    // The step already starts at 1000, yet the engine shows 0: the range is taken from the context
    // by beginShard(), not by the constructor.
    EXPECT_EQ(e.start, 0u);
    e.beginShard();
    EXPECT_EQ(e.start, 1000u);
    EXPECT_EQ(e.end, 2500u);
    // Step files go in a private folder beside the output, made at first use.
    std::string name = e.shardTempName("out.vcf");
    // An output name without a folder gives a step folder under "./", with the process id in its
    // name.
    EXPECT_EQ(name.rfind("./.steps-" + std::to_string(getpid()) + "-", 0), 0u) << name;
    // The last 11 characters are the slash, the 7 of "out.vcf" and the 3 of "_12", the step
    // number. What precedes them is the folder.
    EXPECT_EQ(name.substr(name.size() - 11), "/out.vcf_12");
    std::string folder = name.substr(0, name.size() - 11);
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ctx.step.stepNumber = 13;
    // The step number is read from the context at each call, while the folder made for the first
    // name is used again.
    EXPECT_EQ(e.shardTempName("out.vcf"), folder + "/out.vcf_13");
    removeStepFolders();
    EXPECT_NE(stat(folder.c_str(), &st), 0);
    std::unique_ptr<Algo::Result> r = e.takeResult();
    EXPECT_EQ(r->memoryBytes(), 1024);
}

}  // namespace

}  // namespace korva
