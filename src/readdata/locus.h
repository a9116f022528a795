// Basic genome coordinates shared by every subsystem: Locus and Contig.
#pragma once

#include <cstdint>
#include <cstring>

// An unsigned 32-bit 0-based position on a contig.
typedef uint32_t Locus;

// One entry of a contig list (reference, merged inputs, VCF headers, interval-list headers).
// A contig's id is its position in its list; each list comes with a name -> id map.
struct Contig {
    const char* name = nullptr;  // owned by whoever built the list
    uint32_t start = 0;          // 0 in every list the system builds
    uint32_t length = 0;
};

// The name under which unmapped reads without a position come last, after every contig: the
// contig of their step, the last entry of a contig list that holds them, an interval of its own.
inline constexpr char kNoCoor[] = "NO_COOR";

// True for the NO_COOR name; a null contig is not it.
inline bool isNoCoor(const char* contig) { return contig && strcmp(contig, kNoCoor) == 0; }
