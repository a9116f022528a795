// Walker and merger thread bodies: walkers run every algo's engine over their steps window by window,
// the merger hands the finished steps' results to the algos in genome order.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "driver/algo.h"

namespace korva::inline driver {

struct DriverOptions;
class Sharder;

class Walker {
public:
    Walker(Sharder* scheduler, const std::vector<Contig>* contigs, const std::map<std::string, int>* contigIds,
           const DriverOptions* options, std::vector<Algo*> algos, thread_coop* pool, int number)
        : scheduler_(scheduler),
          contigs_(contigs),
          contigIds_(contigIds),
          options_(options),
          algos_(std::move(algos)),
          pool_(pool),
          number_(number) {}

    // Thread body; an exception prints its text and ends the process: status 1 for a read-path
    // failure, 255 for one of an algo's own (see algoFailureStatus).
    void operator()();

private:
    struct State;
    void run(State& state);

    Sharder* scheduler_;
    const std::vector<Contig>* contigs_;
    const std::map<std::string, int>* contigIds_;
    const DriverOptions* options_;
    std::vector<Algo*> algos_;
    thread_coop* pool_;
    int number_;
    bool inAlgo_ = false;  // an algo's code is running
};

class Merger {
public:
    Merger(Sharder* scheduler, std::vector<Algo*> algos) : scheduler_(scheduler), algos_(std::move(algos)) {}

    // Thread body; an exception prints its text and ends the process with the status
    // algoFailureStatus gives it.
    void operator()();

private:
    void run();

    Sharder* scheduler_;
    std::vector<Algo*> algos_;
};

}  // namespace korva::inline driver
