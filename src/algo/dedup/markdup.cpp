// Duplicate sets of one window: pair-end and fragment keys with their orders, the best read of each set, optical duplicate clusters and mate-field repair.
#include "algo/dedup/markdup.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "base/timer.h"
#include "readdata/bamrecord.h"
#include "readdata/read.h"
#include "readdata/readclip.h"

namespace korva::dedup {

// With ownedLow 900 and a range of 1000 to 2000, a read from 950 to 1050 is owned, while one
// ending at 1000 or starting at 2000 is not. Counters, optical counts and mate repairs are limited
// to owned reads; the duplicate set is not.
bool ownedRead(const Read& r, int ownedLow, int procStart, int procEnd) {
    int32_t s = static_cast<int32_t>(r.start), e = static_cast<int32_t>(r.end);
    return ownedLow <= s && s < procEnd && e > procStart;
}

namespace {

int libraryOf(const Read& r, const std::vector<int>& libs) {
    // A read group index outside the table also falls through to the last entry.
    if (r.rg && r.rg->index >= 0 && static_cast<size_t>(r.rg->index) < libs.size()) return libs[r.rg->index];
    return libs.empty() ? 0 : libs.back();  // the last entry stands for reads without a read group
}

// Mates on different contigs are far whatever their positions. Otherwise the starts are compared
// in 64 bits, so the difference cannot overflow. Far reads are the ones looked up in the store.
bool farMate(const Read& r, int dist) {
    if (r.tid >= 0 && r.mateTid >= 0 && r.tid != r.mateTid) return true;
    return std::llabs(static_cast<long long>(static_cast<int32_t>(r.start)) - r.mateStart) >= dist;
}

Locus fivePrime(const Read& r, const DedupParams& p) { return unclippedStart(r, p.clip != 0); }

// Far pairs have just one of the two reads at hand; markDup sets at least one in each entry.
const Read* keyRead(const PairEnd& e) { return e.readA ? e.readA : e.readB; }

}  // namespace

// The fields down to posB form the duplicate key and bring equal pairs together. Within a key the
// order ends with the one to keep: highest score, then smallest start of the A read, then lowest
// rank, then the name that sorts first.
bool pairEndLess(const PairEnd& a, const PairEnd& b) {
    if (a.library != b.library) return a.library < b.library;
    if (a.posA != b.posA) return a.posA < b.posA;
    if (a.orientation != b.orientation) return a.orientation < b.orientation;
    if (a.mateTid != b.mateTid) return a.mateTid < b.mateTid;
    if (a.posB != b.posB) return a.posB < b.posB;
    if (a.score != b.score) return a.score < b.score;
    // When the A read is not at hand its start comes from the mate field of the B read, so either
    // side of a far pair compares by the same position.
    uint32_t pa = a.readA ? a.readA->start : static_cast<uint32_t>(a.readB->mateStart);
    uint32_t pb = b.readA ? b.readA->start : static_cast<uint32_t>(b.readB->mateStart);
    if (pa != pb) return pa > pb;
    if (a.rank != b.rank) return a.rank > b.rank;
    return strcmp(keyRead(a)->name, keyRead(b)->name) > 0;
}

// mateMapped comes before score, so a fragment with a mapped mate ends its group even against a
// higher score: 300 with a mate sorts after 900 without. The last entry of a group is the one that
// stays.
bool fragmentEndLess(const FragmentEnd& a, const FragmentEnd& b) {
    if (a.library != b.library) return a.library < b.library;
    if (a.pos != b.pos) return a.pos < b.pos;
    if (a.strand != b.strand) return a.strand < b.strand;
    if (a.mateMapped != b.mateMapped) return a.mateMapped < b.mateMapped;
    if (a.score != b.score) return a.score < b.score;
    return a.rank > b.rank;
}

// Counts colons from the right, so the length of the leading fields does not matter, and needs at
// least four. "M1:7:FC:2:1101:1500:2000" gives tile 1101, x 1500 and y 2000.
bool parseOpticalName(const char* name, int& tile, int& x, int& y) {
    size_t len = strlen(name);
    int colons = 0;
    const char* third = nullptr;
    for (size_t i = len; i > 1; --i) {
        if (name[i - 1] == ':') {
            ++colons;
            if (colons == 3) third = name + i - 1;
        }
    }
    if (colons <= 3 || !third) return false;
    return sscanf(third + 1, "%d:%d:%d", &tile, &x, &y) == 3;
}

// Returns points minus clusters, so each cluster leaves one point uncounted. Links chain: at
// distance 60 the points (0,0), (50,0), (100,0) and (500,0) form two clusters and give 2, though
// the first and third are 100 apart. The points are reordered.
int countOpticalDuplicates(std::vector<std::pair<int, int>>& pts, int distance) {
    std::sort(pts.begin(), pts.end());
    std::vector<int> parent(pts.size());
    std::iota(parent.begin(), parent.end(), 0);
    // Each step points an entry at its grandparent, which keeps later walks short.
    auto root = [&](int i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    int clusters = static_cast<int>(pts.size());
    for (size_t i = 0; i < pts.size(); ++i) {
        // The points are sorted by x, so the scan can stop at the first one too far right.
        for (size_t j = i + 1; j < pts.size() && static_cast<int64_t>(pts[j].first) <= static_cast<int64_t>(pts[i].first) + distance; ++j) {
            if (std::llabs(static_cast<long long>(pts[j].second) - pts[i].second) > distance) continue;
            int a = root(static_cast<int>(i)), b = root(static_cast<int>(j));
            if (a != b) {
                // The smaller index becomes the root, so a parent is never above its child and no
                // cycle can form.
                parent[std::max(a, b)] = std::min(a, b);
                --clusters;
            }
        }
    }
    return static_cast<int>(pts.size()) - clusters;
}

// The ownership test is on the A read of the first entry; a set whose first A read is absent or
// not owned here adds nothing. The length includes the pair that is kept.
int markOpticalDups(const PairEnd* first, int length, int ownedLow, int procStart, int procEnd, int distance) {
    if (!first->readA || !ownedRead(*first->readA, ownedLow, procStart, procEnd)) return 0;
    // Groups by (read group, tile as a signed 16-bit value).
    std::map<std::pair<int, int>, std::vector<std::pair<int, int>>> groups;
    for (int k = 0; k < length; ++k) {
        const Read* r = keyRead(first[k]);
        int tile, x, y;
        // Pairs whose names carry no coordinates take no part, but remain duplicates of the set.
        if (!parseOpticalName(r->name, tile, x, y)) continue;
        int rg = r->rg ? r->rg->index : -1;
        groups[{rg, static_cast<int16_t>(tile)}].emplace_back(x, y);
    }
    int result = 0;
    for (auto& [key, pts] : groups) {
        if (key.second < 0) continue;
        result += countOpticalDuplicates(pts, distance);
    }
    return result;
}

// Reads mated within the window and far reads become pair ends, the rest fragments. Pair ends go
// first because the positions of the kept ones decide on fragments without a mapped mate. The libs
// values must be valid indexes into counters, and into histograms when optical duplicates are
// counted. A null store means no far-mate records; a non-null fixes also collects mate repairs.
void markDup(const DedupParams& p, const MateInfoBase* store, int ownedLow, int procStart, int procEnd,
             const std::vector<Read*>& reads, DupSet& dups, const std::vector<int>& libs,
             std::vector<CounterMap>& counters, int opticalDistance, std::vector<Histogram>& histograms,
             MateFixMap* fixes) {
    if (reads.empty()) return;
    static TimerStats* markTimer = getTimer("markDup");
    static TimerStats* pairTimer = getTimer("find_pairEnds");
    ScopedTimer timer(markTimer);
    const int32_t U = reads.front()->tid;
    const size_t nlib = counters.size();

    // List ranks: the first read starting at or after procStart has rank 0.
    std::unordered_map<const Read*, int32_t> rank;
    rank.reserve(reads.size() * 2);
    int32_t k = 0;
    for (const Read* r : reads)
        if (r->start < static_cast<Locus>(procStart)) ++k;
        else break;
    // With three reads before procStart the ranks run -3, -2, -1, 0 and so on. The count above
    // stops at the first read past procStart, so reads must come sorted by start.
    for (size_t i = 0; i < reads.size(); ++i) rank[reads[i]] = static_cast<int32_t>(i) - k;

    for (const Read* r : reads) {
        if (!ownedRead(*r, ownedLow, procStart, procEnd)) continue;
        CounterMap& c = counters[libraryOf(*r, libs)];
        ++c["reads"];
        if (r->tid >= 0 && r->mateTid >= 0 && r->tid != r->mateTid) ++c["chimeric_paired"];
        // These four classes exclude each other, while "reads" and "chimeric_paired" overlap them.
        // The metrics file halves "paired" to get pairs.
        if (!r->isPrimary()) ++c["secondary_supplementary"];
        else if (r->isUnmapped()) ++c["unmapped"];
        else if (r->pairedWithMappedMate()) ++c["paired"];
        else ++c["unpaired"];
    }

    // With fixes, unmapped reads stay in as well, since their mate fields may need repair.
    const uint32_t candMask = fixes ? kFlagNotPrimary : kFlagNotPrimary | kFlagUnmapped;
    std::list<Read*> singles;
    for (Read* r : reads)
        if (!(r->flag & candMask)) singles.push_back(r);
    std::list<Read*> pairs;
    {
        ScopedTimer t(pairTimer);
        extractMatePairs(singles, pairs, fixes ? 0 : kFlagMateUnmapped);
    }

    std::vector<PairEnd> ends;
    std::vector<Read*> fragments;
    ends.reserve(reads.size());
    // The list holds mates next to each other, so two entries are taken per turn; a lone last
    // entry ends the loop.
    for (auto it = pairs.begin(); it != pairs.end();) {
        Read* o = *it++;
        if (it == pairs.end()) break;
        Read* t = *it++;
        if (fixes) {
            fixMatePair(*fixes, o, t, ownedLow, procStart, procEnd);
            bool ou = o->isUnmapped(), tu = t->isUnmapped();
            // An unmapped mate leaves no pair to compare. The mapped read goes back to singles to
            // be judged there, and the unmapped one is just repaired.
            if (ou || tu) {
                if (!ou) singles.push_back(o);
                if (!tu) singles.push_back(t);
                continue;
            }
        }
        Locus po = fivePrime(*o, p), pt = fivePrime(*t, p);
        // A is the read with the lower five-prime position, so the key does not depend on which
        // mate came first. A forward read at 100 with a reverse mate at 350 gives posA 100, posB
        // 350 and orientation 2.
        Read* a = po <= pt ? o : t;
        Read* b = a == o ? t : o;
        PairEnd e{};
        e.library = libraryOf(*o, libs);
        e.posA = a == o ? po : pt;
        e.posB = a == o ? pt : po;
        e.mateTid = a->mateTid;
        e.score = readScore(*a) + readScore(*b);
        e.orientation = static_cast<uint8_t>((a->isReverse() ? 1 : 0) | (b->isReverse() ? 2 : 0));
        e.rank = rank[a];
        e.readA = a;
        e.readB = b;
        ends.push_back(e);
    }

    for (Read* r : singles) {
        // With fixes the read's own mate-unmapped flag may be what needs repair, so it is not
        // relied on here; the flag in the stored record decides further down.
        bool paired = r->isPaired() && (fixes || !r->isMateUnmapped());
        if (!paired || !farMate(*r, p.pairStartDistThr)) {
            fragments.push_back(r);
            continue;
        }
        const MateScoreInfo* m = store ? store->lookup(*r) : nullptr;
        if (fixes) {
            // Without a record a mapped read is judged as a fragment here, so ends with a missing
            // mate arise only when fixes is null.
            if (!m) {
                if (!r->isUnmapped()) fragments.push_back(r);
                continue;
            }
            fixMateFar(*fixes, r, *m, ownedLow, procStart, procEnd);
            if (r->isUnmapped()) continue;
            if (m->flag & kFlagUnmapped) {
                fragments.push_back(r);
                continue;
            }
        }
        PairEnd e{};
        e.library = libraryOf(*r, libs);
        e.mateTid = r->mateTid;
        uint32_t pos = fivePrime(*r, p);
        uint8_t bit0 = r->isReverse() ? 1 : 0, bit1 = r->isMateReverse() ? 1 : 0;
        if (m) {
            uint32_t posB;
            // The mate's position has to follow the same clipping rule as fivePrime for reads at
            // hand. Without clipping, a reverse mate ending at 600 gives 599 and a forward one its
            // start.
            if (p.clip) posB = static_cast<uint32_t>(m->unclipped);
            else posB = r->isMateReverse() ? static_cast<uint32_t>(m->end - 1) : static_cast<uint32_t>(r->mateStart);
            e.score = readScore(*r) + m->score;
            // Puts the two ends in genome order, as for pairs within the window: the read is B
            // when its mate lies on a lower contig, or on the same one at a lower five-prime
            // position.
            if (r->mateTid < U || (r->mateTid == U && pos > posB)) {
                e.posA = posB;
                e.posB = pos;
                e.orientation = static_cast<uint8_t>(bit1 | bit0 << 1);
                // The A read is not in the list and has no rank, so the number stored with its
                // record takes that place.
                e.rank = m->seq;
                e.readB = r;
            } else {
                e.posA = pos;
                e.posB = posB;
                e.orientation = static_cast<uint8_t>(bit0 | bit1 << 1);
                e.rank = rank[r];
                e.readA = r;
            }
        } else {
            // Such an end is never marked and never causes another pair end to be marked, but the
            // position of its read is still recorded for the fragment test.
            e.mateMissing = 1;
            e.score = readScore(*r);
            if (r->mateTid < U) {
                e.posA = 0;
                e.posB = pos;
                e.orientation = static_cast<uint8_t>(bit1 | bit0 << 1);
                e.rank = 0;
                e.readB = r;
            } else {
                e.posA = pos;
                e.posB = 0;
                e.orientation = static_cast<uint8_t>(bit0 | bit1 << 1);
                e.rank = rank[r];
                e.readA = r;
            }
        }
        ends.push_back(e);
    }

    std::sort(ends.begin(), ends.end(), pairEndLess);
    // Comparing each entry with the next flags all but the last of a run of equal keys, and the
    // sort put the one to keep last.
    for (size_t i = 0; i + 1 < ends.size(); ++i) {
        const PairEnd& a = ends[i];
        const PairEnd& b = ends[i + 1];
        if (a.library == b.library && a.mateTid == b.mateTid && a.orientation == b.orientation && a.posA == b.posA &&
            a.posB == b.posB && !a.mateMissing && !b.mateMissing)
            ends[i].duplicate = 1;
    }
    std::vector<std::set<std::pair<uint32_t, int32_t>>> positions(nlib);
    std::vector<int32_t> optical(nlib, 0);
    size_t runStart = 0;
    for (size_t i = 0; i < ends.size(); ++i) {
        PairEnd& e = ends[i];
        if (!e.duplicate) {
            // An unflagged entry closes its run and belongs to it: with entries 4 and 5 flagged
            // and 6 not, the length is 3.
            size_t len = i + 1 - runStart;
            if (len >= 2 && opticalDistance > 0) {
                int n = markOpticalDups(&ends[runStart], static_cast<int>(len), ownedLow, procStart, procEnd, opticalDistance);
                optical[ends[runStart].library] += n;
                if (n > 0) histograms[ends[runStart].library].add(n);
            }
            runStart = i + 1;
            // Only kept pairs leave their positions, each with the strand of the read at that end;
            // an end whose read is not at hand is left out.
            if (e.readA) positions[e.library].emplace(e.posA, e.orientation & 1);
            if (e.readB) positions[e.library].emplace(e.posB, (e.orientation >> 1) & 1);
        } else {
            if (e.readA) dups.insert(e.readA);
            if (e.readB) dups.insert(e.readB);
        }
    }
    // Adding even a zero creates the counter for every library.
    for (size_t l = 0; l < nlib; ++l) counters[l]["optical_dup"] += optical[l];

    std::vector<FragmentEnd> frags;
    frags.reserve(fragments.size());
    for (Read* r : fragments) {
        int lib = libraryOf(*r, libs);
        uint32_t pos = fivePrime(*r, p);
        int32_t strand = r->isReverse() ? 1 : 0;
        // Such a fragment loses to a kept pair end at its position and strand whatever its score,
        // and does not compete with the other fragments.
        if ((r->mateTid < 0 || r->isMateUnmapped()) && positions[lib].count({pos, strand})) {
            dups.insert(r);
            continue;
        }
        FragmentEnd f{};
        f.library = lib;
        f.pos = pos;
        f.score = readScore(*r);
        f.rank = rank[r];
        f.strand = static_cast<uint8_t>(strand);
        f.mateMapped = r->mateTid >= 0 && !r->isMateUnmapped();
        f.read = r;
        frags.push_back(f);
    }
    std::sort(frags.begin(), frags.end(), fragmentEndLess);
    for (size_t i = 0; i + 1 < frags.size(); ++i) {
        const FragmentEnd& a = frags[i];
        const FragmentEnd& b = frags[i + 1];
        // A fragment with a mapped mate is never marked here, yet being sorted last it causes
        // those without one before it to be marked.
        if (a.library == b.library && a.pos == b.pos && a.strand == b.strand && !a.mateMapped) dups.insert(a.read);
    }
}

// The reads stay unchanged; what differs goes into fixes, and only for the owned read of the two.
// When neither mate is flagged as first, r1 takes that role, which fixes whose insert size is s
// and whose is -s.
void fixMatePair(MateFixMap& fixes, const Read* r1, const Read* r2, int ownedLow, int procStart, int procEnd) {
    const Read* first = r2->isFirstOfPair() ? r2 : r1;
    const Read* second = first == r1 ? r2 : r1;
    uint16_t f1 = first->flag, f2 = second->flag;
    bamMateFlagSync(&f1, &f2);
    int32_t s = bamInsertSize(first->tid, first->flag, static_cast<int32_t>(first->start), static_cast<int32_t>(first->end),
                              second->tid, second->flag, static_cast<int32_t>(second->start),
                              static_cast<int32_t>(second->end));
    if ((f1 != first->flag || s != first->tlen) && ownedRead(*first, ownedLow, procStart, procEnd)) fixes[first] = {f1, s};
    if ((f2 != second->flag || -s != second->tlen) && ownedRead(*second, ownedLow, procStart, procEnd))
        fixes[second] = {f2, -s};
}

// Only r gets an entry, since its mate is known here just from the stored record.
void fixMateFar(MateFixMap& fixes, const Read* r, const MateScoreInfo& m, int ownedLow, int procStart, int procEnd) {
    if (!ownedRead(*r, ownedLow, procStart, procEnd)) return;
    uint16_t f = r->flag, mateFlag = static_cast<uint16_t>(m.flag & kFilterFlagPart);
    bamMateFlagSync(&f, &mateFlag);
    // The mate's start comes from r and its end from the record, so r's own mate position must be
    // right.
    int32_t s = bamInsertSize(r->tid, r->flag, static_cast<int32_t>(r->start), static_cast<int32_t>(r->end), r->mateTid,
                              static_cast<uint16_t>(m.flag & kFilterFlagPart), r->mateStart, m.end);

    if (f != r->flag || s != r->tlen) fixes[r] = {f, s};
}

// Repairs mate fields without looking for duplicates. Pairs found in the window are fixed from
// both reads, far reads from the store; a read with neither source keeps its fields.
void fixMate(const DedupParams& p, const MateInfoBase* store, int ownedLow, int procStart, int procEnd,
             const std::vector<Read*>& reads, MateFixMap& fixes) {
    if (reads.empty()) return;
    static TimerStats* fixTimer = getTimer("fixMate");
    static TimerStats* pairTimer = getTimer("find_pairEnds");
    ScopedTimer t(fixTimer);
    std::list<Read*> work;
    for (Read* r : reads)
        if (r->isPrimary()) work.push_back(r);

    std::list<Read*> pairs;
    {
        ScopedTimer pt(pairTimer);
        extractMatePairs(work, pairs, 0);
    }
    for (auto it = pairs.begin(); it != pairs.end();) {
        Read* a = *it++;
        if (it == pairs.end()) break;
        Read* b = *it++;
        fixMatePair(fixes, a, b, ownedLow, procStart, procEnd);
    }
    for (Read* r : work) {
        // fixMateFar tests this again; here it spares the store lookup for reads that would get no
        // entry.
        if (!ownedRead(*r, ownedLow, procStart, procEnd)) continue;
        if (!farMate(*r, p.pairStartDistThr)) continue;
        const MateScoreInfo* m = store ? store->lookup(*r) : nullptr;
        if (m) fixMateFar(fixes, r, *m, ownedLow, procStart, procEnd);
    }
}

}  // namespace korva::dedup
