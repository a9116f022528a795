// Tests of the paths a run registers for removal when it ends early: what is still registered goes, across blocks of slots.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "base/runstatus.h"
#include "support/scratch.h"

namespace korva {

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

TEST(CleanupRegistry, RemovesWhatIsStillRegisteredAcrossBlocks) {
    scratch::ScratchDir dir("korva-cleanup");
    ASSERT_FALSE(dir.path().empty());
    auto at = [&](const std::string& name) { return dir.path() + "/" + name; };
    // More paths than two blocks of slots hold, one of them twice, and a folder with a file in it.
    const int files = 2500;
    for (int k = 0; k < files; ++k) {
        scratch::writeFile(at("f" + std::to_string(k)), "x");
        registerCleanup(at("f" + std::to_string(k)));
    }
    registerCleanup(at("f0"));
    ASSERT_EQ(mkdir(at("d").c_str(), 0700), 0);
    scratch::writeFile(at("d/inside"), "x");
    registerCleanup(at("d"), true);
    // Every third one is taken back (f0 once of its two), then new paths take the slots freed, half of them taken
    // back again.
    for (int k = 0; k < files; k += 3) unregisterCleanup(at("f" + std::to_string(k)));
    for (int k = 0; k < 100; ++k) {
        scratch::writeFile(at("g" + std::to_string(k)), "x");
        registerCleanup(at("g" + std::to_string(k)));
    }
    for (int k = 50; k < 100; ++k) unregisterCleanup(at("g" + std::to_string(k)));
    unregisterCleanup(at("never registered"));
    removeRegistered();
    for (int k = 0; k < files; ++k)
        ASSERT_EQ(exists(at("f" + std::to_string(k))), k % 3 == 0 && k != 0) << k;
    for (int k = 0; k < 100; ++k) ASSERT_EQ(exists(at("g" + std::to_string(k))), k >= 50) << k;
    EXPECT_FALSE(exists(at("d")));
    // What was removed is forgotten: taking it back does nothing, and a path registered since goes alone.
    unregisterCleanup(at("f1"));
    scratch::writeFile(at("f1"), "x");
    scratch::writeFile(at("h"), "x");
    registerCleanup(at("h"));
    removeRegistered();
    EXPECT_FALSE(exists(at("h")));
    EXPECT_TRUE(exists(at("f1")));
    EXPECT_TRUE(exists(at("f3")));
}

}  // namespace

}  // namespace korva
