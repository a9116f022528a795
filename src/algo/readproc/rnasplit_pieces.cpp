// Splitting RNA reads at their N operations into pieces, junction bookkeeping, clipping of overhangs into known introns, and the records the pieces are written as.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <typeinfo>

#include "algo/readproc/rnasplit.h"
#include "readdata/bamindexhelper.h"
#include "readdata/read.h"

namespace korva::readproc {

namespace {

bool isAligned(uint32_t op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }

// Deletions and skips next to a hard clip at either end become part of the clip; a leading one
// moves the position forward.
template <class Ops>
void tidy(Ops& ops, int64_t& pos) {
    if (!ops.empty() && ops.front().op == BAM_CHARD_CLIP) {
        size_t k = 1;
        while (k < ops.size() && (ops[k].op == BAM_CDEL || ops[k].op == BAM_CREF_SKIP)) {
            ops[0].len += ops[k].len;
            pos += ops[k].len;
            ++k;
        }
        ops.erase(ops.begin() + 1, ops.begin() + long(k));
    }
    if (ops.size() > 1 && ops.back().op == BAM_CHARD_CLIP) {
        size_t k = ops.size() - 1;
        while (k > 1 && (ops[k - 1].op == BAM_CDEL || ops[k - 1].op == BAM_CREF_SKIP)) {
            ops.back().len += ops[k - 1].len;
            --k;
        }
        ops.erase(ops.begin() + long(k), ops.end() - 1);
    }
}

template <class Ops>
void leadingTrailing(const Ops& ops, int64_t& leadH, int64_t& leadS, int64_t& trailS, int64_t& trailH) {
    leadH = leadS = trailS = trailH = 0;
    size_t i = 0;
    if (i < ops.size() && ops[i].op == BAM_CHARD_CLIP) leadH = ops[i++].len;
    if (i < ops.size() && ops[i].op == BAM_CSOFT_CLIP) leadS = ops[i].len;
    size_t j = ops.size();
    if (j > i && ops[j - 1].op == BAM_CHARD_CLIP) trailH = ops[--j].len;
    if (j > i + (leadS ? 1 : 0) && ops[j - 1].op == BAM_CSOFT_CLIP) trailS = ops[j - 1].len;
}

// Appends the packed bases [qb, qb + n) of a record's sequence (seq) at out, which has room.
void packBases(const uint8_t* seq, int64_t qb, int64_t n, uint8_t* out) {
    if (qb % 2 == 0) {
        // The bases start on a byte: copy the packed bytes, clearing the unused low half of the last.
        const size_t bytes = size_t((n + 1) / 2);
        memcpy(out, seq + qb / 2, bytes);
        if (n % 2) out[bytes - 1] &= 0xf0;
        return;
    }
    for (int64_t i = 0; i < n; i += 2) {
        const int64_t a = qb + i, b = qb + i + 1;
        uint8_t c = uint8_t(((seq[a >> 1] >> ((~a & 1) << 2)) & 0xf) << 4);
        if (i + 1 < n) c |= (seq[b >> 1] >> ((~b & 1) << 2)) & 0xf;
        *out++ = c;
    }
}

// An integer tag in the smallest of the types C, S, I (the values written are never negative).
uint8_t* putUnsignedTag(uint8_t* p, uint8_t a, uint8_t b, int64_t v) {
    p[0] = a;
    p[1] = b;
    if (v <= 0xFF) {
        p[2] = 'C';
        p[3] = uint8_t(v);
        return p + 4;
    }
    if (v <= 0xFFFF) {
        const uint16_t x = uint16_t(v);
        p[2] = 'S';
        memcpy(p + 3, &x, 2);
        return p + 5;
    }
    if (v > 0xFFFFFFFFLL) throw std::invalid_argument("aux integer out of range");
    const uint32_t x = uint32_t(v);
    p[2] = 'I';
    memcpy(p + 3, &x, 4);
    return p + 7;
}

constexpr uint16_t tagKey(char a, char b) { return uint16_t(uint8_t(a) | (uint8_t(b) << 8)); }

// The order keys of a read's records at one start: the reverse-strand bit above the name's first
// fifteen bytes and a bit, big-endian and zero-padded after the name's end (strcmp compares
// unsigned bytes, and the end sorts first). Records whose keys differ compare as their keys do.
void orderKeys(const BAMRead& read, uint64_t& key, uint64_t& key2) {
    unsigned char bytes[16] = {};
    const BamRecord& r = read.record();
    memcpy(bytes, read.name, strnlen(read.name, std::min<size_t>(size_t(r.l_qname), 16)));
    uint64_t first, second;
    memcpy(&first, bytes, 8);
    memcpy(&second, bytes + 8, 8);
    first = __builtin_bswap64(first);
    second = __builtin_bswap64(second);
    key = (read.isReverse() ? uint64_t(1) << 63 : 0) | (first >> 1);
    key2 = (first & 1) << 63 | (second >> 1);
}

}  // namespace

const CigarWord* RnaSplitter::cigarOf(const RnaPiece& p) const {
    return p.made() ? reinterpret_cast<const CigarWord*>(cigars_.data() + p.opsAt) : p.read->cigar;
}

int RnaSplitter::cigarCount(const RnaPiece& p) const { return p.made() ? p.nops : p.read->ncigar; }

void RnaSplitter::opsOf(const RnaPiece& p, std::vector<Op>& ops) const {
    const CigarWord* cigar = cigarOf(p);
    const int n = cigarCount(p);
    ops.clear();
    for (int k = 0; k < n; ++k) ops.push_back({cigar[k] & 0xf, int64_t(cigar[k] >> 4)});
}

bool RnaSplitter::store(BAMRead* read, int64_t pos, const std::vector<Op>& ops, int64_t qb, int64_t qe,
                        RnaPiece& out) {
    bool aligned = false;
    for (const Op& o : ops) aligned |= isAligned(o.op) && o.len > 0;
    if (!aligned || pos < 0 || pos > INT32_MAX) return false;
    out.read = read;
    out.opsAt = int32_t(cigars_.size());
    out.nops = int32_t(uint16_t(ops.size()));
    for (const Op& o : ops) cigars_.push_back(uint32_t(o.len) << 4 | o.op);
    out.qb = int32_t(qb);
    out.qe = int32_t(qe);
    out.start = pos;
    BamRecord r{};
    r.pos = int32_t(pos);
    r.n_cigar = uint16_t(out.nops);
    out.end = bamRecordEnd(&r, reinterpret_cast<const uint8_t*>(cigars_.data() + out.opsAt));
    return true;
}

void RnaSplitter::resetSpan(RnaPiece& p) const {
    // Called for every read of every window: read the clips straight from the CIGAR words.
    const CigarWord* cigar = cigarOf(p);
    int64_t leadS = 0, trailS = 0;
    int i = 0, j = cigarCount(p);
    if (i < j && (cigar[i] & 0xf) == BAM_CHARD_CLIP) ++i;
    if (i < j && (cigar[i] & 0xf) == BAM_CSOFT_CLIP) leadS = cigar[i++] >> 4;
    if (j > i && (cigar[j - 1] & 0xf) == BAM_CHARD_CLIP) --j;
    if (j > i && (cigar[j - 1] & 0xf) == BAM_CSOFT_CLIP) trailS = cigar[j - 1] >> 4;
    p.ustart = p.start - leadS;
    p.uend = p.end + trailS;
    p.lo = std::max<int64_t>(0, p.ustart);
    p.hi = p.uend;
}

bool RnaSplitter::makePiece(BAMRead* read, int first, int last, RnaPiece& out) {
    const CigarWord* cigar = read->cigar;
    const int ncigar = read->ncigar;
    int64_t leadS = 0, trailS = 0;
    {
        int i = 0, j = ncigar;
        if (i < j && (cigar[i] & 0xf) == BAM_CHARD_CLIP) ++i;
        if (i < j && (cigar[i] & 0xf) == BAM_CSOFT_CLIP) leadS = cigar[i] >> 4;
        if (j > i && (cigar[j - 1] & 0xf) == BAM_CHARD_CLIP) --j;
        if (j > i + (leadS ? 1 : 0) && (cigar[j - 1] & 0xf) == BAM_CSOFT_CLIP) trailS = cigar[j - 1] >> 4;
    }
    int64_t pos = read->start, qb = 0;
    for (int k = 0; k < first; ++k) {
        const uint32_t op = cigar[k] & 0xf, len = cigar[k] >> 4;
        if (bamCigarConsumesRef(op)) pos += len;
        if (bamCigarConsumesQuery(op)) qb += len;
    }
    int64_t refLen = 0, qLen = 0;
    std::vector<Op>& ops = ops_;
    ops.clear();
    if (first > 0) {
        const int64_t h = leadS + pos - int64_t(read->start);
        if (h > 0) ops.push_back({BAM_CHARD_CLIP, h});
    }
    for (int k = first; k < last; ++k) {
        const Op o{cigar[k] & 0xf, int64_t(cigar[k] >> 4)};
        ops.push_back(o);
        if (bamCigarConsumesRef(o.op)) refLen += o.len;
        if (bamCigarConsumesQuery(o.op)) qLen += o.len;
    }
    if (last < ncigar) {
        const int64_t h = trailS + int64_t(read->end) - (pos + refLen);
        if (h > 0) ops.push_back({BAM_CHARD_CLIP, h});
    }
    tidy(ops, pos);
    return store(read, pos, ops, qb, qb + qLen, out);
}

bool RnaSplitter::clipToBounds(RnaPiece& p) {
    int64_t lo = p.lo, hi = p.hi;
    const bool front = lo != p.ustart && !(p.ustart < 0 && lo == 0);
    if (!front && hi == p.uend) return true;
    if (lo >= hi) {
        p.read = nullptr;
        return false;
    }
    if (!front) lo = p.ustart;
    std::vector<Op>& old = all_;
    opsOf(p, old);
    int64_t leadH, leadS, trailS, trailH;
    leadingTrailing(old, leadH, leadS, trailS, trailH);
    // Soft clips take reference positions here, as in the unclipped span.
    std::vector<Op>& mid = mid_;
    mid.clear();
    int64_t cursor = p.ustart, g = 0, t = 0;
    size_t b = leadH ? 1 : 0, e = old.size() - (trailH ? 1 : 0);
    for (size_t k = b; k < e; ++k) {
        const Op& o = old[k];
        const bool q = bamCigarConsumesQuery(o.op);
        const bool r = bamCigarConsumesRef(o.op) || o.op == BAM_CSOFT_CLIP;
        if (r) {
            const int64_t s0 = cursor, s1 = cursor + o.len;
            const int64_t f = std::clamp<int64_t>(lo - s0, 0, o.len);
            const int64_t bk = std::clamp<int64_t>(s1 - hi, 0, o.len - f);
            const int64_t keep = o.len - f - bk;
            if (q) {
                g += f;
                t += bk;
            }
            if (keep > 0) mid.push_back({o.op, keep});
            cursor = s1;
        } else if (q) {  // insertion: cut with the side it borders
            if (cursor < lo || (cursor == lo && lo > p.ustart))
                g += o.len;
            else if (cursor > hi || (cursor == hi && hi < p.uend))
                t += o.len;
            else
                mid.push_back(o);
        } else if (cursor > lo && cursor < hi) {  // padding inside the kept range
            mid.push_back(o);
        }
    }
    std::vector<Op>& ops = ops_;
    ops.clear();
    const int64_t newLeadH = leadH + (lo - p.ustart);
    const int64_t newTrailH = trailH + (p.uend - hi);
    if (newLeadH > 0) ops.push_back({BAM_CHARD_CLIP, newLeadH});
    ops.insert(ops.end(), mid.begin(), mid.end());
    if (newTrailH > 0) ops.push_back({BAM_CHARD_CLIP, newTrailH});
    int64_t pos = p.start;
    if (lo > p.ustart) {
        const int64_t newLeadS = !mid.empty() && mid.front().op == BAM_CSOFT_CLIP ? mid.front().len : 0;
        pos = p.start + (newLeadH + newLeadS) - (leadH + leadS);
    }
    tidy(ops, pos);
    // store leaves the piece alone when it fails.
    if (!store(p.read, pos, ops, p.qb + g, int64_t(p.qe) - t, p)) {
        p.read = nullptr;
        return false;
    }
    resetSpan(p);
    return true;
}

void RnaSplitter::bodyBytes(const RnaPiece& p, std::string& out) const {
    const BamRecord& r = p.read->record();
    if (!p.made()) {
        out.assign(reinterpret_cast<const char*>(r.data + r.l_qname),
                   size_t(4 * int64_t(r.n_cigar) + (r.l_qseq + 1) / 2));
        return;
    }
    const int64_t n = r.l_qseq ? p.qe - p.qb : 0;
    out.resize(size_t(4 * int64_t(p.nops) + (n + 1) / 2));
    memcpy(&out[0], cigars_.data() + p.opsAt, 4 * size_t(p.nops));
    if (n) packBases(bamRecordSeq(&r), p.qb, n, reinterpret_cast<uint8_t*>(&out[4 * size_t(p.nops)]));
}

void RnaSplitter::encodePiece(const RnaPiece& p, BamRecord& out, RnaReference* ref) const {
    const BamRecord& r = p.read->record();
    const BAMRead& read = *p.read;
    const uint8_t* aux = bamRecordAux(&r);
    const uint8_t* auxEnd = aux + r.l_aux;
    out.tid = read.tid;
    out.mtid = read.mateTid;
    out.flag = read.flag;
    out.mapq = r.mapq;
    out.l_qname = r.l_qname;
    out.mpos = r.mpos;
    out.isize = r.isize;

    // Where the tags are copied from and what is done to them: the first "PG" is dropped
    // everywhere, like every writer of reads does; an "MC" with an N describes a mate that is
    // split too. New records lose "MD" and get "NM"/"UQ" recomputed; their "BI"/"BD" strings of
    // read length are cut to the piece's bases. A tag of unknown type ends the walk: it and the
    // rest are kept as they are.
    int64_t length = 0, n = 0;
    uint8_t* w;
    if (!p.made()) {
        out.pos = r.pos;
        out.bin = r.bin;
        out.n_cigar = r.n_cigar;
        out.l_qseq = r.l_qseq;
        const int64_t head = aux - r.data;
        bamRecordReserve(&out, std::max(r.data_len, 1));
        memcpy(out.data, r.data, size_t(head));
        w = out.data + head;
    } else {
        length = r.l_qseq;
        n = length ? p.qe - p.qb : 0;  // a record without bases (SEQ "*") makes pieces without bases
        out.pos = int32_t(p.start);
        out.n_cigar = uint16_t(p.nops);
        out.l_qseq = int32_t(n);
        out.bin = uint16_t(bamIndexBin(uint32_t(p.start), uint32_t(std::max(p.end, p.start + 1))));
        // Replaced integer tags may grow by up to four bytes each.
        bamRecordReserve(&out, int64_t(r.l_qname) + 4 * int64_t(p.nops) + (n + 1) / 2 + n + r.l_aux + 8);
        w = out.data;
        memcpy(w, r.data, size_t(r.l_qname));
        w += r.l_qname;
        memcpy(w, cigars_.data() + p.opsAt, 4 * size_t(p.nops));
        w += 4 * size_t(p.nops);
        if (n) {
            packBases(bamRecordSeq(&r), p.qb, n, w);
            w += (n + 1) / 2;
            memcpy(w, bamRecordQual(&r) + p.qb, size_t(n));
            w += n;
        }
    }
    const bool made = p.made(), edit = ref != nullptr;
    bool pg = false, md = false, nm = false, uq = false, mc = false, valued = false;
    AlignmentTagValues values;
    const uint8_t* at = aux;
    while (at + 3 <= auxEnd) {
        const int64_t size = bamAuxFieldSize(at + 2, auxEnd);
        if (size <= 0) break;
        const uint8_t* next = at + 2 + size;
        switch (edit ? tagKey(char(at[0]), char(at[1])) : 0) {
            case tagKey('P', 'G'):
                if (pg) break;
                pg = true;
                at = next;
                continue;
            case tagKey('M', 'C'): {
                if (mc) break;
                mc = true;
                if (at[2] != 'Z' || !memchr(at + 3, 'N', size_t(size - 2))) break;
                at = next;
                continue;
            }
            case tagKey('M', 'D'):
                if (!made || md) break;
                md = true;
                at = next;
                continue;
            case tagKey('N', 'M'):
            case tagKey('U', 'Q'): {
                bool& seen = at[0] == 'N' ? nm : uq;
                if (!made || seen) break;
                seen = true;
                if (!n) {  // no bases to count mismatches on
                    at = next;
                    continue;
                }
                if (!valued) {
                    values = bamAlignmentTagValues(&out, ref->bases(p.start, p.end), p.end - p.start, nullptr);
                    valued = true;
                }
                w = putUnsignedTag(w, at[0], at[1], at[0] == 'N' ? values.nm : values.uq);
                at = next;
                continue;
            }
            default:
                break;
        }
        const bool indelQual = made && length > 0 && at[2] == 'Z' && at[0] == 'B' && (at[1] == 'I' || at[1] == 'D') &&
                               size == length + 2;
        if (indelQual) {
            memcpy(w, at, 3);
            memcpy(w + 3, at + 3 + p.qb, size_t(n));
            w[3 + n] = 0;
            w += n + 4;
        } else {
            memcpy(w, at, size_t(2 + size));
            w += 2 + size;
        }
        at = next;
    }
    if (at < auxEnd) {  // unknown type: keep the rest as it is
        memcpy(w, at, size_t(auxEnd - at));
        w += auxEnd - at;
    }
    out.data_len = int32_t(w - out.data);
    out.l_aux = int32_t(w - bamRecordAux(&out));
}

void RnaSplitter::overhangTest(RnaPiece& p, const Junction& j) {
    if (!p.read) return;
    const int64_t S = p.ustart, E = p.uend, s = j.first, e = j.second;
    bool tail;
    int64_t n;
    if (S < s && s < E && E < e) {
        tail = true;
        n = E - s;
    } else if (s < S && S < e && e < E) {
        tail = false;
        n = e - S;
    } else {
        return;
    }
    if (p.read->length == 0) return;  // no bases to compare
    const int64_t length = p.qe - p.qb;
    if (n == 0 || n > maxOverhangBases || n > length / 2) return;
    const int64_t r0 = tail ? E - n : S;
    if (!ref_ || r0 < refFirst_ || r0 + n > refEnd_) return;
    // The read's bases as letters, straight from the packed record.
    const uint8_t* seq = bamRecordSeq(&p.read->record());
    const int64_t q = p.qb + (tail ? length - n : 0);
    const char* ref = ref_ + (r0 - refFirst_);
    int mismatches = 0;
    for (int64_t i = 0; i < n; ++i) {
        const int64_t k = q + i;
        mismatches += kBamBaseLetters[(seq[k >> 1] >> ((~k & 1) << 2)) & 0xf] != ref[i];
    }
    if (mismatches > maxOverhangMismatches || mismatches >= (n + 1) / 2) {
        if (tail)
            p.hi = s;
        else
            p.lo = e;
        clipToBounds(p);
    }
}

void RnaSplitter::addPiece(RnaPiece piece, std::vector<RnaPiece>* local) {
    if (local) {
        local->push_back(piece);
        return;
    }
    // The junctions starting or ending next to the piece, each once, in junction order.
    std::vector<Junction>& hits = hits_;
    hits.clear();
    const int64_t a = piece.ustart - 1, b = piece.uend + 1;
    for (auto* m : {&byStart_, &byEnd_})
        for (auto it = m->lower_bound(a); it != m->end() && it->first <= b; ++it)
            for (const Junction& j : it->second)
                if (j.first < piece.uend && piece.ustart < j.second) hits.push_back(j);
    std::sort(hits.begin(), hits.end());
    hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
    for (const Junction& j : hits) overhangTest(piece, j);
    queue_.push_back(piece);
}

void RnaSplitter::recordJunction(int64_t s, int64_t e) {
    auto it = byStart_.find(s);
    if (it != byStart_.end() && it->second.count({s, e})) return;
    for (RnaPiece& p : queue_) overhangTest(p, {s, e});
    byStart_[s].insert({s, e});
    byEnd_[e].insert({s, e});
}

void RnaSplitter::splitRead(BAMRead* read, int64_t L, int64_t H, std::vector<RnaPiece>* local) {
    const CigarWord* cigar = read->cigar;
    const int ncigar = read->ncigar;
    int64_t pos = read->start, segStart = pos;
    int first = 0;
    bool hadN = false;
    auto piece = [&](int from, int to) {
        // A piece whose span misses the window can only be counted: nothing it meets changes
        // anything but itself, and clipping only shrinks it. It is one when it aligns a base.
        if (!overlapsWindow(segStart, pos)) {
            bool aligned = false;
            for (int k = from; k < to; ++k) aligned |= isAligned(cigar[k] & 0xf) && (cigar[k] >> 4) > 0;
            skipped_ += aligned;
            return;
        }
        RnaPiece p;
        if (!makePiece(read, from, to, p)) return;
        orderKeys(*read, p.key, p.key2);
        resetSpan(p);
        addPiece(p, local);
    };
    for (int k = 0; k < ncigar; ++k) {
        const uint32_t w = cigar[k], op = w & 0xf, len = w >> 4;
        if (op == BAM_CREF_SKIP) {
            hadN = true;
            if (pos > L && segStart < H) piece(first, k);
            if (int64_t(pos) + len > L && pos < H && !local) recordJunction(pos, pos + len);
            pos += len;
            segStart = pos;
            first = k + 1;
        } else if (bamCigarConsumesRef(op)) {
            pos += len;
        }
    }
    if (hadN) {
        if (pos > L && segStart < H) piece(first, ncigar);
        return;
    }
    if (!overlapsWindow(read->start, read->end)) {
        ++skipped_;
        return;
    }
    RnaPiece p;
    p.read = read;
    p.start = read->start;
    p.end = read->end;
    p.qe = read->length;
    orderKeys(*read, p.key, p.key2);
    resetSpan(p);
    addPiece(p, local);
}

void RnaSplitter::processReads(int64_t lo, int64_t hi, const std::vector<Read*>& reads, std::vector<RnaPiece>& out,
                               int& pieceCount, int& junctionCount, int64_t minStart) {
    byStart_.clear();
    byEnd_.clear();
    queue_.clear();
    local_.clear();
    cigars_.clear();
    windowLo_ = lo;
    windowHi_ = hi;
    skipped_ = 0;
    const int64_t L = std::max<int64_t>(0, lo - readahead), H = hi + readahead;
    std::vector<RnaPiece>& batch = batch_;
    batch.clear();
    for (Read* r : reads) {
        // The read cache makes BAMReads: the exact type is a cheaper test than a cast.
        auto* b = typeid(*r) == typeid(BAMRead) ? static_cast<BAMRead*>(r) : dynamic_cast<BAMRead*>(r);
        if (!b) throw std::runtime_error("RNASplitReadsAtJunction: a read without its record");
        splitRead(b, L, H, ignoreOverhang ? &local_ : nullptr);
    }
    pieceCount = ignoreOverhang ? 0 : int(queue_.size() + skipped_);
    junctionCount = 0;
    if (!ignoreOverhang) {
        size_t distinct = 0;
        for (auto& kv : byStart_) distinct += kv.second.size();
        junctionCount = int(distinct);
        batch.swap(queue_);
        queue_.clear();
    } else {
        batch.swap(local_);
        local_.clear();
    }
    // The pieces to return, moved to the front of the batch.
    size_t kept = 0;
    for (RnaPiece& p : batch) {
        if (!p.read || !clipToBounds(p)) continue;
        const int64_t s = p.start;
        const int64_t e = std::max<int64_t>(p.end, s + 1);
        if (e > lo && s < hi && s >= minStart) batch[kept++] = p;
    }
    batch.resize(kept);
    sortRecords(batch, out);
}

int RnaSplitter::compareRecords(const RnaPiece& a, const RnaPiece& b) const {
    if (a.start != b.start) return a.start < b.start ? -1 : 1;
    const BAMRead &x = *a.read, &y = *b.read;
    const bool ra = x.isReverse(), rb = y.isReverse();

    if (ra != rb) return ra ? 1 : -1;
    int c = strcmp(x.name, y.name);
    if (c) return c;
    if (x.flag != y.flag) return int(x.flag) - int(y.flag);
    // A new record takes MAPQ, mate position and TLEN from the input record.
    const BamRecord &rx = x.record(), &ry = y.record();
    const int mx = a.made() ? rx.mapq : x.mapq, my = b.made() ? ry.mapq : y.mapq;
    if (mx != my) return mx - my;
    if (x.mateTid != y.mateTid) return uint32_t(x.mateTid) < uint32_t(y.mateTid) ? -1 : 1;
    const int32_t sx = a.made() ? rx.mpos : x.mateStart, sy = b.made() ? ry.mpos : y.mateStart;
    if (sx != sy) return sx < sy ? -1 : 1;
    const int32_t tx = a.made() ? rx.isize : x.tlen, ty = b.made() ? ry.isize : y.tlen;
    if (tx != ty) return tx < ty ? -1 : 1;
    bodyBytes(a, bodyA_);
    bodyBytes(b, bodyB_);
    if (bodyA_.size() != bodyB_.size()) return bodyA_.size() < bodyB_.size() ? -1 : 1;
    return memcmp(bodyA_.data(), bodyB_.data(), bodyA_.size());
}

void RnaSplitter::sortRecords(std::vector<RnaPiece>& pieces, std::vector<RnaPiece>& out) {
    // The order: start; then the strand and a name prefix, which decide most ties at one start
    // before compareRecords is asked; then the input's own records before new ones, each group
    // in the order it came.
    auto less = [&](const SortItem& a, const SortItem& b) {
        if (a.start != b.start) return a.start < b.start;
        if (a.key != b.key) return a.key < b.key;
        if (a.key2 != b.key2) return a.key2 < b.key2;
        const int c = compareRecords(pieces[a.index], pieces[b.index]);
        if (c) return c < 0;
        if (a.made != b.made) return b.made;
        return a.index < b.index;
    };
    const size_t n = pieces.size();
    if (n == 0) return;
    int64_t first = pieces[0].start, last = first;
    for (const RnaPiece& p : pieces) {
        first = std::min(first, p.start);
        last = std::max(last, p.start);
    }
    items_.resize(n);
    if (last - first < int64_t(4 * n) + 4096) {
        // Starts lie within about a window: count them into place (keeping the order they came
        // in), then order each run of one start, a few records long, by insertion.
        counts_.assign(size_t(last - first) + 2, 0);
        for (const RnaPiece& p : pieces) ++counts_[size_t(p.start - first) + 1];
        for (size_t k = 1; k < counts_.size(); ++k) counts_[k] += counts_[k - 1];
        for (uint32_t i = 0; i < n; ++i) {
            const RnaPiece& p = pieces[i];
            items_[counts_[size_t(p.start - first)]++] = SortItem{p.start, p.key, p.key2, i, p.made()};
        }
        for (size_t b = 0, e; b < n; b = e) {
            for (e = b + 1; e < n && items_[e].start == items_[b].start;) ++e;
            if (e - b > 16) {  // many records at one start (duplicates): no quadratic insertion
                std::sort(items_.begin() + long(b), items_.begin() + long(e), less);
                continue;
            }
            for (size_t i = b + 1; i < e; ++i)
                for (size_t j = i; j > b && less(items_[j], items_[j - 1]); --j) std::swap(items_[j], items_[j - 1]);
        }
    } else {
        for (uint32_t i = 0; i < n; ++i) {
            const RnaPiece& p = pieces[i];
            items_[i] = SortItem{p.start, p.key, p.key2, i, p.made()};
        }
        std::sort(items_.begin(), items_.end(), less);
    }
    out.reserve(out.size() + n);
    for (const SortItem& s : items_) out.push_back(pieces[s.index]);
}

}  // namespace korva::readproc
