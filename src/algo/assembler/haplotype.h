// Candidate haplotypes of an active region, their genomic locations and the variant events they carry.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <string>

#include "algo/assembler/cigar.h"

namespace korva::assembler {

struct GenomeLoc {
    int contigIndex = -1;
    int start = 0;  // 0-based first position
    int end = 0;    // exclusive
    const char* contigName = nullptr;  // owned elsewhere; empty or null for an unplaced location

    // "unmapped" for an unplaced location, else "%s:%d-%d" with start and end as stored.
    std::string toString() const;
};

class Haplotype;

// One event of a haplotype against the reference haplotype; its allele is `length` haplotype bases from `offset`.
struct HaplotypeEvent {
    enum Type { SNP = 0, INSERTION = 1, DELETION = 2 };
    int type = SNP;
    GenomeLoc location;
    const Haplotype* haplotype = nullptr;
    int offset = 0;
    int length = 0;

    std::string allele() const;
};

class Haplotype {
public:
    const char* bases = nullptr;  // not necessarily terminated
    uint64_t length = 0;
    GenomeLoc location;
    bool isRef = false;
    double score = 0;
    Cigar cigar;            // against the reference haplotype, this haplotype on the read side
    bool ownsBases = false;  // when set the bases are an array released by the destructor

    Haplotype() = default;
    // A haplotype over bases owned by someone else.
    Haplotype(const char* b, uint64_t len, bool ref = false) : bases(b), length(len), isRef(ref) {}
    // Copies own their bases.
    Haplotype(const Haplotype& o);
    Haplotype& operator=(const Haplotype& o);
    Haplotype(Haplotype&& o) noexcept;
    Haplotype& operator=(Haplotype&& o) noexcept;
    virtual ~Haplotype();

    // Makes this haplotype hold a copy of the bases.
    void setOwnedBases(const char* b, uint64_t len);
    std::string sequence() const { return std::string(bases ? bases : "", length); }

    // Appends this haplotype's events against the region's reference haplotype, in cigar order.
    void collectEvents(const Haplotype& reference, std::list<HaplotypeEvent>& events) const;
    // "bases=%s,len=%d,GenomeLoc=%s,isRef=%c,score=%d*.001,cigar=%s"
    std::string toString() const;
    // The text form followed by ",events=EventMap{" and "location/allele," per event, then "}".
    static void print(FILE* file, const Haplotype& haplotype, const Haplotype& reference);
};

}  // namespace korva::assembler
