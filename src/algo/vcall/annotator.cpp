// Annotator registry, setters, the site annotators and the annotator table (run order, keys, default sets).
#include "algo/vcall/annotator.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "algo/common/log10math.h"
#include "algo/common/sitestats.h"
#include "algo/vcall/variantcall.h"
#include "readdata/read.h"
#include "readdata/readclip.h"
#include "readdata/vcfheader.h"

namespace korva::vcall {

// Computes the per-site annotation values of a called variant and holds the table that says which
// keys exist, who writes them and in what order. Before main, each table row builds one
// process-wide annotator, whose constructor appends it to the run order and maps its keys to it in
// the registry. For a record, annotate() reads the evidence in the CallSite (pileup reads, scored
// read clips, or fields already on the record) and stores results through setters that drop keys
// not enabled for the site. The annotators are const and keep nothing between sites, so results
// pass only through the record, from which some also erase intermediate fields once read.
std::map<std::string, Annotator*>& annotatorRegistry() {
    static std::map<std::string, Annotator*> registry;  // built on first use, before any annotator
    return registry;
}

// A function-local static, so the list exists by the time the first annotator constructor appends
// to it, whatever the order of static initialisation. Only this file can change the list; others
// get the const view below.
static std::vector<Annotator*>& mutableOrder() {
    static std::vector<Annotator*> order;
    return order;
}

const std::vector<Annotator*>& annotatorOrder() { return mutableOrder(); }

// Keeps the pointer to the key table rather than a copy, so the table must outlive the annotator,
// and it must end with an entry whose ID is null or the loop runs past it. A key declared twice
// would belong to the annotator built last. An annotator with no keys still joins the run order.
Annotator::Annotator(const AnnotationKeyDesc* table) : keys_(table) {
    mutableOrder().push_back(this);
    for (const AnnotationKeyDesc* k = table; k->ID; ++k) annotatorRegistry()[k->ID] = this;
}

// The enabled check comes before va_start, so the early return leaves no argument list open.
// Arguments must match the printf-style format exactly: "%.3f" needs a double, which is why the
// callers convert integer counts before dividing.
void Annotator::setValue(VariantContext& record, const CallSite& site, const char* key, const char* fmt, ...) const {
    if (!isEnabled(site, key)) return;
    va_list args;
    va_start(args, fmt);
    record.vaddInfo(key, fmt, args);
    va_end(args);
}

void Annotator::setInt(VariantContext& record, const CallSite& site, const char* key, int value) const {
    if (isEnabled(site, key)) record.addInfoInt(key, value);
}

void Annotator::setFloat(VariantContext& record, const CallSite& site, const char* key, double value) const {
    if (isEnabled(site, key)) record.addInfoFloat(key, value);
}

namespace {

// ---- what the annotators share ----

inline int sampleOfRead(const Read* r) { return r->rg ? r->rg->sampleIndex : -1; }

// The index test lets callers ask about a sample beyond the likelihood list, which then counts as
// having no data. An empty likelihood vector is how a no-call sample is told apart.
bool hasData(const CallSite& site, size_t i) {
    return site.genotypeLikelihoods && i < site.genotypeLikelihoods->size() && !(*site.genotypeLikelihoods)[i].gl.empty();
}

// Not homozygous reference: the best genotype has fewer REF copies than the ploidy.
bool notHomRef(const CallSite& site, size_t i) {
    // Entry 0 of a best genotype is its number of REF copies: a diploid 0/1 has {1, 1}, and 1 != 2
    // gives true, while 0/0 has {2, 0} and gives false. Samples without data or without a best
    // genotype give false, so they never add to the variant depth.
    if (!hasData(site, i) || i >= site.bestGenotypes.size() || site.bestGenotypes[i].empty()) return false;
    return site.bestGenotypes[i][0] != (*site.genotypeLikelihoods)[i].ploidy;
}

// A pileup read covers the site when its adapter-free span holds it.
bool coversSite(const Read* r, uint32_t pos) {
    // clipToAdaptor narrows lo and hi in place, so the test must follow it. The span is half-open:
    // a read with end 200 does not cover position 200.
    uint32_t lo = r->start, hi = r->end;
    clipToAdaptor(r, lo, hi);
    return lo <= pos && pos < hi;
}

// Read offset at pos inside the adapter-free aligned blocks; with deletions, a deleted position
// gives the offset of the base before it. -1 when not found.
int readOffsetAt(const Read* read, uint32_t pos, bool withDeletions) {
    CigarBlockIter it;
    // The iterator is asked for the single position only, and deletion blocks are requested only
    // when the caller accepts them. Without them a read deleted at pos yields no block and falls
    // through to -1.
    read->initBlockIter(it, pos, pos + 1, int(withDeletions ? kCigarClassMatch | kCigarClassDel : kCigarClassMatch));
    uint32_t lo = it.winBegin, hi = it.winEnd;
    clipToAdaptor(read, lo, hi);
    if (pos < lo || pos >= hi) return -1;
    // The clipped bounds go back into the iterator before the first nextBlock, so that the blocks
    // it walks respect the adapter boundary as well.
    it.winBegin = lo;
    it.winEnd = hi;
    while (read->nextBlock(it)) {
        if (pos < it.refBegin || pos >= it.refEnd) continue;
        // In a match block the offset advances with the reference: a block with refBegin 100 and
        // readBegin 10 gives 15 for pos 105. A deletion consumes no read bases, so its readBegin
        // is the base after the gap and one less is the base before it. A deletion ahead of the
        // first read base would give -1, which the range check below turns into not found.
        int64_t off = it.cls == kCigarClassDel ? int64_t(it.readBegin) - 1 : int64_t(it.readBegin) + (pos - it.refBegin);
        if (off < 0 || off >= read->length) return -1;
        return int(off);
    }
    return -1;
}

const double* rowOf(const CallSite& site, size_t clip) {
    // The likelihoods form one flat array with a row per clip: REF first, then every alternate,
    // including those of length 0. Leaving dropped alternates out of the stride would shift every
    // row after the first.
    return site.readLikelihoods ? site.readLikelihoods + clip * (site.alts->size() + 1) : nullptr;
}

bool scored(const CallSite& site, size_t clip) {
    const double* row = rowOf(site, clip);
    // A NaN in the REF column marks a clip without a score; such clips count towards neither depth
    // nor MQ0.
    return row && !std::isnan(row[0]);
}

// Text without leading digits, such as the VCF missing value ".", gives 0, so missing depths add
// nothing to the sums.
int parseInt(const std::string& s) { return int(strtol(s.c_str(), nullptr, 10)); }

// ---- AN, AC, AF, MLEAC, MLEAF ----

class AlleleCountAnnotator final : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VariantContext& record, const CallSite& site) const override {
        // Returning here leaves AN unwritten too. Past this point the likelihood list is
        // dereferenced directly, so a site with alternates must have one.
        if (!site.alts || site.alts->empty()) return;
        const std::vector<Allele>& alts = *site.alts;
        const size_t nSamples = site.genotypeLikelihoods->size();
        // Counts chromosomes, not samples: three diploid samples with data give 6, and one
        // alternate copy among them then gives AF 0.167. No-call samples add nothing.
        int an = 0;
        for (size_t i = 0; i < nSamples; ++i)
            if (hasData(site, i)) an += (*site.genotypeLikelihoods)[i].ploidy;
        for (size_t k = 1; k <= alts.size(); ++k) {
            // Length 0 marks a dropped alternate. It is skipped without renumbering, so k still
            // indexes the best genotypes and k - 1 the maximum-likelihood counts, both of which
            // use the original allele numbers.
            if (alts[k - 1].length == 0) continue;
            int ac = 0;
            for (size_t i = 0; i < nSamples; ++i)
                if (hasData(site, i) && k < site.bestGenotypes[i].size()) ac += site.bestGenotypes[i][k];
            setInt(record, site, "AC", ac);
            // No called chromosome: the frequencies have no value (a division by zero).
            if (an > 0) setValue(record, site, "AF", "%.3f", double(ac) / an);
            if (site.alleleCounts && k - 1 < site.alleleCounts->mleCounts.size()) {
                const int mle = site.alleleCounts->mleCounts[k - 1];
                setInt(record, site, "MLEAC", mle);
                if (an > 0) setValue(record, site, "MLEAF", "%.3f", double(mle) / an);
            }
        }
        setInt(record, site, "AN", an);
    }
};

