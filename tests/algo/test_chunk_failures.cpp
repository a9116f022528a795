// Runs whose pair-HMM chunk fails on a task thread: the callers end them with the chunk's text, exit 255 and no output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "algo/onco/tnhaplotyper.h"
#include "base/cpu.h"
#include "driver/driver.h"
#include "support/scratch.h"

namespace korva {

using namespace korva::onco;

namespace {

std::string fixture(const std::string& name) {
    const char* dir = getenv("FIXTURE_DIR");
    return std::string(dir ? dir : "fixtures") + "/" + name;
}

// Runs the driver in this process and exits with its status.
[[noreturn]] void runDriver(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    exit(driverMain(int(args.size()), argv.data()));
}

// The vector engine named in "phmm" on a processor without AVX: the engine is made in the first
// task of each thread and refuses to run there.
void forceEngineWithoutAvx() {
    static CpuFeatures sseOnly;
    sseOnly.maxLeaf = 7;
    sseOnly.sse41 = true;
    setCpuFeaturesForTesting(&sseOnly);
    setenv("phmm", "fhravx", 1);
}

void failEveryTnChunk() { TNhaplotyper::Engine::failChunkForTest = true; }

// Names the runs' output folder to a death test's child. A "threadsafe" child is a new process that runs the test
// again from its start: it takes the folder its parent made from this variable, so both name the same outputs and
// the parent sees what the child left there.
constexpr const char* kOutDirVar = "KORVA_CHUNK_FAILURE_DIR";

// The runs' output folder: a new one in the test's own process, removed with what it holds at the test's end (and
// its name handed down to the children); in a death test's child, the parent's.
class OutputFolder {
public:
    OutputFolder() {
        if (!GTEST_FLAG_GET(internal_run_death_test).empty()) {
            const char* d = getenv(kOutDirVar);
            dir_ = d ? d : "";
            return;
        }
        folder_ = std::make_unique<scratch::ScratchDir>("chunk_failure");
        dir_ = folder_->path();
        if (!dir_.empty()) setenv(kOutDirVar, dir_.c_str(), 1);
    }
    ~OutputFolder() {
        if (folder_) unsetenv(kOutDirVar);
    }
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;

    const std::string& path() const { return dir_; }

private:
    std::unique_ptr<scratch::ScratchDir> folder_;
    std::string dir_;
};

TEST(ChunkFailureDeathTest, EndsTheRunWithTheTextAndStatus255) {
    // The runs need the simulated and the tumour/normal samples; without them there is nothing to run.
    for (const char* name : {"sim/ref.fa", "sim/sim.bam", "onco/ref.fa", "onco/tumor.bam", "onco/normal.bam"})
        if (access(fixture(name).c_str(), R_OK) != 0) GTEST_SKIP() << "fixture " << fixture(name) << " is absent";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const OutputFolder folder;
    ASSERT_FALSE(folder.path().empty()) << "no scratch folder under " << scratch::tempRoot();
    struct Case {
        const char* algo;
        std::vector<std::string> args;  // after the output name's place
        void (*inject)();
        const char* text;
    } cases[] = {
        {"Haplotyper",
         {"-r", fixture("sim/ref.fa"), "-i", fixture("sim/sim.bam"), "--interval", "chr1:1-20000", "--algo",
          "Haplotyper", "--phmm_chunk_size", "200"},
         forceEngineWithoutAvx, "AVX instructions are not supported"},
        {"TNhaplotyper",
         {"-r", fixture("onco/ref.fa"), "-i", fixture("onco/tumor.bam"), "-i", fixture("onco/normal.bam"), "--interval",
          "chr1:1-30000", "--algo", "TNhaplotyper", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL",
          "--phmm_chunk_size", "64"},
         failEveryTnChunk, "pair-HMM chunk failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.algo);
        const std::string out = folder.path() + "/" + c.algo + ".vcf.gz";
        std::vector<std::string> args = {"driver", "-t", "4"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(out);
        EXPECT_EXIT(
            {
                c.inject();
                runDriver(args);
            },
            testing::ExitedWithCode(255), c.text);
        EXPECT_NE(access(out.c_str(), F_OK), 0);
        EXPECT_NE(access((out + ".tbi").c_str(), F_OK), 0);
    }
}

}  // namespace

}  // namespace korva
