// CIGAR walks shared by the read mappings and clips: reference distance to read offset and back.
#pragma once

#include <cstdint>
#include <cstdio>

#include "readdata/read.h"

namespace korva::inline readdata {

// Writes a CIGAR for debug output: "*" for count 0, nothing for a negative count, else "%d%c"
// per operation with the letters of "MIDNSHP=XB" ('?' for codes above 9).
void printCigar(FILE* out, int count, const CigarWord* ops);

namespace cigarwalk {

inline uint32_t opOf(uint32_t w) { return w & 0xf; }
inline int64_t lenOf(uint32_t w) { return w >> 4; }
inline bool isMatch(uint32_t op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }

// Position of a walk: operation index, and the reference position and read offset where that operation starts.
struct Cursor {
    int i;
    int64_t ref, off;
};

// Walks rem reference bases on from the cursor and returns the read offset where they end. The
// cursor stops on the operation that holds the end (*stopped true) or passes the last one. An
// end inside a deletion or skip maps to the offset after it; with stopAtInsertion an insertion
// met with nothing left to walk belongs to the walked range. H, P and B are skipped.
inline int64_t offsetAtRef(const Read& r, Cursor& c, int64_t rem, bool stopAtInsertion, bool* stopped = nullptr) {
    for (; c.i < r.ncigar; ++c.i) {
        const uint32_t op = opOf(r.cigar[c.i]);
        const int64_t len = lenOf(r.cigar[c.i]);
        if (isMatch(op)) {
            if (rem < len) {
                if (stopped) *stopped = true;
                return c.off + rem;
            }
            rem -= len;
            c.ref += len;
            c.off += len;
        } else if (op == BAM_CINS) {
            if (stopAtInsertion && rem == 0) {
                if (stopped) *stopped = true;
                return c.off;
            }
            c.off += len;
        } else if (op == BAM_CSOFT_CLIP) {
            c.off += len;
        } else if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
            if (rem < len) {
                if (stopped) *stopped = true;
                return c.off;
            }
            rem -= len;
            c.ref += len;
        }
    }
    if (stopped) *stopped = false;
    return c.off + rem;
}

// Walks rem read bases on from the cursor and returns the reference position where they end. A
// position inside an insertion or soft clip maps to the reference position at it; with
// stopAtDeletion a deletion met with nothing left to walk ends the walk before it.
inline int64_t refAtOffset(const Read& r, Cursor& c, int64_t rem, bool stopAtDeletion) {
    for (; c.i < r.ncigar; ++c.i) {
        const uint32_t op = opOf(r.cigar[c.i]);
        const int64_t len = lenOf(r.cigar[c.i]);
        if (isMatch(op)) {
            if (rem < len) return c.ref + rem;
            rem -= len;
            c.ref += len;
            c.off += len;
        } else if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
            if (rem < len) return c.ref;
            rem -= len;
            c.off += len;
        } else if (op == BAM_CDEL) {
            if (stopAtDeletion && rem == 0) return c.ref;
            c.ref += len;
        } else if (op == BAM_CREF_SKIP) {
            c.ref += len;
        }
    }
    return c.ref + rem;
}

}  // namespace cigarwalk

}  // namespace korva::inline readdata
