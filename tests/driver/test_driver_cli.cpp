// Tests of the driver's option value parsers (only the first character after the number counts).
#include <gtest/gtest.h>

#include "driver/driver.h"

namespace korva {

namespace {

TEST(DriverCommandLine, MemorySizes) {
    struct Case {
        const char* text;
        bool ok;
        int64_t bytes;
    } cases[] = {
        {"4G", true, 4294967296LL}, {"4g", true, 4294967296LL}, {"4", true, 4},    {"3k", true, 3072},
        {"2M", true, 2097152},      {"4X", false, 0},           {"4GB", true, 4294967296LL}, {"0", true, 0},
        {"99999999999G", true, INT64_MAX},
        // The number is read as strtol reads the driver's numbers: a '+' taken, no blank before it,
        // within 64 bits.
        {"+4G", true, 4294967296LL}, {"+-4", false, 0},         {" 4G", false, 0},  {"", false, 0},     {"G", false, 0},
        {"-4", true, -4},           {"99999999999999999999", false, 0},
    };
    for (auto& c : cases) {
        int64_t v = -7;
        EXPECT_EQ(parseMemorySize(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.bytes) << c.text;
        }
    }
}

}  // namespace

}  // namespace korva
