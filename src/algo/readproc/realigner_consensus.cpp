// Consensus scoring and search of the Realigner: ungapped read placement scores, and the serial and pooled searches for the best consensus.
#include <algorithm>
#include <atomic>
#include <climits>
#include <future>
#include <vector>

#include "algo/readproc/realigner.h"
#include "algo/readproc/realigner_clean.h"
#include "base/thread_coop.h"
#include "base/timer.h"
#include "readdata/read.h"

namespace korva::readproc {

// Scores ungapped placements of reads on candidate sequences and picks the candidate with the
// lowest total. One placement costs the qualities of its mismatching bases; placeRead tries the
// placements of one read, and both searches add up its results per consensus. The pooled search
// splits the consensuses into tasks that share one atomic best score and write to separate rows of
// an offset table. The winner's lists are read from that table once the tasks are done.
int Realigner::scoreRead(const Read& read, const char* seq, int64_t seqLength, int64_t W, int lead, int trail,
                         int64_t offset, int bound) {
    const int64_t n = int64_t(read.length) - lead - trail;
    if (n <= 0) return 0;
    const char* bases = read.getSeq() + lead;
    const uint8_t* quals = read.getQual() + lead;
    // Index in seq of the first base after the lead clip: start 1010, W 1000 and offset 5 give 15.
    const int64_t p = int64_t(read.start) - W + offset;
    const int64_t past = std::max<int64_t>(0, p + n - seqLength);
    // Bases before the sequence (never for placements the search makes) cost like those past it.
    const int64_t before = std::max<int64_t>(0, -p);
    int64_t sum = 0;
    for (int64_t i = before; i < n - past; ++i) {
        const uint8_t b = uint8_t(bases[i]), s = uint8_t(seq[p + i]);
        // A pair costs nothing unless both bytes have a table index below 4, so an ambiguous base
        // on either side is free here.
        if (b != s && baseIndexTable[b] < 4 && baseIndexTable[s] < 4) sum += quals[i];
        // The bound is tested on every fourth base only. The early result is a partial sum without
        // the penalty for outside bases, so a caller may rely on it being above bound but not on
        // its value.
        if ((i & 3) == 3 && sum > bound) return int(std::min<int64_t>(sum, INT_MAX));
    }
    // Each base that falls outside the sequence costs 99, which makes hanging over an end dearer
    // than an ordinary mismatch.
    sum += 99 * (past + before);
    return int(std::min<int64_t>(sum, INT_MAX));
}

int alignedMismatchScore(const Read& read, const char* ref, int64_t refLength, int64_t W) {
    const char* bases = read.getSeq();
    const uint8_t* quals = read.getQual();
    int64_t r = read.start, q = 0, sum = 0;
    for (int k = 0; k < read.ncigar; ++k) {
        const uint32_t op = read.cigar[k] & 0xf, len = read.cigar[k] >> 4;
        if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
            for (uint32_t i = 0; i < len; ++i) {
                const int64_t t = r + i - W;
                if (q + i >= read.length) break;
                // Plain byte comparison: unlike in scoreRead, an N against a base counts, and so
                // does a base outside ref, at its own quality.
                if (t < 0 || t >= refLength || bases[q + i] != ref[t]) sum += quals[q + i];
            }
        }
        if (bamCigarConsumesRef(op)) r += len;
        if (bamCigarConsumesQuery(op)) q += len;
    }
    return int(std::min<int64_t>(sum, INT_MAX));
}

namespace {

// Best placement of one read on one consensus: its contribution to the consensus score, and
// whether it is listed (fits the consensus better than its input placement) at which offset.
int placeRead(const AlignedRead& ar, const Consensus& c, int64_t W, bool& listed, int& offset) {
    const Read& r = *ar.read;
    const int64_t L = int64_t(c.sequence.size());
    const char* seq = c.sequence.data();
    // The input start is scored first and without a bound, so it wins ties against the shifted
    // placements.
    int best = Realigner::scoreRead(r, seq, L, W, ar.leadClip, ar.trailClip, 0, INT_MAX);
    int64_t bestShift = 0;
    const int64_t first = W - int64_t(r.start);
    // The shifts from first to last put the scored bases at index 0 up to the last index where
    // they still fit. With W 1000, start 1010, L 50, length 20 and clips 2 and 3, i runs from -10
    // to 25, which is index 0 to 35, and 35 + 15 scored bases = 50. A score of 0 ends the search,
    // as nothing can beat it.
    const int64_t last = int64_t(ar.leadClip) + ar.trailClip + L + (W - int64_t(r.start)) - r.length;
    for (int64_t i = first; i <= last && best > 0; ++i) {
        if (i == 0) continue;
        const int s = Realigner::scoreRead(r, seq, L, W, ar.leadClip, ar.trailClip, i, best);
        if (s < best) {
            best = s;
            bestShift = i;
        }
    }
    listed = false;
    // A read whose alignedScore is already lower than the best placement is not listed and
    // contributes its input mismatchScore.
    if (ar.alignedScore < best) return ar.mismatchScore;
    if (best < ar.mismatchScore) {
        listed = true;
        // The shift is turned into an index in the consensus; a caller must not add the read's
        // start again.
        offset = int(bestShift + int64_t(r.start) - W);
        return best;
    }
    return ar.mismatchScore;
}

inline bool isDuplicate(const AlignedRead& ar) { return ar.read->isDuplicate(); }


}  // namespace

