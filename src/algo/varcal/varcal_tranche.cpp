// Tranche calculation from scored data, and the tranches file writer and reader.
#include "algo/varcal/varcal_tranche.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/varcal/varcal_data.h"
#include "base/fileptr.h"
#include "base/linereader.h"
#include "base/options.h"
#include "base/runstatus.h"
#include "base/strings.h"
#include "output/outputfiles.h"

namespace korva::varcal {

// The range check guards the array lookup, so a negative or too large number gives an empty name
// instead of a read outside the table.
const char* variantModelName(int32_t model) {
    static const char* const kNames[] = {"NON_VARIANT", "SNP", "INDEL", "BOTH", "MNP"};
    return model >= 0 && model <= 4 ? kNames[model] : "";
}

// Names are tried before numbers. On failure the mask keeps the value the caller gave it, since
// each assignment follows a successful match. A number outside the 32-bit range counts as a
// failure.
bool parseVarTypeOption(const char* text, int32_t& mask) {
    long long n = 0;
    if (strcasecmp(text, "SNP") == 0) mask = SNP;
    else if (strcasecmp(text, "INDEL") == 0) mask = INDEL;
    else if (strcasecmp(text, "BOTH") == 0) mask = BOTH;
    else if (parseWholeInteger(text, INT32_MIN, INT32_MAX, n)) mask = int32_t(n);
    else return false;
    return true;
}

const char* varTypeSelection(int32_t mask) {
    // Only the two low bits decide: 7 gives "SNP and INDEL", as 3 does, and 4 gives "no".
    switch (mask & 3) {
        case 1: return "SNP";
        case 2: return "INDEL";
        case 3: return "SNP and INDEL";
        default: return "no";
    }
}

Tranche::Tranche(const std::string& n, double level, double minLod, double kTiTv, double nTiTv, int32_t nKnown,
                 int32_t nNovel, int32_t m, int32_t accessible, int32_t calls)
    : name(n), targetTruthSensitivity(level), minVQSLod(minLod), knownTiTv(kTiTv), novelTiTv(nTiTv),
      numKnown(nKnown), numNovel(nNovel), model(m), accessibleTruthSites(accessible), callsAtTruthSites(calls) {
    // Written as a negated range test so that a NaN level, for which both comparisons are false,
    // is refused too.
    if (!(level >= 0 && level <= 100)) {
        char buf[1024];
        snprintf(buf, sizeof buf, "Target false discovery rate(FDS) is unreasonable %f", level);
        throw std::invalid_argument(buf);
    }
}

// Walks from the highest score down, counting truth data, so each entry covers its own datum and
// those above it. With truth flags yes, no, yes, yes from lowest to highest and numTruth 3, the
// entries are 0, 0.33, 0.33, 0.67. They never fall as the index rises, which the search in
// findTranche relies on. With numTruth 0 each entry is 0/0, a NaN.
void TruthSensitivityMetric::computeRunning() {
    const std::vector<const Datum*>& data = *sorted;
    running.assign(data.size(), 0.0);
    int64_t counter = 0;
    for (size_t i = data.size(); i-- > 0;) {
        if (static_cast<const VariantDatum*>(data[i])->truth) ++counter;
        running[i] = 1.0 - double(counter) / double(numTruth);
    }
}

// Finds the cut-off first, then counts over the whole list. The metric must describe this same
// list, with computeRunning already called, because one index is used for both.
std::unique_ptr<Tranche> findTranche(const std::vector<const Datum*>& sorted, const SelectionMetric& metric,
                                     double level, int32_t model) {
    double threshold = metric.threshold(level);
    // Takes the lowest datum whose entry reaches the threshold. For level 90 the threshold is 0.1,
    // so entries 0, 0.33, 0.33, 0.67 stop at index 1. The negated comparison steps over NaN
    // entries, so a list without truth data runs to the end.
    size_t i = 0;
    while (i < sorted.size() && !(metric.runningMetric(int32_t(i)) >= threshold)) ++i;
    // This can happen for low levels: level 0 needs an entry of 1, which is not reached when the
    // highest datum is itself a truth site.
    if (i == sorted.size()) return nullptr;
    double minLod = sorted[i]->lod;
    int32_t numKnown = 0, numNovel = 0, accessible = 0, calls = 0;
    int64_t knownTi = 0, knownTv = 0, novelTi = 0, novelTv = 0;
    for (const Datum* d : sorted) {
        const auto* v = static_cast<const VariantDatum*>(d);
        // Compared by score, not by index, so data that tie with the cut-off but stand before it
        // in the list are counted as well. A NaN score is never above.
        bool above = v->lod >= minLod;
        if (above) {
            if (v->known) {
                ++numKnown;
                if (v->snp) (v->ti ? knownTi : knownTv)++;
            } else {
                ++numNovel;
                (v->ti ? novelTi : novelTv)++;
            }
        }
        if (v->truth) {
            // Counts truth sites on both sides of the cut-off, giving the denominator of the
            // sensitivity that writeTranchesFile prints; calls is the numerator.
            ++accessible;
            if (above) ++calls;
        }
    }
    // A ratio without transversions is given as 0, which avoids a division by zero.
    double knownTiTv = knownTv > 0 ? double(knownTi) / double(knownTv) : 0.0;
    double novelTiTv = novelTv > 0 ? double(novelTi) / double(novelTv) : 0.0;
    return std::make_unique<Tranche>("anonymous", level, minLod, knownTiTv, novelTiTv, numKnown, numNovel, model,
                                     accessible, calls);
}

std::vector<std::unique_ptr<Tranche>> calculateTranches(const std::vector<Datum*>& data,
                                                        const std::vector<double>& levels, int32_t model) {
    std::vector<const Datum*> sorted(data.begin(), data.end());
    // Stable: equal scores keep genome order. A NaN score sorts after every number.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Datum* a, const Datum* b) {
        // NaN scores must be equivalent to each other and greater than the rest. A bare "less
        // than" would make NaN equivalent to every number and break the strict weak ordering that
        // the sort requires.
        if (std::isnan(a->lod)) return false;
        return std::isnan(b->lod) || a->lod < b->lod;
    });
    int32_t truth = 0;
    for (const Datum* d : sorted) truth += static_cast<const VariantDatum*>(d)->truth ? 1 : 0;
    // The metric keeps a pointer to the sorted list, so the list must outlive it and stay
    // unchanged. computeRunning has to come before the first findTranche call, which reads its
    // entries.
    TruthSensitivityMetric metric(&sorted, truth);
    metric.computeRunning();
    std::vector<double> order(levels);
    std::sort(order.begin(), order.end());
    std::vector<std::unique_ptr<Tranche>> out;
    for (double level : order) {
        auto t = findTranche(sorted, metric, level, model);
        // Levels without a cut-off are left out, so the result can be shorter than the list of
        // levels. A repeated level gives a repeated tranche.
        if (t) out.push_back(std::move(t));
    }
    return out;
}

