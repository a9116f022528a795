// System information for the run report, clock and peak memory figures.
#pragma once

#include <cstdint>

namespace korva::inline base {

// System and processor description (uname and cpuid lines), rebuilt on each call into one
// process-wide buffer of 1024 bytes.
const char* getSystemInfo();

// Time of day in seconds.
double nowSeconds();

// Peak resident set size of the process in bytes.
uint64_t peakRssBytes();

}  // namespace korva::inline base
