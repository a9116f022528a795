// VariantEvaluator: pairs eval-track records with comp-track records per start, counts them per stratum with eight evaluators and writes a GATKReport file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "driver/algo.h"
#include "readdata/vcfcache.h"

namespace korva::varcal {

class VariantEvaluator : public TypedAlgo<VariantEvaluator> {
public:
    class Engine;
    class Evaluator;
    class Stratifier;

    // An allele as text pointer and length (symbolic alleles as their one-byte code).
    struct Allele {
        const char* text = "";
        int32_t len = 0;
        bool operator==(const Allele& o) const;
    };

    // One side of a pair: a parsed VCF line, or nothing.
    struct Site {
        const VCFCache::Record* record = nullptr;
        int32_t track = -1;
        int32_t type = 0;  // bits: 1 SNP, 2 INDEL, 4 MNP, 8 symbolic
        int32_t altCount = 0;
        Allele ref;
        Allele alt;  // the first ALT allele

        void parse(const VCFCache::Record* rec, int32_t trackIndex);
        static int32_t matchLevel(const Site& eval, const Site& comp);
        static bool sameAlleles(const Site& a, const Site& b);
        // REF then every ALT allele in column order.
        static std::vector<Allele> alleles(const Site& site);
        // Per sample field: 0 no call, 1 hom-ref, 2 hom-var, 3 het, -1 anything else; one -1
        // for a line without samples.
        static std::vector<int32_t> genotypeClasses(const Site& site);
        // False for an empty FILTER, "." and "PASS".
        static bool filtered(const VCFCache::Record* rec);
    };

    struct SitePair {
        Site eval;
        Site comp;
    };

    // Base of every evaluator's counter record.
    class Evaluation {
    public:
        virtual ~Evaluation() = default;
    };

    // Per stratifier, a set/unset byte per state; calls fn(index, states) for each combination
    // of set bits, last stratifier fastest.
    template <class F>
    static void forEachCombination(const std::vector<std::vector<uint8_t>>& bits, F&& fn);

    class Result : public Algo::Result {
    public:
        ~Result() override;
        uint64_t processedLoci = 0;
        std::vector<Evaluation*> cells;
    };

    VariantEvaluator(DriverContext* context, int argc, char** argv);
    ~VariantEvaluator() override;

    void init() override;
    void mergeResult(const Step& step, std::unique_ptr<Result> result);
    std::unique_ptr<Algo::Engine> createEngine(DriverContext* walkerContext, int index) override;
    void finish() override;

    // Writes the report tables to an open stream; false on a write error.
    bool writeReport(FILE* out) const;

    // Counts one pair into the cells of every combination its strata give.
    void evaluate(const SitePair& pair, std::vector<Evaluation*>& cells,
                  std::vector<std::vector<uint8_t>>& bits) const;

    std::vector<std::string> evalPaths, evalNames, compPaths, compNames;
    std::set<int32_t> knownComps;
    std::string outputPath;
    std::vector<std::unique_ptr<Evaluator>> evaluators;
    std::vector<std::unique_ptr<Stratifier>> stratifiers;
    std::vector<std::vector<std::string>> stateNames;
    int32_t cellCount = 0;
    Result totals;
    std::vector<std::unique_ptr<VCFCache>> evalReaders;
    std::vector<std::unique_ptr<VCFCache>> compReaders;
    size_t compStates = 0;  // comp tracks, or 1 ("none") without any

private:
    FILE* out_ = nullptr;
    std::string pending_;
};

class VariantEvaluator::Stratifier {
public:
    virtual ~Stratifier() = default;
    virtual std::string name() const = 0;
    virtual std::vector<std::string> states() const = 0;
    virtual void stratify(const SitePair& pair, std::vector<uint8_t>& bits) const = 0;
};

class VariantEvaluator::Evaluator {
public:
    struct Column {
        const char* name;
        const char* header;
    };
    virtual ~Evaluator() = default;
    virtual std::string name() const = 0;
    virtual std::string description() const = 0;
    virtual void update(Evaluation*& cell, const SitePair& pair) const = 0;
    virtual void merge(Evaluation* into, const Evaluation* from) const = 0;
    virtual std::vector<Column> columns() const = 0;
    virtual int rowsPerStratum() const { return 1; }
    virtual void printRow(FILE* out, const Evaluation* record, int row) const = 0;
};

class VariantEvaluator::Engine : public Algo::Engine {
public:
    Engine(DriverContext* context, VariantEvaluator* algo);
    ~Engine() override;
    void beginShard() override;
    void process(Locus begin, Locus end) override;
    std::unique_ptr<Algo::Result> takeResult() override;

private:
    VariantEvaluator* ve_;
    std::vector<std::unique_ptr<VCFCache>> evalReaders_, compReaders_;
    std::vector<Evaluation*> cells_;
    uint64_t processedLoci_ = 0;
    std::vector<VCFCache::Record*> records_;
    std::map<uint32_t, std::vector<SitePair>> byStart_;
    std::vector<std::vector<uint8_t>> bits_;
};

// The eight evaluators in report order and the four stratifiers in combination order.
std::vector<std::unique_ptr<VariantEvaluator::Evaluator>> makeEvaluators(const uint64_t& processedLoci);
std::vector<std::unique_ptr<VariantEvaluator::Stratifier>> makeStratifiers(const std::vector<std::string>& compNames,
                                                                          const std::vector<std::string>& evalNames,
                                                                          const std::set<int32_t>& knownComps);

template <class F>
void VariantEvaluator::forEachCombination(const std::vector<std::vector<uint8_t>>& bits, F&& fn) {
    const size_t n = bits.size();
    std::vector<int32_t> states(n, 0);
    auto next = [&](size_t k, int32_t from) {
        for (int32_t s = from; s < int32_t(bits[k].size()); ++s)
            if (bits[k][size_t(s)]) return s;
        return int32_t(-1);
    };
    for (size_t k = 0; k < n; ++k)
        if ((states[k] = next(k, 0)) < 0) return;
    for (;;) {
        int64_t index = 0;
        for (size_t k = 0; k < n; ++k) index = index * int64_t(bits[k].size()) + states[k];
        fn(index, states);
        size_t k = n;
        for (;;) {
            if (k == 0) return;
            --k;
            int32_t s = next(k, states[k] + 1);
            if (s >= 0) {
                states[k] = s;
                break;
            }
            states[k] = next(k, 0);
        }
    }
}

}  // namespace korva::varcal
