// Feature-graph assembler: read features, soft-clip extensions, scaffolds, greedy coloring and haplotypes.
#include "algo/assembler/featureassembler.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>

#include "algo/assembler/cigarutils.h"
#include "algo/assembler/smithwaterman.h"
#include "algo/assembler/trimmer.h"
#include "base/logger.h"
#include "readdata/read.h"

namespace korva::assembler {

namespace {

const Logger featureLog("FeatureGraphAssembler");

// Scores of the soft-clip alignments.
const SMITHWATERMAN::SWParameters kSoftclipSW = {25, -50, -110, -6};

// collectFeatures and buildScaffolds both filter with this test, so the reads that vote for
// alleles are also the ones that form scaffolds. Length is counted in read offsets, and the
// overlap test is half-open: for region [100, 200) a clip with refEnd 100 or refBegin 200 is
// rejected.
bool eligible(const ReadClip& rc, unsigned start, unsigned end, int minReadLength, int minMappingQuality) {
    const Read* r = rc.read;
    return r && rc.end - rc.begin >= minReadLength && r->mapq >= minMappingQuality &&
           !(r->extFlags & kExtMateOtherContig) && rc.refBegin < end && rc.refEnd > start;
}

// The clip's qualities: the read's own, or a copy in which bases overlapping the mate are capped at 20 where the
// mates agree and zeroed where they differ.
const uint8_t* clipQualities(const ReadClip& rc, std::vector<uint8_t>& buffer) {
    // The result points either at the read's own qualities or into buffer. In the second case the
    // next call with the same buffer overwrites it, so callers finish with one clip before asking
    // for another.
    const Read* r = rc.read;
    const uint8_t* q = r->getQual();
    if (!rc.mate || !rc.mate->read) return q;
    buffer.assign(q, q + r->length);
    const char* seq = r->getSeq();
    const char* mseq = rc.mate->read->getSeq();
    const int mlen = rc.mate->read->length;
    for (int i = 0; i < rc.mateLength; ++i) {
        // a and b are offsets of the same overlap column in the read and in its mate; the loop
        // stops at the first column that leaves either read. With agreeing bases a quality of 35
        // becomes 20 and one of 12 stays 12, while a disagreement gives 0.
        const int a = rc.begin + rc.mateOffset + i, b = rc.mate->begin + rc.mate->mateOffset + i;
        if (a < 0 || a >= r->length || b < 0 || b >= mlen) break;
        buffer[a] = seq[a] == mseq[b] ? std::min<uint8_t>(buffer[a], 20) : 0;
    }
    return buffer.data();
}

// Walks the M, I and D blocks of the clip's read inside [lo, hi) and emits (position, allele) pairs: the base at
// each well-qualified aligned position, the empty allele at each deleted position, and inserted bases joined to
// the base aligned right after them.
//
// Worked example: 3M2I3M at 100, bases ACG TT CAT: (100,A) (101,C) (102,G) (103,TTC) (104,A) (105,T).
template <typename Emit>
void walkAlleles(const Read* r, const uint8_t* qual, unsigned lo, unsigned hi, unsigned end, int minBaseQual,
                 Emit emit) {
    // The allele for a position is held back in text, with its position in cur, until a later
    // position turns up. It cannot be emitted at once because an insertion's text is still waiting
    // for the aligned base that follows it. A cur of -1 means nothing is pending.
    const char* seq = r->getSeq();
    CigarBlockIter it;
    r->initBlockIter(it, lo, hi, kCigarClassMatch | kCigarClassIns | kCigarClassDel);
    int64_t cur = -1;
    std::string text;
    while (r->nextBlock(it)) {
        const uint32_t b = it.refBegin, e = it.refEnd;
        if (it.cls == kCigarClassDel) {
            for (uint32_t p = b; p < e && p < end; ++p) {
                // The position can already be pending when an insertion sits directly before the
                // deletion. The inserted text then stays as the allele there instead of being
                // replaced by the empty one.
                if (static_cast<int64_t>(p) == cur) continue;
                if (cur >= 0) emit(static_cast<uint32_t>(cur), text);
                text.clear();
                cur = p;
            }
        } else if (it.cls == kCigarClassIns) {
            // Leaving the loop here still keeps the pending allele, since the final emit comes
            // after the loop.
            if (b >= end) break;
            if (it.readEnd > static_cast<uint32_t>(r->length) || it.readBegin > it.readEnd) break;
            // Two insertion blocks at one position are joined into a single allele. Otherwise the
            // earlier position is emitted first, and cur moves to b so that the next aligned base
            // can be appended.
            if (static_cast<int64_t>(b) == cur) {
                text.append(seq + it.readBegin, it.readEnd - it.readBegin);
            } else {
                if (cur >= 0) emit(static_cast<uint32_t>(cur), text);
                text.assign(seq + it.readBegin, it.readEnd - it.readBegin);
                cur = b;
            }
        } else if (it.cls == kCigarClassMatch) {
            for (uint32_t p = b; p < e && p < end; ++p) {
                const uint32_t o = it.readBegin + (p - b);
                if (o >= static_cast<uint32_t>(r->length)) break;
                // This is the base that follows an insertion. It is appended without looking at
                // its quality, so the pending inserted text is never dropped here.
                if (static_cast<int64_t>(p) == cur) {
                    text.push_back(seq[o]);
                    continue;
                }
                if (cur >= 0) emit(static_cast<uint32_t>(cur), text);
                // The comparison is strict: with minBaseQual 20 a base of quality 20 is skipped. A
                // skipped base yields no allele at all, which differs from the empty allele that
                // marks a deletion.
                if (qual[o] > minBaseQual) {
                    text.assign(1, seq[o]);
                    cur = p;
                } else {
                    text.clear();
                    cur = -1;
                }
            }
        }
    }
    // The loop emits an allele only when it meets another position, so the last one is still
    // pending here.
    if (cur >= 0) emit(static_cast<uint32_t>(cur), text);
}

// The reference spans of a clip inside the region and the anchors of its soft-clipped runs.
struct ClipSpans {
    // lo and hi are the clip's reference span cut to the region; aL and aR are where the aligned
    // part begins and ends. For region [100, 200), a clip spanning 95 to 160 and a read aligned
    // 110 to 150, they are 100, 160, 110 and 150: the leading run covers [100, 110) and the
    // trailing one [150, 160).
    unsigned lo, hi, aL, aR;
    ClipSpans(const ReadClip& rc, unsigned start, unsigned end)
        : lo(std::max<unsigned>(rc.refBegin, start)), hi(std::min<unsigned>(rc.refEnd, end)),
          aL(std::min<unsigned>(rc.read->start, end)), aR(std::max<unsigned>(rc.read->end, start)) {}
};

// When counts is given it replaces the alleles' own counts and must have the same shape: one row
// per feature, one entry per allele. An empty allele, a deletion, is printed as "-".
void printFeatures(const char* label, const std::vector<Feature>& features, const char* contig,
                   const std::vector<std::vector<int>>* counts = nullptr) {
    for (size_t k = 0; k < features.size(); ++k) {
        const Feature& f = features[k];
        fprintf(stderr, "%s at %s:%u(%c,%d) ", label, contig, f.position, f.refBase, f.depth);
        for (size_t j = 0; j < f.alleles.size(); ++j) {
            const int n = counts ? (*counts)[k][j] : f.alleles[j].count;
            if (f.alleles[j].seq.empty())
                fprintf(stderr, "-(%d) ", n);
            else
                fprintf(stderr, "%s(%d) ", f.alleles[j].seq.c_str(), n);
        }
        fputc('\n', stderr);
    }
}

// Index i is the anchor's offset from start, so start + i is the anchor's reference position. An
// extension whose alignment was not accepted is printed with an empty path.
void printExtensions(const std::vector<SoftclipExtensions>& ext, const char* contig, unsigned start, bool leading) {
    for (size_t i = 0; i < ext.size(); ++i) {
        if (leading)
            for (const SoftclipExtension& x : ext[i].leading) {
                fprintf(stderr, "leading softclip at %s:%u %s generates ", contig, static_cast<unsigned>(start + i),
                        x.sequence.c_str());
                for (const auto& pa : x.path) fprintf(stderr, "%d:%s ", pa.first, pa.second.c_str());
                fputc('\n', stderr);
            }
        for (const SoftclipExtension& x : ext[i].trailing) {
            fprintf(stderr, "trailing softclip at %s:%u %s generates ", contig, static_cast<unsigned>(start + i),
                    x.sequence.c_str());
            for (const auto& pa : x.path) fprintf(stderr, "%d:%s ", pa.first, pa.second.c_str());
            fputc('\n', stderr);
        }
    }
}

// A color is compatible with a scaffold when no feature set in both holds different alleles.
bool compatible(const Color& c, const ScaffoldRecord& s) {
    // Only the scaffold's own span is scanned, since outside it the scaffold has no alleles set.
    // For example, scaffold (-1, 0, 1) fits color (1, 0, -1), but not (1, 1, -1).
    for (int i = s.first; i < s.last; ++i)
        if (s.alleles[i] >= 0 && c.alleles[i] >= 0 && c.alleles[i] != s.alleles[i]) return false;
    return true;
}

// Turns each map entry into a record with the half-open span [first, last) of its set features:
// (-1, 0, -1, 2) gets first 1 and last 4. Records keep the map's order, and buildColors needs them
// in ascending order of first.
std::vector<ScaffoldRecord> scaffoldRecords(const ScaffoldMap& scaffolds, int nf) {
    std::vector<ScaffoldRecord> out;
    out.reserve(scaffolds.size());
    for (const auto& kv : scaffolds) {
        ScaffoldRecord r;
        r.alleles = kv.first;
        r.support = kv.second;
        // nf marks "no set feature seen yet", because no real index can reach it.
        r.first = nf;
        r.last = 1;
        for (int i = 0; i < nf; ++i)
            if (kv.first[i] != -1) {
                if (r.first == nf) r.first = i;
                r.last = i + 1;
            }
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace

// An allele's index is its order of first appearance and does not change afterwards. Scaffolds and
// colors store these indices instead of the text, so reordering alleles would silently change
// their meaning.
void Feature::addAllele(const std::string& text, int weight) {
    auto it = alleleIndex.find(text);
    if (it == alleleIndex.end()) {
        alleleIndex.emplace(text, static_cast<int>(alleles.size()));
        alleles.push_back({text, weight});
    } else {
        alleles[it->second].count += weight;
    }
    ++depth;
}

// Longer runs sort first, and equal lengths are ordered by their bytes. clusterRuns depends on
// this: by the time a run is visited, any longer run that begins with it has already been seen.
bool SoftclipLengthOrder::operator()(const std::string& a, const std::string& b) const {
    if (a.size() != b.size()) return a.size() > b.size();
    return memcmp(a.data(), b.data(), a.size()) < 0;
}

// At the first difference a set allele sorts before -1, and a lower index before a higher one.
// Thus (0, -1) comes before (1, 0), which comes before (-1, 0), and scaffolds starting at an
// earlier feature come first.
bool ScaffoldOrder::operator()(const Scaffold& x, const Scaffold& y) const {
    const size_t n = std::min(x.size(), y.size());
    for (size_t i = 0; i < n; ++i) {
        if (x[i] == y[i]) continue;
        return y[i] == -1 || (x[i] != -1 && x[i] < y[i]);
    }
    return x.size() < y.size();
}

// Builds one table slot per reference position and lets each eligible clip add its aligned alleles
// with weight 1. Soft-clipped runs are not counted here: they are filed under their anchor in
// softclips, and extendSoftclips later turns them into alleles of the same table.
void FeatureGraphAssembler::collectFeatures(unsigned start, unsigned end, const std::vector<ReadClip>& reads,
                                            const char* refBases, std::vector<Feature>& table,
                                            std::vector<SoftclipSite>& softclips, int minBaseQual,
                                            bool extendSoftclip, int minReadLength, int minMappingQuality) {
    table.clear();
    softclips.clear();
    // An empty or reversed region leaves both outputs empty, and it also keeps end - start from
    // wrapping around in the resize below.
    if (end <= start) return;
    table.resize(end - start);
    softclips.resize(end - start);
    for (unsigned p = start; p < end; ++p) {
        table[p - start].position = p;
        table[p - start].refBase = refBases[p - start];
    }
    std::vector<uint8_t> buffer;
    for (const ReadClip& rc : reads) {
        if (!eligible(rc, start, end, minReadLength, minMappingQuality)) continue;
        const Read* r = rc.read;
        const uint8_t* q = clipQualities(rc, buffer);
        const char* seq = r->getSeq();
        const ClipSpans s(rc, start, end);
        // Leading run: offsets [k, A) next to the first aligned base, all well qualified, keyed nearest first. An
        // anchor at the region end has no slot.
        if (extendSoftclip && s.lo < s.aL && s.aL < end) {
            // A is the read offset of the first aligned base and F that of the leftmost clipped
            // base inside the region. With rc.begin 0, refBegin 95, lo 100 and aL 110 they are 15
            // and 5, so the candidate run is offsets 5 to 14.
            const int64_t A = rc.begin + (static_cast<int64_t>(s.aL) - rc.refBegin);
            const int64_t F = rc.begin + (static_cast<int64_t>(s.lo) - rc.refBegin);
            // The base next to the anchor must itself be well qualified. Without it there is no
            // run, even if bases further out are good.
            if (F < A && F >= 0 && A <= r->length && q[A - 1] > minBaseQual) {
                int64_t k = A - 1;
                while (k - 1 >= F && q[k - 1] > minBaseQual) --k;
                std::string key;
                // The key is read away from the anchor: clipped bases CGT just before the aligned
                // part give TGC. Runs of different length at one anchor then share a prefix, which
                // is what clusterRuns compares.
                for (int64_t o = A - 1; o >= k; --o) key.push_back(seq[o]);
                softclips[s.aL - start].leading[key].push_back(r);
            }
        }
        walkAlleles(r, q, s.lo, s.hi, end, minBaseQual, [&](uint32_t p, const std::string& text) {
            table[p - start].addAllele(text, 1);
        });
        // Trailing run: offsets [B, k) after the aligned part.
        if (extendSoftclip && s.aR < s.hi) {
            // Offsets are counted back from the clip's right end, because insertions and deletions
            // in the aligned part break the mapping from the left. With rc.end 60 and refEnd 160
            // the shift is -100, so aR 150 gives offset 50.
            const int64_t shift = static_cast<int64_t>(rc.end) - rc.refEnd;
            const int64_t B = shift + s.aR, E = std::min<int64_t>(shift + s.hi, r->length);
            if (B < E && B >= 0 && q[B] > minBaseQual) {
                int64_t k = B + 1;
                while (k < E && q[k] > minBaseQual) ++k;
                softclips[s.aR - start].trailing[std::string(seq + B, k - B)].push_back(r);
            }
        }
    }
}

namespace {

typedef std::map<std::string, std::vector<const Read*>, SoftclipLengthOrder> RunMap;

// Clusters of one site's runs: a run joins the first cluster whose text is longer and begins with it.
std::vector<std::pair<std::string, std::vector<const Read*>>> clusterRuns(const RunMap& runs) {
    // Since the map lists longer runs first, a cluster's text is its longest run. Runs ACGT with 2
    // reads, ACC with 1 and ACG with 1 give clusters ACGT with 3 reads and ACC with 1. A run that
    // fits several clusters joins only the first, so its reads are not counted twice.
    std::vector<std::pair<std::string, std::vector<const Read*>>> clusters;
    for (const auto& kv : runs) {
        bool joined = false;
        for (auto& c : clusters)
            if (c.first.size() > kv.first.size() && c.first.compare(0, kv.first.size(), kv.first) == 0) {
                c.second.insert(c.second.end(), kv.second.begin(), kv.second.end());
                joined = true;
                break;
            }
        if (!joined) clusters.emplace_back(kv.first, kv.second);
    }
    return clusters;
}

// Appends the cluster's extension, its reads sorted by address for the scaffold scan's bisection.
SoftclipExtension& addExtension(std::vector<SoftclipExtension>& list,
                                std::pair<std::string, std::vector<const Read*>>& cluster) {
    // The returned reference points into list and may dangle after the next append, so it is used
    // only until then. The cluster's text and reads are moved out and must not be read afterwards.
    list.emplace_back();
    SoftclipExtension& x = list.back();
    x.sequence = std::move(cluster.first);
    x.reads = std::move(cluster.second);
    // std::less gives a total order even for pointers into unrelated objects, which a plain < does
    // not promise. The search in buildScaffolds must use the same comparison.
    std::sort(x.reads.begin(), x.reads.end(), std::less<const Read*>());
    return x;
}

// Aligns alt against ref anchored at ref's first base; true when accepted.
bool alignRun(const std::string& ref, const std::string& alt, int threshold, Cigar& cigar) {
    SMITHWATERMAN::SWPairwiseAlignmentWithAlterPath sw(SMITHWATERMAN::ANCHOR_START, false);
    // The caller reuses one cigar for many runs, so it is emptied first; elements of an earlier
    // run must not count as a result of this one.
    cigar.clear();
    SMITHWATERMAN::SWResult res(&cigar);
    sw.align(res, ref.data(), static_cast<int>(ref.size()), alt.data(), static_cast<int>(alt.size()), &kSoftclipSW,
             nullptr, 0);
    // The threshold is per base of the run: with threshold 10 a run of 8 bases needs a score of at
    // least 80. The product is taken in 64 bits so that it cannot overflow int.
    return !cigar.empty() && static_cast<int64_t>(res.score) >= static_cast<int64_t>(threshold) * static_cast<int64_t>(alt.size());
}

// Walks cigar elements in reference order from pos, adding the implied alleles with the cluster's weight.
//
// Worked example (trailing, anchor 200): run ACGGT aligned as 2M1I2M: (200,A) (201,CG) (202,G) (203,T).
struct ExtensionWalk {
    unsigned start;
    const char* refBases;
    std::vector<Feature>& table;
    SoftclipExtension& ext;
    int weight;
    // clip must be in reference order, left to right. It is held by reference, as are table and
    // ext, so all three have to outlive the walk.
    const std::string& clip;
    // ci is the next unused base of clip, pos the next reference position to consume, and f the
    // position whose allele is pending in text, or -1 before the first one.
    size_t ci = 0;
    int64_t pos = 0, f = -1;
    std::string text{};

    // Records the pending allele twice: in the table, where it counts towards feature selection,
    // and in the extension's path, from which buildScaffolds later sets it for the cluster's
    // reads. It does not clear f, so a walk calls it just once after its last element.
    void flush() {
        if (f < 0) return;
        table[f - start].addAllele(text, weight);
        ext.path.emplace_back(static_cast<int>(f), text);
    }
    void element(const CigarElement& e, int64_t regionEnd) {
        if (e.op == CigarOperator::M || e.op == CigarOperator::D) {
            for (int j = 0; j < e.length; ++j) {
                // The previous position is complete only when the next one begins, because an
                // insertion in between may still add to its text. A deleted position leaves text
                // empty.
                flush();
                text.clear();
                if (e.op == CigarOperator::M && ci < clip.size()) text.push_back(clip[ci++]);
                f = pos++;
                // flush indexes the table with f - start, so a position outside the region has to
                // stop the walk before it is written.
                if (f < static_cast<int64_t>(start) || f >= regionEnd) throw std::runtime_error("pos != s + i");
            }
        } else if (e.op == CigarOperator::I) {
            if (f < 0) {
                // An insertion as the very first element has no pending position to attach to, so
                // it takes the reference base before it. With start 200 and pos 205, inserted TT
                // after reference base A becomes (204, ATT).
                if (static_cast<int64_t>(start) < pos) {
                    text.assign(1, refBases[pos - 1 - start]);
                    f = pos - 1;
                } else {
                    text.clear();
                    f = pos;
                }
            }
            for (int j = 0; j < e.length && ci < clip.size(); ++j) text.push_back(clip[ci++]);
        } else {
            throw std::runtime_error("invalid cigar op ");
        }
    }
};

}  // namespace

// Aligns each cluster of clipped runs to the reference beside its anchor and adds the alleles
// implied by accepted alignments to the table. It therefore has to run after collectFeatures
// filled the table and before selectFeatures reads it.
void FeatureGraphAssembler::extendSoftclips(unsigned start, unsigned end, const char* refBases,
                                            const std::vector<SoftclipSite>& softclips,
                                            std::vector<Feature>& table,
                                            std::vector<SoftclipExtensions>& extensions, int threshold) {
    extensions.clear();
    if (end <= start) return;
    const unsigned n = end - start;
    extensions.resize(n);
    Cigar cigar;
    for (unsigned i = 0; i < n && i < softclips.size(); ++i) {
        if (!softclips[i].leading.empty()) {
            // The reference left of the anchor is reversed to match the keys of leading runs, so
            // both strings start at the anchor. For start 100, i 4 and reference ACGT the string
            // is TGCA. At i 0 it is empty and no alignment is tried.
            std::string ref(refBases, i);
            std::reverse(ref.begin(), ref.end());
            for (auto& cl : clusterRuns(softclips[i].leading)) {
                // The extension is stored before the alignment is tried. A rejected run thus stays
                // in the list with its reads and an empty path, and adds nothing to the table.
                SoftclipExtension& x = addExtension(extensions[i].leading, cl);
                if (ref.empty() || !alignRun(ref, x.sequence, threshold, cigar)) continue;
                // The alignment ran away from the anchor, but the walk goes left to right. The run
                // is turned back here and the cigar elements are taken last to first below.
                std::string clip(x.sequence.rbegin(), x.sequence.rend());
                const int span = cigar.getRefLength();
                ExtensionWalk w{start, refBases, table, x, static_cast<int>(x.reads.size()), clip};
                // Starting span positions to the left makes the walk finish exactly at the anchor:
                // with start 100, i 20 and a span of 6 it runs from 114 to 120. The check after
                // the walk enforces this.
                w.pos = static_cast<int64_t>(start) + i - span;
                for (size_t e = cigar.size(); e-- > 0;) w.element(cigar[e], static_cast<int64_t>(end));
                w.flush();
                if (w.pos != static_cast<int64_t>(start) + i) throw std::runtime_error("pos != s + i");
            }
        }
        if (!softclips[i].trailing.empty()) {
            std::string ref(refBases + i, n - i);
            for (auto& cl : clusterRuns(softclips[i].trailing)) {
                SoftclipExtension& x = addExtension(extensions[i].trailing, cl);
                if (ref.empty() || !alignRun(ref, x.sequence, threshold, cigar)) continue;
                ExtensionWalk w{start, refBases, table, x, static_cast<int>(x.reads.size()), x.sequence};
                // A trailing run needs no reversal: its first base lies on the anchor position
                // itself, and the walk moves right from there.
                w.pos = static_cast<int64_t>(start) + i;
                for (size_t e = 0; e < cigar.size(); ++e) w.element(cigar[e], static_cast<int64_t>(end));
                w.flush();
            }
        }
    }
}

// Splits the table in two: positions with several surviving alleles become features that
// haplotypes choose between, and positions with one surviving non-reference allele become
// singleFeatures that buildHaplotype always applies. Both lists keep ascending positions, which
// its merge needs.
void FeatureGraphAssembler::selectFeatures(const std::vector<Feature>& table, std::vector<Feature>& features,
                                           std::vector<Feature>& singleFeatures, const FeatureAssemblerParams& p) {
    for (const Feature& P : table) {
        if (P.depth < p.fg_min_depth) continue;
        Feature N;
        N.position = P.position;
        N.refBase = P.refBase;
        N.depth = P.depth;
        for (const FeatureAllele& a : P.alleles) {
            // Any one-letter allele, the reference base included, is judged by the SNP limits; the
            // empty allele and longer ones use the indel limits.
            const bool snp = a.seq.size() == 1;
            const int support = snp ? p.fg_min_snp_support : p.fg_min_indel_support;
            const double ratio = snp ? p.fg_min_snp_ratio : p.fg_min_indel_ratio;
            // Both limits must hold. At depth 40 with ratio 0.2 and support 3, an allele needs a
            // count of at least 8. Survivors are numbered afresh in N, so later indices refer to
            // the selected feature and not to the table.
            if (a.count >= support && static_cast<double>(P.depth) * ratio <= static_cast<double>(a.count))
                N.addAllele(a.seq, a.count);
        }
        if (N.alleles.empty()) continue;
        if (N.alleles.size() == 1) {
            // If only the reference base survives, the position holds no variation and is dropped.
            if (N.alleles[0].seq.size() == 1 && N.alleles[0].seq[0] == N.refBase) continue;
            singleFeatures.push_back(std::move(N));
        } else {
            features.push_back(std::move(N));
        }
    }
}

// Alleles that selectFeatures removed are not found in the index, and the scaffold entry then
// stays as it was. A found allele overwrites an earlier one, so the last call for a feature
// decides.
void FeatureGraphAssembler::setScaffoldAllele(const std::vector<Feature>& features, Scaffold& scaffold, uint32_t p,
                                              const std::string& text, int k) {
    if (k < 0 || static_cast<size_t>(k) >= features.size() || features[k].position != p) return;
    auto it = features[k].alleleIndex.find(text);
    if (it != features[k].alleleIndex.end() && it->second >= 0) scaffold[k] = it->second;
}

// Turns each read into a vector with one allele index per feature, -1 where the read says nothing,
// and counts identical vectors in scaffolds. The map is not cleared on entry, so existing entries
// add to the support.
void FeatureGraphAssembler::buildScaffolds(unsigned start, unsigned end, const std::vector<ReadClip>& reads,
                                           int minBaseQual, const std::vector<Feature>& features,
                                           const std::vector<SoftclipExtensions>& extensions,
                                           ScaffoldMap& scaffolds, int minScaffoldSupport, bool extendSoftclip,
                                           int minReadLength, int minMappingQuality) {
    if (end <= start) return;
    // Maps a region offset to its feature number, or -1, so that each allele of a read finds its
    // feature without a search.
    std::vector<int> index(end - start, -1);
    for (size_t k = 0; k < features.size(); ++k)
        if (features[k].position >= start && features[k].position < end)
            index[features[k].position - start] = static_cast<int>(k);
    Scaffold cur(features.size(), -1);
    // Ends one read's scaffold. A read that touched no feature is not counted, and cur is reset
    // either way so that nothing leaks into the next read.
    auto count = [&]() {
        if (std::any_of(cur.begin(), cur.end(), [](int v) { return v != -1; })) ++scaffolds[cur];
        std::fill(cur.begin(), cur.end(), -1);
    };
    // The path of the first extension at the anchor that holds the read.
    auto applyExtension = [&](const std::vector<SoftclipExtension>& list, const Read* r) {
        for (const SoftclipExtension& x : list) {
            if (!std::binary_search(x.reads.begin(), x.reads.end(), r, std::less<const Read*>())) continue;
            for (const auto& pa : x.path) {
                const int64_t p = pa.first;
                if (p < static_cast<int64_t>(start) || p >= static_cast<int64_t>(end)) continue;
                const int k = index[p - start];
                if (k >= 0) setScaffoldAllele(features, cur, static_cast<uint32_t>(p), pa.second, k);
            }
            // Stops at the first extension holding the read, even when its path is empty.
            return;
        }
    };
    const Read* prev = nullptr;
    std::vector<uint8_t> buffer;
    for (const ReadClip& rc : reads) {
        if (!eligible(rc, start, end, minReadLength, minMappingQuality)) continue;
        const Read* r = rc.read;
        // Consecutive clips of the same read fill one scaffold, which is counted only when the
        // read changes. Clips of one read must therefore be adjacent in reads, or they count as
        // separate scaffolds.
        if (prev && r != prev) count();
        prev = r;
        const uint8_t* q = clipQualities(rc, buffer);
        const ClipSpans s(rc, start, end);
        // The order of the three steps settles clashes at a feature: aligned alleles overwrite
        // those of the leading extension, and the trailing extension overwrites both.
        if (extendSoftclip && s.lo < s.aL && s.aL < end && s.aL - start < extensions.size())
            applyExtension(extensions[s.aL - start].leading, r);
        walkAlleles(r, q, s.lo, s.hi, end, minBaseQual, [&](uint32_t p, const std::string& text) {
            const int k = index[p - start];
            if (k >= 0) setScaffoldAllele(features, cur, p, text, k);
        });
        if (extendSoftclip && s.aR < s.hi && s.aR - start < extensions.size())
            applyExtension(extensions[s.aR - start].trailing, r);
    }
    // The loop counts a read only when the next one arrives, so the last read is counted here. The
    // support limit can be applied only after that.
    count();
    for (auto it = scaffolds.begin(); it != scaffolds.end();)
        it = it->second < minScaffoldSupport ? scaffolds.erase(it) : std::next(it);
}

// Greedy coloring: scaffolds are taken by first feature and then by falling support, and each
// joins the heaviest compatible color or opens a new one. For (0,0) with support 5, (1,1) with 3
// and (-1,1) with 2, the first two open colors of weight 5 and 3; the third conflicts with the
// first color and joins the second, which ends at 5.
std::vector<Color> FeatureGraphAssembler::buildColors(const ScaffoldMap& scaffolds,
                                                      const std::vector<Feature>& features, int maxColors,
                                                      int debugLevel, const char* contig) {
    const int nf = static_cast<int>(features.size());
    std::vector<ScaffoldRecord> records = scaffoldRecords(scaffolds, nf);
    std::vector<Color> colors;
    size_t g = 0;
    for (int f = 0; f < nf; ++f) {
        // [g, h) is the group of records whose first set feature is f. Groups are found by one
        // forward scan, so a record out of order would end the scan early and never be colored.
        size_t h = g;
        while (h < records.size() && records[h].first == f) ++h;
        // Ties in support go to the higher allele index at the first difference, so the outcome
        // does not depend on the input order.
        std::stable_sort(records.begin() + g, records.begin() + h, [](const ScaffoldRecord& a, const ScaffoldRecord& b) {
            if (a.support != b.support) return a.support > b.support;
            if (a.alleles.size() != b.alleles.size()) return a.alleles.size() > b.alleles.size();
            for (size_t i = 0; i < a.alleles.size(); ++i)
                if (a.alleles[i] != b.alleles[i]) return a.alleles[i] > b.alleles[i];
            return false;
        });
        for (size_t j = g; j < h; ++j) {
            const ScaffoldRecord& s = records[j];
            int best = -1;
            // The strict comparison means that among equally heavy colors the one opened first
            // wins.
            for (size_t c = 0; c < colors.size(); ++c)
                if (compatible(colors[c], s) && (best < 0 || colors[c].weight > colors[best].weight))
                    best = static_cast<int>(c);
            if (best < 0) {
                colors.push_back({s.alleles, static_cast<double>(s.support)});
                continue;
            }
            Color& c = colors[best];
            for (int i = s.first; i < s.last; ++i) {
                if (s.alleles[i] < 0) continue;
                if (c.alleles[i] >= 0 && c.alleles[i] != s.alleles[i])
                    throw std::runtime_error("coloring result is not compatiable");
                c.alleles[i] = s.alleles[i];
            }
            c.weight += s.support;
        }
        g = h;
    }
    ScaffoldOrder order;
    // Heaviest first, so the cut below drops the lightest colors. On equal weight the color that
    // sorts later in ScaffoldOrder comes first: (1,1) goes ahead of (0,0).
    std::stable_sort(colors.begin(), colors.end(), [&](const Color& a, const Color& b) {
        if (a.weight != b.weight) return a.weight > b.weight;
        return order(b.alleles, a.alleles);
    });
    if (colors.size() > static_cast<size_t>(std::max(0, maxColors))) colors.resize(std::max(0, maxColors));

    if (debugLevel != 0) {
        std::vector<std::vector<int>> coverage(nf);
        for (int k = 0; k < nf; ++k) coverage[k].assign(features[k].alleles.size(), 0);
        // Each scaffold is credited to the first kept color it fits, so its support is counted
        // once; scaffolds that fit only dropped colors add nothing. This must run before the fill
        // below, which would make unset entries look like real conflicts.
        for (const ScaffoldRecord& s : records)
            for (const Color& c : colors) {
                if (!compatible(c, s)) continue;
                for (int i = s.first; i < s.last; ++i)
                    if (s.alleles[i] >= 0 && static_cast<size_t>(s.alleles[i]) < coverage[i].size())
                        coverage[i][s.alleles[i]] += s.support;
                break;
            }
        fputs("Features covered by color:\n", stderr);
        printFeatures("Features", features, contig, &coverage);
    }

    // Gives features that no scaffold of the color covered an allele, so that no -1 remains. The
    // search runs from the last allele down to index 1 and falls back to 0: counts 10, 4, 6 give
    // allele 2.
    for (int k = 0; k < nf; ++k) {
        int fill = 0;
        for (int j = static_cast<int>(features[k].alleles.size()) - 1; j >= 1; --j)
            if (features[k].alleles[j].count > 0) {
                fill = j;
                break;
            }
        for (Color& c : colors)
            if (c.alleles[k] == -1) c.alleles[k] = fill;
    }
    return colors;
}

// An allele always consumes exactly one reference base, which keeps the cigar in step with the
// region. The empty allele adds 1D, a single base 1M, and TTC adds 2I1M.
void FeatureGraphAssembler::appendAlleleCigar(const std::string& allele, std::string& text, Cigar& cigar) {
    text += allele;
    if (allele.empty()) {
        cigar.appendMerge(1, CigarOperator::D);
    } else {
        if (allele.size() > 1) cigar.appendMerge(static_cast<int>(allele.size()) - 1, CigarOperator::I);
        cigar.appendMerge(1, CigarOperator::M);
    }
}

// Worked example: region [100, 110) ACGTACGTAC, a feature at 103 whose allele 1 is "" and a single feature at 106
// with "C": ACG + "" + AC + C + TAC = ACGACCTAC, cigar 3M1D6M.
Haplotype* FeatureGraphAssembler::buildHaplotype(const std::vector<Feature>& features,
                                                 const std::vector<int>& alleles,
                                                 const std::vector<Feature>& singleFeatures, unsigned start,
                                                 unsigned end, const char* refBases, bool alignCigar) {
    std::string text;
    Cigar cigar;
    // cur is the first reference position not yet written. Each item copies the reference from cur
    // up to its own position before adding its allele.
    unsigned cur = start;
    // Single features hold non-reference alleles, so having one already rules out a reference
    // haplotype.
    bool isRef = singleFeatures.empty();
    size_t k = 0, s = 0;
    auto item = [&](uint32_t p, const std::string& allele) {
        if (p > cur) {
            text.append(refBases + (cur - start), p - cur);
            cigar.appendMerge(static_cast<int>(p - cur), CigarOperator::M);
        }
        appendAlleleCigar(allele, text, cigar);
        cur = p + 1;
    };
    // Merges the two lists by position, which works only if both are ascending.
    while (k < features.size() || s < singleFeatures.size()) {
        // A position present in both lists would consume the same reference base twice.
        // selectFeatures puts a position in one list at most, so this can only come from a caller
        // that built the lists differently.
        if (k < features.size() && s < singleFeatures.size() &&
            features[k].position == singleFeatures[s].position)
            throw std::runtime_error("p_scaffold == p_singleFeature");
        if (k < features.size() && (s >= singleFeatures.size() || features[k].position < singleFeatures[s].position)) {
            // Without a valid allele nothing is written and cur does not move, so the reference
            // base at this position is copied with the next stretch and isRef is left unchanged.
            const int v = k < alleles.size() ? alleles[k] : -1;
            if (v >= 0 && static_cast<size_t>(v) < features[k].alleles.size()) {
                const std::string& a = features[k].alleles[v].seq;
                if (!(a.size() == 1 && a[0] == features[k].refBase)) isRef = false;
                item(features[k].position, a);
            }
            ++k;
        } else {
            item(singleFeatures[s].position, singleFeatures[s].alleles.empty() ? std::string()
                                                                               : singleFeatures[s].alleles[0].seq);
            ++s;
        }
    }
    if (end > cur) {
        text.append(refBases + (cur - start), end - cur);
        cigar.appendMerge(static_cast<int>(end - cur), CigarOperator::M);
    }
    // The unique_ptr frees the haplotype if the alignment below fails and null is returned; on
    // success ownership passes to the caller.
    auto h = std::make_unique<Haplotype>();
    h->bases = copyBases(text.data(), text.size());
    h->length = text.size();
    h->ownsBases = true;
    // This location is a placeholder; assemble sets the real one after the call.
    h->location = {0, 0, 0, ""};
    h->isRef = isRef;
    h->score = 0;
    h->cigar = std::move(cigar);
    if (alignCigar) {
        Cigar aligned;
        if (!CigarUtils::haplotypeCigar(refBases, static_cast<int>(end - start), h->bases,
                                        static_cast<int>(h->length), aligned))
            return nullptr;
        h->cigar = std::move(aligned);
    }
    return h.release();
}

// Labels a scaffold for debug output. Alleles T and deletion at features on 103 and 106 give
// "0:103_T+1:106_-+". Unset features are left out, and an index outside the feature's alleles also
// prints as "-".
std::string FeatureGraphAssembler::scaffoldName(const std::vector<int>& alleles,
                                                const std::vector<Feature>& features) {
    std::string out;
    char buf[64];
    for (size_t i = 0; i < alleles.size() && i < features.size(); ++i) {
        if (alleles[i] == -1) continue;
        snprintf(buf, sizeof buf, "%d:%d_", static_cast<int>(i), static_cast<int>(features[i].position));
        out += buf;
        const int a = alleles[i];
        const std::string* seq =
            a >= 0 && static_cast<size_t>(a) < features[i].alleles.size() ? &features[i].alleles[a].seq : nullptr;
        out += seq && !seq->empty() ? *seq : std::string("-");
        out += "+";
    }
    return out;
}

namespace {

// Output order: the reference first, then higher score (in millionths), shorter bases, smaller bases.
bool outputBefore(const Haplotype* a, const Haplotype* b) {
    if (a->isRef != b->isRef) return a->isRef;
    // Comparing whole millionths makes scores that differ by less than that usually tie, so length
    // and bases decide instead of rounding noise.
    const int64_t sa = static_cast<int64_t>(a->score * 1000000.0), sb = static_cast<int64_t>(b->score * 1000000.0);
    if (sa != sb) return sa > sb;
    if (a->length != b->length) return a->length < b->length;
    return strncmp(a->bases, b->bases, a->length) < 0;
}

}  // namespace

// Runs the steps in a fixed order: collect alleles, add those of soft clips, select features, then
// build haplotypes. Only with two or more features are scaffolds and colors needed. The given
// reference haplotype is always put in first, so it takes part in the final ordering along with
// the assembled ones.
void FeatureGraphAssembler::assemble(const Haplotype& ref, const std::vector<ReadClip>& reads,
                                     AssemblyResultSet& out) {
    AssemblyResultSet local;
    local.add(&ref);
    const bool detail = (debugLevel & 4) != 0;
    const unsigned start = static_cast<unsigned>(std::max(0, ref.location.start));
    unsigned end = static_cast<unsigned>(std::max(0, ref.location.end));
    if (end < start) end = start;
    // The region is cut to the number of reference bases available, since later steps index
    // refBases by position minus start.
    if (end - start > ref.length) end = start + static_cast<unsigned>(ref.length);
    const char* contig = ref.location.contigName ? ref.location.contigName : "";
    const char* refBases = ref.bases;

    std::vector<Feature> table;
    std::vector<SoftclipSite> softclips;
    std::vector<SoftclipExtensions> extensions;
    collectFeatures(start, end, reads, refBases, table, softclips, params->fg_min_base_qual,
                    params->fg_extend_softclip, params->minReadLength, params->minMappingQuality);
    if (params->fg_extend_softclip)
        extendSoftclips(start, end, refBases, softclips, table, extensions, params->fg_extend_softclip_thresh);
    else
        extensions.assign(end - start, SoftclipExtensions());
    std::vector<Feature> features, singles;
    selectFeatures(table, features, singles, *params);
    if (detail) {
        if (params->fg_extend_softclip) printExtensions(extensions, contig, start, true);
        printFeatures("Features", features, contig);
        printFeatures("Single Features", singles, contig);
    }

    // A null haplotype, which means its cigar could not be computed, is skipped and the others are
    // still added.
    auto take = [&](const std::vector<int>& alleles, double score) {
        std::unique_ptr<Haplotype> h(
            buildHaplotype(features, alleles, singles, start, end, refBases, params->alignHaplotypeCigar));
        if (!h) return;
        h->location = {0, static_cast<int>(start), static_cast<int>(end), ref.location.contigName};
        h->score = score;
        if (detail) fprintf(stderr, "haplotype: %s \n", h->toString().c_str());
        local.add(h.get());
    };
    const int maxColors = std::max(0, params->fg_max_haplotype);
    // With nothing to choose between, a single haplotype carries all single features; with none of
    // those either, it spells the reference.
    if (features.empty()) {
        take({}, 0);
    } else if (features.size() == 1) {
        // One feature needs no linking across positions, so each of its alleles gives a haplotype
        // with score 0. fg_max_haplotype does not limit this branch.
        for (size_t j = 0; j < features[0].alleles.size(); ++j) take({static_cast<int>(j)}, 0);
    } else {
        ScaffoldMap scaffolds;
        buildScaffolds(start, end, reads, params->fg_min_base_qual, features, extensions, scaffolds,
                       params->fg_min_scaffold_support, params->fg_extend_softclip, params->minReadLength,
                       params->minMappingQuality);
        if (detail)
            for (const auto& kv : scaffolds)
                fprintf(stderr, "%s(%d)\n", scaffoldName(kv.first, features).c_str(), kv.second);
        std::vector<Color> colors = buildColors(scaffolds, features, maxColors, debugLevel, contig);
        // The color's weight, the summed support of its scaffolds, becomes the score that
        // outputBefore ranks by.
        for (const Color& c : colors) take(c.alleles, c.weight);
        if (detail && featureLog.level() > 1) {
            char buf[2048];
            snprintf(buf, sizeof buf, "%lu features, %lu scaffolds, %lu colors",
                     static_cast<unsigned long>(features.size()), static_cast<unsigned long>(scaffolds.size()),
                     static_cast<unsigned long>(colors.size()));
            featureLog.log(LOG_INFO, "%s", buf);
        }
    }
    if (detail) fprintf(stderr, "total haplotype: %d \n", static_cast<int>(local.haplotypes.size()));

    // Sorting works on a copy of the pointers, so the container in local keeps its own order.
    std::vector<Haplotype*> order(local.haplotypes.begin(), local.haplotypes.end());
    std::stable_sort(order.begin(), order.end(), outputBefore);
    for (Haplotype* h : order) out.add(h);
    if (detail) {
        fprintf(stderr, "select %d haplotypes\n", static_cast<int>(out.haplotypes.size()));
        int i = 0;
        for (const Haplotype* h : out.haplotypes) fprintf(stderr, "haplotype %d : %s \n", i++, h->toString().c_str());
    }
    local.clear();
}

// Sorts a region into counters instead of assembling it. Slot 0 counts every region, 1 those
// without a multi-allele feature, 2 those with a feature of three or more alleles, 3 those with
// conflicting scaffolds and 4 those that pass. Regions counted in slots 2 and 3 are also appended
// to failed.
void FeatureGraphAssembler::checkRegion(const Haplotype& ref, const std::vector<ReadClip>& reads,
                                        std::vector<uint64_t>& regions, std::vector<uint64_t>& bases,
                                        std::vector<uint64_t>& depth, std::list<Interval>& failed) {
    // Vectors are only grown, never reset, so totals add up over repeated calls.
    for (auto* v : {&regions, &bases, &depth})
        if (v->size() < 5) v->resize(5, 0);
    const unsigned start = static_cast<unsigned>(std::max(0, ref.location.start));
    unsigned end = static_cast<unsigned>(std::max(0, ref.location.end));
    if (end < start) end = start;
    if (end - start > ref.length) end = start + static_cast<unsigned>(ref.length);
    const char* contig = ref.location.contigName ? ref.location.contigName : "";
    std::vector<Feature> table;
    std::vector<SoftclipSite> softclips;
    std::vector<SoftclipExtensions> extensions;
    collectFeatures(start, end, reads, ref.bases, table, softclips, params->fg_min_base_qual,
                    params->fg_extend_softclip, params->minReadLength, params->minMappingQuality);
    // Called whatever fg_extend_softclip says: when it is off no runs were collected, and the call
    // just sizes extensions to the region.
    extendSoftclips(start, end, ref.bases, softclips, table, extensions, params->fg_extend_softclip_thresh);
    uint64_t totalDepth = 0;
    // Summed after the extensions, so alleles added from soft clips are part of the reported
    // depth.
    for (const Feature& f : table) totalDepth += static_cast<uint64_t>(std::max(0, f.depth));
    auto countSlot = [&](int k) {
        regions[k] += 1;
        bases[k] += end > start ? end - start : 0;
        depth[k] += totalDepth;
    };
    auto fail = [&](int k) {
        countSlot(k);
        Interval iv;
        iv.contig = contig;
        iv.start = start;
        iv.end = end;
        failed.push_back(iv);
    };
    countSlot(0);
    std::vector<Feature> features, singles;
    selectFeatures(table, features, singles, *params);
    if (features.empty()) {
        countSlot(1);
        return;
    }
    if (debugLevel > 0) {
        printExtensions(extensions, contig, start, false);
        printFeatures("Features", features, contig);
        printFeatures("Features", singles, contig);
    }
    ScaffoldMap scaffolds;
    buildScaffolds(start, end, reads, params->fg_min_base_qual, features, extensions, scaffolds,
                   params->fg_min_scaffold_support, params->fg_extend_softclip, params->minReadLength,
                   params->minMappingQuality);
    if (debugLevel > 0)
        for (const auto& kv : scaffolds)
            fprintf(stderr, "%s(%d)\n", scaffoldName(kv.first, features).c_str(), kv.second);
    for (const Feature& f : features)
        if (f.alleles.size() >= 3) {
            if (debugLevel > 0) fprintf(stderr, "NOT PASS TEST : feature size > 2 at %s:%u\n", contig, f.position);
            fail(2);
            return;
        }
    for (auto a = scaffolds.begin(); a != scaffolds.end(); ++a)
        for (auto b = std::next(a); b != scaffolds.end(); ++b) {
            // Two scaffolds conflict only if they agree at one shared feature and differ at
            // another: (0,1) and (0,0) fail the region, while (0,0) and (1,1) are simply two
            // separate haplotypes. Features unset in either one are ignored.
            bool same = false, differ = false;
            for (size_t i = 0; i < features.size(); ++i) {
                if (a->first[i] < 0 || b->first[i] < 0) continue;
                if (a->first[i] == b->first[i])
                    same = true;
                else
                    differ = true;
            }
            if (same && differ) {
                if (debugLevel > 0)
                    fprintf(stderr, "NOT PASS TEST : scaffolds conflict ( %s ) vs ( %s )\n",
                            scaffoldName(a->first, features).c_str(), scaffoldName(b->first, features).c_str());
                fail(3);
                return;
            }
        }
    if (debugLevel > 0) fputs("PASS TEST\n", stderr);
    countSlot(4);
}

}  // namespace korva::assembler
