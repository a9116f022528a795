// Hybrid-selection metrics: list loading and checks, per-read bait/target accounting, target depth, and the 43-column summary.
#include "algo/metrics/hsmetrics.h"

#include <getopt.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "base/options.h"
#include "base/runstatus.h"
#include "output/outputfiles.h"
#include "readdata/fasta.h"
#include "readdata/read.h"
#include "readdata/readcache.h"

namespace korva::metrics {

namespace {

// Depths behind the PCT_TARGET_BASES columns; the order has to match the titles, since results are
// stored and printed by index.
const int kThresholds[7] = {2, 10, 20, 30, 40, 50, 100};
// Coverage goals of the HS_PENALTY columns, in title order.
const double kGoals[6] = {10, 20, 30, 40, 50, 100};

// Sums interval lengths, so a base counts once only if overlapping intervals were merged before.
// The length test skips empty intervals and keeps an unsigned difference from wrapping.
int64_t territoryOf(const IntervalSet& set) {
    int64_t n = 0;
    for (const auto& v : set.targets())
        for (const TargetInterval& t : v)
            if (t.end > t.start) n += t.end - t.start;
    return n;
}

// Translates a contig number of the run into the contig number of an interval list, by name,
// because the two may order their contigs differently. Contigs the list lacks stay at -1, which
// handleRead takes as no intervals.
std::vector<int32_t> indexByName(const IntervalSet& set, const std::vector<Contig>& runContigs) {
    std::vector<int32_t> out(runContigs.size(), -1);
    const auto& ids = set.contigMap();
    for (size_t i = 0; i < runContigs.size(); ++i) {
        if (!runContigs[i].name) continue;
        auto it = ids.find(runContigs[i].name);
        if (it != ids.end() && it->second >= 0 && size_t(it->second) < set.targets().size()) out[i] = it->second;
    }
    return out;
}

}  // namespace

HsMetricBuilder::HsMetricBuilder(std::unique_ptr<IntervalSet> t, std::unique_ptr<IntervalSet> b, HsTerritory terr,
                                 const std::vector<Contig>& runContigs)
    : targets(std::move(t)), baits(std::move(b)), territory(std::move(terr)) {
    // Reads the members, because the parameters t and b have been moved from by now.
    targetIndex = indexByName(*targets, runContigs);
    baitIndex = indexByName(*baits, runContigs);
}

// Metrics keep a pointer to this builder and key their depths by the addresses of its target
// intervals, so it must outlive them and its lists must not change meanwhile.
std::unique_ptr<ReadMetrics> HsMetricBuilder::create() const { return std::make_unique<HsMetric>(this); }

// Collects the intervals that overlap [a, b) once widened by p on both sides. The cursor
// permanently passes intervals that end more than p before a, so calls sharing a cursor need the
// same sorted list, the same p and non-decreasing a.
void findNearIntervals(int64_t a, int64_t b, const std::vector<TargetInterval>& list, int32_t& cursor, int64_t p,
                       std::vector<const TargetInterval*>& out) {
    out.clear();
    const int32_t n = int32_t(list.size());
    while (cursor < n && int64_t(list[size_t(cursor)].end) + p < a) ++cursor;
    // Scans with its own index and leaves the cursor alone, because the next read may overlap the
    // same intervals.
    for (int32_t i = cursor; i < n; ++i) {
        const TargetInterval& t = list[size_t(i)];
        // Signed 64-bit, since start - p can fall below zero near the contig start.
        const int64_t s = int64_t(t.start) - p, e = int64_t(t.end) + p;
        // Half-open overlap: 1000-1100 with p = 100 becomes 900-1200, so a read at 1150-1250 is
        // near and one at 1200-1300 is not. The list is sorted by start, so the scan can end at
        // the first interval beginning beyond b.
        if (std::max(s, a) < std::min(e, b)) out.push_back(&t);
        else if (s > b) break;
    }
}

// Estimates the number of distinct molecules x from n sequenced pairs and c unique ones by solving
// c / x = 1 - exp(-n / x) with bisection. For example, 1000 pairs with 800 unique give about 2150.
int64_t HsMetric::estimateLibrarySize(int64_t pairs, int64_t uniquePairs) {
    // Without duplicates the equation has no finite solution, so 0 stands for no estimate.
    if (pairs - uniquePairs <= 0 || pairs <= 0) return 0;
    const double n = double(pairs), c = double(uniquePairs);
    // Positive below the solution and negative above it, which decides the half to keep.
    auto f = [&](double x) { return c / x - 1.0 + std::exp(-n / x); };
    // The bounds are multiples of c. At x = c the function is exp(-n / c), above zero, so 1 is a
    // valid lower bound; the upper one grows tenfold until the sign changes.
    double lower = 1.0, upper = 100.0;
    while (f(c * upper) >= 0 && upper < 1e300) upper *= 10.0;
    // Forty halvings shrink a bracket of width 99 to about 1e-10 of c.
    for (int i = 0; i < 40; ++i) {
        const double mid = (lower + upper) / 2;
        const double u = f(c * mid);
        if (u == 0) break;
        if (u > 0) lower = mid;
        else upper = mid;
    }
    return int64_t(c * (lower + upper) / 2);
}

// Sorts one read into the counters. Each early return narrows the group: total, passing, unique,
// then aligned reads, so a counter's place among the returns defines what it counts. Reads must
// arrive in coordinate order within a contig because of the interval cursors.
void TargetMetric::handleRead(const BAMRead* read, const std::string&, Locus) {
    if (!read) return;
    if (!read->isPrimary()) return;
    ++c.totalReads;
    // A read failing quality control appears in totalReads and nowhere else.
    if (read->isQcFail()) return;
    const bool mapped = !read->isUnmapped();
    targetsHit_.clear();
    baitsNear_.clear();
    // Reads on contigs the lists lack (or without a contig) have no intervals.
    if (mapped && read->tid >= 0) {
        // The cursors belong to one contig's lists and start over when the contig changes.
        if (read->tid != cursorContig_) {
            cursorContig_ = read->tid;
            targetCursor_ = baitCursor_ = 0;
        }
        const size_t tid = size_t(read->tid);
        // Targets are searched with distance 0, so only those overlapping the read's span are
        // found; baits below use nearDistance.
        if (tid < builder_->targetIndex.size() && builder_->targetIndex[tid] >= 0)
            findNearIntervals(read->start, read->end, builder_->targets->targets()[size_t(builder_->targetIndex[tid])],
                              targetCursor_, 0, targetsHit_);
        if (tid < builder_->baitIndex.size() && builder_->baitIndex[tid] >= 0)
            findNearIntervals(read->start, read->end, builder_->baits->targets()[size_t(builder_->baitIndex[tid])],
                              baitCursor_, builder_->nearDistance, baitsNear_);
    }
    ++c.pfReads;
    c.pfBases += std::max(read->length, 0);
    // Counted on the first read so that a pair counts once, and before the duplicate return,
    // because the library size estimate compares selected pairs with and without duplicates.
    if (read->pairedBothMapped() && read->isFirstOfPair() && !baitsNear_.empty()) {
        ++c.pfSelectedPairs;
        if (!read->isDuplicate()) ++c.pfSelectedUniquePairs;
    }
    if (read->isDuplicate()) return;
    ++c.pfUniqueReads;
    // A read with mapping quality 0 stays in pfUniqueReads but contributes no aligned, target or
    // bait bases.
    if (!mapped || read->mapq == 0) return;
    ++c.pfUniqueReadsAligned;

    blocks_.clear();
    int64_t aligned = 0;
    CigarBlockIter it;
    // Only match blocks are kept, so deletions and skipped reference inside the read's span add
    // neither bases nor depth.
    read->initBlockIter(it, read->start, read->end, kCigarClassMatch);
    while (read->nextBlock(it)) {
        if (it.refEnd <= it.refBegin) continue;
        blocks_.emplace_back(it.refBegin, it.refEnd);
        aligned += it.refEnd - it.refBegin;
    }
    c.pfUniqueBasesAligned += aligned;

    const bool pairedMapped = read->pairedWithMappedMate();

    for (const TargetInterval* t : targetsHit_) {
        for (const auto& [bs, be] : blocks_) {
            const Locus s = std::max(bs, t->start), e = std::min(be, t->end);
            if (s >= e) continue;
            c.onTargetBases += e - s;
            if (pairedMapped) c.onTargetFromPairBases += e - s;
            // Keyed by the interval's address and allocated at the first overlapping block, so a
            // target without an entry received no bases.
            std::vector<uint16_t>& depth = targetDepth[t];
            if (depth.empty()) depth.assign(t->end - t->start, 0);
            for (Locus p = s; p < e; ++p) {
                uint16_t& d = depth[p - t->start];
                // Stops at kMaxDepth instead of wrapping around.
                if (d < kMaxDepth) ++d;
            }
        }
    }
    // With no bait within nearDistance, the whole read is off bait.
    if (baitsNear_.empty()) {
        c.offBaitBases += aligned;
        return;
    }
    int64_t onBait = 0;
    for (const TargetInterval* b : baitsNear_) {
        // The list also holds baits that are merely near; those ending before the read are
        // skipped, and the first one starting after it ends the loop.
        if (b->end <= read->start) continue;
        if (b->start >= read->end) break;
        for (const auto& [bs, be] : blocks_) {
            const Locus s = std::max(bs, b->start), e = std::min(be, b->end);
            if (s < e) onBait += e - s;
        }
    }
    c.onBaitBases += onBait;
    // Once a bait is near, the rest of the read counts as near bait, not as off bait: 100 aligned
    // bases with 30 on a bait give 30 on, 70 near and 0 off. This needs merged baits, or a base
    // could count twice in onBait.
    c.nearBaitBases += aligned - onBait;
}

// Both metrics must come from the same builder, because targetDepth matches targets by address.
void TargetMetric::merge(const ReadMetrics& other) {
    auto& o = dynamic_cast<const TargetMetric&>(other);
    c.totalReads += o.c.totalReads;
    c.pfReads += o.c.pfReads;
    c.pfBases += o.c.pfBases;
    c.pfUniqueReads += o.c.pfUniqueReads;
    c.pfSelectedPairs += o.c.pfSelectedPairs;
    c.pfSelectedUniquePairs += o.c.pfSelectedUniquePairs;
    c.pfUniqueReadsAligned += o.c.pfUniqueReadsAligned;
    c.pfUniqueBasesAligned += o.c.pfUniqueBasesAligned;
    c.onBaitBases += o.c.onBaitBases;
    c.nearBaitBases += o.c.nearBaitBases;
    c.offBaitBases += o.c.offBaitBases;
    c.onTargetBases += o.c.onTargetBases;
    c.onTargetFromPairBases += o.c.onTargetFromPairBases;
    for (const auto& [t, src] : o.targetDepth) {
        std::vector<uint16_t>& dst = targetDepth[t];
        if (dst.empty()) dst.assign(src.size(), 0);
        if (dst.size() != src.size()) throw std::runtime_error("depth_ref.size() != size");
        // The sum is formed as int, so it cannot wrap before it is capped at kMaxDepth.
        for (size_t i = 0; i < src.size(); ++i) dst[i] = uint16_t(std::min<int>(dst[i] + src[i], kMaxDepth));
    }
}

void TargetMetric::reset() {
    const HsMetricBuilder* b = builder_;
    c = HsCounters{};
    pctPfReads = pctPfUniqueReads = pctPfUniqueReadsAligned = pctSelectedBases = pctOffBait = 0;
    onBaitVsSelected = meanBaitCoverage = foldEnrichment = meanTargetCoverage = 0;
    zeroCoverageTargetsPct = fold80BasePenalty = atDropout = gcDropout = 0;
    for (double& v : pctTargetBases) v = 0;
    targetDepth.clear();
    // The next reads may begin anywhere, so the cursors return to the list start; -1 below matches
    // no contig and forces the same for the first read.
    targetCursor_ = baitCursor_ = 0;
    cursorContig_ = -1;
    builder_ = b;
}

// Turns counters and depths into the reported ratios. It needs the fully merged metric, and a
// ratio whose denominator is zero keeps the value it had.
void TargetMetric::finish() {
    const HsTerritory& terr = builder_->territory;
    if (c.totalReads != 0) {
        pctPfReads = double(c.pfReads) / double(c.totalReads);
        pctPfUniqueReads = double(c.pfUniqueReads) / double(c.totalReads);
    }
    if (c.pfUniqueReads > 0) pctPfUniqueReadsAligned = double(c.pfUniqueReadsAligned) / double(c.pfUniqueReads);
    // Each aligned base was put on, near or off bait, so their sum is the denominator of the
    // selection ratios.
    const int64_t selected = c.onBaitBases + c.nearBaitBases, all = selected + c.offBaitBases;
    if (all > 0) {
        pctSelectedBases = double(selected) / double(all);
        pctOffBait = double(c.offBaitBases) / double(all);
    }
    if (selected > 0) onBaitVsSelected = double(c.onBaitBases) / double(selected);
    if (terr.baitTerritory > 0) {
        meanBaitCoverage = double(c.onBaitBases) / double(terr.baitTerritory);
        // The on-bait share of the bases over the baits' share of the genome. Half of the bases on
        // baits covering 3,000 of 3,000,000 genome bases gives 0.5 / 0.001 = 500.
        if (terr.genomeSize > 0 && all > 0)
            foldEnrichment = (double(c.onBaitBases) / double(all)) / (double(terr.baitTerritory) / double(terr.genomeSize));
    }

    const auto& lists = builder_->targets->targets();
    const auto& names = builder_->targets->contigNames();
    // Setting the environment variable debugDump prints each target with depth to stderr:
    // position, summed depth, then the depth of each base. The printed start is 1-based and the
    // end inclusive, hence + 1 on the start only.
    if (getenv("debugDump")) {
        for (size_t ci = 0; ci < lists.size(); ++ci) {
            for (const TargetInterval& t : lists[ci]) {
                auto it = targetDepth.find(&t);
                if (it == targetDepth.end()) continue;
                int64_t sum = 0;
                for (uint16_t d : it->second) sum += d;
                if (sum <= 0) continue;
                fprintf(stderr, "%s:%u-%u:%ld:", ci < names.size() ? names[ci] : t.contig, t.start + 1, t.end, long(sum));
                for (size_t i = 0; i < it->second.size(); ++i) fprintf(stderr, i ? ", %u" : "%u", unsigned(it->second[i]));
                fputc('\n', stderr);
                fflush(stderr);
            }
        }
    }

    std::vector<int64_t> histogram(1024, 0);
    int64_t targetBases = 0, covered = 0, depthSum = 0, zeroTargets = 0, targetCount = 0;
    int64_t reached[7] = {};
    for (const auto& list : lists) {
        for (const TargetInterval& t : list) {
            ++targetCount;
            const int64_t len = t.end > t.start ? int64_t(t.end - t.start) : 0;
            targetBases += len;
            auto it = targetDepth.find(&t);
            // A target counts as covered only if some base has depth 2 or more. Otherwise its
            // bases also stay out of the histogram, the mean and the thresholds.
            bool zero = it == targetDepth.end();
            if (!zero) {
                zero = true;
                for (uint16_t d : it->second)
                    if (d > 1) {
                        zero = false;
                        break;
                    }
            }
            if (zero) {
                ++zeroTargets;
                continue;
            }
            covered += len;
            for (uint16_t d : it->second) {
                // Depths can exceed the initial 1024 bins, so the histogram grows as needed.
                if (d >= histogram.size()) histogram.resize(size_t(d) + 1, 0);
                ++histogram[d];
                depthSum += d;
                for (int k = 0; k < 7; ++k) reached[k] += d >= kThresholds[k];
            }
        }
    }
    // The mean is taken over covered targets only, while the threshold fractions below divide by
    // the bases of all targets.
    if (covered > 0) meanTargetCoverage = double(depthSum) / double(covered);
    if (targetCount > 0) zeroCoverageTargetsPct = double(zeroTargets) / double(targetCount);
    if (targetBases > 0)
        for (int k = 0; k < 7; ++k) pctTargetBases[k] = double(reached[k]) / double(targetBases);

    int64_t total = 0;
    for (int64_t n : histogram) total += n;
    // A fifth of the bases in covered targets; the depth where the running count reaches it is met
    // or exceeded by about 80% of them.
    const int64_t limit = int64_t(double(total) * 0.2);
    fold80BasePenalty = 0;
    // If bases without depth already make up that fifth, or there are no bases, the penalty stays
    // 0. This also avoids dividing by depth 0.
    if (histogram[0] < limit) {
        int64_t run = histogram[0];
        for (size_t d = 1; d < histogram.size(); ++d) {
            run += histogram[d];
            if (run >= limit) {
                // Of 1000 bases, let 150 lie below depth 30 and 70 at 30. The count reaches 200 at
                // d = 30, so a mean of 60 gives a penalty of 2.
                fold80BasePenalty = meanTargetCoverage / double(d);
                break;
            }
        }
    }

    // GC dropout over the targets; depth sums are 64-bit.
    int64_t basesByGc[101] = {}, depthByGc[101] = {};
    for (size_t ci = 0; ci < lists.size(); ++ci) {
        for (size_t ti = 0; ti < lists[ci].size(); ++ti) {
            const TargetInterval& t = lists[ci][ti];
            // Targets without a stored GC fraction fall into class 50, which counts towards both
            // dropouts. targetGc uses the same contig and target indexes as the lists.
            double gc = 0.5;
            if (ci < terr.targetGc.size() && ti < terr.targetGc[ci].size()) gc = terr.targetGc[ci][ti];
            const int g = std::clamp(int(std::lround(gc * 100)), 0, 100);
            basesByGc[g] += t.end > t.start ? int64_t(t.end - t.start) : 0;
            auto it = targetDepth.find(&t);
            // Unlike the mean above, this includes targets whose depth stays at 1.
            if (it != targetDepth.end())
                for (uint16_t d : it->second) depthByGc[g] += d;
        }
    }
    int64_t basesTotal = 0, depthTotal = 0;
    for (int g = 0; g <= 100; ++g) {
        basesTotal += basesByGc[g];
        depthTotal += depthByGc[g];
    }
    atDropout = gcDropout = 0;
    if (basesTotal > 0 && depthTotal > 0) {
        for (int g = 0; g <= 100; ++g) {
            // Negative where a class receives less than its share of depth, and subtracting it
            // raises the dropout. Class 70 with 4% of the target bases and 1% of the depth gives
            // -3, so gcDropout grows by 3.
            const double x = (double(depthByGc[g]) / double(depthTotal) - double(basesByGc[g]) / double(basesTotal)) * 100;
            if (x < 0) {
                if (g <= 50) atDropout -= x;
                if (g >= 50) gcDropout -= x;
            }
        }
    }
}

void HsMetric::finish() {
    // Makes repeated calls harmless.
    if (finished_) return;
    finished_ = true;
    // Has to run first: the penalties below use fold80BasePenalty.
    TargetMetric::finish();
    const HsTerritory& terr = builder_->territory;
    if (terr.baitTerritory > 0) baitDesignEfficiency = double(terr.targetTerritory) / double(terr.baitTerritory);
    if (c.pfBases > 0) {
        pctUsableBasesOnBait = double(c.onBaitBases) / double(c.pfBases);
        pctUsableBasesOnTarget = double(c.onTargetBases) / double(c.pfBases);
    }
    // Comes before the penalties, which model duplicates from this size.
    hsLibrarySize = estimateLibrarySize(c.pfSelectedPairs, c.pfSelectedUniquePairs);
    for (int i = 0; i < 6; ++i) hsPenalties[i] = hsPenalty(hsLibrarySize, kGoals[i]);
}

// Estimates how many times the target territory must be sequenced per unit of goal coverage,
// allowing for uneven depth, duplicates and off-target bases. Returns 0 without a library size and
// -1 when no answer is found.
double HsMetric::hsPenalty(int64_t librarySize, double goal) const {
    if (librarySize <= 0) return 0;
    const double L = double(librarySize);
    const int64_t territory = builder_->territory.targetTerritory;
    const double meanPairCoverage = territory > 0 ? double(c.onTargetFromPairBases) / double(territory) : 0;
    const double onTargetFraction =
        c.pfUniqueBasesAligned > 0 ? double(c.onTargetBases) / double(c.pfUniqueBasesAligned) : 0;
    double m = 0;
    bool up = false;
    if (meanPairCoverage > 0) {
        // Factor by which unique coverage must grow for about 80% of the bases to reach the goal.
        // Goal 30 with mean 60 and fold-80 penalty 2 gives 1, so the present depth suffices.
        m = goal / meanPairCoverage * fold80BasePenalty;
        up = m >= 1;
    }
    // Searches for the multiple x of the sequenced pairs that yields m times the unique pairs.
    // More sequencing gives ever more duplicates, so x grows faster than m.
    double x = m, step = 1.0, v = 0;
    bool found = false;
    for (int i = 0; i < 10000; ++i) {
        v = double(c.pfSelectedPairs) * x;
        // Unique pairs expected from v sequenced ones, relative to the present number. It cannot
        // exceed L over the unique pairs: with 800 unique pairs from a library of 2150 the ceiling
        // is about 2.69, so m = 4 is out of reach.
        const double w = L * (1 - std::exp(-v / L)) / double(c.pfSelectedUniquePairs);
        // Accepts a result within 0.1% of m. If m is 0 this passes at once with v = 0, and the
        // checks at the end return -1.
        if (std::fabs(w - m) <= 0.001 * m) {
            found = true;
            break;
        }
        if (w > m) {
            // The step is halved only when the direction turns, so x moves evenly towards the
            // solution and then closes in on it.
            if (up) {
                step /= 2;
                up = false;
            }
            x -= step;
        } else if (w < m) {
            if (!up) {
                step /= 2;
                up = true;
            }
            x += step;
        }
    }
    if (!found || x == -1) return -1;
    // Unique pairs needed over pairs sequenced, that is, the unique share at that depth.
    const double r = m * double(c.pfSelectedUniquePairs) / v;
    // The three losses multiply: fold-80 penalty 2, unique share 0.8 and on-target share 0.5 give
    // 2 / 0.8 / 0.5 = 5.
    if (v > 0 && r > 0 && onTargetFraction > 0) return fold80BasePenalty / r / onTargetFraction;
    return -1;
}

void HsMetric::titles(std::vector<std::string>& out) const {
    out.assign(1,
               "BAIT_SET\tGENOME_SIZE\tBAIT_TERRITORY\tTARGET_TERRITORY\tBAIT_DESIGN_EFFICIENCY\tTOTAL_READS\tPF_READS\t"
               "PF_UNIQUE_READS\tPCT_PF_READS\tPCT_PF_UQ_READS\tPF_UQ_READS_ALIGNED\tPCT_PF_UQ_READS_ALIGNED\t"
               "PF_UQ_BASES_ALIGNED\tON_BAIT_BASES\tNEAR_BAIT_BASES\tOFF_BAIT_BASES\tON_TARGET_BASES\t"
               "PCT_SELECTED_BASES\tPCT_OFF_BAIT\tON_BAIT_VS_SELECTED\tMEAN_BAIT_COVERAGE\tMEAN_TARGET_COVERAGE\t"
               "PCT_USABLE_BASES_ON_BAIT\tPCT_USABLE_BASES_ON_TARGET\tFOLD_ENRICHMENT\tZERO_CVG_TARGETS_PCT\t"
               "FOLD_80_BASE_PENALTY\tPCT_TARGET_BASES_2X\tPCT_TARGET_BASES_10X\tPCT_TARGET_BASES_20X\t"
               "PCT_TARGET_BASES_30X\tPCT_TARGET_BASES_40X\tPCT_TARGET_BASES_50X\tPCT_TARGET_BASES_100X\t"
               "HS_LIBRARY_SIZE\tHS_PENALTY_10X\tHS_PENALTY_20X\tHS_PENALTY_30X\tHS_PENALTY_40X\tHS_PENALTY_50X\t"
               "HS_PENALTY_100X\tAT_DROPOUT\tGC_DROPOUT");
}

// Values have to follow the column order of titles(), since only position links them. Doubles use
// the stream's default of six significant digits.
void HsMetric::lines(std::vector<std::vector<std::string>>& out) const {
    const HsTerritory& t = builder_->territory;
    std::ostringstream s;
    s << t.baitSetName << '\t' << t.genomeSize << '\t' << t.baitTerritory << '\t' << t.targetTerritory << '\t'
      << baitDesignEfficiency << '\t' << c.totalReads << '\t' << c.pfReads << '\t' << c.pfUniqueReads << '\t'
      << pctPfReads << '\t' << pctPfUniqueReads << '\t' << c.pfUniqueReadsAligned << '\t' << pctPfUniqueReadsAligned
      << '\t' << c.pfUniqueBasesAligned << '\t' << c.onBaitBases << '\t' << c.nearBaitBases << '\t'
      << c.offBaitBases << '\t' << c.onTargetBases << '\t' << pctSelectedBases << '\t' << pctOffBait << '\t'
      << onBaitVsSelected << '\t' << meanBaitCoverage << '\t' << meanTargetCoverage << '\t' << pctUsableBasesOnBait
      << '\t' << pctUsableBasesOnTarget << '\t' << foldEnrichment << '\t' << zeroCoverageTargetsPct << '\t'
      << fold80BasePenalty;
    for (double v : pctTargetBases) s << '\t' << v;
    s << '\t' << hsLibrarySize;
    for (double v : hsPenalties) s << '\t' << v;
    s << '\t' << atDropout << '\t' << gcDropout;
    out.assign(1, {s.str()});
}

HsMetricAlgo::HsMetricAlgo(DriverContext* context, int argc, char** argv) : ReadMetricsAlgo(context, argv[0]) {
    std::string targetsPath, baitsPath;
    AlgoOptions options(name_, AlgoOptions::Unknown::ThrowChar);
    options.text("targets_list", "Targets location interval list file", targetsPath);
    options.text("baits_list", "Baits location interval list file", baitsPath);
    // Help returns before the inputs are required or the lists read.
    if (helpMode()) {
        options.printUsage(stderr, "driver -i input.bam -r reference.fasta [driver_options] \\\n         --algo %s --targets_list targets --baits_list baits hs_metrics.txt");
        return;
    }
    optind = options.parse(argc, argv);
    if (optind >= argc) throw std::invalid_argument(name_ + ": missing output file");
    if (optind + 1 < argc) throw std::invalid_argument(name_ + ": extra argument after output");
    requireInputs();
    if (targetsPath.empty() && baitsPath.empty())
        throw std::invalid_argument(name_ + ": missing options --targets_list and --baits_list");
    // A single list serves as both targets and baits.
    if (targetsPath.empty()) targetsPath = baitsPath;
    if (baitsPath.empty()) baitsPath = targetsPath;
    openOutput(argv[optind], name_ + ": ");
    addRunInput(targetsPath, name_ + " --targets_list");
    addRunInput(baitsPath, name_ + " --baits_list");

    auto load = [&](const std::string& path) {
        auto set = std::make_unique<IntervalSet>();
        // The fixed refusal, then what was wrong: most lists that fail do open.
        if (!set->load(path.c_str()))
            throw InputError(name_ + ": cannot open interval list file " + path + "\n" + name_ + ": " + path +
                             ": " + set->error());
        try {
            // Called only for its exception, which turns a malformed list into an input error
            // naming the file.
            set->getTargets();
        } catch (const std::runtime_error&) {
            throw InputError(name_ + ": invalid interval list file " + path);
        }
        // The interval search needs sorted lists, and the territory and base counts need merged
        // ones.
        set->sortAndMerge();
        return set;
    };
    // One list given for both (or only one of the options) is read once: a pipe or FIFO cannot be
    // read again.
    struct stat ts, bs;
    // Besides equal paths, device and inode numbers reveal two names for the same file, such as a
    // link. If either stat fails, the lists count as different.
    const bool oneList = targetsPath == baitsPath || (stat(targetsPath.c_str(), &ts) == 0 &&
                                                      stat(baitsPath.c_str(), &bs) == 0 && ts.st_dev == bs.st_dev &&
                                                      ts.st_ino == bs.st_ino);
    std::unique_ptr<IntervalSet> targets = load(targetsPath);
    // A copy, because each list is later moved into the builder separately.
    std::unique_ptr<IntervalSet> baits = oneList ? std::make_unique<IntervalSet>(*targets) : load(baitsPath);

    std::vector<Contig> refContigs;
    std::map<std::string, int> refIds;
    context_->reference->getContigs(refContigs, refIds);
    if (!targets->checkHeader(refContigs, 0))
        throw InputError(name_ + ": the contig lists in target list and reference file are not matched\n" + name_ + ": " +
                         targetsPath + ": " + targets->error());
    if (!baits->checkHeader(refContigs, 0))
        throw InputError(name_ + ": the contig lists in baits list and reference file are not matched\n" + name_ + ": " +
                         baitsPath + ": " + baits->error());

    HsTerritory terr;
    std::string setName = baitsPath;
    // Drops the last extension, then the directory: /data/panel.v2.list becomes panel.v2.
    size_t dot = setName.rfind('.');
    if (dot != std::string::npos) setName.erase(dot);
    size_t slash = setName.rfind('/');
    if (slash != std::string::npos) setName.erase(0, slash + 1);
    terr.baitSetName = setName;
    // The genome size comes from the bait list's header, whose contigs were checked against the
    // reference above.
    for (const Contig& c : baits->headerContigs()) terr.genomeSize += c.length;
    terr.targetTerritory = territoryOf(*targets);
    terr.baitTerritory = territoryOf(*baits);

    const auto& lists = targets->targets();
    const auto& names = targets->contigNames();
    terr.targetGc.resize(lists.size());
    std::string buf;
    for (size_t ci = 0; ci < lists.size(); ++ci) {
        const char* name = ci < names.size() ? names[ci] : nullptr;
        auto rit = name ? refIds.find(name) : refIds.end();
        // A contig the reference lacks gets length 0, so its targets skip the fetch and keep 0.5.
        const uint32_t length = rit != refIds.end() ? refContigs[size_t(rit->second)].length : 0;
        for (const TargetInterval& t : lists[ci]) {
            double gc = 0.5;
            // Cuts the target at the contig end so that the fetch stays within the sequence.
            const Locus s = t.start, e = std::min<Locus>(t.end, length);
            if (rit != refIds.end() && s < e) {
                buf.assign(e - s, '\0');
                const int n = context_->reference->fetch(name, s, e, buf.data());
                if (n > 0) {
                    int64_t g = 0;
                    // The mask clears bits 0x20 and 0x04, so C, G, c and g all compare equal to
                    // 'C' and soft-masked bases count.
                    for (int i = 0; i < n; ++i) g += (static_cast<unsigned char>(buf[size_t(i)]) & 0xDB) == 'C';
                    // Divides by the bases actually fetched; N counts in the denominator only.
                    gc = double(g) / double(n);
                }
            }
            // Appended for each target, even with the default, so that its index matches the
            // target's index in the list.
            terr.targetGc[ci].push_back(gc);
        }
    }
    // Comes last because it moves the lists and totals away. The run's own contigs are passed
    // because the reads' contig numbers refer to them.
    addFactory(std::make_unique<HsMetricBuilder>(std::move(targets), std::move(baits), std::move(terr),
                                                 context_->reads->header.contigs));
}

namespace {
// Constructed during static initialization with the algorithm's name and group.
TemplateAlgoBuilder<HsMetricAlgo> hsMetricBuilder("HsMetricAlgo", "Metrics");
}

}  // namespace korva::metrics
