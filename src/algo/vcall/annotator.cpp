// Annotator registry, setters and the key tables of the site annotators.
#include "algo/vcall/annotator.h"

#include <cstdarg>

std::map<std::string, Annotator*>& annotatorRegistry() {
    static std::map<std::string, Annotator*> registry;  // built on first use, before any annotator
    return registry;
}

static std::vector<Annotator*>& mutableOrder() {
    static std::vector<Annotator*> order;
    return order;
}

const std::vector<Annotator*>& annotatorOrder() { return mutableOrder(); }

Annotator::Annotator(const AnnotationKeyDesc* table) : keys_(table) {
    mutableOrder().push_back(this);
    for (const AnnotationKeyDesc* k = table; k->ID; ++k) annotatorRegistry()[k->ID] = this;
}

void Annotator::setValue(VariantContext& record, const char* key, const char* fmt, ...) const {
    if (!isEnabled(key)) return;
    va_list args;
    va_start(args, fmt);
    record.vaddInfo(key, fmt, args);
    va_end(args);
}

void Annotator::setInt(VariantContext& record, const char* key, int value) const {
    if (isEnabled(key)) record.addInfoInt(key, value);
}

void Annotator::setFloat(VariantContext& record, const char* key, double value) const {
    if (isEnabled(key)) record.addInfoFloat(key, value);
}

namespace {

// The site annotators' key tables. Their values are filled in by each family's annotate;
// families whose statistics are not built yet write nothing (the header still declares the
// keys that were asked for).
const AnnotationKeyDesc kAlleleCountKeys[] = {
    {0, "AN", "1", "Integer", "\"Total number of alleles in called genotypes\""},
    {0, "AC", "A", "Integer", "\"Allele count in genotypes, for each ALT allele, in the same order as listed\""},
    {0, "AF", "A", "Float", "\"Allele frequency, for each ALT allele, in the same order as listed\""},
    {0, "MLEAC", "A", "Integer",
     "\"Maximum likelihood expectation (MLE) for the allele counts, for each ALT allele, in the same order as listed\""},
    {0, "MLEAF", "A", "Float",
     "\"Maximum likelihood expectation (MLE) for the allele frequency, for each ALT allele, in the same order as listed\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationKeyDesc kCoverageKeys[] = {
    {0, "DP", "1", "Integer", "\"Combined depth across samples\""},
    {0, "MQ", "1", "Float", "\"RMS mapping quality\""},
    {0, "RAW_MQ", "1", "Float", "\"Raw data for RMS mapping quality\""},
    {0, "QD", "1", "Float", "\"Variant Confidence/Quality by Depth\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationKeyDesc kGQStatKeys[] = {
    {0, "CCC", "1", "Integer", "\"Number of called chromosomes\""},
    {0, "NCC", "1", "Integer", "\"Number of no-called samples\""},
    {0, "GQ_MEAN", "1", "Float", "\"Mean of all GQ values\""},
    {0, "GQ_STDDEV", "1", "Float", "\"Standard deviation of all GQ values\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationKeyDesc kInbreedingKeys[] = {
    {0, "InbreedingCoeff", "1", "Float",
     "\"Inbreeding coefficient as estimated from the genotype likelihoods per-sample when compared against the "
     "Hardy-Weinberg expectation\""},
    {0, "ExcessHet", "1", "Float", "\"Phred-scaled p-value for exact test of excess heterozygosity\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationKeyDesc kMQZeroKeys[] = {
    {0, "MQ0", "1", "Integer", "\"Number of MAPQ == 0 reads\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationKeyDesc kRankSumKeys[] = {
    {0, "BaseQRankSum", "1", "Float", "\"Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {0, "ClippingRankSum", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref number of hard clipped bases\""},
    {0, "MQRankSum", "1", "Float", "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {0, "ReadPosRankSum", "1", "Float", "\"Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {0, "ReadPosEndDist", "1", "Float", "\"Mean distance from either end of read\""},
    {0, "NBQ", "1", "Float", "\"Mean Neighboring Base Quality, includes 5bp on both sides\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
const AnnotationKeyDesc kStrandBiasKeys[] = {
    {0, "FS", "1", "Float", "\"Phred-scaled p-value using Fisher's exact test to detect strand bias\""},
    {0, "SOR", "1", "Float", "\"Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// A family whose statistics come later: declared and registered, writes nothing yet.
class PendingAnnotator final : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VariantContext&, const CallSite&) const override {}
};

// Registration order is the order of these definitions (one translation unit).
PendingAnnotator alleleCountAnnotator(kAlleleCountKeys);
PendingAnnotator coverageAnnotator(kCoverageKeys);
PendingAnnotator gqStatAnnotator(kGQStatKeys);
PendingAnnotator inbreedingAnnotator(kInbreedingKeys);
PendingAnnotator mqZeroAnnotator(kMQZeroKeys);
PendingAnnotator rankSumAnnotator(kRankSumKeys);
PendingAnnotator strandBiasAnnotator(kStrandBiasKeys);

}  // namespace
