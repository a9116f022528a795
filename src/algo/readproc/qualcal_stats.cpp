// Recalibration statistics: the counts of each read-group slot and their merges, the empirical quality estimator, quantization, the part files and the text table writer.
#include "algo/readproc/qualcal_stats.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <limits>
#include <array>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "algo/common/log10math.h"
#include "base/runstatus.h"
#include "base/strings.h"
#include "output/outputfiles.h"

namespace korva::readproc {

namespace {

// Error probability of a Phred value; values outside the table are clamped to it.
double phredError(int q) {
    // In writeText the insertion and deletion qualities arrive as q - 33, so indexes below 33 come
    // in negative and read entry 0.
    if (q < 0) q = 0;
    if (q >= kQualErrorTableSize) q = kQualErrorTableSize - 1;
    return phredErrorProbability[q];
}

// Halves move away from zero: 2.5 gives 3 and -2.5 gives -3.
int64_t roundHalfAway(double x) { return static_cast<int64_t>(std::round(x)); }

}  // namespace

// ---- records and the estimator ----

void QualCalRecord::add(double error) {
    ++observations;
    // A fractional error is rounded to whole units once, as it enters. From then on counts are
    // integers, so merging slots in a different order or grouping gives identical sums.
    errors += static_cast<uint64_t>(std::nearbyint(error * kQualCalErrorUnit));
}

double QualCalRecord::calcEmpiricalQuality(int maxQuality, double priorQuality) {
    // The namespace is spelled out because the member empiricalQuality hides the free function of
    // that name inside this class. The result is both stored in the record and returned.
    empiricalQuality = readproc::empiricalQuality(static_cast<int64_t>(observations), maxQuality, priorQuality,
                                                  errorCount());
    return empiricalQuality;
}

QualCalRecord QualCalRecord::fromText(const std::string& reported, const std::string& observations,
                                      const std::string& errors) {
    QualCalRecord r;
    // The conversions are given no end pointer, so text that is not a number becomes 0 without an
    // error. Errors are read as a decimal count and turned back into the integer units that add()
    // uses.
    r.reportedQuality = std::strtod(reported.c_str(), nullptr);
    r.observations = std::strtoull(observations.c_str(), nullptr, 10);
    r.errors = static_cast<uint64_t>(std::nearbyint(std::strtod(errors.c_str(), nullptr) * kQualCalErrorUnit));
    return r;
}

// Tries every whole quality from 0 to 60 as the true one. Each is scored by the log10 binomial
// likelihood of seeing k errors in n trials plus a log10 prior that depends on its distance from
// priorQuality. The best score wins and is capped at maxQuality.
double empiricalQuality(int64_t observations, int maxQuality, double priorQuality, double errors) {
    constexpr int64_t kMaxTrials = 2147483646;
    // One error and two observations are added to what was seen, so even an empty record has
    // something to score: 0 observations and 0 errors become k = 1, n = 2. Adding 0.5 before the
    // cast rounds the fractional errors to the nearest whole number.
    int64_t k = static_cast<int64_t>(errors + 0.5) + 1;
    int64_t n = observations + 2;
    // The binomial coefficient takes int arguments, so larger counts are scaled down with their
    // ratio kept. With 4294967290 observations and 1000 errors, n is 4294967292, exactly twice the
    // limit, and k goes from 1001 to 501.
    if (n > kMaxTrials) {
        k = static_cast<int64_t>(static_cast<double>(kMaxTrials) / static_cast<double>(n) * static_cast<double>(k) + 0.5);
        n = kMaxTrials;
    }
    // The binomial term of log10BinomialTerm with its coefficient, which does not depend on the
    // candidate, computed once: the same sums in the same order.
    static const std::array<double, 61> log10OneMinusP = [] {
        std::array<double, 61> t{};
        // Entry 0 is log10(0), minus infinity: at quality 0 each base is an error, so a correct
        // one is impossible. The loop below has to cope with that value.
        for (int q = 0; q <= 60; ++q) t[q] = std::log10(1.0 - std::pow(10.0, -q / 10.0));
        return t;
    }();
    const int ni = static_cast<int>(n), ki = static_cast<int>(k);
    // More errors than trials has no coefficient. The NaN spreads into L for each candidate and is
    // turned into -DBL_MAX below.
    const double choose = ki < 0 || ni < ki ? std::numeric_limits<double>::quiet_NaN() : log10Choose<double>(ni, ki);
    double best = -DBL_MAX;
    int bestQ = 0;
    for (int q = 0; q <= 60; ++q) {
        const double log10p = -q / 10.0;
        double L = choose;
        // Terms with a zero count are skipped and not multiplied out, because at q = 0 the second
        // would be 0 times minus infinity, a NaN, where it should add nothing.
        if (ki != 0) L += ki * log10p;
        if (ni != ki) L += (ni - ki) * log10OneMinusP[q];
        if (!std::isfinite(L)) L = -DBL_MAX;
        // The distance is cut to whole steps: with a prior of 24.6, both 24 and 25 are at distance
        // 0 and 27 is at 2.
        double d = std::fabs(std::trunc(q - priorQuality));
        // Distances over 40 share the last prior entry used. NaN is tested before the cast, since
        // converting it to int is undefined.
        const int di = d > 40.0 || std::isnan(d) ? 40 : static_cast<int>(d);
        const double score = L + log10QualityPrior[di];
        // The strict comparison keeps the lower quality when two candidates score the same.
        if (score > best) {
            best = score;
            bestQ = q;
        }
    }
    return static_cast<double>(bestQ < maxQuality ? bestQ : maxQuality);
}

uint8_t quantizedQuality(const uint8_t* map, int maxQuality, double quality) {
    // Rounds, then limits the index to 1 up to the low byte of maxQuality, so entry 0 of the map
    // is not read. The map must hold entries up to that upper limit.
    int q = static_cast<int>(std::round(quality));
    const int hi = maxQuality & 0xFF;
    if (q > hi) q = hi;
    if (q <= 0) q = 1;
    return map[q];
}

// An unset string is written as the word null, and parseArgumentRow skips that word, so an empty
// setting comes back as the default.
std::string stringOrNull(const std::string& s) { return s.empty() ? "null" : s; }

int parseEventType(const std::string& s) {
    if (s == "M") return 0;
    if (s == "I") return 1;
    if (s == "D") return 2;
    std::cerr << "Error: invalid operation " << s << "\n";
    // 3 is one past the last event, so a caller must test for it before indexing the arrays of
    // three events.
    return 3;
}

// ---- arguments ----

bool QualCalArgs::parseArgumentRow(const std::string& rawLine) {
    // Fields are TAB-separated; blanks around the row are ignored.
    size_t b = rawLine.find_first_not_of(" \t\r\n\f\v");
    // Trimming takes tabs as well, so a row whose value is blank shrinks to one field and is
    // rejected by the count below, as is an empty line.
    size_t e = rawLine.find_last_not_of(" \t\r\n\f\v");
    const std::string line = b == std::string::npos ? std::string() : rawLine.substr(b, e - b + 1);
    std::vector<std::string> f;
    size_t start = 0;
    // Each tab ends a field and empty fields are kept, so two tabs in a row inside a line make
    // three fields and not two.
    for (;;) {
        size_t tab = line.find('\t', start);
        f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    if (f.size() != 2) {
        std::cerr << "Error: there should be 2 tokens in this line: " << line << "\n";
        return false;
    }
    const std::string& key = f[0];
    const std::string& v = f[1];
    // The word null means not set: the current value stays and the row counts as good.
    if (v == "null") return true;
    auto bad = [&]() {
        std::cerr << "Error: invalid value " << v << " of argument " << key << " in this line: " << line << "\n";
        return false;
    };
    long long n = 0;
    if (key == "binary_tag_name") {
        binary_tag_name = v;
    } else if (key == "default_platform") {
        default_platform = v;
    } else if (key == "force_platform") {
        force_platform = v;
    } else if (key == "covariate") {
        // The list in the row replaces the current one, so the old names are cleared before the
        // comma-separated ones are added.
        covariate.clear();
        size_t s = 0;
        for (;;) {
            size_t c = v.find(',', s);
            covariate.push_back(v.substr(s, c == std::string::npos ? std::string::npos : c - s));
            if (c == std::string::npos) break;
            s = c + 1;
        }
    } else if (key == "indels_context_size" || key == "mismatches_context_size") {
        // Context codes of k bases index tables of 4^k + 1 entries: k stays small.
        if (!parseWholeInteger(v, 1, 8, n)) return bad();
        (key[0] == 'i' ? indels_context_size : mismatches_context_size) = static_cast<int32_t>(n);
    } else if (key == "maximum_cycle_value") {
        // setDimensions negates this value and allocates four table entries for each cycle, so it
        // has to be positive and bounded before it gets there.
        if (!parseWholeInteger(v, 1, 1000000, n)) return bad();
        maximum_cycle_value = static_cast<int32_t>(n);
    } else if (key == "quantizing_levels") {
        if (!parseWholeInteger(v, INT32_MIN, INT32_MAX, n)) return bad();
        quantizing_levels = static_cast<int32_t>(n);
    } else if (key == "deletions_default_quality" || key == "insertions_default_quality" ||
               key == "low_quality_tail" || key == "mismatches_default_quality") {
        if (!parseWholeInteger(v, INT32_MIN, INT32_MAX, n)) return bad();
        const int8_t b8 = static_cast<int8_t>(n);
        // The four keys of this branch differ in their first letter, which is enough to choose the
        // field.
        if (key[0] == 'd') deletions_default_quality = b8;
        else if (key[0] == 'i') insertions_default_quality = b8;
        else if (key[0] == 'l') low_quality_tail = b8;
        else mismatches_default_quality = b8;
    } else if (key == "no_standard_covs" || key == "run_without_dbsnp") {
        if (v != "true" && v != "false") return false;
        (key[0] == 'n' ? no_standard_covs : run_without_dbsnp) = v == "true";
    }
    // A key that matches no branch is accepted and ignored, which lets the solid_nocall_strategy
    // row that writeText prints be read back without a field for it.
    return true;
}

// ---- quantization ----

std::vector<int> quantizeQualities(const std::vector<int64_t>& H, int levels, int minQualityToUse, int maxQuality) {
    // Starts with one interval per quality and joins the cheapest neighbouring pair until only the
    // wanted number of levels is left. Each quality then gets the score of its interval. The
    // result has one entry per entry of H.
    const int nq = static_cast<int>(H.size());
    if (levels < 1) levels = 1;
    if (levels > 93) levels = 93;
    struct Interval {
        int a, c;  // [a, c)
        int64_t N, E;
    };
    std::vector<double> r(nq);
    std::vector<Interval> iv;
    for (int i = 0; i < nq; ++i) {
        const double p = std::pow(10.0, -i / 10.0);
        r[i] = std::log10(p);
        // Expected errors through a 32-bit count: products of 2^31 or more saturate.
        const double prod = static_cast<double>(H[i]) * p;
        // The expected errors lose their fraction: 1050 observations at quality 20 give 10.5, held
        // as 10.
        const int64_t e = prod >= 2147483647.0 ? INT32_MAX : static_cast<int64_t>(static_cast<int32_t>(prod));
        iv.push_back({i, i + 1, H[i], e});
    }
    auto rate = [](int64_t N, int64_t E) {
        // One is added to both counts, so an interval with no observations yields log10(1) = 0 and
        // the logarithm is never taken of zero.
        return std::log10((static_cast<double>(E) + 1.0) / (static_cast<double>(N) + 1.0));
    };
    // Each pass removes exactly one interval. With levels at least 1, the body runs only while two
    // or more are left, so there is a pair to join.
    while (static_cast<int>(iv.size()) > levels) {
        size_t bestAt = 0;
        double bestPenalty = DBL_MAX;
        for (size_t p = 0; p + 1 < iv.size(); ++p) {
            const Interval& A = iv[p];
            const Interval& B = iv[p + 1];
            const int64_t N = A.N + B.N;
            double penalty = 0.0;
            // Joining two empty intervals costs nothing, so such pairs go before any pair with a
            // positive cost.
            if (N != 0) {
                const double R = rate(N, A.E + B.E);
                // Qualities up to minQualityToUse add nothing to the cost: with 6, the sum starts
                // at 7 and the lowest qualities join freely.
                const int lo = std::max(A.a, minQualityToUse + 1);
                // The cost of a join is how far each quality's own log10 error rate lies from the
                // joined rate, weighted by how often that quality was seen.
                for (int j = B.c - 1; j >= lo; --j) penalty += static_cast<double>(H[j]) * std::fabs(r[j] - R);
            }
            // Among equal costs the leftmost pair is taken, which keeps the result repeatable.
            if (penalty < bestPenalty) {
                bestPenalty = penalty;
                bestAt = p;
            }
        }
        Interval& A = iv[bestAt];
        const Interval& B = iv[bestAt + 1];
        // The joined interval must be stored before the erase, because A and B refer into the
        // vector and B is the element that goes.
        A = {A.a, B.c, A.N + B.N, A.E + B.E};
        iv.erase(iv.begin() + static_cast<long>(bestAt) + 1);
    }
    std::vector<int> score(nq, 0);
    for (const Interval& x : iv) {
        int s;
        if (x.c - x.a == 1) {
            s = x.a;
        } else if (x.N == 0) {
            // A joined interval that saw no data has no rate to report and takes the highest
            // quality.
            s = maxQuality;
        } else {
            // The score comes from the joined counts: 999 observations with 9 expected errors give
            // log10(10 / 1000) = -2, hence 20. The limits keep it between 1 and maxQuality.
            s = static_cast<int>(roundHalfAway(-10.0 * rate(x.N, x.E)));
            if (s > maxQuality) s = maxQuality;
            if (s < 1) s = 1;
        }
        for (int j = x.a; j < x.c; ++j) score[j] = s;
    }
    return score;
}

// ---- slots ----

const QualCalCount* QualCalSlot::find(uint32_t index) const {
    // Before the first grow() there is no array to probe, so this test has to come first.
    if (keys_.empty()) return nullptr;
    // Keys are stored as index + 1 so that 0 can mean a free place. A clash moves on to the next
    // place, wrapping round through mask_. The search for an absent index ends at a free place, so
    // the table must not fill up completely.
    for (uint32_t at = (index * 0x9E3779B1u) >> shift_;; at = (at + 1) & mask_) {
        const uint32_t k = keys_[at];
        if (k == index + 1) return &values_[at];
        if (k == 0) return nullptr;
    }
}

void QualCalSlot::grow() {
    // Sizes are powers of two from 64; the index hash takes the top bits of a multiplication.
    const uint32_t size = keys_.empty() ? 64 : static_cast<uint32_t>(keys_.size()) * 2;
    std::vector<uint32_t> keys(size, 0);
    std::vector<QualCalCount> values(size);
    uint32_t bits = 0;
    while ((1u << bits) < size) ++bits;
    // For 64 places bits is 6 and the shift is 26, which leaves the top six bits of the 32-bit
    // product as the starting place.
    const uint32_t mask = size - 1, shift = 32 - bits;
    for (size_t i = 0; i < keys_.size(); ++i) {
        if (!keys_[i]) continue;
        // The starting place depends on the table size, so every key is placed afresh. Pointers
        // and references to counts obtained before this call no longer hold afterwards.
        uint32_t at = ((keys_[i] - 1) * 0x9E3779B1u) >> shift;
        while (keys[at]) at = (at + 1) & mask;
        keys[at] = keys_[i];
        values[at] = values_[i];
    }
    keys_.swap(keys);
    values_.swap(values);
    mask_ = mask;
    shift_ = shift;
    // The limit is three quarters of the places, 48 of the first 64. The free quarter keeps probes
    // short and gives them an end.
    limit_ = size / 4 * 3;
}

std::vector<std::pair<uint32_t, QualCalCount>> QualCalSlot::sortedCells() const {
    std::vector<std::pair<uint32_t, QualCalCount>> out;
    out.reserve(used_);
    for (size_t i = 0; i < keys_.size(); ++i)
        if (keys_[i]) out.emplace_back(keys_[i] - 1, values_[i]);
    // The order in the table depends on its size and on the order of insertion. Sorting by index
    // gives the same list for the same counts, which the row order of writeText relies on. The
    // head records are not part of the list.
    std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    return out;
}

// Adds record by record and leaves other as it was. An index held only by other gets a new cell
// here, so this table may grow on the way.
void QualCalSlot::add(const QualCalSlot& other) {
    for (size_t i = 0; i < head_.size(); ++i) {
        head_[i].observations += other.head_[i].observations;
        head_[i].errors += other.head_[i].errors;
    }
    for (size_t i = 0; i < other.keys_.size(); ++i) {
        if (!other.keys_[i]) continue;
        QualCalCount& c = cell(other.keys_[i] - 1);
        c.observations += other.values_[i].observations;
        c.errors += other.values_[i].errors;
    }
}

// ---- statistics ----

void QualCalStats::setBaqGapOpen(double phred) {
    baqGapOpen = std::pow(10.0, -phred / 10.0);
    baqBandWidth = 7;
    baqMinBaseQuality = 4;
    baqGapExtension = 0.1;
    baqEmission.assign(static_cast<size_t>(kQualCalQualityCount) * 2, 0.0);
    for (int q = 0; q < kQualCalQualityCount; ++q) {
        // Qualities below baqMinBaseQuality are treated as equal to it, so the minimum must be set
        // before this loop.
        const double p = std::pow(10.0, -std::max(q, static_cast<int>(baqMinBaseQuality)) / 10.0);
        // Two entries per quality: a third of the error probability, then the probability of a
        // correct base. Quality 20 gives about 0.00333 and 0.99.
        baqEmission[2 * q] = 0.33333333333 * p;
        baqEmission[2 * q + 1] = 1.0 - p;
    }
}

// Derives every size and offset from args, so it must run again whenever a context size or the
// cycle limit changes. Indexes made under the old sizes then mean something else.
void QualCalStats::setDimensions() {
    minCycle = -args.maximum_cycle_value;
    maxCycle = args.maximum_cycle_value;
    cycleTable.assign(static_cast<size_t>(4) * args.maximum_cycle_value, 0);
    buildCycleTable(args.maximum_cycle_value, minCycle, maxCycle, noCycle(), cycleTable.data());
    qualityCount = kQualCalQualityCount;
    // Each quality has 4^k context codes and one more at the end, 17 for k = 2. The extra code is
    // the one that rowOf leaves out of the text table.
    contextRecordsM = ((1 << (2 * args.mismatches_context_size)) + 1) * qualityCount;
    contextRecordsID = ((1 << (2 * args.indels_context_size)) + 1) * qualityCount;
    cycleRecords = cycleSlots() * qualityCount;
    // One event's block is laid out as head records, then contexts, then cycles. The 95 cover the
    // head: the read-group total followed by the counts per quality.
    recordsM = contextRecordsM + cycleRecords + 95;
    recordsI = recordsD = contextRecordsID + cycleRecords + 95;
    recordsPerSlot = recordsM + recordsI + recordsD;
}

void QualCalStats::init(int nSlots) {
    // The defaults must be in place before setDimensions reads them. The slots start as null
    // pointers and get their memory when first counted into.
    args = QualCalArgs();
    setBaqGapOpen(40.0);  // 10^-4
    setDimensions();
    readGroupSlots.clear();
    slotNames.clear();
    slots.clear();
    slots.resize(static_cast<size_t>(nSlots));
    minQualityToUse = 6;
}

int QualCalStats::addReadGroup(const std::string& name) {
    // A repeated name returns the slot it already has. New names are numbered in order of arrival,
    // and that number indexes slotNames and slots alike.
    auto it = readGroupSlots.find(name);
    if (it != readGroupSlots.end()) return it->second;
    const int slot = static_cast<int>(slotNames.size());
    readGroupSlots.emplace(name, slot);
    slotNames.push_back(name);
    // Sets the length of slots to that of slotNames, whatever size init() gave it.
    slots.resize(static_cast<size_t>(slot) + 1);
    return slot;
}

int QualCalStats::platformCode(const std::string& pl) {
    const int code = platformLookup(pl);
    // Both lookup results are folded into -1, so a caller has a single value to test for a
    // platform that is not recalibrated.
    if (code == -1 || code == 1) {
        std::cerr << "Warning: Unsupported platform: " << pl << ", no recalibration will be performed. \n";
        return -1;
    }
    return code;
}

QualCalSlot& QualCalStats::slot(int i) {
    // The slot is made on first use, so a null pointer means a read group without counts. The
    // index is not checked here: it must lie within slots.
    std::unique_ptr<QualCalSlot>& s = slots[static_cast<size_t>(i)];
    if (!s) s = std::make_unique<QualCalSlot>();
    return *s;
}

// Splits a flat record index into event and offset within the event. The first recordsM indexes
// are event 0, so index recordsM + 5 becomes {1, 5}.
std::pair<int, int> QualCalStats::eventOf(int index) const {
    if (index < recordsM) return {0, index};
    if (index < recordsM + recordsI) return {1, index - recordsM};
    return {2, index - recordsM - recordsI};
}

QualCalCount& QualCalStats::count(int s, int index) {
    QualCalSlot& t = slot(s);
    const auto [e, at] = eventOf(index);
    // Head records sit in a plain array and the rest in the hash table. The table is keyed by the
    // whole index and not by at, so the three events share it without clashing. The reference
    // holds until the table next grows.
    return at < QualCalSlot::kHeadRecords ? t.head(e)[at] : t.cell(static_cast<uint32_t>(index));
}

QualCalCount QualCalStats::countAt(int s, int index) const {
    // Unlike count(), this creates neither slot nor cell: an index outside the slots, a null slot
    // or an absent cell all read as zero counts.
    if (s < 0 || static_cast<size_t>(s) >= slots.size() || !slots[static_cast<size_t>(s)]) return {};
    const QualCalSlot& t = *slots[static_cast<size_t>(s)];
    const auto [e, at] = eventOf(index);
    if (at < QualCalSlot::kHeadRecords) return t.head(e)[at];
    const QualCalCount* c = t.find(static_cast<uint32_t>(index));
    return c ? *c : QualCalCount{};
}

void QualCalStats::add(QualCalSlots parts) {
    // Slots are matched by position, so both sides must number their read groups alike. Entries
    // beyond the shorter list are ignored.
    for (size_t i = 0; i < slots.size() && i < parts.size(); ++i) {
        std::unique_ptr<QualCalSlot>& p = parts[i];
        if (!p) continue;
        if (!slots[i]) {
            // With nothing to add to, the part's slot is taken over whole and no count is copied.
            slots[i] = std::move(p);
        } else {
            // The smaller table is added into the larger one; the sums do not depend on the order.
            if (p->cells() > slots[i]->cells()) slots[i].swap(p);
            slots[i]->add(*p);
        }
    }
}

void QualCalStats::addStats(QualCalStats& other) {
    if (other.slots.empty()) return;
    QualCalSlots parts(slots.size());
    // The slots are moved out, so other is left with null pointers in the places taken and its
    // counts are gone.
    for (size_t i = 0; i < slots.size() && i < other.slots.size(); ++i) parts[i] = std::move(other.slots[i]);
    add(std::move(parts));
}

// Looks at both storage areas of each slot, then scales the largest value from units back to whole
// errors, dropping the fraction.
int64_t QualCalStats::maxErrorCount() const {
    uint64_t m = 0;
    for (const auto& s : slots) {
        if (!s) continue;
        for (int e = 0; e < 3; ++e)
            for (int r = 0; r < QualCalSlot::kHeadRecords; ++r) m = std::max(m, s->head(e)[r].errors);
        for (const auto& [index, c] : s->sortedCells()) m = std::max(m, c.errors);
    }
    return static_cast<int64_t>(static_cast<double>(m) * kQualCalErrorScale);
}

bool QualCalStats::write(const std::string& path, bool partial) {
    // An empty path means no table was asked for, which counts as success.
    if (path.empty()) return true;
    if (std::getenv("QualCal_print_max_error")) {
        const int64_t m = maxErrorCount();
        int bits = 0;
        // Counts the binary digits of m: 5 is 101 and gives 3, while 0 gives 0.
        for (uint64_t v = static_cast<uint64_t>(m); v; v >>= 1) ++bits;
        std::fprintf(stderr, "maxError = %ld, %d bits\n", static_cast<long>(m), bits);
    }
    // Written under a pending name, renamed into place only when complete.
    std::string pending;
    std::FILE* f = openPendingOutput(path, pending);
    if (!f) {
        std::cerr << "Error: failed to open table file " << path << "\n";
        return false;
    }
    // The first failure's reason goes on the line: a full disk or a file size limit says why.
    errno = 0;
    bool ok = partial ? writePart(f) : writeText(f);
    // The reason is taken before fclose, which may set errno to something else.
    std::string reason = ok || !errno ? "" : std::string(": ") + std::strerror(errno);
    // fclose stands first in the condition so that the file is closed even when writing has
    // failed. Its own error counts only if there was none before.
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        if (errno) reason = std::string(": ") + std::strerror(errno);
    }
    if (ok) {
        // An exception from the rename is turned into the same false result as a write error, so
        // callers have one kind of failure to handle.
        try {
            commitOutput(pending, path);
        } catch (const std::exception& e) {
            ok = false;
            reason = std::string(": ") + e.what();
        }
    } else {
        discardOutput(pending);
    }
    // Every failure after the file was opened ends here: the run is marked as failed and the
    // caller gets false.
    if (!ok) setRunFailed(("Error: failed to write table file " + path + reason).c_str());
    return ok;
}

// ---- part files ----

namespace {

// Writes the value's bytes as they lie in memory, so a part file suits a reader with the same byte
// order and type sizes. The result of fwrite is not looked at here; writePart asks ferror at the
// end.
template <typename T>
void put(std::FILE* f, T v) {
    std::fwrite(&v, sizeof v, 1, f);
}

void putString(std::FILE* f, const std::string& s) {
    // A 32-bit length and then the bytes without a terminator: "abc" takes 7 bytes.
    put<int32_t>(f, static_cast<int32_t>(s.size()));
    std::fwrite(s.data(), 1, s.size(), f);
}

// Reads a part file, every length and count bounded before it is used.
class PartReader {
public:
    PartReader(std::FILE* f, const std::string& path) : f_(f), path_(path) {}
    template <typename T>
    T get() {
        T v{};
        // A value cut off by the end of the file raises the error and is not returned half filled.
        if (std::fread(&v, sizeof v, 1, f_) != 1) truncated();
        return v;
    }
    std::string getString() {
        const int32_t n = get<int32_t>();
        // The length is checked before memory is set aside for it, so a damaged file cannot ask
        // for more than 1048576 bytes.
        if (n < 0 || n > (1 << 20)) malformed();
        std::string s(static_cast<size_t>(n), '\0');
        if (n && std::fread(s.data(), 1, s.size(), f_) != s.size()) truncated();
        return s;
    }
    void getBytes(void* p, size_t n) {
        if (std::fread(p, 1, n, f_) != n) truncated();
    }
    // The three error calls do not return. The checks in readPart depend on this: the code after
    // them takes the tested values as good.
    [[noreturn]] void truncated() { throw InputError("Error: File " + path_ + " terminated unexpectedly"); }
    [[noreturn]] void malformed() { throw InputError("Error: part file " + path_ + " is malformed"); }
    [[noreturn]] void mismatch() {
        throw InputError("Error: part file " + path_ +
                         " does not match the other parts (table shape or read groups)");
    }

private:
    std::FILE* f_;
    // A reference and not a copy, so the path must outlive the reader.
    const std::string& path_;
};

}  // namespace

bool QualCalStats::writePart(std::FILE* f) const {
    // The file has no field names or tags: order and width of these values are the format. A
    // change here needs the same change in readPart.
    put<int32_t>(f, args.maxQuality);
    putString(f, args.binary_tag_name);
    put<int32_t>(f, static_cast<int32_t>(args.covariate.size()));
    for (const std::string& c : args.covariate) putString(f, c);
    putString(f, args.default_platform);
    put<int8_t>(f, args.deletions_default_quality);
    putString(f, args.force_platform);
    put<int32_t>(f, args.indels_context_size);
    put<int8_t>(f, args.insertions_default_quality);
    put<int8_t>(f, args.low_quality_tail);
    put<int32_t>(f, args.maximum_cycle_value);
    put<int32_t>(f, args.mismatches_context_size);
    put<int8_t>(f, args.mismatches_default_quality);
    put<uint8_t>(f, args.no_standard_covs ? 1 : 0);
    put<int32_t>(f, args.quantizing_levels);
    put<double>(f, args.globalQualityPrior);
    put<uint8_t>(f, args.run_without_dbsnp ? 1 : 0);
    put<int32_t>(f, args.preserveQualityBelow);
    put<int32_t>(f, args.quantizeQuals);
    put<int8_t>(f, args.lowQualityTailThreshold);
    // These sizes follow from the arguments above. They are stored all the same, so that readPart
    // can compare them with what it computes itself.
    put<int32_t>(f, qualityCount);
    put<int32_t>(f, recordsM);
    put<int32_t>(f, recordsI);
    put<int32_t>(f, recordsD);
    put<int32_t>(f, minQualityToUse);
    put<int32_t>(f, contextRecordsM);
    put<int32_t>(f, contextRecordsID);
    put<int32_t>(f, minCycle);
    put<int32_t>(f, maxCycle);
    put<int32_t>(f, static_cast<int32_t>(slots.size()));
    // Every slot is written as the whole record array of the table layout, {0, -1, observations,
    // errors} per record, built one slot at a time.
    std::vector<QualCalRecord> block;
    for (size_t i = 0; i < slots.size(); ++i) {
        // A slot without counts is a single zero, with no name after it, and readPart leaves it
        // null again.
        if (!slots[i]) {
            put<int32_t>(f, 0);
            continue;
        }
        put<int32_t>(f, recordsPerSlot);
        putString(f, slotNames[i]);
        // The block is reused, so it is reset for each slot; otherwise counts of the previous read
        // group would remain where this one has none.
        block.assign(static_cast<size_t>(recordsPerSlot), QualCalRecord{});
        for (int e = 0; e < 3; ++e) {
            for (int r = 0; r < QualCalSlot::kHeadRecords; ++r) {
                QualCalRecord& to = block[static_cast<size_t>(eventOffset(e) + r)];
                to.observations = slots[i]->head(e)[r].observations;
                to.errors = slots[i]->head(e)[r].errors;
            }
        }
        for (const auto& [index, c] : slots[i]->sortedCells()) {
            // An index outside the current layout has no place in the block, and storing it would
            // write past the end.
            if (index >= static_cast<uint32_t>(recordsPerSlot)) continue;
            block[index].observations = c.observations;
            block[index].errors = c.errors;
        }
        // The records go out as raw structs, so readPart must be built with the same layout of
        // QualCalRecord.
        std::fwrite(block.data(), sizeof(QualCalRecord), block.size(), f);
    }
    // The stream remembers an error from any write above, so one test covers them all. The flush
    // brings out errors that were still waiting in the buffer while errno can be read.
    return std::ferror(f) == 0 && std::fflush(f) == 0;
}

QualCalSlots QualCalStats::readPart(const std::string& path, const std::vector<std::string>* known) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) throw InputError("Error: failed to open part file " + path);
    // Closes the file on every way out, including the exceptions thrown by the reader.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(f, &std::fclose);
    PartReader in(f, path);
    QualCalArgs a;
    a.maxQuality = in.get<int32_t>();
    a.binary_tag_name = in.getString();
    const int32_t nCov = in.get<int32_t>();
    // The count steers a loop that allocates strings, so it is limited before use.
    if (nCov < 0 || nCov > 64) in.malformed();
    a.covariate.clear();
    for (int32_t i = 0; i < nCov; ++i) a.covariate.push_back(in.getString());
    a.default_platform = in.getString();
    a.deletions_default_quality = in.get<int8_t>();
    a.force_platform = in.getString();
    a.indels_context_size = in.get<int32_t>();
    a.insertions_default_quality = in.get<int8_t>();
    a.low_quality_tail = in.get<int8_t>();
    a.maximum_cycle_value = in.get<int32_t>();
    a.mismatches_context_size = in.get<int32_t>();
    a.mismatches_default_quality = in.get<int8_t>();
    a.no_standard_covs = in.get<uint8_t>() != 0;
    a.quantizing_levels = in.get<int32_t>();
    a.globalQualityPrior = in.get<double>();
    a.run_without_dbsnp = in.get<uint8_t>() != 0;
    a.preserveQualityBelow = in.get<int32_t>();
    a.quantizeQuals = in.get<int32_t>();
    a.lowQualityTailThreshold = in.get<int8_t>();
    const int32_t qc = in.get<int32_t>();
    const int32_t rM = in.get<int32_t>(), rI = in.get<int32_t>(), rD = in.get<int32_t>();
    const int32_t minQ = in.get<int32_t>();
    const int32_t cM = in.get<int32_t>(), cID = in.get<int32_t>();
    const int32_t lo = in.get<int32_t>(), hi = in.get<int32_t>();
    // The dimensions must be those the arguments give: they size every array read below.
    if (a.maxQuality != kQualCalMaxQuality || qc != kQualCalQualityCount || a.mismatches_context_size < 1 ||
        a.mismatches_context_size > 8 || a.indels_context_size < 1 || a.indels_context_size > 8 ||
        a.maximum_cycle_value < 1 || a.maximum_cycle_value > 1000000)
        in.malformed();
    const bool hadSlots = known != nullptr;
    // Kept before setDimensions overwrites it, so that the shape of this part can be compared with
    // that of the parts before it.
    const int32_t oldPerSlot = recordsPerSlot;
    // From here on the object takes over the arguments of the file. An exception below leaves them
    // in place, so the object should not be used for counting after a failed read.
    args = a;
    setDimensions();
    minQualityToUse = minQ;
    // The stored sizes must equal the computed ones. A file written with a different table layout
    // is caught here, before its records are read at wrong offsets.
    if (rM != recordsM || rI != recordsI || rD != recordsD || cM != contextRecordsM || cID != contextRecordsID ||
        lo != minCycle || hi != maxCycle)
        in.malformed();
    // A given known list means earlier parts were read. The slots can only be added together if
    // each index means the same record in all of them.
    if (hadSlots && oldPerSlot != recordsPerSlot) in.mismatch();
    const int32_t S = in.get<int32_t>();
    if (S < 0 || S > 1000000) in.malformed();
    if (hadSlots && static_cast<size_t>(S) != known->size()) in.mismatch();
    // The lists grow to hold the slots of this part but do not shrink, so out below has an entry
    // for each slot and fits add().
    if (static_cast<size_t>(S) > slots.size()) {
        slots.resize(static_cast<size_t>(S));
        slotNames.resize(static_cast<size_t>(S));
    }
    QualCalSlots out(slots.size());
    // Works on a copy, so the names read here are taken over only once the whole file has proved
    // readable.
    std::vector<std::string> names = slotNames;
    // A slot block is read in pieces; only the records with counts are kept.
    std::vector<QualCalRecord> piece(4096);
    for (int32_t i = 0; i < S; ++i) {
        const int32_t count = in.get<int32_t>();
        if (count == 0) continue;
        if (count != recordsPerSlot) in.malformed();
        std::string name = in.getString();
        // An empty known name belongs to a slot that had no counts in the earlier parts, so
        // whatever name this part has is accepted.
        if (hadSlots && !(*known)[static_cast<size_t>(i)].empty() && (*known)[static_cast<size_t>(i)] != name)
            in.mismatch();
        auto slot = std::make_unique<QualCalSlot>();
        for (int32_t from = 0; from < count;) {
            // A block of 10000 records is read as 4096, 4096 and 1808, so memory use does not
            // follow the size of the block.
            const int32_t n = std::min<int32_t>(count - from, static_cast<int32_t>(piece.size()));
            in.getBytes(piece.data(), sizeof(QualCalRecord) * static_cast<size_t>(n));
            for (int32_t r = 0; r < n; ++r) {
                const QualCalRecord& rec = piece[static_cast<size_t>(r)];
                if (!rec.observations && !rec.errors) continue;
                const int index = from + r;
                // The same division between head and hash table as in count(), which keeps
                // countAt() and the writers working on slots that were read.
                const auto [e, at] = eventOf(index);
                QualCalCount& c = at < QualCalSlot::kHeadRecords ? slot->head(e)[at]
                                                                 : slot->cell(static_cast<uint32_t>(index));
                c.observations = rec.observations;
                c.errors = rec.errors;
            }
            from += n;
        }
        out[static_cast<size_t>(i)] = std::move(slot);
        names[static_cast<size_t>(i)] = std::move(name);
    }
    // Bytes left over mean that the file and the reader disagree on the format, so they are
    // refused and not ignored.
    if (std::fgetc(f) != EOF) in.malformed();
    slotNames = names;
    // The counts are handed back and not added to slots; that is left to add().
    return out;
}

