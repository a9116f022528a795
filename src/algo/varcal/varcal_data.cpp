// Allele classes of a VCF record and the kernel seed of VarCal's generator.
#include "algo/varcal/varcal_data.h"

#include <sys/random.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include "algo/varcal/varcal_random.h"

namespace korva::varcal {

// For REF "AC" and ALT "AT,A,<*>", AT sets the MNP bit (4), A sets the INDEL bit (2) and <*> sets
// none, so the result is 6 and altCount is 3.
int16_t classifyAlleles(const char* ref, const char* alt, int16_t* altCount) {
    size_t refLen = strlen(ref);
    int16_t bits = 0;
    int32_t pieces = 0;
    const char* p = alt;
    while (*p) {
        const char* comma = strchr(p, ',');
        size_t len = comma ? size_t(comma - p) : strlen(p);
        ++pieces;
        bool none = len == 0 || (len == 1 && p[0] == '.') || (len == 9 && strncmp(p, "<NON_REF>", 9) == 0) ||
                    (len == 3 && strncmp(p, "<*>", 3) == 0);
        if (!none && !(len == refLen && strncmp(p, ref, len) == 0)) {
            if (len == refLen) bits |= len == 1 ? kAlleleSnp : kAlleleMnp;
            else bits |= kAlleleIndel;
        }
        if (!comma) break;
        p = comma + 1;
    }
    // The count is kept in 32 bits and clamped here, so a very long ALT list cannot wrap to a
    // negative number.
    if (altCount) *altCount = int16_t(pieces > INT16_MAX ? INT16_MAX : pieces);
    return bits;
}

int32_t readRandomSeed() {
    int32_t seed = 0;
    char* out = reinterpret_cast<char*>(&seed);
    size_t got = 0;
    while (got < sizeof seed) {
        // A short read is continued from byte got; an error or zero ends the loop, and the seed
        // then comes from clock and process id.
        ssize_t n = getrandom(out + got, sizeof seed - got, 0);
        if (n <= 0) break;
        got += size_t(n);
    }
    if (got == sizeof seed) return seed;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return int32_t(uint32_t(tv.tv_sec) ^ uint32_t(tv.tv_usec) ^ uint32_t(getpid()));
}

}  // namespace korva::varcal
