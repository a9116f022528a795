// Process-wide timer registry and the timer lines of the run report.
#include "base/timer.h"

#include <sys/resource.h>
#include <sys/time.h>

#include <map>
#include <memory>
#include <mutex>

namespace korva::inline base {

namespace {

// Keeps the named timers of the process, takes the usage snapshots they are fed from and formats
// their totals. The lock guards the map only; measurements add to the atomic totals without it.
// Each TimerStats is held by pointer, so its address stays the same as the map grows.
struct Registry {
    std::mutex lock;
    std::map<std::string, std::unique_ptr<TimerStats>> timers;
};

Registry& registry() {
    static Registry* r = new Registry;  // lives until exit; timers may be used by exiting threads
    return *r;
}

uint64_t toMicros(const timeval& tv) { return uint64_t(tv.tv_sec) * 1000000ULL + uint64_t(tv.tv_usec); }

}  // namespace

void getUsage(UsageSnapshot& out) {
    struct rusage ru;
    // RUSAGE_THREAD covers the calling thread alone, so both snapshots of a measurement must come
    // from the same thread.
    if (getrusage(RUSAGE_THREAD, &ru) == 0) {
        out.user = toMicros(ru.ru_utime);
        out.system = toMicros(ru.ru_stime);
    } else {
        out.user = out.system = 0;
    }
    struct timeval tv;
    out.real = gettimeofday(&tv, nullptr) == 0 ? toMicros(tv) : 0;
}

TimerStats* getTimer(const std::string& name) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    // The first use of a name inserts an empty slot, which is filled while the lock is still held,
    // so two threads asking together get the same timer.
    auto& slot = r.timers[name];
    if (!slot) slot = std::make_unique<TimerStats>();
    return slot.get();
}

void printTimers(std::string& out, bool clear) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    char buf[1024];
    for (auto& [name, t] : r.timers) {
        // Totals are microseconds, printed as seconds with the rest cut off, not rounded: 1234567
        // gives 1.234.
        unsigned long long u = t->user.load(), s = t->system.load(), w = t->real.load();
        snprintf(buf, sizeof buf, "%s: %llu calls %llu.%03llu user %llu.%03llu sys %llu.%03llu real\n", name.c_str(),
                 (unsigned long long)t->calls.load(), u / 1000000, (u % 1000000) / 1000, s / 1000000,
                 (s % 1000000) / 1000, w / 1000000, (w % 1000000) / 1000);
        out += buf;
    }
    // This destroys the timers, so no thread may still hold a pointer from getTimer.
    if (clear) r.timers.clear();
}

void printTimers(FILE* out, bool clear) {
    std::string text;
    printTimers(text, clear);
    fputs(text.c_str(), out);
}

}  // namespace korva::inline base
