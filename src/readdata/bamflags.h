// The bits of the BAM FLAG field and of a read's filter word, by name, and their usual combinations.
#pragma once

#include <cstdint>

namespace korva::inline readdata {

// FLAG bits of an alignment record (BamRecord::flag, Read::flag).
enum : uint16_t {
    kFlagPaired = 0x1,           // template has several segments
    kFlagProperPair = 0x2,       // each segment aligned as the aligner expects
    kFlagUnmapped = 0x4,
    kFlagMateUnmapped = 0x8,
    kFlagReverse = 0x10,         // bases stored reverse-complemented
    kFlagMateReverse = 0x20,
    kFlagFirst = 0x40,           // first segment of the template
    kFlagSecond = 0x80,          // last segment of the template
    kFlagSecondary = 0x100,
    kFlagQcFail = 0x200,
    kFlagDuplicate = 0x400,
    kFlagSupplementary = 0x800,
};

// Secondary or supplementary: not the primary line of a read (0x900).
inline constexpr uint16_t kFlagNotPrimary = kFlagSecondary | kFlagSupplementary;
// Either segment of a pair unmapped (0xC).
inline constexpr uint16_t kFlagEitherUnmapped = kFlagUnmapped | kFlagMateUnmapped;

// Extended-flag bits of Read::extFlags, set when a read is decoded.
enum : uint8_t {
    kExtMateOtherContig = 0x01,  // paired, mate mapped, mate on another contig
    kExtMapqUnavailable = 0x04,  // MAPQ 255
    kExtMapqZero = 0x08,         // MAPQ 0
};

// The filter word of a read is (extFlags << 16) | flag; a read fetch skips the reads whose filter
// word meets its mask. The FLAG is the low half of the filter word:
inline constexpr uint32_t kFilterFlagPart = 0xFFFF;
// and the extended bits the high half:

inline constexpr uint32_t kFilterMateOtherContig = uint32_t(kExtMateOtherContig) << 16;  // 0x10000
inline constexpr uint32_t kFilterMapqUnavailable = uint32_t(kExtMapqUnavailable) << 16;  // 0x40000
inline constexpr uint32_t kFilterMapqZero = uint32_t(kExtMapqZero) << 16;                // 0x80000
// The reads callers usually skip: unmapped, secondary, QC fail, duplicate (0x704).
inline constexpr uint32_t kFilterUsualSkip = kFlagUnmapped | kFlagSecondary | kFlagQcFail | kFlagDuplicate;

}  // namespace korva::inline readdata