void writeTranchesFile(const std::vector<std::unique_ptr<Tranche>>& tranches, const std::string& path) {
    // Written under a pending name, renamed into place when complete.
    std::string pending;
    FILE* f = openPendingOutput(path, pending);
    if (!f) throw InputError("cannot open file " + path + ", " + strerror(errno));
    std::vector<const Tranche*> sorted;
    // Plain pointers are sorted, so ownership and the order of the caller's list stay as they are.
    for (const auto& t : tranches) sorted.push_back(t.get());
    std::stable_sort(sorted.begin(), sorted.end(), [](const Tranche* a, const Tranche* b) {
        return a->targetTruthSensitivity < b->targetTruthSensitivity;
    });
    fprintf(f, "# Variant quality score tranches file\n");
    fprintf(f, "# Version number %d\n", 5);
    fprintf(f,
            "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
            "accessibleTruthSites,callsAtTruthSites,truthSensitivity\n");
    // Lower bound of the next filter name. SNP levels 90 and 99 give VQSRTrancheSNP0.00to90.00 and
    // then VQSRTrancheSNP90.00to99.00, so the names depend on the increasing order.
    double previous = 0;
    for (const Tranche* t : sorted) {
        // Masking keeps the number within 0 to 3, so the name is never empty.
        const char* model = variantModelName(t->model & 3);
        double sensitivity =
            t->accessibleTruthSites > 0 ? double(t->callsAtTruthSites) / double(t->accessibleTruthSites) : 0.0;
        fprintf(f, "%.2f,%d,%d,%.4f,%.4f,%.4f,VQSRTranche%s%.2fto%.2f,%s,%d,%d,%.4f\n", t->targetTruthSensitivity,
                t->numKnown, t->numNovel, t->knownTiTv, t->novelTiTv, t->minVQSLod, model, previous,
                t->targetTruthSensitivity, model, t->accessibleTruthSites, t->callsAtTruthSites, sensitivity);
        previous = t->targetTruthSensitivity;
    }
    // The close result is checked before the rename, so a failed write discards the pending file
    // and does not put it in place under the final name.
    if (const int err = closeWritten(f)) {
        discardOutput(pending);
        throw InputError("failed to write file " + path + ", " + strerror(err));
    }
    commitOutput(pending, path);
}

