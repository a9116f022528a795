// Process-wide run-failure flag.
#include "driver/runstatus.h"

#include <atomic>
#include <cstdio>

namespace {
// Set but never cleared here, so one reported failure marks the run to its end.
std::atomic<bool> g_failed{false};
}

void setRunFailed(const char* msg) {
    if (msg) fprintf(stderr, "%s\n", msg);
    g_failed.store(true);
}

bool runFailed() { return g_failed.load(); }
