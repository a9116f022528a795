// The aligned-read record every algo works on (Read, BAMRead), CIGAR block iteration and read text helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "readdata/bamflags.h"
#include "readdata/bamrecord.h"
#include "readdata/bases.h"
#include "readdata/locus.h"
#include "readdata/readgroup.h"

namespace korva::inline readdata {

struct ReadClip;

// A CIGAR word (length << 4 | op) that may sit at any byte address inside record data.
typedef uint32_t CigarWord __attribute__((aligned(1), may_alias));

// CIGAR operation classes of the block iterator.
enum : uint32_t {
    kCigarClassMatch = 1,       // M, =, X
    kCigarClassIns = 2,         // I
    kCigarClassDel = 4,         // D
    kCigarClassSoftClip = 16,   // S
    kCigarClassOther = 1u << 31 // N, H, P, B as the class of the next operation
};

// Iteration over the CIGAR blocks of a read inside a reference window.
struct CigarBlockIter {
    uint32_t refBegin = 0;   // block reference begin
    uint32_t refEnd = 0;     // reference cursor: block reference end
    uint32_t winBegin = 0;   // window, clamped to the read's aligned span; callers may narrow it
    uint32_t winEnd = 0;
    uint32_t readBegin = 0;  // block read-offset begin
    uint32_t readEnd = 0;    // read cursor: block read-offset end
    uint32_t next = 0;       // index of the next CIGAR operation
    uint32_t mask = 0;       // classes to return
    uint32_t cls = 0;        // class of the current block
    uint32_t prevCls = 0;    // class of the previous operation (own class when clipped at the window begin)
    uint32_t nextCls = 0;    // class of the next operation (own class when clipped at the window end, 0 after the last)
};

// Process-wide read-only insertion/deletion-quality default ('N', Phred 45 + 33) covering at least
// length bytes; the buffers are built once and never move, so the pointer stays valid for the process.
const char* defaultIndelQuals(size_t length);
// True when p is one of those shared buffers (the read has no "BI"/"BD" tag of its own).
bool isDefaultIndelQuals(const char* p);

inline constexpr char unknownBase = 'N';

// Number of read bases the CIGAR consumes (M, I, S, =, X).
int64_t cigarQueryLength(const CigarWord* cigar, int count);

class Read {
public:
    Read() = default;
    Read(const Read&) = default;
    Read& operator=(const Read&) = default;
    virtual ~Read() = default;

    char* name = nullptr;            // start of the record data: the NUL-terminated read name
    mutable char* seq = nullptr;     // decoded bases, null until set (see getSeq)
    const uint8_t* qual = nullptr;   // raw Phred qualities, no +33
    int32_t length = 0;              // number of bases (l_qseq)
    uint8_t mapq = 0;
    uint8_t extFlags = 0;
    uint16_t flag = 0;
    int32_t tid = -1;                // contig id in the run's merged numbering
    Locus start = 0;                 // 0-based leftmost aligned position
    Locus end = 0;                   // exclusive end of the alignment
    int32_t mateTid = -1;
    int32_t mateStart = -1;
    int32_t tlen = 0;                // signed template length
    const CigarWord* cigar = nullptr;
    int32_t ncigar = 0;
    ReadGroup* rg = nullptr;

    // Per-base arrays of length entries; none is NUL-terminated.
    virtual const char* getSeq() const { return seq; }
    virtual const uint8_t* getQual() const { return qual; }
    virtual const char* getInsQual() const { return defaultIndelQuals(static_cast<size_t>(length)); }
    virtual const char* getDelQual() const { return defaultIndelQuals(static_cast<size_t>(length)); }
    // Builds a record from the fields, without tags; reuses out's buffer when large enough.
    virtual void encode(BamRecord& out) const;
    // Points the fields into rec (no copy; rec must outlive the read's use). Leaves rg alone.
    // Throws std::runtime_error when the CIGAR consumes more bases than the record holds.
    virtual void decode(const BamRecord& rec);

    uint32_t filterWord() const { return (static_cast<uint32_t>(extFlags) << 16) | flag; }

    // The FLAG bits by name (bamflags.h).
    bool isPaired() const { return flag & kFlagPaired; }
    bool isUnmapped() const { return flag & kFlagUnmapped; }
    bool isMateUnmapped() const { return flag & kFlagMateUnmapped; }
    bool isReverse() const { return flag & kFlagReverse; }
    bool isMateReverse() const { return flag & kFlagMateReverse; }
    bool isFirstOfPair() const { return flag & kFlagFirst; }
    bool isSecondOfPair() const { return flag & kFlagSecond; }
    bool isQcFail() const { return flag & kFlagQcFail; }
    bool isDuplicate() const { return flag & kFlagDuplicate; }
    // Neither secondary nor supplementary.
    bool isPrimary() const { return !(flag & kFlagNotPrimary); }
    // Paired and the mate mapped (the read itself may be unmapped).
    bool pairedWithMappedMate() const { return (flag & (kFlagPaired | kFlagMateUnmapped)) == kFlagPaired; }
    // Paired, the read and its mate both mapped.
    bool pairedBothMapped() const { return (flag & (kFlagPaired | kFlagEitherUnmapped)) == kFlagPaired; }
    // The read and its mate on opposite strands (by the two strand bits alone).
    bool matesOnOppositeStrands() const { return isReverse() != isMateReverse(); }

