// Basic genome coordinates shared by every subsystem: Locus and Contig.
#pragma once

#include <cstdint>
#include <cstring>

namespace korva::inline readdata {

// An unsigned 32-bit 0-based position on a contig.
typedef uint32_t Locus;

// One entry of a contig list (reference, merged inputs, VCF headers, interval-list headers).
// A contig's id is its position in its list; each list comes with a name -> id map.
struct Contig {
    const char* name = nullptr;  // owned by whoever built the list
    uint32_t start = 0;          // 0 in every list the system builds
    uint32_t length = 0;
};

// a + d and a - d held to the positions a Locus can name, [0, UINT32_MAX], instead of wrapping:
// the window bounds of a step widened by a read-ahead or read-behind distance. d may be of
// either sign: locusSub(10, 25) is 0, locusAdd(UINT32_MAX - 5, 10) is UINT32_MAX,
// locusSub(10, -5) is 15.
inline Locus locusAdd(Locus a, int64_t d) {
    if (d < 0) return d <= -int64_t(a) ? 0 : Locus(int64_t(a) + d);
    return d >= int64_t(UINT32_MAX - a) ? UINT32_MAX : Locus(int64_t(a) + d);
}
inline Locus locusSub(Locus a, int64_t d) {
    if (d > 0) return d >= int64_t(a) ? 0 : Locus(int64_t(a) - d);
    return d <= int64_t(a) - int64_t(UINT32_MAX) ? UINT32_MAX : Locus(int64_t(a) - d);
}

// The name under which unmapped reads without a position come last, after every contig: the
// contig of their step, the last entry of a contig list that holds them, an interval of its own.
inline constexpr char kNoCoor[] = "NO_COOR";

// True for the NO_COOR name; a null contig is not it.
inline bool isNoCoor(const char* contig) { return contig && strcmp(contig, kNoCoor) == 0; }

}  // namespace korva::inline readdata
