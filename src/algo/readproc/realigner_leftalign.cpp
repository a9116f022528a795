// Indel left alignment: moves the single insertion or deletion of a CIGAR to its leftmost equivalent position.
#include <vector>

#include "algo/readproc/realigner_clean.h"
#include "readdata/bamrecord.h"

namespace korva::readproc {

// Collects operations in work up to the indel, shifts the indel there when exactly one match block
// precedes it, and appends the result to out through moveWork. The operations after the indel
// follow in a last moveWork, where adjacent M blocks are merged.
void leftAlignIndel(const std::vector<uint32_t>& cigar, const char* R, int64_t L, const char* Q, int64_t a,
                    int64_t b, std::vector<uint32_t>& out) {
    int indels = 0;
    for (uint32_t w : cigar)
        if (opOf(w) == BAM_CINS || opOf(w) == BAM_CDEL) ++indels;
    // out must not be the same vector as cigar, which is still read after this.
    out.clear();
    if (indels != 1) {
        out = cigar;
        return;
    }
    std::vector<uint32_t> work;
    auto moveWork = [&]() {
        for (uint32_t w : work) {
            const uint32_t op = opOf(w);
            if (op == BAM_CMATCH && !out.empty() && opOf(out.back()) == BAM_CMATCH)
                out.back() = makeOp(lenOf(out.back()) + lenOf(w), BAM_CMATCH);
            else
                out.push_back(w);
            if (bamCigarConsumesRef(op)) a += lenOf(w);
            if (bamCigarConsumesQuery(op)) b += lenOf(w);
        }
        work.clear();
    };
    for (uint32_t w : cigar) {
        const uint32_t op = opOf(w);
        if (op != BAM_CINS && op != BAM_CDEL) {
            if (op == BAM_CMATCH && !work.empty() && opOf(work.back()) == BAM_CMATCH)
                work.back() = makeOp(lenOf(work.back()) + lenOf(w), BAM_CMATCH);
            else
                work.push_back(w);
            continue;
        }
        work.push_back(w);
        if (work.size() == 2 && isMatchOp(opOf(work[0]))) {
            const int64_t t = lenOf(work[0]), o = lenOf(w);
            // Keeps the highest reference index read below, a + t + o - 1, inside the L bases.
            if (a + t + o <= L) {
                int64_t l = 0;
                // l counts the steps to the left. For ref ACCT and read ACCCT with 3M1I1M, the
                // inserted C passes two C's and stops at A, so l = 2 gives 1M1I2M, and the final
                // 1M merges to 1M1I3M. An insertion must also see the passed bases match the
                // reference.
                if (op == BAM_CDEL) {
                    while (l < t && R[a + t + o - 1 - l] == R[a + t - 1 - l]) ++l;
                } else {
                    while (l < t && Q[b + t - 1 - l] == Q[b + t + o - 1 - l] && Q[b + t - 1 - l] == R[a + t - 1 - l]) ++l;
                }
                if (l > 0) {
                    work.clear();
                    // When l equals t the match block is used up, and no operation of length 0 may
                    // be written.
                    if (t > l) work.push_back(makeOp(uint32_t(t - l), BAM_CMATCH));
                    work.push_back(w);
                    work.push_back(makeOp(uint32_t(l), BAM_CMATCH));
                }
            }
        }
        moveWork();
    }
    moveWork();
}

}  // namespace korva::readproc
