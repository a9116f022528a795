// TNhaplotyperNovo: the tumour/normal short-variant caller with a high-mapping-quality and an all-reads class, extra per-sample values and a region-level call selection.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/onco/tnhaplotyper.h"

namespace korva::onco {

// Upper-tail Fisher exact test of the table (tAlt, tDepth / nAlt, nDepth): the probability of
// tAlt or more tumour alternatives given the margins.
double fisherPValue(int tDepth, int nDepth, int64_t tAlt, int64_t nAlt);

// Per read class and locus: the best normal genotype, per alternative allele the tumour allele
// fraction and its counts, per allele (reference first) the tumour and normal likelihoods.
struct TNInfo {
    int besti = -1, bestj = -1;
    std::vector<double> af;
    std::vector<int> refCount, altCount;
    std::vector<double> tumorGL, normalGL, normalGLF;
};

// The values of one call that the region-level selection reads.
struct NovoCallInfo : CallInfo {
    double tlod = 0, tlodLowMq = 0, tumorAF = 0, tumorAFLowMq = 0;
    double nlod = 0, nlodLowMq = 0, nlodF = 0, nlodFLowMq = 0, normalAF = 0, normalAFLowMq = 0;
    int tumorDepth = 0, tumorDepthLowMq = 0, normalDepth = 0, normalDepthLowMq = 0;
    int tumorAltHC = 0, normalAltHC = 0, tumorAltHCLowMq = 0, normalAltHCLowMq = 0;
    int ecnt = 0, minEd = 0, maxEd = 0;
    double pv = 0, pv2 = 0, pvLowMq = 0, pvLowMq2 = 0;
    bool germlineAtRisk = false;
};

class TNhaplotyperNovo : public TNhaplotyper {
public:
    class Engine;

    // Standalone: the command-line options of TNhaplotyper; call mode 3.
    TNhaplotyperNovo(DriverContext* context, int argc, char** argv);
    // Inside another algo: options from a map (unknown names ignored), call mode from "call_mode" (default 0).
    TNhaplotyperNovo(DriverContext* context, const char* name, const std::map<std::string, const char*>& options,
                     int argc, char** args);
    TNhaplotyperNovo(DriverContext* context, const char* name, const std::multimap<std::string, const char*>& options,
                     int argc, char** args);

    std::unique_ptr<Algo::Engine> createEngine(DriverContext* walkerContext, int index) override;
    void addHeaderLines(VCFHeader& header) override;

    double significanceFactor = 0.5;
    double tumorFracFloor = 0.0;
    double normalFracFloor = 0.2;
    int callMode = 3;

private:
    void setUp();
};

class TNhaplotyperNovo::Engine : public TNhaplotyper::Engine {
public:
    Engine(DriverContext* context, TNhaplotyperNovo* algo);

    void filterReads(const std::vector<Allele>& alleles, const std::vector<ReadClip>& reads,
                     std::vector<int>& clipstatus, std::vector<double>& likelihoods) override;
    bool isPoorlyModeled(const ReadClip& clip, const double* row, int count) override;
    // Normal reads first, each led by its index; then the reads the model filter left out.
    void listScoredReads(const std::vector<ReadClip>& clips, const std::vector<int>& clipstatus,
                         const std::vector<double>& likelihoods, size_t nHaps) override;
    void call_region(const Interval& region, const assembler::Haplotype& ref, std::list<Read*>& reads,
                     std::vector<ReadClip>& clips, const std::vector<Allele>& alleles, int level,
                     std::vector<int>& mate, std::vector<double>& likelihoods, VariantMap& variants,
                     std::vector<int>& clipstatus) override;

    // Class statistics of the current locus (reads whose status has every bit of mask).
    void calcTNInfo(const std::vector<ReadClip>& clips, const std::vector<int>& clipstatus, int mask, TNInfo& info,
                    int level);
    // [tumour alt, tumour ref, normal alt, normal ref, normal alt confident, normal ref confident] of
    // the 0-based alternative allele alt.
    void calcAltRefCnt(const std::vector<ReadClip>& clips, const std::vector<int>& clipstatus, int mask, int alt,
                       std::vector<int>& counts, int level);
    // Selection by call mode, ECNT/MIN_ED/MAX_ED, the p-values and the filters of a region's calls;
    // dropped calls leave both vectors.
    static void selectCalls(std::vector<std::unique_ptr<VariantContext>>& calls, std::vector<NovoCallInfo>& infos,
                            int callMode, bool detectPon, bool hasNormal, const char* contig);

    double significanceFactor = 0.5;
    double tumorFracFloor = 0.0;
    double normalFracFloor = 0.2;
    int call_mode = 3;
};

}  // namespace korva::onco
