// Tests of the shard scheduler: cutting, queue choice and stealing, merge order and back-pressure.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver.h"
#include "driver/sharder.h"

namespace korva {

namespace {

Step record(const char* contig, Locus start, Locus end, int piece) {
    Step s;
    s.contig = contig;
    s.start = start;
    s.end = end;
    s.pieceIndex = piece;
    return s;
}

DriverOptions options(int threads) {
    DriverOptions o;
    o.threadCount = threads;
    o.shardGroupRefLen = 1;
    return o;
}

std::string show(const Step& s) {
    return std::string(s.contig) + ":" + std::to_string(s.start) + "-" + std::to_string(s.end) + "#" +
           std::to_string(s.stepNumber) + "p" + std::to_string(s.pieceIndex);
}

// Every step handed to walker q, in order.
std::vector<std::string> drain(Sharder& sh, int q, std::vector<Step>* steps = nullptr) {
    std::vector<std::string> got;
    Step s;
    while (sh.next(s, q)) {
        got.push_back(show(s));
        if (steps) steps->push_back(s);
    }
    return got;
}

// Files the steps (one null result each) in the given order, then merges everything.
std::vector<std::string> fileAndMerge(Sharder& sh, const std::vector<Step>& steps) {
    for (const Step& s : steps) sh.fileStep(s, Sharder::Results(1), 0, 0);
    std::vector<std::string> merged;
    Sharder::Finished batch;
    while (sh.takeMergeable(batch))
        for (auto& [s, r] : batch) {
            merged.push_back(show(s));
            sh.releaseMerged(0);
        }
    return merged;
}

TEST(DriverSharder, CutsRecordsIntoSteps) {
    DriverOptions o = options(1);
    std::vector<Step> steps;
    Sharder sh({record("chr1", 0, 2500000, 0), record("chr2", 10, 20, 1)}, o);
    EXPECT_EQ(sh.basesTotal(), 2500010u);
    EXPECT_EQ(drain(sh, 0, &steps), (std::vector<std::string>{"chr1:0-1000000#0p0", "chr1:1000000-2000000#1p0",
                                                               "chr1:2000000-2500000#2p0", "chr2:10-20#3p1"}));
    std::reverse(steps.begin(), steps.end());
    EXPECT_EQ(fileAndMerge(sh, steps).size(), 4u);
}

TEST(DriverSharder, UnmappedStepIsCutFirstAndMergedLast) {
    DriverOptions o = options(1);
    std::vector<Step> steps;
    Sharder sh({record("chr1", 0, 1500000, 0), record("chr2", 0, 100, 1), record("NO_COOR", 0, 0, 2)}, o);
    EXPECT_EQ(drain(sh, 0, &steps), (std::vector<std::string>{"NO_COOR:0-0#0p2", "chr1:0-1000000#1p0",
                                                               "chr1:1000000-1500000#2p0", "chr2:0-100#3p1"}));
    EXPECT_EQ(fileAndMerge(sh, steps), (std::vector<std::string>{"chr1:0-1000000#1p0", "chr1:1000000-1500000#2p0",
                                                                  "chr2:0-100#3p1", "NO_COOR:0-0#0p2"}));
}

TEST(DriverSharder, EdgeRecordSets) {
    DriverOptions o = options(2);
    {
        Sharder only({record("NO_COOR", 0, 0, 0)}, o);
        std::vector<Step> steps;
        EXPECT_EQ(drain(only, 1, &steps), std::vector<std::string>{"NO_COOR:0-0#0p0"});
        EXPECT_EQ(fileAndMerge(only, steps), std::vector<std::string>{"NO_COOR:0-0#0p0"});
    }
    {
        Sharder none({}, o);
        EXPECT_TRUE(drain(none, 0).empty());
        Sharder::Finished batch;
        EXPECT_FALSE(none.takeMergeable(batch));
    }
    {
        // A record that is empty or inverted still gives one step that ends at or before its start.
        Sharder inverted({record("chr3", 400, 300, 0)}, o);
        EXPECT_EQ(drain(inverted, 0), std::vector<std::string>{"chr3:400-300#0p0"});
        EXPECT_EQ(inverted.basesTotal(), 0u);
    }
    {
        // Steps near the top of the 32-bit range do not wrap.
        DriverOptions big = options(1);
        big.stepLength = 0xF0000000u;
        Sharder high({record("chrX", 0x20000000u, 0xFFFFFFFEu, 0)}, big);
        EXPECT_EQ(drain(high, 0), std::vector<std::string>{"chrX:536870912-4294967294#0p0"});
    }
}

// Several records of one piece (shard regions in a later piece) keep their own merge positions.
TEST(DriverSharder, SeveralRecordsOfOnePieceFinish) {
    DriverOptions o = options(3);
    std::vector<Step> steps;
    Sharder sh({record("chr1", 0, 50, 0), record("chr2", 0, 100, 1), record("chr2", 200, 300, 1),
                record("NO_COOR", 0, 0, 3)},
               o);
    drain(sh, 0, &steps);
    std::vector<Step> order = {steps[3], steps[2], steps[0], steps[1]};
    EXPECT_EQ(fileAndMerge(sh, order), (std::vector<std::string>{"chr1:0-50#1p0", "chr2:0-100#2p1",
                                                                  "chr2:200-300#3p1", "NO_COOR:0-0#0p3"}));
}

TEST(DriverSharder, StealingPolicies) {
    struct Case {
        int inter, intra;
        std::vector<std::string> stolen;  // what walker 1 gets after walker 0 took one group
    } cases[] = {
        {2, 0, {"c:1-2#1p0", "c:2-3#2p0", "c:3-4#3p0"}},
        {0, 1, {"c:3-4#3p0", "c:2-3#2p0", "c:1-2#1p0"}},
        {1, 1, {"c:3-4#3p0", "c:2-3#2p0", "c:1-2#1p0"}},
    };
    for (auto& c : cases) {
        DriverOptions o = options(2);
        o.stepLength = 1;
        o.shardGroupRefLen = 1000;  // one group holds the whole contig
        o.interStealPolicy = c.inter;
        o.intraStealPolicy = c.intra;
        Sharder sh({record("c", 0, 4, 0)}, o);
        Step s;
        ASSERT_TRUE(sh.next(s, 0));
        EXPECT_EQ(show(s), "c:0-1#0p0");
        EXPECT_EQ(drain(sh, 1), c.stolen);
    }
    // Random picks are repeatable: the generator has a fixed seed.
    auto randomRun = [] {
        DriverOptions o = options(2);
        o.stepLength = 1;
        o.shardGroupRefLen = 1000;
        o.intraStealPolicy = 2;
        Sharder sh({record("c", 0, 50, 0)}, o);
        Step s;
        sh.next(s, 0);
        return drain(sh, 1);
    };
    std::vector<std::string> a = randomRun();
    EXPECT_EQ(a.size(), 49u);
    EXPECT_EQ(a, randomRun());
    std::vector<std::string> sorted = a;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_NE(a, sorted);
}

TEST(DriverSharder, BackPressureHoldsWalkerAheadOfTheWatermark) {
    DriverOptions o = options(2);
    o.stepLength = 1;
    o.schedulerCapacity = 1;
    Sharder one({record("c", 0, 4, 0)}, o);
    Step first, second, third;
    ASSERT_TRUE(one.next(first, 0));
    ASSERT_TRUE(one.next(second, 1));
    ASSERT_TRUE(one.next(third, 1));
    std::atomic<bool> released{false};
    std::thread ahead([&] {
        one.fileStep(second, Sharder::Results(1), 0, 0);  // one step awaits merging: not held
        one.fileStep(third, Sharder::Results(1), 0, 0);   // two await merging, the watermark step still runs: held
        released = true;
    });
    // Wait (without a fixed sleep, which a loaded machine can outlast) until both steps are filed.
    for (int i = 0; i < 20000 && one.awaitingMerge() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(one.awaitingMerge(), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(released.load());
    one.fileStep(first, Sharder::Results(1), 0, 0);  // the watermark step: never held
    Sharder::Finished batch;
    ASSERT_TRUE(one.takeMergeable(batch));
    EXPECT_EQ(batch.size(), 3u);
    for (size_t i = 0; i < batch.size(); ++i) one.releaseMerged(0);  // count falls to 0: walkers wake
    ahead.join();
    EXPECT_TRUE(released.load());
}

}  // namespace

}  // namespace korva
