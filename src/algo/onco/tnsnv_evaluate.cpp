// TNsnv locus evaluation: overlapping mates in the pileups, and per alternative base the fractions, LODs, normal genotype, strand and read-position statistics and rejection reasons that choose the call of a site.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "algo/onco/tnsnv.h"
#include "algo/onco/tnsnv_window.h"
#include "readdata/read.h"

namespace korva::onco {

using tnsnv::genotypeIndex;
using tnsnv::has, tnsnv::M_FINAL, tnsnv::M_QUAL_FILTERED, tnsnv::M_T2, tnsnv::M_T2_FWD, tnsnv::M_T2_REV, tnsnv::P_BASE,
    tnsnv::P_FWD, tnsnv::P_KEPT, tnsnv::P_NEAR_DEL, tnsnv::P_NEAR_INS, tnsnv::P_REV;

namespace {

constexpr size_t kStrandPowersKept = 1 << 16;  // remembered strand powers before starting afresh

// Resolves overlapping mates: every element gets P_KEPT, then only one element per read name
// keeps it (the better base of two that agree, none of two that disagree unless preferring the
// non-reference one).
void resolveOverlappingMates(std::vector<TNsnv::Engine::PileupElement>& pile, int refIdx, bool preferNonRef,
                             tnsnv::ReadNameIndex& seen) {
    seen.reset(pile.size());
    for (size_t i = 0; i < pile.size(); ++i) {
        auto& el = pile[i];
        el.flags |= P_KEPT;
        int32_t& holder = seen.at(el.read->name);  // the element of this name keeping P_KEPT, -1 for none
        if (holder < 0) {
            holder = int32_t(i);
            continue;
        }
        auto& old = pile[size_t(holder)];
        const int b1 = (old.flags & P_BASE) ? old.base : -1;
        const int b2 = (el.flags & P_BASE) ? el.base : -1;
        if (b1 == b2) {
            if (el.qual > old.qual) {
                old.flags &= ~P_KEPT;
                holder = int32_t(i);
            } else {
                el.flags &= ~P_KEPT;
            }
        } else if (!preferNonRef) {
            old.flags &= ~P_KEPT;
            el.flags &= ~P_KEPT;
            holder = -1;
        } else if (b2 == refIdx) {
            el.flags &= ~P_KEPT;
        } else {
            old.flags &= ~P_KEPT;
            holder = int32_t(i);
        }
    }
}

// The elements carrying mask as "name base quality strand" lines sorted as text, then the count.
void dumpPileup(FILE* out, const std::vector<TNsnv::Engine::PileupElement>& pile, uint32_t mask) {
    std::vector<std::string> lines;
    char buf[512];
    for (const auto& el : pile) {
        if (!has(el.flags, mask)) continue;
        const char letter = (el.flags & P_BASE) ? tnsnv::baseLetters[el.base] : '*';
        snprintf(buf, sizeof buf, "%s %c %d %c\n", el.read->name, letter, int(el.qual), (el.flags & P_REV) ? 'N' : 'P');
        lines.emplace_back(buf);
    }
    std::sort(lines.begin(), lines.end());
    for (const auto& l : lines) fputs(l.c_str(), out);
    fprintf(out, "Total cnt = %d\n", int(lines.size()));
}

// Adds one observation to ten genotype log-likelihoods; with trace on, prints them afterwards.
void observe(const tnsnv::DiploidLikelihoodModel& model, int r, int b, const TNsnv::Engine::PileupElement& el,
             double* gl, int& count, bool trace) {
    model.addObservation(r, b, el.qual, gl);
    ++count;
    if (!trace) return;
    fprintf(stderr, "likelihood after update with base %c qual %d mapqual %d cnt %d\n", tnsnv::baseLetters[b],
            int(el.qual), int(el.read->mapq), count);
    for (int g = 0; g < tnsnv::kGenotypes; ++g) fprintf(stderr, g ? " %.6f" : "%.6f", gl[g]);
    fputc('\n', stderr);
}

}  // namespace

// Worked example, offsets {40, 3, 12, 10}: sorted {3, 10, 12, 40}, median (10 + 12) / 2 = 11; the absolute
// differences {8, 1, 1, 29} sorted {1, 1, 8, 29}, MAD (1 + 8) / 2 = 4.5.
std::pair<double, double> medianAndMad(std::vector<int>& values) {
    if (values.empty()) return {-1.0, -1.0};
    std::sort(values.begin(), values.end());
    auto median = [](const std::vector<double>& v) {
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
    };
    std::vector<double> d(values.begin(), values.end());
    const double m = median(d);
    for (double& x : d) x = std::fabs(x - m);
    std::sort(d.begin(), d.end());
    return {m, median(d)};
}

// Strand power at depth n and fraction x; depths and fractions recur from site to site, and each
// value is a sum of binomial terms, so the values are remembered.
double TNsnv::Engine::Window::strandPower(int n, double x) {
    auto& powers = memo_->strandPowers;
    auto [it, added] = powers.try_emplace({n, x}, 0.0);
    if (added) {
        if (powers.size() > kStrandPowersKept) {
            powers.clear();
            it = powers.try_emplace({n, x}, 0.0).first;
        }
        it->second = a_->models_->strandPower.power(n, x);
    }
    return it->second;
}

// One candidate site under evaluation: its pileups and reference base, the locus record its statistics go to and
// the element counts that every alternative base reads. Its public methods are the steps of evaluateLocus, in
// order; evaluateAlternative runs the steps of one alternative base.
class TNsnv::Engine::Window::Site {
public:
    Site(Window& w, uint32_t position, std::vector<PileupElement>& tumor, std::vector<PileupElement>& normal);
    Site(const Site&) = delete;
    Site& operator=(const Site&) = delete;

