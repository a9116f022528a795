// Tests of the profiling timers and their run-report lines.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/timer.h"

namespace korva {

namespace {

// The report line of one timer.
std::string lineOf(const std::string& name) {
    std::string all;
    printTimers(all, false);
    // The ": " after the name keeps it from matching a longer name that begins with it. An
    // unlisted timer gives an empty string, and the newline is left off.
    size_t p = all.find(name + ": ");
    if (p == std::string::npos) return "";
    return all.substr(p, all.find('\n', p) - p);
}

TEST(DriverTimer, LineFormat) {
    struct Case {
        const char* name;
        uint64_t calls, user, sys, real;
        const char* line;
    } cases[] = {
        {"timer_test_a", 1, 0, 0, 2500000, "timer_test_a: 1 calls 0.000 user 0.000 sys 2.500 real"},
        {"timer_test_b", 3, 999, 1000, 61001999, "timer_test_b: 3 calls 0.000 user 0.001 sys 61.001 real"},
        {"timer_test_c", 0, 0, 0, 0, "timer_test_c: 0 calls 0.000 user 0.000 sys 0.000 real"},
    };
    // The fields hold microseconds and the report prints seconds cut, not rounded, to three
    // decimals: 999 gives 0.000, 1000 gives 0.001 and 61001999 gives 61.001.
    for (auto& c : cases) {
        TimerStats* t = getTimer(c.name);
        t->calls = c.calls;
        t->user = c.user;
        t->system = c.sys;
        t->real = c.real;
        EXPECT_EQ(lineOf(c.name), c.line);
    }
}

TEST(DriverTimer, NullScopedTimerAndSharedCounts) {
    { ScopedTimer nothing(nullptr); }
    TimerStats* t = getTimer("timer_test_shared");
    EXPECT_EQ(t, getTimer("timer_test_shared"));
    auto body = [t] {
        // Each pass builds and destroys one timer, adding one call, so two threads of 1000 passes
        // must reach 2000 with no update lost.
        for (int i = 0; i < 1000; ++i) ScopedTimer s(t);
    };
    std::thread a(body), b(body);
    a.join();
    b.join();
    EXPECT_EQ(t->calls.load(), 2000u);
}

TEST(DriverTimer, StopAddsOnce) {
    TimerStats* t = getTimer("timer_test_stop");
    ScopedTimer s(t);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    s.stop();
    s.stop();
    // Checked while s is still in scope, so the count comes from the two stop() calls alone.
    EXPECT_EQ(t->calls.load(), 1u);
    EXPECT_GE(t->real.load(), 5000u);
}

}  // namespace

}  // namespace korva
