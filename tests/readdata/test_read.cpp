// Unit tests of the read record: fields and extended flags, BI/BD handling, encoding, CIGAR mapping and block iteration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "readdata/read.h"
#include "readtest_util.h"

namespace korva {

namespace {

using readtest::auxZ;
using readtest::makeRecord;
using readtest::RecordSpec;

// Most tests vary just the CIGAR, so the start defaults to 100 and the reference coordinates in
// the tables below count from there. For example, 10M covers [100, 110). Passing an empty seq
// makes a record without bases, and a seq shorter than the CIGAR needs makes an inconsistent one.
RecordSpec spec(const std::string& cigar, int32_t pos = 100, const std::string& seq = "auto") {
    RecordSpec s;
    s.cigar = cigar;
    s.pos = pos;
    s.seq = seq;
    return s;
}

// The expected bytes are sums of single bits: 0x01 for a mate on another contig, 0x04 for MAPQ 255
// and 0x08 for MAPQ 0, so the first row is 0x01 + 0x08 = 0x09. Bit 0x01 needs the paired flag set
// and the mate-unmapped flag clear. A mate contig of -1 still differs from contig 0 and therefore
// sets it, as the last row shows.
TEST(ReadRecord, ExtendedFlags) {
    struct Case {
        uint16_t flag;
        int32_t tid, mtid;
        uint8_t mapq;
        uint8_t ext;
    } cases[] = {
        {0x1, 0, 1, 0, 0x09},     // mate on another contig, MAPQ 0
        {0x1, 0, 1, 255, 0x05},   // MAPQ unavailable
        {0x1, 0, 0, 60, 0x00},
        {0x9, 0, 1, 60, 0x00},    // mate unmapped: never 0x01
        {0x0, 0, 1, 60, 0x00},    // not paired
        {0x1, 0, -1, 30, 0x01},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.flag);
        RecordSpec s = spec("10M");
        s.flag = c.flag;
        s.tid = c.tid;
        s.mtid = c.mtid;
        s.mapq = c.mapq;
        auto rec = makeRecord(s);
        BAMRead r(rec.get(), nullptr, false);
        EXPECT_EQ(r.extFlags, c.ext);
        // The extended bits sit above the 16 SAM flag bits, so a single mask can test both kinds.
        // The first row gives 0x09 << 16 | 0x1 = 0x90001.
        EXPECT_EQ(r.filterWord(), (uint32_t(c.ext) << 16) | c.flag);
    }
}

TEST(ReadRecord, FieldsEndAndBases) {
    // Worked lengths for this CIGAR: the read consumes 3+5+2+4+2+6+2 = 24 bases (S, M and I),
    // while the reference consumes 5+4+3+2+100+6 = 120 (M, D and N). That gives the length of 24
    // and the end of 100 + 120 = 220 checked below. Clips and the insertion do not move the end.
    RecordSpec s = spec("3S5M2I4M3D2M100N6M2S", 100, "ACGTACGTACGTACGTACGTACGT");
    s.name = "readX";
    s.mtid = 0;
    s.mpos = 500;
    s.tlen = -420;
    // Each quality equals its own offset, so a shifted or truncated copy shows up in the check of
    // element 23.
    for (int i = 0; i < 24; ++i) s.qual.push_back(static_cast<uint8_t>(i));
    auto rec = makeRecord(s);
    ReadGroup rg;
    BAMRead r(rec.get(), &rg, false);
    EXPECT_STREQ(r.name, "readX");
    EXPECT_EQ(r.rg, &rg);
    EXPECT_EQ(r.length, 24);
    EXPECT_EQ(r.start, 100u);
    EXPECT_EQ(r.end, 220u);
    EXPECT_EQ(r.mateStart, 500);
    EXPECT_EQ(r.tlen, -420);
    EXPECT_EQ(r.cigarString(), "3S5M2I4M3D2M100N6M2S");
    // BAM stores the CIGAR directly behind the name. With "readX" and its NUL taking 6 bytes, a
    // packed record would have the 4-byte CIGAR words at offset 6, so the alignment here does not
    // come about by chance.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r.cigar) % 4, 0u);  // the copy keeps the CIGAR aligned
    EXPECT_EQ(std::string(r.getSeq(), 24), "ACGTACGTACGTACGTACGTACGT");
    // This compares pointers, not text: the second call has to return the buffer made by the
    // first.
    EXPECT_EQ(r.getSeq(), r.getSeq());  // decoded once
    EXPECT_EQ(r.getQual()[23], 23);

    // a view of the record without copying gives the same fields
    Read v;
    // Here the decoding runs on the plain base class, without the copy that BAMRead makes of the
    // record.
    v.decode(*rec);
    EXPECT_EQ(v.end, 220u);
    // Another pointer comparison: the view's qualities are the record's own bytes, so the record
    // has to outlive the view and stay unchanged while it is in use.
    EXPECT_EQ(v.getQual(), bamRecordQual(rec.get()));
    // The view has not unpacked the 4-bit bases, so callers that need text must be ready for a
    // null pointer here.
    EXPECT_EQ(v.getSeq(), nullptr);

    // a record without CIGAR operations covers one base
    RecordSpec u = spec("", 50, "ACGT");
    // Flag 0x4 marks the read unmapped. With nothing consumed on the reference the end would equal
    // the start, so one base is counted instead: 50 + 1 = 51. This keeps the read visible to
    // overlap tests on half-open ranges.
    u.flag = 0x4;
    auto urec = makeRecord(u);
    BAMRead ur(urec.get(), nullptr, false);
    EXPECT_EQ(ur.end, 51u);
    EXPECT_EQ(ur.cigarString(), "");
}

TEST(ReadRecord, FlagText) {
    // The record is a temporary that lives until the end of the full expression, so it is still
    // there when flagString runs. Flag 0x63 is 0x40 + 0x20 + 0x2 + 0x1. The text runs from the
    // highest bit to the lowest, which puts 1 and R at offsets 5 and 6 and P and p at the end.
    EXPECT_EQ(BAMRead(makeRecord([] {
                  RecordSpec s = spec("10M");
                  s.flag = 0x63;
                  return s;
              }()).get(), nullptr, false)
                  .flagString(),
              "-----1R---Pp");
    // Twelve flag letters and the closing NUL; the static form writes into the caller's buffer and
    // needs this much room.
    char buf[13];
    Read::flagString(0xFFF, buf);
    EXPECT_STREQ(buf, "Sdqs21RrUuPp");
    Read::flagString(0x800, buf);
    EXPECT_STREQ(buf, "S-----------");
    testing::internal::CaptureStderr();
    Read::printFlagLegend();
    std::string legend = testing::internal::GetCapturedStderr();
    // The 36 characters are 25 dashes and a newline (26) followed by the title line with its
    // newline (10).
    EXPECT_EQ(legend.substr(0, 36), "-------------------------\nflag desc\n");
    EXPECT_NE(legend.find("p: paired\nP: Proper pair\n"), std::string::npos);
    EXPECT_NE(legend.find("d: dup\nS: Supplementary\n"), std::string::npos);
}

// An appended tag costs the read length plus 4 bytes: two tag letters, the type letter and the
// closing NUL. For 8 bases that is 12, or 24 when both BI and BD are absent. A tag that is already
// present with the right length is used as it stands and adds nothing. The third row puts BD
// before BI to show that the tags are found by name and not by position.
TEST(ReadRecord, IndelQualities) {
    const std::string bi = std::string(8, 'B');
    struct Case {
        std::string aux;
        bool add;
        const char* ins;  // expected first byte
        const char* del;
        int32_t addedAux;
    } cases[] = {
        {"", true, "N", "N", 2 * (8 + 4)},
        {auxZ("BI", bi), true, "B", "N", 8 + 4},
        {auxZ("BD", bi) + auxZ("BI", "IIIIIIII"), true, "I", "B", 0},
        {"", false, "N", "N", 0},
        {auxZ("BI", bi), false, "B", "N", 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.aux + (c.add ? " add" : ""));
        RecordSpec s = spec("8M");
        s.aux = c.aux;
        auto rec = makeRecord(s);
        BAMRead r(rec.get(), nullptr, c.add);
        // Both lengths have to grow by the same amount, since the aux block is the tail of the
        // record data. If they disagreed, a walk over the tags would stop early or run past the
        // data.
        EXPECT_EQ(r.record().l_aux, rec->l_aux + c.addedAux);
        EXPECT_EQ(r.record().data_len, rec->data_len + c.addedAux);
        EXPECT_EQ(r.getInsQual()[0], c.ins[0]);
        EXPECT_EQ(r.getDelQual()[0], c.del[0]);
        EXPECT_EQ(std::count(r.getInsQual(), r.getInsQual() + 8, c.ins[0]), 8);
        EXPECT_EQ(std::count(r.getDelQual(), r.getDelQual() + 8, c.del[0]), 8);
        if (c.add) {
            // added tags come in the order BI, BD and are found by the aux lookup
            EXPECT_NE(bamAuxFind(&r.record(), "BI"), nullptr);
            EXPECT_NE(bamAuxFind(&r.record(), "BD"), nullptr);
        } else if (c.aux.empty()) {
            // Pointer equality: without added tags the default qualities are a shared buffer and
            // not a copy owned by the read, so nobody may write through this pointer.
            EXPECT_EQ(r.getInsQual(), defaultIndelQuals(8));
        }
    }
}

TEST(ReadRecord, ForeignIndelQualityTagsCountAsAbsent) {
    // BI/BD under other types or lengths (another tool's own data): kept in the record as they
    // are, never doubled, and the read gets default qualities; one warning per tag and source.
    const std::string arrayBI = std::string("BIBI\x02\x00\x00\x00\x07\x00\x00\x00\x09\x00\x00\x00", 16);
    // The order of the rows matters. What has been warned about is remembered across reads, so the
    // last row stays silent because the row before it already reported BI for two.bam. BD of
    // one.bam still warns after BI of one.bam, as tag and source are counted together. In the rows
    // that add tags just one 12-byte tag is appended, because the foreign tag keeps its place and
    // gets no second copy.
    struct Case {
        std::string aux, source;
        bool add;
        int32_t addedAux;  // bytes of tags appended to the record
        const char* warning;
    } cases[] = {
        {auxZ("BI", "NNN"), "one.bam", true, 8 + 4, "Warning: BI tag of read r1 in one.bam is not a string of read length"},
        {std::string("BDi\x01\x00\x00\x00", 7), "one.bam", true, 8 + 4, "Warning: BD tag of read r1 in one.bam"},
        {arrayBI + std::string("BDi\x01\x00\x00\x00", 7), "two.bam", false, 0, "Warning: BI tag of read r1 in two.bam"},
        {arrayBI, "two.bam", true, 8 + 4, nullptr},  // BI of two.bam was reported already
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.source + (c.add ? " add" : ""));
        RecordSpec s = spec("8M");
        s.aux = c.aux;
        auto rec = makeRecord(s);
        testing::internal::CaptureStderr();
        BAMRead r(rec.get(), nullptr, c.add, c.source.c_str());
        const std::string err = testing::internal::GetCapturedStderr();
        // Both branches must come to 0. With an expected warning, rfind at position 0 yields 0
        // only if the output starts with that text; with none, the output has to be empty. Text
        // after the prefix is not looked at, so the row with two foreign tags pins just the BI
        // warning.
        EXPECT_EQ(c.warning ? err.rfind(c.warning, 0) : err.size(), 0u) << err;
        EXPECT_EQ(r.record().l_aux, rec->l_aux + c.addedAux);
        EXPECT_EQ(std::string(r.getInsQual(), 8), std::string(8, 'N'));
        EXPECT_EQ(std::string(r.getDelQual(), 8), std::string(8, 'N'));
        if (c.add) {
            // The read's own qualities may be rewritten in place (recalibration) without touching
            // the foreign tags; without them the read shares the default buffer.
            const_cast<char*>(r.getInsQual())[0] = 'Q';
            const_cast<char*>(r.getDelQual())[0] = 'Q';
        } else {
            EXPECT_EQ(r.getInsQual(), defaultIndelQuals(8));
        }
        // The zeroed record starts without a buffer. The encoder allocates one, and the caller
        // releases it with free.
        BamRecord out{};
        r.encode(out);
        for (const char* tag : {"BI", "BD"}) {
            std::vector<uint8_t*> fields;
            bamAuxList(&out, fields);
            int found = 0;
            for (uint8_t* f : fields) found += f[0] == tag[0] && f[1] == tag[1];
            // The conditional applies to the whole "or" expression. With adding on, BI and BD must
            // each occur exactly once, whether foreign or appended; with adding off, a tag occurs
            // only if the input already had it.
            EXPECT_EQ(found, c.add || c.aux.find(tag) != std::string::npos ? 1 : 0) << tag;
        }
        // The foreign values come out byte for byte.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(bamRecordAux(&out)), size_t(rec->l_aux)),
                  std::string(reinterpret_cast<char*>(bamRecordAux(rec.get())), size_t(rec->l_aux)));
        free(out.data);
    }
}

