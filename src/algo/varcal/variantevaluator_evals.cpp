// VariantEvaluator's four stratifiers and eight evaluators: what each counts per site pair, how cells merge, and the values of a report row.
#include <algorithm>
#include <cstring>

#include "algo/varcal/variantevaluator.h"

namespace korva::varcal {

namespace {

using VE = VariantEvaluator;
using Site = VE::Site;
using SitePair = VE::SitePair;
using Evaluation = VE::Evaluation;
using Column = VE::Evaluator::Column;

// y' of a ratio x / y': 1 when y is 0.
double den(double y) { return y == 0 ? 1.0 : y; }

// Covers A/G and C/T in both directions, in upper case. Any other pair gives false, which the
// callers count as a transversion.
bool transition(char alt, char ref) {
    return (alt == 'G' && ref == 'A') || (alt == 'A' && ref == 'G') || (alt == 'T' && ref == 'C') ||
           (alt == 'C' && ref == 'T');
}

// ---- stratifiers

class CompRod : public VE::Stratifier {
public:
    explicit CompRod(std::vector<std::string> s) : states_(std::move(s)) {}
    std::string name() const override { return "CompRod"; }
    std::vector<std::string> states() const override { return states_; }
    // Marks the one state of the comp track. The track is set even when the pair has no comp
    // record, so such a pair still lands in that track's row. For an index out of range no bit is
    // set; forEachCombination then calls nothing and the pair is not counted.
    void stratify(const SitePair& p, std::vector<uint8_t>& bits) const override {
        // The length must equal the number of states: forEachCombination uses it as a factor of
        // the cell index, and writeReport decodes that index with the state names.
        bits.assign(states_.size(), 0);
        if (p.comp.track >= 0 && size_t(p.comp.track) < bits.size()) bits[size_t(p.comp.track)] = 1;
    }

private:
    std::vector<std::string> states_;
};

class EvalRod : public VE::Stratifier {
public:
    explicit EvalRod(std::vector<std::string> s) : states_(std::move(s)) {}
    std::string name() const override { return "EvalRod"; }
    std::vector<std::string> states() const override { return states_; }
    // Works like CompRod, on the eval track. A comp record without an eval match gets a state here
    // as well, since Engine::process gives its empty eval side the track in hand.
    void stratify(const SitePair& p, std::vector<uint8_t>& bits) const override {
        bits.assign(states_.size(), 0);
        if (p.eval.track >= 0 && size_t(p.eval.track) < bits.size()) bits[size_t(p.eval.track)] = 1;
    }

private:
    std::vector<std::string> states_;
};

// Has a single state that every pair falls into. It multiplies the number of cells by one, so its
// effect is the extra column in the report.
class JexlExpression : public VE::Stratifier {
public:
    std::string name() const override { return "JexlExpression"; }
    std::vector<std::string> states() const override { return {"none"}; }
    void stratify(const SitePair&, std::vector<uint8_t>& bits) const override { bits.assign(1, 1); }
};

// Puts every pair into two of its three states, "all" and one of the other two, so a plain counter
// under "all" is the sum of "known" and "novel".
class Novelty : public VE::Stratifier {
public:
    explicit Novelty(const std::set<int32_t>& known) : known_(known) {}
    std::string name() const override { return "Novelty"; }
    std::vector<std::string> states() const override { return {"all", "known", "novel"}; }
    void stratify(const SitePair& p, std::vector<uint8_t>& bits) const override {
        bits.assign(3, 0);
        bits[0] = 1;
        // Both sides must have a record, and the comp track must be one that --known named. A pair
        // matched by some other comp track is therefore novel.
        const bool known = p.eval.record && p.comp.record && known_.count(p.comp.track);
        bits[known ? 1 : 2] = 1;
    }

private:
    std::set<int32_t> known_;
};

// ---- evaluators: each keeps its counters in a record of its own type

template <class C>
C* cellOf(Evaluation*& cell) {
    // The counters are made on first use, so an evaluator that returns before this call leaves the
    // cell null and the stratum without rows. The cast holds because a cell's position ties it to
    // one evaluator. Whoever holds the vector of cells owns the object.
    if (!cell) cell = new C();
    return static_cast<C*>(cell);
}

class CompOverlap : public VE::Evaluator {
    struct Counters : Evaluation {
        // Each counter is a subset of the one before it, so nEval - nAtComp in printRow cannot
        // wrap below zero.
        uint64_t nEval = 0, nAtComp = 0, nConcordant = 0;
    };

public:
    std::string name() const override { return "CompOverlap"; }
    std::string description() const override { return "The overlap between eval and comp sites"; }
    // A comp record that failed its filter does not count as a site, so its eval partner ends up
    // among the novel sites.
    void update(Evaluation*& cell, const SitePair& p) const override {
        if (!p.eval.record) return;
        Counters* c = cellOf<Counters>(cell);
        ++c->nEval;
        if (p.comp.record && !Site::filtered(p.comp.record)) {
            ++c->nAtComp;
            // The order of the arguments matters: the eval alleles must all occur in the comp
            // record, which may hold more.
            if (Site::sameAlleles(p.eval, p.comp)) ++c->nConcordant;
        }
    }
    void merge(Evaluation* into, const Evaluation* from) const override {
        auto* a = static_cast<Counters*>(into);
        auto* b = static_cast<const Counters*>(from);
        a->nEval += b->nEval;
        a->nAtComp += b->nAtComp;
        a->nConcordant += b->nConcordant;
    }
    std::vector<Column> columns() const override {
        return {{"nEvalVariants", "%d"}, {"novelSites", "%d"},  {"nVariantsAtComp", "%d"},
                {"compRate", "%.2f"},    {"nConcordant", "%d"}, {"concordantRate", "%.2f"}};
    }
    // With nEval 200, nAtComp 150 and nConcordant 120 the row shows 50 novel sites, a compRate of
    // 75.00 and a concordantRate of 80.00, the latter as a share of nAtComp. den turns a zero
    // denominator into 1, so a rate over nothing prints 0.00.
    void printRow(FILE* out, const Evaluation* r, int) const override {
        auto* c = static_cast<const Counters*>(r);
        fprintf(out, "\t%llu\t%llu\t%llu\t%.2f\t%llu\t%.2f", (unsigned long long)c->nEval,
                (unsigned long long)(c->nEval - c->nAtComp), (unsigned long long)c->nAtComp,
                double(c->nAtComp) / den(double(c->nEval)) * 100, (unsigned long long)c->nConcordant,
                double(c->nConcordant) / den(double(c->nAtComp)) * 100);
    }
};

class CountVariants : public VE::Evaluator {
    struct Counters : Evaluation {
        uint64_t v[16] = {};
    };
    // Indexes into v, so the sixteen names must fit its length and the bound in merge. The order
    // matters for storage alone; printRow picks the values by name in column order.
    enum {
        nCalledLoci, nRefLoci, nVariantLoci, nSNPs, nMNPs, nInsertions, nDeletions, nSymbolic,
        nMixed, nComplex, nNoCalls, nHets, nHomRef, nHomVar, nSingletons, nHomDerived
    };

public:
    explicit CountVariants(const uint64_t& loci) : loci_(loci) {}
    std::string name() const override { return "CountVariants"; }
    std::string description() const override { return "Counts different classes of variants in the sample"; }
    // Makes two separate tallies per eval record: the genotypes of all its samples, then the class
    // of the site from its type bits.
    void update(Evaluation*& cell, const SitePair& p) const override {
        if (!p.eval.record) return;
        uint64_t* v = cellOf<Counters>(cell)->v;
        // Ends at 1 only when exactly one sample is het and none is hom-var: 0/0 and 0/1 give 1, a
        // lone 1/1 gives 2. The singleton test for SNPs and MNPs below rests on this.
        int a = 0;
        for (int32_t g : Site::genotypeClasses(p.eval)) {
            switch (g) {
            case 0: ++v[nNoCalls]; break;
            case 1: ++v[nHomRef]; break;
            case 2: ++v[nHomVar]; a += 2; break;
            case 3: ++v[nHets]; a += 1; break;
            default: break;
            }
        }
        ++v[nCalledLoci];
        const Site& s = p.eval;
        // type is a set of bits, so these cases match records of one pure class. A SNP and an
        // indel in one record make 3, which falls to the default and counts as mixed.
        switch (s.type) {
        case 0: ++v[nRefLoci]; break;
        case 1:
        case 4:
            ++v[nVariantLoci];
            ++v[s.type == 1 ? nSNPs : nMNPs];
            if (a == 1) ++v[nSingletons];
            break;
        case 2:
            ++v[nVariantLoci];
            // An insertion or deletion needs a single ALT that shares its first base with REF, and
            // one side that is just this base: A to ATG is an insertion, ATG to A a deletion. ATG
            // to AT, a different first base or several ALT alleles count as complex.
            if (s.ref.len > 0 && s.alt.len > 0 && s.ref.text[0] == s.alt.text[0] && s.altCount == 1) {
                if (s.ref.len == 1) ++v[nInsertions];
                else if (s.alt.len == 1) ++v[nDeletions];
                else ++v[nComplex];
            } else {
                ++v[nComplex];
            }
            break;
        case 8: ++v[nSymbolic]; break;
        default:
            ++v[nVariantLoci];
            ++v[nMixed];
            break;
        }
    }
    void merge(Evaluation* into, const Evaluation* from) const override {
        for (int i = 0; i < 16; ++i) static_cast<Counters*>(into)->v[i] += static_cast<const Counters*>(from)->v[i];
    }
    // The order must match printRow, which writes its values by position. The second string is
    // text for the table head; printRow has formats of its own.
    std::vector<Column> columns() const override {
        return {{"nProcessedLoci", "%d"},   {"nCalledLoci", "%d"},           {"nRefLoci", "%d"},
                {"nVariantLoci", "%d"},     {"variantRate", "%.8f"},         {"variantRatePerBp", "%.8f"},
                {"nSNPs", "%d"},            {"nMNPs", "%d"},                 {"nInsertions", "%d"},
                {"nDeletions", "%d"},       {"nComplex", "%d"},              {"nSymbolic", "%d"},
                {"nMixed", "%d"},           {"nNoCalls", "%d"},              {"nHets", "%d"},
                {"nHomRef", "%d"},          {"nHomVar", "%d"},               {"nSingletons", "%d"},
                {"nHomDerived", "%d"},      {"heterozygosity", "%.2e"},      {"heterozygosityPerBp", "%.2f"},
                {"hetHomRatio", "%.2f"},    {"indelRate", "%.2e"},           {"indelRatePerBp", "%.2f"},
                {"insertionDeletionRatio", "%.2f"}};
    }
    // Rates appear per locus and also as loci per event: 1000 variant loci in 1000000 processed
    // give 0.00100000 and 1000.00000000. Without any event den makes the second value equal to the
    // number of loci.
    void printRow(FILE* out, const Evaluation* r, int) const override {
        const uint64_t* v = static_cast<const Counters*>(r)->v;
        const double P = double(loci_);
        // The indel rates include the complex ones, while the insertion to deletion ratio leaves
        // them out.
        const double I = double(v[nInsertions] + v[nDeletions] + v[nComplex]);
        auto u = [](uint64_t x) { return (unsigned long long)x; };
        fprintf(out, "\t%llu\t%llu\t%llu\t%llu\t%.8f\t%.8f", u(loci_), u(v[nCalledLoci]), u(v[nRefLoci]),
                u(v[nVariantLoci]), double(v[nVariantLoci]) / den(P), P / den(double(v[nVariantLoci])));
        fprintf(out, "\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu", u(v[nSNPs]),
                u(v[nMNPs]), u(v[nInsertions]), u(v[nDeletions]), u(v[nComplex]), u(v[nSymbolic]), u(v[nMixed]),
                u(v[nNoCalls]), u(v[nHets]), u(v[nHomRef]), u(v[nHomVar]), u(v[nSingletons]), u(v[nHomDerived]));
        fprintf(out, "\t%.2e\t%.2f\t%.2f\t%.2e\t%.2f\t%.2f", double(v[nHets]) / den(P), P / den(double(v[nHets])),
                double(v[nHets]) / den(double(v[nHomVar])), I / den(P), P / den(I),
                double(v[nInsertions]) / den(double(v[nDeletions])));
    }

private:
    // A reference to the total that mergeResult builds up, not a copy: the evaluator is made in
    // init, before anything is counted, and printRow needs the final value. The owner must outlive
    // this object.
    const uint64_t& loci_;
};

class IndelLengthHistogram : public VE::Evaluator {
    struct Counters : Evaluation {
        // Bin d + 10 holds length change d, so -10 goes to bin 0 and 10 to bin 20. update turns
        // away a change of zero, which frees bin 10 for the total.
        int32_t bins[21] = {};
    };

public:
    std::string name() const override { return "IndelLengthHistogram"; }
    std::string description() const override { return "Indel length histogram"; }
    // Takes the shapes that CountVariants calls insertions and deletions: one ALT, a shared first
    // base and one side of length 1.
    void update(Evaluation*& cell, const SitePair& p) const override {
        const Site& s = p.eval;
        if (!s.record || s.type != 2 || s.ref.len < 1 || s.alt.len < 1 || s.ref.text[0] != s.alt.text[0] ||
            s.altCount != 1 || (s.ref.len != 1 && s.alt.len != 1))
            return;
        const int32_t d = s.alt.len - s.ref.len;
        // Longer changes return before the cell is made. They are missing from the total too, and
        // a stratum that has nothing else gets no rows.
        if (d == 0 || d < -10 || d > 10) return;
        Counters* c = cellOf<Counters>(cell);
        ++c->bins[d + 10];
        ++c->bins[10];  // the middle bin holds the total
    }
    void merge(Evaluation* into, const Evaluation* from) const override {
        for (int i = 0; i < 21; ++i)
            static_cast<Counters*>(into)->bins[i] += static_cast<const Counters*>(from)->bins[i];
    }
    std::vector<Column> columns() const override { return {{"Length", "%d"}, {"Freq", "%.2f"}}; }
    // One row per length from -10 to -1 and from 1 to 10. writeReport uses this number for both
    // the row count in the head and the print loop.
    int rowsPerStratum() const override { return 20; }
    void printRow(FILE* out, const Evaluation* r, int row) const override {
        const int32_t* b = static_cast<const Counters*>(r)->bins;
        // Steps over zero: row 9 is length -1 and row 10 is length 1.
        const int L = row < 10 ? row - 10 : row - 9;
        // A fraction of the total and not a percentage: 3 of 12 indels print as 0.25.
        fprintf(out, "\t%d\t%.2f", L, double(b[L + 10]) / den(double(b[10])));
    }
};

class IndelSummary : public VE::Evaluator {
    struct Counters : Evaluation {
        uint32_t v[24] = {};
    };
    // Its 24 names match the length of v and the bound in merge. ins1 to ins3 and del1 to del3
    // must stay next to each other in this order, because classify reaches them by arithmetic on
    // ins1 and del1.
    enum {
        nSNPs, nSingletonSNPs, nIndels, nSingletonIndels, nGoldMatches, nIndelSites, nMultiIndelSites,
        nNovelIndels, nInsertions, nDeletions, nLargeDeletions, nLargeInsertions, nFrameshift, nInFrame,
        snpHets, snpHomVars, indelHets, indelHomVars, ins1, ins2, ins3, del1, del2, del3
    };

public:
    std::string name() const override { return "IndelSummary"; }
    std::string description() const override { return "Evaluation summary for indels"; }
    // The cell is made for any eval record, so a stratum with neither SNPs nor indels still gets a
    // row of zeros. Records whose type mixes several bits add nothing to the counters.
    void update(Evaluation*& cell, const SitePair& p) const override {
        const Site& s = p.eval;
        if (!s.record) return;
        uint32_t* v = cellOf<Counters>(cell)->v;
        // h is the number of het samples and hv the number of hom-var samples. A site is a
        // singleton when h is 1 and hv is 0.
        uint32_t h = 0, hv = 0;
        if (s.type == 1 || s.type == 2)
            for (int32_t g : Site::genotypeClasses(s)) {
                h += g == 3;
                hv += g == 2;
            }
        if (s.type == 1) {
            // SNPs are counted by ALT allele, so A to "G,T" adds 2, whereas nSingletonSNPs goes up
            // by one per record.
            v[nSNPs] += uint32_t(s.altCount);
            v[snpHets] += h;
            v[snpHomVars] += hv;
            if (hv == 0 && h == 1) ++v[nSingletonSNPs];
        } else if (s.type == 2) {
            ++v[nIndelSites];
            v[indelHets] += h;
            v[indelHomVars] += hv;
            // Sorts one ALT allele by its length difference to REF. An ALT as long as REF falls
            // into neither branch.
            auto classify = [&](int32_t altLen) {
                const int32_t d = altLen - s.ref.len;
                if (d > 0) {
                    ++v[nInsertions];
                    if (d > 10) ++v[nLargeInsertions];
                    // For example d = 2 gives ins1 + 1, which is ins2.
                    if (d <= 3) ++v[ins1 + d - 1];
                } else if (d < 0) {
                    ++v[nDeletions];
                    if (d < -10) ++v[nLargeDeletions];
                    // d is negative here: -3 gives del1 + 3 - 1, which is del3.
                    if (d >= -3) ++v[del1 - d - 1];
                }
            };
            uint32_t k = 1;
            if (s.altCount == 1) {
                classify(s.alt.len);
            } else {
                // Type 2 implies at least one ALT, so this branch means two or more. Each of them
                // is classified by itself, from index 1 on to leave out REF.
                ++v[nMultiIndelSites];
                std::vector<VE::Allele> list = Site::alleles(s);
                for (size_t i = 1; i < list.size(); ++i) classify(list[i].len);
                k = uint32_t(s.altCount);
            }
            // Alleles are counted here and sites in nIndelSites: an indel record with three ALT
            // alleles adds 3 to the one and 1 to the other.
            v[nIndels] += k;
            if (hv == 0 && h == 1) v[nSingletonIndels] += k;
            // Novel means that the pair has no comp record. Neither the comp record's filter nor
            // --known plays a part, unlike in CompOverlap and Novelty.
            if (!p.comp.record) v[nNovelIndels] += k;
        }
    }
    void merge(Evaluation* into, const Evaluation* from) const override {
        for (int i = 0; i < 24; ++i) static_cast<Counters*>(into)->v[i] += static_cast<const Counters*>(from)->v[i];
    }
    std::vector<Column> columns() const override {
        return {{"n_SNPs", "%d"},
                {"n_singleton_SNPs", "%d"},
                {"n_indels", "%d"},
                {"n_singleton_indels", "%d"},
                {"n_indels_matching_gold_standard", "%d"},
                {"gold_standard_matching_rate", "%s"},
                {"n_multiallelic_indel_sites", "%s"},
                {"percent_of_sites_with_more_than_2_alleles", "%s"},
                {"SNP_to_indel_ratio", "%s"},
                {"SNP_to_indel_ratio_for_singletons", "%s"},
                {"n_novel_indels", "%d"},
                {"indel_novelty_rate", "%s"},
                {"n_insertions", "%s"},
                {"n_deletions", "%s"},
                {"insertion_to_deletion_ratio", "%s"},
                {"n_large_deletions", "%s"},
                {"n_large_insertions", "%s"},
                {"insertion_to_deletion_ratio_for_large_indels", "%s"},
                {"n_coding_indels_frameshifting", "%s"},
                {"n_coding_indels_in_frame", "%s"},
                {"frameshift_rate_for_coding_indels", "%s"},
                {"SNP_het_to_hom_ratio", "%s"},
                {"indel_het_to_hom_ratio", "%s"},
                {"ratio_of_1_and_2_to_3_bp_insertions", "%s"},
                {"ratio_of_1_and_2_to_3_bp_deletions", "%s"}};
    }
    // Writes 12, 9 and 4 values, which fill the 25 columns in order. Rates are per allele in
    // nIndels, except that multi-allelic sites are divided by nIndelSites. With 30, 15 and 9
    // insertions of 1, 2 and 3 bases the insertion ratio is 45 / 9 = 5.00.
    void printRow(FILE* out, const Evaluation* r, int) const override {
        const uint32_t* v = static_cast<const Counters*>(r)->v;
        auto d = [](uint32_t x) { return double(x); };
        fprintf(out, "\t%u\t%u\t%u\t%u\t%u\t%.2f\t%u\t%.2f\t%.2f\t%.2f\t%u\t%.2f", v[nSNPs], v[nSingletonSNPs],
                v[nIndels], v[nSingletonIndels], v[nGoldMatches], d(v[nGoldMatches]) / den(d(v[nIndels])) * 100,
                v[nMultiIndelSites], d(v[nMultiIndelSites]) / den(d(v[nIndelSites])) * 100,
                d(v[nSNPs]) / den(d(v[nIndels])), d(v[nSingletonSNPs]) / den(d(v[nSingletonIndels])),
                v[nNovelIndels], d(v[nNovelIndels]) / den(d(v[nIndels])) * 100);
        fprintf(out, "\t%u\t%u\t%.2f\t%u\t%u\t%.2f\t%u\t%u\t%.2f", v[nInsertions], v[nDeletions],
                d(v[nInsertions]) / den(d(v[nDeletions])), v[nLargeDeletions], v[nLargeInsertions],
                d(v[nLargeInsertions]) / den(d(v[nLargeDeletions])), v[nFrameshift], v[nInFrame],
                d(v[nFrameshift]) / den(d(v[nFrameshift] + v[nInFrame])) * 100);
        fprintf(out, "\t%.2f\t%.2f\t%.2f\t%.2f", d(v[snpHets]) / den(d(v[snpHomVars])),
                d(v[indelHets]) / den(d(v[indelHomVars])), d(v[ins1] + v[ins2]) / den(d(v[ins3])),
                d(v[del1] + v[del2]) / den(d(v[del3])));
    }
};

class MultiallelicSummary : public VE::Evaluator {
    struct Counters : Evaluation {
        uint32_t nSNPs = 0, nMultiSNPs = 0, nIndels = 0, nMultiIndels = 0, nTi = 0, nTv = 0, knownPartial = 0,
                 knownComplete = 0;
    };

public:
    explicit MultiallelicSummary(const uint64_t& loci) : loci_(loci) {}
    std::string name() const override { return "MultiallelicSummary"; }
    std::string description() const override { return "Evaluation summary for multi-allelic variants"; }
    // Counts each pure SNP or indel record once, then goes on only for those with several ALT
    // alleles. For indels the work ends with the multi-allelic count; Ti/Tv and the comparison
    // with the comp record are for SNPs.
    void update(Evaluation*& cell, const SitePair& p) const override {
        const Site& s = p.eval;
        if (!s.record || (s.type != 1 && s.type != 2)) return;
        Counters* c = cellOf<Counters>(cell);
        if (s.type == 1) ++c->nSNPs;
        else ++c->nIndels;
        if (s.altCount == 1) return;
        if (s.type == 2) {
            ++c->nMultiIndels;
            return;
        }
        ++c->nMultiSNPs;
        std::vector<VE::Allele> list = Site::alleles(s);
        for (size_t i = 1; i < list.size(); ++i) {
            // Works per ALT allele: A to "G,C" adds one to nTi and one to nTv.
            const bool ti = list[i].len > 0 && s.ref.len > 0 && transition(list[i].text[0], s.ref.text[0]);
            ++(ti ? c->nTi : c->nTv);
        }
        if (!p.comp.record) return;
        std::vector<VE::Allele> comp = Site::alleles(p.comp);
        size_t j = 0;
        // j becomes the number of eval ALT alleles that also occur among the comp ALT alleles.
        // Both lists are read from index 1, so REF takes no part.
        for (size_t i = 1; i < list.size(); ++i) {
            bool found = false;
            for (size_t k = 1; k < comp.size() && !found; ++k) found = list[i] == comp[k];
            j += found;
        }
        // With eval ALT "G,T", a comp ALT of "G" gives j = 1 and a partial match, while "G,T,C"
        // gives j = 2 and a complete one. With j = 0 neither counter moves.
        if (j == list.size() - 1) ++c->knownComplete;
        else if (j > 0) ++c->knownPartial;
    }
    void merge(Evaluation* into, const Evaluation* from) const override {
        auto* a = static_cast<Counters*>(into);
        auto* b = static_cast<const Counters*>(from);
        a->nSNPs += b->nSNPs;
        a->nMultiSNPs += b->nMultiSNPs;
        a->nIndels += b->nIndels;
        a->nMultiIndels += b->nMultiIndels;
        a->nTi += b->nTi;
        a->nTv += b->nTv;
        a->knownPartial += b->knownPartial;
        a->knownComplete += b->knownComplete;
    }
    std::vector<Column> columns() const override {
        return {{"nProcessedLoci", "%d"},           {"nSNPs", "%d"},
                {"nMultiSNPs", "%d"},               {"processedMultiSnpRatio", "%.5f"},
                {"variantMultiSnpRatio", "%.3f"},   {"nIndels", "%d"},
                {"nMultiIndels", "%d"},             {"processedMultiIndelRatio", "%.5f"},
                {"variantMultiIndelRatio", "%.3f"}, {"nTi", "%d"},
                {"nTv", "%d"},                      {"TiTvRatio", "%.2f"},
                {"knownSNPsPartial", "%d"},         {"knownSNPsComplete", "%d"},
                {"SNPNoveltyRate", "%s"}};
    }
    // SNPNoveltyRate is the share of multi-allelic SNPs without a single ALT found in the comp
    // record: 10 such SNPs with 3 partial and 5 complete matches print 20.00. With no
    // multi-allelic SNP at all it prints 100.00.
    void printRow(FILE* out, const Evaluation* r, int) const override {
        auto* c = static_cast<const Counters*>(r);
        const double P = double(loci_);
        fprintf(out, "\t%llu\t%u\t%u\t%.5f\t%.3f\t%u\t%u\t%.5f\t%.3f\t%u\t%u\t%.2f\t%u\t%u\t%.2f",
                (unsigned long long)loci_, c->nSNPs, c->nMultiSNPs, c->nMultiSNPs / den(P),
                c->nMultiSNPs / den(c->nSNPs), c->nIndels, c->nMultiIndels, c->nMultiIndels / den(P),
                c->nMultiIndels / den(c->nIndels), c->nTi, c->nTv, c->nTi / den(c->nTv), c->knownPartial,
                c->knownComplete,
                100 - double(c->knownPartial + c->knownComplete) / den(c->nMultiSNPs) * 100);
    }

private:
    const uint64_t& loci_;
};

class TiTvVariantEvaluator : public VE::Evaluator {
    struct Counters : Evaluation {
        uint64_t nTi = 0, nTv = 0, nTiInComp = 0, nTvInComp = 0, nTiDerived = 0, nTvDerived = 0;
    };

public:
    std::string name() const override { return "TiTvVariantEvaluator"; }
    std::string description() const override { return "Ti/Tv Variant Evaluator"; }
    void update(Evaluation*& cell, const SitePair& p) const override {
        // The pointers to members let one test serve both sides of the pair, with the caller
        // naming the two counters to choose from.
        auto count = [&](const Site& s, uint64_t Counters::*ti, uint64_t Counters::*tv) {
            // Type 1 with one ALT means that both alleles are one base long, so the first byte
            // read below is the whole allele.
            if (!s.record || s.type != 1 || s.altCount != 1) return;
            Counters* c = cellOf<Counters>(cell);
            ++(c->*(transition(s.alt.text[0], s.ref.text[0]) ? ti : tv));
        };
        count(p.eval, &Counters::nTi, &Counters::nTv);
        // This counts per pair: a comp record kept as the match of two eval records is added
        // twice, and one without an eval match is added as well.
        count(p.comp, &Counters::nTiInComp, &Counters::nTvInComp);
    }
    void merge(Evaluation* into, const Evaluation* from) const override {
        auto* a = static_cast<Counters*>(into);
        auto* b = static_cast<const Counters*>(from);
        a->nTi += b->nTi;
        a->nTv += b->nTv;
        a->nTiInComp += b->nTiInComp;
        a->nTvInComp += b->nTvInComp;
        a->nTiDerived += b->nTiDerived;
        a->nTvDerived += b->nTvDerived;
    }
    std::vector<Column> columns() const override {
        return {{"nTi", "%d"},        {"nTv", "%d"},        {"tiTvRatio", "%.2f"},
                {"nTiInComp", "%d"},  {"nTvInComp", "%d"},  {"TiTvRatioStandard", "%.2f"},
                {"nTiDerived", "%d"}, {"nTvDerived", "%d"}, {"tiTvDerivedRatio", "%.2f"}};
    }
    // With 210 transitions and 100 transversions the ratio prints 2.10. Without transversions den
    // makes it the number of transitions.
    void printRow(FILE* out, const Evaluation* r, int) const override {
        auto* c = static_cast<const Counters*>(r);
        auto u = [](uint64_t x) { return (unsigned long long)x; };
        fprintf(out, "\t%llu\t%llu\t%.2f\t%llu\t%llu\t%.2f\t%llu\t%llu\t%.2f", u(c->nTi), u(c->nTv),
                double(c->nTi) / den(double(c->nTv)), u(c->nTiInComp), u(c->nTvInComp),
                double(c->nTiInComp) / den(double(c->nTvInComp)), u(c->nTiDerived), u(c->nTvDerived),
                double(c->nTiDerived) / den(double(c->nTvDerived)));
    }
};

// Call status of one side: 0 no call, 1 filtered, 2 monomorphic, 3 polymorphic.
int callStatus(const Site& s) {
    // Missing and reference-only records are treated alike and come before the filter test, so a
    // filtered record with ALT "." gives 0 and not 1.
    if (!s.record || s.type == 0) return 0;
    if (Site::filtered(s.record)) return 1;
    // Without sample columns there are no genotypes to examine, and the listed variant itself
    // counts as polymorphic.
    if (!*s.record->sample()) return 3;
    // One het or hom-var sample is enough. If all samples are hom-ref, no-call or unreadable, the
    // result is 2.
    for (int32_t g : Site::genotypeClasses(s))
        if (g == 2 || g == 3) return 3;
    return 2;
}

class ValidationReport : public VE::Evaluator {
    struct Counters : Evaluation {
        // The first index is the callStatus of the comp record, the second that of the eval
        // record.
        uint32_t m[4][4] = {};
    };

public:
    std::string name() const override { return "ValidationReport"; }
    std::string description() const override {
        return "Assess site accuracy and sensitivity of callset against follow-up validation assay";
    }
    // The comp side serves as the truth, so a pair without a comp record is left out, while a comp
    // record without an eval partner counts in column 0 of its row.
    void update(Evaluation*& cell, const SitePair& p) const override {
        if (!p.comp.record) return;
        ++cellOf<Counters>(cell)->m[callStatus(p.comp)][callStatus(p.eval)];
    }
    void merge(Evaluation* into, const Evaluation* from) const override {
        for (int a = 0; a < 4; ++a)
            for (int b = 0; b < 4; ++b)
                static_cast<Counters*>(into)->m[a][b] += static_cast<const Counters*>(from)->m[a][b];
    }
    std::vector<Column> columns() const override {
        return {{"nComp", "%d"},
                {"TP", "%d"},
                {"FP", "%d"},
                {"FN", "%d"},
                {"TN", "%d"},
                {"sensitivity", "%.2f"},
                {"specificity", "%.2f"},
                {"PPV", "%.2f"},
                {"FDR", "%.2f"},
                {"CompMonoEvalNoCall", "%d"},
                {"CompMonoEvalFiltered", "%d"},
                {"CompMonoEvalMono", "%d"},
                {"CompMonoEvalPoly", "%d"},
                {"CompPolyEvalNoCall", "%d"},
                {"CompPolyEvalFiltered", "%d"},
                {"CompPolyEvalMono", "%d"},
                {"CompPolyEvalPoly", "%d"},
                {"CompFiltered", "%d"},
                {"nDifferentAlleleSites", "%d"}};
    }
    // R[a] is the number of pairs with comp status a. TP and FN come from row 3, FP and TN from
    // row 2. Rows 0 and 1 are part of nComp, which can therefore exceed the sum of those four.
    void printRow(FILE* out, const Evaluation* r, int) const override {
        const auto& m = static_cast<const Counters*>(r)->m;
        uint32_t R[4] = {}, all = 0;
        for (int a = 0; a < 4; ++a)
            for (int b = 0; b < 4; ++b) {
                R[a] += m[a][b];
                all += m[a][b];
            }
        const uint32_t TP = m[3][3], FP = m[2][3];
        // If row 3 is 5, 3, 2, 90 and row 2 is 40, 0, 8, 2, then TP is 90, FN 10, FP 2 and TN 48:
        // sensitivity 90.00, specificity 96.00, PPV 9000 / 92 = 97.83 and FDR 2.17. An empty
        // denominator gives 100, or 0 for FDR.
        const double sens = R[3] < 1 ? 100.0 : double(TP) * 100 / R[3];
        const double spec = R[2] < 1 ? 100.0 : double(R[2] - FP) * 100 / R[2];
        const double ppv = TP + FP < 1 ? 100.0 : double(TP) * 100 / (TP + FP);
        const double fdr = TP + FP < 1 ? 0.0 : 100 - double(TP) * 100 / (TP + FP);
        fprintf(out, "\t%u\t%u\t%u\t%u\t%u\t%.2f\t%.2f\t%.2f\t%.2f", all, TP, FP, R[3] - TP, R[2] - FP, sens, spec,
                ppv, fdr);
        fprintf(out, "\t%u\t%u\t%u\t%u\t%u\t%u\t%u\t%u\t%u\t%d", m[2][0], m[2][1], m[2][2], m[2][3], m[3][0], m[3][1],
                m[3][2], m[3][3], R[1], 0);
    }
};

class VariantSummary : public VE::Evaluator {
    // Tallies for one variant class, either over the sites or for one sample. known is filled in
    // the site cells alone.
    struct Cell {
        uint32_t n = 0, known = 0, ti = 0, tv = 0, dp = 0;
        void add(const Cell& o) {
            n += o.n;
            known += o.known;
            ti += o.ti;
            tv += o.tv;
            dp += o.dp;
        }
    };
    struct Counters : Evaluation {
        std::vector<Cell> cells;  // groups of three (SNP, INDEL, SV): the site, then each sample
    };

public:
    explicit VariantSummary(const uint64_t& loci) : loci_(loci) {}
    std::string name() const override { return "VariantSummary"; }
    std::string description() const override { return "1000 Genomes Phase I summary of variants table"; }
    // Puts the record into one of three classes, then counts it once for the site and once more
    // for each sample that carries the variant.
    void update(Evaluation*& cell, const SitePair& p) const override {
        const Site& s = p.eval;
        if (!s.record || (s.type != 1 && s.type != 2 && s.type != 8)) return;
        int cls = s.type == 1 ? 0 : s.type == 8 ? 2 : 1;
        if (s.type == 2) {
            // A length change above 50 turns an indel into an SV: a change of 50 stays, 51 moves.
            auto large = [&](int32_t len) { return std::abs(len - s.ref.len) > 50; };
            if (s.altCount == 1) {
                if (large(s.alt.len)) cls = 2;
            } else {
                // One large ALT allele is enough to move the whole record to the SV class.
                std::vector<VE::Allele> list = Site::alleles(s);
                for (size_t i = 1; i < list.size(); ++i)
                    if (large(list[i].len)) cls = 2;
            }
        }
        const std::vector<int32_t> gts = Site::genotypeClasses(s);
        Counters* c = cellOf<Counters>(cell);
        // Grows with the number of samples and does not shrink. It must come before the references
        // to cells are taken below, since a resize can move them.
        if (c->cells.size() < 3 * (gts.size() + 1)) c->cells.resize(3 * (gts.size() + 1));
        // Ti and Tv are kept for biallelic SNPs, so ti + tv can be smaller than n.
        const bool tDefined = cls == 0 && s.altCount == 1;
        const uint32_t t = tDefined && transition(s.alt.text[0], s.ref.text[0]) ? 1 : 0;
        Cell& site = c->cells[size_t(cls)];
        ++site.n;
        // Any paired comp record counts here, whether or not --known named its track.
        if (p.comp.record) ++site.known;
        if (strstr(s.record->info(), "DP=")) ++site.dp;
        if (tDefined) {
            site.ti += t;
            site.tv += 1 - t;
        }
        const bool formatDp = strstr(s.record->format(), "DP") != nullptr;
        for (size_t k = 0; k < gts.size(); ++k) {
            // Samples that are hom-ref, not called or unreadable do not carry the variant and are
            // passed over.
            if (gts[k] != 2 && gts[k] != 3) continue;
            // Group 0 belongs to the site, so sample k starts at 3 * (k + 1): the indels of the
            // second sample are in cell 3 * 2 + 1 = 7.
            Cell& sc = c->cells[3 * (k + 1) + size_t(cls)];
            ++sc.n;
            if (formatDp) ++sc.dp;
            if (tDefined) {
                sc.ti += t;
                sc.tv += 1 - t;
            }
        }
    }
    // The two sides can differ in length, so the target grows to the longer one first; its new
    // cells start at zero.
    void merge(Evaluation* into, const Evaluation* from) const override {
        auto& a = static_cast<Counters*>(into)->cells;
        const auto& b = static_cast<const Counters*>(from)->cells;
        if (a.size() < b.size()) a.resize(b.size());
        for (size_t i = 0; i < b.size(); ++i) a[i].add(b[i]);
    }
    std::vector<Column> columns() const override {
        return {{"nSamples", "%d"},          {"nProcessedLoci", "%d"},     {"nSNPs", "%d"},
                {"TiTvRatio", "%.2f"},       {"SNPNoveltyRate", "%s"},     {"nSNPsPerSample", "%d"},
                {"TiTvRatioPerSample", "%.2f"}, {"SNPDPPerSample", "%.1f"}, {"nIndels", "%d"},
                {"IndelNoveltyRate", "%s"},  {"nIndelsPerSample", "%d"},   {"IndelDPPerSample", "%.1f"},
                {"nSVs", "%d"},              {"SVNoveltyRate", "%s"},      {"nSVsPerSample", "%d"}};
    }
    void printRow(FILE* out, const Evaluation* r, int) const override {
        const auto& cells = static_cast<const Counters*>(r)->cells;
        // Leaves out the site group. genotypeClasses returns at least one entry even for a line
        // without samples, so cells filled by update give an N of 1 or more.
        const int32_t N = int32_t(cells.size() / 3) - 1;
        const int32_t Nd = N > 0 ? N : 1;
        uint32_t n[3] = {}, dp[3] = {};
        double titv = 0;
        for (int32_t s = 1; s <= N; ++s)
            for (int k = 0; k < 3; ++k) {
                const Cell& c = cells[size_t(3 * s + k)];
                n[k] += c.n;
                dp[k] += c.dp;
                // Sums up one ratio per sample, which printing divides by the number of samples.
                // Samples with 20/10 and 8/2 give (2 + 4) / 2 = 3.00, whereas the pooled counts
                // would give 28/12 = 2.33.
                if (k == 0) titv += double(c.ti) / den(c.tv);
            }
        // 40 known of 50 sites give 20.00. An empty class prints 100.00, as den makes the share 0.
        auto novelty = [&](int k) { return 100 - double(cells[size_t(k)].known) / den(cells[size_t(k)].n) * 100; };
        // Site values come from the first three cells, per-sample ones from the sums above. The
        // per-sample counts use integer division: 7 SNP calls over 2 samples print 3.
        fprintf(out, "\t%d\t%llu\t%u\t%.2f\t%.2f\t%d\t%.2f\t%.1f", N, (unsigned long long)loci_, cells[0].n,
                double(cells[0].ti) / den(cells[0].tv), novelty(0), int32_t(n[0]) / Nd, titv / Nd,
                double(dp[0]) / Nd);
        fprintf(out, "\t%u\t%.2f\t%d\t%.1f\t%u\t%.2f\t%d", cells[1].n, novelty(1), int32_t(n[1]) / Nd,
                double(dp[1]) / Nd, cells[2].n, novelty(2), int32_t(n[2]) / Nd);
    }

private:
    const uint64_t& loci_;
};

}  // namespace

// The position in this list is the evaluator's index within a block of cells and also the order of
// the report tables. The loci counter is passed on by reference to the three evaluators that print
// it, so it must outlive them.
std::vector<std::unique_ptr<VariantEvaluator::Evaluator>> makeEvaluators(const uint64_t& processedLoci) {
    std::vector<std::unique_ptr<VE::Evaluator>> out;
    out.push_back(std::make_unique<CompOverlap>());
    out.push_back(std::make_unique<CountVariants>(processedLoci));
    out.push_back(std::make_unique<IndelLengthHistogram>());
    out.push_back(std::make_unique<IndelSummary>());
    out.push_back(std::make_unique<MultiallelicSummary>(processedLoci));
    out.push_back(std::make_unique<TiTvVariantEvaluator>());
    out.push_back(std::make_unique<ValidationReport>());
    out.push_back(std::make_unique<VariantSummary>(processedLoci));
    return out;
}

// The order sets the weight of each stratifier in the combination index: CompRod changes slowest
// and Novelty fastest. writeReport prints the stratifier columns in the same order.
std::vector<std::unique_ptr<VariantEvaluator::Stratifier>> makeStratifiers(const std::vector<std::string>& compNames,
                                                                          const std::vector<std::string>& evalNames,
                                                                          const std::set<int32_t>& knownComps) {
    std::vector<std::unique_ptr<VE::Stratifier>> out;
    out.push_back(std::make_unique<CompRod>(compNames));
    out.push_back(std::make_unique<EvalRod>(evalNames));
    out.push_back(std::make_unique<JexlExpression>());
    out.push_back(std::make_unique<Novelty>(knownComps));
    return out;
}

}  // namespace korva::varcal
