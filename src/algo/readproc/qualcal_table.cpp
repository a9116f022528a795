// Recalibration table: the strict text reader, the lookup model built from its rows and the per-read recalibration kernel.
#include "algo/readproc/qualcal_table.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <stdexcept>

#include "base/linereader.h"
#include "base/runstatus.h"
#include "base/strings.h"
#include "readdata/bases.h"

namespace korva::readproc {

namespace {

// Blanks inside the text stay; only the two ends are cut. Text of nothing but blanks has no first
// non-blank and gives an empty string, which also keeps the substr below from starting at npos.
std::string trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return std::string();
    const size_t e = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(b, e - b + 1);
}

// Splits at any of the separator characters, keeping empty fields.
std::vector<std::string> splitAny(const std::string& s, const std::string& seps) {
    // The last field is pushed before the return, so the result holds at least one field: "a::b"
    // split at ":" gives "a", "" and "b", and an empty string gives one empty field. Callers still
    // check the field count before they index.
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t p = s.find_first_of(seps, start);
        out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) return out;
        start = p + 1;
    }
}

// Trims the row and splits it at TABs; prints the token-count message when it has not n fields.
bool rowFields(const std::string& raw, size_t n, std::string& line, std::vector<std::string>& f) {
    // The trim comes before the split, so an empty first or last field disappears with its TAB and
    // the row then fails the count; an empty field in the middle is kept. The trimmed line goes
    // back to the caller for its own messages.
    line = trim(raw);
    f = splitAny(line, "\t");
    if (f.size() != n) {
        std::cerr << "Error: there should be " << n << " tokens in this line: " << line << "\n";
        return false;
    }
    return true;
}

// A header field's whole decimal integer, which the writer may close with ";" ("17;" is 17) and a
// "\r\n" line end may follow; false for anything else ("", "x", "5x", "1e3", past 64 bits).
bool headerInt(const std::string& s, long long& v) {
    size_t n = s.size();
    while (n > 0 && (s[n - 1] == '\r' || s[n - 1] == ' ' || s[n - 1] == '\t')) --n;
    // One ";" is dropped, and only after the blanks behind it: "17;\r" becomes "17;" and then
    // "17". A second ";" would stay in the text and fail the integer parse.
    if (n > 0 && s[n - 1] == ';') --n;
    return parseWholeInteger(s.substr(0, n).c_str(), LLONG_MIN, LLONG_MAX, v);
}

// A whole decimal number of a row's field (a row is split at TABs and trimmed as a whole, so a
// field holds no blank a writer put there). Within +-(2^63 - 1), so its magnitude is a number too.
bool strictInt(const std::string& s, long long& v) { return parseWholeInteger(s, -LLONG_MAX, LLONG_MAX, v); }

// A count: a whole number from 0 on.
bool strictCount(const std::string& s) {
    long long v = 0;
    return parseWholeInteger(s, 0, LLONG_MAX, v);
}

// A finite real number whose fixed-point form (x 2^24) fits the counts when nonNegative.
bool strictReal(const std::string& s, bool count) {
    // strtod stops at once on an empty string, where the end test below would already see the
    // closing NUL and accept it as 0.
    if (s.empty()) return false;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (*end != '\0' || !std::isfinite(v)) return false;
    // The upper limit keeps the fixed-point form inside 64 unsigned bits: 1e12 x 2^24 is about
    // 1.68e19, below 2^64 at about 1.84e19. The reported quality is read with count false and may
    // be negative here; its caller tests the sign.
    return !count || (v >= 0.0 && v < 1.0e12);
}

// Errors are a part of the observations (a real count, as the table keeps fractional errors):
// more errors than observations is no count a run can make.
bool countsPossible(const std::string& observations, const std::string& errors, const std::string& line) {
    // The callers have passed both fields through strictCount and strictReal by now, so these
    // conversions need no error check. Equal numbers are accepted: 5 errors in 5 observations is a
    // possible count.
    const double obs = static_cast<double>(std::strtoull(observations.c_str(), nullptr, 10));
    const double err = std::strtod(errors.c_str(), nullptr);
    if (err <= obs) return true;
    std::cerr << "Error: the errors " << errors << " exceed the observations " << observations
              << " in this line: " << line << "\n";
    return false;
}