// The base count of the CIGAR adds S, M and I, so 2S4M2I needs 2+4+2 = 8 bases against the 7
// stored. The whole message is compared, including the read name and the source, because that is
// what a user has to find the record with.
TEST(ReadRecord, RejectsInconsistentRecords) {
    struct Case {
        std::string cigar, seq, aux, what;
    } cases[] = {
        {"10M", "ACGTA", "", "Read r1 in in.bam: CIGAR consumes 10 bases but the record holds 5"},
        {"2S4M2I", "ACGTACG", "", "Read r1 in in.bam: CIGAR consumes 8 bases but the record holds 7"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordSpec s = spec(c.cigar, 100, c.seq);
        s.aux = c.aux;
        auto rec = makeRecord(s);
        try {
            BAMRead r(rec.get(), nullptr, true, "in.bam");
            // Reached only if the constructor accepts the record; without this line the test would
            // pass silently in that case.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.what);
        }
    }
    // The length check is part of the base decoding too, so a view made without a source name also
    // refuses the record.
    auto rec = makeRecord(spec("10M", 100, "ACGTA"));
    Read v;
    EXPECT_THROW(v.decode(*rec), std::runtime_error);
}

TEST(ReadRecord, RecordWithoutBasesStaysInBounds) {
    // SEQ "*" with a CIGAR: read length 0, CIGAR offsets land in spare N bases and 0xFF qualities
    auto rec = makeRecord(spec("4S20M", 100, ""));
    BAMRead r(rec.get(), nullptr, false);
    EXPECT_EQ(r.length, 0);
    EXPECT_EQ(r.end, 120u);
    // The CIGAR reaches 4 + 20 = 24 read offsets although the length is 0. Code that walks the
    // CIGAR indexes bases and qualities by those offsets, so filler has to exist up to there.
    EXPECT_EQ(std::string(r.getSeq(), 24), std::string(24, 'N'));
    EXPECT_EQ(std::count(r.getQual(), r.getQual() + 24, 0xFF), 24);
    EXPECT_EQ(std::count(r.getInsQual(), r.getInsQual() + 24, 'N'), 24);
    int b, e;
    // The window matches the aligned range exactly, yet with no bases there is no read interval to
    // return, so callers have to check the result before using b and e.
    EXPECT_FALSE(r.getAlignment(100, 120, b, e));
    CigarBlockIter it;
    // Unlike getAlignment, the block iterator works from the CIGAR alone and does not limit itself
    // to the read length: the match block ends at read offset 4 + 20 = 24.
    r.initBlockIter(it, 0, 1000, 1);
    ASSERT_TRUE(r.nextBlock(it));
    EXPECT_EQ(it.readEnd, 24u);
}

TEST(ReadRecord, EncodeRoundTrip) {
    RecordSpec s = spec("2S6M", 100, "ACGTACGT");
    s.flag = 0x1 | 0x40;
    s.mtid = 0;
    s.mpos = 300;
    s.tlen = 210;
    // Three tags with different fates: encoding drops PG, while NM and XY have to come through
    // with their values.
    s.aux = auxZ("PG", "bwa") + "NMC\x02" + auxZ("XY", "keep");
    auto rec = makeRecord(s);
    rec->bin = 1234;  // stored bins are copied as they are
    BAMRead r(rec.get(), nullptr, false);
    // These edits touch the read's fields and not the copied record, so encoding has to write the
    // current fields over the stored ones.
    r.flag |= 0x400;  // marked as duplicate
    r.tid = 5;        // translated contig ids
    r.mateTid = 5;

    BamRecord out{};
    r.encode(out);
    EXPECT_EQ(out.flag, 0x1 | 0x40 | 0x400);
    EXPECT_EQ(out.tid, 5);
    EXPECT_EQ(out.mtid, 5);
    EXPECT_EQ(out.pos, 100);
    EXPECT_EQ(out.bin, 1234);
    EXPECT_EQ(out.isize, 210);
    EXPECT_EQ(bamAuxFind(&out, "PG"), nullptr);
    ASSERT_NE(bamAuxFind(&out, "XY"), nullptr);
    EXPECT_EQ(bamAuxInt(bamAuxFind(&out, "NM")), 2);
    EXPECT_EQ(out.data_len, rec->data_len - 7);  // PG:Z:bwa and its NUL
    uint8_t* kept = out.data;
    // Encoding into a filled record replaces its content and keeps the allocation, so one record
    // can serve for a whole output loop and is freed once at the end.
    r.encode(out);  // a large enough buffer is reused
    EXPECT_EQ(out.data, kept);

    // the base encoder writes the fields, no tags, and the bin of [start, end)
    BamRecord plain{};
    // The qualified call picks the base class version, which builds the record from the fields
    // alone. That is why the bin is computed here and not the stored 1234: [100, 106) lies in the
    // first 16384-base bin, whose number is 4681.
    r.Read::encode(plain);
    EXPECT_EQ(plain.l_aux, 0);
    EXPECT_EQ(plain.bin, 4681);
    EXPECT_EQ(plain.flag, r.flag);
    // The parts are the name "r1" with its NUL (3), two CIGAR words (8), eight bases packed two to
    // a byte (4) and eight qualities (8), 23 bytes in all.
    EXPECT_EQ(plain.data_len, 3 + 8 + 4 + 8);
    Read back;
    // This is a view into plain, so the checks on it have to come before plain.data is freed.
    back.decode(plain);
    EXPECT_STREQ(back.name, "r1");
    EXPECT_EQ(back.cigarString(), "2S6M");
    EXPECT_EQ(back.end, 106u);
    // The array is one longer than the read and zeroed, so the text is terminated whether or not
    // the unpacking writes a NUL.
    char bases[9] = {};
    bamRecordBases(&plain, bases, false);
    EXPECT_STREQ(bases, "ACGTACGT");
    EXPECT_EQ(0, memcmp(bamRecordQual(&plain), r.getQual(), 8));
    free(out.data);
    free(plain.data);
}

// The reads share their position, so the keys that remain are strand, then name, then MAPQ. A
// forward "zzz" sorts before a reverse "aaa", and with equal strand and name the lower MAPQ comes
// first, which makes 60 against 20 positive.
TEST(ReadRecord, CompareOrder) {
    auto make = [](const char* name, uint16_t flag, uint8_t mapq) {
        RecordSpec s = spec("5M");
        s.name = name;
        s.flag = flag;
        s.mapq = mapq;
        return makeRecord(s);
    };
    auto fz = make("zzz", 0, 60), ra = make("aaa", 0x10, 60), fa = make("aaa", 0, 60), fa2 = make("aaa", 0, 20);
    BAMRead forwardZ(fz.get(), nullptr, false), reverseA(ra.get(), nullptr, false), forwardA(fa.get(), nullptr, false),
        forwardA20(fa2.get(), nullptr, false);
    EXPECT_LT(forwardZ.compare(reverseA), 0);  // forward first whatever the names
    EXPECT_GT(reverseA.compare(forwardZ), 0);
    EXPECT_LT(forwardA.compare(forwardZ), 0);
    EXPECT_GT(forwardA.compare(forwardA20), 0);  // MAPQ difference
    EXPECT_EQ(forwardA.compare(forwardA), 0);
}

TEST(ReadRecord, ClippedQualityCounts) {
    // The sequence holds 3+4+2 = 9 bases, since hard clips store none. The leading soft clip has
    // qualities 10, 30, 30, of which two reach the limit of 20; the trailing one has 5 and 40, so
    // one. The hard clips outside must not hide the soft clips from the count.
    RecordSpec s = spec("2H3S4M2S1H", 100, "ACGTACGTA");
    s.qual = {10, 30, 30, 30, 30, 30, 30, 5, 40};
    auto rec = makeRecord(s);
    BAMRead r(rec.get(), nullptr, false);
    int lead, trail;
    r.countClippedQuals(lead, trail, 20);
    EXPECT_EQ(lead, 2);
    EXPECT_EQ(trail, 1);
    auto rec2 = makeRecord(spec("9M", 100, "ACGTACGTA"));
    BAMRead r2(rec2.get(), nullptr, false);
    // Both variables still hold 2 and 1 from the call before, so the zero sum shows that they are
    // written even for a read without clips. A limit of 0 would let any quality count if aligned
    // bases were included.
    r2.countClippedQuals(lead, trail, 0);
    EXPECT_EQ(lead + trail, 0);
}

TEST(ReadAlignment, WindowToReadOffsets) {
    // Two rows traced. In 5M3D5M the matches cover 100-105 and 108-113, so a window from 106
    // starts at base 108, read offset 5, and one ending at 107 stops at offset 5. In 3M100N3M the
    // second match starts at 203, so the window 150-205 begins at offset 3 and takes two bases, to
    // offset 5.
    struct Case {
        const char* cigar;
        Locus beg, end;
        bool ok;
        int rb, re;
    } cases[] = {
        {"5S10M3S", 100, 110, true, 5, 18},  // trailing clip included at the read end
        {"5S10M3S", 100, 109, true, 5, 14},
        {"5S10M3S", 80, 109, true, 5, 14},   // leading clip never included
        {"5S10M3S", 110, 120, false, 0, 0},
        {"5S10M3S", 50, 100, false, 0, 0},
        {"5M2I5M", 105, 110, true, 7, 12},   // insertion at the window begin excluded
        {"5M2I5M", 100, 105, true, 0, 7},    // and at the window end included
        {"5M3D5M", 106, 113, true, 5, 10},   // edge inside a deletion: first base after it
        {"5M3D5M", 100, 107, true, 0, 5},
        {"3M100N3M", 150, 205, true, 3, 5},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.cigar) + " " + std::to_string(c.beg) + "-" + std::to_string(c.end));
        auto rec = makeRecord(spec(c.cigar));
        BAMRead r(rec.get(), nullptr, false);
        int rb = -1, re = -1;
        ASSERT_EQ(r.getAlignment(c.beg, c.end, rb, re), c.ok);
        // A rejected window has no defined offsets; the zeros in those rows are not expectations.
        if (!c.ok) continue;
        EXPECT_EQ(rb, c.rb);
        EXPECT_EQ(re, c.re);
    }
}

