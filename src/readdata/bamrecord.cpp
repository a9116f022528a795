// BAM record and header operations: allocation, binary form, coordinate order, aux fields, bases, comparison.
#include "readdata/bamrecord.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <new>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/runstatus.h"

namespace korva::inline readdata {

namespace {

// Groups aux type characters so that values stored in different widths can still be compared: 'c'
// and 'I' both give class 1, so NM:C:5 and NM:i:5 meet in the integer branch of compareAuxValues.
// Class 0 covers arrays ('B') and unknown types.
constexpr uint8_t makeClass(char c) {
    switch (c) {
        case 'c': case 'C': case 's': case 'S': case 'i': case 'I': return 1;
        case 'f': case 'F': return 2;
        case 'd': case 'D': return 3;
        case 'a': case 'A': return 4;
        case 'z': case 'Z': case 'h': case 'H': return 5;
        default: return 0;
    }
}

// Filled at compile time, so a lookup is one byte load. Byte values above 127 match no case in
// makeClass and get class 0.
struct ClassTable {
    uint8_t v[256];
    constexpr ClassTable() : v{} {
        for (int i = 0; i < 256; ++i) v[i] = makeClass(static_cast<char>(i));
    }
};
constexpr ClassTable kClassTable;

// Copies through memcpy because CIGAR words and aux values follow a read name of arbitrary length
// and need not be aligned. The bytes keep the host's order, which matches BAM's little-endian
// layout on little-endian machines.
inline int32_t rd32(const uint8_t* p) {
    int32_t v;
    memcpy(&v, p, 4);
    return v;
}
inline uint32_t rdu32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
inline void wr32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

// Clamps a 64-bit difference into an int result without changing its sign.
inline int clampDiff(int64_t d) {
    // Two 32-bit positions can differ by more than an int holds: 2,000,000,000 - (-1,000,000,000)
    // is 3,000,000,000, which a plain cast would turn into -1,294,967,296 and so reverse the
    // order. The lower limit is -INT_MAX rather than INT_MIN so that a caller can negate the
    // result without overflow.
    if (d > INT_MAX) return INT_MAX;
    if (d < -INT_MAX) return -INT_MAX;
    return static_cast<int>(d);
}

// Value size of one element of a B array subtype, 0 when unknown.
inline int arrayElemSize(uint8_t sub) {
    // The letters are case-sensitive and 'd' is not accepted as an element type; varFieldSize
    // turns the 0 into its "unknown type" result.
    switch (sub) {
        case 'c': case 'C': case 'a': case 'A': return 1;
        case 's': case 'S': return 2;
        case 'i': case 'I': case 'f': case 'F': return 4;
        default: return 0;
    }
}

inline const uint8_t* recordEnd(const BamRecord* r) { return r->data + r->data_len; }

// Offset of the aux area from data, computed in 64 bits.
inline int64_t auxOffset(const BamRecord* r) {
    // Layout of data: name with NUL, 4 bytes per CIGAR operation, bases at two per byte, one
    // quality byte per base, then aux. With l_qname 8, 2 operations and 5 bases that is 8 + 8 + 3
    // + 5 = 24. The sum needs 64 bits because l_qseq is still unchecked when checkRecord asks for
    // it.
    return int64_t(r->l_qname) + 4 * int64_t(r->n_cigar) + (int64_t(r->l_qseq) + 1) / 2 + int64_t(r->l_qseq);
}

}  // namespace

// Plain-array copy of kClassTable, indexed by type character; the macro lists sixteen entries at a
// time, so the sixteen bases 0, 16, ... 240 must all be present and in order.
const uint8_t auxTypeClass[256] = {
#define R16(b) kClassTable.v[b], kClassTable.v[b + 1], kClassTable.v[b + 2], kClassTable.v[b + 3], \
    kClassTable.v[b + 4], kClassTable.v[b + 5], kClassTable.v[b + 6], kClassTable.v[b + 7],       \
    kClassTable.v[b + 8], kClassTable.v[b + 9], kClassTable.v[b + 10], kClassTable.v[b + 11],     \
    kClassTable.v[b + 12], kClassTable.v[b + 13], kClassTable.v[b + 14], kClassTable.v[b + 15]
    R16(0), R16(16), R16(32), R16(48), R16(64), R16(80), R16(96), R16(112),
    R16(128), R16(144), R16(160), R16(176), R16(192), R16(208), R16(224), R16(240)
#undef R16
};

uint32_t bamCigarWord(const BamRecord* r, int i) { return rdu32(bamRecordCigarPtr(r) + 4 * size_t(i)); }

// The zeroed record has a null data pointer and m_data 0, a state that bamRecordReserve can grow
// from directly, since realloc of a null pointer allocates. Release it with bamRecordFree, which
// uses the matching free().
BamRecord* bamRecordAlloc() {
    auto* r = static_cast<BamRecord*>(calloc(1, sizeof(BamRecord)));
    if (!r) throw std::bad_alloc();
    return r;
}

void bamRecordFree(BamRecord* r) {
    if (!r) return;
    free(r->data);
    free(r);
}

// Smallest power of two not below v; 0 and 1 both give 1. Decrementing first keeps exact powers
// unchanged: 8 becomes 7 (binary 111), the shifts leave it, and adding 1 gives 8. For 5, 4 (100)
// is smeared to 111, which also gives 8.
uint64_t bamRoundUpPow2(uint64_t v) {
    if (v <= 1) return 1;
    --v;
    v |= v >> 1;
    v |= v >> 2;
    v |= v >> 4;
    v |= v >> 8;
    v |= v >> 16;
    v |= v >> 32;
    return v + 1;
}

// Makes room for size bytes and keeps the present contents; data_len is left alone. The block may
// move, so pointers into r->data taken earlier, such as aux pointers and BamAuxMarks, must not be
// used after a call that grows it.
void bamRecordReserve(BamRecord* r, int64_t size) {
    if (size <= r->m_data) return;
    if (size > INT32_MAX) throw std::bad_alloc();
    uint64_t cap = bamRoundUpPow2(uint64_t(size));
    // Rounding a size above 2^30 up gives 2^31, which m_data cannot hold, so the capacity stops at
    // INT32_MAX; the test above has already made sure that size itself fits.
    if (cap > uint64_t(INT32_MAX)) cap = INT32_MAX;
    void* p = realloc(r->data, cap);
    // A failed realloc leaves the old block valid, and r still owns it because data and m_data are
    // changed only after this test.
    if (!p) throw std::bad_alloc();
    r->data = static_cast<uint8_t*>(p);
    r->m_data = static_cast<int32_t>(cap);
}

// Splits the 32-byte fixed part into fields. The third word packs bin (high 16 bits), mapq (next
// 8) and name length (low 8); the fourth packs flag over n_cigar. For example 0x12493C08 gives bin
// 0x1249, mapq 60 and l_qname 8. l_aux is not part of it and is set later by checkRecord.
void bamRecordUnpackCore(BamRecord* r, const uint8_t core[kBamCoreSize]) {
    r->tid = rd32(core);
    r->pos = rd32(core + 4);
    uint32_t w = rdu32(core + 8);
    r->bin = w >> 16;
    r->mapq = (w >> 8) & 0xff;
    r->l_qname = w & 0xff;
    w = rdu32(core + 12);
    r->flag = w >> 16;
    r->n_cigar = w & 0xffff;
    r->l_qseq = rd32(core + 16);
    r->mtid = rd32(core + 20);
    r->mpos = rd32(core + 24);
    r->isize = rd32(core + 28);
}

// Exact inverse of bamRecordUnpackCore: a change to the offsets or shifts in one must be made in
// the other.
void bamRecordPackCore(const BamRecord* r, uint8_t core[kBamCoreSize]) {
    wr32(core, uint32_t(r->tid));
    wr32(core + 4, uint32_t(r->pos));
    wr32(core + 8, uint32_t(r->bin) << 16 | uint32_t(r->mapq) << 8 | r->l_qname);
    wr32(core + 12, uint32_t(r->flag) << 16 | r->n_cigar);
    wr32(core + 16, uint32_t(r->l_qseq));
    wr32(core + 20, uint32_t(r->mtid));
    wr32(core + 24, uint32_t(r->mpos));
    wr32(core + 28, uint32_t(r->isize));
}

namespace {

// Size of a fixed-size aux value with its type character: 2, 3, 5 or 9; 0 for the
// variable-size types (Z, H, B) and for unknown types.
struct FixedSizes {
    // A zero entry means "not fixed" and sends auxFieldSize on to varFieldSize, which tells
    // variable-size types from unknown ones.
    uint8_t v[256];
    constexpr FixedSizes() : v{} {
        // Sizes count the type character too: 'S' is 1 + 2 = 3 bytes, 'd' is 1 + 8 = 9.
        for (char c : {'A', 'a', 'C', 'c'}) v[uint8_t(c)] = 2;
        for (char c : {'S', 's'}) v[uint8_t(c)] = 3;
        for (char c : {'I', 'i', 'F', 'f'}) v[uint8_t(c)] = 5;
        for (char c : {'D', 'd'}) v[uint8_t(c)] = 9;
    }
};
constexpr FixedSizes kFixedSizes;

// Strings and arrays (room > 0).
[[gnu::noinline]] int64_t varFieldSize(const uint8_t* type, int64_t room) {
    int64_t size;
    switch (*type) {
        case 'Z': case 'z': case 'H': case 'h': {
            // Most strings (RG, MD, MC) are short: look at their first bytes before calling memchr.
            const int64_t head = std::min<int64_t>(room - 1, 16);
            // Starts at 1 to step over the type character. The size returned counts the type and
            // the NUL: for the bytes Z a b NUL the NUL is at k = 3 and the size is 4.
            for (int64_t k = 1; k <= head; ++k)
                if (!type[k]) return k + 1;
            // When the head already covered the remaining bytes there is nothing left for memchr,
            // and the string has no terminator inside the record. This also handles a type
            // character that is the record's last byte (room 1, head 0).
            if (head == room - 1) return -2;
            const void* nul = memchr(type + 1 + head, 0, size_t(room - 1 - head));
            if (!nul) return -2;
            return static_cast<const uint8_t*>(nul) - type + 1;
        }
        case 'B': case 'b': {
            // An array holds type, subtype, a 4-byte count and the elements. Each test guards the
            // read that follows it, and an unknown subtype is reported as -1 even when the count
            // is cut off.
            if (room < 2) return -2;
            int es = arrayElemSize(type[1]);
            if (!es) return -1;
            if (room < 6) return -2;
            int32_t n = rd32(type + 2);
            if (n < 0) return -2;
            // Six bytes of prefix plus the elements, in 64 bits because the count can be near
            // 2^31. An array of three 'S' values takes 6 + 3 * 2 = 12 bytes.
            size = 6 + int64_t(n) * es;
            return size <= room ? size : -2;
        }
        default: return -1;
    }
}

// Size of a field from its type character on, without the two tag bytes. The result is -1 for an
// unknown type and -2 for a field that does not fit before end; checkRecord depends on that
// difference for its messages, while auxWalk stops on either. Fixed sizes are settled here by one
// table load, and the out-of-line function is called just for the rest.
inline int64_t auxFieldSize(const uint8_t* type, const uint8_t* end) {
    if (type >= end) return -2;
    int64_t room = end - type;
    int64_t size = kFixedSizes.v[*type];
    if (size) return size <= room ? size : -2;
    return varFieldSize(type, room);
}

}  // namespace

int64_t bamAuxFieldSize(const uint8_t* type, const uint8_t* end) { return auxFieldSize(type, end); }

namespace {

// Tag names as the two bytes read little-endian.
constexpr uint16_t tagKey(char a, char b) { return uint16_t(uint8_t(a) | (uint8_t(b) << 8)); }

// The two tag bytes are compared as one number: 'R' 0x52 and 'G' 0x47 give 0x4752. A mark points
// at the type character, two bytes past the tag, and the first field wins when a tag is repeated,
// which agrees with bamAuxFind.
inline void markField(BamAuxMarks& m, const uint8_t* p) {
    switch (uint16_t(p[0] | (p[1] << 8))) {
        case tagKey('R', 'G'): if (!m.rg) m.rg = p + 2; break;
        case tagKey('B', 'I'): if (!m.bi) m.bi = p + 2; break;
        case tagKey('B', 'D'): if (!m.bd) m.bd = p + 2; break;
        default: break;
    }
}

// Validates a record whose fixed fields and data are filled in, and sets l_aux on the way. Returns
// null when the record is well formed, else a constant message. The tests are ordered so that each
// one makes the next reads stay inside data. kMark adds the collection of RG, BI and BD to the
// same pass, so a caller needing them avoids a second walk; with false, marks may be null.
template <bool kMark>
const char* checkRecord(BamRecord* r, BamAuxMarks* marks) {
    if (r->data_len < 0) return "negative data length";
    if (r->l_qname == 0) return "empty read name";
    if (r->l_qseq < 0) return "negative read length";
    if (r->l_qname > r->data_len) return "read name beyond the record";
    if (r->data[r->l_qname - 1] != 0) return "read name without NUL";
    int64_t off = auxOffset(r);
    // Comes before the wider test so that the message names the part that overruns first.
    if (int64_t(r->l_qname) + 4 * int64_t(r->n_cigar) > r->data_len) return "CIGAR beyond the record";
    if (off > r->data_len) return "bases or qualities beyond the record";
    // Operation codes run from 0 (M) to 8 (X); a higher one is no CIGAR any reader knows.
    // The operations that consume the read (M, I, S, =, X) cover its bases exactly.
    int64_t queryLength = 0;
    // At most 65,535 operations of less than 2^28 bases each are summed, far below the limit of
    // the 64-bit total.
    for (uint32_t k = 0; k < r->n_cigar; ++k) {
        uint32_t w;
        memcpy(&w, r->data + r->l_qname + 4 * k, 4);
        uint32_t op = w & 0xf;
        if (op > 8) return "CIGAR operation code above 8";
        if ((0x193u >> op) & 1u) queryLength += w >> 4;  // M I S = X
    }
    // A record may leave out its bases (l_qseq 0) or its CIGAR, and then there is nothing to
    // compare.
    if (r->l_qseq > 0 && r->n_cigar > 0 && queryLength != r->l_qseq) return "CIGAR and sequence lengths differ";
    // From here l_aux equals data_len minus the aux offset, and the functions that add or remove
    // fields must keep it so. bamRecordDiff compares aux areas by this length.
    r->l_aux = static_cast<int32_t>(r->data_len - off);
    const uint8_t* p = r->data + off;
    const uint8_t* end = r->data + r->data_len;
    while (p < end) {
        // The shortest prefix is two tag bytes and a type; without this test the reads of p[1] and
        // p[2] could pass the end.
        if (end - p < 3) return "aux field beyond the record";
        // Tag names are two printable characters (samtools takes names such as "A!" from other
        // tools); spaces, control bytes and bytes above 126 make records that text readers refuse.
        if (p[0] < '!' || p[0] > '~' || p[1] < '!' || p[1] > '~') return "invalid aux tag name";
        int64_t s = auxFieldSize(p + 2, end);
        // An unknown type leaves the rest of the record unreadable: no reader can copy it on.
        if (s == -1) return "unknown aux type";
        if (s < 0) return "aux value beyond the record";
        if constexpr (kMark) markField(*marks, p);
        // s already includes the type character, so only the tag's two bytes are added; for NM:C:5
        // the step is 2 + 2 = 4. The loop ends exactly at end, because each field was found to
        // fit.
        p += 2 + s;
    }
    return nullptr;
}

}  // namespace

const char* bamRecordCheck(BamRecord* r) { return checkRecord<false>(r, nullptr); }

const char* bamRecordCheck(BamRecord* r, BamAuxMarks& marks) {
    // Clears marks left from an earlier record, since markField never replaces one that is set.
    // The new marks point into r->data and last until that buffer moves or its fields shift.
    marks = BamAuxMarks{};
    return checkRecord<true>(r, &marks);
}

// Decodes one record from the front of buf, block_size word included. Returns the bytes consumed,
// 0 for an empty buffer and -1 on bad input with the reason in *why. A caller can step through a
// buffer by adding the result to its position. On failure r may already hold the new fields, so
// its former content is gone.
int64_t bamRecordDecode(BamRecord* r, const uint8_t* buf, size_t len, const char** why) {
    const char* dummy;
    if (!why) why = &dummy;
    if (len == 0) return 0;
    if (len < 4 + size_t(kBamCoreSize)) {
        *why = "record shorter than its fixed part";
        return -1;
    }
    int32_t bs = rd32(buf);
    // block_size counts the bytes after itself, so it covers at least the 32 fixed bytes. The test
    // also rejects negative values, which must happen before the conversion to uint64_t below.
    if (bs < kBamCoreSize) {
        *why = "block_size below 32";
        return -1;
    }
    if (uint64_t(bs) + 4 > len) {
        *why = "record beyond the data";
        return -1;
    }
    bamRecordUnpackCore(r, buf + 4);
    int32_t dl = bs - kBamCoreSize;
    // Reuses the buffer of an earlier record when it is large enough, so decoding in a loop with
    // one record seldom allocates.
    bamRecordReserve(r, dl);
    if (dl) memcpy(r->data, buf + 4 + kBamCoreSize, size_t(dl));
    r->data_len = dl;
    // Also sets l_aux, which the fixed part does not carry; *why becomes null when the record is
    // accepted.
    if ((*why = bamRecordCheck(r)) != nullptr) return -1;
    return int64_t(bs) + 4;
}

// Appends to out without clearing it, so records can be gathered in one string. The leading word
// excludes its own 4 bytes: a record with 100 data bytes stores 132 and adds 136 bytes.
void bamRecordEncode(const BamRecord* r, std::string& out) {
    uint8_t head[4 + kBamCoreSize];
    wr32(head, uint32_t(r->data_len + kBamCoreSize));
    bamRecordPackCore(r, head + 4);
    out.append(reinterpret_cast<const char*>(head), sizeof head);
    out.append(reinterpret_cast<const char*>(r->data), size_t(r->data_len));
}

// ---------------- header ----------------

BamHeader* bamHeaderAlloc() {
    auto* h = static_cast<BamHeader*>(calloc(1, sizeof(BamHeader)));
    if (!h) throw std::bad_alloc();
    return h;
}

// Releases what the header points to, but not the BamHeader itself: its owner still calls free()
// on it, as the fail path of bamHeaderDecode does. Resetting the pointers and counts makes a
// second call do nothing.
void bamHeaderFree(BamHeader* h) {
    if (!h) return;
    if (h->target_name)
        for (int32_t i = 0; i < h->n_targets; ++i) free(h->target_name[i]);
    free(h->target_name);
    free(h->target_len);
    free(h->text);
    h->target_name = nullptr;
    h->target_len = nullptr;
    h->text = nullptr;
    h->n_targets = 0;
    h->l_text = 0;
}

// Appends the uncompressed header: magic, text length and text, reference count, then per
// reference the name length, name and sequence length. The text goes out without the extra NUL
// that bamHeaderDecode puts behind it in memory.
void bamHeaderEncode(const BamHeader* h, std::string& out) {
    uint8_t w[4];
    out.append("BAM\1", 4);
    wr32(w, h->l_text);
    out.append(reinterpret_cast<char*>(w), 4);
    if (h->l_text) out.append(h->text, h->l_text);
    wr32(w, uint32_t(h->n_targets));
    out.append(reinterpret_cast<char*>(w), 4);
    for (int32_t i = 0; i < h->n_targets; ++i) {
        // The stored length counts the NUL: "chr1" writes 5 and then five bytes. The decoder
        // refuses names that break this.
        uint32_t ln = uint32_t(strlen(h->target_name[i]) + 1);
        wr32(w, ln);
        out.append(reinterpret_cast<char*>(w), 4);
        out.append(h->target_name[i], ln);
        wr32(w, h->target_len[i]);
        out.append(reinterpret_cast<char*>(w), 4);
    }
}

namespace {

// Reads exactly n bytes into a malloc'ed buffer of n + extra zero bytes, growing it only as data
// arrives. Returns 1 on success, 0 when the data ends early, -1 on a read failure.
int readGrowing(BamByteSource& src, uint64_t n, size_t extra, char** out) {
    constexpr uint64_t kStep = 1 << 20;
    char* buf = nullptr;
    uint64_t have = 0;
    while (true) {
        // Reads at least 1 MiB at a time and otherwise doubles what it has: 5 MiB arrive as 1, 1,
        // 2 and 1 MiB. A length field far larger than the data therefore costs memory in
        // proportion to the bytes that really came.
        uint64_t want = std::min<uint64_t>(n - have, std::max<uint64_t>(kStep, have));
        uint64_t cap = have + want + (have + want == n ? extra : 0);
        // Asking for at least one byte gives a non-null buffer even when n and extra are both 0.
        char* nb = static_cast<char*>(realloc(buf, cap ? cap : 1));
        if (!nb) {
            free(buf);
            throw std::bad_alloc();
        }
        buf = nb;
        if (want) {
            int64_t got = src.read(buf + have, want);
            if (got < 0) {
                free(buf);
                return -1;
            }
            have += uint64_t(got);
            // A count below the request is taken as the end of the data and is not retried, so the
            // source's read must fill the whole request whenever it can.
            if (uint64_t(got) < want) {
                free(buf);
                return 0;
            }
        }
        // Checked after the read, so n = 0 skips reading altogether and still delivers a
        // zero-filled buffer of extra bytes. On success the buffer belongs to the caller, who must
        // free() it.
        if (have == n) {
            memset(buf + n, 0, extra);
            *out = buf;
            return 1;
        }
    }
}

}  // namespace

// Reads a header from the source piece by piece. On Ok, *out owns a new header, to be released
// with bamHeaderFree and then free(); on any returned error *out stays null and *why holds the
// reason. The source is then positioned at the first record, because nothing beyond the last
// reference is read.
BamHeaderStatus bamHeaderDecode(BamByteSource& src, BamHeader** out, const char** why) {
    *out = nullptr;
    uint8_t w[4];
    // Each call overwrites w, so its value must be taken out before the next call. A short read
    // counts as a format error, a negative result as a read error.
    auto read4 = [&](BamHeaderStatus& st) -> bool {
        int64_t n = src.read(w, 4);
        if (n < 0) {
            st = BamHeaderStatus::ReadError;
            *why = "read failure";
            return false;
        }
        if (n < 4) {
            st = BamHeaderStatus::FormatError;
            *why = "header cut short";
            return false;
        }
        return true;
    };
    BamHeaderStatus st = BamHeaderStatus::Ok;
    if (!read4(st)) return st;
    if (memcmp(w, "BAM\1", 4) != 0) {
        *why = "not a BAM file";
        return BamHeaderStatus::FormatError;
    }
    BamHeader* h = bamHeaderAlloc();
    // Common exit once h exists: frees the arrays and the header, so it can be used at any stage
    // of the filling. That works because calloc zeroed the pointers and n_targets counts just the
    // names already stored.
    auto fail = [&](BamHeaderStatus s, const char* reason) {
        bamHeaderFree(h);
        free(h);
        *why = reason;
        return s;
    };
    if (!read4(st)) return fail(st, *why);
    h->l_text = rdu32(w);
    // The one extra zero byte lets the text be used as a C string, even when l_text is 0; l_text
    // itself does not count it.
    int rc = readGrowing(src, h->l_text, 1, &h->text);
    if (rc < 0) return fail(BamHeaderStatus::ReadError, "read failure");
    if (rc == 0) return fail(BamHeaderStatus::FormatError, "header text cut short");
    if (!read4(st)) return fail(st, *why);
    int32_t nref = rd32(w);
    if (nref < 0) return fail(BamHeaderStatus::FormatError, "negative reference count");
    // Arrays grow with the references actually read, never to a count taken on trust.
    int32_t cap = 0;
    for (int32_t i = 0; i < nref; ++i) {
        if (i == cap) {
            // Starts at no more than 1,024 entries and doubles up to nref: with 3,000 references
            // the capacities are 1024, 2048, 3000. Comparing with nref / 2 first keeps cap * 2
            // from overflowing.
            cap = cap ? (cap > nref / 2 ? nref : cap * 2) : std::min<int32_t>(nref, 1024);
            auto* nn = static_cast<char**>(realloc(h->target_name, sizeof(char*) * size_t(cap)));
            if (!nn) throw std::bad_alloc();
            // Stored in h at once, because realloc has released the old array and fail() must find
            // the current one.
            h->target_name = nn;
            auto* nl = static_cast<uint32_t*>(realloc(h->target_len, sizeof(uint32_t) * size_t(cap)));
            if (!nl) throw std::bad_alloc();
            h->target_len = nl;
        }
        if (!read4(st)) return fail(st, *why);
        int32_t lname = rd32(w);
        if (lname <= 0) return fail(BamHeaderStatus::FormatError, "reference name length not positive");
        char* name = nullptr;
        rc = readGrowing(src, uint64_t(lname), 0, &name);
        if (rc < 0) return fail(BamHeaderStatus::ReadError, "read failure");
        if (rc == 0) return fail(BamHeaderStatus::FormatError, "reference name cut short");
        // Ownership passes to h and n_targets is raised before the name is examined, so that a
        // failure on the next lines frees this name too.
        h->target_name[i] = name;
        h->n_targets = i + 1;
        h->target_len[i] = 0;
        // The last byte must be NUL and no earlier byte may be; the first test also guarantees
        // that strlen stops inside the buffer. A length of 5 fits "chr1", whose strlen is 4.
        if (name[lname - 1] != 0 || strlen(name) != size_t(lname - 1))
            return fail(BamHeaderStatus::FormatError, "reference name without NUL");
        if (!read4(st)) return fail(st, *why);
        h->target_len[i] = rdu32(w);
    }
    *out = h;
    return BamHeaderStatus::Ok;
}

// ---------------- record operations ----------------

int bamRecordCompareCoord(const BamRecord* a, const BamRecord* b, bool skipTid, uint32_t ignoreMask) {
    // The unsigned comparison sorts tid -1 (0xFFFFFFFF) behind every real reference, so records
    // without one come last. The same trick is used for mtid below. With skipTid the caller takes
    // the references as equal.
    if (!skipTid && a->tid != b->tid) return uint32_t(a->tid) < uint32_t(b->tid) ? -1 : 1;
    if (a->pos != b->pos) return clampDiff(int64_t(a->pos) - b->pos);
    bool ra = a->flag & kFlagReverse, rb = b->flag & kFlagReverse;
    // At equal positions forward reads come before reverse ones; names, flags and the mate fields
    // then break the remaining ties, so 0 means that all of these agree.
    if (ra != rb) return ra ? 1 : -1;
    int c = strcmp(bamRecordName(a), bamRecordName(b));
    if (c) return c;
    // Bits in ignoreMask, for instance a duplicate mark, do not count here. The strand was
    // compared above from the full flag, so masking the reverse bit has no effect on that step.
    int fa = a->flag & ~ignoreMask, fb = b->flag & ~ignoreMask;
    if (fa != fb) return fa - fb;
    if (a->mapq != b->mapq) return int(a->mapq) - int(b->mapq);
    if (a->mtid != b->mtid) return uint32_t(a->mtid) < uint32_t(b->mtid) ? -1 : 1;
    if (a->mpos != b->mpos) return clampDiff(int64_t(a->mpos) - b->mpos);
    if (a->isize != b->isize) return clampDiff(int64_t(a->isize) - b->isize);
    return 0;
}

// Computes the exclusive, 0-based end on the reference from a CIGAR passed separately, n_cigar
// words long. With pos 100 and 5S10M2D3M the end moves 110, 112, 115; the clip adds nothing. A
// record without operations that consume the reference gets end == pos.
uint32_t bamRecordEnd(const BamRecord* r, const uint8_t* cigar) {
    int n = r->n_cigar;
    uint32_t pos = uint32_t(r->pos);
    uint32_t end = pos;
    for (int k = 0; k < n; ++k) {
        uint32_t w = rdu32(cigar + 4 * k);
        uint32_t op = w & 0xf, len = w >> 4;
        // Steps the end back by len read bases. For 10M3B5M at position 0 the end is 10, then 7,
        // then 12. As the last operation it changes nothing.
        if (op == BAM_CBACK) {
            if (k == n - 1) break;
            uint32_t u = 0, v = 0;
            bool stopped = false;
            for (int j = k - 1; j >= 0; --j) {
                uint32_t wj = rdu32(cigar + 4 * j);
                uint32_t oj = wj & 0xf, lj = wj >> 4;
                // Going backward, u counts read bases and v reference bases already covered. This
                // operation reaches the wanted length, so just its missing part, len - u, is added
                // to v.
                if (bamCigarConsumesQuery(oj) && u + lj >= len) {
                    if (bamCigarConsumesRef(oj)) v += len - u;
                    stopped = true;
                    break;
                }
                if (bamCigarConsumesQuery(oj)) u += lj;
                if (bamCigarConsumesRef(oj)) v += lj;
            }
            // If the earlier operations hold fewer than len read bases, the end falls back to the
            // record's start.
            end = stopped ? end - v : pos;
        } else if (bamCigarConsumesRef(op)) {
            end += len;
        }
    }
    return end;
}

namespace {

// Walks the aux fields of r; calls fn(tagPtr, size-after-tag) for each complete field.
// Stops at an unknown type or at a field that runs past the record.
template <class Fn>
void auxWalk(const BamRecord* r, Fn fn) {
    // Common iterator of the aux functions below. fn returns true to go on and false to stop; the
    // size it receives includes the type character, so a whole field spans s + 2 bytes. fn must
    // not change the data and then continue, since p and end are fixed beforehand.
    int64_t off = auxOffset(r);
    if (off > r->data_len) return;
    const uint8_t* p = r->data + off;
    const uint8_t* end = recordEnd(r);
    while (end - p >= 3) {
        int64_t s = auxFieldSize(p + 2, end);
        if (s < 0) return;
        if (!fn(const_cast<uint8_t*>(p), s)) return;
        p += 2 + s;
    }
}

}  // namespace

// Returns a pointer to the type character of the first matching field, the form bamAuxInt and
// bamAuxChar expect, or null. It points into the record, so adding or removing fields can
// invalidate it. Fields behind a malformed one are not reached.
uint8_t* bamAuxFind(const BamRecord* r, const char tag[2]) {
    uint8_t* found = nullptr;
    auxWalk(r, [&](uint8_t* p, int64_t) {
        if (p[0] == uint8_t(tag[0]) && p[1] == uint8_t(tag[1])) {
            found = p + 2;
            return false;
        }
        return true;
    });
    return found;
}

BamAuxMarks bamAuxMark(const BamRecord* r) {
    BamAuxMarks m;
    auxWalk(r, [&](uint8_t* p, int64_t) {
        markField(m, p);
        // Stops early once all three marks are set; a record lacking one of them is walked to its
        // end.
        return !(m.rg && m.bi && m.bd);
    });
    return m;
}

// Removes the first PG field and returns the place where it stood, now the start of the following
// field or the end of the data; null means there was none.
uint8_t* bamAuxDropPG(BamRecord* r) {
    uint8_t* at = nullptr;
    int64_t size = 0;
    auxWalk(r, [&](uint8_t* p, int64_t s) {
        if (p[0] == 'P' && p[1] == 'G') {
            at = p;
            size = s + 2;
            return false;
        }
        return true;
    });
    if (!at) return nullptr;
    uint8_t* end = r->data + r->data_len;
    // The ranges overlap whenever the tail is longer than the gap, hence memmove. The end is
    // computed from the old data_len, so the lengths are reduced afterwards.
    memmove(at, at + size, size_t(end - (at + size)));
    r->data_len -= int32_t(size);
    r->l_aux -= int32_t(size);
    return at;
}

namespace {

// Start and size (tag included) of the first field with the tag; size 0 when there is none.
std::pair<uint8_t*, int64_t> auxSpan(BamRecord* r, const char tag[2]) {
    uint8_t* at = nullptr;
    int64_t size = 0;
    auxWalk(r, [&](uint8_t* p, int64_t s) {
        if (p[0] == uint8_t(tag[0]) && p[1] == uint8_t(tag[1])) {
            at = p;
            size = s + 2;
            return false;
        }
        return true;
    });
    return {at, size};
}

// Puts the field bytes in place of the first field with the same tag, or after the last field.
void auxPut(BamRecord* r, const std::string& field) {
    // The field string begins with its tag, so its first two bytes serve as the search key.
    // Without a match size is 0 and the same code below appends at the end.
    auto [at, size] = auxSpan(r, field.c_str());
    // Kept as an offset because bamRecordReserve may move the buffer and leave at dangling.
    int64_t offset = at ? at - r->data : r->data_len;
    int64_t grow = int64_t(field.size()) - size;
    if (grow > 0) bamRecordReserve(r, int64_t(r->data_len) + grow);
    uint8_t* p = r->data + offset;
    uint8_t* tail = p + size;
    // The tail moves before the new bytes are written, or a longer field would overwrite its
    // neighbour. Replacing NM:C (4 bytes) by NM:S (5 bytes) shifts the tail by one; a shorter
    // field pulls it back.
    memmove(p + field.size(), tail, size_t(r->data + r->data_len - tail));
    memcpy(p, field.data(), field.size());
    r->data_len = int32_t(r->data_len + grow);
    r->l_aux = int32_t(r->l_aux + grow);
}

}  // namespace

// Takes out the first field with the tag and closes the gap; returns false and leaves the record
// unchanged when there is none. A repeated tag needs repeated calls.
bool bamAuxRemove(BamRecord* r, const char tag[2]) {
    auto [at, size] = auxSpan(r, tag);
    if (!at) return false;
    memmove(at, at + size, size_t(r->data + r->data_len - (at + size)));
    r->data_len -= int32_t(size);
    r->l_aux -= int32_t(size);
    return true;
}

// Stores v in the narrowest type that holds it, unsigned for values from 0 up: 200 becomes 'C',
// 300 'S', 70,000 'I', -5 'c', -200 's'. The accepted range is -2^31 to 2^32 - 1; anything else
// throws before the record is touched.
void bamAuxSetInt(BamRecord* r, const char tag[2], int64_t v) {
    std::string f(tag, 2);
    auto put = [&f](char type, const void* value, size_t n) {
        f += type;
        f.append(static_cast<const char*>(value), n);
    };
    if (v >= 0 && v <= 0xFF) {
        uint8_t x = uint8_t(v);
        put('C', &x, 1);
    } else if (v >= 0 && v <= 0xFFFF) {
        uint16_t x = uint16_t(v);
        put('S', &x, 2);
    } else if (v >= 0 && v <= 0xFFFFFFFFLL) {
        uint32_t x = uint32_t(v);
        put('I', &x, 4);
    } else if (v >= -128 && v < 0) {
        int8_t x = int8_t(v);
        put('c', &x, 1);
    } else if (v >= -32768 && v < 0) {
        int16_t x = int16_t(v);
        put('s', &x, 2);
    } else if (v >= INT32_MIN && v < 0) {
        int32_t x = int32_t(v);
        put('i', &x, 4);
    } else {
        throw std::invalid_argument("aux integer out of range");
    }
    auxPut(r, f);
}

// Replaces or adds a Z field. The explicit '\0' is needed because appending a C string leaves its
// terminator out, and varFieldSize finds the field's end by that byte.
void bamAuxSetString(BamRecord* r, const char tag[2], const char* value) {
    std::string f(tag, 2);
    f += 'Z';
    f += value;
    f += '\0';
    auxPut(r, f);
}

// f points at the type character, as bamAuxFind returns it. A null pointer or a non-integer type
// gives 0, so a caller that must tell "absent" from "zero" has to test the pointer itself.
int32_t bamAuxInt(const uint8_t* f) {
    if (!f) return 0;
    switch (f[0]) {
        case 'c': return int8_t(f[1]);
        case 'C': return uint8_t(f[1]);
        case 's': { int16_t v; memcpy(&v, f + 1, 2); return v; }
        case 'S': { uint16_t v; memcpy(&v, f + 1, 2); return v; }
        case 'i': return rd32(f + 1);
        case 'I': return int32_t(rdu32(f + 1));
        default: return 0;
    }
}

char bamAuxChar(const uint8_t* f) {
    if (!f || f[0] != 'A') return 0;
    return char(f[1]);
}

// Unlike bamAuxFind, the pointers lead to the tag, not the type, so callers add 2 before comparing
// values. Clearing out first lets one vector be reused over many records.
void bamAuxList(const BamRecord* r, std::vector<uint8_t*>& out) {
    out.clear();
    auxWalk(r, [&](uint8_t* p, int64_t) {
        out.push_back(p);
        return true;
    });
}

// p points at the tag of a complete field. The return value is snprintf's: the full text length
// even when it exceeds size, so a result of size or more means the text was cut. 0 stands for a
// type without a text form here.
int bamAuxToText(char* buf, size_t size, const uint8_t* p) {
    char t = char(p[2]);
    const uint8_t* v = p + 3;
    switch (t) {
        case 'A':
            return snprintf(buf, size, "%c%c:%c:%c", p[0], p[1], t, v[0]);
        // All integer widths are printed as type i, as SAM text knows no other integer type;
        // NM:C:5 and NM:s:5 both read NM:i:5.
        case 'c': case 'C': case 's': case 'S': case 'i': case 'I':
            return snprintf(buf, size, "%c%c:i:%d", p[0], p[1], bamAuxInt(p + 2));
        case 'f': {
            float f;
            memcpy(&f, v, 4);
            return snprintf(buf, size, "%c%c:%c:%f", p[0], p[1], t, double(f));
        }
        case 'd': {
            double d;
            memcpy(&d, v, 8);
            return snprintf(buf, size, "%c%c:%c:%lf", p[0], p[1], t, d);
        }
        case 'Z': case 'H':
            return snprintf(buf, size, "%c%c:%c:%s", p[0], p[1], t, reinterpret_cast<const char*>(v));
        case 'B':
            return snprintf(buf, size, "%c%c:%c:-", p[0], p[1], t);
        default:
            return 0;
    }
}

// Writes exactly l_qseq letters and no terminating NUL. With revComp a reverse-strand record is
// turned back to the orientation of the original read: stored AAC comes out as GTT. Forward
// records are written as stored.
void bamRecordBases(const BamRecord* r, char* out, bool revComp) {
    int n = r->l_qseq;
    if (revComp && (r->flag & kFlagReverse)) {
        for (int i = 0; i < n; ++i) out[n - 1 - i] = kBamBaseComplements[bamRecordBaseCode(r, i)];
    } else {
        for (int i = 0; i < n; ++i) out[i] = kBamBaseLetters[bamRecordBaseCode(r, i)];
    }
}

namespace {
// Inverse of the two letter tables: fwd gives the code of a letter, rev the code whose complement
// is that letter. Characters outside the tables keep code 0.
struct CodeTables {
    uint8_t fwd[256];
    uint8_t rev[256];
    constexpr CodeTables() : fwd{}, rev{} {
        for (int i = 0; i < 16; ++i) {
            fwd[uint8_t(kBamBaseLetters[i])] = uint8_t(i);
            rev[uint8_t(kBamBaseComplements[i])] = uint8_t(i);
        }
    }
};
constexpr CodeTables kCodes;
}  // namespace

// Counterpart of bamRecordBases; with the same revComp it undoes that conversion. l_qseq and the
// flag must be set and the data area present beforehand, and text must hold l_qseq characters.
void bamRecordSetBases(BamRecord* r, const char* text, bool revComp) {
    int n = r->l_qseq;
    uint8_t* s = bamRecordSeq(r);
    // The codes are OR-ed in below, so old bits have to be cleared first; (n + 1) / 2 includes the
    // half-used byte of an odd length, whose low half stays 0.
    memset(s, 0, size_t(n + 1) / 2);
    bool rc = revComp && (r->flag & kFlagReverse);
    for (int i = 0; i < n; ++i) {
        uint8_t c = rc ? kCodes.rev[uint8_t(text[n - 1 - i])] : kCodes.fwd[uint8_t(text[i])];
        // Even positions go to the high half of a byte (shift 4), odd ones to the low half (shift
        // 0).
        s[i >> 1] |= c << ((~i & 1) << 2);
    }
}

// Deep copy: the struct assignment copies the source's data pointer too, so it is reset at once
// and replaced by a block of its own. The new capacity is exactly data_len, without the spare room
// of bamRecordReserve. Release it with bamRecordFree.
BamRecord* bamRecordDup(const BamRecord* r) {
    BamRecord* d = bamRecordAlloc();
    *d = *r;
    d->data = nullptr;
    d->m_data = 0;
    if (r->data_len > 0) {
        d->data = static_cast<uint8_t*>(malloc(size_t(r->data_len)));
        if (!d->data) {
            free(d);
            throw std::bad_alloc();
        }
        memcpy(d->data, r->data, size_t(r->data_len));
    }
    d->m_data = r->data_len;
    return d;
}

BamRecord* bamRecordCopy(BamRecord* dst, const BamRecord* src) {
    if (dst == src) return dst;
    bamRecordReserve(dst, src->data_len);
    if (src->data_len) memcpy(dst->data, src->data, size_t(src->data_len));
    // dst's own buffer and capacity are put aside because the struct assignment overwrites them;
    // without restoring them both records would point to the same data and the old block would be
    // lost.
    uint8_t* data = dst->data;
    int32_t cap = dst->m_data;
    *dst = *src;
    dst->data = data;
    dst->m_data = cap;
    return dst;
}

// Each read's own unmapped and reverse bits are taken as the truth and copied into the other's
// mate bits. If a is reverse and b lacks the mate-reverse bit, b gains it. The own bits are never
// changed, so the order of the four steps does not matter.
void bamMateFlagSync(uint16_t* a, uint16_t* b) {
    auto bit = [](uint16_t f, uint16_t m) { return (f & m) != 0; };
    auto set = [](uint16_t* f, uint16_t m, bool on) { *f = on ? (*f | m) : (*f & ~m); };
    if (bit(*a, kFlagUnmapped) != bit(*b, kFlagMateUnmapped)) set(b, kFlagMateUnmapped, bit(*a, kFlagUnmapped));
    if (bit(*a, kFlagMateUnmapped) != bit(*b, kFlagUnmapped)) set(a, kFlagMateUnmapped, bit(*b, kFlagUnmapped));
    if (bit(*a, kFlagReverse) != bit(*b, kFlagMateReverse)) set(b, kFlagMateReverse, bit(*a, kFlagReverse));
    if (bit(*a, kFlagMateReverse) != bit(*b, kFlagReverse)) set(a, kFlagMateReverse, bit(*b, kFlagReverse));
}

// Signed distance between the two 5' ends, seen from the first read; the ends passed in are
// exclusive. Unmapped reads and pairs on different references give 0.
int32_t bamInsertSize(int32_t tid1, uint16_t flag1, int32_t start1, int32_t end1,
                      int32_t tid2, uint16_t flag2, int32_t start2, int32_t end2) {
    if ((flag1 & kFlagUnmapped) || (flag2 & kFlagUnmapped) || tid1 != tid2) return 0;
    // A reverse read's 5' end is its last aligned base, one before the exclusive end. A forward
    // read at 100 and a reverse read ending at 300 give 100 and 299, so the result is 200; with
    // the reads exchanged it is -200.
    int64_t p1 = (flag1 & kFlagReverse) ? int64_t(end1) - 1 : start1;
    int64_t p2 = (flag2 & kFlagReverse) ? int64_t(end2) - 1 : start2;

    if (p2 > p1) return int32_t(p2 - p1 + 1);
    if (p2 < p1) return int32_t(p2 - p1 - 1);
    return 0;
}

namespace {

// Compares two aux values (type pointers) by class, then within the class.
int compareAuxValues(const uint8_t* fa, const uint8_t* fb) {
    int ca = auxTypeClass[fa[0]], cb = auxTypeClass[fb[0]];
    // Values of different classes are ordered by class number alone, which avoids comparing, say,
    // a string with an integer.
    if (ca != cb) return ca - cb;
    switch (ca) {
        case 4: return int(fa[1]) - int(fb[1]);
        // Relies on the terminating NUL that checkRecord has found inside the record.
        case 5: return strcmp(reinterpret_cast<const char*>(fa + 1), reinterpret_cast<const char*>(fb + 1));
        case 1: return clampDiff(int64_t(bamAuxInt(fa)) - bamAuxInt(fb));
        default: return 0;
    }
}

void checkQualTag(const BamRecord* r, const uint8_t* f, const std::string& tag, const char* which) {
    if (!f) return;
    // The value must leave room for the type character, l_qseq characters and the NUL, hence + 2.
    // A missing tag was let through above.
    if (f + int64_t(r->l_qseq) + 2 > recordEnd(r))
        throw InputError("corrupt aux data for tag " + tag + " in the " + which +
                         " bam file, read name " + bamRecordName(r));
}

}  // namespace

// Compares two records in growing depth and returns the sign of the first difference. Level 0 or
// less stops after the coordinate comparison, level 1 adds CIGAR, bases and qualities, and higher
// levels add aux data. coordResult receives the first step's result separately, so a caller can
// tell records at different places from records that differ in content.
int bamRecordDiff(const BamRecord* a, const BamRecord* b, int level, const std::vector<std::string>* tags,
                  int* coordResult, bool skipTid, uint32_t ignoreMask) {
    int c = bamRecordCompareCoord(a, b, skipTid, ignoreMask);
    if (coordResult) *coordResult = c;
    if (c || level <= 0) return c;

    // Size of the CIGAR, base and quality bytes together. They lie next to each other after the
    // name, so one memcmp covers all three; the sizes must agree first, or it could read past the
    // shorter record.
    int64_t sa = auxOffset(a) - a->l_qname, sb = auxOffset(b) - b->l_qname;
    if (sa != sb) return clampDiff(sa - sb);
    if (sa > 0) {
        c = memcmp(a->data + a->l_qname, b->data + b->l_qname, size_t(sa));
        if (c) return c;
    }
    if (level == 1) return 0;

    bool haveTags = tags && !tags->empty();
    // Levels 2 and 3 with a tag list compare just the listed tags, in list order. Without a list
    // they fall through to the comparison of the whole aux area.
    if ((level == 2 || level == 3) && haveTags) {
        for (const std::string& t : *tags) {
            // Both t[0] and t[1] are read below, so shorter names are passed over.
            if (t.size() < 2) continue;
            const uint8_t* fa = bamAuxFind(a, t.c_str());
            const uint8_t* fb = bamAuxFind(b, t.c_str());
            if (t == "BI" || t == "BD") {
                checkQualTag(a, fa, t, "first");
                checkQualTag(b, fb, t, "second");
            }
            if (!fa && !fb) continue;
            // A record that has the tag sorts after one that lacks it.
            if (!fb) return 1;
            if (!fa) return -1;
            c = compareAuxValues(fa, fb);
            if (c) return c;
        }
        return 0;
    }
    if (level != 4) {
        // Byte-wise comparison: the same fields in another order or in another integer width count
        // as different here, unlike at level 4.
        if (a->l_aux != b->l_aux) return a->l_aux - b->l_aux;
        if (a->l_aux > 0) return memcmp(bamRecordAux(a), bamRecordAux(b), size_t(a->l_aux));
        return 0;
    }

    // Level 4 compares the fields regardless of their order, leaving out the listed tags. The
    // lists hold pointers, so the records are not changed.
    std::vector<uint8_t*> la, lb;
    bamAuxList(a, la);
    bamAuxList(b, lb);
    if (tags) {
        for (const std::string& t : *tags) {
            if (t.size() < 2) continue;
            auto drop = [&](std::vector<uint8_t*>& l) {
                for (auto it = l.begin(); it != l.end(); ++it)
                    if ((*it)[0] == uint8_t(t[0]) && (*it)[1] == uint8_t(t[1])) {
                        l.erase(it);
                        // Leaves at once because erase invalidates the iterator; one occurrence of
                        // the tag is dropped per list entry.
                        return;
                    }
            };
            drop(la);
            drop(lb);
        }
    }
    if (la.size() != lb.size()) return int(la.size()) - int(lb.size());
    auto byTag = [](const uint8_t* x, const uint8_t* y) {
        return x[0] != y[0] ? x[0] < y[0] : x[1] < y[1];
    };
    // Stable, so repeated tags keep their order in the record and are paired first with first,
    // second with second.
    std::stable_sort(la.begin(), la.end(), byTag);
    std::stable_sort(lb.begin(), lb.end(), byTag);
    for (size_t i = 0; i < la.size(); ++i) {
        if (la[i][0] != lb[i][0]) return int(la[i][0]) - int(lb[i][0]);
        if (la[i][1] != lb[i][1]) return int(la[i][1]) - int(lb[i][1]);
        c = compareAuxValues(la[i] + 2, lb[i] + 2);
        if (c) return c;
    }
    return 0;
}

namespace {

// 4-bit base codes of a reference letter, as the record stores read bases: A 1, C 2, G 4, T 8,
// anything else 15 (N).
struct RefCodeTable {
    // Upper and lower case share a code, so soft-masked reference letters compare like normal
    // ones.
    uint8_t code[256];
    constexpr RefCodeTable() : code() {
        for (int i = 0; i < 256; ++i) code[i] = 15;
        code[int('A')] = code[int('a')] = 1;
        code[int('C')] = code[int('c')] = 2;
        code[int('G')] = code[int('g')] = 4;
        code[int('T')] = code[int('t')] = 8;
    }
};
constexpr RefCodeTable kRefCode;

// NM and UQ of the aligned block of len read bases from read offset y against the reference
// bases rb (all inside the reference), one base at a time.
void countBlockMismatchesScalar(const uint8_t* seq, const uint8_t* quals, int64_t y, const char* rb, uint32_t len,
                                AlignmentTagValues& v) {
    for (uint32_t j = 0; j < len; ++j) {
        const int64_t q = y + j;
        const int c1 = (seq[q >> 1] >> ((~q & 1) << 2)) & 0xf;
        const int c2 = kRefCode.code[uint8_t(rb[j])];
        // Written with & instead of && so that no branch depends on the data. Read code 0 ('=') is
        // a match by definition, and code 15 (N) is a mismatch even against a reference N. miss is
        // 0 or 1, which lets it scale the quality below.
        const int miss = !((c1 == c2) & (c1 != 15)) & (c1 != 0);
        v.nm += miss;
        v.uq += miss * quals[q];
    }
}

#if defined(__SSE2__)
// The same, sixteen bases at a time (SSE2 is part of every x86-64 processor, so there is nothing
// to choose at run time). Worked example of one step: packed bytes 0x12 0x48 ... unpack to codes
// 1 2 4 8 ... (A C G T); reference "ACGA..." folds to codes 1 2 4 1; the fourth lane differs, so
// the miss mask has bit 3 set: NM += 1, UQ += quals[y + 3].
void countBlockMismatches(const uint8_t* seq, const uint8_t* quals, int64_t y, const char* rb, uint32_t len,
                          AlignmentTagValues& v) {
    uint32_t j = 0;
    // After this single base y + j is even, and it stays so because the loop advances by 16; each
    // load can then begin at the high half of a byte.
    if ((y & 1) && len > 0) {  // start on a whole byte
        countBlockMismatchesScalar(seq, quals, y, rb, 1, v);
        j = 1;
    }
    const __m128i nibble = _mm_set1_epi8(0x0f), zero = _mm_setzero_si128();
    const __m128i upper = _mm_set1_epi8(char(0xdf));  // a and A, c and C, ... alike; no other byte becomes a base letter
    for (; j + 16 <= len; j += 16) {
        const int64_t q = y + j;
        // Eight packed bytes hold the sixteen bases of this step; the loop condition guarantees
        // that all of them belong to the block.
        const __m128i packed = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(seq + (q >> 1)));
        // SSE2 has no shift of single bytes, so the 16-bit shift drags in bits of the neighbouring
        // byte, which the mask removes. Interleaving high halves before low halves restores the
        // read order.
        const __m128i c1 = _mm_unpacklo_epi8(_mm_and_si128(_mm_srli_epi16(packed, 4), nibble),
                                             _mm_and_si128(packed, nibble));
        const __m128i r = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rb + j)), upper);
        __m128i c2 = _mm_or_si128(
            _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(r, _mm_set1_epi8('A')), _mm_set1_epi8(1)),
                         _mm_and_si128(_mm_cmpeq_epi8(r, _mm_set1_epi8('C')), _mm_set1_epi8(2))),
            _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(r, _mm_set1_epi8('G')), _mm_set1_epi8(4)),
                         _mm_and_si128(_mm_cmpeq_epi8(r, _mm_set1_epi8('T')), _mm_set1_epi8(8))));
        // Lanes that matched none of the four letters are still 0, which would otherwise look like
        // code '='.
        c2 = _mm_or_si128(c2, _mm_and_si128(_mm_cmpeq_epi8(c2, zero), nibble));  // anything else is N (15)
        // A base matches when it is '=' (0), or equals the reference base and is not N.
        const __m128i match = _mm_or_si128(_mm_cmpeq_epi8(c1, zero),
                                           _mm_andnot_si128(_mm_cmpeq_epi8(c1, nibble), _mm_cmpeq_epi8(c1, c2)));
        // One bit per lane, inverted so that 1 means mismatch; the mask drops the upper 16 bits
        // that the inversion set.
        unsigned miss = ~unsigned(_mm_movemask_epi8(match)) & 0xffffu;
        v.nm += __builtin_popcount(miss);
        // Clearing the lowest set bit each round visits just the mismatches: a mask of binary 1001
        // adds the qualities of lanes 0 and 3.
        for (; miss; miss &= miss - 1) v.uq += quals[q + __builtin_ctz(miss)];
    }
    // The last 0 to 15 bases go one at a time, so the 16-byte load never reaches past the block.
    if (j < len) countBlockMismatchesScalar(seq, quals, y + j, rb + j, len - j, v);
}
#else
void countBlockMismatches(const uint8_t* seq, const uint8_t* quals, int64_t y, const char* rb, uint32_t len,
                          AlignmentTagValues& v) {
    countBlockMismatchesScalar(seq, quals, y, rb, len, v);
}
#endif

}  // namespace