// The constant false lets a row parser print the message and give up in one return statement.
bool badNumber(const std::string& field, const std::string& line) {
    std::cerr << "Error: invalid number " << field << " in this line: " << line << "\n";
    return false;
}

// A, C, G, T (upper case) 0-3; -1 for every other byte.
int contextLetterIndex(char c) {
    const int code = upperBaseCode(c);
    return code < 4 ? code : -1;
}

}  // namespace

// ---- quantization map ----

void QuantizationMap::resize(int n) {
    // Earlier contents are dropped and every level starts at score 0 and count 0, so a level that
    // no row names keeps score 0.
    size = n;
    scores.assign(static_cast<size_t>(n), 0);
    counts.assign(static_cast<size_t>(n), 0);
}

// The level is checked against the size that load set from the section's row count, so resize must
// have run before the first row. When two rows name the same level, the later one replaces the
// earlier.
bool QuantizationMap::parseRow(const std::string& raw) {
    std::string line;
    std::vector<std::string> f;
    if (!rowFields(raw, 3, line, f)) return false;
    long long q = 0, count = 0, score = 0;
    if (!strictInt(f[0], q) || q < 0) return badNumber(f[0], line);
    if (!strictInt(f[1], count) || count < 0) return badNumber(f[1], line);
    if (!strictInt(f[2], score) || score < 0) return badNumber(f[2], line);
    if (q >= size) {
        std::cerr << "Error: the quantization level " << q << " exceeds the maximum " << size
                  << " in this line: " << line << "\n";
        // A level past the end is reported but does not fail the load: with 94 rows announced the
        // levels are 0 to 93, and a row for level 94 is left out while reading goes on.
        return true;
    }
    scores[static_cast<size_t>(q)] = static_cast<uint8_t>(score);
    counts[static_cast<size_t>(q)] = count;
    return true;
}

// ---- loading ----

namespace {
// The driver's -q loads tables through this loader.
QualCalTable* loadModel(const std::string& path, bool skipApplyModel) { return new QualCalModel(path, skipApplyModel); }
// The constant exists for its initializer: the registration runs during static initialization, and
// the comma expression makes the value true whatever the call yields.
const bool loaderInstalled = (setQualCalLoader(&loadModel), true);
}  // namespace

QualCalModel::QualCalModel(const std::string& path, bool skipApplyModel) {
    // load has already printed the exact reason to stderr; the exception carries only the path.
    // Header lines are split at ":" here, while the rows inside a section are split at TABs by
    // rowFields.
    if (!load(path, ":", skipApplyModel)) {
        throw InputError("Error: QualCal failed to load table file " + path);
    }
}

QualCalModel::~QualCalModel() = default;

// The -1 for an unknown read group can be passed straight to recalibrate, which then returns 0 and
// leaves the read as it is. The indexes are given out by prepare.
int QualCalModel::readGroupIndex(const std::string& readGroupId) const {
    auto it = readGroupIndexMap.find(readGroupId);
    return it == readGroupIndexMap.end() ? -1 : it->second;
}

std::vector<std::string> QualCalModel::readGroupIds() const {
    std::vector<std::string> ids;
    for (const auto& [id, index] : readGroupIndexMap) ids.push_back(id);
    return ids;
}

int QualCalModel::platformIndex(const std::string& platform) const { return platformLookup(platform); }

