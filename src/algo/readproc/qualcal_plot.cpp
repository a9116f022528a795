// The plot table of QualCal: per read group, covariate value and event, reported against empirical quality for up to three recalibration tables.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <sstream>
#include <string>

#include "algo/readproc/qualcal.h"
#include "algo/readproc/qualcal_table.h"
#include "base/runstatus.h"
#include "output/outputfiles.h"

namespace korva::readproc {

namespace {

// Gathers the records that share one plot row. The errors stay in the integer units of
// QualCalRecord, so adding records loses nothing, and writePlotRows scales them by
// kQualCalErrorScale when it prints. Zero observations marks a cell that is still open to a plain
// copy.
struct PlotCell {
    double reportedQuality = 0;
    uint64_t observations = 0;
    uint64_t errors = 0;
};

// read group -> covariate code (2 context, 3 cycle, 4 quality) -> value text -> event -> cell
using PlotMap = std::map<std::string, std::map<int, std::map<std::string, std::map<int, PlotCell>>>>;

void addCell(PlotCell& w, const QualCalRecord& r) {
    // The first record is copied as it stands, so a cell with a single source keeps its reported
    // quality without a trip through pow and log10.
    if (w.observations == 0) {
        w.reportedQuality = r.reportedQuality;
        w.observations = r.observations;
        w.errors = r.errors;
        return;
    }
    // Reported qualities combine in the error-probability domain, weighted by observations.
    const double O = static_cast<double>(w.observations), o = static_cast<double>(r.observations);
    // Averaging probabilities pulls the result towards the worse quality: 100 observations at Q20
    // and 100 at Q30 give (1 + 0.1) / 200 = 0.0055, which is Q22.6 and not Q25.
    if (O + o > 0) {
        w.reportedQuality =
            -10.0 * std::log10((O * std::pow(10.0, -w.reportedQuality / 10.0) + o * std::pow(10.0, -r.reportedQuality / 10.0)) /
                               (O + o));
    }
    w.observations += r.observations;
    w.errors += r.errors;
}

}  // namespace

// Collects the whole table into nested maps first and prints afterwards, since several records can
// fall into one cell. The maps also fix the row order: read group, covariate code, value, event.
// Values sort as text, so cycle "10" comes before "2".
void writePlotRows(const QualCalModel& table, std::ostream& out, const std::string& label) {
    PlotMap cells;
    for (const auto& [rg, events] : table.qualityRows) {
        for (int e = 0; e < 3; ++e) {
            for (const auto& [key, rec] : events[e]) {
                char text[32];
                // The cast drops the fraction, so records reported at 25.0 and 25.9 both land in
                // the cell "25".
                std::snprintf(text, sizeof text, "%d", static_cast<int>(rec.reportedQuality));
                addCell(cells[rg][4][text][e], rec);
            }
        }
    }
    // The level keyed by key is dropped here, so records that differ only in it are merged by
    // addCell.
    for (int code : {2, 3}) {
        const auto& rows = code == 2 ? table.contextRows : table.cycleRows;
        for (const auto& [rg, events] : rows) {
            for (int e = 0; e < 3; ++e) {
                for (const auto& [key, byText] : events[e]) {
                    for (const auto& [text, rec] : byText) addCell(cells[rg][code][text][e], rec);
                }
            }
        }
    }
    static const char* const covariateNames[5] = {"Invalid", "Invalid", "Context", "Cycle", "QualityScore"};
    char buf[256];
    for (const auto& [rg, codes] : cells) {
        for (const auto& [code, values] : codes) {
            for (const auto& [value, events] : values) {
                for (const auto& [e, c] : events) {
                    const double errors = static_cast<double>(c.errors) * kQualCalErrorScale;
                    // The merged reported quality serves as the prior, so it must be complete
                    // before this call; the filling loops above have finished by then.
                    const double emp = empiricalQuality(static_cast<int64_t>(c.observations), table.args.maxQuality,
                                                        c.reportedQuality, errors);
                    // The last number is empirical minus reported: 30 against 25 prints 5.00,
                    // bases better than claimed. Only numbers pass through buf; names go straight
                    // to the stream and cannot be cut.
                    std::snprintf(buf, sizeof buf, "%ld,%.2f,%.2f,%.2f,%.2f,", static_cast<long>(c.observations),
                                  errors, emp, c.reportedQuality, emp - c.reportedQuality);
                    out << rg << ',' << value << ',' << covariateNames[code] << ',' << eventNames[e] << ',' << buf
                        << label << '\n';
                }
            }
        }
    }
}

void QualCal::writePlotCsv() {
    // Made whole first, then written under a pending name (a stream as it stands) and renamed
    // into place when complete.
    std::ostringstream out;
    out << "ReadGroup,CovariateValue,CovariateName,EventType,Observations,Errors,EmpiricalQuality,"
           "AverageReportedQuality,Accuracy,Recalibration\n";
    // Tables load before any output is created, so an exception from one leaves no pending file
    // behind.
    for (const auto& [path, label] : plotInputs) {
        const QualCalModel table(path, true);
        writePlotRows(table, out, label);
    }
    const std::string text = out.str();
    const std::string tmp = createPendingOutput(outputPath);
    FILE* f = openOutputStream(tmp, "w");
    if (!f) {
        discardOutput(tmp);
        throw InputError("QualCal: failed to open csv file " + outputPath + " for writing");
    }
    // The first failure's reason goes on the line: a full disk or a file size limit says why.
    errno = 0;
    const bool written = fwrite(text.data(), 1, text.size(), f) == text.size();
    int err = written ? 0 : errno;
    // Closing flushes what stdio still buffers, so a full disk may show up only here. The errno of
    // a short write is already saved, because fclose can change it.
    const bool closed = fclose(f) == 0;
    if (written && !closed) err = errno;
    if (!written || !closed) {
        discardOutput(tmp);
        throw InputError("QualCal: failed to write csv file " + outputPath +
                         (err ? std::string(": ") + strerror(err) : std::string()));
    }
    commitOutput(tmp, outputPath);
}

}  // namespace korva::readproc
