// ApplyVarCal: copies a call set with the recalibration VCF's INFO items and a FILTER value chosen by tranche or VQSLOD cut-off.
#pragma once

#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "algo/varcal/varcal_tranche.h"
#include "driver/algo.h"
#include "readdata/vcfcache.h"
#include "readdata/vcfwriter.h"

namespace korva::inline readdata {
class IOHandle;
}

namespace korva::varcal {

class ApplyVarCal : public TypedAlgo<ApplyVarCal> {
public:
    class Engine;

    // One step's temporary file with its index entries.
    class Result : public Algo::Result, public VCFWriter::Result {
    public:
        std::string tempPath;
    };

    // The editable form of one call-set line.
    struct ParsedRecord {
        int32_t alleleClass = 0;
        const VCFCache::Record* record = nullptr;
        std::vector<std::string> filters;
        std::map<std::string, std::string> info;

        void parse(const VCFCache::Record& rec);
        // Replaces an empty, "." or PASS list; else appends a code not yet listed. PASS is
        // never added beside other codes.
        void addFilter(const std::string& code);
        // Drops the codes of the set: the recalibration's verdict stands in for them.
        void dropFilters(const std::set<std::string>& codes);
        // Whether every FILTER code is empty, ".", PASS or in the set: a site VarCal collects
        // with that --ignore_input_filters list, so one with a recalibration record.
        bool passesFilters(const std::set<std::string>& ignored) const;
        // The line with FILTER and INFO rebuilt (INFO items in key order), up to the last
        // non-empty column.
        void format(std::string& out) const;
    };

    ApplyVarCal(DriverContext* context, int argc, char** argv);
    ~ApplyVarCal() override;

    void init() override;
    void mergeResult(const Step& step, std::unique_ptr<Result> result);
    std::unique_ptr<Algo::Engine> createEngine(DriverContext* walkerContext, int index) override;
    // Says what the recalibration file left out: a warning for some sites without a
    // recalibration record, a failed run when no site has one (the files do not belong together).
    void finish() override;
    // Counts a site VarCal would have scored: whether it found its VQSLOD, and where it is.
    void countSite(bool scored, int32_t contig, uint32_t pos, const std::string& what);

    // PASS, a tranche name, the lowest tranche's name with "+", or LOW_VQSLOD.
    std::string chooseFilter(double vqslod) const;
    bool trancheMode() const { return sensitivity > 0 && !tranches.empty(); }

    int32_t varTypeMask = 1;
    std::unique_ptr<VCFWriter> writer;
    std::string outputPath;
    std::string vcf;
    std::string recal;
    std::string tranchesFile;
    std::vector<std::unique_ptr<Tranche>> tranches;
    std::set<std::string> ignoredFilters;  // input FILTER codes the recalibration's verdict replaces
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIds;
    double sensitivity = 0;
    double vqslodCutoff = -1.7976931348623157e308;
    std::unique_ptr<VCFCache> callReader;
    std::unique_ptr<VCFCache> recalReader;

private:
    void copyHeader();

    std::mutex countLock_;
    int64_t expected_ = 0;  // sites VarCal would have scored
    int64_t missing_ = 0;   // of those, sites left without a VQSLOD
    int32_t firstContig_ = INT32_MAX;
    uint32_t firstPos_ = 0;
    std::string firstMissing_;
};

class ApplyVarCal::Engine : public Algo::Engine {
public:
    Engine(DriverContext* context, ApplyVarCal* algo);
    void beginShard() override;
    void process(Locus start, Locus end) override;
    std::unique_ptr<Algo::Result> takeResult() override;

private:
    // Refuses a recalibration record without an END after its POS or a finite VQSLOD.
    void checkRecal(const VCFCache::Record& r, const ParsedRecord& cal) const;

    ApplyVarCal* apply_;
    std::string tempPath_;
    std::unique_ptr<VCFWriter> writer_;
    std::unique_ptr<VCFCache> calls_;
    std::unique_ptr<VCFCache> recal_;
    std::vector<VCFCache::Record*> callRecords_;
    std::vector<VCFCache::Record*> recalRecords_;
    std::string line_;
};

}  // namespace korva::varcal
