// In-memory BAM alignment record and alignment header, and the small operations on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "readdata/bamflags.h"

namespace korva::inline readdata {

// One alignment record. The fixed part mirrors the eight 32-bit words of a BAM record;
// `data` holds, without gaps: name (NUL-terminated, l_qname bytes), CIGAR (n_cigar
// little-endian words len<<4|op), bases (4-bit codes, (l_qseq+1)/2 bytes), qualities
// (l_qseq bytes) and aux fields (l_aux bytes).
// Records and their buffers come from the C allocator and are released with free,
// buffer first (bamRecordFree); capacities grow to the next power of two.
struct BamRecord {
    int32_t tid;
    int32_t pos;
    uint16_t bin;
    uint8_t mapq;
    uint8_t l_qname;
    uint16_t flag;  // kFlag* bits (bamflags.h)
    uint16_t n_cigar;
    int32_t l_qseq;
    int32_t mtid;
    int32_t mpos;
    int32_t isize;
    int32_t l_aux;
    int32_t data_len;
    int32_t m_data;
    uint8_t* data;
};

// The alignment header. Arrays and strings come from the C allocator; bamHeaderFree releases
// the contents and the owner frees the structure itself.
struct BamHeader {
    int32_t n_targets;
    char** target_name;
    uint32_t* target_len;
    uint32_t l_text;
    char* text;
};

// CIGAR operation codes. htslib's sam.h defines the same names with the same values as
// macros; when it comes first, its macros serve.
#ifndef BAM_CMATCH
enum : uint8_t {
    BAM_CMATCH = 0, BAM_CINS = 1, BAM_CDEL = 2, BAM_CREF_SKIP = 3, BAM_CSOFT_CLIP = 4,
    BAM_CHARD_CLIP = 5, BAM_CPAD = 6, BAM_CEQUAL = 7, BAM_CDIFF = 8, BAM_CBACK = 9
};
#endif
inline constexpr const char* kBamCigarLetters = "MIDNSHP=XB";
inline constexpr uint32_t kBamCigarTypes = 0x3C1A7;  // 2 bits per op: bit 0 query, bit 1 reference
inline constexpr const char* kBamBaseLetters = "=ACMGRSVTWYHKDBN";
inline constexpr const char* kBamBaseComplements = "=TGKCYWBASRDMHVN";

inline bool bamCigarConsumesQuery(uint32_t op) { return op < 16 && ((kBamCigarTypes >> (2 * op)) & 1); }
inline bool bamCigarConsumesRef(uint32_t op) { return op < 16 && ((kBamCigarTypes >> (2 * op)) & 2); }

// Size of the 32-byte fixed part of a record in a BAM file (after the 4-byte block_size).
inline constexpr int kBamCoreSize = 32;

// Aux type classes for comparison: 1 integer, 2 float, 3 double, 4 character, 5 string, 0 other.
extern const uint8_t auxTypeClass[256];

// ---- field access (no alignment assumption: CIGAR words are read with memcpy) ----
inline char* bamRecordName(const BamRecord* r) { return reinterpret_cast<char*>(r->data); }
inline uint8_t* bamRecordCigarPtr(const BamRecord* r) { return r->data + r->l_qname; }
uint32_t bamCigarWord(const BamRecord* r, int i);
inline uint8_t* bamRecordSeq(const BamRecord* r) { return r->data + r->l_qname + 4 * r->n_cigar; }
inline uint8_t* bamRecordQual(const BamRecord* r) { return bamRecordSeq(r) + (r->l_qseq + 1) / 2; }
inline uint8_t* bamRecordAux(const BamRecord* r) { return bamRecordQual(r) + r->l_qseq; }
inline int bamRecordBaseCode(const BamRecord* r, int i) { return (bamRecordSeq(r)[i >> 1] >> ((~i & 1) << 2)) & 0xf; }

// ---- allocation ----
// A zero-filled record with no buffer.
BamRecord* bamRecordAlloc();
// Releases the buffer, then the record. Null does nothing.
void bamRecordFree(BamRecord* r);
// Makes sure m_data >= size (new capacity: size rounded up to a power of two).
// Throws std::bad_alloc when memory runs out.
void bamRecordReserve(BamRecord* r, int64_t size);
// The smallest power of two >= v (v itself when already one); 1 for 0.
uint64_t bamRoundUpPow2(uint64_t v);

// ---- binary form ----
// Fills the fixed part from the eight little-endian words of a BAM record.
void bamRecordUnpackCore(BamRecord* r, const uint8_t core[kBamCoreSize]);
// Writes the fixed part as the eight words.
void bamRecordPackCore(const BamRecord* r, uint8_t core[kBamCoreSize]);
// Checks that the sizes of a record whose fixed part and data_len are set agree with its
// data, sets l_aux and walks the aux fields. Returns null when the record is sound,
// otherwise a short description of the fault. An unknown aux type ends the walk without fault.
const char* bamRecordCheck(BamRecord* r);
// Where the first "RG", "BI" and "BD" fields of a record lie (pointers to their type characters,
// null when absent): what every reader of the read path looks up, found in one walk.
struct BamAuxMarks {
    const uint8_t* rg = nullptr;
    const uint8_t* bi = nullptr;
    const uint8_t* bd = nullptr;
};
// bamRecordCheck that also fills marks from the same walk over the aux fields (on success).
const char* bamRecordCheck(BamRecord* r, BamAuxMarks& marks);
// Decodes one record (block_size, fixed part, data) from buf. Returns the bytes consumed,
// 0 when len is 0, or -1 when the bytes are short or malformed (reason in *why when given).
int64_t bamRecordDecode(BamRecord* r, const uint8_t* buf, size_t len, const char** why = nullptr);
// Appends block_size, the fixed part and the data of r.
void bamRecordEncode(const BamRecord* r, std::string& out);

// Serialises a header (magic, text, references) as it begins a BAM file.
void bamHeaderEncode(const BamHeader* h, std::string& out);
// Source of header bytes: returns the bytes read (fewer only at end of data), or -1 on failure.
struct BamByteSource {
    virtual ~BamByteSource() = default;
    virtual int64_t read(void* buf, size_t len) = 0;
};
enum class BamHeaderStatus { Ok, ReadError, FormatError };
// Reads a header including the magic. Buffers grow only as bytes actually arrive, so a
// corrupt length cannot cause a large allocation. On failure *out is null and *why says why.
BamHeaderStatus bamHeaderDecode(BamByteSource& src, BamHeader** out, const char** why);
// A zero-filled header.
BamHeader* bamHeaderAlloc();
// Frees names, both arrays and the text, not the structure. Null does nothing.
void bamHeaderFree(BamHeader* h);

// ---- record operations ----
int bamRecordCompareCoord(const BamRecord* a, const BamRecord* b, bool skipTid, uint32_t ignoreMask);
// Exclusive reference end from pos and the CIGAR (a record without CIGAR gives pos).
uint32_t bamRecordEnd(const BamRecord* r, const uint8_t* cigar);
inline uint32_t bamRecordEnd(const BamRecord* r) { return bamRecordEnd(r, bamRecordCigarPtr(r)); }

// Size of an aux value from its type character on (type included), bounded by end:
// > 0 the size, -1 unknown type or array subtype, -2 the value runs past end.
int64_t bamAuxFieldSize(const uint8_t* type, const uint8_t* end);
// First field whose tag matches; returns the pointer to its type character, or null.
uint8_t* bamAuxFind(const BamRecord* r, const char tag[2]);
// The marks of r in one walk (the same fields bamAuxFind would find for each tag).
BamAuxMarks bamAuxMark(const BamRecord* r);
// Removes the first "PG" field; returns where it began, or null when there is none.
uint8_t* bamAuxDropPG(BamRecord* r);
// Removes the first field with the tag; false when there is none.
bool bamAuxRemove(BamRecord* r, const char tag[2]);
// Replaces the value of the first field with the tag in place, or appends the field: an integer
// in the smallest of the types C, S, I (c, s, i when negative), or a Z string. The buffer grows
// as needed; l_aux and data_len follow. Throws std::invalid_argument for an integer outside
// [-2^31, 2^32).
void bamAuxSetInt(BamRecord* r, const char tag[2], int64_t value);
void bamAuxSetString(BamRecord* r, const char tag[2], const char* value);
int32_t bamAuxInt(const uint8_t* field);
char bamAuxChar(const uint8_t* field);
// Pointers to the first tag character of every aux field, in order.
void bamAuxList(const BamRecord* r, std::vector<uint8_t*>& out);
// One aux field as SAM text (snprintf semantics); tagPtr points at the first tag character.
int bamAuxToText(char* buf, size_t size, const uint8_t* tagPtr);

// NM (mismatching, inserted and deleted bases) and UQ (sum of the mismatching bases' qualities)
// as samtools calmd counts them: a base matches when it equals the reference base and neither is
// N, or when it is '='. ref holds the reference from the record's start, refLen bases of it;
// beyond them the reference reads as N. With md, also the MD text ("10A5^AC6").
struct AlignmentTagValues {
    int64_t nm = 0;
    int64_t uq = 0;
};
AlignmentTagValues bamAlignmentTagValues(const BamRecord* r, const char* ref, int64_t refLen, std::string* md);

void bamRecordBases(const BamRecord* r, char* out, bool revComp);
void bamRecordSetBases(BamRecord* r, const char* text, bool revComp);
BamRecord* bamRecordDup(const BamRecord* r);
BamRecord* bamRecordCopy(BamRecord* dst, const BamRecord* src);
void bamMateFlagSync(uint16_t* flagA, uint16_t* flagB);
int32_t bamInsertSize(int32_t tid1, uint16_t flag1, int32_t start1, int32_t end1,
                      int32_t tid2, uint16_t flag2, int32_t start2, int32_t end2);
// Field-by-field comparison; tags may be null. Throws std::runtime_error for corrupt BI/BD values.
int bamRecordDiff(const BamRecord* a, const BamRecord* b, int level, const std::vector<std::string>* tags,
                  int* coordResult, bool skipTid, uint32_t ignoreMask);

}  // namespace korva::inline readdata
