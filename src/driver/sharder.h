// Shard scheduler: cuts step records into steps, hands them to walkers through per-walker queues with
// work stealing, and keeps the merge bookkeeping (finished steps, watermark, back-pressure) walkers and merger share.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "driver/algo.h"

namespace korva::inline driver {

struct DriverOptions;

// Queues and stealing; the cutting comes from a derived class. All members run under lock_.
class ShardScheduler {
public:
    ShardScheduler(int queueCount, const DriverOptions& opt);
    virtual ~ShardScheduler() = default;
    ShardScheduler(const ShardScheduler&) = delete;
    ShardScheduler& operator=(const ShardScheduler&) = delete;

    // Next step for walker queue q (q < 0: the queue whose first step is oldest); false when no
    // step is left anywhere.
    virtual bool next(Step& out, int q);

protected:
    // Cuts the next step; false once everything is cut. Caller holds lock_.
    virtual bool produce(Step& out) = 0;
    // Fills queue q with a group of consecutive steps; true when it is non-empty. Caller holds lock_.
    virtual bool refill(std::vector<Step>& queue);
    bool nextLocked(Step& out, int q);

    std::mutex lock_;
    std::vector<std::vector<Step>> queues_;
    unsigned short random_[3] = {7919, 0, 0};
    int32_t queueCount_;
    int32_t groupRefLen_;
    int32_t groupChrNum_;
    int32_t interPolicy_;  // 0 least, 1 most, 2 random
    int32_t intraPolicy_;  // 0 first, 1 last, 2 random
};

class Sharder : public ShardScheduler {
public:
    // One step's results, one per algo in algo order (null entries allowed).
    using Results = std::vector<std::unique_ptr<Algo::Result>>;
    using Finished = std::vector<std::pair<Step, Results>>;

    // records: the driver's step records (contig, start, end, piece index, piece), in merge order.
    Sharder(const std::vector<Step>& records, const DriverOptions& opt);
    ~Sharder() override;

    // As ShardScheduler::next, but uses the oldest queue while fewer than 2 walkers are running.
    bool next(Step& out, int q) override;

    // Files a finished step with its results (held by the scheduler until the merger takes them),
    // advances the merge watermark, prints progress, and holds the caller back while too many
    // results await merging. userMicros/sysMicros: CPU time of the step.
    void fileStep(const Step& step, Results results, uint64_t userMicros, uint64_t sysMicros);

    // Merger side: waits for the next batch of steps mergeable in genome order, removes them
    // from the finished map and returns true; false once every step is cut, finished and taken.
    bool takeMergeable(Finished& out);
    // Merger side: one taken step was merged; its results held memoryBytes.
    void releaseMerged(int64_t memoryBytes);

    uint64_t basesTotal() const { return basesTotal_; }
    // Steps filed and not yet taken by the merger.
    size_t awaitingMerge();

protected:
    bool produce(Step& out) override;

private:
    struct StepOrder {
        bool operator()(const Step& a, const Step& b) const {
            return a.record != b.record ? a.record < b.record : a.stepNumber < b.stepNumber;
        }
    };
    struct Range {
        int32_t first = 0;
        int32_t end = -1;
    };

    bool atWatermark(const Step& s) const { return s.record == wmRecord_ && s.stepNumber == wmStep_; }
    bool belowWatermark(const Step& s) const;
    void advanceWatermark();
    void progress(const Step& step);

    std::vector<Step> records_;
    uint32_t stepLength_;
    uint32_t capacity_;
    int32_t capacityLow_;
    uint64_t basesTotal_ = 0;
    uint64_t basesDone_ = 0;
    int64_t resultMemory_ = 0;
    int64_t memoryCapacity_;
    int64_t memoryLow_;
    int32_t current_ = -1;   // record being cut; -1 once every step is cut
    int32_t deferred_ = 0;   // records before a trailing "NO_COOR" run that is cut first
    int32_t limit_ = 0;
    int32_t rangeRecord_ = 0;
    int32_t nextStep_ = 0;
    uint64_t nextStart_ = 0;  // 64-bit: start + step length may pass the 32-bit range
    // Merge watermark: the first step, in (record, step number) order, not yet finished.
    // Steps are keyed by record so that several records of one piece each keep their place.
    int32_t wmRecord_ = -1;
    int32_t wmStep_ = -1;
    std::vector<Range> ranges_;  // per record, its step numbers [first, end)
    std::map<Step, Results, StepOrder> finished_;
    std::condition_variable mergerSignal_;
    std::condition_variable walkerSignal_;
    int32_t runningWalkers_;
    uint64_t userMicros_ = 0;
    uint64_t sysMicros_ = 0;
    double startTime_;
};

}  // namespace korva::inline driver
