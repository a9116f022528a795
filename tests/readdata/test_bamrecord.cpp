// Unit tests of the BAM record and header operations: binary form, malformed input, order, aux fields.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/bamrecord.h"

namespace korva {

namespace {

// Builds records from readable CIGAR strings, bases and raw aux bytes, then checks the record
// functions on them directly or after a trip through the binary form. Malformed input is made by
// encoding a good record or header and overwriting a field at a known offset, so a case differs
// from valid data in one respect. RecordPtr owns each record and releases it through
// bamRecordFree. Records from makeRecord are not validated, which lets tests pair a CIGAR with a
// sequence of another length. Later tests edit aux fields and compare NM, UQ and MD counts with
// worked values.
struct RecordDeleter {
    void operator()(BamRecord* r) const { bamRecordFree(r); }
};
using RecordPtr = std::unique_ptr<BamRecord, RecordDeleter>;

// Appends the bytes in the machine's own order, which matches BAM's little-endian form only on a
// little-endian host.
void put32(std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }

// Builds a record from readable parts. cigar like "5M3B5M"; aux given as raw bytes.
RecordPtr makeRecord(const std::string& name, const std::string& cigar, const std::string& seq,
                     const std::string& aux = "", int32_t tid = 0, int32_t pos = 100, uint16_t flag = 0) {
    // The variable part is laid out in BAM order: name with NUL, CIGAR words, packed bases,
    // qualities, aux bytes. The accessors find a section from the lengths of those before it, so
    // the order matters.
    std::string data = name;
    data.push_back('\0');
    int ncig = 0;
    for (size_t i = 0; i < cigar.size();) {
        size_t j = i;
        while (isdigit(uint8_t(cigar[j]))) ++j;
        uint32_t len = uint32_t(atoi(cigar.substr(i, j - i).c_str()));
        // The operation code is the letter's index in the table, so the letter must be one the
        // table holds.
        uint32_t op = uint32_t(strchr(kBamCigarLetters, cigar[j]) - kBamCigarLetters);
        // Length goes in the upper 28 bits and operation in the lower four: 3D is 3 << 4 | 2 = 50.
        put32(data, len << 4 | op);
        ++ncig;
        i = j + 1;
    }
    // Two bases share a byte and an odd count rounds up, so five bases take three bytes. They stay
    // zero until bamRecordSetBases fills them in.
    data.append((seq.size() + 1) / 2, '\0');
    // Each base gets quality 30; the UQ values expected further down are multiples of it.
    data.append(seq.size(), char(30));
    data += aux;
    RecordPtr r(bamRecordAlloc());
    r->tid = tid;
    r->pos = pos;
    r->flag = flag;
    r->mapq = 60;
    // The length counts the NUL and must fit one byte, so a name can have at most 254 characters.
    r->l_qname = uint8_t(name.size() + 1);
    r->n_cigar = uint16_t(ncig);
    r->l_qseq = int32_t(seq.size());
    r->mtid = -1;
    r->mpos = -1;
    // The buffer must have room before the copy below.
    bamRecordReserve(r.get(), int64_t(data.size()));
    memcpy(r->data, data.data(), data.size());
    r->data_len = int32_t(data.size());
    r->l_aux = int32_t(aux.size());
    // Runs last because the place of the bases follows from l_qname and n_cigar, and their number
    // from l_qseq.
    bamRecordSetBases(r.get(), seq.c_str(), false);
    return r;
}

// Takes seven bytes: two for the tag, one for the type, four for the value.
std::string auxI(const char* tag, int32_t v) {
    std::string s(tag, 2);
    s += 'i';
    put32(s, uint32_t(v));
    return s;
}
std::string auxString(const char* tag, const std::string& v) { return std::string(tag, 2) + "Z" + v + std::string(1, '\0'); }

// An in-memory source that gives a short count at its end, or -1 when told to fail, so that
// truncated data and a read error can be told apart.
class MemSource : public BamByteSource {
public:
    explicit MemSource(std::string d, bool failAtEnd = false) : data_(std::move(d)), fail_(failAtEnd) {}
    int64_t read(void* buf, size_t len) override {
        // pos_ does not pass the size, so the subtraction cannot wrap.
        size_t n = std::min(len, data_.size() - pos_);
        // Only a read reaching past the data fails; those that fit still succeed, which places the
        // error in mid-header.
        if (n < len && fail_) return -1;
        memcpy(buf, data_.data() + pos_, n);
        pos_ += n;
        return int64_t(n);
    }

private:
    std::string data_;
    size_t pos_ = 0;
    bool fail_;
};

}  // namespace

TEST(BamRecord, EncodeDecodeRoundTrip) {
    // The CIGAR consumes 5 + 10 + 2 + 21 = 38 read bases, the sequence's length; the 3D consumes
    // none. Without that match the decode below would refuse the record.
    RecordPtr r = makeRecord("read/1", "5S10M2I3D21M", "ACGTNACGTACGTACGTACGTACGTACGTACGTACGTA",
                             auxI("NM", 5) + auxString("RG", "g1"), 2, 12345, 0x63);
    r->mtid = 2;
    r->mpos = 12500;
    r->isize = -300;
    r->bin = 4681;
    std::string bytes;
    bamRecordEncode(r.get(), bytes);
    // 36 is the four-byte block_size plus 32 bytes of fixed fields.
    ASSERT_EQ(bytes.size(), size_t(36 + r->data_len));
    RecordPtr d(bamRecordAlloc());
    const char* why = nullptr;
    // Success returns the number of bytes consumed, block_size included.
    ASSERT_EQ(bamRecordDecode(d.get(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &why),
              int64_t(bytes.size()))
        << why;
    EXPECT_EQ(d->tid, 2);
    EXPECT_EQ(d->pos, 12345);
    EXPECT_EQ(d->bin, 4681);
    EXPECT_EQ(d->mapq, 60);
    EXPECT_EQ(d->flag, 0x63);
    EXPECT_EQ(d->mtid, 2);
    EXPECT_EQ(d->mpos, 12500);
    EXPECT_EQ(d->isize, -300);
    // The binary form stores no aux length, so decoding works it out from what the other sections
    // leave.
    EXPECT_EQ(d->l_aux, r->l_aux);
    // The data is 7 name, 20 CIGAR, 19 base, 38 quality and 13 aux bytes: 97, rounded up to 128.
    EXPECT_EQ(d->m_data, 128);  // power-of-two capacity
    EXPECT_EQ(bamRecordDiff(r.get(), d.get(), 5, nullptr, nullptr, false, 0), 0);
    EXPECT_STREQ(bamRecordName(d.get()), "read/1");
    EXPECT_EQ(bamAuxInt(bamAuxFind(d.get(), "NM")), 5);
    std::string again;
    bamRecordEncode(d.get(), again);
    EXPECT_EQ(again, bytes);
}

TEST(BamRecord, MalformedRecordsAreRejected) {
    // A small record keeps the offsets easy to follow: name at 36, CIGAR at 38, bases at 42,
    // qualities at 44, NM at 48.
    RecordPtr good = makeRecord("r", "4M", "ACGT", auxI("NM", 1));
    std::string base;
    bamRecordEncode(good.get(), base);
    // Offsets inside the encoded record: 4 block_size, 12 l_qname, 16 n_cigar, 20 l_qseq, 36 data.
    auto patch32 = [](std::string s, size_t off, uint32_t v) {
        memcpy(&s[off], &v, 4);
        return s;
    };
    auto patch8 = [](std::string s, size_t off, uint8_t v) {
        s[off] = char(v);
        return s;
    };
    // Each entry spoils one thing. Setting block_size to base.size() claims four bytes too many,
    // because the field does not count itself; 60000 CIGAR words would need 240,000 bytes.
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"block_size below 32", patch32(base, 0, 31)},
        {"block_size past the data", patch32(base, 0, uint32_t(base.size()))},
        {"negative block_size", patch32(base, 0, 0x80000000u)},
        {"l_qname 0", patch8(base, 12, 0)},
        {"name without NUL", patch8(base, 36 + 1, 'x')},
        {"l_qname beyond record", patch8(base, 12, 250)},
        {"CIGAR beyond record", patch32(base, 16, (0u << 16) | 60000)},
        {"sequence beyond record", patch32(base, 20, 1000)},
        {"negative l_qseq", patch32(base, 20, 0xffffffffu)},
        {"short fixed part", base.substr(0, 20)},
        // Name "r\0" is 2 bytes: the CIGAR word starts at 38; op 9 and 15 are no operation.
        {"CIGAR operation 9", patch32(base, 38, (4u << 4) | 9)},
        {"CIGAR operation 15", patch32(base, 38, (4u << 4) | 15)},
        // Bases at 42 (2 bytes), qualities at 44 (4 bytes), then the NM tag at 48.
        {"tag name with a byte above 127", patch8(base, 48, 0xEE)},
        {"tag name with a space", patch8(base, 48, ' ')},
        {"tag name with a control byte", patch8(base, 49, 0x09)},
    };
    for (auto& c : cases) {
        // A fresh record per case keeps one failure from affecting the next.
        RecordPtr r(bamRecordAlloc());
        // The reason pointer is left out here, so decoding must also fail cleanly without one.
        EXPECT_EQ(bamRecordDecode(r.get(), reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), -1)
            << c.what;
    }