// ---- DP, MQ, RAW_MQ, QD ----

class CoverageAnnotator final : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VariantContext& record, const CallSite& site) const override {
        const std::vector<std::string>& names = site.header->samples;
        const size_t nSamples = std::min(names.size(), site.genotypeLikelihoods->size());
        // One number per sample holds its depth in either of two codings. From AD, it is total -
        // 1, so 5 reads give 4; from counting, it starts at -1 and drops by one per read, so 3
        // reads give -4. In both cases abs(mark + 1) is the depth, 5 and 3 here, and the sign
        // tells which coding is in use.
        std::vector<int> mark(nSamples, -1);
        int64_t qdDepth = 0;
        for (size_t i = 0; i < nSamples; ++i) {
            const auto& ad = record.getFormat(names[i].c_str(), "AD");
            if (ad.empty() || !notHomRef(site, i)) continue;
            int64_t total = 0;
            for (const std::string& v : ad) total += parseInt(v);
            const int64_t ref = parseInt(ad[0]);
            mark[i] = int(total - 1);
            // Only samples with at least two reads that do not support REF give their depth to QD
            // directly. AD 10,1 has total 11 < 12 and is left out; AD 10,2 adds 12.
            if (total >= ref + 2) qdDepth += total;
        }
        auto countRead = [&](const Read* r, int& depth, int64_t& squares, int64_t& mqCount) {
            ++depth;
            // Mapping quality 255 means unavailable in SAM, so such a read counts towards depth
            // but not towards the mean square, which therefore has its own read count.
            if (r->mapq != 255) {
                squares += int64_t(r->mapq) * r->mapq;
                ++mqCount;
            }
            const int s = sampleOfRead(r);
            // Reads are counted for a sample only while its mark is negative, that is, when AD
            // gave no depth. Otherwise the count would corrupt the AD total.
            if (s >= 0 && size_t(s) < nSamples && notHomRef(site, size_t(s)) && mark[s] < 0) --mark[s];
        };
        int depth = 0;
        int64_t squares = 0, mqCount = 0;
        const uint32_t pos = uint32_t(site.pos);
        // Read clips take precedence over the pileup when both are present. The last branch, which
        // works from the record's own fields, runs when there is no pileup without clips and no
        // clips with likelihoods.
        if (site.pileup && !site.readClips) {
            for (const Read* r : *site.pileup) {
                // Stopping at the first read that starts beyond the site relies on the pileup
                // being sorted by start; on unsorted reads it would lose later ones that cover the
                // position.
                if (r->start > pos) break;
                if (coversSite(r, pos)) countRead(r, depth, squares, mqCount);
            }
            if (depth == 0) return;
        } else if (site.readClips && site.readLikelihoods) {
            for (size_t c = 0; c < site.readClips->size(); ++c)
                if (scored(site, c) && (*site.readClips)[c].read) countRead((*site.readClips)[c].read, depth, squares, mqCount);
        } else {
            const auto& mq = record.getInfo("MQ");
            const auto& dp = record.getInfo("DP");
            const auto& raw = record.getInfo("RAW_MQ");
            // The stored sum of squares can become an MQ only if the record has no MQ yet and has
            // both DP and RAW_MQ. Otherwise mqCount is -1, which serves below as the sign to write
            // no MQ.
            if (!mq.empty() || dp.empty() || raw.empty()) {
                mqCount = -1;
                squares = 0;
            } else {
                mqCount = parseInt(dp[0]);
                squares = int64_t(strtod(raw[0].c_str(), nullptr));
            }
            // Erased only after its value has been parsed above, since the reference obtained from
            // getInfo must not be used once the field is gone.
            record.eraseInfo("RAW_MQ");
            for (size_t i = 0; i < nSamples; ++i) {
                const char* name = names[i].c_str();
                if (hasData(site, i)) {
                    if (notHomRef(site, i)) {
                        if (mark[i] < 0) {
                            const auto& fdp = record.getFormat(name, "DP");
                            // Uses the counting form of mark: a sample DP of 12 turns -1 into -13,
                            // which later reads back as depth 12.
                            if (!fdp.empty()) mark[i] -= parseInt(fdp[0]);
                        }
                    } else if (mqCount >= 0) {
                        const auto& minDp = record.getFormat(name, "MIN_DP");
                        // Takes the depth of homozygous-reference samples out of the divisor of
                        // the mean square. With a record DP of 100, a MIN_DP of 30 and a raw sum
                        // of 252000, the divisor is 70 and MQ becomes sqrt(3600) = 60.
                        if (!minDp.empty()) mqCount -= parseInt(minDp[0]);
                    }
                }
                record.eraseFormat(name, "MIN_DP");
            }
        }
        setInt(record, site, "DP", depth);
        // In gVCF mode the plain sum of squares is stored instead of its root mean, because sums
        // from several records can be added up while means cannot without their counts.
        if (site.emitMode == EMIT_GVCF) {
            setValue(record, site, "RAW_MQ", "%.2f", double(squares));
        } else if (mqCount >= 0) {
            setFloat(record, site, "MQ", mqCount == 0 ? 0.0 : std::sqrt(double(squares) / double(mqCount)));
        }
        // Fallback when no sample had two non-REF reads: every marked sample gives its depth,
        // whichever coding it has. Samples never marked are still at -1 and add 0.
        if (qdDepth == 0)
            for (size_t i = 0; i < nSamples; ++i) qdDepth += std::abs(int64_t(mark[i]) + 1);
        if (qdDepth <= 0 || site.variantType == 0) return;
        double lengthFactor = 1;
        if (site.variantType != 1 && site.readClips && site.pileup) {
            const std::vector<Allele>& alts = *site.alts;
            double weighted = 0, copies = 0;
            for (size_t k = 1; k <= alts.size(); ++k) {
                const Allele& a = alts[k - 1];
                if (a.length == 0) continue;
                // Measures how far each allele is from REF: the length difference, or for equal
                // lengths the number of differing bases. The mean over the called copies, divided
                // by 3 and never below 1, scales the depth. A 12-base deletion as the only called
                // alternate gives 12 / 3 = 4, so its QD is a quarter of the unscaled one.
                int d = std::abs(site.ref->length - a.length);
                if (d == 0)
                    for (int j = 0; j < a.length; ++j) d += a.bases[j] != site.ref->bases[j];
                int c = 0;
                for (size_t i = 0; i < nSamples; ++i)
                    if (hasData(site, i) && k < site.bestGenotypes[i].size()) c += site.bestGenotypes[i][k];
                weighted += double(d) * c;
                copies += c;
            }
            if (copies > 0) lengthFactor = std::max(1.0, weighted / copies / 3);
        }
        double qd = site.qual / (double(qdDepth) * lengthFactor);
        // A site quality that is NaN leaves QD out of the record. Values of 35 or more are all
        // written as 30, while 34 stays 34.
        if (std::isnan(qd)) return;
        if (qd >= 35) qd = 30;
        setFloat(record, site, "QD", qd);
    }
};

