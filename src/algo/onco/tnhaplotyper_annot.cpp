// TNhaplotyper's annotation keys (tandem repeat, per-allele quality sums, read-orientation counts) and the helpers that fill its sample fields.
#include <cmath>
#include <cstring>

#include "algo/onco/tnhaplotyper.h"
#include "readdata/read.h"

namespace korva::onco {

using vcall::AnnotationKeyDesc;
using vcall::Annotator;
using vcall::CallSite;

namespace {

// The values of these keys are written by the caller's sample-field step; the annotators only
// declare the keys so that the header carries their definitions.
class OxoGReadCountsAnnotator : public Annotator {
public:
    OxoGReadCountsAnnotator() : Annotator(kKeys) {}
    void annotate(VariantContext&, const CallSite&) const override {}

private:
    static constexpr AnnotationKeyDesc kKeys[] = {
        {1, "ALT_F1R2", "1", "Integer", "\"Count of reads in F1R2 pair orientation supporting the alternate allele\""},
        {1, "ALT_F2R1", "1", "Integer", "\"Count of reads in F2R1 pair orientation supporting the alternate allele\""},
        {1, "FOXOG", "1", "Float", "\"Fraction of alt reads indicating OxoG error\""},
        {1, "REF_F1R2", "1", "Integer", "\"Count of reads in F1R2 pair orientation supporting the reference allele\""},
        {1, "REF_F2R1", "1", "Integer", "\"Count of reads in F2R1 pair orientation supporting the reference allele\""},
        {0, nullptr, nullptr, nullptr, nullptr},
    };
};

// QSS carries a sum for the reference allele and one for the alternate: Number R.
class BaseQualSumPerAlleleAnnotator : public Annotator {
public:
    BaseQualSumPerAlleleAnnotator() : Annotator(kKeys) {}
    void annotate(VariantContext&, const CallSite&) const override {}

private:
    static constexpr AnnotationKeyDesc kKeys[] = {
        {1, "QSS", "R", "Integer", "\"Sum of base quality scores for each allele\""},
        {0, nullptr, nullptr, nullptr, nullptr},
    };
};

class DepthPerAlleleAnnotator : public Annotator {
public:
    DepthPerAlleleAnnotator() : Annotator(kKeys) {}
    void annotate(VariantContext&, const CallSite&) const override {}

private:
    static constexpr AnnotationKeyDesc kKeys[] = {{0, nullptr, nullptr, nullptr, nullptr}};
};

class TandemRepeatAnnotator : public Annotator {
public:
    TandemRepeatAnnotator() : Annotator(kKeys) {}
    void annotate(VariantContext&, const CallSite&) const override {}

private:
    static constexpr AnnotationKeyDesc kKeys[] = {
        {0, "RPA", ".", "Integer",
         "\"Number of times tandem repeat unit is repeated, for each allele (including reference)\""},
        {0, "RU", "1", "String", "\"Tandem repeat unit (bases)\""},
        {0, "STR", "0", "Flag", "\"Variant is a short tandem repeat\""},
        {0, nullptr, nullptr, nullptr, nullptr},
    };
};

OxoGReadCountsAnnotator oxoGReadCounts;
BaseQualSumPerAlleleAnnotator baseQualSumPerAllele;
DepthPerAlleleAnnotator depthPerAllele;
TandemRepeatAnnotator tandemRepeat;

}  // namespace

void bestTwoAlleles(const double* row, int count, int& best, int& second) {
    best = second = -1;
    for (int i = 0; i < count; ++i) {
        if (best == -1 || row[i] > row[best] + 1e-6) {
            second = best;
            best = i;
        } else if (second == -1 || row[i] > row[second] + 1e-6) {
            second = i;
        }
    }
}

int tandemRepeatUnit(const char* bases, int n) {
    for (int i = 1; i <= n / 2; ++i) {
        if (n % i != 0) continue;
        bool whole = true;
        for (int k = 0; k + i < n && whole; ++k) whole = bases[k] == bases[k + i];
        if (whole) return i;
    }
    return n;
}

int sampleHash(int a, int b) {
    return ((a * 32719 + 32722) % 32749) % b;
}

void addOxoGCounts(VariantContext& record, const std::vector<ReadClip>& reads, const std::vector<int>& clipstatus,
                   const double* likelihoods, int altCount, int calledAlt, int sampleIndex, const char* sampleName,
                   bool normal) {
    if (reads.empty()) {
        for (const char* key : {"ALT_F1R2", "ALT_F2R1", "REF_F1R2", "REF_F2R1"})
            record.addFormat(sampleName, key, "%d", 0);
        record.addFormat(sampleName, "FOXOG", "%s", ".");
        return;
    }
    const int width = altCount + 1;
    int altF1R2 = 0, altF2R1 = 0, refF1R2 = 0, refF2R1 = 0;
    for (size_t i = 0; i < reads.size(); ++i) {
        const Read* r = reads[i].read;
        const double* row = likelihoods + i * size_t(width);
        if (!r || std::isnan(row[0]) || !(clipstatus[i] & CLIP_ANNOTATE)) continue;
        if (!r->rg || r->rg->sampleIndex != sampleIndex) continue;
        if (!normal && (r->mapq < 1 || r->mapq > 254)) continue;
        if (!r->isPaired()) continue;
        int best, second;
        bestTwoAlleles(row, width, best, second);
        if (best < 0 || second < 0 || !(row[best] - row[second] > 0.2)) continue;
        const bool f1r2 = r->isReverse() != r->isFirstOfPair();

        if (best == 0)
            ++(f1r2 ? refF1R2 : refF2R1);
        else if (best == calledAlt + 1)
            ++(f1r2 ? altF1R2 : altF2R1);
    }
    record.addFormat(sampleName, "ALT_F1R2", "%d", altF1R2);
    record.addFormat(sampleName, "ALT_F2R1", "%d", altF2R1);
    record.addFormat(sampleName, "REF_F1R2", "%d", refF1R2);
    record.addFormat(sampleName, "REF_F2R1", "%d", refF2R1);
    const int alts = altF1R2 + altF2R1;
    if (alts > 0 && record.ref.length == 1 && !record.alt.empty() && record.alt[0].length == 1) {
        const char b = record.ref.bases[0];
        const double fox = (b == 'A' || b == 'C') ? double(altF2R1) / alts : double(altF1R2) / alts;
        record.addFormat(sampleName, "FOXOG", "%.3f", fox);
    } else {
        record.addFormat(sampleName, "FOXOG", "%s", ".");
    }
}

}  // namespace korva::onco