    // Aux values running past the record.
    std::string bArr = std::string("XBBi") + std::string("\x10\x00\x00\x00", 4) + std::string(8, '\0');
    // In order: an integer with two of its four bytes, a string without its NUL, the short array,
    // an array without element type or count, and half a tag name. Explicit lengths keep the zero
    // bytes in the literals.
    std::string auxCases[] = {std::string("NMi\1\0", 5), std::string("RGZabc", 6), bArr, std::string("XBB", 3),
                              std::string("N", 1)};
    for (auto& aux : auxCases) {
        RecordPtr r = makeRecord("r", "4M", "ACGT", aux);
        std::string bytes;
        bamRecordEncode(r.get(), bytes);
        RecordPtr d(bamRecordAlloc());
        EXPECT_EQ(bamRecordDecode(d.get(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), -1)
            << aux.size();
        // Searched on the undecoded record: even where XB is there, its value is cut off, so the
        // lookup must give null and not read on.
        EXPECT_EQ(bamAuxFind(r.get(), "XB"), nullptr);
    }
    // An unknown aux type leaves the rest unreadable: the record is refused, not copied on
    // for other readers to choke on.
    RecordPtr u = makeRecord("r", "4M", "ACGT", auxI("NM", 2) + "XQ?" + auxI("AS", 7));
    std::string bytes;
    bamRecordEncode(u.get(), bytes);
    RecordPtr d(bamRecordAlloc());
    const char* why = nullptr;
    EXPECT_EQ(bamRecordDecode(d.get(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &why), -1);
    EXPECT_STREQ(why, "unknown aux type");
    // A CIGAR whose read-consuming operations do not add up to the sequence length.
    for (const char* cigar : {"3M", "2M1D3M", "5M"}) {
        // For four bases, 3M consumes three, while 2M1D3M and 5M consume five; the deletion adds
        // nothing.
        RecordPtr m = makeRecord("r", cigar, "ACGT", "");
        std::string b;
        bamRecordEncode(m.get(), b);
        EXPECT_EQ(bamRecordDecode(d.get(), reinterpret_cast<const uint8_t*>(b.data()), b.size(), &why), -1) << cigar;
        EXPECT_STREQ(why, "CIGAR and sequence lengths differ");
    }
    // Tag names other tools write (punctuation, a leading digit) are printable: kept.
    for (const char* tag : {"A!", "1A", "~~"}) {
        RecordPtr m = makeRecord("r", "4M", "ACGT", auxI(tag, 7));
        std::string b;
        bamRecordEncode(m.get(), b);
        // d has been through failed decodes by now, so a good decode must not depend on what they
        // left behind.
        EXPECT_GT(bamRecordDecode(d.get(), reinterpret_cast<const uint8_t*>(b.data()), b.size(), &why), 0) << tag;
        EXPECT_EQ(bamAuxInt(bamAuxFind(d.get(), tag)), 7) << tag;
    }
}

TEST(BamRecord, HeaderRoundTripAndMalformedHeaders) {
    // The text, names and lengths belong to this test's locals, so h must not go to bamHeaderFree;
    // only the decoded copy does.
    BamHeader h{};
    std::string text = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\n";
    char n1[] = "chr1", n2[] = "chrM";
    char* names[] = {n1, n2};
    uint32_t lens[] = {1000, 16569};
    h.n_targets = 2;
    h.target_name = names;
    h.target_len = lens;
    h.l_text = uint32_t(text.size());
    h.text = text.data();
    std::string enc;
    bamHeaderEncode(&h, enc);

    MemSource src(enc);
    BamHeader* d = nullptr;
    const char* why = nullptr;
    ASSERT_EQ(bamHeaderDecode(src, &d, &why), BamHeaderStatus::Ok);
    EXPECT_EQ(d->n_targets, 2);
    EXPECT_STREQ(d->target_name[1], "chrM");
    EXPECT_EQ(d->target_len[1], 16569u);
    // Reading the text as a C string needs a NUL after its l_text bytes.
    EXPECT_EQ(std::string(d->text), text);
    // Frees the members only; the struct goes with the free that follows.
    bamHeaderFree(d);
    free(d);

    auto patch32 = [](std::string s, size_t off, uint32_t v) {
        memcpy(&s[off], &v, 4);
        return s;
    };
    // Four bytes of magic and four of l_text come before the text. n_ref follows it, and the first
    // l_name lies four bytes further on.
    size_t nrefOff = 8 + text.size();
    // The huge lengths must end in a format error, not in an exception from an allocation. An
    // l_name of 4 stops after "chr1" and so leaves out its NUL; dropping two bytes cuts the last
    // reference length in half.
    struct Case {
        const char* what;
        std::string bytes;
        BamHeaderStatus want;
    } cases[] = {
        {"bad magic", "BAM\2" + enc.substr(4), BamHeaderStatus::FormatError},
        {"empty", "", BamHeaderStatus::FormatError},
        {"huge l_text, data cut", patch32(enc, 4, 0xfffffff0u), BamHeaderStatus::FormatError},
        {"negative n_ref", patch32(enc, nrefOff, 0xffffffffu), BamHeaderStatus::FormatError},
        {"huge n_ref", patch32(enc, nrefOff, 0x7fffffffu), BamHeaderStatus::FormatError},
        {"l_name 0", patch32(enc, nrefOff + 4, 0), BamHeaderStatus::FormatError},
        {"huge l_name", patch32(enc, nrefOff + 4, 0x7ffffff0u), BamHeaderStatus::FormatError},
        {"l_name without NUL", patch32(enc, nrefOff + 4, 4), BamHeaderStatus::FormatError},
        {"cut in a length", enc.substr(0, enc.size() - 2), BamHeaderStatus::FormatError},
    };
    for (auto& c : cases) {
        MemSource s(c.bytes);
        BamHeader* out = nullptr;
        EXPECT_EQ(bamHeaderDecode(s, &out, &why), c.want) << c.what;
        // A failed decode hands back no header, so the caller has nothing to free.
        EXPECT_EQ(out, nullptr) << c.what;
    }
    // Twenty bytes hold the magic, l_text and the start of the text. The source then reports -1,
    // which must come out as a read error and not as bad format.
    MemSource failing(enc.substr(0, 20), true);
    EXPECT_EQ(bamHeaderDecode(failing, &d, &why), BamHeaderStatus::ReadError);
}

TEST(BamRecord, CoordinateOrder) {
    RecordPtr a = makeRecord("b", "10M", "ACGTACGTAC", "", 0, 100);
    RecordPtr unmapped = makeRecord("a", "", "ACGT", "", -1, -1, 0x4);
    // A reference id of -1 sorts after the others, although as a signed number it is the smallest.
    EXPECT_LT(bamRecordCompareCoord(a.get(), unmapped.get(), false, 0), 0);
    EXPECT_GT(bamRecordCompareCoord(unmapped.get(), a.get(), false, 0), 0);

    RecordPtr rev = makeRecord("a", "10M", "ACGTACGTAC", "", 0, 100, 0x10);
    EXPECT_LT(bamRecordCompareCoord(a.get(), rev.get(), false, 0), 0);  // forward first whatever the names

    RecordPtr m1 = makeRecord("x", "10M", "ACGTACGTAC", "", 0, 100, 0x400);
    RecordPtr m2 = makeRecord("x", "10M", "ACGTACGTAC", "", 0, 100, 0x100);
    // Two records that differ only in flag bits 0x400 and 0x100 are unequal until the mask 0x500
    // takes both bits out of the comparison.
    EXPECT_NE(bamRecordCompareCoord(m1.get(), m2.get(), false, 0), 0);
    EXPECT_EQ(bamRecordCompareCoord(m1.get(), m2.get(), false, 0x500), 0);

    RecordPtr mateA = makeRecord("x", "10M", "ACGTACGTAC", "", 0, 100);
    RecordPtr mateB = makeRecord("x", "10M", "ACGTACGTAC", "", 0, 100);
    mateA->mtid = 3;
    mateB->mtid = -1;
    // Mates follow the same rule: no mate reference (-1) sorts after reference 3.
    EXPECT_LT(bamRecordCompareCoord(mateA.get(), mateB.get(), false, 0), 0);

    RecordPtr otherTid = makeRecord("x", "10M", "ACGTACGTAC", "", 5, 50);
    EXPECT_GT(bamRecordCompareCoord(otherTid.get(), a.get(), false, 0), 0);
    // With the third argument true the reference id no longer decides: position 50 comes before
    // 100 despite reference 5 against 0.
    EXPECT_LT(bamRecordCompareCoord(otherTid.get(), a.get(), true, 0), 0);
}

TEST(BamRecord, ReferenceEndAndInsertSize) {
    struct Case {
        const char* cigar;
        uint32_t end;
    } cases[] = {
        {"10M", 110}, {"5M3B5M", 107}, {"10M2B", 110}, {"2B10M", 110}, {"5M10B5M", 105},
        {"3S5M2D1N4I2M5H", 110}, {"", 100}, {"6I", 100},
    };
    for (auto& c : cases) {
        // The four bases do not fit most of these CIGARs, which is harmless because only the CIGAR
        // decides the end.
        RecordPtr r = makeRecord("r", c.cigar, "ACGT", "", 0, 100);
        EXPECT_EQ(bamRecordEnd(r.get()), c.end) << c.cigar;
    }
    // Measured between 5' ends: the forward read's start, 100, and the reverse read's end, 350.
    // Swapping the reads changes the sign.
    EXPECT_EQ(bamInsertSize(0, 0, 100, 150, 0, 0x10, 300, 350), 250);
    EXPECT_EQ(bamInsertSize(0, 0x10, 300, 350, 0, 0, 100, 150), -250);
    // Two forward reads starting at 100 give 0; the differing ends play no part. Different
    // references and an unmapped read also give 0.
    EXPECT_EQ(bamInsertSize(0, 0, 100, 150, 0, 0, 100, 140), 0);
    EXPECT_EQ(bamInsertSize(0, 0, 100, 150, 1, 0, 300, 350), 0);
    EXPECT_EQ(bamInsertSize(0, 0x4, 100, 150, 0, 0, 300, 350), 0);
}

TEST(BamRecord, AuxFields) {
    std::string s16("XSs", 3);
    int16_t v16 = -7;
    s16.append(reinterpret_cast<char*>(&v16), 2);
    // Tag XB, type B, element type C, a count of two, then two one-byte values.
    std::string arr = std::string("XBBC") + std::string("\x02\x00\x00\x00", 4) + "\x01\x02";
    std::string flt("XFf", 3);
    float f = 1.5f;
    flt.append(reinterpret_cast<char*>(&f), 4);
    RecordPtr r = makeRecord("r", "4M", "ACGT",
                             auxI("NM", -5) + s16 + std::string("XAAq") + auxString("PG", "bwa") + arr + flt +
                                 auxString("RG", "grp"));
    char buf[64];
    std::vector<uint8_t*> list;
    bamAuxList(r.get(), list);
    ASSERT_EQ(list.size(), 7u);
    std::vector<std::string> texts;
    for (uint8_t* p : list) {
        int n = bamAuxToText(buf, sizeof buf, p);
        EXPECT_EQ(n, int(strlen(buf)));
        texts.push_back(buf);
    }
    // Integers print as type i whatever their stored width, and an array's contents are replaced
    // by a dash.
    EXPECT_EQ(texts, (std::vector<std::string>{"NM:i:-5", "XS:i:-7", "XA:A:q", "PG:Z:bwa", "XB:B:-",
                                               "XF:f:1.500000", "RG:Z:grp"}));
    EXPECT_EQ(bamAuxInt(bamAuxFind(r.get(), "XS")), -7);
    EXPECT_EQ(bamAuxChar(bamAuxFind(r.get(), "XA")), 'q');
    // Asking for a character from an integer field gives 0, not a converted value.
    EXPECT_EQ(bamAuxChar(bamAuxFind(r.get(), "NM")), 0);
    // Null gives 0, so a lookup can be passed straight in, but an absent tag then looks the same
    // as a stored 0.
    EXPECT_EQ(bamAuxInt(nullptr), 0);

    int32_t dataLen = r->data_len, lAux = r->l_aux;
    uint8_t* at = bamAuxDropPG(r.get());
    ASSERT_NE(at, nullptr);
    // PG:Z:bwa takes two tag bytes, one type byte, three letters and a NUL: seven in all, taken
    // off both lengths.
    EXPECT_EQ(r->data_len, dataLen - 7);
    EXPECT_EQ(r->l_aux, lAux - 7);
    EXPECT_EQ(bamAuxFind(r.get(), "PG"), nullptr);
    // RG followed the dropped field and must have moved down intact. bamAuxFind points at the type
    // byte, so the value is one further on.
    EXPECT_STREQ(reinterpret_cast<char*>(bamAuxFind(r.get(), "RG") + 1), "grp");
    EXPECT_EQ(bamAuxDropPG(r.get()), nullptr);
    // With no PG left, the second call changes nothing.
    EXPECT_EQ(r->data_len, dataLen - 7);
}

TEST(BamRecord, BasesDupCopyAndMateFlags) {
    RecordPtr r = makeRecord("r", "5M", "ACGTN", "", 0, 100, 0x10);
    // Room for five bases and a NUL, zeroed so that the text is terminated.
    char out[6] = {};
    bamRecordBases(r.get(), out, false);
    EXPECT_STREQ(out, "ACGTN");
    // With true, a record flagged 0x10 is given in the read's original direction: ACGTN reversed
    // and complemented is NACGT.
    bamRecordBases(r.get(), out, true);
    EXPECT_STREQ(out, "NACGT");
    bamRecordSetBases(r.get(), "AACCx", true);  // 'x' is not in the table: code 0
    bamRecordBases(r.get(), out, false);
    // Setting with true on a reverse record stores the reverse complement: x comes first as code
    // 0, printed as '=', then CC as GG and AA as TT.
    EXPECT_STREQ(out, "=GGTT");
    r->flag = 0;
    // Without flag 0x10 the same argument has no effect.
    bamRecordBases(r.get(), out, true);
    EXPECT_STREQ(out, "=GGTT");

    RecordPtr d(bamRecordDup(r.get()));
    // A duplicate gets exactly the room its data needs, not a power of two.
    EXPECT_EQ(d->m_data, d->data_len);
    EXPECT_EQ(bamRecordDiff(r.get(), d.get(), 5, nullptr, nullptr, false, 0), 0);
    RecordPtr big = makeRecord("a-much-longer-read-name", "5M", "ACGTA", auxString("XX", std::string(100, 'a')));
    bamRecordCopy(d.get(), big.get());
    // The copy needs 24 name, 4 CIGAR, 3 base, 5 quality and 104 aux bytes: 140, so d has to grow,
    // to 256.
    EXPECT_EQ(d->m_data, 256);
    EXPECT_EQ(bamRecordDiff(big.get(), d.get(), 5, nullptr, nullptr, false, 0), 0);

    uint16_t a = 0x4 | 0x10, b = 0x20;
    bamMateFlagSync(&a, &b);
    EXPECT_EQ(a, 0x4 | 0x10);
    // b takes on a's state as mate bits: unmapped 0x4 becomes 0x8 and reverse 0x10 becomes 0x20. a
    // gains nothing, since b is mapped and forward.
    EXPECT_EQ(b, 0x8 | 0x20);
    a = 0x8 | 0x20;
    b = 0;
    bamMateFlagSync(&a, &b);
    // Mate bits that the other read no longer backs up are cleared, not just added to.
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
}

TEST(BamRecord, DiffLevelsAndTagLists) {
    RecordPtr a = makeRecord("r", "4M", "ACGT", auxI("NM", 1) + auxString("MD", "4") + auxString("RG", "g"));
    // Same NM and RG as in a, but in another order and with a different MD, so only MD should
    // count as a difference.
    RecordPtr b = makeRecord("r", "4M", "ACGT", auxString("RG", "g") + auxI("NM", 1) + auxString("MD", "2A1"));
    std::vector<std::string> nm{"NM"}, md{"MD"};
    // Starts at a value no comparison would leave, which proves that the output is written.
    int coord = 99;
    // At level 2 the list names the tags to compare, so the MD difference goes unnoticed.
    EXPECT_EQ(bamRecordDiff(a.get(), b.get(), 2, &nm, &coord, false, 0), 0);
    EXPECT_EQ(coord, 0);
    EXPECT_NE(bamRecordDiff(a.get(), b.get(), 2, &md, nullptr, false, 0), 0);
    EXPECT_NE(bamRecordDiff(a.get(), b.get(), 2, nullptr, nullptr, false, 0), 0);
    // At level 4 the list works the other way and names tags to leave out; without MD the records
    // agree.
    EXPECT_EQ(bamRecordDiff(a.get(), b.get(), 4, &md, nullptr, false, 0), 0);
    EXPECT_NE(bamRecordDiff(a.get(), b.get(), 4, nullptr, nullptr, false, 0), 0);
    RecordPtr c = makeRecord("r", "4M", "ACGA", auxI("NM", 1));
    // Level 0 looks at neither bases nor tags; the last base alone makes level 1 differ.
    EXPECT_EQ(bamRecordDiff(a.get(), c.get(), 0, nullptr, nullptr, false, 0), 0);
    EXPECT_NE(bamRecordDiff(a.get(), c.get(), 1, nullptr, nullptr, false, 0), 0);
    std::vector<std::string> only{"XX"};
    RecordPtr x = makeRecord("r", "4M", "ACGT", auxI("XX", 3));
    // A listed tag found only in the first record gives 1, and only in the second -1.
    EXPECT_EQ(bamRecordDiff(x.get(), a.get(), 3, &only, nullptr, false, 0), 1);
    EXPECT_EQ(bamRecordDiff(a.get(), x.get(), 3, &only, nullptr, false, 0), -1);

    // A BI value shorter than the read that ends at the record's end is corrupt.
    RecordPtr bi = makeRecord("r", "4M", "ACGT", auxString("BI", "AB"));
    std::vector<std::string> bil{"BI"};
    try {
        // Two characters stand for a four-base read, and the message must name the tag, the file
        // and the read.
        bamRecordDiff(bi.get(), a.get(), 2, &bil, nullptr, false, 0);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "corrupt aux data for tag BI in the first bam file, read name r");
    }
}

TEST(BamRecord, AuxMarksAgreeWithFind) {
    // The record check and bamAuxMark find the first RG, BI and BD fields, as bamAuxFind does:
    // absent tags, repeated tags, long and short strings, and tags after arrays.
    const std::string longQ(40, 'I');
    // "ZB:B:i,1,2,3"
    const std::string array = std::string("ZBBi\x03\0\0\0", 8) + std::string("\x01\0\0\0\x02\0\0\0\x03\0\0\0", 12);
    // The last case stores RG as an integer: marks go by tag name, whatever the value's type.
    const std::string cases[] = {
        "",
        auxString("RG", "g1"),
        auxI("NM", 2) + auxString("MD", "4") + auxString("RG", "a-read-group-with-a-long-name") + auxString("BI", "ABCD"),
        auxString("BD", "DDDD") + auxString("BI", "IIII") + auxString("RG", "x") + auxString("RG", "second") + auxString("BI", "JJJJ"),
        auxString("XA", longQ) + array + auxString("BD", "ABCD") + auxI("RG", 4),
    };
    for (const std::string& fields : cases) {
        RecordPtr r = makeRecord("r", "4M", "ACGT", fields);
        BamAuxMarks checked;
        // The check also fills the marks during its pass, so it must succeed before they are
        // compared.
        ASSERT_EQ(bamRecordCheck(r.get(), checked), nullptr);
        const BamAuxMarks walked = bamAuxMark(r.get());
        for (const char* tag : {"RG", "BI", "BD"}) {
            const uint8_t* want = bamAuxFind(r.get(), tag);
            const uint8_t* BamAuxMarks::*field = tag[0] == 'R' ? &BamAuxMarks::rg
                                                  : tag[1] == 'I' ? &BamAuxMarks::bi
                                                                  : &BamAuxMarks::bd;
            // The case number is the element's distance from the start of the array, which works
            // only because fields is a reference and not a copy.
            EXPECT_EQ(checked.*field, want) << tag << " in case " << &fields - cases;
            EXPECT_EQ(walked.*field, want) << tag << " in case " << &fields - cases;
        }
    }
}

TEST(BamRecord, AuxRemoveAndSet) {
    const std::string fields = auxI("NM", 3) + auxString("MD", "10A5") + auxString("RG", "g1");
    // Removal of the first, a middle and the last field, and of an absent one.
    for (const char* tag : {"NM", "MD", "RG"}) {
        RecordPtr r = makeRecord("r", "4M", "ACGT", fields);
        const int32_t before = r->l_aux;
        ASSERT_TRUE(bamAuxRemove(r.get(), tag)) << tag;
        EXPECT_EQ(bamAuxFind(r.get(), tag), nullptr);
        EXPECT_LT(r->l_aux, before);
        EXPECT_EQ(bamRecordCheck(r.get()), nullptr);
        std::vector<uint8_t*> left;
        bamAuxList(r.get(), left);
        EXPECT_EQ(left.size(), 2u);
        // Removing an absent tag reports false.
        EXPECT_FALSE(bamAuxRemove(r.get(), tag));
    }
    // Replacing in place keeps the order; a longer value grows the buffer.
    struct Case {
        const char* tag;
        int64_t value;
        // The smallest type that holds the value is expected, unsigned from zero up: 7 fits C, 300
        // needs S and 70000 needs I; negative values use c, s and i.
        char type;
    } ints[] = {{"NM", 7, 'C'}, {"NM", 300, 'S'}, {"NM", 70000, 'I'}, {"NM", -5, 'c'}, {"NM", -300, 's'},
                {"NM", -70000, 'i'}, {"UQ", 45, 'C'}};
    for (const Case& c : ints) {
        RecordPtr r = makeRecord("r", "4M", "ACGT", fields);
        bamAuxSetInt(r.get(), c.tag, c.value);
        const uint8_t* f = bamAuxFind(r.get(), c.tag);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f[0], c.type);
        EXPECT_EQ(bamAuxInt(f), int32_t(c.value));
        EXPECT_EQ(bamRecordCheck(r.get()), nullptr);
        std::vector<uint8_t*> all;
        bamAuxList(r.get(), all);
        // UQ is not among the three starting fields, so setting it adds a fourth; NM is replaced.
        EXPECT_EQ(all.size(), std::string(c.tag) == "UQ" ? 4u : 3u);
        // Pointers from bamAuxList start at the tag name, unlike those from bamAuxFind, which
        // start at the type.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(all[0]), 2), "NM");  // replaced where it was
    }
    RecordPtr r = makeRecord("r", "4M", "ACGT", fields);
    // 1 << 33 fits neither 32-bit integer type, the widest an aux field offers.
    EXPECT_THROW(bamAuxSetInt(r.get(), "NM", int64_t(1) << 33), std::invalid_argument);
    const std::string longValue(5000, 'X');
    // Growing by about 5,000 bytes can move the buffer, so the fields are looked up again and no
    // earlier pointer is kept.
    bamAuxSetString(r.get(), "MD", longValue.c_str());
    EXPECT_GE(r->m_data, r->data_len);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bamAuxFind(r.get(), "MD") + 1)), longValue);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bamAuxFind(r.get(), "RG") + 1)), "g1");
    // Shrinks the field again, so the data after it has to move back down.
    bamAuxSetString(r.get(), "MD", "4");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bamAuxFind(r.get(), "MD") + 1)), "4");
    bamAuxSetString(r.get(), "MC", "4M");
    char text[64];
    std::vector<uint8_t*> all;
    bamAuxList(r.get(), all);
    ASSERT_EQ(all.size(), 4u);
    bamAuxToText(text, sizeof text, all[3]);
    EXPECT_STREQ(text, "MC:Z:4M");
    EXPECT_EQ(bamRecordCheck(r.get()), nullptr);
    // A record without aux data.
    RecordPtr bare = makeRecord("b", "4M", "ACGT");
    bamAuxSetInt(bare.get(), "NM", 1);
    EXPECT_EQ(bamAuxInt(bamAuxFind(bare.get(), "NM")), 1);
    // Two tag bytes, one type byte and a one-byte value.
    EXPECT_EQ(bare->l_aux, 4);
    EXPECT_EQ(bamRecordCheck(bare.get()), nullptr);
}