// ---- CCC, NCC, GQ_MEAN, GQ_STDDEV ----

class GQStatAnnotator final : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VariantContext& record, const CallSite& site) const override {
        int noCalls = 0;
        for (size_t i = 0; i < site.genotypeLikelihoods->size(); ++i)
            if (!hasData(site, i)) ++noCalls;
        setInt(record, site, "NCC", noCalls);
        // The GQ statistics are computed by the caller; NaN means it had none to give, and the key
        // is then left out.
        if (!std::isnan(site.gqMean)) setFloat(record, site, "GQ_MEAN", site.gqMean);
        if (!std::isnan(site.gqStdDev)) setFloat(record, site, "GQ_STDDEV", site.gqStdDev);
    }
};

// ---- InbreedingCoeff, ExcessHet ----

class InbreedingAnnotator final : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VariantContext& record, const CallSite& site) const override {
        const std::vector<Allele>& alts = *site.alts;
        std::vector<int> kept{0};  // REF, then the kept alternates (original allele numbers)
        for (size_t k = 1; k <= alts.size(); ++k)
            if (alts[k - 1].length > 0) kept.push_back(int(k));
        const int nk = int(kept.size());
        // Two tallies run side by side: sums holds fractional genotype probabilities for the
        // coefficient, counts holds whole samples for the exact test.
        double sums[3] = {0, 0, 0};  // hom-ref, het, hom-var
        int counts[3] = {0, 0, 0};
        int n = 0;
        std::vector<double> p;
        for (size_t i = 0; i < site.genotypeLikelihoods->size(); ++i) {
            const GenotypeLikelihoods& g = (*site.genotypeLikelihoods)[i];
            // Both statistics assume diploid genotypes, so samples of other ploidy are left out of
            // n as well as of the tallies.
            if (g.gl.empty() || g.ploidy != 2) continue;
            ++n;
            // Diploid genotypes over the kept alleles, VCF order; (j, k) with j <= k sits at k(k+1)/2 + j.
            p.assign(size_t(nk * (nk + 1) / 2), 0.0);
            for (int b = 0; b < nk; ++b)
                for (int a = 0; a <= b; ++a) {
                    // Reads the likelihood at its original genotype index and stores it at its
                    // index among the kept alleles. With alternates 1 and 3 kept, the pair (1, 3)
                    // is read from 3 * 4 / 2 + 1 = 7 and stored at 2 * 3 / 2 + 1 = 4. An index
                    // past the likelihoods becomes probability zero.
                    const size_t idx = size_t(kept[b]) * (kept[b] + 1) / 2 + kept[a];
                    p[size_t(b) * (b + 1) / 2 + a] = idx < g.gl.size() ? g.gl[idx] : -INFINITY;
                }
            normalizeFromLog10(p, false);
            // The best genotype in kept numbering (from its copy counts).
            int first = -1, second = -1;
            const std::vector<int>& best = i < site.bestGenotypes.size() ? site.bestGenotypes[i] : kept;
            // Expands copy counts into two allele numbers in ascending order: counts {1, 1} give
            // first 0 and second 1. Alleles that were dropped are never visited, so a genotype
            // holding one may leave second, or both, at -1.
            for (int j = 0; j < nk && size_t(kept[j]) < best.size(); ++j)
                for (int c = 0; c < best[kept[j]]; ++c) (first < 0 ? first : second) = j;
            // Two different alternates have no REF copy, so the sample counts as one whole hom-var
            // instead of being split by its probabilities.
            if (first > 0 && second > 0 && first != second) {
                sums[2] += 1;
                counts[2] += 1;
                continue;
            }
            if (nk == 1) {  // every alternate dropped: only 0/0 is left
                sums[0] += 1;
                counts[0] += 1;
                continue;
            }
            // Reduces the genotypes to three classes against one alternate: the one the best
            // genotype carries, or the first kept one for a hom-ref sample. For k = 2 the entries
            // are 0 (0/0), 3 (0/2) and 5 (2/2).
            const int k = first > 0 ? first : (second > 0 ? second : 1);
            const double pr[3] = {p[0], p[size_t(k) * (k + 1) / 2], p[size_t(k) * (k + 1) / 2 + k]};
            for (int c = 0; c < 3; ++c) {
                sums[c] += pr[c];
                // Rounding each probability gives a sample to the class that holds at least half
                // of it. One with 0.4, 0.35 and 0.25 adds to sums but to none of the counts.
                counts[c] += int(std::lround(pr[c]));
            }
        }
        if (n > 9) {
            // f is the REF allele frequency, and the coefficient is 1 minus observed over expected
            // heterozygotes. With ten samples and sums of 4, 2 and 4, f is 0.5, the expected
            // number is 2 * 10 * 0.25 = 5, and the result is 1 - 2 / 5 = 0.6. At least ten diploid
            // samples are needed.
            const double f = (0.5 * sums[1] + sums[0]) / (sums[0] + sums[1] + sums[2]);
            const double coeff = 1 - sums[1] / (2.0 * n * f * (1 - f));
            // Every sample confidently homozygous gives f (1 - f) = 0: no value rather than nan/inf.
            if (std::isfinite(coeff)) setValue(record, site, "InbreedingCoeff", "%.4f", coeff);
        }
        if (n >= 1) {
            const double pv = hardyWeinbergExactTest(counts[0], counts[1], counts[2]);
            // A p-value that underflows to 0 would give an infinite Phred score, so a large finite
            // number is written instead.
            setValue(record, site, "ExcessHet", "%.4f", pv == 0 ? 2147483647.0 : -10 * std::log10(pv));
        }
    }
};

