// A recalibration table loaded from its text form: the strict reader with its row parsers, and the per-read-group lookup model applied to reads.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/readproc/qualcal_stats.h"
#include "readdata/qualcaltable.h"

namespace korva::readproc {

// Quality -> reported quality, as read from a table's Quantized section.
struct QuantizationMap {
    std::vector<uint8_t> scores;
    std::vector<int64_t> counts;
    int32_t size = 0;

    void resize(int n);
    // One "QualityScore<TAB>Count<TAB>QuantizedScore" row; false after a message when malformed.
    bool parseRow(const std::string& line);
};

// The recalibrated qualities of one read group and event, for qualities lo..hi of its rows. A
// read group with at least as many observed bases as the dense box has bytes gets the box, one
// byte per (quality, context, cycle); a smaller one keeps what its rows give and computes a
// cycle row's value when a base asks for it, so a read group costs about what it observed.
struct QualCalLookup {
    bool present = false;  // the read group has a row of this event
    bool dense = true;
    uint8_t lo = 255, hi = 0;
    uint8_t outside = 0;        // the read-group value: qualities outside lo..hi, and the qualities without rows
    std::vector<uint8_t> box;   // dense: 1 + (q - lo) * contexts * cycles + context * cycles + cycle; [0] outside
    std::vector<double> level;  // compact, by q - lo: the quality's empirical quality (the read group's without a row)
    std::vector<double> contextDelta;   // compact, (q - lo) * contexts + context: NaN without a context row
    std::vector<uint8_t> byContext;     // compact, the same cells: the value of a base without a cycle row
    std::vector<uint32_t> cycleKeys;    // compact: (q - lo) * cycles + cycle of each cycle row, increasing
    std::vector<double> cycleDeltas;    // compact: the cycle row's empirical quality less the level
};

class QualCalModel : public QualCalTable {
public:
    // Which read groups get a dense box: by their observed bases (what -q does), or all of
    // them, or none (tests compare the two forms).
    enum class Layout { kByObservations, kDense, kCompact };

    // Loads path (and builds the model unless skipApplyModel); throws InputError
    // "Error: QualCal failed to load table file <path>" after the reader's message.
    QualCalModel(const std::string& path, bool skipApplyModel);
    ~QualCalModel() override;

    int readGroupIndex(const std::string& readGroupId) const override;
    std::vector<std::string> readGroupIds() const override;
    int platformIndex(const std::string& platform) const override;

    // Reads a text table; false after one message line on a format error.
    bool load(const std::string& path, const std::string& separators, bool skipApplyModel);
    bool parseRecalTable0Row(const std::string& line);
    bool parseRecalTable1Row(const std::string& line);
    bool parseRecalTable2Row(const std::string& line);
    // Builds the lookup arrays from the parsed rows, which it then empties.
    void prepare();
    // The quality-level empirical quality prepare stored for the key, else fallback.
    double findQualityLevelQuality(const std::string& readGroup, int event, int key, double fallback) const;

    QualCalArgs args;
    QuantizationMap quantization;

    // Parsed rows, by read group name, event and quality key (+33 for I and D).
    using QualityRows = std::map<int, QualCalRecord>;
    using CovariateRows = std::map<int, std::map<std::string, QualCalRecord>>;
    std::map<std::string, std::map<int, QualCalRecord>> readGroupRows;
    std::map<std::string, std::array<QualityRows, 3>> qualityRows;
    std::map<std::string, std::array<CovariateRows, 3>> contextRows;
    std::map<std::string, std::array<CovariateRows, 3>> cycleRows;
    std::map<std::string, std::array<std::pair<uint8_t, uint8_t>, 3>> qualityRanges;
    int32_t minCycle = 2147483647;
    int32_t maxCycle = -2147483647;

    // The model.
    std::map<std::string, int> readGroupIndexMap;
    std::vector<QualCalLookup> lookups;  // index * 3 + event
    std::vector<int32_t> cycleIndexTable;
    Layout layout = Layout::kByObservations;  // read by prepare

protected:
    int recalibrate(int readGroup, int platform, int length, const char* bases, bool reverse, bool paired,
                    bool secondOfPair, uint8_t* quals, char* insQuals, char* delQuals) const override;

private:
    // Checks the QualityScore and event fields shared by RecalTable1 and RecalTable2 rows: -1
    // after a message on an error, 0 to skip the row, 1 with the read group, event and key set.
    int qualityKey(const std::vector<std::string>& f, const std::string& line, int qualityField, int eventField,
                   int& event, int& key);
    bool modelReady = false;
};

}  // namespace korva::readproc