// A comparable copy of the iterator's public state, so that a whole walk can be checked as one
// vector. The fields are filled by position in blocks(), so their order here has to match the
// initializer there.
struct Block {
    uint32_t cls, refBegin, refEnd, readBegin, readEnd, prev, next;
    bool operator==(const Block&) const = default;
};

// The position of the walk lives in the iterator and the read stays const, so several walks can
// run over the same read. The iterator has to be initialised before the first nextBlock, and its
// fields describe a block only after a call that returned true.
std::vector<Block> blocks(const Read& r, Locus beg, Locus end, int mask) {
    std::vector<Block> out;
    CigarBlockIter it;
    r.initBlockIter(it, beg, end, mask);
    while (r.nextBlock(it)) out.push_back({it.cls, it.refBegin, it.refEnd, it.readBegin, it.readEnd, it.prevCls, it.nextCls});
    return out;
}

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of Block; otherwise a failure would show raw bytes.
void PrintTo(const Block& b, std::ostream* os) {
    *os << "{cls " << b.cls << " ref " << b.refBegin << "-" << b.refEnd << " read " << b.readBegin << "-" << b.readEnd
        << " prev " << b.prev << " next " << b.next << "}";
}

TEST(ReadBlockIter, BlocksAcrossDeletionsSkipsInsertionsAndClips) {
    // ref: S@100, M 100-105, I@105, M 105-109, D 109-112, M 112-114, N 114-214, M 214-220, S@220
    auto rec = makeRecord(spec("3S5M2I4M3D2M100N6M2S"));
    BAMRead r(rec.get(), nullptr, false);
    // The skip has a class value but no bit in the masks used here, so it never appears as a block
    // and shows up just as the neighbour of the matches around it.
    const uint32_t N = kCigarClassOther;
    // The mask adds class bits: 1 match, 2 insertion, 4 deletion, 16 soft clip, so 23 selects all
    // four. Neighbours are reported even when the mask leaves them out, and 0 marks the end of the
    // CIGAR. Where a window cuts a block, the neighbour on the cut side is the block's own class:
    // 215-218 inside the match 214-220 gives read 17-20 with neighbours 1 and 1.
    struct Case {
        Locus beg, end;
        int mask;
        std::vector<Block> want;
    } cases[] = {
        {0, 1000, 23,
         {{16, 100, 100, 0, 3, 0, 1}, {1, 100, 105, 3, 8, 16, 2}, {2, 105, 105, 8, 10, 1, 1},
          {1, 105, 109, 10, 14, 2, 4}, {4, 109, 112, 14, 14, 1, 1}, {1, 112, 114, 14, 16, 4, N},
          {1, 214, 220, 16, 22, 0, 16}, {16, 220, 220, 22, 24, 1, 0}}},
        // match blocks straddling both window edges come back clipped
        {106, 113, 1, {{1, 106, 109, 11, 14, 1, 4}, {1, 112, 113, 14, 15, 4, 1}}},
        {105, 120, 2, {{2, 105, 105, 8, 10, 1, 1}}},  // insertion at the window begin
        {100, 105, 2, {{2, 105, 105, 8, 10, 1, 1}}},  // and at the window end
        {110, 200, 4, {{4, 110, 112, 14, 14, 4, 1}}},
        {100, 109, 4, {}},                            // deletion just past the window
        {100, 109, 5, {{1, 100, 105, 3, 8, 16, 2}, {1, 105, 109, 10, 14, 2, 4}}},
        {215, 218, 1, {{1, 215, 218, 17, 20, 1, 1}}},
        {150, 200, 7, {}},                            // inside the skip
        {0, 50, 23, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.beg) + "-" + std::to_string(c.end) + " mask " + std::to_string(c.mask));
        EXPECT_EQ(blocks(r, c.beg, c.end, c.mask), c.want);
    }
}