// ---- MQ0 ----

class MQZeroAnnotator final : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VariantContext& record, const CallSite& site) const override {
        const uint32_t pos = uint32_t(site.pos);
        // For types 0 and 1 the pileup is preferred, and if no read covers the site the key is
        // left out. The clip path below writes a 0 in that case.
        if (site.pileup && (site.variantType == 0 || site.variantType == 1)) {
            int reads = 0, zero = 0;
            for (const Read* r : *site.pileup) {
                if (r->start > pos) break;
                if (!coversSite(r, pos)) continue;
                ++reads;
                if (r->mapq == 0) ++zero;
            }
            if (reads > 0) setInt(record, site, "MQ0", zero);
            return;
        }
        int zero = 0;
        if (site.readClips)
            for (size_t c = 0; c < site.readClips->size(); ++c)
                if (scored(site, c) && (*site.readClips)[c].read && (*site.readClips)[c].read->mapq == 0) ++zero;
        setInt(record, site, "MQ0", zero);
    }
};

// ---- BaseQRankSum, ClippingRankSum, MQRankSum, ReadPosRankSum, ReadPosEndDist, NBQ ----

class RankSumAnnotator final : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VariantContext& record, const CallSite& site) const override {
        if (site.variantType == 0) return;
        // [feature][0 REF, 1 ALT]: base quality, mapping quality, read position, clipping.
        std::vector<double> lists[4][2];
        double posSum = 0, nbqSum = 0;
        int64_t posCount = 0, nbqCount = 0;
        const uint32_t pos = uint32_t(site.pos);
        // The offset must be a valid index into the read, as the callers check first.
        // ReadPosEndDist averages both groups, whereas the neighbouring base qualities are summed
        // for ALT reads alone.
        auto addRead = [&](const Read* r, int offset, int group) {
            const uint8_t* q = r->getQual();
            lists[0][group].push_back(q[offset]);
            lists[1][group].push_back(r->mapq);
            // Distance to the nearer end of the read: in a read of length 100, offset 20 gives 20
            // and offset 80 gives 19.
            const int rp = offset < r->length / 2 ? offset : r->length - offset - 1;
            lists[2][group].push_back(rp);
            posSum += rp;
            ++posCount;
            if (group == 1) {
                for (int j = std::max(offset - 5, 0); j <= std::min(offset + 5, r->length - 1); ++j) nbqSum += q[j];
                // Must use the same clamped window as the loop above, or the mean is wrong near
                // the ends. Offset 2 in a long read covers bases 0 to 7, which is 8 bases and not
                // 11.
                nbqCount += std::min(offset + 5, r->length - 1) - std::max(offset - 5, 0) + 1;
            }
        };
        if (site.readClips) {
            const std::vector<ReadClip>& clips = *site.readClips;
            for (size_t c = 0; c < clips.size(); ++c) {
                const Read* r = clips[c].read;
                const double* row = rowOf(site, c);
                if (!r || !row || r->mapq < 1 || r->mapq > 254) continue;
                double margin = 0;
                const int best = bestAllele(row, *site.alts, false, margin);
                // Drops reads that do not clearly prefer one allele. Written as a negated
                // comparison, so a NaN margin is dropped too.
                if (best < 0 || !(margin > 0.2)) continue;
                const int group = best == 0 ? 0 : 1;
                const int offset = readOffsetAt(r, pos, true);
                if (offset >= 0) addRead(r, offset, group);
                // The number of bases outside the clip's kept span: a read of length 100 with span
                // [5, 95) gives 10. It is recorded even when the read has no base at the site,
                // because it does not depend on the offset.
                if (!site.pileup) lists[3][group].push_back(r->length - (clips[c].end - clips[c].begin));
            }
        } else if (site.pileup) {
            const char refBase = site.ref->bases[0];
            for (const Read* r : *site.pileup) {
                if (r->start > pos) break;
                if (r->mapq < 1 || r->mapq > 254) continue;
                const int offset = readOffsetAt(r, pos, false);
                if (offset < 0 || r->getQual()[offset] < 6) continue;
                // Without likelihoods the single base decides the group, and every base other than
                // the first REF base counts as ALT.
                addRead(r, offset, r->getSeq()[offset] == refBase ? 0 : 1);
            }
        } else {
            return;
        }
        // The order must match the first index of lists, since the loop below pairs them by
        // position.
        static const char* const kKeys[4] = {"BaseQRankSum", "MQRankSum", "ReadPosRankSum", "ClippingRankSum"};
        for (int f = 0; f < 4; ++f) {
            const double z = rankSumTest(lists[f][1], lists[f][0]);
            if (!std::isnan(z)) setValue(record, site, kKeys[f], "%.3f", z);
        }
        if (posCount > 0) setValue(record, site, "ReadPosEndDist", "%.3f", posSum / double(posCount));
        if (nbqCount > 0) setValue(record, site, "NBQ", "%.3f", nbqSum / double(nbqCount));
    }
};

