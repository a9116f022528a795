// Named profiling timers (call count, user, system and wall time) and the scoped measurement that adds to them.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

namespace korva::inline base {

struct UsageSnapshot {
    uint64_t user = 0;    // microseconds of user CPU of the calling thread
    uint64_t system = 0;  // microseconds of system CPU of the calling thread
    uint64_t real = 0;    // wall-clock microseconds
};

// Accumulated totals of one named timer; never moves once created.
struct TimerStats {
    std::atomic<uint64_t> user{0};
    std::atomic<uint64_t> system{0};
    std::atomic<uint64_t> real{0};
    std::atomic<uint64_t> calls{0};
};

void getUsage(UsageSnapshot& out);

// Returns the timer of that name, creating it if absent. The pointer stays valid for the run.
TimerStats* getTimer(const std::string& name);

// Writes one line per timer, in name order; removes every timer when clear is set.
void printTimers(FILE* out, bool clear);
// Same lines appended to a string (the run report is built in memory).
void printTimers(std::string& out, bool clear);

class ScopedTimer {
public:
    explicit ScopedTimer(TimerStats* stats) : stats_(stats) {
        if (stats_) {
            getUsage(start_);
            running_ = true;
        }
    }
    ~ScopedTimer() { stop(); }
    ScopedTimer(const ScopedTimer&) = delete;
    ScopedTimer& operator=(const ScopedTimer&) = delete;

    void stop() {
        if (running_ && stats_) {
            getUsage(stop_);
            stats_->user.fetch_add(stop_.user - start_.user, std::memory_order_relaxed);
            stats_->system.fetch_add(stop_.system - start_.system, std::memory_order_relaxed);
            stats_->real.fetch_add(stop_.real - start_.real, std::memory_order_relaxed);
            stats_->calls.fetch_add(1, std::memory_order_relaxed);
        }
        running_ = false;
    }

private:
    TimerStats* stats_;
    UsageSnapshot start_;
    bool running_ = false;
    UsageSnapshot stop_;
};

}  // namespace korva::inline base