// Reads the sections in a fixed order, each as two header lines, a column title line, its rows and
// one closing line. The order matters: the arguments give the context sizes and limits that later
// rows are checked against, and the RecalTable0 rows create the quality ranges that qualityKey
// looks up. A false return can leave the model partly filled.
bool QualCalModel::load(const std::string& path, const std::string& separators, bool skipApplyModel) {
    // The deleter closes the file on each of the many returns below; unique_ptr does not call it
    // for a null pointer, so a failed open needs no close.
    std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path.c_str(), "rb"), fclose);
    if (!file) {
        std::cerr << "Error: failed to open table file " << path << "\n";
        return false;
    }
    // Lines of a text table: a longer line or a NUL byte (a device, a binary file) ends the read.
    LineReader in(file.get(), path, kMaxTextLine, "table file");
    std::string notText;  // the reader's line when it refused the file
    // False means either that no further line came or that the reader refused the file; only the
    // second leaves text in notText, and readFailed uses that to choose its message. The swap
    // hands the line over without copying it.
    auto next = [&](std::string& out) {
        out.clear();
        try {
            if (!in.next()) return false;
        } catch (const InputError& e) {
            notText = e.what();
            return false;
        }
        out.swap(in.line());
        return true;
    };
    auto readFailed = [&]() {
        if (!notText.empty())
            std::cerr << "Error: " << notText << "\n";
        else
            std::cerr << "Error: failed to read table file " << path << "\n";
        return false;
    };
    auto wrongFormat = []() {
        std::cerr << "Error: wrong format for quality table\n";
        return false;
    };
    std::string line;
    if (!next(line)) return readFailed();
    std::vector<std::string> f = splitAny(line, separators);
    if (f.size() < 3) return wrongFormat();
    long long sections = 0;
    if (!headerInt(f[2], sections)) return wrongFormat();
    // The column count each section must announce, by section number. For sections 1 to 4 they
    // equal the field counts that the row parsers ask of rowFields.
    static const int kColumns[5] = {2, 3, 6, 6, 8};
    for (long long i = 0; i < sections; ++i) {
        if (!next(line)) return readFailed();
        const std::vector<std::string> header = splitAny(line, separators);
        if (header.size() < 4) return wrongFormat();
        if (!next(line)) return readFailed();
        const std::vector<std::string> names = splitAny(line, separators);
        if (names.size() < 3) return wrongFormat();
        const std::string& name = names[2];
        long long columns = 0, rows = 0;
        // Both numbers are parsed here but judged further down, after the name, so a wrong table
        // is reported by its name rather than by its column count.
        const bool columnsRead = headerInt(header[2], columns), rowsRead = headerInt(header[3], rows);
        // This has to come before the array reads below, since kColumns has entries for sections 0
        // to 4 only.
        if (i >= 5) {
            std::cerr << "Error: unsupported table " << name << "\n";
            return false;
        }
        if (name != qualCalTableNames[i]) {
            std::cerr << "Error: expecting " << i << "-th table " << qualCalTableNames[i] << " but got " << name << "\n";
            return false;
        }
        // The column title line is consumed without a look at its content; the fields of a row are
        // found by position.
        if (!next(line)) return readFailed();
        if (!columnsRead || columns != kColumns[i]) {
            std::cerr << "Error: there should be " << kColumns[i] << " columns but got "
                      << (columnsRead ? std::to_string(columns) : header[2]) << " in this table: " << name << "\n";
            return false;
        }
        // Row counts come from the file: a quantization map covers byte qualities only.
        if (!rowsRead || rows < 0 || (i == 1 && rows > 256)) {
            std::cerr << "Error: invalid row count " << header[3] << " in this table: " << name << "\n";
            return false;
        }
        // The map must have its size before the first row, because parseRow compares each level
        // with it.
        if (i == 1) quantization.resize(static_cast<int>(rows));
        for (long long r = 0; r < rows; ++r) {
            // A file that ends inside the rows gets its own message, while a line the reader
            // refused keeps the reader's text.
            if (!next(line)) {
                if (!notText.empty()) return readFailed();
                std::cerr << "Error: table file terminates prematurely: " << path << "\n";
                return false;
            }
            bool ok = false;
            switch (i) {
                case 0: ok = args.parseArgumentRow(line); break;
                case 1: ok = quantization.parseRow(line); break;
                case 2: ok = parseRecalTable0Row(line); break;
                case 3: ok = parseRecalTable1Row(line); break;
                default: ok = parseRecalTable2Row(line); break;
            }
            if (!ok) return false;
        }
        // The line that closes a section is read but not examined. The last section needs one too:
        // a file that stops right after its last row is refused.
        if (!next(line)) return readFailed();
    }
    // Without prepare the parsed rows stay in their maps and no lookup is built; prepare is what
    // turns the rows into lookups and then clears them.
    if (!skipApplyModel) prepare();
    return true;
}

