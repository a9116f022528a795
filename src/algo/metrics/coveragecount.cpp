// CoverageMetrics counting: per-read-group base counts of a window with the quality, adapter and mate-overlap rules, and the walker engine that writes per-locus lines and statistics.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "algo/metrics/coveragemetrics.h"
#include "base/fileptr.h"
#include "base/runstatus.h"
#include "base/timer.h"
#include "output/outputfiles.h"
#include "readdata/fasta.h"
#include "readdata/read.h"
#include "readdata/readcache.h"
#include "readdata/readclip.h"

namespace korva::metrics {

// Maps a letter to its slot in BaseCount: A, C, G, T, N and D give 0 to 5 in either case, since
// setting bit 0x20 turns an ASCII capital into its small letter. The table starts out filled with
// 4, so a byte outside these letters counts as N and the result is a valid index for every byte.
// It is built once, on the first call.
const uint8_t* coverageBaseIndex() {
    static const auto table = [] {
        struct T {
            uint8_t v[256];
        } t;
        memset(t.v, 4, sizeof t.v);
        const char* letters = "ACGTND";
        for (int i = 0; i < 6; ++i) {
            t.v[uint8_t(letters[i])] = uint8_t(i);
            t.v[uint8_t(letters[i] | 0x20)] = uint8_t(i);
        }
        return t;
    }();
    return table.v;
}

// Prepares for a window [begin, end) without freeing the buffers. at_ maps a slot to its index
// among the active slots, or -1. If the number of slots is unchanged, only the entries listed in
// active_ need to go back to -1, so that loop must run before active_ is cleared.
void CoverageCounter::reset(int slots, uint32_t begin, uint32_t end) {
    begin_ = begin;
    end_ = end;
    if (at_.size() != size_t(slots)) {
        at_.assign(size_t(slots), -1);
    } else {
        for (int s : active_) at_[size_t(s)] = -1;
    }
    active_.clear();
}

// Gives the dense index of a slot's arrays, claiming the next one on the slot's first use in this
// window. The vectors only grow, and a reused buffer still holds an earlier window's numbers, so
// it is zeroed here and not in reset. If slot 7 is the first to count, it gets index 0.
int CoverageCounter::activate(int slot) {
    int& at = at_[size_t(slot)];
    if (at >= 0) return at;
    at = int(active_.size());
    active_.push_back(slot);
    const size_t n = size_t(end_ - begin_), i = size_t(at);
    if (depth_.size() <= i) depth_.resize(i + 1);
    depth_[i].assign(n, 0);
    if (rules_.baseCounts) {
        if (counts_.size() <= i) counts_.resize(i + 1);
        counts_[i].assign(n, BaseCount{});
    } else {
        if (diff_.size() <= i) diff_.resize(i + 1);
        // One entry more than there are positions, because a run that reaches the window's end
        // puts its closing -1 at index n.
        diff_[i].assign(n + 1, 0);
    }
    return at;
}

// Turns the difference arrays into depths by a running sum. With +1 at 2 and -1 at 5, positions 2,
// 3 and 4 gain one. The sum is added to depth_ and does not replace it, since countAgreeingOverlap
// has already raised some depths directly. With base counts on there are no difference arrays to
// apply.
void CoverageCounter::applyDifferences() {
    if (rules_.baseCounts) return;
    for (size_t s = 0; s < active_.size(); ++s) {
        int32_t run = 0;
        int32_t* d = depth_[s].data();
        const int32_t* diff = diff_[s].data();
        for (size_t i = 0, n = depth_[s].size(); i < n; ++i) {
            run += diff[i];
            d[i] += run;
        }
        // Zeroed so that a further call in the same window does not add these runs again.
        std::fill(diff_[s].begin(), diff_[s].end(), 0);
    }
}

// A read with no read group is looked up as index 0, and an index outside the table falls back to
// slot 0. A negative index becomes huge in the unsigned comparison and takes the same way out.
int CoverageCounter::slotOf(const Read& r) const {
    const int idx = r.rg ? r.rg->index : 0;
    return size_t(idx) < slotOf_.size() ? slotOf_[size_t(idx)] : 0;
}

// Collects the read's match and deletion blocks for the window in reference order. The adapter
// rule works by narrowing the iterator's own window before any block is drawn, so the blocks come
// out trimmed. The output is cleared first, and a false result therefore means an empty list,
// which countMatePairs relies on when it ignores the return value.
bool CoverageCounter::blocksOf(const Read& r, std::vector<Block>& out) const {
    out.clear();
    CigarBlockIter it;
    r.initBlockIter(it, begin_, end_, kCigarClassMatch | kCigarClassDel);
    // Pairs whose insert is shorter than a read: the bases past the mate's end are adapter.
    // A reverse read starts no earlier than its mate; a forward read ends at start + |tlen| + 1.
    const int64_t t = r.tlen;
    if (t != 0 && t <= 100 && r.pairedBothMapped() && r.matesOnOppositeStrands()) {
        if (r.isReverse()) {
            // The test for a negative mate start is needed before the cast in the next line, where
            // -1 would become a huge begin and empty the window.
            if (int64_t(r.mateStart) + 1 < int64_t(r.end) && r.mateStart >= 0)
                it.winBegin = std::max<uint32_t>(it.winBegin, uint32_t(r.mateStart));
        } else if (int64_t(r.start) <= int64_t(r.mateStart) + t) {
            // The sum is done in 64 bits so that it cannot wrap. For a start of 1000 and a tlen of
            // 80 the end is 1081, and the window shrinks only if it reached further than that.
            const int64_t e = int64_t(r.start) + (t < 0 ? -t : t) + 1;
            if (e < int64_t(it.winEnd)) it.winEnd = uint32_t(e);
        }
    }
    if (it.winBegin >= it.winEnd) return false;
    while (r.nextBlock(it))
        if (it.refEnd > it.refBegin) out.push_back(Block{it.cls, it.refBegin, it.refEnd, it.readBegin});
    return !out.empty();
}

// Counts the part [from, to) of one block for one read, where both ends must lie inside the block
// and the window. An empty range is normal: countMatePairs passes one when a block has nothing
// before the overlap. The mapping quality is tested here too, because countMatePairs calls this
// without going through countRead.
void CoverageCounter::countBlock(const Read& r, const Block& b, uint32_t from, uint32_t to) {
    if (!mapqPasses(r) || from >= to) return;
    // Must come before the array pointers are taken, since it sizes and clears the arrays on the
    // slot's first use.
    const int slot = activate(slotOf(r));
    int32_t* d = depth_[size_t(slot)].data() + (from - begin_);
    BaseCount* c = rules_.baseCounts ? counts_[size_t(slot)].data() + (from - begin_) : nullptr;
    const uint32_t n = to - from;
    if (b.cls == kCigarClassDel) {
        // This leaves before either the D count or the depth is touched, so ignoreDelSites wins
        // over includeDel. Without includeDel, a deletion still enters the D count when base
        // counts are kept, but adds no depth.
        if (rules_.ignoreDelSites) return;
        if (c)
            for (uint32_t i = 0; i < n; ++i) ++c[i].count[5];
        if (rules_.includeDel) {
            if (c) {
                // Depth is raised directly here, because applyDifferences does nothing when base
                // counts are on.
                for (uint32_t i = 0; i < n; ++i) ++d[i];
            } else {
                ++diff_[size_t(slot)][from - begin_];
                --diff_[size_t(slot)][to - begin_];
            }
        }
        return;
    }
    // Moves the block's read offset along by the reference distance, which holds because a match
    // block advances read and reference together. A block at reference 100 with read offset 5,
    // counted from 120, starts at read base 25.
    const uint32_t off = b.readBegin + (from - b.refBegin);
    if (off + n > uint32_t(r.length)) return;  // a record without bases has nothing to count
    const uint8_t* q = r.getQual() + off;
    const int lo = rules_.minBaseQual, hi = rules_.maxBaseQual;
    if (!c) {
        // Depth alone: no letters to decode, and each run of passing qualities is two entries
        // of the difference array. Qualities are bytes, so the range test is one unsigned
        // comparison.
        if (lo > 255 || hi < 0 || lo > hi) return;
        // A quality below the minimum wraps to a large byte and so fails the single comparison.
        // With limits 20 and 127, low is 20 and span is 107: quality 30 gives 10 and passes,
        // quality 10 gives 246 and fails. The minimum of -1 is raised to 0 and a maximum above 255
        // is cut to 255, so neither limit is distorted by the cast to a byte.
        const uint8_t low = uint8_t(std::max(lo, 0)), span = uint8_t(std::min(hi, 255) - std::max(lo, 0));
        int32_t* diff = diff_[size_t(slot)].data() + (from - begin_);
        for (uint32_t i = 0; i < n;) {
            while (i < n && uint8_t(q[i] - low) > span) ++i;
            const uint32_t runStart = i;
            while (i < n && uint8_t(q[i] - low) <= span) ++i;
            if (i > runStart) {
                // If bases 2 to 4 pass, this adds one at 2 and takes one off at 5. Both entries
                // are relative to from, as diff was already shifted.
                ++diff[runStart];
                --diff[i];
            }
        }
        return;
    }
    const char* seq = r.getSeq() + off;
    const uint8_t* index = coverageBaseIndex();
    for (uint32_t i = 0; i < n; ++i) {
        if (!qualPasses(q[i])) continue;
        ++c[i].count[index[uint8_t(seq[i])]];
        ++d[i];
    }
}

// Counts an overlap of two match blocks once for each position where both reads show the same
// letter; where they differ neither is counted. The first read gets the base if its mapping and
// base quality pass, otherwise the second read if its own do. The two may belong to different
// slots, so the slot is chosen anew at each position.
void CoverageCounter::countAgreeingOverlap(const Read& a, const Block& ba, const Read& b, const Block& bb,
                                           uint32_t from, uint32_t to) {
    const bool passA = mapqPasses(a), passB = mapqPasses(b);
    if (!passA && !passB) return;
    // Each read has its own offset to the same reference position, because the two blocks can
    // begin at different places.
    const uint32_t offA = ba.readBegin + (from - ba.refBegin), offB = bb.readBegin + (from - bb.refBegin);
    const uint32_t n = to - from;
    if (offA + n > uint32_t(a.length) || offB + n > uint32_t(b.length)) return;
    const char *sa = a.getSeq(), *sb = b.getSeq();
    const uint8_t *qa = a.getQual(), *qb = b.getQual();
    const uint8_t* index = coverageBaseIndex();
    const int slotA = slotOf(a), slotB = slotOf(b);
    for (uint32_t i = 0; i < n; ++i) {
        const char base = sa[offA + i];
        if (base != sb[offB + i]) continue;
        int slot = -1;
        if (passA && qualPasses(qa[offA + i])) slot = slotA;
        else if (passB && qualPasses(qb[offB + i])) slot = slotB;
        if (slot < 0) continue;
        const uint32_t e = from - begin_ + i;
        // Called only once a base is known to count, so a slot with nothing in the window stays
        // inactive. After the first time it is just a lookup.
        const size_t at = size_t(activate(slot));
        // The depth is raised in place, also when base counts are off. The runs kept as
        // differences are added on top later by applyDifferences.
        ++depth_[at][e];
        if (rules_.baseCounts) ++counts_[at][e].count[index[uint8_t(base)]];
    }
}

void CoverageCounter::countRead(const Read& r) {
    if (!mapqPasses(r)) return;
    if (!blocksOf(r, blocksA_)) return;
    for (const Block& b : blocksA_) countBlock(r, b, b.refBegin, b.refEnd);
}

// Takes the list as consecutive couples, first and second mate, and leaves out a last read without
// a partner. The blocks of the two reads are merged in reference order: stretches that only one
// read covers count for that read, and shared match stretches count once. Deletion blocks never
// take part in the overlap test and count for each read.
void CoverageCounter::countMatePairs(const std::list<Read*>& pairs) {
    for (auto p = pairs.begin(); p != pairs.end(); ++p) {
        const Read& first = **p;
        // The iterator moves once here and once in the loop header, which makes two steps a pair.
        if (++p == pairs.end()) break;
        const Read& second = **p;
        blocksOf(first, blocksA_);
        blocksOf(second, blocksB_);
        // When both reads start at the same place the overlap is taken from the first read, as
        // with count type 1, and their letters are not compared.
        const bool fromFirst = rules_.countType == 1 || first.start == second.start;
        size_t i = 0, j = 0;
        while (i < blocksA_.size() || j < blocksB_.size()) {
            // A block is counted whole when it is a deletion or when the other read has no blocks
            // left. Past these two tests both current blocks exist and are matches, as the
            // comparisons below require.
            if (i < blocksA_.size() && (blocksA_[i].cls == kCigarClassDel || j >= blocksB_.size())) {
                countBlock(first, blocksA_[i], blocksA_[i].refBegin, blocksA_[i].refEnd);
                ++i;
                continue;
            }
            if (j < blocksB_.size() && (blocksB_[j].cls == kCigarClassDel || i >= blocksA_.size())) {
                countBlock(second, blocksB_[j], blocksB_[j].refBegin, blocksB_[j].refEnd);
                ++j;
                continue;
            }
            Block& a = blocksA_[i];
            Block& b = blocksB_[j];
            if (b.refEnd <= a.refBegin) {
                countBlock(second, b, b.refBegin, b.refEnd);
                ++j;
                continue;
            }
            if (b.refBegin >= a.refEnd) {
                countBlock(first, a, a.refBegin, a.refEnd);
                ++i;
                continue;
            }
            // The blocks overlap on [u, v): what comes before u is counted for each read, the
            // overlap once.
            const uint32_t u = std::max(a.refBegin, b.refBegin), v = std::min(a.refEnd, b.refEnd);
            countBlock(first, a, a.refBegin, u);
            countBlock(second, b, b.refBegin, u);
            if (fromFirst) countBlock(first, a, u, v);
            else countAgreeingOverlap(first, a, second, b, u, v);
            // Cuts the handled part off both blocks, moving the read offset before refBegin
            // changes, since it is worked out from the old value. With a at [100,150) and b at
            // [120,170), a counts 100 to 120, the overlap is 120 to 150, then a is used up and b
            // goes on as [150,170) with its read offset 30 further.
            a.readBegin += v - a.refBegin;
            a.refBegin = v;
            b.readBegin += v - b.refBegin;
            b.refBegin = v;
            if (a.refBegin >= a.refEnd) ++i;
            if (b.refBegin >= b.refEnd) ++j;
        }
    }
}

// Fills the depths for the window given to reset, and must end with applyDifferences on both
// paths, because depths read before that lack the runs held as differences. With mate handling on,
// the reads in list_ after the extraction are counted singly and those in pairs_ by couples, so a
// read has to be in just one of the two to count once.
void CoverageCounter::count(const std::vector<Read*>& reads) {
    if (rules_.countType == 0) {
        for (const Read* r : reads) countRead(*r);
        applyDifferences();
        return;
    }
    {
        static TimerStats* overlapTimer = getTimer("find_overlaps");
        ScopedTimer t(overlapTimer);
        list_.assign(reads.begin(), reads.end());
        pairs_.clear();
        extractOverlappingMates(list_, pairs_);
    }
    for (const Read* r : list_) countRead(*r);
    countMatePairs(pairs_);
    applyDifferences();
}

namespace {

// Writes the digits with no terminating zero and returns the place after them. The digits come out
// last first, so they pass through tmp, which has room for the 20 digits of the largest 64-bit
// value. The do loop makes sure that 0 gives one digit.
inline char* putUnsigned(char* p, uint64_t v) {
    char tmp[24];
    int n = 0;
    do {
        tmp[n++] = char('0' + v % 10);
        v /= 10;
    } while (v);
    while (n) *p++ = tmp[--n];
    return p;
}

inline char* putSigned(char* p, int64_t v) {
    if (v < 0) {
        *p++ = '-';
        // Negating in unsigned arithmetic is defined for the smallest int64_t too, where -v would
        // overflow.
        return putUnsigned(p, uint64_t(0) - uint64_t(v));
    }
    return putUnsigned(p, uint64_t(v));
}

}  // namespace

CoverageMetrics::Engine::Engine(DriverContext* context, CoverageMetrics* algo)
    : Algo::Engine(context, algo), cov_(algo), counter_(algo->rules, algo->names.slotOf) {}

CoverageMetrics::Engine::~Engine() {
    if (temp_) fclose(temp_);
}

// Starts a shard with empty statistics and, unless the per-locus output is left out, a new
// temporary file. statOf_ holds pointers into stats_, so both are reset together; a pointer kept
// from before would refer to entries that are gone.
void CoverageMetrics::Engine::beginShard() {
    Algo::Engine::beginShard();
    stats_ = CoverageStats{};
    statOf_.clear();
    for (const auto& keys : cov_->partitionKeys) statOf_.emplace_back(keys.size(), nullptr);
    if (temp_) fclose(temp_);
    temp_ = nullptr;
    tempPath_.clear();
    if (cov_->omitBaseOutput) return;
    tempPath_ = shardTempName(cov_->outputPath);
    temp_ = createStepFile(tempPath_);
    if (!temp_) {
        const std::string path = tempPath_;
        tempPath_.clear();
        throw InputError(cov_->name() + ": Cannot open file " + path + ", " + strerror(errno));
    }
}

// Handles one window: fetches the reference and the reads, counts, and turns each position into
// statistics and text. A window without reads still goes through addPositions, so its positions
// count as loci of depth 0.
void CoverageMetrics::Engine::process(Locus begin, Locus end) {
    static TimerStats* refTimer = getTimer("fetch_ref");
    static TimerStats* fetchTimer = getTimer("fetch");
    static TimerStats* docTimer = getTimer("doc");
    // Set ahead of the early returns, so it also moves on when the window yields nothing.
    start = end;
    if (end <= begin || !context_->reference) return;
    const Locus refBegin = begin > 200 ? begin - 200 : 0;
    int got;
    {
        ScopedTimer t(refTimer);
        // The reference is fetched with 200 bases on each side, cut at the contig's beginning. For
        // a window from 1000 to 2000 this asks for 800 to 2200, which is 1400 bases.
        ref_.resize(size_t(end + 200 - refBegin));
        got = context_->reference->fetch(context_->step.contig, refBegin, end + 200, ref_.data());
    }
    if (got < 1) return;
    // A short fetch shortens the window. If 1100 bases arrive from 800 on, the reference ends at
    // 1900, and positions from there to 2000 are neither counted nor printed.
    const Locus wend = std::min<Locus>(end, Locus(refBegin + uint32_t(got)));
    if (wend <= begin) return;
    counter_.reset(cov_->names.slots(), begin, wend);
    fetched_.clear();
    if (context_->reads) {
        ScopedTimer t(fetchTimer);
        context_->reads->fetch(begin, wend, kFilterUsualSkip, fetched_);

    }
    {
        ScopedTimer t(docTimer);
        if (!fetched_.empty()) counter_.count(fetched_);
        addPositions(context_->step.contig, begin, wend, ref_.data() + (begin - refBegin), counter_,
                     temp_ ? &text_ : nullptr);
    }
    if (temp_ && !text_.empty()) {
        if (fwrite(text_.data(), 1, text_.size(), temp_) != text_.size())
            throw InputError(cov_->name() + ": failed to write " + tempPath_ + ", " + strerror(errno));
        // Cleared after each window, because addPositions appends to whatever text is there.
        text_.clear();
    }
}

// Adds the positions [begin, end) to stats_ and, if text is given, appends one line for each. ref
// must point at the base of begin, and counts must hold a finished window with the same begin, as
// both are indexed by the distance from it.
void CoverageMetrics::Engine::addPositions(const char* contig, uint32_t begin, uint32_t end, const char* ref,
                                           const CoverageCounter& counts, std::string* text) {
    const CoverageMetrics& a = *cov_;
    const int slots = a.names.slots();
    const size_t nparts = a.partitions.size();
    if (statOf_.size() != nparts) {
        statOf_.clear();
        for (const auto& keys : a.partitionKeys) statOf_.emplace_back(keys.size(), nullptr);
    }
    size_t columns = 0;
    for (const auto& k : a.partitionKeys) columns += k.size();
    keyDepth_.assign(columns, 0);
    keyCounts_.assign(columns, BaseCount{});
    // Only the slots that counted something in the window add to the depths.
    const std::vector<int>& active = counts.activeSlots();
    const size_t nActive = active.size();
    slotDepth_.resize(nActive);
    for (size_t s = 0; s < nActive; ++s) slotDepth_[s] = counts.depthData(active[s]);
    // With one slot and one key in each partition, every key's depth equals the total, so the
    // summing over slots can be skipped. Base counts need the summed letters and therefore take
    // the general path.
    const bool oneColumnEach = slots == 1 && columns == nparts && !a.printBaseCounts;
    const size_t contigLength = strlen(contig);
    // Longest line: locus, total, one average per partition, per column a depth and base counts.
    const size_t lineMax = contigLength + 48 + nparts * 48 + columns * (16 + (a.printBaseCounts ? 6 * 16 : 0));
    char* q = nullptr;
    size_t old = 0;
    if (text) {
        old = text->size();
        // Grows the text once to the upper limit and writes through a raw pointer, which stays
        // valid because the string is not resized again until the end. A new column in the line
        // must be added to lineMax too, or the writes run past the buffer.
        text->resize(old + size_t(end - begin) * lineMax);
        q = text->data() + old;
    }
    const DepthHistogram& h = a.histogram;
    const int lastBin = int(h.bounds.size()) - 1;
    for (uint32_t p = begin; p < end; ++p) {
        const uint32_t i = p - begin;
        // A skipped N position gets no line and does not enter the loci, so it does not lower the
        // means either.
        if (!a.includeRefN && (ref[i] == 'N' || ref[i] == 'n')) continue;
        int64_t total = 0;
        for (size_t s = 0; s < nActive; ++s) total += slotDepth_[s][i];
        ++stats_.loci;
        stats_.depthSum += total;
        // Several read groups: each key's depth is the sum over its read groups (a sample with
        // two read groups at depths 3 and 4 has depth 7 here).
        if (!oneColumnEach) {
            std::fill(keyDepth_.begin(), keyDepth_.end(), 0);
            const bool letters = q && a.printBaseCounts;
            if (letters) std::fill(keyCounts_.begin(), keyCounts_.end(), BaseCount{});
            size_t base = 0;
            for (size_t k = 0; k < nparts; ++k) {
                for (size_t s = 0; s < nActive; ++s) {
                    // Columns are numbered through all partitions. base is where partition k
                    // begins, and slotColumn gives the key's place within it.
                    const size_t col = base + size_t(a.slotColumn[k][size_t(active[s])]);
                    keyDepth_[col] += slotDepth_[s][i];
                    if (letters) {
                        const BaseCount& c = counts.counts(active[s], i);
                        for (int l = 0; l < 6; ++l) keyCounts_[col].count[l] += c.count[l];
                    }
                }
                base += a.partitionKeys[k].size();
            }
        }
        if (q) {
            memcpy(q, contig, contigLength);
            q += contigLength;
            *q++ = ':';
            q = putUnsigned(q, uint64_t(p) + 1);
            *q++ = '\t';
            q = putSigned(q, total);
            for (size_t k = 0; k < nparts; ++k) {
                const size_t n = a.partitionKeys[k].size();
                *q++ = '\t';
                // An average over one key is the total itself, so the slow formatting is avoided.
                // With total 5 and two keys the other branch prints 2.50.
                if (n == 1) {
                    q = putSigned(q, total);
                    memcpy(q, ".00", 3);
                    q += 3;
                } else {
                    q += snprintf(q, 40, "%.2f", n ? double(total) / double(n) : 0.0);
                }
            }
            if (oneColumnEach) {
                // One read group: every partition has one column holding the total.
                for (size_t k = 0; k < nparts; ++k) {
                    *q++ = '\t';
                    q = putSigned(q, total);
                }
            } else {
                for (size_t col = 0; col < columns; ++col) {
                    *q++ = '\t';
                    q = putSigned(q, keyDepth_[col]);
                    if (a.printBaseCounts) {
                        *q++ = '\t';
                        for (int l = 0; l < 5; ++l) {
                            *q++ = "ACGTN"[l];
                            *q++ = ':';
                            q = putSigned(q, keyCounts_[col].count[l]);
                            *q++ = ' ';
                        }
                        if (a.rules.includeDel) {
                            memcpy(q, "D:", 2);
                            q = putSigned(q + 2, keyCounts_[col].count[5]);
                        }
                    }
                }
            }
            *q++ = '\n';
        }
        // Every key observes its depth once per position: the statistics of a sample are those
        // of its summed depth, and a read-group partition keeps each group's own depth.
        size_t base = 0;
        for (size_t k = 0; k < nparts; ++k) {
            const size_t n = a.partitionKeys[k].size();
            for (size_t j = 0; j < n; ++j) {
                const int64_t depth = oneColumnEach ? total : keyDepth_[base + j];
                // Depths from the highest bound upward, and those beyond the table, go to the last
                // bin, which is open at the top.
                const int bin = depth < h.high && uint64_t(depth) < h.binOfDepth.size()
                                    ? h.binOfDepth[size_t(depth)]
                                    : lastBin;
                // Remembers where each key's statistics live, so the map is searched only at the
                // key's first position after a reset. This depends on entries of the map staying
                // in place while others are added.
                PartitionStats*& ps = statOf_[k][j];
                if (!ps) {
                    const PartitionKey& key = a.partitionKeys[k][j];
                    auto& m = stats_.partitions[a.partitions[k]];
                    auto it = m.find(key);
                    if (it == m.end()) {
                        it = m.emplace(key, PartitionStats{}).first;
                        it->second.key = key;
                        // Points into the algo's histogram and does not copy it, so the statistics
                        // must not outlive the algo.
                        it->second.histogram = &h;
                        it->second.counts.assign(h.bounds.size(), 0);
                    }
                    ps = &it->second;
                }
                ++ps->counts[size_t(bin)];
                ++ps->loci;
                ps->depthSum += depth;
            }
            base += n;
        }
    }
    if (text) text->resize(size_t(q - text->data()));
}

// Hands over the shard's statistics and the name of its finished text file. The file is closed
// first, so that a write error held back in the stream's buffer shows up here and not as a cut
// file in the merge.
std::unique_ptr<Algo::Result> CoverageMetrics::Engine::takeResult() {
    auto r = std::make_unique<CoverageMetrics::Result>();
    if (temp_) {
        const int err = closeWritten(temp_);
        // Forgotten before the error is looked at, so the destructor does not close the same
        // stream again when this throws.
        temp_ = nullptr;
        if (err) throw InputError(cov_->name() + ": failed to write " + tempPath_ + ", " + strerror(err));
    }
    r->tempPath = tempPath_;
    tempPath_.clear();
    r->stats = std::move(stats_);
    stats_ = CoverageStats{};
    // The pointers referred to the statistics just handed over, so they must be looked up anew
    // before more positions are added.
    for (auto& v : statOf_) std::fill(v.begin(), v.end(), nullptr);
    return r;
}

}  // namespace korva::metrics