// ref[0] is the reference base at the record's start and refLen the number of bases available from
// there. With md null only the counts are made. A given md is appended to, not cleared, so pass an
// empty string to get the MD value alone.
AlignmentTagValues bamAlignmentTagValues(const BamRecord* r, const char* ref, int64_t refLen, std::string* md) {
    // Worked example: read ACGTT, CIGAR 2M1D3M, reference ACGGTA from the record's start:
    // A=A, C=C, then G deleted, then G/G, T/T, T/A -> NM 2 (one deleted base, one mismatch),
    // UQ the last base's quality, MD "2^G2A0".
    AlignmentTagValues v;
    const uint8_t* quals = bamRecordQual(r);
    const uint8_t* seq = bamRecordSeq(r);
    // Outside the supplied reference every position reads as N, so aligned bases there count as
    // mismatches unless the read stores '='.
    auto refAt = [&](int64_t x) { return x >= 0 && x < refLen ? ref[x] : 'N'; };
    // run counts matches since the last mismatch or deletion, x is the offset in the reference and
    // y the offset in the read.
    int64_t run = 0, x = 0, y = 0;
    for (int k = 0; k < r->n_cigar; ++k) {
        const uint32_t w = bamCigarWord(r, k), op = w & 0xf, len = w >> 4;
        // The fast path keeps no run length, which is needed for MD alone. Both bounds are tested
        // for the whole block, so a block that overhangs the reference takes the slower path with
        // refAt.
        if ((op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) && !md && x >= 0 && x + len <= refLen) {
            // Only the counts, and the reference holds the whole block: no bounds test, no branch.
            countBlockMismatches(seq, quals, y, ref + x, len, v);
            x += len;
            y += len;
        } else if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
            for (uint32_t j = 0; j < len; ++j) {
                const int64_t q = y + j;
                const int c1 = (seq[q >> 1] >> ((~q & 1) << 2)) & 0xf;
                const char rb = refAt(x + j);
                const int c2 = kRefCode.code[uint8_t(rb)];
                // Must stay the same rule as in countBlockMismatchesScalar, or NM and UQ would
                // depend on whether MD was asked for.
                if ((c1 == c2 && c1 != 15) || c1 == 0) {
                    ++run;
                } else {
                    // The run is written even when it is 0, so two adjacent mismatches give "0A0C"
                    // style text and each reference letter stays separated by a number.
                    if (md) {
                        *md += std::to_string(run);
                        *md += rb;
                    }
                    run = 0;
                    ++v.nm;
                    v.uq += quals[y + j];
                }
            }
            x += len;
            y += len;
        } else if (op == BAM_CDEL) {
            if (md) {
                *md += std::to_string(run);
                *md += '^';
                for (uint32_t j = 0; j < len; ++j) *md += refAt(x + j);
            }
            // The following matches start a new count, and the 0 written before a mismatch right
            // after the deletion keeps that letter apart from the deleted bases.
            run = 0;
            v.nm += len;
            x += len;
        } else if (op == BAM_CINS) {
            // Inserted bases count for NM but do not appear in MD: run is not reset, so 3M1I4M
            // without mismatches gives MD "7" and NM 1.
            v.nm += len;
            y += len;
        } else if (op == BAM_CSOFT_CLIP) {
            y += len;
        } else if (op == BAM_CREF_SKIP) {
            // A skipped region such as an intron moves along the reference without adding to NM or
            // MD.
            x += len;
        }
    }
    // MD ends with a number in every case, 0 included, as the worked example's last character
    // shows.
    if (md) *md += std::to_string(run);
    return v;
}

}  // namespace korva::inline readdata