bool QualCalModel::parseRecalTable0Row(const std::string& raw) {
    std::string line;
    std::vector<std::string> f;
    if (!rowFields(raw, 6, line, f)) return false;
    const int e = parseEventType(f[1]);
    if (e == 3) return false;
    if (!strictReal(f[3], false)) return badNumber(f[3], line);
    if (!strictCount(f[4])) return badNumber(f[4], line);
    if (!strictReal(f[5], true)) return badNumber(f[5], line);
    if (!countsPossible(f[4], f[5], line)) return false;
    if (std::strtod(f[3].c_str(), nullptr) < 0) return badNumber(f[3], line);
    // A second row for the same read group and event replaces the first.
    readGroupRows[f[0]][e] = QualCalRecord::fromText(f[3], f[4], f[5]);
    // The pair {255, 0} is an empty range: the first key seen lowers the 255 and raises the 0, so
    // key 30 alone gives {30, 30}. try_emplace leaves the ranges alone when another event's row of
    // the same read group comes later.
    qualityRanges.try_emplace(f[0], std::array<std::pair<uint8_t, uint8_t>, 3>{{{255, 0}, {255, 0}, {255, 0}}});
    return true;
}

// Checks the event, quality and read group that the quality and covariate rows share, and widens
// the quality range of that group and event. Returns 1 when the row is to be stored under key, 0
// when it is skipped after a warning, and -1 when the load must fail.
int QualCalModel::qualityKey(const std::vector<std::string>& f, const std::string& line, int qualityField,
                             int eventField, int& event, int& key) {
    event = parseEventType(f[eventField]);
    if (event == 3) return -1;
    long long q = 0;
    if (!strictInt(f[qualityField], q)) return badNumber(f[qualityField], line) ? -1 : -1;
    if (q < 0) {
        std::cerr << "Error: negative quality score " << q << " in this line: " << line << "\n";
        return -1;
    }
    auto range = qualityRanges.find(f[0]);
    if (range == qualityRanges.end()) {
        std::cerr << "Error: read group " << f[0] << " has no RecalTable0 row in this line: " << line << "\n";
        return -1;
    }
    // Insertion and deletion qualities are kept with 33 added, the form in which recalibrate meets
    // them in its character arrays: quality 45 becomes key 78, the character N. The limit below
    // applies to the shifted key.
    const long long k = q + (event == 0 ? 0 : 33);
    if (k > args.maxQuality || k > 255) {
        std::cerr << "Warning: skip this large score " << f[qualityField] << " in this line: " << line << "\n";
        return 0;
    }
    key = static_cast<int>(k);
    // Each key stored in the quality, context and cycle rows has passed through here, so lo..hi
    // covers them all. prepare relies on this when it indexes its arrays by q - lo. The limit of
    // 255 above makes the byte casts exact.
    auto& rg = range->second[event];
    if (key < rg.first) rg.first = static_cast<uint8_t>(key);
    if (key > rg.second) rg.second = static_cast<uint8_t>(key);
    return 1;
}

bool QualCalModel::parseRecalTable1Row(const std::string& raw) {
    std::string line;
    std::vector<std::string> f;
    if (!rowFields(raw, 6, line, f)) return false;
    if (!strictCount(f[4])) return badNumber(f[4], line);
    if (!strictReal(f[5], true)) return badNumber(f[5], line);
    if (!countsPossible(f[4], f[5], line)) return false;
    int e = 0, key = 0;
    const int k = qualityKey(f, line, 1, 2, e, key);
    // A skipped row (0) counts as success so that the load goes on; only -1 makes it fail.
    if (k <= 0) return k == 0;
    qualityRows[f[0]][e][key] = QualCalRecord::fromText(f[1], f[4], f[5]);
    return true;
}

bool QualCalModel::parseRecalTable2Row(const std::string& raw) {
    std::string line;
    std::vector<std::string> f;
    if (!rowFields(raw, 8, line, f)) return false;
    if (!strictCount(f[6])) return badNumber(f[6], line);
    if (!strictReal(f[7], true)) return badNumber(f[7], line);
    if (!countsPossible(f[6], f[7], line)) return false;
    int e = 0, key = 0;
    const int k = qualityKey(f, line, 1, 4, e, key);
    if (k <= 0) return k == 0;
    const std::string& value = f[2];
    if (f[3] == "Context") {
        // The wanted length comes from the arguments section, which has been read by now. prepare
        // sizes its tables for contexts of exactly this length, so another length would pack to a
        // wrong cell.
        const size_t want = static_cast<size_t>(e == 0 ? args.mismatches_context_size : args.indels_context_size);
        if (value.size() != want) {
            std::cerr << "Error: length of context " << value << " does not meet the requirement in this line: "
                      << line << "\n";
            return false;
        }
        // Checking the letters here lets prepare pack the text without testing for -1.
        for (char c : value) {
            if (contextLetterIndex(c) < 0) {
                std::cerr << "Error: invalid context " << value << " in this line: " << line << "\n";
                return false;
            }
        }
        contextRows[f[0]][e][key][value] = QualCalRecord::fromText(f[1], f[6], f[7]);
        return true;
    }
    if (f[3] == "Cycle") {
        long long v = 0;
        if (!strictInt(value, v)) return badNumber(value, line);
        // llabs is defined for every value that gets here, because strictInt refuses the smallest
        // 64-bit integer, whose magnitude does not fit.
        if (std::llabs(v) > args.maximum_cycle_value) {
            std::cerr << "Warning: skip this large cycle " << v << " in this line: " << line << "\n";
            return true;
        }
        // One cycle range serves all read groups and events, so the widest cycle seen anywhere
        // sets the cycle dimension of every lookup.
        if (v < minCycle) minCycle = static_cast<int32_t>(v);
        if (v > maxCycle) maxCycle = static_cast<int32_t>(v);
    }
    cycleRows[f[0]][e][key][value] = QualCalRecord::fromText(f[1], f[6], f[7]);
    return true;
}

