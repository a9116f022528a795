// CigarUtils: combine, trim, left alignment and haplotype cigars.
#include "algo/assembler/cigarutils.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/assembler/smithwaterman.h"

namespace korva::assembler {

using namespace SMITHWATERMAN;

// Expresses haplotypes and reads as CIGARs relative to the reference. A haplotype is padded and
// aligned by Smith-Waterman, either on its own or through a shared workspace, and both routes end
// in finishHaplotypeCigar, which cuts the pads off, completes the reference length and left-aligns
// the indels. A read's CIGAR against a haplotype is projected onto the reference by combine. On
// the shared route order matters: overhangRows plans the row reuse, prepareOverhangWorkspace lays
// out the buffer, and haplotypeCigarOverhang then runs per haplotype in sorted order, because
// matrices carry over between calls.
const SWParameters CigarUtils::defaultSWParameters = {200, -150, -260, -11};
// Ten matched pad bases at 200 each add 2000 at either end, well above the gap opening cost of
// 260, which favours alignments that reach both ends. The 21 in haplotypeCigarOverhang is twice
// this length plus one, so the two must change together.
const std::string CigarUtils::haplotypePad = "NNNNNNNNNN";

namespace {
inline bool isMatchOp(const CigarOperator* op) {
    return op == CigarOperator::M || op == CigarOperator::EQUAL || op == CigarOperator::X;
}
inline bool isInsOrClip(const CigarOperator* op) { return op == CigarOperator::I || op == CigarOperator::S; }
inline bool isSkipOp(const CigarOperator* op) {
    return op == CigarOperator::N || op == CigarOperator::H || op == CigarOperator::P;
}
}  // namespace

// Worked example: read 5M at haplotype offset 1, haplotype 3M2I5M. The read starts in the haplotype's 3M, one base
// in, so at reference offset 1 with 2 bases of that M left: 2M, then the haplotype's insertion turns the read's
// next 2 bases into 2I, then 1M: 2M2I1M at 1.
int CigarUtils::combine(const Cigar& readCigar, const Cigar& hapCigar, Cigar& out, int s) {
    // r and h count the reference and haplotype bases up to and including the element being
    // scanned.
    int r = 0, h = 0;
    size_t hi = 0;
    int pos = 0;
    const CigarOperator* hapOp = nullptr;
    int hapLeft = 0;
    for (; hi < hapCigar.size(); ++hi) {
        const CigarElement& e = hapCigar[hi];
        if (e.op->consumesReferenceBases) r += e.length;
        if (!e.op->consumesReadBases) continue;
        h += e.length;
        if (h > s) {
            // r already includes the whole element, so its bases from s onwards are taken back.
            // With haplotype 3M2D5M and s = 4, r is 10 and h is 8 at the 5M, giving 10 - (8 - 4) =
            // 6. An insertion has no reference base of its own and takes the position of the next
            // one.
            pos = e.op->consumesReferenceBases ? r - (h - s) : r;
            hapOp = e.op;
            hapLeft = h - s;
            ++hi;
            break;
        }
    }
    // The read starts at or beyond the haplotype's end: its CIGAR is copied as it is, and the
    // position keeps the offset r - h reached there.
    if (!hapOp) {
        for (const CigarElement& e : readCigar) out.add(e.length, e.op);
        return s + r - h;
    }
    if (readCigar.empty()) return pos;

    // A deletion before the first emitted element is not written but moves the start position, so
    // the result does not open with D.
    auto add = [&](int len, const CigarOperator* op) {
        if (op == CigarOperator::D && out.empty())
            pos += len;
        else
            out.appendMerge(len, op);
    };
    size_t ri = 0;
    const CigarOperator* readOp = readCigar[0].op;
    int readLeft = readCigar[0].length;
    while (true) {
        int m = readLeft < hapLeft ? readLeft : hapLeft;
        int readUse = 0, hapUse = 0;
        if (isMatchOp(readOp)) {
            if (isMatchOp(hapOp)) {
                add(m, CigarOperator::M);
                readUse = hapUse = m;
            } else if (isInsOrClip(hapOp)) {
                // Read bases matched to inserted or clipped haplotype bases have no reference
                // counterpart, so both cases become I.
                add(m, CigarOperator::I);
                readUse = hapUse = m;
            } else if (hapOp == CigarOperator::D) {
                // The read also lacks the reference bases its haplotype lacks. The read element is
                // not used up and goes on against the next haplotype element.
                add(hapLeft, CigarOperator::D);
                hapUse = hapLeft;
            } else {
                hapUse = hapLeft;
            }
        } else if (isInsOrClip(readOp)) {
            // These bases are absent from the haplotype, so the haplotype side does not advance.
            add(readLeft, readOp);
            readUse = readLeft;
        } else if (readOp == CigarOperator::D) {
            if (isMatchOp(hapOp)) {
                add(m, CigarOperator::D);
                readUse = hapUse = m;
            } else if (isInsOrClip(hapOp)) {
                // The read deletes bases that the haplotype had inserted, and the two cancel out.
                // Haplotype 3M2I5M with read 3M2D5M at 0 emits just 3M and 5M.
                readUse = hapUse = m;
            } else if (hapOp == CigarOperator::D) {
                // The read's own deletion stays pending, so the two add up: read 3M1D2M at 0 on
                // haplotype 3M2D5M emits 3M, 2D, 1D, 2M.
                add(hapLeft, CigarOperator::D);
                hapUse = hapLeft;
            } else {
                hapUse = hapLeft;
            }
        } else {
            readUse = readLeft;
        }
        readLeft -= readUse;
        hapLeft -= hapUse;
        if (readLeft <= 0) {
            // Returning before the haplotype side moves on keeps a haplotype deletion just after
            // the read's last base out of the result.
            if (++ri >= readCigar.size()) return pos;
            readOp = readCigar[ri].op;
            readLeft = readCigar[ri].length;
        }
        // A loop, not a single step, so that zero-length haplotype elements are passed over.
        while (hapLeft <= 0) {
            if (hi >= hapCigar.size()) {
                // Beyond the haplotype's end a read aligned inside it holds only inserted or clipped bases.
                while (true) {
                    if (!isInsOrClip(readOp))
                        throw std::runtime_error("o1 == CigarOperator::I || o1 == CigarOperator::S");
                    out.appendMerge(readLeft, readOp);
                    if (++ri >= readCigar.size()) return pos;
                    readOp = readCigar[ri].op;
                    readLeft = readCigar[ri].length;
                }
            }
            hapOp = hapCigar[hi].op;
            hapLeft = hapCigar[hi].length;
            ++hi;
        }
    }
}

// Walks the elements with p as the read position of the next base, keeps the overlap of each with
// start..end, and holds the last kept piece back in pendOp and pendLen so that neighbours with the
// same operator join into one element.
void CigarUtils::trimCigar(Cigar& cigar, int start, int end) {
    Cigar result;
    int p = 0;
    const CigarOperator* pendOp = nullptr;
    int pendLen = 0;
    auto flush = [&] {
        if (pendOp && pendLen > 0) result.add(pendLen, pendOp);
        pendOp = nullptr;
        pendLen = 0;
    };
    for (const CigarElement& e : cigar) {
        // Deletions take no read position, so those directly after base end are still collected;
        // the first other element past end stops the walk.
        if (p > end && e.op != CigarOperator::D) break;
        if (e.op == CigarOperator::D) {
            // A deletion directly before the first kept base has p == start and is kept; earlier
            // ones are dropped.
            if (p >= start && e.length != 0) {
                if (pendOp != CigarOperator::D) flush();
                pendOp = CigarOperator::D;
                pendLen += e.length;
            }
            continue;
        }
        if (isSkipOp(e.op)) throw std::runtime_error("Unsupported cigar operator in trimCigar");
        int64_t lo = p > start ? p : start;
        // The element covers p..p + length - 1, computed in 64 bits so that the sum cannot
        // overflow. For start 10 and end 19, a leading 14M gives lo = 10 and hi = 13, so 4 bases
        // stay.
        int64_t hi = static_cast<int64_t>(p) + e.length - 1 < end ? static_cast<int64_t>(p) + e.length - 1 : end;
        int n = hi >= lo ? static_cast<int>(hi - lo + 1) : 0;
        if (n > 0) {
            if (pendOp == e.op) {
                pendLen += n;
            } else {
                flush();
                pendOp = e.op;
                pendLen = n;
            }
        }
        p += e.length;
    }
    flush();
    cigar = std::move(result);
}

void CigarUtils::leftAlignSingleIndel(Cigar& pending, const char* ref, const char* read) {
    if (pending.size() != 2 || pending[0].op != CigarOperator::M) return;
    const CigarOperator* indel = pending[1].op;
    if (indel != CigarOperator::I && indel != CigarOperator::D) return;
    const int n = pending[0].length, k = pending[1].length;
    if (n <= 0) return;
    // Inserted bases exist only in the read and deleted ones only in the reference, so that
    // sequence decides how far the indel can slide.
    const char* bases = indel == CigarOperator::I ? read : ref;
    int s = 0;
    while (s < n && bases[n + k - 1 - s] == bases[n - 1 - s]) ++s;
    if (s == 0) return;
    Cigar moved;
    // When s reaches n the indel opens the CIGAR, and a zero-length M must not be written before
    // it.
    if (s < n) moved.add(n - s, CigarOperator::M);
    moved.add(k, indel);
    moved.add(s, CigarOperator::M);
    pending = std::move(moved);
}

// Worked example: 3M2D3M of read ACACGT on reference ACACACGT. The deletion's last base (A at 4) equals the base
// before it (A at 2), and so on for C and A: it moves three places, to the very start: 2D6M.
void CigarUtils::leftAlignCigarSequentially(const Cigar& cigar, const char* ref, int refLen, const char* read,
                                            int readLen, int refIndex, int readIndex, Cigar& out) {
    if (cigar.empty()) {
        out.clear();
        return;
    }
    const int inputRefLength = cigar.getRefLength();
    // The result is built apart and moved to out last, because out may be the very CIGAR the loop
    // is reading.
    Cigar pending, result;
    for (const CigarElement& e : cigar) {
        pending.appendMerge(e);
        if (e.op == CigarOperator::D || e.op == CigarOperator::I) {
            // pending holds what came since the previous indel, so an indel can slide back to that
            // one but not across it. If a clip or a second indel makes pending something other
            // than M plus indel, it is copied without a shift.
            leftAlignSingleIndel(pending, ref + refIndex, read + readIndex);
            for (const CigarElement& q : pending) result.appendMerge(q);
            refIndex += pending.getRefLength();
            readIndex += pending.getReadLength();
            pending.clear();
        }
    }
    for (const CigarElement& q : pending) result.appendMerge(q);
    // Shifting an indel leaves the number of reference bases unchanged, so a difference here means
    // the CIGAR was corrupted on the way.
    if (result.getRefLength() != inputRefLength)
        throw std::runtime_error("leftAlignCigarSequentially failed for " + cigar.toString() + " ");
    out = std::move(result);
}

namespace {
bool hasSoftClip(const Cigar& c) {
    for (const CigarElement& e : c)
        if (e.op == CigarOperator::S) return true;
    return false;
}
}  // namespace

// Expects out to describe the padded pair. The haplotype's own bases are read positions pad..pad +
// hapLen - 1, and the reference positions left after the cut count from the unpadded start, which
// is why left alignment begins at 0, 0. After a false return out is not a usable CIGAR.
bool CigarUtils::finishHaplotypeCigar(const char* ref, int refLen, const char* hap, int hapLen, Cigar& out) {
    const int pad = static_cast<int>(haplotypePad.size());
    trimCigar(out, pad, pad + hapLen - 1);
    int covered = out.getRefLength();
    // Haplotype bases aligned to the pads would make the cigar run past the reference: no usable cigar.
    if (covered > refLen) return false;
    // Reference bases not reached by the trimmed part are deleted at the end: 10M against 12
    // reference bases becomes 10M2D. Left alignment comes afterwards so that this deletion can
    // move too.
    if (covered < refLen) out.appendMerge(refLen - covered, CigarOperator::D);
    leftAlignCigarSequentially(out, ref, refLen, hap, hapLen, 0, 0, out);
    return true;
}

// Worked example: reference AAAACCCCGGGG, haplotype AAAACCGGGG. The padded pair aligns as 14M2D16M; cutting
// the pads off leaves 4M2D6M, which already covers the 12 reference bases; the deletion cannot move left (A
// before it differs from its last base C).
bool CigarUtils::haplotypeCigar(const char* ref, int refLen, const char* hap, int hapLen, Cigar& out) {
    out.clear();
    // An empty haplotype needs no alignment: it deletes the whole reference.
    if (hapLen <= 0) {
        out.add(refLen, CigarOperator::D);
        return true;
    }
    std::string pr = haplotypePad + std::string(ref, refLen) + haplotypePad;
    std::string ph = haplotypePad + std::string(hap, hapLen) + haplotypePad;
    {
        SWPairwiseAlignmentPrefix aligner(SOFTCLIP, true, false, true);
        SWResult res(&out);
        aligner.align(res, pr.data(), static_cast<int>(pr.size()), ph.data(), static_cast<int>(ph.size()),
                      &defaultSWParameters, nullptr, 0);
        // An offset or a soft clip means that the padded ends were not aligned from the start or
        // not in full, so cutting off the pads would give a wrong CIGAR.
        if (res.alignmentOffset > 0 || hasSoftClip(out)) return false;
    }
    // Four or more elements mean more than one simple indel between matches; such results are
    // discarded and computed again with the other aligner. out must be cleared first, since both
    // aligners write to it.
    if (out.size() >= 4) {
        out.clear();
        SWPairwiseAlignment aligner(SOFTCLIP, false);
        SWResult res(&out);
        aligner.align(res, pr.data(), static_cast<int>(pr.size()), ph.data(), static_cast<int>(ph.size()),
                      &defaultSWParameters, nullptr, 0);
        if (res.alignmentOffset > 0 || hasSoftClip(out)) return false;
    }
    return finishHaplotypeCigar(ref, refLen, hap, hapLen, out);
}

bool CigarUtils::haplotypeCigarOverhang(const char* ref, int refLen, const char* hap, int hapLen, Cigar& out,
                                        int reusePrefixRows, int lastForwardRow, int prevSuffixRows,
                                        int curSuffixRows, int longestHapLen, OverhangWorkspace& ws) {
    out.clear();
    if (hapLen <= 0) {
        out.add(refLen, CigarOperator::D);
        return true;
    }
    // The matrices are addressed with a stride of refLen + 21, so a workspace prepared for another
    // reference length would mix up rows. The stride must match exactly, while rows may exceed
    // this haplotype's need: for 300 reference bases it must be 321.
    if (hapLen > longestHapLen || ws.stride != refLen + 21 || hapLen + 21 > ws.rows)
        throw std::invalid_argument("haplotypeCigarOverhang: workspace not prepared for these lengths");
    const int pad = static_cast<int>(haplotypePad.size());
    // The padded copies live in the workspace, sized there for refLen and longestHapLen plus both
    // pads, and carry no terminating zero.
    char* pr = ws.paddedRef;
    memcpy(pr, haplotypePad.data(), pad);
    memcpy(pr + pad, ref, refLen);
    memcpy(pr + pad + refLen, haplotypePad.data(), pad);
    char* ph = ws.paddedHap;
    memcpy(ph, haplotypePad.data(), pad);
    memcpy(ph + pad, hap, hapLen);
    memcpy(ph + pad + hapLen, haplotypePad.data(), pad);
    SWPairwiseAlignment aligner(SOFTCLIP, false);
    SWResult res(&out);
    aligner.alignOverhang(res, pr, refLen + 2 * pad, ph, hapLen + 2 * pad, &defaultSWParameters, ws,
                          reusePrefixRows, lastForwardRow, prevSuffixRows, curSuffixRows);
    if (res.alignmentOffset >= 1 || hasSoftClip(out)) return false;
    return finishHaplotypeCigar(ref, refLen, hap, hapLen, out);
}

// With P = 10 pad rows: prefix_i = P + the common prefix of haplotypes i and i+1; suffix_i = P + their common
// suffix, counted over at most min(length) - 1 - prefix_i bases (so the two never overlap) and 0 when the last
// bases differ. Haplotype i reuses prefix_(i-1) forward rows and suffix_(i-1) backward rows, and fills forward
// rows down to its padded length minus suffix_i when that suffix is worth a join (3 rows or more).
std::vector<CigarUtils::OverhangRows> CigarUtils::overhangRows(const std::vector<std::string_view>& h) {
    const int P = static_cast<int>(haplotypePad.size());
    const size_t n = h.size();
    std::vector<int> prefix(n, 0), suffix(n, 0);
    // Written as i + 1 < n because n - 1 would wrap around for an empty list. The last haplotype
    // keeps prefix and suffix 0.
    for (size_t i = 0; i + 1 < n; ++i) {
        std::string_view a = h[i], b = h[i + 1];
        size_t cp = 0;
        while (cp < a.size() && cp < b.size() && a[cp] == b[cp]) ++cp;
        prefix[i] = P + static_cast<int>(cp);
        if (!a.empty() && !b.empty() && a.back() == b.back()) {
            int64_t shorter = static_cast<int64_t>(a.size() < b.size() ? a.size() : b.size());
            // prefix[i] already includes the pad. Two 100-base haplotypes that differ at index 40
            // alone have prefix 50, so cap = 100 - 1 - 50 = 49 and the suffix becomes 10 + 49 =
            // 59.
            int64_t cap = shorter - 1 - prefix[i];
            if (cap < 0) cap = 0;
            int64_t cs = 0;
            while (cs < cap && a[a.size() - 1 - cs] == b[b.size() - 1 - cs]) ++cs;
            suffix[i] = P + static_cast<int>(cs);
        }
    }
    std::vector<OverhangRows> rows(n);
    for (size_t i = 0; i < n; ++i) {
        int padded = static_cast<int>(h[i].size()) + 2 * P;
        rows[i].reusePrefixRows = i ? prefix[i - 1] : 0;
        // A suffix here is either 0 or at least the 10 pad rows. In the example above the first
        // haplotype has 120 padded rows and fills forward down to 120 - 59 = 61; the second reuses
        // 50 forward and 59 backward rows.
        rows[i].lastForwardRow = suffix[i] >= 3 ? padded - suffix[i] : padded;
        rows[i].prevSuffixRows = i ? suffix[i - 1] : 1;
        rows[i].curSuffixRows = suffix[i] >= 3 ? suffix[i] : 0;
    }
    return rows;
}

// Must run before the first haplotypeCigarOverhang call of a region, and again for another
// reference length. One buffer is carved into all matrices, so the pointers in ws stay valid until
// a later call replaces that buffer or it is freed.
void CigarUtils::prepareOverhangWorkspace(int& capacity, void*& buffer, int refLen, int longestHapLen,
                                          OverhangWorkspace& ws) {
    const int pad = static_cast<int>(haplotypePad.size());
    const int64_t cols = static_cast<int64_t>(refLen) + 2 * pad + 1;
    const int64_t rows = static_cast<int64_t>(longestHapLen) + 2 * pad + 1;
    const int64_t cells = cols * rows;
    const int64_t vec = cols > rows ? cols : rows;
    // 45 bytes per cell are eleven int32 matrices and one byte matrix; 12 per vec are three int32
    // vectors; the rest holds both padded sequences. Lengths 300 and 280 give 321 * 301 = 96621
    // cells and a need of 4352417 bytes. This sum must follow every change to the take calls
    // below.
    const int64_t need = 45 * cells + 12 * vec + refLen + longestHapLen + 4 * pad;
    if (capacity < need) {
        int64_t grown = need + need / 2;
        // Checked before the old buffer is freed, so this exception leaves buffer and capacity
        // intact; capacity is an int and could not hold more.
        if (grown > 0x7fffffff) throw std::length_error("haplotype alignment workspace too large");
        free(buffer);
        buffer = nullptr;
        // Reset before malloc, so a failed allocation leaves the caller with a null buffer and
        // capacity 0, not a dangling pointer. Old contents need no copying, as each region starts
        // afresh.
        capacity = 0;
        buffer = malloc(static_cast<size_t>(grown));
        if (!buffer) throw std::bad_alloc();
        capacity = static_cast<int>(grown);
    }
    // The int32 areas come first, where malloc's alignment suits them; the byte areas follow,
    // since they need none.
    int32_t* m = static_cast<int32_t*>(buffer);
    auto take = [&](int64_t n) {
        int32_t* r = m;
        m += n;
        return r;
    };
    ws.stride = static_cast<int>(cols);
    ws.rows = static_cast<int>(rows);
    ws.fwdH = take(cells);
    ws.fwdChoice = take(cells);
    ws.fwdE = take(cells);
    ws.fwdELen = take(cells);
    ws.bwdH = take(cells);
    ws.bwdF = take(cells);
    ws.bwdE = take(cells);
    take(cells * 4);  // room of the join search's gap lengths, tie flags and best-move matrices
    ws.rowLow = take(vec);
    ws.rowHigh = take(vec);
    take(vec);
    uint8_t* reached = reinterpret_cast<uint8_t*>(m);
    // A reused buffer still holds the flags of the previous region, so they are cleared here. Of
    // the int32 matrices just the borders are set below.
    memset(reached, 0, static_cast<size_t>(cells));
    ws.paddedRef = reinterpret_cast<char*>(reached + cells);
    ws.paddedHap = ws.paddedRef + refLen + 2 * pad;

    // About half of the int32 range, which leaves room to subtract further penalties without
    // wrapping around.
    constexpr int32_t kBackwardMinusInfinity = -1000000000;
    for (int64_t j = 0; j < cols; ++j) {
        ws.fwdH[j] = 0;
        ws.fwdE[j] = kMinusInfinity;
        ws.fwdELen[j] = 0;
        ws.fwdChoice[j] = 0;
        ws.bwdH[j] = 0;
        ws.bwdE[j] = kBackwardMinusInfinity;
        ws.bwdF[j] = kMinusInfinity;
    }
    // Cell 0 belongs to both borders and this loop runs second, so bwdE[0] ends as kMinusInfinity.
    for (int64_t i = 0; i < rows; ++i) {
        ws.fwdH[i * cols] = 0;
        ws.fwdChoice[i * cols] = 0;
        ws.bwdH[i * cols] = 0;
        ws.bwdE[i * cols] = kMinusInfinity;
        ws.bwdF[i * cols] = kMinusInfinity;
    }
}

}  // namespace korva::assembler