bool QualCalStats::writeText(std::FILE* f) const {
    // Writes five tables in a fixed order. The headers state the number of rows, so the rows are
    // counted before they are printed and both loops must apply the same conditions. The estimates
    // of the second step feed the tables after it.
    const int maxQ = args.maxQuality;
    std::fprintf(f, "#:KORVAMID_QCAL_TABLE.V1:5\n");
    // Arguments.
    std::fprintf(f, "#:KORVAMID_QCAL_TABLE:2:17;\n#:KORVAMID_QCAL_TABLE:%s:Recalibration argument collection values used in this run\n",
                 qualCalTableNames[0]);
    std::fprintf(f, "Argument\tValue\n");
    std::fprintf(f, "binary_tag_name\t%s\n", stringOrNull(args.binary_tag_name).c_str());
    std::fprintf(f, "covariate\t%s\n", qualCalCovariateList);
    std::fprintf(f, "default_platform\t%s\n", stringOrNull(args.default_platform).c_str());
    std::fprintf(f, "deletions_default_quality\t%d\n", args.deletions_default_quality);
    std::fprintf(f, "force_platform\t%s\n", stringOrNull(args.force_platform).c_str());
    std::fprintf(f, "indels_context_size\t%d\n", args.indels_context_size);
    std::fprintf(f, "insertions_default_quality\t%d\n", args.insertions_default_quality);
    std::fprintf(f, "low_quality_tail\t%d\n", args.low_quality_tail);
    std::fprintf(f, "maximum_cycle_value\t%d\n", args.maximum_cycle_value);
    std::fprintf(f, "mismatches_context_size\t%d\n", args.mismatches_context_size);
    std::fprintf(f, "mismatches_default_quality\t%d\n", args.mismatches_default_quality);
    std::fprintf(f, "no_standard_covs\t%s\n", args.no_standard_covs ? "true" : "false");
    std::fprintf(f, "quantizing_levels\t%d\n", args.quantizing_levels);
    std::fprintf(f, "recalibration_report\tnull\n");
    std::fprintf(f, "run_without_dbsnp\t%s\n", args.run_without_dbsnp ? "true" : "false");
    std::fprintf(f, "solid_nocall_strategy\tTHROW_EXCEPTION\n");
    std::fprintf(f, "solid_recal_mode\tSET_Q_ZERO\n\n");

    // Quality records: empirical qualities, the histogram and the estimated reported quality per
    // read group and event.
    const size_t nSlots = slots.size();
    // Tables of many small read groups repeat the same few counts: each estimate is kept in a small
    // direct-mapped cache keyed by everything it depends on.
    struct Estimate {
        uint64_t observations = 0, errors = 0;
        double prior = 0.0;
        double value = -1.0;
    };
    std::vector<Estimate> estimates(4096);
    auto empirical = [maxQ, &estimates](const QualCalCount& r, double prior) {
        uint64_t bits;
        // The prior is hashed and compared by its bits, so a hit needs exactly the same double.
        std::memcpy(&bits, &prior, sizeof bits);
        const uint64_t h = (r.observations * 0x9E3779B97F4A7C15ull) ^ (r.errors * 0xC2B2AE3D27D4EB4Full) ^ bits;
        // The mask picks a place only because the cache size is a power of two; another size would
        // leave entries unused.
        Estimate& e = estimates[(h ^ (h >> 29)) & (estimates.size() - 1)];
        // A negative value marks an unused entry. The full key is compared, so two records that
        // hash to one place replace each other and do not share a result.
        if (e.value < 0.0 || e.observations != r.observations || e.errors != r.errors ||
            std::memcmp(&e.prior, &prior, sizeof prior) != 0) {
            e = {r.observations, r.errors, prior,
                 empiricalQuality(static_cast<int64_t>(r.observations), maxQ, prior, r.errorCount())};
        }
        return e.value;
    };
    std::vector<int64_t> H(static_cast<size_t>(maxQ) + 1, 0);
    std::vector<double> estimated(nSlots * 3, 0.0);
    for (size_t s = 0; s < nSlots; ++s) {
        if (!slots[s]) continue;
        for (int e = 0; e < 3; ++e) {
            // Insertions and deletions are stored with their quality raised by 33: index 78 stands
            // for quality 45.
            const int g = e == 0 ? 0 : 33;
            // Record 0 of the head is the read-group total, so the qualities start one further on.
            const QualCalCount* quality = slots[s]->head(e) + 1;
            // N counts bases and X the errors their reported qualities predict. Over 100 bases at
            // Q10 and 900 at Q30, X is 10.9 of 1000 and the estimate is Q19.63.
            double N = 0.0, X = 0.0;
            for (int q = 0; q < kQualCalQualityCount; ++q) {
                const QualCalCount& r = quality[q];
                if (!r.observations) continue;
                const double E = empirical(r, q - g);
                int64_t bin = roundHalfAway(E);
                if (bin < 0) bin = 0;
                if (bin > maxQ) bin = maxQ;
                // The histogram covers all read groups and events, binned by empirical and not by
                // reported quality. It must be complete before quantizeQualities runs.
                H[static_cast<size_t>(bin)] += static_cast<int64_t>(r.observations);
                N += static_cast<double>(r.observations);
                X += static_cast<double>(r.observations) * phredError(q - g);
            }
            // A read-group record whose bases all lay above the tabulated qualities has no
            // quality records: its reported quality is the highest one.
            estimated[s * 3 + e] = N > 0.0 ? -10.0 * std::log10(X / N) : static_cast<double>(maxQ);
        }
    }
    const std::vector<int> score = quantizeQualities(H, args.quantizing_levels, minQualityToUse, maxQ);
    std::fprintf(f, "#:KORVAMID_QCAL_TABLE:3:%d\n#:KORVAMID_QCAL_TABLE:%s:Quality quantization map\n", maxQ + 1,
                 qualCalTableNames[1]);
    std::fprintf(f, "QualityScore\tCount\tQuantizedScore\n");
    for (int q = 0; q <= maxQ; ++q) std::fprintf(f, "%d\t%" PRId64 "\t%d\n", q, H[q], score[q]);
    std::fprintf(f, "\n");

    // RecalTable0.
    size_t rows = 0;
    // The test on slots[s] inside the loop condition skips a null slot before its head is touched.
    for (size_t s = 0; s < nSlots; ++s)
        for (int e = 0; e < 3 && slots[s]; ++e) rows += slots[s]->head(e)[0].observations != 0;
    std::fprintf(f, "#:KORVAMID_QCAL_TABLE:6:%zu\n#:KORVAMID_QCAL_TABLE:%s:\n", rows, qualCalTableNames[2]);
    std::fprintf(f, "ReadGroup\tEventType\tEmpiricalQuality\tEstimatedQReported\tObservations\tErrors\n");
    for (size_t s = 0; s < nSlots; ++s) {
        for (int e = 0; e < 3 && slots[s]; ++e) {
            const QualCalCount& r = slots[s]->head(e)[0];
            if (!r.observations) continue;
            const double est = estimated[s * 3 + e];
            // The total of a read group is judged against its estimated reported quality, whereas
            // the rows per quality use their own quality as the prior.
            const double E = empirical(r, est);
            std::fprintf(f, "%s\t%c\t%.4f\t%.4f\t%" PRIu64 "\t%.2f\n", slotNames[s].c_str(), eventLetters[e], E, est,
                         r.observations, r.errorCount());
        }
    }
    std::fprintf(f, "\n");

    // RecalTable1.
    rows = 0;
    for (size_t s = 0; s < nSlots; ++s)
        for (int e = 0; e < 3 && slots[s]; ++e)
            for (int q = 0; q < kQualCalQualityCount; ++q) rows += slots[s]->head(e)[1 + q].observations != 0;
    std::fprintf(f, "#:KORVAMID_QCAL_TABLE:6:%zu\n#:KORVAMID_QCAL_TABLE:%s:\n", rows, qualCalTableNames[3]);
    std::fprintf(f, "ReadGroup\tQualityScore\tEventType\tEmpiricalQuality\tObservations\tErrors\n");
    for (size_t s = 0; s < nSlots; ++s) {
        for (int e = 0; e < 3 && slots[s]; ++e) {
            const int g = e == 0 ? 0 : 33;
            for (int q = 0; q < kQualCalQualityCount; ++q) {
                const QualCalCount& r = slots[s]->head(e)[1 + q];
                if (!r.observations) continue;
                std::fprintf(f, "%s\t%d\t%c\t%.2f\t%" PRIu64 "\t%.2f\n", slotNames[s].c_str(), q - g, eventLetters[e],
                             empirical(r, q - g), r.observations, r.errorCount());
            }
        }
    }
    std::fprintf(f, "\n");

    // RecalTable2: every context row, then every cycle row. A held record is a context row when
    // its code is below 4^k, a cycle row when its cycle lies in [minCycle, maxCycle].
    struct Row {
        int e, q, covariate;
        bool context;
    };
    // Turns a held index back into event, quality and covariate, and returns false for indexes
    // that make no row. The counting and the printing below both use it, so they agree on what a
    // row is.
    auto rowOf = [&](uint32_t index, Row& row) {
        const auto [e, at] = eventOf(static_cast<int>(index));
        if (at < QualCalSlot::kHeadRecords || index >= static_cast<uint32_t>(recordsPerSlot)) return false;
        const int local = at - QualCalSlot::kHeadRecords;
        // With k = 2 the stride is 17, so local 40 is quality index 2 and context code 6.
        const int stride = (1 << (2 * contextSize(e))) + 1;
        row.e = e;
        if (local < contextRecords(e)) {
            row.context = true;
            row.q = local / stride;
            row.covariate = local % stride;
            // The last code of each stride is no real context and is left out.
            return row.covariate < stride - 1;
        }
        row.context = false;
        row.q = (local - contextRecords(e)) / cycleSlots();
        // The first place of each quality stands for minCycle, which is negative. Places after
        // maxCycle hold no printable cycle and are refused below.
        row.covariate = (local - contextRecords(e)) % cycleSlots() + minCycle;
        return row.covariate <= maxCycle;
    };
    rows = 0;
    for (size_t s = 0; s < nSlots; ++s) {
        if (!slots[s]) continue;
        for (const auto& [index, r] : slots[s]->sortedCells()) {
            Row row{};
            // The test on observations comes first, so rowOf is not asked about empty records. The
            // row it fills is not needed for counting.
            rows += r.observations != 0 && rowOf(index, row);
        }
    }
    std::fprintf(f, "#:KORVAMID_QCAL_TABLE:8:%zu\n#:KORVAMID_QCAL_TABLE:%s:\n", rows, qualCalTableNames[4]);
    std::fprintf(f, "ReadGroup\tQualityScore\tCovariateValue\tCovariateName\tEventType\tEmpiricalQuality\tObservations\tErrors\n");
    // Room for the context letters and the terminator; the context sizes that parseArgumentRow and
    // readPart accept go up to 8.
    char ctx[32];
    // Two passes over all read groups put the context rows of every group before the first cycle
    // row.
    for (const bool contexts : {true, false}) {
        for (size_t s = 0; s < nSlots; ++s) {
            if (!slots[s]) continue;
            // Index order is event, quality, then context code or cycle: the order of the rows.
            for (const auto& [index, r] : slots[s]->sortedCells()) {
                Row row{};
                // Apart from the choice of pass, these are the conditions of the count above, so
                // the two passes together print exactly the number of rows in the header.
                if (!r.observations || !rowOf(index, row) || row.context != contexts) continue;
                const int g = row.e == 0 ? 0 : 33;
                const double E = empirical(r, row.q - g);
                if (contexts) {
                    // The first letter holds the lowest two bits: code 6 with k = 2 is "GC".
                    const int k = contextSize(row.e);
                    for (int i = 0; i < k; ++i) ctx[i] = baseLetters[(row.covariate >> (2 * i)) & 3];
                    ctx[k] = '\0';
                    std::fprintf(f, "%s\t%d\t%s\tContext\t%c\t%.2f\t%" PRIu64 "\t%.2f\n", slotNames[s].c_str(),
                                 row.q - g, ctx, eventLetters[row.e], E, r.observations, r.errorCount());
                } else {
                    std::fprintf(f, "%s\t%d\t%d\tCycle\t%c\t%.2f\t%" PRIu64 "\t%.2f\n", slotNames[s].c_str(),
                                 row.q - g, row.covariate, eventLetters[row.e], E, r.observations, r.errorCount());
                }
            }
        }
    }
    std::fprintf(f, "\n");
    return std::ferror(f) == 0 && std::fflush(f) == 0;
}

}  // namespace korva::readproc