TEST(ReadRecord, LongReadsWithoutIndelTagsStayInBounds) {
    for (int len : {4096, 4097, 10000, 70000}) {
        SCOPED_TRACE(len);
        // The operations add up to the length for odd values too: 4097 becomes 2048M3D2042M7S, and
        // 2048 + 2042 + 7 = 4097.
        RecordSpec s = spec(std::to_string(len / 2) + "M3D" + std::to_string(len - len / 2 - 7) + "M7S");
        auto rec = makeRecord(s);
        BAMRead r(rec.get(), nullptr, false);
        // The default qualities are checked for three kinds of read: a copied record, a plain
        // view, and a read that appended its own tags.
        for (const char* q : {r.getInsQual(), r.getDelQual()}) EXPECT_EQ(std::count(q, q + len, 'N'), len);
        Read v;
        v.decode(*rec);
        EXPECT_EQ(std::count(v.getInsQual(), v.getInsQual() + len, 'N'), len);
        BAMRead added(rec.get(), nullptr, true);
        EXPECT_EQ(std::count(added.getDelQual(), added.getDelQual() + len, 'N'), len);
        // every block's read range lies inside the read
        CigarBlockIter it;
        // The largest window end stands for "to the end of the contig"; computing with it must not
        // wrap around.
        r.initBlockIter(it, 0, 0xFFFFFFFFu, 23);
        uint32_t last = 0;
        while (r.nextBlock(it)) {
            EXPECT_LE(it.readEnd, static_cast<uint32_t>(len));
            const char* seq = r.getSeq();
            // The sum has no meaning of its own. It forces a load of each base and insertion
            // quality the blocks point at, so a memory checker can catch an offset outside the
            // buffers.
            for (uint32_t k = it.readBegin; k < it.readEnd; ++k) last += seq[k] + r.getInsQual()[k];
        }
        EXPECT_GT(last, 0u);
        int rb, re;
        ASSERT_TRUE(r.getAlignment(0, 0xFFFFFFFFu, rb, re));
        // The window passes the last aligned base, so the trailing 7S is included and the offset
        // reaches the full length.
        EXPECT_EQ(re, len);
    }
}