// ---- FS, SOR ----

class StrandBiasAnnotator final : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VariantContext& record, const CallSite& site) const override {
        const std::vector<Allele>& alts = *site.alts;
        const std::vector<std::string>& names = site.header->samples;
        const size_t nSamples = std::min(names.size(), site.genotypeLikelihoods->size());
        // Each table holds REF forward, REF reverse, ALT forward, ALT reverse. The first sums
        // every sample with reads and feeds SOR; the second takes only samples with at least three
        // reads and feeds FS; the third does the same for high-quality reads and is filled from
        // the pileup only.
        int all[4] = {0, 0, 0, 0}, a[4] = {0, 0, 0, 0}, b[4] = {0, 0, 0, 0};
        auto add = [](int* to, const int* from) {
            for (int j = 0; j < 4; ++j) to[j] += from[j];
        };
        auto total = [](const int* t) { return t[0] + t[1] + t[2] + t[3]; };
        auto join = [&](const int* t) {
            if (total(t) > 0) add(all, t);
            if (total(t) > 2) add(a, t);
        };
        std::vector<std::array<int, 4>> tables(nSamples, {0, 0, 0, 0}), high(nSamples, {0, 0, 0, 0});
        double p;
        const uint32_t pos = uint32_t(site.pos);
        if (site.variantType == 1 && site.pileup) {
            uint8_t cls[256];
            memset(cls, 255, sizeof cls);
            for (const Allele& alt : alts)
                if (alt.length > 0) cls[uint8_t(alt.bases[0])] = 1;
            // Set after the alternates, so the REF base stays class 0 even if an alternate starts
            // with it. Bases still at 255 match no allele and are skipped.
            cls[uint8_t(site.ref->bases[0])] = 0;
            for (const Read* r : *site.pileup) {
                if (r->start > pos) break;
                const int s = sampleOfRead(r);
                if (s < 0 || size_t(s) >= nSamples || r->mapq < 1 || r->mapq > 254) continue;
                const int offset = readOffsetAt(r, pos, false);
                if (offset < 0) continue;
                const int q = r->getQual()[offset];
                const uint8_t c = cls[uint8_t(r->getSeq()[offset])];
                if (q <= 5 || c == 255) continue;
                const int cell = 2 * c + (r->isReverse() ? 1 : 0);
                ++tables[s][cell];
                // Both the base quality and the mapping quality must exceed 16, since the smaller
                // of them is tested.
                if (std::min<int>(q, r->mapq) > 16) ++high[s][cell];
            }
            for (size_t s = 0; s < nSamples; ++s) {
                join(tables[s].data());
                if (total(high[s].data()) > 2) add(b, high[s].data());
            }
            // The larger p-value wins, so bias must show both in all reads and in the high-quality
            // ones. With p-values of 0.001 and 0.2, FS is 6.990 rather than 30.
            p = std::max(fisherExactTest(b), fisherExactTest(a));
        } else if (site.readClips) {
            const std::vector<ReadClip>& clips = *site.readClips;
            for (size_t c = 0; c < clips.size(); ++c) {
                const Read* r = clips[c].read;
                const double* row = rowOf(site, c);
                if (!r || !row) continue;
                const int s = sampleOfRead(r);
                if (s < 0 || size_t(s) >= nSamples) continue;
                double margin = 0;
                const int best = bestAllele(row, alts, false, margin);
                if (best < 0 || !(margin > 0.2)) continue;
                // Alleles of length 0 still have a likelihood column and can win it; their reads
                // belong to neither row of the table.
                if (best > 0 && alts[best - 1].length == 0) continue;
                ++tables[s][2 * (best > 0) + (r->isReverse() ? 1 : 0)];

            }
            for (size_t s = 0; s < nSamples; ++s) join(tables[s].data());
            p = fisherExactTest(a);
        } else {
            bool any = false;
            for (size_t s = 0; s < nSamples; ++s) {
                const char* name = names[s].c_str();
                const auto& sb = record.getFormat(name, "SB");
                if (hasData(site, s) && !sb.empty()) {
                    any = true;
                    std::string text;
                    // Rejoining the values with commas lets one parser handle a field stored as
                    // four entries or as a single comma-separated string. "12,8" yields 12, 8, 0,
                    // 0.
                    for (const std::string& v : sb) text += (text.empty() ? "" : ",") + v;
                    int t[4] = {0, 0, 0, 0};
                    const char* c = text.c_str();
                    for (int j = 0; j < 4; ++j) {  // up to four values, missing ones 0
                        char* e = nullptr;
                        const long v = strtol(c, &e, 10);
                        if (e == c) break;
                        t[j] = int(v);
                        if (*e != ',') break;
                        c = e + 1;
                    }
                    join(t);
                }
                // Erased for every sample, including those without data, and before the early
                // return below, so SB never remains on the record after this path.
                record.eraseFormat(name, "SB");
            }
            if (!any) return;
            p = fisherExactTest(a);
        }
        double fs = -10 * std::log10(p);
        if (!(fs > 0)) fs = 0;  // p = 1 would print as -0.000
        setValue(record, site, "FS", "%.3f", fs);
        setValue(record, site, "SOR", "%.3f", strandOddsRatio(all));
    }
};

