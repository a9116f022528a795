// GVCFtyper: the joint genotyper that merges single- or multi-sample gVCF files position by position into one multi-sample VCF and re-genotypes every merged site.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/vcall/allelecount.h"
#include "algo/vcall/variantcall.h"
#include "readdata/vcfcache.h"

namespace korva::vcall {

class GVCFtyper : public VariantCallAlgo {
public:
    class Engine;

    GVCFtyper(DriverContext* context, int argc, char** argv);
    ~GVCFtyper() override;

    std::unique_ptr<Algo::Engine> createEngine(DriverContext* walkerContext, int index) override;

    // Opens every input, checks that it is a gVCF, merges its header into ours and removes
    // the gVCF-only lines and the keys this run computes again.
    void checkInputs();

    // Prints one warning per input file, the first time one of its sample columns cannot be
    // used at a position (safe from any walker thread).
    void warnUnusable(size_t input, const char* contig, int pos);

    int maxAltAlleles = 100;
    std::vector<std::string> inputPaths;
    std::vector<std::vector<int>> inputSampleIndex;
    std::vector<std::unique_ptr<VCFCache>> inputReaders;

private:
    std::unique_ptr<std::atomic<bool>[]> warned_;
};

// Lists used while reading input records.
// Number of items of a genotype text, items separated by '/' or '|' (the ploidy).
int parseGenotypeAlleles(const char* text, size_t length, std::vector<int>& out);
// Decimal integers of a ','-separated list ("." and other non-numbers read as 0).
void parseIntList(const char* text, size_t length, std::vector<int>& out);

class GVCFtyper::Engine : public VariantCallAlgo::Engine {
public:
    // One input's record at the current position.
    struct Event {
        VCFCache::Record* record = nullptr;
        Allele ref;
        std::vector<Allele> alts;  // flag: merged index (>= 1), 0 for <NON_REF>, -1 spanning deletion
        bool startsHere = false;
    };

    // Per merged sample: allele depths over the merged alleles, depth and carried FORMAT fields.
    struct GenotypeAttr {
        std::vector<int> ad;
        int dp = 0;
        bool present = false;  // received genotype likelihoods at this site
        std::vector<std::pair<std::string, std::string>> other;  // key, value text
    };

    Engine(DriverContext* context, GVCFtyper* algo);
    ~Engine() override;

    void beginShard() override;
    void process(Locus start, Locus end) override;
    // Drops FORMAT and INFO keys that the output header does not define before writing.
    void output(VariantContext& record) override;

private:
    // One input's records of the window, in file order, and the ones covering the scan position.
    struct InputScan {
        std::vector<VCFCache::Record*> records;
        size_t next = 0;
        std::vector<VCFCache::Record*> active;
    };

    // Refuses a record that starts in the window with sample columns the header does not name,
    // no FORMAT column, or a REF that is not the reference's bases.
    void checkRecord(size_t input, const VCFCache::Record& rec);
    void callSite(Locus p);
    bool buildEvent(size_t input, VCFCache::Record* rec, bool startsHere, Event& ev);
    void limitAlleles();
    void mergeGenotypes(size_t input, Event& ev);
    void parseFormat(const char* fmt);
    void annotateAttributes(int64_t dpSum);

    GVCFtyper* gtAlgo;
    std::vector<std::vector<int>> sampleIndex_;
    std::vector<std::unique_ptr<VCFCache>> readers_;
    std::vector<InputScan> scans_;
    std::vector<Locus> sites_;   // positions of the window where a record with an allele to merge starts
    std::vector<Event> events_;  // one per input; record null when the input has none here
    std::vector<char> refWindow_;
    Locus refStart = 0, refEnd = 0;
    std::vector<Allele> alleles_;      // merged alternate alleles
    bool starAppended_ = false;        // the last merged allele is the spanning deletion "*"
    std::string extended_;             // bases of alleles extended to the merged REF length
    std::vector<GenotypeLikelihoods> likelihoods_;
    std::vector<GenotypeAttr> attrs_;
    std::vector<int64_t> inputDp_;  // per input: the DP of its sample columns merged at this site
    std::map<std::string, std::pair<bool, std::vector<double>>> infoValues_;
    // Key positions of the last FORMAT text parsed (-1 when absent).
    struct FormatLayout {
        std::string text;
        int gt = -1, pl = -1, ad = -1, dp = -1, minDp = -1;
        std::vector<std::string> keys;
        std::vector<bool> carried;  // kept in the output's sample columns
    } layout_;
    std::vector<std::pair<const char*, size_t>> formats_, fields_;
    std::vector<int> spans_;
    std::vector<int> scratch_, pl_, ad_, map_;
    GenotypeIndex merged_, own_;
    std::vector<double> sums_;
    std::set<std::string> definedFormat_, definedInfo_;
    int nSamples_ = 0;
};

}  // namespace korva::vcall
