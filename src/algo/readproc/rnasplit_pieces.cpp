// Splitting RNA reads at their N operations into pieces, junction bookkeeping and clipping of overhangs into known introns.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <typeinfo>

#include "algo/readproc/rnasplit.h"
#include "readdata/bamindexhelper.h"
#include "readdata/read.h"

namespace {

struct Op {
    uint32_t op;
    int64_t len;
};

void cigarOps(const BamRecord& r, std::vector<Op>& ops) {
    ops.clear();
    ops.reserve(size_t(r.n_cigar));
    for (int k = 0; k < r.n_cigar; ++k) {
        const uint32_t w = bamCigarWord(&r, k);
        ops.push_back({w & 0xf, int64_t(w >> 4)});
    }
}

// Operation lists reused by the pieces a walker thread builds (pieces are built one at a time).
struct OpScratch {
    std::vector<Op> all, ops, mid;
};
OpScratch& opScratch() {
    static thread_local OpScratch scratch;
    return scratch;
}

bool isAligned(uint32_t op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }

// Deletions and skips next to a hard clip at either end become part of the clip; a leading one
// moves the position forward.
void tidy(std::vector<Op>& ops, int64_t& pos) {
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

// Copies one aux area, cutting "BI"/"BD" strings of the read's length to [qb, qe).
void copyAux(const uint8_t* p, const uint8_t* end, int32_t length, int64_t qb, int64_t qe, std::string& out) {
    while (p + 3 <= end) {
        const int64_t size = bamAuxFieldSize(p + 2, end);
        if (size <= 0) {  // unknown type: keep the rest as it is
            out.append(reinterpret_cast<const char*>(p), size_t(end - p));
            return;
        }
        const bool indelQual = p[2] == 'Z' && p[0] == 'B' && (p[1] == 'I' || p[1] == 'D') && size == length + 2;
        if (indelQual) {
            out.append(reinterpret_cast<const char*>(p), 3);
            out.append(reinterpret_cast<const char*>(p + 3 + qb), size_t(qe - qb));
            out.push_back('\0');
        } else {
            out.append(reinterpret_cast<const char*>(p), size_t(2 + size));
        }
        p += 2 + size;
    }
}

// A new read from src with the given position, CIGAR and query bases [qb, qe); contig ids and
// FLAG come from the read's fields (the run's numbering). Null when no base is aligned.
BAMRead* buildRead(const BAMRead& src, int64_t pos, const std::vector<Op>& ops, int64_t qb, int64_t qe) {
    bool aligned = false;
    for (const Op& o : ops) aligned |= isAligned(o.op) && o.len > 0;
    if (!aligned || pos < 0 || pos > INT32_MAX) return nullptr;
    const BamRecord& r = src.record();
    const int64_t n = qe - qb;
    static thread_local std::string data;  // one buffer per walker thread
    data.clear();
    data.reserve(size_t(r.l_qname) + 4 * ops.size() + size_t(n) * 2 + size_t(r.l_aux) + 8);
    data.append(reinterpret_cast<const char*>(r.data), size_t(r.l_qname));
    for (const Op& o : ops) {
        const uint32_t w = uint32_t(o.len) << 4 | o.op;
        data.append(reinterpret_cast<const char*>(&w), 4);  // little-endian hosts only, as elsewhere
    }
    const uint8_t* seq = bamRecordSeq(&r);
    if (qb % 2 == 0) {
        // The bases start on a byte: copy the packed bytes, clearing the unused low half of the last.
        const size_t first = data.size(), bytes = size_t((n + 1) / 2);
        data.append(reinterpret_cast<const char*>(seq + qb / 2), bytes);
        if (n % 2) data[first + bytes - 1] = char(uint8_t(data[first + bytes - 1]) & 0xf0);
    } else {
        for (int64_t i = 0; i < n; i += 2) {
            const int64_t a = qb + i, b = qb + i + 1;
            uint8_t c = uint8_t(((seq[a >> 1] >> ((~a & 1) << 2)) & 0xf) << 4);
            if (i + 1 < n) c |= (seq[b >> 1] >> ((~b & 1) << 2)) & 0xf;
            data.push_back(char(c));
        }
    }
    data.append(reinterpret_cast<const char*>(bamRecordQual(&r) + qb), size_t(n));
    const uint8_t* aux = bamRecordAux(&r);
    copyAux(aux, aux + r.l_aux, r.l_qseq, qb, qe, data);

    // The record only describes the buffer: BAMRead copies what it is given into storage of its own.
    BamRecord rec{};
    rec.data = reinterpret_cast<uint8_t*>(data.data());
    rec.m_data = int32_t(data.size());
    rec.data_len = int32_t(data.size());
    rec.tid = src.tid;
    rec.mtid = src.mateTid;
    rec.flag = src.flag;
    rec.pos = int32_t(pos);
    rec.mapq = r.mapq;
    rec.l_qname = r.l_qname;
    rec.n_cigar = uint16_t(ops.size());
    rec.l_qseq = int32_t(n);
    rec.mpos = r.mpos;
    rec.isize = r.isize;
    rec.l_aux = int32_t(data.size()) - (r.l_qname + 4 * int32_t(ops.size()) + int32_t((n + 1) / 2 + n));
    rec.bin = uint16_t(bamIndexBin(uint32_t(pos), std::max(bamRecordEnd(&rec), uint32_t(pos) + 1)));
    return BAMRead::create(&rec, src.rg, false);
}

void leadingTrailing(const std::vector<Op>& ops, int64_t& leadH, int64_t& leadS, int64_t& trailS, int64_t& trailH) {
    leadH = leadS = trailS = trailH = 0;
    size_t i = 0;
    if (i < ops.size() && ops[i].op == BAM_CHARD_CLIP) leadH = ops[i++].len;
    if (i < ops.size() && ops[i].op == BAM_CSOFT_CLIP) leadS = ops[i].len;
    size_t j = ops.size();
    if (j > i && ops[j - 1].op == BAM_CHARD_CLIP) trailH = ops[--j].len;
    if (j > i + (leadS ? 1 : 0) && ops[j - 1].op == BAM_CSOFT_CLIP) trailS = ops[j - 1].len;
}

}  // namespace

void RnaSplitter::resetSpan(RnaPiece& p) {
    // Called for every read of every window: read the clips straight from the CIGAR words.
    const CigarWord* cigar = p.read->cigar;
    int64_t leadS = 0, trailS = 0;
    int i = 0, j = p.read->ncigar;
    if (i < j && (cigar[i] & 0xf) == BAM_CHARD_CLIP) ++i;
    if (i < j && (cigar[i] & 0xf) == BAM_CSOFT_CLIP) leadS = cigar[i++] >> 4;
    if (j > i && (cigar[j - 1] & 0xf) == BAM_CHARD_CLIP) --j;
    if (j > i && (cigar[j - 1] & 0xf) == BAM_CSOFT_CLIP) trailS = cigar[j - 1] >> 4;
    p.ustart = int64_t(p.read->start) - leadS;
    p.uend = int64_t(p.read->end) + trailS;
    p.lo = std::max<int64_t>(0, p.ustart);
    p.hi = p.uend;
}

BAMRead* RnaSplitter::makePiece(const BAMRead& read, int first, int last) {
    OpScratch& scratch = opScratch();
    std::vector<Op>& all = scratch.all;
    cigarOps(read.record(), all);
    int64_t leadH, leadS, trailS, trailH;
    leadingTrailing(all, leadH, leadS, trailS, trailH);
    int64_t pos = read.start, qb = 0;
    for (int k = 0; k < first; ++k) {
        if (bamCigarConsumesRef(all[size_t(k)].op)) pos += all[size_t(k)].len;
        if (bamCigarConsumesQuery(all[size_t(k)].op)) qb += all[size_t(k)].len;
    }
    int64_t refLen = 0, qLen = 0;
    std::vector<Op>& ops = scratch.ops;
    ops.clear();
    if (first > 0) {
        const int64_t h = leadS + pos - int64_t(read.start);
        if (h > 0) ops.push_back({BAM_CHARD_CLIP, h});
    }
    for (int k = first; k < last; ++k) {
        const Op& o = all[size_t(k)];
        ops.push_back(o);
        if (bamCigarConsumesRef(o.op)) refLen += o.len;
        if (bamCigarConsumesQuery(o.op)) qLen += o.len;
    }
    if (last < int(all.size())) {
        const int64_t h = trailS + int64_t(read.end) - (pos + refLen);
        if (h > 0) ops.push_back({BAM_CHARD_CLIP, h});
    }
    tidy(ops, pos);
    return buildRead(read, pos, ops, qb, qb + qLen);
}

void RnaSplitter::dropPiece(RnaPiece& p) {
    if (p.owned) delete p.read;
    p.read = nullptr;
    p.owned = false;
}

bool RnaSplitter::clipToBounds(RnaPiece& p) {
    int64_t lo = p.lo, hi = p.hi;
    const bool front = lo != p.ustart && !(p.ustart < 0 && lo == 0);
    if (!front && hi == p.uend) return true;
    if (lo >= hi) {
        dropPiece(p);
        return false;
    }
    if (!front) lo = p.ustart;
    const BAMRead& src = *p.read;
    OpScratch& scratch = opScratch();
    std::vector<Op>& old = scratch.all;
    cigarOps(src.record(), old);
    int64_t leadH, leadS, trailS, trailH;
    leadingTrailing(old, leadH, leadS, trailS, trailH);
    // Soft clips take reference positions here, as in the unclipped span.
    std::vector<Op>& mid = scratch.mid;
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
    std::vector<Op>& ops = scratch.ops;
    ops.clear();
    const int64_t newLeadH = leadH + (lo - p.ustart);
    const int64_t newTrailH = trailH + (p.uend - hi);
    if (newLeadH > 0) ops.push_back({BAM_CHARD_CLIP, newLeadH});
    ops.insert(ops.end(), mid.begin(), mid.end());
    if (newTrailH > 0) ops.push_back({BAM_CHARD_CLIP, newTrailH});
    int64_t pos = src.start;
    if (lo > p.ustart) {
        const int64_t newLeadS = !mid.empty() && mid.front().op == BAM_CSOFT_CLIP ? mid.front().len : 0;
        pos = int64_t(src.start) + (newLeadH + newLeadS) - (leadH + leadS);
    }
    tidy(ops, pos);
    BAMRead* clipped = buildRead(src, pos, ops, g, int64_t(src.length) - t);
    if (p.owned) delete p.read;
    p.read = clipped;
    p.owned = clipped != nullptr;
    if (!clipped) return false;
    resetSpan(p);
    return true;
}

int RnaSplitter::compareRecords(const BAMRead& a, const BAMRead& b) {
    if (a.start != b.start) return a.start < b.start ? -1 : 1;
    const bool ra = a.flag & 0x10, rb = b.flag & 0x10;
    if (ra != rb) return ra ? 1 : -1;
    int c = strcmp(a.name, b.name);
    if (c) return c;
    if (a.flag != b.flag) return int(a.flag) - int(b.flag);
    if (a.mapq != b.mapq) return int(a.mapq) - int(b.mapq);
    if (a.mateTid != b.mateTid) return uint32_t(a.mateTid) < uint32_t(b.mateTid) ? -1 : 1;
    if (a.mateStart != b.mateStart) return a.mateStart < b.mateStart ? -1 : 1;
    if (a.tlen != b.tlen) return a.tlen < b.tlen ? -1 : 1;
    const BamRecord &x = a.record(), &y = b.record();
    const int64_t lx = 4 * int64_t(x.n_cigar) + (x.l_qseq + 1) / 2, ly = 4 * int64_t(y.n_cigar) + (y.l_qseq + 1) / 2;
    if (lx != ly) return lx < ly ? -1 : 1;
    return memcmp(x.data + x.l_qname, y.data + y.l_qname, size_t(lx));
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
    const int64_t length = p.read->length;
    if (n == 0 || n > maxOverhangBases || n > length / 2) return;
    const int64_t r0 = tail ? E - n : S;
    if (!ref_ || r0 < refFirst_ || r0 + n > refEnd_) return;
    const char* bases = p.read->getSeq();
    const char* q = tail ? bases + (length - n) : bases;
    const char* ref = ref_ + (r0 - refFirst_);
    int mismatches = 0;
    for (int64_t i = 0; i < n; ++i) mismatches += q[i] != ref[i];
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
        BAMRead* made = makePiece(*read, from, to);
        if (!made) return;
        RnaPiece p;
        p.read = made;
        p.owned = true;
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
    p.owned = false;
    resetSpan(p);
    addPiece(p, local);
}

void RnaSplitter::processReads(int64_t lo, int64_t hi, const std::vector<Read*>& reads,
                               std::vector<std::pair<Read*, bool>>& out, int& pieceCount, int& junctionCount) {
    byStart_.clear();
    byEnd_.clear();
    queue_.clear();
    local_.clear();
    windowLo_ = lo;
    windowHi_ = hi;
    skipped_ = 0;
    const int64_t L = std::max<int64_t>(0, lo - readahead), H = hi + readahead;
    std::vector<RnaPiece>& batch = batch_;
    batch.clear();
    try {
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
            batch.assign(queue_.begin(), queue_.end());
            queue_.clear();
        } else {
            batch.swap(local_);
            local_.clear();
        }
    } catch (...) {
        for (RnaPiece& p : local_) dropPiece(p);
        for (RnaPiece& p : queue_) dropPiece(p);
        local_.clear();
        queue_.clear();
        throw;
    }
    const size_t first = out.size();
    for (size_t i = 0; i < batch.size(); ++i) {
        RnaPiece& p = batch[i];
        if (!p.read) continue;
        try {
            if (!clipToBounds(p)) continue;
        } catch (...) {
            for (size_t j = i; j < batch.size(); ++j) dropPiece(batch[j]);
            throw;
        }
        const int64_t s = p.read->start;
        const int64_t e = std::max<int64_t>(p.read->end, s + 1);
        if (e > lo && s < hi)
            out.emplace_back(p.read, p.owned);
        else
            dropPiece(p);
    }
    sortRecords(out, first);
}