TEST(ReadMemory, ReadsMadeAndDeletedOnAnyThreadKeepTheirBytes) {
    // Enough reads for many slabs, a few too large to be carved from one, in both allocation
    // forms; half deleted on another thread (out of order) while that thread makes reads of its
    // own. Every read still holds its own bases afterwards (no two blocks overlap).
    std::vector<readtest::RecordPtr> recs;
    std::vector<std::string> bases;
    for (int i = 0; i < 40; ++i) {
        // Records 0, 13, 26 and 39 get 40000 bases, the others between 101 and 138, so large and
        // small blocks alternate in the allocation order.
        RecordSpec s = spec(i % 13 == 0 ? "40000M" : std::to_string(100 + i) + "M");
        s.name = "r" + std::to_string(i);
        recs.push_back(makeRecord(s));
        BAMRead ref(recs.back().get(), nullptr, false);
        // The expected bases are copied into strings of their own, because the read they come from
        // is destroyed at the end of each pass.
        bases.emplace_back(ref.getSeq(), size_t(ref.length));
    }
    std::vector<Read*> reads, mine;
    std::thread maker([&] {
        for (size_t k = 0; k < 6000; ++k) {
            const BamRecord* rec = recs[k % recs.size()].get();
            // Odd indexes use create, even ones plain new. Releasing the smart pointer hands
            // ownership to the vector, and both forms are later deleted through a Read pointer, so
            // that one delete has to cope with either.
            reads.push_back(k % 2 ? static_cast<Read*>(BAMRead::create(rec, nullptr, true).release())
                                  : static_cast<Read*>(new BAMRead(rec, nullptr, false)));
        }
    });
    // The first thread has ended before the second starts, so the vector needs no lock, and the
    // reads have to outlive the thread that allocated them.
    maker.join();
    std::thread other([&] {
        // Counting down with the decrement inside the test ends correctly at index 0 for an
        // unsigned type. Every third read goes, 2000 of 6000, and its slot is set to null so that
        // the later loops can tell it is gone.
        for (size_t k = reads.size(); k-- > 0;)
            if (k % 3 == 0) {
                delete reads[k];
                reads[k] = nullptr;
            }
        for (size_t k = 0; k < 3000; ++k) mine.push_back(BAMRead::create(recs[k % recs.size()].get(), nullptr, false).release());
    });
    other.join();
    auto holds = [&](const Read* r, size_t k) {
        // Both vectors were filled in index order from the same records, so index k belongs to
        // record k modulo 40 in either of them.
        return std::string(r->name) == "r" + std::to_string(k % recs.size()) &&
               std::string(r->getSeq(), size_t(r->length)) == bases[k % recs.size()];
    };
    size_t wrong = 0;
    // Mismatches are counted instead of asserted one by one, so a broken allocator gives one
    // failure and not thousands.
    for (size_t k = 0; k < reads.size(); ++k) wrong += reads[k] && !holds(reads[k], k);
    for (size_t k = 0; k < mine.size(); ++k) wrong += !holds(mine[k], k);
    EXPECT_EQ(wrong, 0u);
    // The remaining reads are freed on the main thread, which allocated none of them. Deleting the
    // null slots does nothing.
    for (Read* r : reads) delete r;
    for (Read* r : mine) delete r;
}

}  // namespace

}  // namespace korva
