// The helpers that fill TNhaplotyper's sample fields (read-orientation counts, tandem repeat unit); its annotation keys are in the annotator table.
#include <cmath>
#include <cstring>

#include "algo/onco/tnhaplotyper.h"
#include "readdata/read.h"

namespace korva::onco {

// Two values within 1e-6 count as equal and the earlier index stays ahead, so ties go to the
// reference at column 0. With {-5, -3, -4} index 1 displaces 0, then index 2 replaces 0 as
// runner-up. A one-column row leaves second at -1, which callers must test.
void bestTwoAlleles(const double* row, int count, int& best, int& second) {
    best = second = -1;
    for (int i = 0; i < count; ++i) {
        if (best == -1 || row[i] > row[best] + 1e-6) {
            second = best;
            best = i;
        } else if (second == -1 || row[i] > row[second] + 1e-6) {
            second = i;
        }
    }
}

// Tries divisors of n from short to long, so the smallest repeating unit wins: "ATATAT" gives 2,
// while "ATA" has no shorter unit and gives 3.
int tandemRepeatUnit(const char* bases, int n) {
    for (int i = 1; i <= n / 2; ++i) {
        if (n % i != 0) continue;
        bool whole = true;
        for (int k = 0; k + i < n && whole; ++k) whole = bases[k] == bases[k + i];
        if (whole) return i;
    }
    return n;
}

int sampleHash(int a, int b) {
    return ((a * 32719 + 32722) % 32749) % b;
}

void addOxoGCounts(VariantContext& record, const std::vector<ReadClip>& reads, const std::vector<int>& clipstatus,
                   const double* likelihoods, int altCount, int calledAlt, int sampleIndex, const char* sampleName,
                   bool normal) {
    if (reads.empty()) {
        for (const char* key : {"ALT_F1R2", "ALT_F2R1", "REF_F1R2", "REF_F2R1"})
            record.addFormat(sampleName, key, "%d", 0);
        record.addFormat(sampleName, "FOXOG", "%s", ".");
        return;
    }
    const int width = altCount + 1;
    int altF1R2 = 0, altF2R1 = 0, refF1R2 = 0, refF2R1 = 0;
    for (size_t i = 0; i < reads.size(); ++i) {
        const Read* r = reads[i].read;
        const double* row = likelihoods + i * size_t(width);
        // A NaN in column 0 marks a read without likelihoods at this locus.
        if (!r || std::isnan(row[0]) || !(clipstatus[i] & CLIP_ANNOTATE)) continue;
        if (!r->rg || r->rg->sampleIndex != sampleIndex) continue;
        if (!normal && (r->mapq < 1 || r->mapq > 254)) continue;
        if (!r->isPaired()) continue;
        int best, second;
        bestTwoAlleles(row, width, best, second);
        // The negated test also rejects NaN, which arises when both values are -INFINITY.
        if (best < 0 || second < 0 || !(row[best] - row[second] > 0.2)) continue;
        // A forward first mate or a reverse second mate gives true; the other two combinations
        // give false.
        const bool f1r2 = r->isReverse() != r->isFirstOfPair();

        // Reads whose best allele is another alternative are counted nowhere.
        if (best == 0)
            ++(f1r2 ? refF1R2 : refF2R1);
        else if (best == calledAlt + 1)
            ++(f1r2 ? altF1R2 : altF2R1);
    }
    record.addFormat(sampleName, "ALT_F1R2", "%d", altF1R2);
    record.addFormat(sampleName, "ALT_F2R1", "%d", altF2R1);
    record.addFormat(sampleName, "REF_F1R2", "%d", refF1R2);
    record.addFormat(sampleName, "REF_F2R1", "%d", refF2R1);
    const int alts = altF1R2 + altF2R1;
    if (alts > 0 && record.ref.length == 1 && !record.alt.empty() && record.alt[0].length == 1) {
        const char b = record.ref.bases[0];
        // With 3 ALT_F1R2 and 1 ALT_F2R1 reads, reference C gives 0.250 and reference G gives
        // 0.750.
        const double fox = (b == 'A' || b == 'C') ? double(altF2R1) / alts : double(altF1R2) / alts;
        record.addFormat(sampleName, "FOXOG", "%.3f", fox);
    } else {
        record.addFormat(sampleName, "FOXOG", "%s", ".");
    }
}

}  // namespace korva::onco
