// System information, clock and peak memory.
#include "base/sysinfo.h"

#include <sys/resource.h>
#include <sys/time.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/cpu.h"

namespace korva::inline base {

namespace {

// Describes the system and processor as text, and reads the clock and the process's peak memory.
// getSystemInfo starts this buffer afresh and fills it line by line through append, asking for a
// cpuid leaf only once the processor has reported that it exists. Callers share the buffer, so a
// new call overwrites the text an earlier one returned.
char g_info[1024];

// Appends to g_info, never past its end.
void append(size_t& used, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void append(size_t& used, const char* fmt, ...) {
    if (used >= sizeof g_info - 1) return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(g_info + used, sizeof g_info - used, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the full text would need, which can exceed the room left.
    // Capping used at 1023 keeps it on the final NUL, and later calls then return at once.
    if (n > 0) used = std::min(sizeof g_info - 1, used + size_t(n));
}

}  // namespace

const char* getSystemInfo() {
    size_t used = 0;
    g_info[0] = 0;
    struct utsname u;
    if (uname(&u) == 0) append(used, "os version: %s %s\n", u.sysname, u.release);
    unsigned r[4];
    cpuidLeaf(0, 0, r);
    unsigned maxBasic = r[0];
    char vendor[13];
    memcpy(vendor, &r[1], 4);
    // cpuid spreads the vendor name over EBX, EDX and ECX in that order, hence r[1], r[3], r[2].
    memcpy(vendor + 4, &r[3], 4);
    memcpy(vendor + 8, &r[2], 4);
    vendor[12] = 0;
    append(used, "cpu vendor: %s\n", vendor);
    if (maxBasic == 0) return g_info;
    cpuidLeaf(1, 0, r);
    append(used, " signature: %08x\n", r[0]);
    append(used, "  features: %08x %08x\n", r[3], r[2]);
    if (maxBasic <= 6) return g_info;
    cpuidLeaf(7, 0, r);
    append(used, "  extended: %08x %08x\n", r[1], r[2]);
    cpuidLeaf(0x80000000u, 0, r);
    unsigned maxExt = r[0];
    if (maxExt <= 0x80000000u) return g_info;
    cpuidLeaf(0x80000001u, 0, r);
    append(used, "  amd bits: %08x %08x\n", r[3], r[2]);
    // The brand text takes the three leaves up to 0x80000004, 16 bytes each, 48 in all.
    if (maxExt <= 0x80000003u) return g_info;
    char brand[49];
    for (unsigned i = 0; i < 3; ++i) {
        cpuidLeaf(0x80000002u + i, 0, r);
        memcpy(brand + 16 * i, r, 16);
    }
    brand[48] = 0;
    const char* head = "     brand: ";
    // The brand line is written whole or not at all: 50 bytes hold 48 characters, the newline and
    // the NUL.
    if (sizeof g_info - used - strlen(head) >= 50) append(used, "%s%s\n", head, brand);
    return g_info;
}

double nowSeconds() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return double(tv.tv_sec) + double(tv.tv_usec) * 1e-6;
}

uint64_t peakRssBytes() {
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
    // Linux gives ru_maxrss in units of 1024 bytes.
    return uint64_t(ru.ru_maxrss) << 10;
}

}  // namespace korva::inline base