namespace {

TEST(BamRecord, AlignmentTagValuesCountAsCalmd) {
    // Every base has quality 30, so UQ is 30 per mismatching base.
    const struct {
        const char* cigar;
        const char* seq;
        const char* ref;  // from the record's start
        // nm counts mismatched, inserted and deleted bases; uq adds up qualities at mismatches
        // only. In the first case the deleted G and the final T against A make nm 2, while uq is
        // 30.
        int64_t nm, uq;
        const char* md;
    } cases[] = {
        {"2M1D3M", "ACGTT", "ACGGTA", 2, 30, "2^G2A0"},
        {"2S3M2I3M", "GGACGAATAC", "ACGTAC", 2, 0, "6"},      // clips never count, inserted bases do
        {"2M3N2M", "ACGT", "ACTTTGT", 0, 0, "4"},             // skipped reference is not compared
        {"4M", "A=NA", "ACGA", 1, 30, "2G1"},                // '=' matches, a read N never does
        {"4M", "ACGT", "ACNT", 1, 30, "2N1"},                // nor a reference N
        {"4M", "ACGT", "acgt", 0, 0, "4"},                   // soft-masked reference letters match
        {"4M", "ACGT", "AC", 2, 60, "2N0N0"},                // reference past its end reads as N
        {"1M2D1M", "AT", "ACGT", 2, 0, "1^CG1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cigar) + " " + c.seq + " " + c.ref);
        RecordPtr r = makeRecord("r", c.cigar, c.seq);
        std::string md;
        const AlignmentTagValues v = bamAlignmentTagValues(r.get(), c.ref, int64_t(strlen(c.ref)), &md);
        EXPECT_EQ(v.nm, c.nm);
        EXPECT_EQ(v.uq, c.uq);
        EXPECT_EQ(md, c.md);
        // Without an MD string the counts must not change.
        const AlignmentTagValues w = bamAlignmentTagValues(r.get(), c.ref, int64_t(strlen(c.ref)), nullptr);
        EXPECT_EQ(w.nm, c.nm);
        EXPECT_EQ(w.uq, c.uq);
    }
}

// Counting NM and UQ alone takes a faster path (sixteen bases at a time) than the walk that also
// writes MD; both must agree on long blocks of every kind of base, at odd and even read offsets.
TEST(BamRecord, AlignmentTagValuesFastCountsAgreeWithTheMdWalk) {
    // A fixed seed repeats the same cases on every run, so a failure can be reproduced.
    unsigned x = 12345;
    auto next = [&x](unsigned n) {
        x = x * 1103515245u + 12345u;
        // Unsigned overflow wraps by definition. The upper half is used because the low bits of
        // such a generator repeat after short periods.
        return (x >> 16) % n;
    };
    // Fourteen letters, matching next(14) below; the reference set likewise has 17. A change to
    // either string needs the same change in its bound.
    const char* readLetters = "ACGTACGTACGTN=";
    const char* refLetters = "ACGTACGTacgtNnRY*";
    for (int round = 0; round < 300; ++round) {
        std::string cigar, seq;
        int64_t refLen = 0;
        for (int k = 0, n = 1 + int(next(5)); k < n; ++k) {
            const unsigned len = 1 + next(70);
            // Half the choices are M, so aligned blocks dominate. A soft clip can come only first,
            // where it shifts the read offset of the blocks after it.
            const char op = k == 0 && next(3) == 0 ? 'S' : "MMMIDN"[next(6)];
            cigar += std::to_string(len) + op;
            if (op == 'M' || op == 'I' || op == 'S')
                for (unsigned i = 0; i < len; ++i) seq += readLetters[next(14)];
            // Sums just the operations that consume reference, so the generated reference covers
            // the alignment exactly.
            if (op == 'M' || op == 'D' || op == 'N') refLen += len;
        }
        // A CIGAR made only of D and N gives no read bases and nothing to compare.
        if (seq.empty()) continue;
        std::string ref;
        for (int64_t i = 0; i < refLen; ++i) ref += refLetters[next(17)];
        RecordPtr r = makeRecord("r", cigar, seq);
        uint8_t* quals = bamRecordQual(r.get());
        // Varied qualities replace the constant 30, so a sum taken at the wrong base is likely to
        // show.
        for (int32_t i = 0; i < r->l_qseq; ++i) quals[i] = uint8_t(next(60));
        SCOPED_TRACE(cigar);
        std::string md;
        // The whole reference, then one cut short (the end reads as N, both paths take the walk).
        for (int64_t have : {refLen, refLen / 2}) {
            // Asking for MD selects the full walk, whose counts are the yardstick here; the MD
            // text itself is not compared.
            const AlignmentTagValues slow = bamAlignmentTagValues(r.get(), ref.data(), have, &md);
            const AlignmentTagValues fast = bamAlignmentTagValues(r.get(), ref.data(), have, nullptr);
            EXPECT_EQ(fast.nm, slow.nm);
            EXPECT_EQ(fast.uq, slow.uq);
        }
    }
}

}  // namespace

}  // namespace korva
