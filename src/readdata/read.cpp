// Read and BAMRead: decoding and encoding of records, CIGAR mapping and block iteration, flag and CIGAR text.
#include "readdata/read.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>

#include "base/runstatus.h"
#include "readdata/cigarwalk.h"

namespace korva::inline readdata {

namespace {

constexpr size_t kDefaultQualBase = 4096;
constexpr int kDefaultQualLevels = 40;  // 4096 << 39 bytes is far beyond any read

std::atomic<const char*> gDefaultQuals[kDefaultQualLevels];
std::mutex gDefaultQualsMutex;

const char* buildDefaultQuals(int level) {
    std::lock_guard<std::mutex> lock(gDefaultQualsMutex);
    const char* p = gDefaultQuals[level].load(std::memory_order_acquire);
    if (p) return p;
    size_t n = kDefaultQualBase << level;
    char* b = static_cast<char*>(malloc(n));
    if (!b) throw std::bad_alloc();
    memset(b, 'N', n);
    gDefaultQuals[level].store(b, std::memory_order_release);
    return b;
}

// The 4,096-byte default exists before main runs.
[[maybe_unused]] const char* const gDefaultQualsAtStart = buildDefaultQuals(0);

inline uint32_t cigarOp(uint32_t w) { return w & 0xf; }
inline uint32_t cigarLen(uint32_t w) { return w >> 4; }

// Class of an operation for the block iterator, as reported for the next operation.
uint32_t nextClassOf(uint32_t op) {
    switch (op) {
        case BAM_CMATCH: case BAM_CEQUAL: case BAM_CDIFF: return kCigarClassMatch;
        case BAM_CINS: return kCigarClassIns;
        case BAM_CDEL: return kCigarClassDel;
        case BAM_CSOFT_CLIP: return kCigarClassSoftClip;
        default: return kCigarClassOther;
    }
}

// The bin of [beg, end) in the SAM/BAM binning scheme.
uint16_t reg2bin(int64_t beg, int64_t end) {
    --end;
    if (beg >> 14 == end >> 14) return static_cast<uint16_t>(((1 << 15) - 1) / 7 + (beg >> 14));
    if (beg >> 17 == end >> 17) return static_cast<uint16_t>(((1 << 12) - 1) / 7 + (beg >> 17));
    if (beg >> 20 == end >> 20) return static_cast<uint16_t>(((1 << 9) - 1) / 7 + (beg >> 20));
    if (beg >> 23 == end >> 23) return static_cast<uint16_t>(((1 << 6) - 1) / 7 + (beg >> 23));
    if (beg >> 26 == end >> 26) return static_cast<uint16_t>(((1 << 3) - 1) / 7 + (beg >> 26));
    return 0;
}

// A Z-typed aux value of exactly n characters; type points at the type character.
bool isStringOfLength(const uint8_t* type, const uint8_t* end, int64_t n) {
    if (*type != 'Z') return false;
    int64_t room = end - (type + 1);
    if (room <= n) return false;
    return memchr(type + 1, 0, static_cast<size_t>(n)) == nullptr && type[1 + n] == 0;
}

[[noreturn]] void badRead(const char* name, const char* source, const std::string& what) {
    std::string msg = std::string("Read ") + name;
    if (source) msg += std::string(" in ") + source;
    msg += ": " + what;
    throw InputError(msg);
}

// Other tools store their own data under the names BI and BD (integer arrays, say): such a tag
// counts as absent for indel qualities. Each input gets one warning per tag name.
void warnForeignIndelQuals(const char* tag, const char* name, const char* source) {
    static std::mutex lock;
    static std::set<std::string> warned;
    const std::string key = std::string(tag) + (source ? source : "");
    {
        std::lock_guard<std::mutex> g(lock);
        if (!warned.insert(key).second) return;
    }
    fprintf(stderr, "Warning: %s tag of read %s%s%s is not a string of read length; such %s tags are ignored\n", tag,
            name, source ? " in " : "", source ? source : "", tag);
}

int64_t recordQueryLength(const BamRecord& rec) {
    return cigarQueryLength(reinterpret_cast<const CigarWord*>(bamRecordCigarPtr(&rec)), rec.n_cigar);
}

}  // namespace

const char* defaultIndelQuals(size_t length) {
    int level = 0;
    while (level < kDefaultQualLevels - 1 && (kDefaultQualBase << level) < length) ++level;
    const char* p = gDefaultQuals[level].load(std::memory_order_acquire);
    return p ? p : buildDefaultQuals(level);
}

bool isDefaultIndelQuals(const char* p) {
    if (!p) return false;
    for (int level = 0; level < kDefaultQualLevels; ++level)
        if (p == gDefaultQuals[level].load(std::memory_order_acquire)) return true;
    return false;
}

int64_t cigarQueryLength(const CigarWord* cigar, int count) {
    int64_t n = 0;
    for (int i = 0; i < count; ++i)
        if (bamCigarConsumesQuery(cigarOp(cigar[i]))) n += cigarLen(cigar[i]);
    return n;
}

// ---- Read ----

void Read::decodeFields(const BamRecord& rec, uint8_t* data) {
    tid = rec.tid;
    start = static_cast<Locus>(rec.pos);
    mateTid = rec.mtid;
    mateStart = rec.mpos;
    tlen = rec.isize;
    mapq = rec.mapq;
    flag = rec.flag;
    length = rec.l_qseq;
    ncigar = rec.n_cigar;
    name = reinterpret_cast<char*>(data);
    cigar = reinterpret_cast<const CigarWord*>(data + rec.l_qname);
    qual = data + rec.l_qname + 4 * static_cast<size_t>(rec.n_cigar) + (static_cast<size_t>(rec.l_qseq) + 1) / 2;
    seq = nullptr;
    // a record without CIGAR operations covers one base
    end = ncigar ? bamRecordEnd(&rec, data + rec.l_qname) : start + 1;
    extFlags = 0;
    if (pairedWithMappedMate() && mateTid != tid) extFlags |= kExtMateOtherContig;
    if (mapq == 255) extFlags |= kExtMapqUnavailable;
    else if (mapq == 0) extFlags |= kExtMapqZero;
}

void Read::decode(const BamRecord& rec) {
    int64_t q = recordQueryLength(rec);
    if (rec.l_qseq > 0 && q > rec.l_qseq)
        badRead(bamRecordName(&rec), nullptr,
                "CIGAR consumes " + std::to_string(q) + " bases but the record holds " + std::to_string(rec.l_qseq));
    decodeFields(rec, rec.data);
}

void Read::encode(BamRecord& out) const {
    size_t nameLen = strlen(name) + 1;
    if (nameLen > 255) throw InputError(std::string("Read name too long: ") + name);
    out.tid = tid;
    out.pos = static_cast<int32_t>(start);
    out.mtid = mateTid;
    out.mpos = mateStart;
    out.isize = tlen;
    out.mapq = mapq;
    out.flag = flag;
    int64_t b = static_cast<int32_t>(start), e = static_cast<int32_t>(end);
    if (e <= b) e = b + 1;
    out.bin = reg2bin(b, e);
    out.l_qname = static_cast<uint8_t>(nameLen);
    out.n_cigar = static_cast<uint16_t>(ncigar);
    out.l_qseq = length;
    out.l_aux = 0;
    int64_t dataLen = static_cast<int64_t>(nameLen) + 4 * int64_t(ncigar) + (int64_t(length) + 1) / 2 + length;
    if (dataLen > INT32_MAX) throw std::bad_alloc();
    if (!out.data || out.m_data < dataLen) {
        free(out.data);
        out.data = static_cast<uint8_t*>(malloc(static_cast<size_t>(std::max<int64_t>(dataLen, 1))));
        if (!out.data) {
            out.m_data = 0;
            out.data_len = 0;
            throw std::bad_alloc();
        }
        out.m_data = static_cast<int32_t>(dataLen);
    }
    out.data_len = static_cast<int32_t>(dataLen);
    memcpy(out.data, name, nameLen);
    if (ncigar) memcpy(out.data + nameLen, cigar, 4 * static_cast<size_t>(ncigar));
    const char* bases = getSeq();
    if (bases) {
        bamRecordSetBases(&out, bases, false);
    } else {
        // no bases known: every base is N
        memset(bamRecordSeq(&out), 0xff, (static_cast<size_t>(length) + 1) / 2);
        if (length & 1) bamRecordSeq(&out)[length / 2] = 0xf0;
    }
    if (length) memcpy(bamRecordQual(&out), getQual(), static_cast<size_t>(length));
}

bool Read::getAlignment(Locus beg, Locus wend, int& readBeg, int& readEnd) const {
    if (start >= wend || beg >= end || length == 0) return false;
    const Locus b = std::max(beg, start), e = std::min(wend, end);
    // the second walk goes on from the operation where the first one stopped
    cigarwalk::Cursor c{0, start, 0};
    int64_t rb = cigarwalk::offsetAtRef(*this, c, b - start, false);
    int64_t re = cigarwalk::offsetAtRef(*this, c, int64_t(e) - c.ref, false);
    // offsets stay inside the read whatever the CIGAR says
    re = std::min<int64_t>(re, length);
    readEnd = static_cast<int>(re);
    readBeg = static_cast<int>(std::min(rb, re));
    return true;
}

void Read::initBlockIter(CigarBlockIter& it, Locus beg, Locus wend, int mask) const {
    it = CigarBlockIter{};
    it.refEnd = start;
    it.winBegin = std::max(beg, start);
    it.winEnd = std::min(wend, end);
    it.readEnd = 0;
    it.next = 0;
    it.mask = static_cast<uint32_t>(mask);
    it.cls = 0;
}

bool Read::nextBlock(CigarBlockIter& it) const {
    const uint32_t n = static_cast<uint32_t>(ncigar);
    for (;;) {
        if (it.next >= n || it.winEnd < it.refEnd) return false;
        it.prevCls = it.cls;
        it.nextCls = 0;
        it.refBegin = it.refEnd;
        it.readBegin = it.readEnd;
        uint32_t w = cigar[it.next++];
        uint32_t op = cigarOp(w), len = cigarLen(w);
        uint32_t cls;
        switch (op) {
            case BAM_CMATCH: case BAM_CEQUAL: case BAM_CDIFF:
                cls = kCigarClassMatch;
                it.refEnd += len;
                it.readEnd += len;
                break;
            case BAM_CINS:
                cls = kCigarClassIns;
                it.readEnd += len;
                break;
            case BAM_CDEL:
                cls = kCigarClassDel;
                it.refEnd += len;
                break;
            default:
                if (bamCigarConsumesQuery(op)) it.readEnd += len;
                if (bamCigarConsumesRef(op)) it.refEnd += len;
                cls = op == BAM_CSOFT_CLIP ? uint32_t(kCigarClassSoftClip) : 0u;
                break;
        }
        it.cls = cls;
        if (!(cls & it.mask)) continue;
        const bool hasRead = it.readEnd > it.readBegin;
        const bool hasRef = it.refEnd > it.refBegin;
        if (it.refEnd > it.winBegin) {
            if (it.refBegin < it.winBegin) {
                if (hasRead) it.readBegin += it.winBegin - it.refBegin;
                it.refBegin = it.winBegin;
                it.prevCls = cls;
            }
        } else if (!(it.refEnd == it.winBegin && !hasRef)) {
            continue;
        }
        if (it.refEnd > it.winEnd) {
            if (hasRead) it.readEnd -= it.refEnd - it.winEnd;
            it.refEnd = it.winEnd;
            it.nextCls = cls;
            it.next = n;
        } else if (it.next < n) {
            it.nextCls = nextClassOf(cigarOp(cigar[it.next]));
        }
        // a block cut down to nothing at the window end (a deletion just past it) is not returned
        if (it.refEnd > it.refBegin || it.readEnd > it.readBegin) return true;
    }
}

void Read::countClippedQuals(int& leading, int& trailing, uint8_t minQual) const {
    leading = trailing = 0;
    int64_t s = 0, t = 0;
    for (int i = 0; i < ncigar; ++i) {
        uint32_t op = cigarOp(cigar[i]);
        if (op == BAM_CHARD_CLIP) continue;
        if (op != BAM_CSOFT_CLIP) break;
        s += cigarLen(cigar[i]);
    }
    for (int i = ncigar - 1; i >= 0; --i) {
        uint32_t op = cigarOp(cigar[i]);
        if (op == BAM_CHARD_CLIP) continue;
        if (op != BAM_CSOFT_CLIP) break;
        t += cigarLen(cigar[i]);
    }
    const uint8_t* q = getQual();
    s = std::min<int64_t>(s, length);
    t = std::min<int64_t>(t, length);
    for (int64_t i = 0; i < s; ++i) leading += q[i] >= minQual;
    for (int64_t i = length - t; i < length; ++i) trailing += q[i] >= minQual;
}

std::string Read::cigarString() const {
    std::string s;
    char buf[16];
    for (int i = 0; i < ncigar; ++i) {
        uint32_t op = cigarOp(cigar[i]);
        snprintf(buf, sizeof buf, "%u%c", cigarLen(cigar[i]), op < 10 ? kBamCigarLetters[op] : '?');
        s += buf;
    }
    return s;
}

void Read::flagString(uint16_t flags, char out[13]) {
    static const char kByBit[12] = {'p', 'P', 'u', 'U', 'r', 'R', '1', '2', 's', 'q', 'd', 'S'};
    for (int bit = 11, k = 0; bit >= 0; --bit, ++k) out[k] = (flags >> bit) & 1 ? kByBit[bit] : '-';
    out[12] = 0;
}

std::string Read::flagString() const {
    char buf[13];
    flagString(flag, buf);
    return buf;
}

void Read::printFlagLegend() {
    static const char* kText[12] = {"paired", "Proper pair", "unmap",  "mate Unmap", "reverse", "mate Reverse",
                                    "read1",  "read2",       "secondary", "QC failure", "dup",  "Supplementary"};
    static const char kLetters[] = "pPuUrR12sqdS";
    fputs("-------------------------\n", stderr);
    fputs("flag desc\n", stderr);
    for (int i = 0; i < 12; ++i) fprintf(stderr, "%c: %s\n", kLetters[i], kText[i]);
}

int Read::compare(const Read& o) const {
    if (isReverse() != o.isReverse()) return isReverse() ? 1 : -1;

    int c = strcmp(name, o.name);
    if (c) return c;
    const int64_t diffs[] = {int64_t(flag) - o.flag, int64_t(mapq) - o.mapq, int64_t(mateTid) - o.mateTid,
                             int64_t(mateStart) - o.mateStart, int64_t(tlen) - o.tlen};
    for (int64_t d : diffs)
        if (d) return d < 0 ? -1 : 1;
    return 0;
}

// ---- BAMRead memory ----

namespace {

// Reads come and go roughly in file order, a few hundred bytes each: they are carved one after
// another from slabs of 64 KiB, and a slab is given back when its last read is deleted (kept in a
// small per-thread stock for reuse, so that the heap neither churns nor trims and regrows). A read
// that stays long (a long spliced span) keeps its whole slab, hence small slabs. Every
// block starts with a 16-byte head naming its slab, or null for a block taken from the C heap
// (large reads, and reads made while the thread is ending).
constexpr size_t kSlabBytes = size_t(64) << 10;
constexpr size_t kBlockHead = 16;
constexpr size_t kSlabHead = 16;
constexpr size_t kLargestCarved = kSlabBytes / 8;
constexpr size_t kStockSlabs = 4;

struct Slab {
    std::atomic<int64_t> live;  // blocks not yet freed, plus one while the slab is being carved
};
static_assert(sizeof(Slab) <= kSlabHead, "slab head");

// Plain data, so that it outlives every thread_local object with a destructor.
struct SlabCursor {
    Slab* slab;
    size_t used;
    Slab* stock[kStockSlabs];
    size_t stocked;
    bool closed;
};
thread_local SlabCursor tSlabs{};

void dropSlabRef(Slab* s);

// Gives the thread's slabs back when it ends; later frees go straight to the heap. Touching it
// (`armed`) makes sure it exists, so that its destructor runs.
struct SlabCloser {
    bool armed = false;
    ~SlabCloser() {
        SlabCursor& c = tSlabs;
        c.closed = true;
        if (c.slab) dropSlabRef(c.slab);
        c.slab = nullptr;
        for (size_t i = 0; i < c.stocked; ++i) free(c.stock[i]);
        c.stocked = 0;
    }
};
thread_local SlabCloser tSlabCloser;

void dropSlabRef(Slab* s) {
    if (s->live.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    SlabCursor& c = tSlabs;
    if (!c.closed && c.stocked < kStockSlabs) {
        tSlabCloser.armed = true;  // a thread that only frees reads stocks slabs too
        c.stock[c.stocked++] = s;
    } else {
        free(s);
    }
}

void* allocateRead(size_t n) {
    SlabCursor& c = tSlabs;
    const size_t need = (n + kBlockHead + 15) & ~size_t(15);
    if (need > kLargestCarved || c.closed) {
        void* b = malloc(n + kBlockHead);
        if (!b) throw std::bad_alloc();
        *static_cast<Slab**>(b) = nullptr;
        return static_cast<char*>(b) + kBlockHead;
    }
    if (!c.slab || c.used + need > kSlabBytes) {
        tSlabCloser.armed = true;
        Slab* next = c.stocked ? c.stock[--c.stocked] : static_cast<Slab*>(malloc(kSlabBytes));
        if (!next) throw std::bad_alloc();
        if (c.slab) dropSlabRef(c.slab);
        next->live.store(1, std::memory_order_relaxed);
        c.slab = next;
        c.used = kSlabHead;
    }
    char* b = reinterpret_cast<char*>(c.slab) + c.used;
    c.used += need;
    c.slab->live.fetch_add(1, std::memory_order_relaxed);
    *reinterpret_cast<Slab**>(b) = c.slab;
    return b + kBlockHead;
}

void freeRead(void* p) {
    if (!p) return;
    char* b = static_cast<char*>(p) - kBlockHead;
    Slab* s = *reinterpret_cast<Slab**>(b);
    if (s) dropSlabRef(s);
    else free(b);
}

}  // namespace

// ---- BAMRead ----

// Sizes and places of one read's buffer: the record data, added BI/BD tags, indel qualities
// held outside the tags, and the spare bytes bases are decoded into.
struct BAMRead::Layout {
    const uint8_t* bi = nullptr;
    const uint8_t* bd = nullptr;
    bool foreignBI = false, foreignBD = false;
    bool addBI = false, addBD = false, ownBI = false, ownBD = false;
    int64_t L = 0, spare = 0, fakeQuals = 0, dataLen = 0;
    size_t pad = 0;
    size_t bytes = 0;  // the whole buffer
};

BAMRead::Layout BAMRead::plan(const BamRecord* rec, bool addIndelQuals, const char* source,
                              const BamAuxMarks* marks) {
    Layout l;
    const char* rname = rec->l_qname ? bamRecordName(rec) : "";
    const int64_t L = rec->l_qseq;
    const int64_t q = recordQueryLength(*rec);
    if (L > 0 && q > L)
        badRead(rname, source, "CIGAR consumes " + std::to_string(q) + " bases but the record holds " +
                                   std::to_string(L));

    // Only BI/BD values that are strings of read length are indel qualities; any other value of
    // those names stays in the record as it is and counts as absent.
    const uint8_t* dataEnd = rec->data + rec->data_len;
    const BamAuxMarks found = marks ? *marks : bamAuxMark(rec);
    l.bi = found.bi;
    l.bd = found.bd;
    l.foreignBI = l.bi && !isStringOfLength(l.bi, dataEnd, L);
    l.foreignBD = l.bd && !isStringOfLength(l.bd, dataEnd, L);
    if (l.foreignBI) warnForeignIndelQuals("BI", rname, source);
    if (l.foreignBD) warnForeignIndelQuals("BD", rname, source);

    // Missing qualities are appended as tags; those that a foreign tag of the same name hides are
    // kept after the record's data instead, so that no record carries two tags of one name.
    l.addBI = addIndelQuals && !l.bi;
    l.addBD = addIndelQuals && !l.bd;
    l.ownBI = addIndelQuals && l.foreignBI;
    l.ownBD = addIndelQuals && l.foreignBD;
    // A record without bases (SEQ "*") keeps read length 0; its CIGAR offsets still land inside
    // spare bases ('N') and qualities (0xFF) laid out after the data.
    l.L = L;
    l.spare = std::max(L, q);
    l.fakeQuals = L == 0 ? q : 0;
    l.dataLen = rec->data_len + (l.addBI ? L + 4 : 0) + (l.addBD ? L + 4 : 0) + (l.ownBI ? L + 1 : 0) +
                (l.ownBD ? L + 1 : 0);
    const int64_t total = l.dataLen + l.spare + l.fakeQuals;
    if (total > INT32_MAX) badRead(rname, source, "record too large");
    l.pad = (4 - rec->l_qname % 4) % 4;  // puts the CIGAR on a 4-byte boundary
    l.bytes = static_cast<size_t>(total) + l.pad + 1;
    return l;
}

BAMRead::BAMRead(const BamRecord* rec, ReadGroup* group, bool addIndelQuals, const char* source) {
    const Layout l = plan(rec, addIndelQuals, source, nullptr);
    uint8_t* buffer = static_cast<uint8_t*>(malloc(l.bytes));
    if (!buffer) throw std::bad_alloc();
    rg = group;
    build(l, rec, buffer);
}

BAMRead::BAMRead(const Layout& l, const BamRecord* rec, ReadGroup* group, uint8_t* buffer) : ownsBuffer_(false) {
    rg = group;
    build(l, rec, buffer);
}

BAMRead* BAMRead::create(const BamRecord* rec, ReadGroup* group, bool addIndelQuals, const char* source,
                         const BamAuxMarks* marks) {
    const Layout l = plan(rec, addIndelQuals, source, marks);
    constexpr size_t head = (sizeof(BAMRead) + 15) & ~size_t(15);
    static_assert(alignof(BAMRead) <= 16, "malloc alignment");
    void* mem = allocateRead(head + l.bytes);
    try {
        return ::new (mem) BAMRead(l, rec, group, static_cast<uint8_t*>(mem) + head);
    } catch (...) {
        freeRead(mem);
        throw;
    }
}

void* BAMRead::operator new(size_t size) { return allocateRead(size); }

void BAMRead::operator delete(void* p) noexcept { freeRead(p); }

void BAMRead::build(const Layout& l, const BamRecord* rec, uint8_t* buffer) {
    const int64_t L = l.L;
    buf_ = buffer;
    rec_ = *rec;
    rec_.data = buf_ + l.pad;
    rec_.m_data = static_cast<int32_t>(l.dataLen);
    if (rec->data_len) memcpy(rec_.data, rec->data, static_cast<size_t>(rec->data_len));
    int32_t at = rec->data_len;
    auto append = [&](const char* tag) {
        uint8_t* p = rec_.data + at;
        p[0] = static_cast<uint8_t>(tag[0]);
        p[1] = static_cast<uint8_t>(tag[1]);
        p[2] = 'Z';
        memset(p + 3, 'N', static_cast<size_t>(L));
        p[3 + L] = 0;
        int32_t off = at + 3;
        at += static_cast<int32_t>(L + 4);
        rec_.l_aux += static_cast<int32_t>(L + 4);
        return off;
    };
    biOffset_ = l.bi && !l.foreignBI ? static_cast<int32_t>(l.bi + 1 - rec->data) : 0;
    bdOffset_ = l.bd && !l.foreignBD ? static_cast<int32_t>(l.bd + 1 - rec->data) : 0;
    if (l.addBI) biOffset_ = append("BI");
    if (l.addBD) bdOffset_ = append("BD");
    rec_.data_len = at;
    auto own = [&]() {
        memset(rec_.data + at, 'N', static_cast<size_t>(L));
        rec_.data[at + L] = 0;
        int32_t off = at;
        at += static_cast<int32_t>(L + 1);
        return off;
    };
    if (l.ownBI) biOffset_ = own();
    if (l.ownBD) bdOffset_ = own();
    spareLength_ = static_cast<int32_t>(l.spare);
    uint8_t* spareBases = rec_.data + l.dataLen;
    if (L == 0 && l.spare > 0) memset(spareBases, 'N', static_cast<size_t>(l.spare));
    if (l.fakeQuals) memset(spareBases + l.spare, 0xff, static_cast<size_t>(l.fakeQuals));

    decodeFields(rec_, rec_.data);
    if (l.fakeQuals) qual = spareBases + l.spare;
}

BAMRead::~BAMRead() {
    if (ownsBuffer_) free(buf_);
}

const char* BAMRead::getSeq() const {
    if (!seq) {
        char* s = reinterpret_cast<char*>(rec_.data + rec_.m_data);
        bamRecordBases(&rec_, s, false);
        seq = s;
    }
    return seq;
}

const char* BAMRead::getInsQual() const {
    if (biOffset_) return reinterpret_cast<const char*>(rec_.data + biOffset_);
    return defaultIndelQuals(static_cast<size_t>(spareLength_));
}

const char* BAMRead::getDelQual() const {
    if (bdOffset_) return reinterpret_cast<const char*>(rec_.data + bdOffset_);
    return defaultIndelQuals(static_cast<size_t>(spareLength_));
}

void BAMRead::encode(BamRecord& out) const {
    out.tid = rec_.tid;
    out.pos = rec_.pos;
    out.bin = rec_.bin;
    out.mapq = rec_.mapq;
    out.l_qname = rec_.l_qname;
    out.n_cigar = rec_.n_cigar;
    out.l_qseq = rec_.l_qseq;
    out.mpos = rec_.mpos;
    out.isize = rec_.isize;
    out.tid = tid;
    out.mtid = mateTid;
    out.flag = flag;
    out.l_aux = rec_.l_aux;
    if (!out.data || out.m_data < rec_.data_len) {
        free(out.data);
        out.data = static_cast<uint8_t*>(malloc(static_cast<size_t>(std::max(rec_.data_len, 1))));
        if (!out.data) {
            out.m_data = 0;
            out.data_len = 0;
            throw std::bad_alloc();
        }
        out.m_data = rec_.data_len;
    }
    out.data_len = rec_.data_len;
    if (rec_.data_len) memcpy(out.data, rec_.data, static_cast<size_t>(rec_.data_len));
    bamAuxDropPG(&out);
}

void printCigar(FILE* out, int count, const CigarWord* ops) {
    if (count == 0) {
        fputc('*', out);
        return;
    }
    for (int i = 0; i < count; ++i) {
        const uint32_t op = ops[i] & 0xf;
        fprintf(out, "%u%c", ops[i] >> 4, op <= 9 ? kBamCigarLetters[op] : '?');
    }
}

}  // namespace korva::inline readdata
