// Base letters and their codes: A, C, G, T as 0-3 and every other byte as 4, with or without lower case.
#pragma once

#include <array>
#include <cstdint>

namespace korva::inline readdata {

// The four bases in code order.
inline constexpr char kBaseLetters[] = "ACGT";

// Base letter codes of the local assembler: 'A' and 'a' 0, 'C' and 'c' 1, 'G' and 'g' 2, 'T' and
// 't' 3, every other byte ('N' and 'n' too) 4; indexed by the byte taken as unsigned.
inline constexpr int32_t baseCodeTable[256] = {
#define X4 4, 4, 4, 4
#define X16 X4, X4, X4, X4
    X16, X16, X16, X16,                                  // 0-63
    4, 0, 4, 1, 4, 4, 4, 2, 4, 4, 4, 4, 4, 4, 4, 4,      // 64-79: A C G
    4, 4, 4, 4, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,      // 80-95: T
    4, 0, 4, 1, 4, 4, 4, 2, 4, 4, 4, 4, 4, 4, 4, 4,      // 96-111: a c g
    4, 4, 4, 4, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,      // 112-127: t
    X16, X16, X16, X16, X16, X16, X16, X16,              // 128-255
#undef X16
#undef X4
};

// The upper-case letters only: 'A' 0, 'C' 1, 'G' 2, 'T' 3, every other byte (lower case too) 4.
// Reads are decoded and reference bases fetched in upper case; haplotype, allele and
// known-site texts are taken as they are written.
inline constexpr std::array<uint8_t, 256> kUpperBaseCodes = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) t[size_t(c)] = c >= 'a' && c <= 'z' ? 4 : uint8_t(baseCodeTable[c]);
    return t;
}();

// The code of one byte, lower case included / upper case only.
inline int baseCode(char c) { return baseCodeTable[uint8_t(c)]; }
inline int upperBaseCode(char c) { return kUpperBaseCodes[uint8_t(c)]; }

}  // namespace korva::inline readdata
