// Haplotype records, event extraction and text forms.
#include "algo/assembler/haplotype.h"

#include <boost/format.hpp>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

namespace korva::assembler {

std::string GenomeLoc::toString() const {
    if (!contigName || !*contigName) return "unmapped";
    // No stream formatter here: parsing a format fills the shared locale's narrowing cache,
    // which walker threads assembling at once would write together.
    char pos[32];
    // Two ints of at most 11 characters each, the colon, the dash and the terminator need 25
    // bytes, so 32 holds any range.
    snprintf(pos, sizeof pos, ":%d-%d", start, end);
    return contigName + std::string(pos);
}

// The event keeps a bare pointer, so its haplotype must outlive it and stay at the same address.
// offset + length must lie within the haplotype's bases.
std::string HaplotypeEvent::allele() const {
    if (!haplotype || !haplotype->bases || offset < 0) return std::string();
    return std::string(haplotype->bases + offset, static_cast<size_t>(length));
}

// ownsBases and bases still hold their defaults when the body runs, so setOwnedBases() finds
// nothing to free. The copy owns its bases even if o only borrowed them.
Haplotype::Haplotype(const Haplotype& o)
    : location(o.location), isRef(o.isRef), score(o.score), cigar(o.cigar) {
    setOwnedBases(o.bases, o.length);
}

Haplotype& Haplotype::operator=(const Haplotype& o) {
    if (this == &o) return *this;
    // This comes first because its allocation can throw, and at that point no field has changed
    // yet.
    setOwnedBases(o.bases, o.length);
    location = o.location;
    isRef = o.isRef;
    score = o.score;
    cigar = o.cigar;
    return *this;
}

// The pointer moves together with the ownership flag, so borrowed bases stay borrowed. o must give
// up both, or two destructors would free the same array.
Haplotype::Haplotype(Haplotype&& o) noexcept
    : bases(o.bases), length(o.length), location(o.location), isRef(o.isRef), score(o.score),
      cigar(std::move(o.cigar)), ownsBases(o.ownsBases) {
    o.bases = nullptr;
    o.length = 0;
    o.ownsBases = false;
}

Haplotype& Haplotype::operator=(Haplotype&& o) noexcept {
    if (this == &o) return *this;
    if (ownsBases) delete[] bases;
    bases = o.bases;
    length = o.length;
    location = o.location;
    isRef = o.isRef;
    score = o.score;
    cigar = std::move(o.cigar);
    ownsBases = o.ownsBases;
    o.bases = nullptr;
    o.length = 0;
    o.ownsBases = false;
    return *this;
}

Haplotype::~Haplotype() {
    if (ownsBases) delete[] bases;
}

// The copy is made before the old array is freed, so b may point into the present bases, and a
// failed allocation leaves the haplotype as it was. The extra byte holds a terminator that length
// does not count.
void Haplotype::setOwnedBases(const char* b, uint64_t len) {
    char* copy = new char[len + 1];
    if (len) memcpy(copy, b, len);
    copy[len] = 0;
    if (ownsBases) delete[] bases;
    bases = copy;
    length = len;
    ownsBases = true;
}

// Worked example: reference ACGTA at 100, haplotype ACGGTA with 3M1I2M: the insertion sits after reference
// offset 3 (a = 3) and haplotype offset 3 (h = 3); its event anchors on the base before it: location 102-103,
// allele GG (offset 2, length 2).
void Haplotype::collectEvents(const Haplotype& reference, std::list<HaplotypeEvent>& events) const {
    // a runs along the reference haplotype and h along this one, both as offsets into their bases.
    // A haplotype starting at 105 against a reference starting at 100 begins with a = 5.
    int64_t a = static_cast<int64_t>(location.start) - reference.location.start;
    int64_t h = 0;
    const int refStart = reference.location.start;
    const size_t n = cigar.size();
    auto make = [&](int type, int64_t start, int64_t end, int64_t offset, int64_t len) {
        HaplotypeEvent e;
        e.type = type;
        e.location.contigIndex = reference.location.contigIndex;
        e.location.contigName = reference.location.contigName;
        e.location.start = static_cast<int>(start);
        e.location.end = static_cast<int>(end);
        e.haplotype = this;
        e.offset = static_cast<int>(offset);
        e.length = static_cast<int>(len);
        events.push_back(e);
    };
    for (size_t i = 0; i < n; ++i) {
        const CigarElement& el = cigar[i];
        const int L = el.length;
        if (el.op == CigarOperator::M || el.op == CigarOperator::EQUAL || el.op == CigarOperator::X) {
            for (int j = 0; j < L; ++j) {
                // Bases outside either sequence are not compared.
                int64_t ho = h + j, ro = a + j;
                if (ho < 0 || static_cast<uint64_t>(ho) >= length || ro < 0 ||
                    static_cast<uint64_t>(ro) >= reference.length)
                    continue;
                // The bases decide, not the operator, so M, EQUAL and X are treated alike. Each
                // mismatch is a one-base event of its own; neighbouring mismatches are not joined.
                if (bases[ho] != reference.bases[ro]) make(HaplotypeEvent::SNP, refStart + ro, refStart + ro + 1, ho, 1);
            }
            a += L;
            h += L;
        } else if (el.op == CigarOperator::I) {
            // An insertion is reported only with a cigar element on both sides and a base before
            // it on both sequences. h moves on even when no event is made.
            if (a > 0 && i != 0 && i != n - 1 && h > 0)
                make(HaplotypeEvent::INSERTION, refStart + a - 1, refStart + a, h - 1, L + 1);
            h += L;
        } else if (el.op == CigarOperator::D) {
            // A deletion needs the haplotype base before it as its anchor.
            if (a > 0 && h > 0) make(HaplotypeEvent::DELETION, refStart + a - 1, refStart + a + L, h - 1, 1);
            // The event above spans the anchor and the deleted bases: for ACGTA at 100 with
            // 2M1D2M, a = 2 and h = 2 give location 101-103 and allele C.
            a += L;
        } else if (el.op == CigarOperator::S) {
            // Clipped bases are present in the haplotype but have no reference position, so only h
            // moves.
            h += L;
        } else {
            if (el.op->consumesReferenceBases) a += L;
            if (el.op->consumesReadBases) h += L;
        }
    }
}

// The score is printed in rounded thousandths: 0.0123 appears as 12*.001.
std::string Haplotype::toString() const {
    return (boost::format("bases=%s,len=%d,GenomeLoc=%s,isRef=%c,score=%d*.001,cigar=%s") %
            std::string(bases ? bases : "", length) % length % location.toString() % (isRef ? 't' : 'f') %
            std::lround(1000.0 * score) % cigar.toString())
        .str();
}

void Haplotype::print(FILE* file, const Haplotype& haplotype, const Haplotype& reference) {
    std::list<HaplotypeEvent> events;
    haplotype.collectEvents(reference, events);
    fprintf(file, "%s,events=EventMap{", haplotype.toString().c_str());
    for (const HaplotypeEvent& e : events)
        fprintf(file, "%s/%s,", e.location.toString().c_str(), e.allele().c_str());
    fputs("}", file);
}

}  // namespace korva::assembler
