// Active-region trimmer: variant and padded regions from the haplotypes' events, and the haplotypes cut to them.
#include "algo/assembler/trimmer.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>

#include "base/logger.h"

namespace korva::assembler {

namespace {
// Narrows an active region to the part where its haplotypes differ and cuts each haplotype to
// match. trim merges the events that overlap the region into one span, pads and clamps it into the
// variant and padded regions, then has cutHaplotype walk each cigar over the padded window and
// copy the bases with copyBases. An ordered set drops duplicates and owns the pieces until they
// are handed to the caller. Intervals are half-open, and the caller's regions and list are written
// only after every cut has succeeded.
const Logger trimmerLog("Trimmer");

// Shorter first, then the bases over their length.
struct TrimmedLess {
    // Cigars take no part in the order, so two cuts with equal bases count as duplicates even when
    // they align differently. Comparing lengths first means strncmp only sees sequences of equal
    // length.
    bool operator()(const Haplotype* a, const Haplotype* b) const {
        if (a->length != b->length) return a->length < b->length;
        return strncmp(a->bases, b->bases, a->length) < 0;
    }
};

// Cuts h's cigar to the reference offsets [w0, w1) counted from h's start. Returns the cut haplotype over
// `location`, or null when the cut cigar begins or ends with an insertion or deletion.
//
// Worked example: cigar 10M2D10M, window [5, 15): the first M gives 5M (alnStart 5), the deletion 2D, the second
// M 3M (alnEnd 13): 5M2D3M over the haplotype bases [5, 13).
Haplotype* cutHaplotype(const Haplotype& h, int w0, int w1, const GenomeLoc& location) {
    if (h.cigar.empty() || w1 < 1) throw std::runtime_error("aln_start < 0 || aln_end < 0");
    Cigar cut;
    // r counts reference bases and b haplotype bases consumed so far. The -1 values mark window
    // edges that no element has reached yet.
    int r = 0, b = 0, alnStart = -1, alnEnd = -1;
    for (const CigarElement& e : h.cigar) {
        // Stopping here leaves out an insertion that sits exactly at w1, whereas one exactly at w0
        // is kept and makes the cut start with I, so that haplotype is dropped.
        if (r >= w1) break;
        const CigarOperator* op = e.op;
        const int n = e.length;
        if (op == CigarOperator::D || op == CigarOperator::M || op == CigarOperator::EQUAL || op == CigarOperator::X) {
            const bool del = op == CigarOperator::D;
            const int r2 = r + n;
            if (r2 > w0) {
                // left and right are the parts of the element outside the window. A 10M from r = 0
                // with window [3, 8) loses 3 and 2 and gives 5M.
                const int left = std::max(0, w0 - r), right = std::max(0, r2 - w1);
                cut.add(n - left - right, op);
                // True only for the element that contains w0. A window starting before the
                // haplotype has a negative w0, which never matches, so alnStart stays -1 and the
                // check after the loop throws.
                if (w0 == r + left) alnStart = del ? b : b + left;
                if (w1 == r2 - right) alnEnd = del ? b : b + n - right;
            }
            r = r2;
            if (!del) b += n;
        } else if (op == CigarOperator::I) {
            if (r >= w0) cut.add(n, op);
            b += n;
        } else {
            throw std::runtime_error("Unsupported cigar operator in trimCigar");
        }
    }
    if (alnStart < 0 || alnEnd < 0) throw std::runtime_error("aln_start < 0 || aln_end < 0");
    if (cut.empty()) return nullptr;
    const CigarOperator* first = cut[0].op;
    const CigarOperator* last = cut.back().op;
    if (first == CigarOperator::I || first == CigarOperator::D || last == CigarOperator::I ||
        last == CigarOperator::D)
        return nullptr;
    // The cigar may claim more bases than the haplotype holds, so this has to come before the
    // copy.
    if (alnEnd < alnStart || static_cast<uint64_t>(alnEnd) > h.length)
        throw std::runtime_error("aln_start < 0 || aln_end < 0");
    Haplotype* t = new Haplotype;
    t->bases = copyBases(h.bases + alnStart, static_cast<uint64_t>(alnEnd - alnStart));
    t->length = static_cast<uint64_t>(alnEnd - alnStart);
    t->ownsBases = true;
    t->isRef = h.isRef;
    t->score = 0;
    t->location = location;
    t->cigar = std::move(cut);
    return t;
}

}  // namespace

char* copyBases(const char* bases, uint64_t length) {
    char* copy = new char[length ? length + 1 : 2];
    // With length 0 the source is not read at all.
    if (length) memcpy(copy, bases, length);
    copy[length] = 0;
    if (!length) copy[1] = 0;
    return copy;
}

// Worked example: active region [1000, 1300), reference haplotype over [900, 1400), one SNP at 1005, not gVCF:
// maxSpan [975, 1325), callableSpan [1005, 1006), padding 20, extendedSpan [985, 1026), variant region
// [1000, 1026), ext = max(0, 1026 - 1026, 1000 - 985) = 15, padded region [985, 1041).
void Trimmer::trim(const GenomeLoc& region, int regionPadding, const Haplotype& refHaplotype,
                   const std::list<Haplotype*>& haplotypes, GenomeLoc& variantRegion, GenomeLoc& paddedRegion,
                   std::list<Haplotype*>& trimmed, bool keepCallableSpan, FILE* debug, int snpPadding) {
    if (haplotypes.empty()) return;
    std::list<HaplotypeEvent> events;
    for (const Haplotype* h : haplotypes) h->collectEvents(refHaplotype, events);
    if (events.empty()) return;

    const int refStart = refHaplotype.location.start, refEnd = refHaplotype.location.end;
    GenomeLoc maxSpan = region;
    // The test against maxActiveExtension keeps the start from going below 0 near the beginning of
    // a contig.
    maxSpan.start = std::max(region.start < maxActiveExtension ? 0 : region.start - maxActiveExtension, refStart);
    maxSpan.end = std::min(region.end + maxActiveExtension, refEnd);

    GenomeLoc callableSpan = region;
    bool firstOverlap = true, indel = false;
    for (const HaplotypeEvent& e : events) {
        if (!(e.location.start < region.end && e.location.end > region.start)) continue;
        // The first overlapping event replaces the region as the span and later ones widen it. If
        // no event overlaps, the span stays the whole active region with SNP padding.
        if (firstOverlap) {
            callableSpan.start = e.location.start;
            callableSpan.end = e.location.end;
            firstOverlap = false;
        } else {
            callableSpan.start = std::min(callableSpan.start, e.location.start);
            callableSpan.end = std::max(callableSpan.end, e.location.end);
        }
        if (e.type != HaplotypeEvent::SNP) indel = true;
    }
    const int padding = indel ? indelPadding : snpPadding;
    callableSpan.start = std::max(callableSpan.start, refStart);
    callableSpan.end = std::min(callableSpan.end, refEnd);

    GenomeLoc extendedSpan = callableSpan;
    // The inner max holds the padding inside maxSpan; the outer min keeps that limit from cutting
    // into the events themselves. For an indel span starting at 960 with maxSpan starting at 975,
    // 810 is raised to 975 and then brought back to 960.
    extendedSpan.start = std::min(
        callableSpan.start, std::max(callableSpan.start < padding ? 0 : callableSpan.start - padding, maxSpan.start));
    extendedSpan.end = std::max(callableSpan.end, std::min(callableSpan.end + padding, maxSpan.end));

    const GenomeLoc& chosen = keepCallableSpan ? callableSpan : extendedSpan;
    GenomeLoc variant{region.contigIndex, std::max(region.start, chosen.start), std::min(region.end, chosen.end),
                      region.contigName};
    // One amount is used on both sides, the larger of the two distances to extendedSpan, capped by
    // regionPadding. With keepCallableSpan and a SNP at 1005, the variant region [1005, 1006) lies
    // 20 from both ends of [985, 1026), so ext is 20.
    int ext = std::max(0, extendedSpan.end - variant.end);
    const int before = variant.start - extendedSpan.start;
    if (before >= 0) ext = std::max(ext, before);
    ext = std::min(ext, regionPadding);
    GenomeLoc padded{region.contigIndex, std::max(ext > variant.start ? 0 : variant.start - ext, refStart),
                     std::min(variant.end + ext, refEnd), region.contigName};

    std::set<Haplotype*, TrimmedLess> unique;
    try {
        for (const Haplotype* h : haplotypes) {
            // The window is counted from each haplotype's own start, so haplotypes need not begin
            // where the reference does.
            Haplotype* t = cutHaplotype(*h, padded.start - h->location.start, padded.end - h->location.start, padded);
            if (!t) continue;
            // The first of several equal cuts in list order survives, along with its cigar.
            if (!unique.insert(t).second) delete t;
        }
    } catch (...) {
        for (Haplotype* t : unique) delete t;
        throw;
    }
    for (Haplotype* t : unique) trimmed.push_back(t);

    // The count covers the whole list, including entries the caller had put there before.
    if (debug && trimmed.size() >= 2) {
        fputs("after trimm :\n", debug);
        fprintf(debug, "callableSpan : %s\n", callableSpan.toString().c_str());
        fprintf(debug, "padding      : %d\n", padding);
        fprintf(debug, "maxSpan      : %s\n", maxSpan.toString().c_str());
        fprintf(debug, "extendedSpan : %s\n", extendedSpan.toString().c_str());
        fprintf(debug, "active region %s\n", variant.toString().c_str());
        fprintf(debug, "extened active region %s\n", padded.toString().c_str());
        const int off = padded.start - refStart, len = padded.end - padded.start;
        // Clamping at 0 keeps a negative length from becoming a huge unsigned one.
        Haplotype view(refHaplotype.bases + off, static_cast<uint64_t>(std::max(0, len)), true);
        view.location = padded;
        if (len > 0) view.cigar.add(len, CigarOperator::M);
        fputs("refHaplotype : ", debug);
        Haplotype::print(debug, view, refHaplotype);
        fputc('\n', debug);
        int i = 0;
        for (const Haplotype* t : trimmed) {
            fprintf(debug, "%d : ", i++);
            Haplotype::print(debug, *t, refHaplotype);
            fputc('\n', debug);
        }
    }
    variantRegion = variant;
    paddedRegion = padded;
}

}  // namespace korva::assembler
