// Base-quality recalibration table as the read cache and the driver use it: read-group and platform lookup, per-read apply, loading by path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "readdata/read.h"

namespace korva::inline readdata {

// Per read group: the table that knows it, and the read group's and platform's indexes inside
// that table; -1 in all three when no table applies.
struct QualCalBinding {
    int32_t table = -1;
    int32_t readGroup = -1;
    int32_t platform = -1;
};

// A loaded recalibration table. Shared read-only by every thread once loaded; the read cache
// only calls readGroupIndex, platformIndex and apply, and never deletes a table.
class QualCalTable {
public:
    virtual ~QualCalTable() = default;

    // Index of the read group in this table; -1 when the table does not know the ID.
    virtual int readGroupIndex(const std::string& readGroupId) const = 0;
    // The IDs of the read groups the table knows.
    virtual std::vector<std::string> readGroupIds() const = 0;
    // Index of the first known platform name (in the shared platform order) that occurs in the
    // upper-cased text; -1 when none occurs.
    virtual int platformIndex(const std::string& platform) const = 0;

    // Recalibrates the read's base qualities (plain Phred) and its insertion and deletion
    // qualities (Phred+33, the read's own BI/BD values) in place, each of the read's length.
    // A read without read group is left alone (0).
    int apply(const Read& read, uint8_t* quals, char* insQuals, char* delQuals, const QualCalBinding& b) const {
        if (!read.rg) return 0;
        return recalibrate(b.readGroup, b.platform, read.length, read.getSeq(), read.isReverse(), read.isPaired(),
                           read.isSecondOfPair(), quals, insQuals, delQuals);

    }

protected:
    // The per-read kernel; 0 without change when readGroup or platform is negative.
    virtual int recalibrate(int readGroup, int platform, int length, const char* bases, bool reverse, bool paired,
                            bool secondOfPair, uint8_t* quals, char* insQuals, char* delQuals) const = 0;
};

// Loads the table of one path (the driver passes skipApplyModel false). Throws
// std::invalid_argument "Error: QualCal failed to load table file " + path on failure, which is
// also the answer while no recalibration module has installed its loader.
std::unique_ptr<QualCalTable> loadQualCalTable(const std::string& path, bool skipApplyModel);

// Installs the loader of the recalibration module (a static registration).
using QualCalLoader = std::unique_ptr<QualCalTable> (*)(const std::string& path, bool skipApplyModel);
void setQualCalLoader(QualCalLoader loader);

}  // namespace korva::inline readdata
