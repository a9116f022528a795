// Tests of the stdio stream owner: closed once when the owner goes, and a checked close for writers.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include "base/fileptr.h"

namespace korva {

TEST(FilePtr, ClosesTheStreamWhenItGoes) {
    int fd = -1;
    {
        FilePtr f(fopen("/dev/null", "r"));
        ASSERT_TRUE(f);
        fd = fileno(f.get());
        EXPECT_NE(fcntl(fd, F_GETFD), -1);
    }
    errno = 0;
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    FilePtr none;  // an empty owner closes nothing
}

TEST(FilePtr, CheckedCloseReportsLostBytes) {
    FilePtr empty;
    EXPECT_EQ(closeFile(empty), 0);

    FilePtr ok(fopen("/dev/null", "w"));
    ASSERT_TRUE(ok);
    ASSERT_GE(fputs("data\n", ok.get()), 0);
    EXPECT_EQ(closeFile(ok), 0);
    EXPECT_FALSE(ok);

    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    // The bytes wait in the stream's buffer: only the close finds the full device.
    FilePtr full(fopen("/dev/full", "w"));
    ASSERT_TRUE(full);
    ASSERT_EQ(fwrite("data\n", 1, 5, full.get()), 5u);
    errno = 0;
    EXPECT_EQ(closeFile(full), EOF);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_FALSE(full) << "the owner is empty also after a failed close";
}

TEST(FilePtr, ClosingAWrittenStreamReportsAnEarlierFailedWrite) {
    FILE* ok = fopen("/dev/null", "w");
    ASSERT_NE(ok, nullptr);
    ASSERT_GE(fputs("data\n", ok), 0);
    EXPECT_EQ(closeWritten(ok), 0);

    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    // A write larger than the buffer fails at once and leaves nothing buffered: fclose alone would succeed.
    static char block[1 << 16];
    FILE* full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    EXPECT_LT(fwrite(block, 1, sizeof block, full), sizeof block);
    EXPECT_EQ(closeWritten(full), ENOSPC);

    // Bytes still buffered fail at the close.
    full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    ASSERT_EQ(fwrite("data\n", 1, 5, full), 5u);
    EXPECT_EQ(closeWritten(full), ENOSPC);
}

}  // namespace korva
