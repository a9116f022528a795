// Tests of the system description, clock and peak memory figures.
#include <gtest/gtest.h>

#include <string>

#include "base/sysinfo.h"

namespace korva {

namespace {

TEST(DriverSysinfo, SystemInfoLines) {
    std::string info = getSystemInfo();
    ASSERT_LT(info.size(), 1024u);
    EXPECT_EQ(info.rfind("os version: ", 0), 0u) << info;
    EXPECT_NE(info.find("\ncpu vendor: "), std::string::npos) << info;
    EXPECT_NE(info.find("\n signature: "), std::string::npos) << info;
    EXPECT_EQ(info.back(), '\n');
    EXPECT_GT(nowSeconds(), 1e9);
    EXPECT_GT(peakRssBytes(), 0u);
    EXPECT_EQ(peakRssBytes() % 1024, 0u);
}

}  // namespace

}  // namespace korva