namespace {

// Eight bytes of a name from byte `from` on as a big-endian number, zeros after its end; *ended
// tells whether the name ends there. Names whose keys differ compare as their keys do (strcmp
// compares unsigned bytes, and the end sorts first).
uint64_t namePrefixKey(const char* name, int from, bool* ended) {
    uint64_t key = 0;
    for (int i = 0; i < 8; ++i) {
        const uint8_t c = uint8_t(name[from + i]);
        if (!c) {
            *ended = true;
            return key;
        }
        key |= uint64_t(c) << (56 - 8 * i);
    }
    *ended = false;
    return key;
}

}  // namespace

void RnaSplitter::sortRecords(std::vector<std::pair<Read*, bool>>& out, size_t first) {
    // Many records share a start: the strand and a name prefix decide most of those ties
    // before compareRecords is asked.
    auto less = [](const SortItem& a, const SortItem& b) {
        if (a.start != b.start) return a.start < b.start;
        if (a.key != b.key) return a.key < b.key;
        if (a.key2 != b.key2) return a.key2 < b.key2;
        return compareRecords(static_cast<const BAMRead&>(*a.read), static_cast<const BAMRead&>(*b.read)) < 0;
    };
    auto item = [](const std::pair<Read*, bool>& r) {
        // The reverse-strand bit above the name's first bytes: forward records come first.
        const Read* read = r.first;
        bool ended = false;
        const uint64_t first = namePrefixKey(read->name, 0, &ended);
        const uint64_t second = ended ? 0 : namePrefixKey(read->name, 8, &ended);
        const uint64_t key = (read->flag & 0x10 ? uint64_t(1) << 63 : 0) | (first >> 1);
        const uint64_t key2 = (first & 1) << 63 | (second >> 1);
        return SortItem{read->start, key, key2, r.first, r.second};
    };
    // The input's own records arrive in coordinate order; only records made here (pieces and
    // clipped reads) can be out of place. Sort those, order the input records within runs of one
    // start, and merge: far fewer comparisons than sorting everything.
    const auto begin = out.begin() + long(first);
    made_.clear();
    kept_.clear();
    bool ordered = true;
    for (auto it = begin; it != out.end(); ++it) {
        std::vector<SortItem>& to = it->second ? made_ : kept_;
        to.push_back(item(*it));
        if (!it->second && kept_.size() > 1 && kept_.back().start < kept_[kept_.size() - 2].start) ordered = false;
    }
    if (!ordered) {  // not in coordinate order after all: sort everything as it came
        kept_.clear();
        for (auto it = begin; it != out.end(); ++it) kept_.push_back(item(*it));
        std::stable_sort(kept_.begin(), kept_.end(), less);
    } else {
        for (size_t i = 1; i < kept_.size(); ++i)  // insertion sort, which only moves within a run of one start
            for (size_t j = i; j > 0 && less(kept_[j], kept_[j - 1]); --j) std::swap(kept_[j], kept_[j - 1]);
        std::stable_sort(made_.begin(), made_.end(), less);
        merged_.resize(kept_.size() + made_.size());
        std::merge(kept_.begin(), kept_.end(), made_.begin(), made_.end(), merged_.begin(), less);
        kept_.swap(merged_);
    }
    for (size_t i = 0; i < kept_.size(); ++i) begin[long(i)] = {kept_[i].read, kept_[i].owned};
}
