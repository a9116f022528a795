// Unit tests of the named FLAG bits and filter-word bits, and the Read predicates built on them.
#include <gtest/gtest.h>

#include <htslib/sam.h>

#include <cstdint>

#include "readdata/bamflags.h"
#include "readdata/read.h"
#include "readtest_util.h"

namespace korva {

namespace {

// The names carry the bit values of the format, as htslib names them.
TEST(BamFlags, BitsMatchHtslib) {
    struct Case {
        uint32_t ours, htslib;
    } cases[] = {
        {kFlagPaired, BAM_FPAIRED},         {kFlagProperPair, BAM_FPROPER_PAIR},
        {kFlagUnmapped, BAM_FUNMAP},        {kFlagMateUnmapped, BAM_FMUNMAP},
        {kFlagReverse, BAM_FREVERSE},       {kFlagMateReverse, BAM_FMREVERSE},
        {kFlagFirst, BAM_FREAD1},           {kFlagSecond, BAM_FREAD2},
        {kFlagSecondary, BAM_FSECONDARY},   {kFlagQcFail, BAM_FQCFAIL},
        {kFlagDuplicate, BAM_FDUP},         {kFlagSupplementary, BAM_FSUPPLEMENTARY},
    };
    uint32_t all = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(c.ours, c.htslib);
        EXPECT_EQ(all & c.ours, 0u);
        all |= c.ours;
    }
    EXPECT_EQ(all, 0xFFFu);
}

// The combinations keep the values the callers tested before they had names.
TEST(BamFlags, Combinations) {
    EXPECT_EQ(kFlagNotPrimary, 0x900);
    EXPECT_EQ(kFlagEitherUnmapped, 0xC);
    EXPECT_EQ(kFilterUsualSkip, 0x704u);
    EXPECT_EQ(kFilterMateOtherContig, 0x10000u);
    EXPECT_EQ(kFilterMapqUnavailable, 0x40000u);
    EXPECT_EQ(kFilterMapqZero, 0x80000u);
}

// The extended bits a decoded read gets show in its filter word under the kFilter* names.
TEST(BamFlags, FilterWordOfDecodedRead) {
    struct Case {
        uint16_t flag;
        int32_t mtid;
        uint8_t mapq;
        uint32_t expected;  // extended part of the filter word
    } cases[] = {
        {kFlagPaired, 1, 60, kFilterMateOtherContig},
        {kFlagPaired, 0, 255, kFilterMapqUnavailable},
        {kFlagPaired | kFlagMateUnmapped, 1, 0, kFilterMapqZero},
        {0, 1, 60, 0},
    };
    for (const Case& c : cases) {
        readtest::RecordSpec s;
        s.flag = c.flag;
        s.tid = 0;
        s.mtid = c.mtid;
        s.mapq = c.mapq;
        auto rec = readtest::makeRecord(s);
        Read r;
        r.decode(*rec);
        EXPECT_EQ(r.filterWord() & ~uint32_t(0xFFFF), c.expected) << "flag " << c.flag << " mapq " << int(c.mapq);
        EXPECT_EQ(r.filterWord() & 0xFFFFu, c.flag);
    }
}

// Every predicate against the bit test it names, over all twelve-bit FLAG values.
TEST(BamFlags, ReadPredicatesOverAllFlags) {
    Read r;
    for (uint32_t f = 0; f < 0x1000; ++f) {
        r.flag = static_cast<uint16_t>(f);
        SCOPED_TRACE(f);
        EXPECT_EQ(r.isPaired(), (f & BAM_FPAIRED) != 0);
        EXPECT_EQ(r.isUnmapped(), (f & BAM_FUNMAP) != 0);
        EXPECT_EQ(r.isMateUnmapped(), (f & BAM_FMUNMAP) != 0);
        EXPECT_EQ(r.isReverse(), (f & BAM_FREVERSE) != 0);
        EXPECT_EQ(r.isMateReverse(), (f & BAM_FMREVERSE) != 0);
        EXPECT_EQ(r.isFirstOfPair(), (f & BAM_FREAD1) != 0);
        EXPECT_EQ(r.isSecondOfPair(), (f & BAM_FREAD2) != 0);
        EXPECT_EQ(r.isQcFail(), (f & BAM_FQCFAIL) != 0);
        EXPECT_EQ(r.isDuplicate(), (f & BAM_FDUP) != 0);
        EXPECT_EQ(r.isPrimary(), (f & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) == 0);
        EXPECT_EQ(r.pairedWithMappedMate(), (f & 0x9) == 0x1);
        EXPECT_EQ(r.pairedBothMapped(), (f & 0xD) == 0x1);
        EXPECT_EQ(r.matesOnOppositeStrands(), ((f >> 4) & 1) != ((f >> 5) & 1));
    }
}

}  // namespace

}  // namespace korva