namespace {

// What a tranche line that sscanf read holds besides its eleven numbers and names (empty when
// nothing): "%d" stops at "12x" and "%lf" at "0.5x" without a word, and text after the last
// number was never looked at. The counts are whole numbers, never negative; a real that is no
// number at all ("nan", as the writer prints a ratio of nothing) is left to the checks after.
std::string trancheLineProblem(const char* line) {
    // In column order; the index lists in the loops below refer to these positions. Columns 6 and
    // 7, the filter name and model, are text and not checked here.
    static const char* const kNames[11] = {"targetTruthSensitivity", "numKnown", "numNovel", "knownTiTv", "novelTiTv",
                                           "minVQSLod", "filterName", "model", "accessibleTruthSites",
                                           "callsAtTruthSites", "truthSensitivity"};
    // Line ends and trailing blanks are dropped first, since the last field must end exactly where
    // its number does.
    std::string text(line);
    while (!text.empty() && strchr(" \t\r\n", text.back())) text.pop_back();
    std::vector<std::string> f;
    splitToList(text, ",", f);
    // Adds the empty field after a trailing comma, so that it counts in the check below.
    if (!text.empty() && text.back() == ',') f.emplace_back();
    if (f.size() != 11) return std::to_string(f.size()) + " comma-separated fields, 11 expected";
    for (int i : {1, 2, 8, 9}) {
        long long v = 0;
        if (!parseWholeInteger(f[size_t(i)].c_str(), 0, INT32_MAX, v))
            return std::string(kNames[i]) + " " + f[size_t(i)].substr(0, 40) + " is not a whole number from 0 to 2147483647";
    }
    for (int i : {0, 3, 4, 5, 10}) {
        const char* b = f[size_t(i)].c_str();
        char* end = nullptr;
        (void)strtod(b, &end);
        if (!*b || *end) return std::string(kNames[i]) + " " + f[size_t(i)].substr(0, 40) + " is not a number";
    }
    return std::string();
}

}  // namespace

std::vector<std::unique_ptr<Tranche>> readTranchesFile(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) throw InputError("cannot open file " + path + ", " + strerror(errno));
    FilePtr guard(f);
    std::vector<std::unique_ptr<Tranche>> out;
    // A NUL byte or an endless line (a device, a binary file) ends the read naming the line.
    LineReader in(f, path, kMaxTextLine, "tranches file");
    while (in.next()) {
        const int64_t lineNumber = in.lineNumber();
        const char* line = in.line().c_str();
        if (line[0] == '#' || strncmp(line, "targetTruthSensitivity", 22) == 0) continue;
        double level = 0, knownTiTv = 0, novelTiTv = 0, minLod = 0, sensitivity = 0;
        int numKnown = 0, numNovel = 0, accessible = 0, calls = 0;
        char filter[256] = {0}, model[64] = {0};
        // The widths leave room for the closing NUL in each buffer. An empty or overlong name
        // stops the scan early, so fewer than eleven values are read and the line is refused.
        int got = sscanf(line, "%lf,%d,%d,%lf,%lf,%lf,%255[^,],%63[^,],%d,%d,%lf", &level, &numKnown, &numNovel,
                         &knownTiTv, &novelTiTv, &minLod, filter, model, &accessible, &calls, &sensitivity);
        if (got < 11) throw InputError("Unsupported tranche file " + path);
        if (const std::string what = trancheLineProblem(line); !what.empty())
            throw InputError("Unsupported tranche file " + path + "\nline " + std::to_string(lineNumber) +
                             ": " + what);
        // A level or cut-off that is not a finite number would filter by nothing and reach the
        // output's header.
        if (!std::isfinite(level) || !std::isfinite(minLod))
            throw InputError("Unsupported tranche file " + path + "\nline " + std::to_string(lineNumber) +
                             ": targetTruthSensitivity and minVQSLod must be finite numbers");
        int32_t index = -1;
        // Matches the model in any letter case, but only SNP, INDEL and BOTH; NON_VARIANT and MNP
        // leave the index at -1 and are refused.
        for (int32_t m = SNP; m <= BOTH; ++m)
            if (strcasecmp(model, variantModelName(m)) == 0) index = m;
        if (index < 0) {
            char buf[1024];
            snprintf(buf, sizeof buf, "Unsupported model=%s in tranche file %s", model, path.c_str());
            throw InputError(buf);
        }
        try {
            // The filter name from the file becomes the tranche name. The truth sensitivity column
            // is validated but not stored.
            out.push_back(std::make_unique<Tranche>(filter, level, minLod, knownTiTv, novelTiTv, numKnown, numNovel,
                                                    index, accessible, calls));
        } catch (const std::invalid_argument& e) {
            // Turned into InputError so that a level such as 100.5 reaches the caller as the same
            // exception type as other bad lines.
            throw InputError(e.what());  // a level out of range: the file's fault
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const std::unique_ptr<Tranche>& a, const std::unique_ptr<Tranche>& b) {
        return a->targetTruthSensitivity < b->targetTruthSensitivity;
    });
    // Reversing after a stable sort puts the highest level first, and also places tranches of
    // equal level in the reverse of their file order.
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace korva::varcal
