// LocusCollector: the first pass of duplicate marking, writing the score-info file of the reads whose mate lies far away.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/dedup/scoreinfo.h"
#include "algo/dedup/vcfmerger.h"
#include "driver/algo.h"

namespace korva::inline readdata {
class Read;
}

namespace korva::dedup {

class LocusCollector : public TypedAlgo<LocusCollector> {
public:
    using Options = ScoreInfoOptions;
    class Engine;
    class Result : public Algo::Result {
    public:
        std::string path;
        std::map<std::string, long> counters;
    };

    LocusCollector(DriverContext* context, int argc, char** argv);
    ~LocusCollector() override;

    void mergeResult(const Step& step, std::unique_ptr<Result> result);
    std::unique_ptr<Algo::Engine> createEngine(DriverContext* walkerContext, int index) override;
    void finish() override;

    const Options& options() const { return opt_; }
    const std::string& outputPath() const { return outputPath_; }

private:
    Options opt_;
    ScoreInfoSettings settings_;  // told in the text form's header
    int blockSize_ = 1000000;
    std::string outputPath_;
    FILE* out_ = nullptr;
    std::string pending_;  // the text output's name until it is complete
    std::map<std::string, long> counters_;
    std::unique_ptr<VcfMerger> merger_;
    bool finished_ = false;
};

class LocusCollector::Engine : public Algo::Engine {
public:
    Engine(DriverContext* context, LocusCollector* algo);
    ~Engine() override;

    void beginShard() override;
    void process(Locus begin, Locus end) override;
    std::unique_ptr<Algo::Result> takeResult() override;
    virtual void processReads(int start, int end, const std::vector<Read*>& reads);

private:
    LocusCollector* lc_;
    std::string outputPath_;
    std::string stepPath_;
    FILE* fp_ = nullptr;
    std::map<std::string, long> counters_;
    std::vector<Read*> reads_;
    // Records are numbered and reduced in windows of their own, whatever the run's steps and windows.
    ScoreInfoWindows windows_;
};

}  // namespace korva::dedup
