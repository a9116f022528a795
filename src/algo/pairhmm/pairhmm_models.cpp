// Pair-HMM models: parameters with their checks, per-read quality set-up and the poorly-modelled-read filter.
#include "algo/pairhmm/pairhmm_models.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "readdata/read.h"

namespace korva::pairhmm {

// Turns sequencing reads into the qualities a pair-HMM engine works with, under three parameter
// sets. Numeric parameters arrive in a name-to-value map, are checked one at a time and update the
// fields and the lookup tables derived from them. For each read, setupRead works on the clipped
// part only, adjusts base and gap qualities and hands them to the engine, borrowing the engine's
// scratch buffer for rewritten arrays. HaploModel's finishRead then adjusts the read's row of
// per-haplotype results. TumorNormalModel holds two HaploModels and routes each read to one by its
// read group's sample.
const double pcrIndelModelFactors[4] = {0.0, 1.0, 2.0, 3.0};

namespace {

// The number is cut to the 63 characters that fit, since %f can print a huge double with over 300
// digits. Callers start the last argument with a space.
std::string paramMessage(const std::string& name, double v, const char* what) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", v);
    return "PairHMM param " + name + " value " + buf + what;
}

// Integer parameter in [lo, hi]: the value must be a whole number (within 1e-9). A NaN is rejected
// as not an integer. Reports and returns false on rejection, leaving the field unchanged.
template <typename Field>
bool takeInt(const std::map<std::string, double>& params, const char* name, long lo, long hi, Field& field) {
    auto it = params.find(name);
    if (it == params.end()) return true;
    const double v = it->second;
    const double r = std::round(v);
    // An infinity gets past this test, because inf - inf is NaN and compares false; the range
    // check below rejects it.
    if (std::isnan(v) || std::fabs(r - v) > 1e-9) {
        std::fprintf(stderr, "%s\n", paramMessage(name, v, " is not an integer").c_str());
        return false;
    }
    if (r < static_cast<double>(lo) || r > static_cast<double>(hi)) {
        std::fprintf(stderr, "%s\n", paramMessage(name, r, " is out of range").c_str());
        return false;
    }
    // The cast comes after the range check because converting a double that does not fit the field
    // is undefined. The rounded value is stored, so 39.9999999999 becomes 40.
    field = static_cast<Field>(r);
    return true;
}

// Double parameter: anything but an infinity (a NaN passes).
bool takeDouble(const std::map<std::string, double>& params, const char* name, double& field, bool* given = nullptr) {
    auto it = params.find(name);
    if (it == params.end()) return true;
    const double v = it->second;
    // Both comparisons are false for a NaN, which is why it gets through.
    if (v < -DBL_MAX || v > DBL_MAX) {
        std::fprintf(stderr, "%s\n", paramMessage(name, v, " is out of range").c_str());
        return false;
    }
    // Set only for a value that was present and accepted, so the caller can tell that from a
    // missing name, which also returns true.
    if (given) *given = true;
    field = v;
    return true;
}

// The end is exclusive, so begin 5 and end 105 give 100 bases.
int clipLength(const ReadClip& clip) { return clip.end - clip.begin; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// IndelModel

IndelModel::IndelModel(int gapOpenPenalty, int gapContinuationPenalty)
    : gop_(static_cast<uint8_t>(gapOpenPenalty)), gcp_(static_cast<uint8_t>(gapContinuationPenalty)) {
    buildTable();
}

// Runs of 1 to 3 bases keep the full penalty; each further base lowers it by one, down to 30.
void IndelModel::buildTable() {
    for (int i = 0; i < 20; ++i) {
        // With a penalty of 45, a run of 5 gets 45 - 2 = 43, and runs of 18 or more get 30.
        uint8_t v = i < 4 ? gop_ : static_cast<uint8_t>(gop_ - (i - 3));
        if (i >= 4 && v < 30) v = 30;
        gapOpen_[i] = v;
    }
}

bool IndelModel::parseParams(const std::map<std::string, double>& params) {
    bool ok = true;
    // takeInt also returns true for a missing name, so presence is tested first and the table is
    // rebuilt only for a new gap-open value. The continuation penalty does not enter the table.
    if (params.count("indelGOP")) {
        if (takeInt(params, "indelGOP", 0, 255, gop_))
            buildTable();
        else
            ok = false;
    }
    ok = takeInt(params, "indelGCP", 0, 255, gcp_) && ok;
    return ok;
}

void IndelModel::setupRead(const ReadClip& clip, PairHMM::Engine& engine, bool dump) const {
    const Read& read = *clip.read;
    const int L = clipLength(clip);
    const char* bases = read.getSeq() + clip.begin;
    const uint8_t* quals = read.getQual() + clip.begin;
    const char* ins = read.getInsQual();
    const char* del = read.getDelQual();
    // One default array is enough to replace both, and insertions and deletions then share the
    // same derived string.
    if (isDefaultIndelQuals(del) || isDefaultIndelQuals(ins)) {
        // Without the read's own gap qualities: the gap-open quality of each base's homopolymer run.
        char* derived = reinterpret_cast<char*>(engine.scratch());
        for (int i = 0; i < L;) {
            int j = i + 1;
            while (j < L && bases[j] == bases[i]) ++j;
            const int m = j - i;
            // Runs longer than 19 use the last entry. Adding 33 gives the same character encoding
            // as the read's own gap qualities.
            const char c = static_cast<char>(gapOpen_[m < 20 ? m : 19] + 33);
            for (; i < j; ++i) derived[i] = c;  // runs are short: no call per run
        }
        ins = del = derived;
    } else {
        // Only the read's own arrays need the clip offset; the derived one already starts at the
        // first clipped base.
        ins += clip.begin;
        del += clip.begin;
    }
    engine.setRead(L, quals, ins, del, gcp_);
    if (dump) dumpPairHMMInput(stderr, clip, quals, ins, del);
}

// ---------------------------------------------------------------------------------------------
// HaploModel

HaploModel::HaploModel(int pcrIndelModel) : pcrIndex_(pcrIndelModel) {
    // The argument is clamped to pick a factor, so 7 acts as 3. A factor of 0 leaves the repeat
    // table empty, which turns off the repeat limit in setupRead.
    pcrErrorRate_ = pcrIndelModelFactors[std::clamp(pcrIndelModel, 0, 3)];
    if (pcrErrorRate_ > 0) buildRepeatTable();
}

// Entry t (repeat count, 0..20): 1 + (40 - exp(t / (pi f))) to the nearest integer, at least 10.
void HaploModel::buildRepeatTable() {
    repeatTable_.assign(21, 10);
    for (int t = 0; t <= 20; ++t) {
        // With a rate of 1, count 0 gives 40, count 3 gives 38 and count 10 gives 17; from 11 on
        // the floor of 10 applies.
        const double v = std::round(1.0 + (40.0 - std::exp(t / (M_PI * pcrErrorRate_))));
        repeatTable_[t] = static_cast<uint8_t>(v >= 10.0 ? v : 10.0);  // a NaN rate gives 10 everywhere
    }
}

bool HaploModel::parseParams(const std::map<std::string, double>& params) {
    bool ok = true;
    // Each call stands left of the && so that it runs even after an earlier rejection. Accepted
    // values therefore stay applied when the result is false.
    ok = takeInt(params, "constantGCP", 0, 255, constantGCP_) && ok;
    ok = takeInt(params, "mapQualCap", 0, 255, mapQualCap_) && ok;
    ok = takeInt(params, "baseQualThresh", 0, 255, baseQualThresh_) && ok;
    ok = takeDouble(params, "log10MismapRate", log10MismapRate_) && ok;
    ok = takeDouble(params, "maxErrorRatePerBase", maxErrorRatePerBase_) && ok;
    ok = takeDouble(params, "maxErrorsForRead", maxErrorsForRead_) && ok;
    ok = takeDouble(params, "log10QualPerBase", log10QualPerBase_) && ok;
    double rate = pcrErrorRate_;
    bool given = false;
    ok = takeDouble(params, "pcrErrorRate", rate, &given) && ok;
    // The table depends on the rate alone, so it is touched only when the rate changes. A rate of
    // zero or below empties it, while a NaN takes the rebuild branch.
    if (given && (rate != pcrErrorRate_ || std::isnan(rate) || std::isnan(pcrErrorRate_))) {
        pcrErrorRate_ = rate;
        if (rate <= 0)
            repeatTable_.clear();
        else
            buildRepeatTable();
    }
    ok = takeInt(params, "filterPoorModeledRead", INT32_MIN, INT32_MAX, filterPoorModeledRead_) && ok;
    return ok;
}

// Counts the copies of the shortest unit, up to 8 bases, that repeats right after base i, then
// adds the copies ending at i. In ACACACT with i = 1, AC occurs twice ahead and once behind,
// giving 3. Without a repeat ahead, the next single base is the unit and counts once. The caller
// must keep i below L - 1, as base i + 1 is read.
int HaploModel::repeatCount(const char* b, int L, int i) {
    int unit = 1, forward = 1;
    const int maxUnit = std::min(8, L - 1 - i);
    for (int n = 1; n <= maxUnit; ++n) {
        // Two whole copies must fit in the clip for the unit to count as a repeat.
        if (i + 1 + 2 * n > L) continue;
        const char* u = b + i + 1;
        int k = 1;
        for (int m = 1; i + 1 + (m + 1) * n <= L && std::memcmp(b + i + 1 + m * n, u, n) == 0; ++m) ++k;
        if (k >= 2) {
            unit = n;
            forward = k;
            break;
        }
    }
    const char* u = b + i + 1;
    int backward = 0;
    for (int m = 1; i + 1 - m * unit >= 0 && std::memcmp(b + i + 1 - m * unit, u, unit) == 0; ++m) ++backward;
    return forward + backward;
}

void HaploModel::setupRead(const ReadClip& clip, PairHMM::Engine& engine, bool dump) const {
    const Read& read = *clip.read;
    const int L = clipLength(clip);
    const char* bases = read.getSeq() + clip.begin;
    const uint8_t* quals = read.getQual() + clip.begin;
    const char* ins = read.getInsQual() + clip.begin;
    const char* del = read.getDelQual() + clip.begin;
    // A cap of 0 means that the read's own mapping quality limits its base qualities.
    const int cap = mapQualCap_ ? mapQualCap_ : read.mapq;

    // Bases that the mate also covers: agreeing ones count at most 20, disagreeing ones nothing.
    if (clip.mate) {
        const ReadClip& mate = *clip.mate;
        const int mateL = clipLength(mate);
        const char* mateBases = mate.read->getSeq() + mate.begin;
        uint8_t* q = engine.scratch();
        // The limits are applied to a copy, as the read itself is const.
        std::memcpy(q, quals, static_cast<size_t>(L));
        for (int j = 0; j < clip.mateLength; ++j) {
            const int a = clip.mateOffset + j, o = mate.mateOffset + j;
            // Overlap positions that fall outside either clip are skipped and keep their quality.
            if (a < 0 || a >= L || o < 0 || o >= mateL) continue;
            if (bases[a] == mateBases[o])
                q[a] = std::min<uint8_t>(q[a], 20);
            else
                q[a] = 0;
        }
        quals = q;
    }

    for (int i = 0; i < L; ++i) {
        int q = quals[i] & 127;
        int a = (static_cast<unsigned char>(ins[i]) - 33) & 127;
        int d = (static_cast<unsigned char>(del[i]) - 33) & 127;
        // The last base has no following base, so repeatCount cannot be called for it. Counts
        // above 20 share the last entry.
        if (!repeatTable_.empty() && i < L - 1) {
            const int v = repeatTable_[std::min(repeatCount(bases, L, i), 20)];
            a = std::min(a, v);
            d = std::min(d, v);
        }
        a = std::max(a, 6);
        d = std::max(d, 6);
        q = std::min(q, cap);
        // The threshold sees the capped value: with a threshold of 18, a base of quality 35 under
        // a cap of 12 becomes 6. With a positive threshold, bases zeroed by a mate mismatch also
        // end at 6.
        if (q < baseQualThresh_) q = 6;
        engine.setReadPosition(L, i, q, a, d, constantGCP_ & 127);
    }
    if (dump) dumpPairHMMInput(stderr, clip, quals, ins, del);
}

void HaploModel::finishRead(const ReadClip& clip, double* row, int n, int ref) const {
    const int L = clipLength(clip);
    // The lowest best score still accepted. For 150 bases, a rate of 0.02, at most 2 errors and -4
    // per error, it is min(3, 2) * -4 = -8.
    const double limit = std::min(std::ceil(L * maxErrorRatePerBase_), maxErrorsForRead_) * log10QualPerBase_;
    // The reference haplotype is left out here so that the floor depends on the others; a negative
    // ref means there is none.
    double best = -INFINITY;
    for (int h = 0; h < n; ++h)
        if (h != ref && row[h] > best) best = row[h];
    if (n >= 1) {
        // No haplotype is worse than the best one by more than the chance of a mismapped read.
        const double floor = best + log10MismapRate_;
        for (int h = 0; h < n; ++h)
            if (row[h] < floor) row[h] = floor;
    }
    // The reference counts for the filter, so a read that fits only the reference is not marked as
    // poor. A NaN in the first entry is the mark.
    if (ref >= 0 && row[ref] > best) best = row[ref];
    if (limit > best && filterPoorModeledRead_ != 0) row[0] = std::numeric_limits<double>::quiet_NaN();
}

// ---------------------------------------------------------------------------------------------
// TumorNormalModel

TumorNormalModel::TumorNormalModel(int pcrIndelModel, int normalSampleIndex)
    : normalIndex_(normalSampleIndex), tumor_(pcrIndelModel), normal_(pcrIndelModel) {
    // A nonzero cap makes normal reads use 60 in place of their mapping quality, unless a later
    // mapQualCap parameter changes it.
    normal_.parseParams({{"mapQualCap", 60.0}});
}

bool TumorNormalModel::parseParams(const std::map<std::string, double>& params) {
    static const std::string kNormal = "normal:", kTumor = "tumor:";
    std::map<std::string, double> tumorParams, normalParams;
    // In key order; a later key replaces an earlier one of the same name in the same map.
    for (const auto& [key, value] : params) {
        // A plain mapQualCap sorts before normal:mapQualCap, so the prefixed value wins. A plain
        // pcrErrorRate sorts after normal:pcrErrorRate and replaces it, but comes before
        // tumor:pcrErrorRate, which wins.
        if (key.compare(0, kNormal.size(), kNormal) == 0)
            normalParams[key.substr(kNormal.size())] = value;
        else if (key.compare(0, kTumor.size(), kTumor) == 0)
            tumorParams[key.substr(kTumor.size())] = value;
        else
            tumorParams[key] = normalParams[key] = value;
    }
    // A rejected tumor parameter ends the call before the normal model sees any of its values.
    if (!tumor_.parseParams(tumorParams)) return false;
    return normal_.parseParams(normalParams);
}

// Reads without a read group, and every read when the normal index is negative, get the tumor
// model. Set-up and finishing both choose here, so a read meets the same parameters in both.
const HaploModel& TumorNormalModel::modelOf(const ReadClip& clip) const {
    const ReadGroup* rg = clip.read->rg;
    if (normalIndex_ >= 0 && rg && rg->sampleIndex == normalIndex_) return normal_;
    return tumor_;
}

void TumorNormalModel::setupRead(const ReadClip& clip, PairHMM::Engine& engine, bool dump) const {
    modelOf(clip).setupRead(clip, engine, dump);
}

void TumorNormalModel::finishRead(const ReadClip& clip, double* row, int n, int ref) const {
    modelOf(clip).finishRead(clip, row, n, ref);
}

}  // namespace korva::pairhmm