    // Keeps one element per read name in each pileup (P_KEPT).
    void resolveMates();
    // Tumour reads with an insertion or a deletion near the site.
    void countGapReads();
    // Total and MAPQ-0 reads, normal counts and quality sums, tumour support per base, and the depths and
    // Q20 counts of the locus record, from the pileups.
    void countReads();
    // Sorts the tumour pileup by quality, base and MAPQ, and counts its final elements.
    void sortTumorPileup();
    // Every statistic of alternative k, or a status that drops it.
    void evaluateAlternative(int k);
    // With out_all_allele: a call_stats line per surviving alternative.
    void writeAllAlleles();
    // The alternative to report (the highest tumour LOD), marking a triallelic site; -1 when none survives.
    int chooseAlternative();
    // Writes the chosen alternative's call unless out_only_pass drops it.
    void writeCall(int chosen);

private:
    // Per-base counts of the tumour t2 pileup: all t2 elements (count, quality sum) and each strand's.
    struct T2Counts {
        int64_t count[4] = {}, qualSum[4] = {}, forward[4] = {}, reverse[4] = {};
    };
    // Read offsets of the alternative's t2 elements from the read start and from the read end.
    struct ReadOffsets {
        std::vector<int> forward, reverse;
    };

    void alleleFraction(AltCandidate& A, int k) const;
    double pileupLod(uint32_t mask, int k, double f) const;
    double contaminantLod(int k, double fraction) const;
    void normalFraction(AltCandidate& A, int k) const;
    void normalGenotype(AltCandidate& A, int k) const;
    T2Counts t2Pileup(AltCandidate& A, int k) const;
    void t2Fractions(AltCandidate& A, int k, const T2Counts& t2) const;
    void strandLods(AltCandidate& A, int k) const;
    void strandArtifactPowers(AltCandidate& A) const;
    ReadOffsets readOffsets(AltCandidate& A, int k) const;
    void rejectionReasons(AltCandidate& A, const ReadOffsets& offsets) const;
    bool computePowers();