// ---- the model ----

double QualCalModel::findQualityLevelQuality(const std::string& readGroup, int event, int key, double fallback) const {
    auto it = qualityRows.find(readGroup);
    if (it == qualityRows.end()) return fallback;
    auto q = it->second[event].find(key);
    return q == it->second[event].end() ? fallback : q->second.empiricalQuality;
}

// Turns the parsed rows into one lookup per read group and event. Estimates go from coarse to
// fine, each the prior of the next: read group, then quality, then context and cycle. The rows are
// used up, so a second call would find no read groups and leave no lookups.
void QualCalModel::prepare() {
    // The identity map over 0..maxQuality unless quantized qualities are asked for.
    if (args.quantizeQuals == 0 || quantization.size < args.maxQuality + 1) {
        quantization.resize(args.maxQuality + 1);
        for (int q = 0; q <= args.maxQuality; ++q) quantization.scores[static_cast<size_t>(q)] = static_cast<uint8_t>(q);
    }
    const int C = args.maximum_cycle_value;
    const bool hasCycles = maxCycle >= minCycle;
    // One cell per cycle plus a last one for no cycle: a range of -151 to 151 gives S = 304, with
    // cycles in cells 0 to 302 and cell 303 for none.
    const int S = hasCycles ? maxCycle - minCycle + 2 : 1;
    cycleIndexTable.assign(static_cast<size_t>(4) * C, 0);
    buildCycleTable(C, minCycle, maxCycle, S - 1, cycleIndexTable.data());

    readGroupIndexMap.clear();
    for (const auto& [name, rows] : readGroupRows) {
        // The map's size before the insertion is the next free index, so the groups are numbered
        // from 0 without gaps, and lookups can hold three events for each at idx * 3 + e.
        const int idx = static_cast<int>(readGroupIndexMap.size());
        readGroupIndexMap.emplace(name, idx);
    }
    const size_t nGroups = readGroupIndexMap.size();
    lookups.assign(nGroups * 3, QualCalLookup());
    const uint8_t* qmap = quantization.scores.data();
    const int maxQ = args.maxQuality;

    for (auto& [name, rgRows] : readGroupRows) {
        const int idx = readGroupIndexMap[name];
        // An event without a RecalTable0 row gets no lookup, even if it has quality rows; its
        // present flag stays unset and recalibrate skips it.
        for (auto& [e, rgRecord] : rgRows) {
            const auto [lo, hi] = qualityRanges[name][e];
            const int k = e == 0 ? args.mismatches_context_size : args.indels_context_size;
            // There are 4^k packed contexts and one extra cell: 17 for k = 2 and 65 for k = 3. No
            // context row packs to the extra cell, so it keeps the value of the quality level,
            // changed only by cycle rows.
            const int Cc = (1 << (2 * k)) + 1;
            const size_t qualSpan = static_cast<size_t>(Cc) * S;
            QualCalLookup& look = lookups[static_cast<size_t>(idx) * 3 + e];
            look.present = true;
            look.lo = lo;
            look.hi = hi;
            const int g = e == 0 ? 0 : 33;
            // The global prior replaces the reported quality only when it is positive and only for
            // event 0; the default of -1 leaves it off.
            const double prior = args.globalQualityPrior > 0 && e == 0 ? args.globalQualityPrior : rgRecord.reportedQuality;
            const double Qrg = empiricalQuality(static_cast<int64_t>(rgRecord.observations), maxQ, prior,
                                               rgRecord.errorCount());
            look.outside = static_cast<uint8_t>(quantizedQuality(qmap, maxQ, Qrg) + g);
            // The box has a leading byte and then S * Cc bytes per quality. With qualities 2 to
            // 40, S = 304 and Cc = 17 this is 304 x 40 x 17 + 1 = 206,721 bytes. Under
            // kByObservations the group gets the box only if it has at least that many
            // observations; otherwise the compact form is built.
            const size_t boxBytes = hi < lo ? 1 : static_cast<size_t>(S) * (hi - lo + 2) * Cc + 1;
            look.dense = hi < lo || layout == Layout::kDense ||
                         (layout == Layout::kByObservations && boxBytes <= rgRecord.observations);
            if (look.dense) {
                std::vector<uint8_t>& arr = look.box;
                // Starting from the group's value covers the qualities inside lo..hi that have no
                // quality row.
                arr.assign(boxBytes, look.outside);
                if (hi < lo) continue;
                const int qLo = lo;  // clang 14 cannot capture a structured binding
                auto at = [&](int q, int c, int y) -> uint8_t& {
                    return arr[1 + static_cast<size_t>(q - qLo) * qualSpan + static_cast<size_t>(c) * S + y];
                };
                for (auto& [q, rec] : qualityRows[name][e]) {
                    const double Q1 = rec.calcEmpiricalQuality(maxQ, Qrg);
                    // The block of a quality is filled first, then contexts overwrite their S
                    // cells and cycles single cells. Each pass is finer than the one before, so
                    // changing the order would wipe out the finer values.
                    std::memset(&at(q, 0, 0), quantizedQuality(qmap, maxQ, Q1) + g, qualSpan);
                }
                // Context effects per (quality, context), NaN where the context has no row.
                std::vector<double> deltaC(static_cast<size_t>(hi - lo + 1) * Cc, std::numeric_limits<double>::quiet_NaN());
                for (auto& [q, byText] : contextRows[name][e]) {
                    const double L = findQualityLevelQuality(name, e, q, Qrg);
                    for (auto& [text, rec] : byText) {
                        int c = 0;
                        // The first letter goes into the lowest two bits: with A, C, G, T as 0 to
                        // 3, "GT" packs to 2 + 3 x 4 = 14.
                        for (size_t i = 0; i < text.size(); ++i) c |= contextLetterIndex(text[i]) << (2 * i);
                        const double Qc = rec.calcEmpiricalQuality(maxQ, L);
                        const double d = Qc - L;
                        deltaC[static_cast<size_t>(q - lo) * Cc + c] = d;
                        // L + d is Qc up to rounding. The compact form below uses the same
                        // expression, which keeps the bytes of both forms equal.
                        std::memset(&at(q, c, 0), quantizedQuality(qmap, maxQ, L + d) + g, static_cast<size_t>(S));
                    }
                }
                for (auto& [q, byText] : cycleRows[name][e]) {
                    const double L = findQualityLevelQuality(name, e, q, Qrg);
                    for (auto& [text, rec] : byText) {
                        const long long v = std::strtoll(text.c_str(), nullptr, 10);
                        // The first cycle of the range is cell 0; a value outside the range lands
                        // in the last cell, with the bases that have no cycle.
                        const int y = hasCycles && v >= minCycle && v <= maxCycle ? static_cast<int>(v - minCycle) : S - 1;
                        const double Qy = rec.calcEmpiricalQuality(maxQ, L);
                        const double dy = Qy - L;
                        // A cycle effect applies in every context, added to the context's own
                        // where there is one. With L = 30, a context effect of -2 and a cycle
                        // effect of 1.4 the sum is 29.4, which rounds to 29 before the map is
                        // applied.
                        for (int c = 0; c < Cc; ++c) {
                            const double dc = deltaC[static_cast<size_t>(q - lo) * Cc + c];
                            at(q, c, y) = quantizedQuality(qmap, maxQ, std::isnan(dc) ? L + dy : L + dc + dy) + g;
                        }
                    }
                }
                continue;
            }
            // The compact form: the same values, the cycle rows' combined with the context's per base.
            const size_t levels = static_cast<size_t>(hi - lo + 1);
            // byContext holds the finished byte for a base whose cycle has no row, while level and
            // contextDelta keep the unrounded parts for the bases whose cycle has one.
            look.level.assign(levels, Qrg);
            look.byContext.assign(levels * Cc, look.outside);
            look.contextDelta.assign(levels * Cc, std::numeric_limits<double>::quiet_NaN());
            for (auto& [q, rec] : qualityRows[name][e]) {
                const double Q1 = rec.calcEmpiricalQuality(maxQ, Qrg);
                std::memset(&look.byContext[static_cast<size_t>(q - lo) * Cc], quantizedQuality(qmap, maxQ, Q1) + g,
                            static_cast<size_t>(Cc));
            }
            // This must follow the loop above, which stores the estimates it reads.
            for (int q = lo; q <= hi; ++q) look.level[static_cast<size_t>(q - lo)] = findQualityLevelQuality(name, e, q, Qrg);
            for (auto& [q, byText] : contextRows[name][e]) {
                const double L = look.level[static_cast<size_t>(q - lo)];
                for (auto& [text, rec] : byText) {
                    int c = 0;
                    for (size_t i = 0; i < text.size(); ++i) c |= contextLetterIndex(text[i]) << (2 * i);
                    const double d = rec.calcEmpiricalQuality(maxQ, L) - L;
                    const size_t cell = static_cast<size_t>(q - lo) * Cc + c;
                    look.contextDelta[cell] = d;
                    look.byContext[cell] = static_cast<uint8_t>(quantizedQuality(qmap, maxQ, L + d) + g);
                }
            }
            std::map<uint32_t, double> cycles;  // a later row of the same cell replaces an earlier one
            for (auto& [q, byText] : cycleRows[name][e]) {
                const double L = look.level[static_cast<size_t>(q - lo)];
                for (auto& [text, rec] : byText) {
                    const long long v = std::strtoll(text.c_str(), nullptr, 10);
                    const int y = hasCycles && v >= minCycle && v <= maxCycle ? static_cast<int>(v - minCycle) : S - 1;
                    cycles[static_cast<uint32_t>(q - lo) * static_cast<uint32_t>(S) + static_cast<uint32_t>(y)] =
                        rec.calcEmpiricalQuality(maxQ, L) - L;
                }
            }
            look.cycleKeys.reserve(cycles.size());
            look.cycleDeltas.reserve(cycles.size());
            // The map yields its keys in increasing order, which the binary search in recalibrate
            // needs. Both arrays are filled in step, so a key's position is also the position of
            // its delta. A key is (q - lo) * S + y: quality offset 3, S = 304 and cell 10 give
            // 922.
            for (const auto& [key, dy] : cycles) {
                look.cycleKeys.push_back(key);
                look.cycleDeltas.push_back(dy);
            }
        }
    }
    readGroupRows.clear();
    qualityRows.clear();
    contextRows.clear();
    cycleRows.clear();
    qualityRanges.clear();
    modelReady = true;
}

