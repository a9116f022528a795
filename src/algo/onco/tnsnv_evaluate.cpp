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

void TNsnv::Engine::Window::evaluateLocus() {
    const Params& p = a_->p_;
    const tnsnv::Models& m = *a_->models_;
    for (size_t c = 0; c < cand2_.size(); ++c) {
        const uint32_t position = cand2_[c];
        auto& tp = tumorPile_[c];
        auto& np = normalPile_[c];
        const PositionRecord& pr = pos_[position - ws_];
        const int r = onco::baseIndex[uint8_t(pr.refLetter)];
        const int level = pr.debugLevel;
        const int at = int(position);
        if (level & 1) {
            fprintf(stderr, "c org tumor pileup at %d\n", at);
            dumpPileup(stderr, tp, 0);
        }
        resolveOverlappingMates(tp, r, p.detectPon, names_);
        resolveOverlappingMates(np, r, true, names_);
        if (level & 1) {
            const struct {
                const char* title;
                const std::vector<PileupElement>* pile;
                uint32_t mask;
            } dumps[] = {{"c noOverlapPileup tumor pileup at %d\n", &tp, P_KEPT},
                         {"c qualityScoreFilteredPileup tumor pileup at %d\n", &tp, M_QUAL_FILTERED},
                         {"c qualityScoreFilteredPileup normal pileup at %d\n", &np, M_QUAL_FILTERED},
                         {"c final tumor pileup at %d\n", &tp, M_FINAL},
                         {"c final normal pileup at %d\n", &np, M_FINAL},
                         {"c finalPileupPositiveStrand tumor pileup at %d\n", &tp, M_FINAL | P_FWD},
                         {"c finalPileupNegativeStrand tumor pileup at %d\n", &tp, M_FINAL | P_REV},
                         {"c finalPileupPositiveStrand normal pileup at %d\n", &np, M_FINAL | P_FWD},
                         {"c finalPileupNegativeStrand normal pileup at %d\n", &np, M_FINAL | P_REV}};
            for (const auto& d : dumps) {
                fprintf(stderr, d.title, at);
                dumpPileup(stderr, *d.pile, d.mask);
            }
        }
        LocusRecord L;
        L.pos = pr;
        for (int k = 0; k < 4; ++k) {
            L.alt[k].status = pr.status[k];
            L.alt[k].tumorFraction = pr.fraction[k];
            L.alt[k].tumorLod = pr.initLod[k];
            L.alt[k].altLetter = tnsnv::baseLetters[k];
        }
        PositionRecord& lp = L.pos;
        lp.insReads = lp.delReads = 0;
        for (const auto& el : tp) {
            if (!(el.flags & P_KEPT)) continue;
            if (el.flags & P_NEAR_INS) ++lp.insReads;
            if (!(el.flags & P_BASE) || (el.flags & P_NEAR_DEL)) ++lp.delReads;
        }
        if (level & 1) {
            fprintf(stderr, "c tumor ins reads at %d\n", at);
            for (const auto& el : tp)
                if ((el.flags & P_KEPT) && (el.flags & P_NEAR_INS)) fprintf(stderr, "%s\n", el.read->name);
            fprintf(stderr, "c tumor del reads at %d\n", at);
            for (const auto& el : tp)
                if ((el.flags & P_KEPT) && (!(el.flags & P_BASE) || (el.flags & P_NEAR_DEL)))
                    fprintf(stderr, "%s\n", el.read->name);
        }
        lp.tumorDepth = lp.normalDepth = lp.tumorQ20 = lp.normalQ20 = 0;
        int64_t normalCount[4] = {}, normalSum[4] = {}, support[4] = {};
        for (const auto& el : np) {
            if (!has(el.flags, M_QUAL_FILTERED)) continue;
            ++L.totalReads;
            const bool mq0 = el.read->mapq == 0;
            if (mq0) ++L.mapq0Reads;
            if (!mq0 || p.countNormalMapq0Bases) {
                ++normalCount[el.base];
                normalSum[el.base] += el.qual;
            }
            if (has(el.flags, M_FINAL)) {
                ++lp.normalDepth;
                if (el.qual > 19) ++lp.normalQ20;
            }
        }
        for (const auto& el : tp) {
            if (!has(el.flags, M_QUAL_FILTERED)) continue;
            ++L.totalReads;
            if (el.read->mapq == 0) ++L.mapq0Reads;
            else if (el.qual > p.altPresenceMinQual) ++support[el.base];
            if (has(el.flags, M_FINAL)) {
                ++lp.tumorDepth;
                if (el.qual > 19) ++lp.tumorQ20;
            }
        }
        std::stable_sort(tp.begin(), tp.end(), [](const PileupElement& x, const PileupElement& y) {
            if (x.qual != y.qual) return x.qual > y.qual;
            if (x.base != y.base) return x.base < y.base;
            return x.read->mapq > y.read->mapq;
        });
        int64_t G = 0;
        for (const auto& el : tp)
            if (has(el.flags, M_FINAL)) ++G;
        const int homR = genotypeIndex[r][r];
        auto pileupLod = [&](uint32_t mask, int k, double f) {
            tnsnv::LodTermCache::Terms& terms = memo_->lodTerms.forFraction(f);
            double sum = 0;
            for (const auto& el : tp)
                if (has(el.flags, mask) && (el.base == r || el.base == k))
                    sum += memo_->lodTerms.term(terms, el.base == r ? 0 : 1, el.qual);
            return sum;
        };
        for (int k = 0; k < 4; ++k) {
            AltCandidate& A = L.alt[k];
            A.status &= ~(2 | 4);
            if (A.status != 0) continue;
            int64_t nk = 0, nr = 0;
            for (const auto& el : tp) {
                if (!has(el.flags, M_FINAL)) continue;
                if (el.base == k) ++nk;
                else if (el.base == r) ++nr;
            }
            if (nk + nr == 0) {
                A.status |= 2;
            } else {
                A.tumorFraction = double(nk) / double(nk + nr);
                if (A.tumorFraction < p.minTumorAlleleFrac) A.status |= 2;
            }
            if (level & 1)
                fprintf(stderr, "c ref %c alt %c tumorFrac %.6f\n", pr.refLetter, tnsnv::baseLetters[k], A.tumorFraction);
            A.tumorLod = pileupLod(M_FINAL, k, A.tumorFraction);
            if (level & 1)
                fprintf(stderr, "ref %c alt %c tumorFrac %.6f tumorLOD %.6f\n", pr.refLetter, tnsnv::baseLetters[k],
                        A.tumorFraction, A.tumorLod);
            if (A.tumorLod < p.minInitTumorLod) A.status |= 4;
            if (support[k] == 0 && !p.outAllLocus) A.status |= 16;
            if (A.status != 0) continue;
            const int het = genotypeIndex[r][k], homK = genotypeIndex[k][k];
            // Contamination: the likelihood when only a contaminant's share of the alternative reads is real.
            {
                double gl[tnsnv::kGenotypes] = {};
                std::unique_ptr<tnsnv::VarAlleleDiploidModel> fresh;
                const tnsnv::DiploidLikelihoodModel* model = &m.contaminationCache;
                if (!(A.tumorFraction >= p.somaticFraction)) {
                    fresh = std::make_unique<tnsnv::VarAlleleDiploidModel>(A.tumorFraction, 0.0);
                    model = fresh.get();
                }
                const int64_t readsToKeep = int64_t(double(G) * p.somaticFraction);
                if (level & 2)
                    fprintf(stderr, "c calc contaminant likelihood at locus %d alt %c readsToKeep %d\n", at,
                            tnsnv::baseLetters[k], int(readsToKeep));
                int64_t kept = 0;
                int count = 0;
                for (const auto& el : tp) {
                    if (!has(el.flags, M_FINAL)) continue;
                    int b = el.base;
                    if (b == k) b = kept++ < readsToKeep ? k : r;
                    observe(*model, r, b, el, gl, count, level & 2);
                }
                A.contaminantLod = gl[het] - gl[homR];
            }
            A.normalAlt = normalCount[k];
            A.normalRef = normalCount[r];
            A.normalAltSum = normalSum[k];
            A.normalRefSum = normalSum[r];
            A.normalFraction = std::max<double>(
                p.minNormalAlleleFrac, A.normalAlt == 0 ? 0.0 : double(A.normalAlt) / double(A.normalAlt + A.normalRef));
            {
                double gl[tnsnv::kGenotypes] = {};
                if (level & 2) fprintf(stderr, "c calc normal likelihood at locus %d alt %c\n", at, tnsnv::baseLetters[k]);
                int count = 0;
                for (const auto& el : np)
                    if (has(el.flags, M_QUAL_FILTERED)) observe(m.hetCache, r, el.base, el, gl, count, level & 2);
                double best = gl[0];
                A.bestNormalGenotype = 0;
                for (int g = 0; g < tnsnv::kGenotypes; ++g) {
                    if (gl[g] >= best) best = gl[g];
                    if (gl[g] >= best - 1e-8) A.bestNormalGenotype = g;
                }
                A.normalLod = gl[homR] - tnsnv::log10SumPair(gl[het], gl[homK]);
                if (level & 2) {
                    fprintf(stderr, "c normal likelihood at locus %d alt %c\n", at, tnsnv::baseLetters[k]);
                    fprintf(stderr, "refHetHom[]=%.6f,%.6f,%.6f refVsAlt=%.6f\n", gl[homR], gl[het], gl[homK], A.normalLod);
                }
            }
            int64_t cnt[4] = {}, qsum[4] = {}, fwd[4] = {}, rev[4] = {};
            {
                double gl[tnsnv::kGenotypes] = {};
                if (level & 2) fprintf(stderr, "c calc t2 likelihood at locus %d alt %c\n", at, tnsnv::baseLetters[k]);
                int count = 0;
                for (const auto& el : tp) {
                    if (has(el.flags, M_T2)) {
                        observe(m.hetCache, r, el.base, el, gl, count, level & 2);
                        ++A.t2Depth;
                        ++cnt[el.base];
                        qsum[el.base] += el.qual;
                    }
                    if (has(el.flags, M_T2_FWD)) ++fwd[el.base];
                    if (has(el.flags, M_T2_REV)) ++rev[el.base];
                }
                A.tumorLod = tnsnv::log10SumPair(gl[het], gl[homK]) - gl[homR];
                if (level & 2)
                    fprintf(stderr, "c tumorLOD at locus %d alt %c is %.6f\n", at, tnsnv::baseLetters[k], A.tumorLod);
                if (level & 1) {
                    fprintf(stderr, "c t2 pileup at %d for alt %c\n", at, tnsnv::baseLetters[k]);
                    dumpPileup(stderr, tp, M_T2);
                }
            }
            if (A.t2Depth == 0 && !p.outAllLocus) A.status |= 8;
            if (A.status != 0) continue;
            A.altCount = cnt[k];
            A.refCount = cnt[r];
            A.altSum = qsum[k];
            A.refSum = qsum[r];
            A.tumorFraction = A.altCount == 0 ? 0.0 : double(A.altCount) / double(A.altCount + A.refCount);
            A.forwardFraction = fwd[k] == 0 ? 0.0 : double(fwd[k]) / double(fwd[k] + fwd[r]);
            A.reverseFraction = rev[k] == 0 ? 0.0 : double(rev[k]) / double(rev[k] + rev[r]);
            A.strandCounts[0] = fwd[r];
            A.strandCounts[1] = rev[r];
            A.strandCounts[2] = fwd[k];
            A.strandCounts[3] = rev[k];
            A.fstarLod = pileupLod(M_T2, k, A.tumorFraction);
            A.forwardLod = pileupLod(M_T2_FWD, k, A.forwardFraction);
            A.reverseLod = pileupLod(M_T2_REV, k, A.reverseFraction);
            int64_t nFwd = 0, nRev = 0;
            for (const auto& el : tp) {
                if (has(el.flags, M_T2_FWD)) ++nFwd;
                if (has(el.flags, M_T2_REV)) ++nRev;
            }
            A.powerPositiveArtifact = strandPower(int(nRev), A.tumorFraction);
            A.powerNegativeArtifact = strandPower(int(nFwd), A.tumorFraction);
            std::vector<int> fOff, rOff;
            for (const auto& el : tp) {
                if (!has(el.flags, M_T2)) continue;
                if (el.base == r) A.refMaxMapq = std::max(A.refMaxMapq, el.read->mapq);
                else if (el.base == k) {
                    A.altMaxMapq = std::max(A.altMaxMapq, el.read->mapq);
                    fOff.push_back(int(int64_t(position) - int64_t(el.read->start)));
                    rOff.push_back(int(int64_t(el.read->end) - 1 - int64_t(position)));
                }
            }
            if (level & 1) {
                for (int side = 0; side < 2; ++side) {
                    fprintf(stderr, side ? "c reverseOffset at locus %d alt %c \n" : "c forwardOffset at locus %d alt %c \n",
                            at, tnsnv::baseLetters[k]);
                    for (int o : side ? rOff : fOff) fprintf(stderr, "%d ", o);
                    fputc('\n', stderr);
                }
            }
            std::tie(A.fpirMedian, A.fpirMad) = medianAndMad(fOff);
            std::tie(A.rpirMedian, A.rpirMad) = medianAndMad(rOff);
            if (A.fstarLod < p.minTumorLod) A.reasons |= 0x1;
            if (!p.detectPon) {
                const bool germline = (lp.flags & F_DBSNP) && !(lp.flags & F_COSMIC);
                if (lp.delReads >= p.maxIndel || lp.insReads >= p.maxIndel) A.reasons |= 0x2;
                if (p.somaticFraction > 0 && A.fstarLod <= std::max(A.contaminantLod, 0.0) + p.minTumorLod)
                    A.reasons |= 0x4;
                if (a_->hasNormal()) {
                    if (germline && A.normalLod < p.minDbsnpNormalLod) A.reasons |= 0x8;
                    if (A.normalLod < p.minNormalLod) A.reasons |= 0x10;
                }
                if ((A.normalAlt >= p.maxNormalAltCnt || A.normalFraction >= p.maxNormalAltFrac) &&
                    A.normalAltSum > p.maxNormalAltQsum)
                    A.reasons |= 0x20;
                if ((!fOff.empty() && A.fpirMedian <= p.minPirMedian && A.fpirMad <= p.minPirMad) ||
                    (!rOff.empty() && A.rpirMedian <= p.minPirMedian && A.rpirMad <= p.minPirMad))
                    A.reasons |= 0x40;
                if (A.altMaxMapq < p.maxAltMapq) A.reasons |= 0x200;
                if ((A.powerNegativeArtifact >= p.minStrandBiasPower && A.forwardLod < p.minStrandBiasLod) ||
                    (A.powerPositiveArtifact >= p.minStrandBiasPower && A.reverseLod < p.minStrandBiasLod))
                    A.reasons |= 0x80;
                if (L.totalReads > 0 && float(double(L.mapq0Reads) / double(L.totalReads)) >= p.maxMapq0Frac)
                    A.reasons |= 0x100;
                if ((lp.flags & F_PON) && !(lp.flags & F_COSMIC)) A.reasons |= 0x400;
            }
        }
        auto computePowers = [&] {
            const bool germline = (lp.flags & F_DBSNP) && !(lp.flags & F_COSMIC);
            L.tumorPower = m.tumorPower.power(int(lp.tumorDepth));
            L.normalPowerNsp = m.normalPower.power(int(lp.normalDepth));
            L.normalPowerWsp = m.dbsnpNormalPower.power(int(lp.normalDepth));
            L.normalPower = germline ? L.normalPowerWsp : L.normalPowerNsp;
            L.power = a_->hasNormal() ? L.normalPower * L.tumorPower : L.tumorPower;
            return germline;
        };
        if (p.outAllAllele) {
            for (int k = 0; k < 4; ++k) {
                if (L.alt[k].status != 0) continue;
                if (!want_[CALL_STATS]) continue;
                if (L.tumorPower == 0 && L.normalPower == 0) computePowers();
                writeCallStats(L, k);
            }
            continue;
        }
        int passing = 0, chosen = -1;
        for (int k = 0; k < 4; ++k) {
            if (L.alt[k].status != 0) continue;
            if (level & 1) {
                fprintf(stderr, "candidate score = %.6f\n", L.alt[k].tumorLod);
                formatCallStats(L, k);
                fputs(line_.c_str(), stderr);
            }
            if (L.alt[k].fstarLod >= p.minTumorLod) ++passing;
            if (chosen < 0 || L.alt[k].tumorLod >= L.alt[chosen].tumorLod) chosen = k;
        }
        if (chosen < 0) continue;
        if (passing > 1)
            for (auto& A : L.alt) A.reasons |= 0x800;
        if (L.alt[chosen].reasons != 0 && p.outOnlyPass) continue;
        const bool germline = computePowers();
        lp.flags &= uint8_t(~F_COVERED);
        if (lp.tumorDepth >= 14 && (!a_->hasNormal() || lp.normalDepth >= (germline ? 19 : 8))) lp.flags |= F_COVERED;
        writeVcfRecord(L, chosen);
    }
}

}  // namespace korva::onco