Consensus* findBestConsensus(int64_t W, const std::vector<AlignedRead*>& reads, std::vector<Consensus>& cons,
                             std::vector<int>& indices, std::vector<int>& offsets) {
    Consensus* best = nullptr;
    indices.clear();
    offsets.clear();
    std::vector<int> li, lo;
    for (Consensus& c : cons) {
        c.score = 0;
        li.clear();
        lo.clear();
        bool abandoned = false;
        for (size_t i = 0; i < reads.size(); ++i) {
            bool listed;
            int off = 0;
            const int contribution = placeRead(*reads[i], c, W, listed, off);
            if (listed) {
                li.push_back(int(i));
                lo.push_back(off);
            }
            // Duplicates can be listed and so be moved, but they have no say in which consensus
            // wins. The sum is formed in 64 bits and capped, so it can't wrap to a negative score.
            if (!isDuplicate(*reads[i])) c.score = int(std::min<int64_t>(int64_t(c.score) + contribution, INT_MAX));
            if (best && best->score < c.score) {
                abandoned = true;
                break;
            }
        }
        // The strict comparison keeps the earlier consensus on a tie: scores 40, 25, 25 select the
        // second. The returned pointer refers into cons, which must not be resized while it is in
        // use.
        if (!abandoned && (!best || c.score < best->score)) {
            best = &c;
            indices = li;
            offsets = lo;
        }
    }
    return best;
}

void findBestConsensusChunk(int64_t W, const std::vector<AlignedRead*>& reads, std::vector<Consensus>& cons,
                            int32_t* table, size_t first, size_t end, std::atomic<int>* best) {
    static TimerStats* timer = getTimer("cleanReads_findBestConChunk");
    ScopedTimer t(timer);
    const size_t nA = reads.size();
    for (size_t k = first; k < end; ++k) {
        Consensus& c = cons[k];
        c.score = 0;
        for (size_t i = 0; i < nA; ++i) {
            bool listed;
            int off = 0;
            const int contribution = placeRead(*reads[i], c, W, listed, off);
            // Row k belongs to the one task that handles consensus k, so the writes need no lock.
            if (listed) table[k * nA + i] = off;
            if (!isDuplicate(*reads[i])) c.score = int(std::min<int64_t>(int64_t(c.score) + contribution, INT_MAX));
            // The shared best only falls, so a consensus above it can't win any more. Its score
            // and table row stay incomplete, which does no harm because only the winner's row is
            // read.
            if (best->load() < c.score) break;
        }
        int current = best->load();
        // A failed exchange reloads current, so the loop ends once this score is stored or another
        // task has set one at least as low.
        while (c.score < current && !best->compare_exchange_weak(current, c.score)) {
        }
    }
}

Consensus* findBestConsensusCoop(thread_coop* pool, int64_t W, const std::vector<AlignedRead*>& reads,
                                 std::vector<Consensus>& cons, std::vector<int>& indices, std::vector<int>& offsets,
                                 int chunkSize) {
    indices.clear();
    offsets.clear();
    const size_t nA = reads.size(), nC = cons.size();
    if (nC == 0) return nullptr;
    // The serial search takes over for an empty read list too, which would otherwise make the
    // division for h divide by zero.
    if (nA == 0 || chunkSize <= 0 || !pool) return findBestConsensus(W, reads, cons, indices, offsets);
    std::vector<int32_t> table(nC * nA, INT32_MIN);
    std::atomic<int> best;
    best.store(INT_MAX);  // the pool's queue orders this before every chunk's first load
    // Consensuses per task, rounded up and at least one: chunkSize 100 gives 4 with 30 reads and 1
    // with 200.
    const size_t h = (size_t(chunkSize) + nA - 1) / nA;
    std::vector<std::future<void>> futures;
    for (size_t k = 0; k < nC; k += h) {
        const size_t e = std::min(nC, k + h);
        futures.push_back(pool->submit(
            [W, &reads, &cons, &table, k, e, &best] { findBestConsensusChunk(W, reads, cons, table.data(), k, e, &best); }));
    }
    // The tasks hold references to table and best on this stack frame, so all are waited for
    // before get() can rethrow an exception from one of them.
    pool->waitAll(futures.begin(), futures.end());
    for (std::future<void>& f : futures) f.get();
    size_t bi = 0;
    // Tasks finish in any order, but this scan runs in list order with a strict comparison, so
    // ties go to the earlier consensus as in the serial search.
    for (size_t k = 1; k < nC; ++k)
        if (cons[k].score < cons[bi].score) bi = k;
    for (size_t i = 0; i < nA; ++i) {
        const int32_t v = table[bi * nA + i];
        if (v != INT32_MIN) {
            indices.push_back(int(i));
            offsets.push_back(v);
        }
    }
    return &cons[bi];
}

}  // namespace korva::readproc
