// Tests of pending outputs: written under a temporary name, the final name only replaced on commit.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "driver/outputfiles.h"

namespace {

// A file that cannot be opened reads as an empty string, so the tests compare against text that is
// never empty.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// lstat looks at the entry itself, so even a link to nothing counts as existing.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Gives each test its own folder with an earlier report already at path_, so a test can tell
// whether that file was replaced or left alone.
class DriverOutputFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp puts the chosen name over the X characters in place.
        char name[] = "/tmp/korva-outputfiles-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
        path_ = dir_ + "/report.txt";
        std::ofstream(path_) << "an earlier report\n";
    }
    void TearDown() override {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_, path_;
};

TEST_F(DriverOutputFiles, OpenedPendingOutputReplacesTheFileOnlyOnCommit) {
    std::string pending;
    FILE* f = openPendingOutput(path_, pending);
    ASSERT_NE(f, nullptr);
    EXPECT_NE(pending, path_);
    // The pending file sits in the output's own folder, hence normally on the same filesystem,
    // where a rename can replace the target in one step.
    EXPECT_EQ(pending.rfind(dir_ + "/.tmp-", 0), 0u) << pending;
    fputs("the new report\n", f);
    // Closing flushes the buffered text, so it must come before the commit.
    ASSERT_EQ(fclose(f), 0);
    EXPECT_EQ(slurp(path_), "an earlier report\n");
    commitOutput(pending, path_);
    EXPECT_EQ(slurp(path_), "the new report\n");
    EXPECT_FALSE(exists(pending));
}

TEST_F(DriverOutputFiles, DiscardedPendingOutputLeavesTheFileAlone) {
    std::string pending;
    FILE* f = openPendingOutput(path_, pending);
    ASSERT_NE(f, nullptr);
    fputs("half a report", f);
    fclose(f);
    discardOutput(pending);
    EXPECT_FALSE(exists(pending));
    EXPECT_EQ(slurp(path_), "an earlier report\n");
}

TEST_F(DriverOutputFiles, UnwritableFolderGivesNullWithErrno) {
    // Filled beforehand to show that a failed open clears the name.
    std::string pending = "stale";
    errno = 0;
    EXPECT_EQ(openPendingOutput(dir_ + "/no/such/report.txt", pending), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(pending.empty());
}

}  // namespace