// Rewrites the three quality arrays in place. Returns 0 with nothing changed when the group or
// platform is negative, the model is not prepared or the read has no bases or qualities, and 1
// otherwise. The model itself is only read, and the scratch buffer belongs to the calling thread.
int QualCalModel::recalibrate(int readGroup, int platform, int length, const char* bases, bool reverse, bool paired,
                              bool secondOfPair, uint8_t* quals, char* insQuals, char* delQuals) const {
    if (readGroup < 0 || platform < 0 || !modelReady) return 0;
    if (static_cast<size_t>(readGroup) * 3 >= lookups.size() || length <= 0) return 0;
    if (quals[0] == 0xFF) return 0;  // a read without qualities
    const bool hasCycles = maxCycle >= minCycle;
    const int S = hasCycles ? maxCycle - minCycle + 2 : 1;
    // Per-thread buffers sized to the longest read seen: flow reads can be long.
    thread_local std::vector<int32_t> buf;
    const size_t n = static_cast<size_t>(length);
    if (buf.size() < 4 * n) buf.resize(4 * n);
    int32_t* cycM = buf.data();
    int32_t* cycID = cycM + n;
    int32_t* ctxM = cycID + n;
    int32_t* ctxID = ctxM + n;
    cycleCovariate(bases, length, platform, paired && secondOfPair, reverse, minCycle, maxCycle, S - 1,
                   args.maximum_cycle_value, cycleIndexTable.data(), cycM, cycID);
    // The tails must be found from the qualities as they came in, so this stays ahead of the loop
    // below, which overwrites quals in its first round.
    const auto [first, kept] = lowQualityTails(quals, length, args.lowQualityTailThreshold);
    const int kM = args.mismatches_context_size, kID = args.indels_context_size;
    // The smaller context size is passed first. When the indel size is the smaller one, the two
    // outputs are swapped along with the sizes, so ctxM and ctxID still receive their own
    // contexts.
    if (kM <= kID) {
        contextCovariates(bases, length, kM, kID, first, kept, reverse, ctxM, ctxID);
    } else {
        contextCovariates(bases, length, kID, kM, first, kept, reverse, ctxID, ctxM);
    }
    // Cell of each offset within a quality's block: context * S + cycle (M, then I and D).
    for (size_t j = 0; j < n; ++j) ctxM[j] = ctxM[j] * S + cycM[j], ctxID[j] = ctxID[j] * S + cycID[j];
    const int preserve = args.preserveQualityBelow;
    for (int e = 0; e < 3; ++e) {
        const QualCalLookup& look = lookups[static_cast<size_t>(readGroup) * 3 + e];
        if (!look.present) continue;
        const int lo = look.lo, hi = look.hi;
        const int k = e == 0 ? kM : kID;
        const size_t Cc = (static_cast<size_t>(1) << (2 * k)) + 1;
        const size_t qualSpan = Cc * S;
        const uint8_t outside = look.outside;
        const unsigned span = hi < lo ? 0u : static_cast<unsigned>(hi - lo);
        const bool none = hi < lo;
        // Seen as unsigned bytes, the values are 0 to 255 whatever the sign of char. insQuals and
        // delQuals must hold length bytes when their event has a lookup.
        uint8_t* const b = e == 0 ? quals : reinterpret_cast<uint8_t*>(e == 1 ? insQuals : delQuals);
        const int32_t* const cell = e == 0 ? ctxM : ctxID;
        if (look.dense) {
            // Locals rather than members: the byte stores below could alias anything else.
            const uint8_t* const table = look.box.data();
            for (size_t j = 0; j < n; ++j) {
                const int v = b[j];
                if (v < preserve) continue;
                // A quality below lo wraps to a huge unsigned number, so the single comparison
                // with span catches both ends: 18 with lo = 20 gives 4294967294. An empty range
                // needs the none flag as well, since its span of 0 would still let d = 0 through.
                const unsigned d = static_cast<unsigned>(v - lo);
                b[j] = none || d > span ? outside : table[1 + d * qualSpan + static_cast<size_t>(cell[j])];
            }
            continue;
        }
        const uint8_t* qmap = quantization.scores.data();
        const int g = e == 0 ? 0 : 33;
        for (size_t j = 0; j < n; ++j) {
            const int v = b[j];
            if (v < preserve) continue;
            const unsigned d = static_cast<unsigned>(v - lo);
            if (none || d > span) {
                b[j] = outside;
                continue;
            }
            // Undoes the packing of context * S + cycle above, because the compact form keeps the
            // two apart.
            const size_t c = static_cast<size_t>(cell[j]) / S, y = static_cast<size_t>(cell[j]) % S;
            const size_t at = d * Cc + c;
            const uint32_t key = d * static_cast<uint32_t>(S) + static_cast<uint32_t>(y);
            const auto it = std::lower_bound(look.cycleKeys.begin(), look.cycleKeys.end(), key);
            // No row for this quality and cycle means no cycle effect, and the byte worked out in
            // prepare is final. Only the other bases need the sum and the rounding below.
            if (it == look.cycleKeys.end() || *it != key) {
                b[j] = look.byContext[at];
                continue;
            }
            const double L = look.level[d], dc = look.contextDelta[at];
            const double dy = look.cycleDeltas[static_cast<size_t>(it - look.cycleKeys.begin())];
            // The same sum in the same order as in the dense box, so the choice of layout does not
            // change the result.
            b[j] = static_cast<uint8_t>(quantizedQuality(qmap, args.maxQuality, std::isnan(dc) ? L + dy : L + dc + dy) + g);
        }
    }
    return 1;
}

}  // namespace korva::readproc