// ---- keys that the somatic short-variant caller writes itself ----

// Its four annotators only declare their keys, so that the header carries their definitions.
class KeyOnlyAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VariantContext&, const CallSite&) const override {}
};
// Each key-only annotator needs a class of its own, because annotator<A> keeps one instance per
// class; two rows sharing a class would get the same object and the second row's keys would never
// be registered.
class OxoGReadCountsAnnotator final : public KeyOnlyAnnotator {
    using KeyOnlyAnnotator::KeyOnlyAnnotator;
};
class BaseQualSumPerAlleleAnnotator final : public KeyOnlyAnnotator {
    using KeyOnlyAnnotator::KeyOnlyAnnotator;
};
class DepthPerAlleleAnnotator final : public KeyOnlyAnnotator {
    using KeyOnlyAnnotator::KeyOnlyAnnotator;
};
class TandemRepeatAnnotator final : public KeyOnlyAnnotator {
    using KeyOnlyAnnotator::KeyOnlyAnnotator;
};

// ---- the annotator table ----

// The one process-wide annotator of class A, over its keys.
template <class A>
Annotator* annotator(const AnnotationKeyDesc* keys) {
    // The keys matter only on the first call for a class. Later calls return the same object and
    // ignore their argument.
    static A one(keys);
    return &one;
}

