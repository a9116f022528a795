// Tests for the base letter codes: every byte of each table against the letters it names.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "readdata/bases.h"

namespace korva {

namespace {

// The code a byte gets: its place in "ACGT" (lower case too when lower is set), else 4.
int expectedCode(int byte, bool lower) {
    const std::string letters = lower ? "ACGTacgt" : "ACGT";
    const size_t at = letters.find(char(byte));
    return byte != 0 && at != std::string::npos ? int(at % 4) : 4;
}

TEST(Bases, EveryByteHasItsCode) {
    EXPECT_STREQ(kBaseLetters, "ACGT");
    for (int b = 0; b < 256; ++b) {
        EXPECT_EQ(baseCodeTable[b], expectedCode(b, true)) << b;
        EXPECT_EQ(baseCode(char(b)), expectedCode(b, true)) << b;
        EXPECT_EQ(kUpperBaseCodes[size_t(b)], expectedCode(b, false)) << b;
        EXPECT_EQ(upperBaseCode(char(b)), expectedCode(b, false)) << b;
    }
    // N, the gap and IUPAC codes are no base in either table.
    for (char c : {'N', 'n', '*', '-', 'R', 'Y', '.', '\0'}) {
        EXPECT_EQ(baseCode(c), 4) << c;
        EXPECT_EQ(upperBaseCode(c), 4) << c;
    }
    EXPECT_EQ(upperBaseCode('a'), 4);
    EXPECT_EQ(baseCode('a'), 0);
    static_assert(kUpperBaseCodes[uint8_t('T')] == 3 && kUpperBaseCodes[uint8_t('t')] == 4 && baseCodeTable[uint8_t('t')] == 3);
}

}  // namespace

}  // namespace korva
