// Shard scheduler: step cutting, per-walker queues with stealing, merge watermark, back-pressure and progress lines.
#include "driver/sharder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/sysinfo.h"
#include "driver/driver.h"
#include "readdata/locus.h"

namespace korva::inline driver {

namespace {

std::mutex g_progressLock;
int g_stdinIsSocket = -1;  // -1 until known

// Writes a progress line to standard error, and also to standard input when that is a socket.
void writeProgress(const char* line, size_t len) {
    std::lock_guard<std::mutex> g(g_progressLock);
    if (g_stdinIsSocket < 0) {
        struct stat st;
        // A failed fstat means no socket: descriptor 0 may be a file opened later.
        g_stdinIsSocket = fstat(0, &st) == 0 && S_ISSOCK(st.st_mode);
    }
    if (g_stdinIsSocket) {
        ssize_t n = write(0, line, len);
        (void)n;
    }
    ssize_t n = write(2, line, len);
    (void)n;
}

}  // namespace

// At least one queue is made even for a count of 0, because nextLocked falls back on queue 0.
ShardScheduler::ShardScheduler(int queueCount, const DriverOptions& opt)
    : queues_(queueCount > 0 ? queueCount : 1),
      queueCount_(queueCount),
      groupRefLen_(opt.shardGroupRefLen),
      groupChrNum_(opt.shardGroupChrNum),
      interPolicy_(opt.interStealPolicy),
      intraPolicy_(opt.intraStealPolicy) {}

// Cuts the next group of steps into an empty queue; false means nothing is left to cut. lock_ must
// be held, as produce moves the shared cutting position.
bool ShardScheduler::refill(std::vector<Step>& queue) {
    queue.clear();
    const char* last = nullptr;
    int64_t runStart = 0, span = 0, earlier = 0;
    int32_t contigs = 0;
    Step s;
    while (produce(s)) {
        queue.push_back(s);
        if (last && strcmp(last, s.contig) == 0) {
            span = int64_t(s.end) - runStart;
        } else {
            ++contigs;
            earlier += span;
            runStart = s.start;
            span = int64_t(s.end) - int64_t(s.start);
            last = s.contig;
        }
        // The step that reaches a limit still belongs to the group. With steps of 1000000 on one
        // long contig and groupRefLen_ 2500000, spans of 1000000, 2000000 and 3000000 give three
        // steps; with groupRefLen_ 1 each such step is its own group.
        if (earlier + span >= groupRefLen_ || contigs >= groupChrNum_ || isNoCoor(s.contig)) break;
    }
    return !queue.empty();
}

bool ShardScheduler::next(Step& out, int q) {
    std::lock_guard<std::mutex> g(lock_);
    return nextLocked(out, q);
}

// Serves queue q first, refills it when empty, and steals only once produce has run dry; false
// then means no queue holds a step. lock_ must be held.
bool ShardScheduler::nextLocked(Step& out, int q) {
    int n = int(queues_.size());
    // Without a valid q, the lowest-numbered queued step is wanted. Comparing fronts is enough:
    // steps are pushed in cutting order and erasing keeps that order.
    if (q < 0 || q >= n) {
        q = -1;
        for (int i = 0; i < n; ++i)
            if (!queues_[i].empty() && (q < 0 || queues_[i].front().stepNumber < queues_[q].front().stepNumber)) q = i;
        if (q < 0) q = 0;
    }
    std::vector<Step>& own = queues_[q];
    if (!own.empty() || refill(own)) {
        out = own.front();
        own.erase(own.begin());
        return true;
    }
    int victim = -1;
    if (interPolicy_ == 0) {  // least
        for (int i = 0; i < n; ++i)
            if (!queues_[i].empty() && (victim < 0 || queues_[i].size() < queues_[victim].size())) victim = i;
    } else if (interPolicy_ == 1) {  // most
        for (int i = 0; i < n; ++i)
            if (!queues_[i].empty() && (victim < 0 || queues_[i].size() > queues_[victim].size())) victim = i;
    } else {  // random among the non-empty queues
        std::vector<int> candidates;
        for (int i = 0; i < n; ++i)
            if (!queues_[i].empty()) candidates.push_back(i);
        if (!candidates.empty()) victim = candidates[size_t(nrand48(random_)) % candidates.size()];
    }
    if (victim < 0) return false;
    std::vector<Step>& v = queues_[victim];
    size_t at = intraPolicy_ == 0 ? 0 : intraPolicy_ == 1 ? v.size() - 1 : size_t(nrand48(random_)) % v.size();
    out = v[at];
    v.erase(v.begin() + ptrdiff_t(at));
    return true;
}

Sharder::Sharder(const std::vector<Step>& records, const DriverOptions& opt)
    : ShardScheduler(opt.threadCount, opt),
      records_(records),
      stepLength_(opt.stepLength ? opt.stepLength : 1),
      capacity_(opt.schedulerCapacity),
      capacityLow_(int32_t(double(opt.schedulerCapacity) * 0.8)),
      memoryCapacity_(opt.schedulerMemoryCapacity),
      memoryLow_(int64_t(double(opt.schedulerMemoryCapacity) * 0.8)),
      runningWalkers_(opt.threadCount),
      startTime_(nowSeconds()) {
    int32_t n = int32_t(records_.size());
    for (int32_t i = 0; i < n; ++i) {
        records_[i].record = i;
        records_[i].stepNumber = 0;
        if (records_[i].start < records_[i].end) basesTotal_ += records_[i].end - records_[i].start;
    }
    ranges_.assign(size_t(n), Range{});
    if (n == 0) return;  // nothing to cut: current and watermark stay -1
    // k becomes the index of the first trailing unmapped record. With 5 records of which the last
    // 2 are unmapped, k is 3: cutting starts at record 3 and returns to record 0 afterwards.
    int32_t k = n;
    while (k > 0 && isNoCoor(records_[k - 1].contig)) --k;
    if (k > 0 && k < n) {  // the unmapped reads are cut first and merged last
        current_ = k;
        deferred_ = k;
        // Record 0's first step number is not known until the unmapped records are cut; -1 matches
        // no step and keeps fileStep from blocking walkers meanwhile.
        wmStep_ = -1;
    } else {
        current_ = 0;
        deferred_ = 0;
        wmStep_ = 0;
    }
    limit_ = n;
    rangeRecord_ = current_;
    nextStart_ = records_[current_].start;
    nextStep_ = 0;
    wmRecord_ = 0;
}

Sharder::~Sharder() = default;

// Step numbers run on across records in cutting order. A record from 0 to 2500000 with stepLength_
// 1000000 gives 0-1000000, 1000000-2000000 and 2000000-2500000; an empty record still gives one
// step.
bool Sharder::produce(Step& s) {
    if (current_ < 0) return false;
    const Step& rec = records_[current_];
    s = rec;
    s.start = Locus(nextStart_);
    uint64_t next = nextStart_ + stepLength_;
    s.end = next > 0xFFFFFFFFull ? Locus(0xFFFFFFFFu) : Locus(next);
    s.stepNumber = nextStep_++;
    s.record = current_;
    nextStart_ = next;
    if (next < rec.end) return true;
    s.end = rec.end;
    ++current_;
    if (current_ < limit_) {
        nextStart_ = records_[current_].start;
        // nextStep_ is already one past the record's last step, so it closes this range and opens
        // the next. Both are set before that last step is handed out, in time for
        // advanceWatermark.
        ranges_[rangeRecord_].end = nextStep_;
        rangeRecord_ = current_;
        ranges_[current_].first = nextStep_;
        return true;
    }
    if (deferred_ > 0) {  // the "NO_COOR" run is cut: go back to record 0
        limit_ = deferred_;
        deferred_ = 0;
        current_ = 0;
        nextStart_ = records_[0].start;
        if (rangeRecord_ != 0) {
            ranges_[rangeRecord_].end = nextStep_;
            rangeRecord_ = 0;
            ranges_[0].first = nextStep_;
        }
        wmRecord_ = 0;
        wmStep_ = ranges_[0].first;
        return true;
    }
    current_ = -1;
    ranges_[rangeRecord_].end = nextStep_;
    mergerSignal_.notify_one();
    return true;
}

bool Sharder::next(Step& out, int q) {
    std::lock_guard<std::mutex> g(lock_);
    // When the other walkers are held in fileStep, the one left takes the lowest-numbered queued
    // step from whichever queue, so the watermark can move and the others resume.
    return nextLocked(out, runningWalkers_ < 2 ? -1 : q);
}

// Merge order is record first, step number second: with the watermark at record 0, step 2, an
// unmapped step 0 of record 3 is not below it despite its lower number.
bool Sharder::belowWatermark(const Step& s) const {
    if (wmRecord_ < 0) return true;
    return s.record < wmRecord_ || (s.record == wmRecord_ && s.stepNumber < wmStep_);
}

void Sharder::advanceWatermark() {
    ++wmStep_;
    if (wmStep_ == ranges_[wmRecord_].end) {
        ++wmRecord_;
        if (wmRecord_ == int32_t(records_.size())) wmRecord_ = -1;
        else wmStep_ = ranges_[wmRecord_].first;
    }
}

void Sharder::progress(const Step& step) {
    uint64_t total = basesTotal_;
    uint64_t old = total ? (basesDone_ * 100 / total) / 5 : 20;
    if (step.start < step.end) basesDone_ += step.end - step.start;
    if (!total) return;
    uint64_t p = basesDone_ * 100 / total;
    // A line is printed only when a 5% mark is crossed: 23% to 26% goes from 4 to 5 and prints,
    // 26% to 29% stays at 5.
    if (old >= p / 5) return;
    double e = nowSeconds() - startTime_;
    char line[1024];
    int n = snprintf(line, sizeof line,
                     "progress %d%% @%s:%d, elapsed %.1fs, est remaining %.1fs, peak mem %dMB, user %.1fs, sys %.1fs, "
                     "output queue size %d\n",
                     int(p), step.contig, int(step.start + 1), e, p ? double(100 - p) * e / double(p) : 0.0,
                     int(peakRssBytes() >> 20), double(userMicros_ / 1000000), double(sysMicros_ / 1000000),
                     int(finished_.size()));
    if (n > 0) writeProgress(line, std::min(size_t(n), sizeof line - 1));
}

void Sharder::fileStep(const Step& step, Results results, uint64_t userMicros, uint64_t sysMicros) {
    std::unique_lock<std::mutex> g(lock_);
    // The walker does not count as running from here to the end of the call, so next and the wait
    // below see how many are still at work.
    --runningWalkers_;
    for (const auto& r : results)
        if (r) resultMemory_ += r->memoryBytes();
    userMicros_ += userMicros;
    sysMicros_ += sysMicros;
    if (g_progressFlag) progress(step);
    finished_.emplace(step, std::move(results));
    if (atWatermark(step)) {
        advanceWatermark();
        // Steps below the watermark may still await the merger: start the walk at the watermark.
        Step key;
        key.record = wmRecord_;
        key.stepNumber = wmStep_;
        // If the watermark was at step 4 of a longer record and 5, 6 and 8 are finished, filing 4
        // moves it to 7, where the gap stops the walk.
        for (auto it = finished_.lower_bound(key); it != finished_.end() && wmRecord_ >= 0; ++it) {
            if (belowWatermark(it->first)) continue;
            if (!atWatermark(it->first)) break;
            advanceWatermark();
        }
        mergerSignal_.notify_one();
    }
    // The last running walker does not wait, since someone must still finish the step at the
    // watermark; without that no merge could free room.
    while (runningWalkers_ > 0 && step.stepNumber > wmStep_ && wmStep_ >= 0 &&
           (finished_.size() > capacity_ || resultMemory_ > memoryCapacity_))
        walkerSignal_.wait(g);
    ++runningWalkers_;
}

size_t Sharder::awaitingMerge() {
    std::lock_guard<std::mutex> g(lock_);
    return finished_.size();
}

// Blocks until steps below the watermark are there, then hands them over in merge order. Their
// bytes stay counted in resultMemory_ until the caller reports them through releaseMerged.
bool Sharder::takeMergeable(Finished& out) {
    out.clear();
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
        while (!finished_.empty() && belowWatermark(finished_.begin()->first)) {
            auto node = finished_.extract(finished_.begin());
            out.emplace_back(node.key(), std::move(node.mapped()));
        }
        if (!out.empty()) return true;
        if (current_ < 0 && wmRecord_ < 0) return false;
        mergerSignal_.wait(g);
    }
}

void Sharder::releaseMerged(int64_t memoryBytes) {
    std::lock_guard<std::mutex> g(lock_);
    resultMemory_ -= memoryBytes;
    // Both figures must fall to 80% of their limits, not just below them, so walkers are not woken
    // for every small release: a capacity of 1000000 steps wakes them at 800000.
    if (int64_t(finished_.size()) <= capacityLow_ && resultMemory_ <= memoryLow_) walkerSignal_.notify_all();
}

}  // namespace korva::inline driver
