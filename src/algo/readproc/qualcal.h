// The QualCal algo: collects base quality recalibration statistics over a traversal and writes the table, a part file of a sharded run, the merge of part files, or the plot table of existing tables.
#pragma once

#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "algo/readproc/qualcal_collect.h"
#include "algo/readproc/qualcal_stats.h"
#include "driver/algo.h"
#include "readdata/qualcaltable.h"
#include "readdata/readgroup.h"

namespace korva::inline readdata {
class VCFCache;
}

namespace korva::readproc {

class QualCalModel;

class QualCal : public TypedAlgo<QualCal> {
public:
    class Engine;
    class Result : public Algo::Result {};

    QualCal(DriverContext* context, int argc, char** argv);
    ~QualCal() override;

    void mergeResult(const Step& step, std::unique_ptr<Result> result);
    std::unique_ptr<Algo::Engine> createEngine(DriverContext* walkerContext, int index) override;
    // Adds the engine's tables to the algo's.
    void retireEngine(std::unique_ptr<Algo::Engine> engine) override;
    void finish() override {}

    // Gives every read group with an ID and a platform a slot and a platform code, with the
    // warnings for groups that lack them.
    void registerReadGroups(const std::vector<ReadGroup>& groups);
    // Writes the plot table of the plot inputs; throws InputError on failure.
    void writePlotCsv();

    QualCalStats stats;
    std::map<std::string, int> readGroupSlotOf;
    std::map<std::string, int> platformCodeOf;
    std::vector<std::string> knownSites;
    std::string outputPath;
    std::vector<std::pair<std::string, std::string>> plotInputs;  // (table path, label)
    std::vector<std::unique_ptr<VCFCache>> knownSiteReaders;

private:
    std::mutex mutex_;
};

class QualCal::Engine : public Algo::Engine {
public:
    Engine(DriverContext* context, QualCal* algo);
    ~Engine() override;

    void beginShard() override;
    void process(Locus start, Locus end) override;
    std::unique_ptr<Algo::Result> takeResult() override { return std::make_unique<QualCal::Result>(); }

    QualCalStats stats;

private:
    QualCalCollector collector_;
    std::vector<QualCalBinding> bindings_;
    std::vector<std::unique_ptr<VCFCache>> known_;
    std::vector<std::pair<int32_t, int32_t>> intervals_;
    std::vector<Read*> reads_;
    std::vector<char> refBuffer_;
};

// Aggregates the rows of one table loaded without its model and writes them under the label.
void writePlotRows(const QualCalModel& table, std::ostream& out, const std::string& label);

}  // namespace korva::readproc