    // Read offsets [readBeg, readEnd) covering the reference window [beg, end); false without overlap.
    bool getAlignment(Locus beg, Locus end, int& readBeg, int& readEnd) const;
    // Starts an iteration over the blocks of the classes in mask that meet [beg, end).
    void initBlockIter(CigarBlockIter& it, Locus beg, Locus end, int mask) const;
    bool nextBlock(CigarBlockIter& it) const;
    // Soft-clipped bases with quality >= minQual at the front and at the back.
    void countClippedQuals(int& leading, int& trailing, uint8_t minQual) const;
    std::string cigarString() const;
    // 12 flag letters (bit 11 down to bit 0, '-' for clear bits) and a NUL.
    static void flagString(uint16_t flags, char out[13]);
    std::string flagString() const;
    static void printFlagLegend();
    // Three-way order of reads with equal starts: forward first, then name, FLAG, MAPQ, mate, TLEN.
    int compare(const Read& other) const;

    // Clips to windows (see readclip.h).
    bool clip(Locus beg, Locus end, uint8_t minQual, ReadClip& out, bool alignedOnly) const;
    bool getAlignedRange(Locus beg, Locus end, ReadClip& out) const;
    bool clipRange(Locus beg, Locus end, Locus eventPos, int eventSpan, uint8_t maxTrimQual, ReadClip& out) const;

protected:
    // Fields 1-15 from a record whose data lies at data (the record's own buffer or a copy).
    void decodeFields(const BamRecord& rec, uint8_t* data);
};

// A Read that owns a private copy of its record: data, any added BI/BD tags and the space the bases
// are decoded into share one buffer.
class BAMRead : public Read {
public:
    // Copies rec. With addIndelQuals, missing "BI"/"BD" tags are appended as read-length 'N' strings.
    // A BI/BD value that is not a string of read length is kept in the record but counts as absent
    // (with addIndelQuals, its 'N' string is held outside the record's tags); a warning names the
    // first such read of each source. Throws std::runtime_error (naming the read, and source when
    // given) when the CIGAR consumes more bases than the record holds.
    BAMRead(const BamRecord* rec, ReadGroup* rg, bool addIndelQuals, const char* source = nullptr);
    // The same read with the object and its buffer in one allocation (one malloc per read
    // instead of two); delete it as any other read.
    // marks, when given, are the record's "BI"/"BD" fields already found (see bamAuxMark).
    static std::unique_ptr<BAMRead> create(const BamRecord* rec, ReadGroup* rg, bool addIndelQuals,
                                           const char* source = nullptr, const BamAuxMarks* marks = nullptr);
    // Both forms come from one allocator (slabs carved in read order, see read.cpp), so that one
    // deallocation serves both.
    static void* operator new(size_t size);
    static void operator delete(void* p) noexcept;
    BAMRead(const BAMRead&) = delete;
    BAMRead& operator=(const BAMRead&) = delete;
    ~BAMRead() override;

    const char* getSeq() const override;
    const char* getInsQual() const override;
    const char* getDelQual() const override;
    // Copies the stored record with the current contig ids and FLAG, minus any "PG" tag.
    void encode(BamRecord& out) const override;

    const BamRecord& record() const { return rec_; }

private:
    struct Layout;
    static Layout plan(const BamRecord* rec, bool addIndelQuals, const char* source, const BamAuxMarks* marks);
    BAMRead(const Layout& layout, const BamRecord* rec, ReadGroup* rg, uint8_t* buffer);
    void build(const Layout& layout, const BamRecord* rec, uint8_t* buffer);

    BamRecord rec_{};     // data points into buf_ (aligned so that the CIGAR is 4-byte aligned)
    uint8_t* buf_ = nullptr;
    bool ownsBuffer_ = true;  // false when buf_ follows the object in its own allocation
    int32_t biOffset_ = 0;  // offset of the BI value in rec_.data, 0 = absent
    int32_t bdOffset_ = 0;
    int32_t spareLength_ = 0;  // bytes decoded bases may use (covers the CIGAR of a read without bases)
};

}  // namespace korva::inline readdata