// The rank-sum row uses all six. A row with a seventh key would still compile but fill the
// terminating entry, and the loops over keys would run past the array, so raise this first.
constexpr int kMaxKeysPerAnnotator = 6;

struct AnnotatorRow {
    Annotator* (*make)(const AnnotationKeyDesc* keys);
    AnnotationKeyDesc keys[kMaxKeysPerAnnotator + 1];  // ended by an entry without ID
};

// Who writes a key by default: G Genotyper, H Haplotyper, V Haplotyper --emit_mode gvcf,
// J GVCFtyper, T TNhaplotyper (and TNhaplotyperNovo). A command line's --annotation list
// changes the set from there.
constexpr uint32_t G = kAnnotateGenotyper, H = kAnnotateHaplotyper, V = kAnnotateHaplotyperGvcf,
                   J = kAnnotateGVCFtyper, T = kAnnotateTNhaplotyper;

// Every annotator, in the order the annotators run on a record, with its keys: each key's header
// definition and the callers that write it by default. Registration and the default sets both
// read this table; to add an annotation, add its key here (and its value to its annotator above).
const AnnotatorRow kAnnotatorTable[] = {
    {annotator<AlleleCountAnnotator>,
     {
         {0, "AN", "1", "Integer", "\"Total number of alleles in called genotypes\"", G | H | J},
         {0, "AC", "A", "Integer", "\"Allele count in genotypes, for each ALT allele, in the same order as listed\"",
          G | H | J},
         {0, "AF", "A", "Float", "\"Allele frequency, for each ALT allele, in the same order as listed\"", G | H | J},
         {0, "MLEAC", "A", "Integer",
          "\"Maximum likelihood expectation (MLE) for the allele counts, for each ALT allele, in the same order as "
          "listed\"",
          G | H | V | J},
         {0, "MLEAF", "A", "Float",
          "\"Maximum likelihood expectation (MLE) for the allele frequency, for each ALT allele, in the same order as "
          "listed\"",
          G | H | V | J},
     }},
    {annotator<CoverageAnnotator>,
     {
         {0, "DP", "1", "Integer", "\"Combined depth across samples\"", G | H | V},
         {0, "MQ", "1", "Float", "\"RMS mapping quality\"", G | H | J},
         {0, "RAW_MQ", "1", "Float", "\"Raw data for RMS mapping quality\"", V},
         {0, "QD", "1", "Float", "\"Variant Confidence/Quality by Depth\"", G | H | J},
     }},
    {annotator<GQStatAnnotator>,
     {
         {0, "CCC", "1", "Integer", "\"Number of called chromosomes\"", 0},
         {0, "NCC", "1", "Integer", "\"Number of no-called samples\"", 0},
         {0, "GQ_MEAN", "1", "Float", "\"Mean of all GQ values\"", 0},
         {0, "GQ_STDDEV", "1", "Float", "\"Standard deviation of all GQ values\"", 0},
     }},
    {annotator<InbreedingAnnotator>,
     {
         {0, "InbreedingCoeff", "1", "Float",
          "\"Inbreeding coefficient as estimated from the genotype likelihoods per-sample when compared against the "
          "Hardy-Weinberg expectation\"",
          G | H | V | J},
         {0, "ExcessHet", "1", "Float", "\"Phred-scaled p-value for exact test of excess heterozygosity\"",
          G | H | V | J},
     }},
    {annotator<MQZeroAnnotator>,
     {
         {0, "MQ0", "1", "Integer", "\"Number of MAPQ == 0 reads\"", G},
     }},
    {annotator<RankSumAnnotator>,
     {
         {0, "BaseQRankSum", "1", "Float", "\"Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities\"",
          G | H | V},
         {0, "ClippingRankSum", "1", "Float",
          "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref number of hard clipped bases\"", G | H | V},
         {0, "MQRankSum", "1", "Float",
          "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\"", G | H | V},
         {0, "ReadPosRankSum", "1", "Float",
          "\"Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias\"", G | H | V},
         {0, "ReadPosEndDist", "1", "Float", "\"Mean distance from either end of read\"", 0},
         {0, "NBQ", "1", "Float", "\"Mean Neighboring Base Quality, includes 5bp on both sides\"", 0},
     }},
    {annotator<StrandBiasAnnotator>,
     {
         {0, "FS", "1", "Float", "\"Phred-scaled p-value using Fisher's exact test to detect strand bias\"", G | H | J},
         {0, "SOR", "1", "Float", "\"Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\"",
          G | H | J},
     }},
    {annotator<OxoGReadCountsAnnotator>,
     {
         {1, "ALT_F1R2", "1", "Integer",
          "\"Count of reads in F1R2 pair orientation supporting the alternate allele\"", T},
         {1, "ALT_F2R1", "1", "Integer",
          "\"Count of reads in F2R1 pair orientation supporting the alternate allele\"", T},
         {1, "FOXOG", "1", "Float", "\"Fraction of alt reads indicating OxoG error\"", T},
         {1, "REF_F1R2", "1", "Integer",
          "\"Count of reads in F1R2 pair orientation supporting the reference allele\"", T},
         {1, "REF_F2R1", "1", "Integer",
          "\"Count of reads in F2R1 pair orientation supporting the reference allele\"", T},
     }},
    // QSS carries a sum for the reference allele and one for the alternate: Number R.
    {annotator<BaseQualSumPerAlleleAnnotator>,
     {
         {1, "QSS", "R", "Integer", "\"Sum of base quality scores for each allele\"", T},
     }},
    {annotator<DepthPerAlleleAnnotator>, {}},
    {annotator<TandemRepeatAnnotator>,
     {
         {0, "RPA", ".", "Integer",
          "\"Number of times tandem repeat unit is repeated, for each allele (including reference)\"", T},
         {0, "RU", "1", "String", "\"Tandem repeat unit (bases)\"", T},
         {0, "STR", "0", "Flag", "\"Variant is a short tandem repeat\"", T},
     }},
};

// Made before main, in table order, after the registry (built on first use).
[[maybe_unused]] const bool kAnnotatorsMade = [] {
    // Annotators receive a pointer into the table itself, which lives as long as the process. The
    // table is defined above this initialiser, so it is ready when the loop runs.
    for (const AnnotatorRow& row : kAnnotatorTable) row.make(row.keys);
    return true;
}();

}  // namespace

// Reads the table directly and not the registry. A key whose mask is 0, such as NCC or NBQ, is in
// no caller's default set and has to be asked for by name.
std::set<std::string> defaultAnnotations(AnnotationCaller caller) {
    std::set<std::string> names;
    for (const AnnotatorRow& row : kAnnotatorTable)
        for (const AnnotationKeyDesc* k = row.keys; k->ID; ++k)
            if (k->defaults & caller) names.insert(k->ID);
    return names;
}

}  // namespace korva::vcall