    Window& w_;
    const Params& p_;
    const tnsnv::Models& m_;
    const uint32_t position_;
    const int at_;       // the position as the traces print it
    const int r_;        // reference base index
    const int level_;    // dbgloc level of the position, 0 without tracing
    const int homR_;     // genotype index of the reference homozygote
    std::vector<PileupElement>& tp_;  // tumour pileup
    std::vector<PileupElement>& np_;  // normal pileup
    LocusRecord L_;
    PositionRecord& lp_ = L_.pos;
    int64_t normalCount_[4] = {}, normalSum_[4] = {};  // quality-filtered normal elements per base
    int64_t support_[4] = {};  // tumour elements per base with MAPQ above 0 and quality above altPresenceMinQual
    int64_t G_ = 0;            // tumour elements with the final mask
};

void TNsnv::Engine::Window::evaluateLocus() {
    for (size_t c = 0; c < cand2_.size(); ++c) {
        Site site(*this, cand2_[c], tumorPile_[c], normalPile_[c]);
        site.resolveMates();
        site.countGapReads();
        site.countReads();
        site.sortTumorPileup();
        for (int k = 0; k < 4; ++k) site.evaluateAlternative(k);
        if (a_->p_.outAllAllele) {
            site.writeAllAlleles();
            continue;
        }
        const int chosen = site.chooseAlternative();
        if (chosen >= 0) site.writeCall(chosen);
    }
}

// The locus record starts as a copy of the position record; each alternative takes the position's status,
// fraction and initial LOD for its base.
TNsnv::Engine::Window::Site::Site(Window& w, uint32_t position, std::vector<PileupElement>& tumor,
                                  std::vector<PileupElement>& normal)
    : w_(w),
      p_(w.a_->p_),
      m_(*w.a_->models_),
      position_(position),
      at_(int(position)),
      r_(onco::baseIndex[uint8_t(w.pos_[position - w.ws_].refLetter)]),
      level_(w.pos_[position - w.ws_].debugLevel),
      homR_(genotypeIndex[r_][r_]),
      tp_(tumor),
      np_(normal) {
    const PositionRecord& pr = w.pos_[position - w.ws_];
    L_.pos = pr;
    for (int k = 0; k < 4; ++k) {
        L_.alt[k].status = pr.status[k];
        L_.alt[k].tumorFraction = pr.fraction[k];
        L_.alt[k].tumorLod = pr.initLod[k];
        L_.alt[k].altLetter = tnsnv::baseLetters[k];
    }
}

void TNsnv::Engine::Window::Site::resolveMates() {
    if (level_ & 1) {
        fprintf(stderr, "c org tumor pileup at %d\n", at_);
        dumpPileup(stderr, tp_, 0);
    }
    resolveOverlappingMates(tp_, r_, p_.detectPon, w_.names_);
    resolveOverlappingMates(np_, r_, true, w_.names_);
    if (level_ & 1) {
        const struct {
            const char* title;
            const std::vector<PileupElement>* pile;
            uint32_t mask;
        } dumps[] = {{"c noOverlapPileup tumor pileup at %d\n", &tp_, P_KEPT},
                     {"c qualityScoreFilteredPileup tumor pileup at %d\n", &tp_, M_QUAL_FILTERED},
                     {"c qualityScoreFilteredPileup normal pileup at %d\n", &np_, M_QUAL_FILTERED},
                     {"c final tumor pileup at %d\n", &tp_, M_FINAL},
                     {"c final normal pileup at %d\n", &np_, M_FINAL},
                     {"c finalPileupPositiveStrand tumor pileup at %d\n", &tp_, M_FINAL | P_FWD},
                     {"c finalPileupNegativeStrand tumor pileup at %d\n", &tp_, M_FINAL | P_REV},
                     {"c finalPileupPositiveStrand normal pileup at %d\n", &np_, M_FINAL | P_FWD},
                     {"c finalPileupNegativeStrand normal pileup at %d\n", &np_, M_FINAL | P_REV}};
        for (const auto& d : dumps) {
            fprintf(stderr, d.title, at_);
            dumpPileup(stderr, *d.pile, d.mask);
        }
    }
}

// Insertion reads carry P_NEAR_INS; deletion reads are deletion elements or carry P_NEAR_DEL. Both count kept
// elements only, and give the nearby_gap_events reason.
void TNsnv::Engine::Window::Site::countGapReads() {
    lp_.insReads = lp_.delReads = 0;
    for (const auto& el : tp_) {
        if (!(el.flags & P_KEPT)) continue;
        if (el.flags & P_NEAR_INS) ++lp_.insReads;
        if (!(el.flags & P_BASE) || (el.flags & P_NEAR_DEL)) ++lp_.delReads;
    }
    if (level_ & 1) {
        fprintf(stderr, "c tumor ins reads at %d\n", at_);
        for (const auto& el : tp_)
            if ((el.flags & P_KEPT) && (el.flags & P_NEAR_INS)) fprintf(stderr, "%s\n", el.read->name);
        fprintf(stderr, "c tumor del reads at %d\n", at_);
        for (const auto& el : tp_)
            if ((el.flags & P_KEPT) && (!(el.flags & P_BASE) || (el.flags & P_NEAR_DEL)))
                fprintf(stderr, "%s\n", el.read->name);
    }
}

// Quality-filtered elements are counted as reads; the depths and Q20 counts take the final ones (MAPQ above 0
// as well), replacing stage one's counts.
void TNsnv::Engine::Window::Site::countReads() {
    lp_.tumorDepth = lp_.normalDepth = lp_.tumorQ20 = lp_.normalQ20 = 0;
    for (const auto& el : np_) {
        if (!has(el.flags, M_QUAL_FILTERED)) continue;
        ++L_.totalReads;
        const bool mq0 = el.read->mapq == 0;
        if (mq0) ++L_.mapq0Reads;
        if (!mq0 || p_.countNormalMapq0Bases) {
            ++normalCount_[el.base];
            normalSum_[el.base] += el.qual;
        }
        if (has(el.flags, M_FINAL)) {
            ++lp_.normalDepth;
            if (el.qual > 19) ++lp_.normalQ20;
        }
    }
    for (const auto& el : tp_) {
        if (!has(el.flags, M_QUAL_FILTERED)) continue;
        ++L_.totalReads;
        if (el.read->mapq == 0) ++L_.mapq0Reads;
        else if (el.qual > p_.altPresenceMinQual) ++support_[el.base];
        if (has(el.flags, M_FINAL)) {
            ++lp_.tumorDepth;
            if (el.qual > 19) ++lp_.tumorQ20;
        }
    }
}

// The contamination step keeps the first alternative elements of this order: the best qualities.
void TNsnv::Engine::Window::Site::sortTumorPileup() {
    std::stable_sort(tp_.begin(), tp_.end(), [](const PileupElement& x, const PileupElement& y) {
        if (x.qual != y.qual) return x.qual > y.qual;
        if (x.base != y.base) return x.base < y.base;
        return x.read->mapq > y.read->mapq;
    });
    for (const auto& el : tp_)
        if (has(el.flags, M_FINAL)) ++G_;
}

// Status bits: 2 no reads or a fraction below min_tumor_allele_frac, 4 a LOD below min_init_tumor_lod, 16 no
// tumour support above altPresenceMinQual, 8 an empty t2 pileup; any of them ends the alternative.
void TNsnv::Engine::Window::Site::evaluateAlternative(int k) {
    AltCandidate& A = L_.alt[k];
    A.status &= ~(2 | 4);
    if (A.status != 0) return;
    alleleFraction(A, k);
    A.tumorLod = pileupLod(M_FINAL, k, A.tumorFraction);
    if (level_ & 1)
        fprintf(stderr, "ref %c alt %c tumorFrac %.6f tumorLOD %.6f\n", lp_.refLetter, tnsnv::baseLetters[k],
                A.tumorFraction, A.tumorLod);
    if (A.tumorLod < p_.minInitTumorLod) A.status |= 4;
    if (support_[k] == 0 && !p_.outAllLocus) A.status |= 16;
    if (A.status != 0) return;
    A.contaminantLod = contaminantLod(k, A.tumorFraction);
    normalFraction(A, k);
    normalGenotype(A, k);
    const T2Counts t2 = t2Pileup(A, k);
    if (A.t2Depth == 0 && !p_.outAllLocus) A.status |= 8;
    if (A.status != 0) return;
    t2Fractions(A, k, t2);
    strandLods(A, k);
    strandArtifactPowers(A);
    const ReadOffsets offsets = readOffsets(A, k);
    rejectionReasons(A, offsets);
}

// The fraction of k among the final elements showing k or the reference base.
void TNsnv::Engine::Window::Site::alleleFraction(AltCandidate& A, int k) const {
    int64_t nk = 0, nr = 0;
    for (const auto& el : tp_) {
        if (!has(el.flags, M_FINAL)) continue;
        if (el.base == k) ++nk;
        else if (el.base == r_) ++nr;
    }
    if (nk + nr == 0) {
        A.status |= 2;
    } else {
        A.tumorFraction = double(nk) / double(nk + nr);
        if (A.tumorFraction < p_.minTumorAlleleFrac) A.status |= 2;
    }
    if (level_ & 1)
        fprintf(stderr, "c ref %c alt %c tumorFrac %.6f\n", lp_.refLetter, tnsnv::baseLetters[k], A.tumorFraction);
}

// LOD of fraction f of k against the reference alone, over the tumour elements carrying mask: each element
// showing k or the reference adds log10 P(base | f) - log10 P(base | reference only).
// Worked example, Q30 bases (e = 0.001) at f = 0.1: a k adds log10(0.1 * 0.999 + 0.9 * 0.001/3) - log10(0.001/3)
// = 2.478, a reference base log10(0.1 * 0.001/3 + 0.9 * 0.999) - log10(0.999) = -0.0457. 3 k among 30 give
// 3 * 2.478 - 27 * 0.0457 = 6.20, just short of min_tumor_lod 6.3; 6 among 60 give 12.40.
double TNsnv::Engine::Window::Site::pileupLod(uint32_t mask, int k, double f) const {
    tnsnv::LodTermCache::Terms& terms = w_.memo_->lodTerms.forFraction(f);
    double sum = 0;
    for (const auto& el : tp_)
        if (has(el.flags, mask) && (el.base == r_ || el.base == k))
            sum += w_.memo_->lodTerms.term(terms, el.base == r_ ? 0 : 1, el.qual);
    return sum;
}

// Contamination: the likelihood when only a contaminant's share of the alternative reads is real. The model's
// heterozygote shows k at x = somaticFraction (the site's own fraction when that is lower); of the final
// elements, the first readsToKeep showing k count as k and the rest as the reference.
// Worked example, 60 final Q30 elements, 6 of them C at reference A, somaticFraction 0.02: readsToKeep =
// int(60 * 0.02) = 1. The kept C adds log10(0.98 * 0.001/3 + 0.02 * 0.999) - log10(0.001/3) = 1.785 to the
// heterozygote against the reference homozygote, each of the other 59 elements, seen as A, -0.0088: the
// contaminant LOD is 1.27, and an fstar LOD of 12.40 is more than 1.27 + min_tumor_lod, so the site is not
// possible_contamination.
double TNsnv::Engine::Window::Site::contaminantLod(int k, double fraction) const {
    double gl[tnsnv::kGenotypes] = {};
    std::unique_ptr<tnsnv::VarAlleleDiploidModel> fresh;
    const tnsnv::DiploidLikelihoodModel* model = &m_.contaminationCache;
    if (!(fraction >= p_.somaticFraction)) {
        fresh = std::make_unique<tnsnv::VarAlleleDiploidModel>(fraction, 0.0);
        model = fresh.get();
    }
    const int64_t readsToKeep = int64_t(double(G_) * p_.somaticFraction);
    if (level_ & 2)
        fprintf(stderr, "c calc contaminant likelihood at locus %d alt %c readsToKeep %d\n", at_,
                tnsnv::baseLetters[k], int(readsToKeep));
    int64_t kept = 0;
    int count = 0;
    for (const auto& el : tp_) {
        if (!has(el.flags, M_FINAL)) continue;
        int b = el.base;
        if (b == k) b = kept++ < readsToKeep ? k : r_;
        observe(*model, r_, b, el, gl, count, level_ & 2);
    }
    return gl[genotypeIndex[r_][k]] - gl[homR_];
}

// The normal's counts of k and the reference, and its fraction of k, at least min_normal_allele_frac.
void TNsnv::Engine::Window::Site::normalFraction(AltCandidate& A, int k) const {
    A.normalAlt = normalCount_[k];
    A.normalRef = normalCount_[r_];
    A.normalAltSum = normalSum_[k];
    A.normalRefSum = normalSum_[r_];
    A.normalFraction = std::max<double>(
        p_.minNormalAlleleFrac, A.normalAlt == 0 ? 0.0 : double(A.normalAlt) / double(A.normalAlt + A.normalRef));
}

// The normal's diploid genotype likelihoods over its quality-filtered elements: the best genotype, and the
// normal LOD of the reference homozygote against the genotypes carrying k. Of genotypes within 1e-8 of the
// best so far, the last in index order wins.
// Worked example, gl = {-0.3, -0.3, -5, ...} (AA, AC, CC, ...): at g = 0 the best is -0.3 and the index 0; at
// g = 1 gl[1] >= -0.3 - 1e-8, so the index becomes 1: the best normal genotype is AC.
void TNsnv::Engine::Window::Site::normalGenotype(AltCandidate& A, int k) const {
    double gl[tnsnv::kGenotypes] = {};
    if (level_ & 2) fprintf(stderr, "c calc normal likelihood at locus %d alt %c\n", at_, tnsnv::baseLetters[k]);
    int count = 0;
    for (const auto& el : np_)
        if (has(el.flags, M_QUAL_FILTERED)) observe(m_.hetCache, r_, el.base, el, gl, count, level_ & 2);
    double best = gl[0];
    A.bestNormalGenotype = 0;
    for (int g = 0; g < tnsnv::kGenotypes; ++g) {
        if (gl[g] >= best) best = gl[g];
        if (gl[g] >= best - 1e-8) A.bestNormalGenotype = g;
    }
    const int het = genotypeIndex[r_][k], homK = genotypeIndex[k][k];
    A.normalLod = gl[homR_] - tnsnv::log10SumPair(gl[het], gl[homK]);
    if (level_ & 2) {
        fprintf(stderr, "c normal likelihood at locus %d alt %c\n", at_, tnsnv::baseLetters[k]);
        fprintf(stderr, "refHetHom[]=%.6f,%.6f,%.6f refVsAlt=%.6f\n", gl[homR_], gl[het], gl[homK], A.normalLod);
    }
}

// The t2 pileup (final elements of reads passing the tumour read filter): its depth, its counts, and the tumour
// LOD of the genotypes carrying k against the reference homozygote, which ranks the alternatives. The strand
// counts take the t2 strand masks, which do not ask for the mate resolution.
TNsnv::Engine::Window::Site::T2Counts TNsnv::Engine::Window::Site::t2Pileup(AltCandidate& A, int k) const {
    T2Counts t2;
    double gl[tnsnv::kGenotypes] = {};
    if (level_ & 2) fprintf(stderr, "c calc t2 likelihood at locus %d alt %c\n", at_, tnsnv::baseLetters[k]);
    int count = 0;
    for (const auto& el : tp_) {
        if (has(el.flags, M_T2)) {
            observe(m_.hetCache, r_, el.base, el, gl, count, level_ & 2);
            ++A.t2Depth;
            ++t2.count[el.base];
            t2.qualSum[el.base] += el.qual;
        }
        if (has(el.flags, M_T2_FWD)) ++t2.forward[el.base];
        if (has(el.flags, M_T2_REV)) ++t2.reverse[el.base];
    }
    A.tumorLod = tnsnv::log10SumPair(gl[genotypeIndex[r_][k]], gl[genotypeIndex[k][k]]) - gl[homR_];
    if (level_ & 2)
        fprintf(stderr, "c tumorLOD at locus %d alt %c is %.6f\n", at_, tnsnv::baseLetters[k], A.tumorLod);
    if (level_ & 1) {
        fprintf(stderr, "c t2 pileup at %d for alt %c\n", at_, tnsnv::baseLetters[k]);
        dumpPileup(stderr, tp_, M_T2);
    }
    return t2;
}

// Counts, quality sums and fractions of k against the reference in the t2 pileup, overall and per strand.
void TNsnv::Engine::Window::Site::t2Fractions(AltCandidate& A, int k, const T2Counts& t2) const {
    A.altCount = t2.count[k];
    A.refCount = t2.count[r_];
    A.altSum = t2.qualSum[k];
    A.refSum = t2.qualSum[r_];
    A.tumorFraction = A.altCount == 0 ? 0.0 : double(A.altCount) / double(A.altCount + A.refCount);
    A.forwardFraction = t2.forward[k] == 0 ? 0.0 : double(t2.forward[k]) / double(t2.forward[k] + t2.forward[r_]);
    A.reverseFraction = t2.reverse[k] == 0 ? 0.0 : double(t2.reverse[k]) / double(t2.reverse[k] + t2.reverse[r_]);
    A.strandCounts[0] = t2.forward[r_];
    A.strandCounts[1] = t2.reverse[r_];
    A.strandCounts[2] = t2.forward[k];
    A.strandCounts[3] = t2.reverse[k];
}

// The fstar LOD of the t2 pileup at the tumour fraction, and the LOD of each strand at its own fraction.
void TNsnv::Engine::Window::Site::strandLods(AltCandidate& A, int k) const {
    A.fstarLod = pileupLod(M_T2, k, A.tumorFraction);
    A.forwardLod = pileupLod(M_T2_FWD, k, A.forwardFraction);
    A.reverseLod = pileupLod(M_T2_REV, k, A.reverseFraction);
}

// An artifact of one strand shows the alternative on that strand only. It can be told from a true variant when
// the other strand's reads would show the alternative at the tumour fraction: the power to detect a
// positive-strand artifact is the strand power of the reverse reads, that of a negative-strand artifact the
// strand power of the forward reads. With it the strand_artifact reason asks for a low LOD on the other strand.
void TNsnv::Engine::Window::Site::strandArtifactPowers(AltCandidate& A) const {
    int64_t nFwd = 0, nRev = 0;
    for (const auto& el : tp_) {
        if (has(el.flags, M_T2_FWD)) ++nFwd;
        if (has(el.flags, M_T2_REV)) ++nRev;
    }
    A.powerPositiveArtifact = w_.strandPower(int(nRev), A.tumorFraction);
    A.powerNegativeArtifact = w_.strandPower(int(nFwd), A.tumorFraction);
}

// Over the t2 elements in pileup order: the highest MAPQ of reference and of alternative reads, and each
// alternative element's offsets from its read's start and end, with their median and MAD.
TNsnv::Engine::Window::Site::ReadOffsets TNsnv::Engine::Window::Site::readOffsets(AltCandidate& A, int k) const {
    ReadOffsets off;
    for (const auto& el : tp_) {
        if (!has(el.flags, M_T2)) continue;
        if (el.base == r_) A.refMaxMapq = std::max(A.refMaxMapq, el.read->mapq);
        else if (el.base == k) {
            A.altMaxMapq = std::max(A.altMaxMapq, el.read->mapq);
            off.forward.push_back(int(int64_t(position_) - int64_t(el.read->start)));
            off.reverse.push_back(int(int64_t(el.read->end) - 1 - int64_t(position_)));
        }
    }
    if (level_ & 1) {
        for (int side = 0; side < 2; ++side) {
            fprintf(stderr, side ? "c reverseOffset at locus %d alt %c \n" : "c forwardOffset at locus %d alt %c \n",
                    at_, tnsnv::baseLetters[k]);
            for (int o : side ? off.reverse : off.forward) fprintf(stderr, "%d ", o);
            fputc('\n', stderr);
        }
    }
    std::tie(A.fpirMedian, A.fpirMad) = medianAndMad(off.forward);
    std::tie(A.rpirMedian, A.rpirMad) = medianAndMad(off.reverse);
    return off;
}

// The rejection reasons of the alternative (triallelic_site is set when the site's call is chosen); in panel
// mode only fstar_tumor_lod.
void TNsnv::Engine::Window::Site::rejectionReasons(AltCandidate& A, const ReadOffsets& offsets) const {
    if (A.fstarLod < p_.minTumorLod) A.reasons |= 0x1;  // fstar_tumor_lod
    if (p_.detectPon) return;
    const bool germline = (lp_.flags & F_DBSNP) && !(lp_.flags & F_COSMIC);
    if (lp_.delReads >= p_.maxIndel || lp_.insReads >= p_.maxIndel) A.reasons |= 0x2;  // nearby_gap_events
    if (p_.somaticFraction > 0 && A.fstarLod <= std::max(A.contaminantLod, 0.0) + p_.minTumorLod)
        A.reasons |= 0x4;  // possible_contamination
    if (w_.a_->hasNormal()) {
        if (germline && A.normalLod < p_.minDbsnpNormalLod) A.reasons |= 0x8;  // germline_risk
        if (A.normalLod < p_.minNormalLod) A.reasons |= 0x10;                   // normal_lod
    }
    if ((A.normalAlt >= p_.maxNormalAltCnt || A.normalFraction >= p_.maxNormalAltFrac) &&
        A.normalAltSum > p_.maxNormalAltQsum)
        A.reasons |= 0x20;  // alt_allele_in_normal
    // The alternative sits at about one offset near an end of its reads: offsets {2, 3, 3, 4, 40} have median 3
    // and MAD 1, at most min_pir_median 10 and min_pir_mad 3.
    if ((!offsets.forward.empty() && A.fpirMedian <= p_.minPirMedian && A.fpirMad <= p_.minPirMad) ||
        (!offsets.reverse.empty() && A.rpirMedian <= p_.minPirMedian && A.rpirMad <= p_.minPirMad))
        A.reasons |= 0x40;  // clustered_read_position
    if (A.altMaxMapq < p_.maxAltMapq) A.reasons |= 0x200;  // poor_mapping_region_alternate_allele_mapq
    if ((A.powerNegativeArtifact >= p_.minStrandBiasPower && A.forwardLod < p_.minStrandBiasLod) ||
        (A.powerPositiveArtifact >= p_.minStrandBiasPower && A.reverseLod < p_.minStrandBiasLod))
        A.reasons |= 0x80;  // strand_artifact
    // The MAPQ-0 share is compared in single precision.
    if (L_.totalReads > 0 && float(double(L_.mapq0Reads) / double(L_.totalReads)) >= p_.maxMapq0Frac)
        A.reasons |= 0x100;  // poor_mapping_region_mapq0
    if ((lp_.flags & F_PON) && !(lp_.flags & F_COSMIC)) A.reasons |= 0x400;  // seen_in_panel_of_normals
}

// Tumour power at the tumour depth; normal power at the normal depth, with the dbSNP prior at a germline site;
// power, their product with a normal sample. True at a germline site.
bool TNsnv::Engine::Window::Site::computePowers() {
    const bool germline = (lp_.flags & F_DBSNP) && !(lp_.flags & F_COSMIC);
    L_.tumorPower = m_.tumorPower.power(int(lp_.tumorDepth));
    L_.normalPowerNsp = m_.normalPower.power(int(lp_.normalDepth));
    L_.normalPowerWsp = m_.dbsnpNormalPower.power(int(lp_.normalDepth));
    L_.normalPower = germline ? L_.normalPowerWsp : L_.normalPowerNsp;
    L_.power = w_.a_->hasNormal() ? L_.normalPower * L_.tumorPower : L_.tumorPower;
    return germline;
}

// The covered flag keeps its stage-one value here.
void TNsnv::Engine::Window::Site::writeAllAlleles() {
    for (int k = 0; k < 4; ++k) {
        if (L_.alt[k].status != 0) continue;
        if (!w_.want_[CALL_STATS]) continue;
        if (L_.tumorPower == 0 && L_.normalPower == 0) computePowers();
        w_.writeCallStats(L_, k);
    }
}

// A later base wins a tie of tumour LODs. More than one alternative with an fstar LOD of at least min_tumor_lod
// makes every alternative triallelic_site.
int TNsnv::Engine::Window::Site::chooseAlternative() {
    int passing = 0, chosen = -1;
    for (int k = 0; k < 4; ++k) {
        if (L_.alt[k].status != 0) continue;
        if (level_ & 1) {
            fprintf(stderr, "candidate score = %.6f\n", L_.alt[k].tumorLod);
            w_.formatCallStats(L_, k);
            fputs(w_.line_.c_str(), stderr);
        }
        if (L_.alt[k].fstarLod >= p_.minTumorLod) ++passing;
        if (chosen < 0 || L_.alt[k].tumorLod >= L_.alt[chosen].tumorLod) chosen = k;
    }
    if (chosen < 0) return -1;
    if (passing > 1)
        for (auto& A : L_.alt) A.reasons |= 0x800;  // triallelic_site
    return chosen;
}

// The call gets its powers and the covered flag of the recounted depths.
void TNsnv::Engine::Window::Site::writeCall(int chosen) {
    if (L_.alt[chosen].reasons != 0 && p_.outOnlyPass) return;
    const bool germline = computePowers();
    lp_.flags &= uint8_t(~F_COVERED);
    if (lp_.tumorDepth >= 14 && (!w_.a_->hasNormal() || lp_.normalDepth >= (germline ? 19 : 8)))
        lp_.flags |= F_COVERED;
    w_.writeVcfRecord(L_, chosen);
}

}  // namespace korva::onco
