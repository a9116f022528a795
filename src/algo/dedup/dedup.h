// Dedup: marks or removes duplicate reads (or repairs mate fields) using the score-info file of LocusCollector, and writes its metrics.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/dedup/dupmetrics.h"
#include "algo/dedup/histogram.h"
#include "algo/dedup/markdup.h"
#include "algo/dedup/mateinfo.h"
#include "algo/readwriter/readwriter.h"

namespace korva::inline readdata {
class VCFCache;
}

namespace korva::dedup {

class Dedup : public TypedAlgo<Dedup, readwriter::ReadWriter> {
public:
    class Engine;
    class Result : public readwriter::ReadWriter::Result {
    public:
        Result(std::string name, std::unique_ptr<WriterDataImpl> data)
            : readwriter::ReadWriter::Result(std::move(name), std::move(data)) {}
        std::vector<CounterMap> counters;
        std::vector<Histogram> histograms;
        // Text-form records of the step checked against the reads at their mate's position.
        uint64_t heldRecords = 0, unheldRecords = 0;
        std::string firstUnheld;  // "read NAME at CONTIG:POS" of the step's first unheld record
        // Table form: the line refusing the step's first record that no read of the inputs holds.
        std::string tableUnheld;
        // Reads of the step that get a record from LocusCollector whose record the files lack.
        uint64_t missingRecords = 0;
        std::string firstMissing;  // "read NAME at CONTIG:POS (its mate at CONTIG:POS)"
        // Records the step needs from ground no score-info file was written over (sharded
        // LocusCollector runs): their count, the first one's place and whose record it is.
        uint64_t uncovered = 0;
        std::string firstUncoveredAt, firstUncoveredOf;
    };

    Dedup(DriverContext* context, int argc, char** argv);
    ~Dedup() override;

    void mergeResult(const Step& step, std::unique_ptr<Result> result);
    // Refuses a text-form score-info file most of whose checked records no input read holds.
    void finish() override;
    std::unique_ptr<Algo::Engine> createEngine(DriverContext* walkerContext, int index) override;
    // Adds the counters of partial metrics files; library names come from the first that has any.
    virtual void mergePartialMetrics(int count, char** paths);

    const DedupParams& params() const { return params_; }
    const MateInfoByMap* tableStore() const { return table_.get(); }
    const std::vector<std::unique_ptr<VCFCache>>& scoreInfoReaders() const { return readers_; }
    const std::vector<int>& libraryOfReadGroup() const { return libraryOfReadGroup_; }
    size_t libraryCount() const { return libraryNames_.size(); }
    int fun() const { return fun_; }
    int rmdup() const { return rmdup_; }
    int fixmate() const { return fixmate_; }
    int fixisize() const { return fixisize_; }
    int opticalDistance() const { return opticalDistance_; }
    const std::vector<std::string>& scoreInfoPaths() const { return scoreInfoPaths_; }
    // Index of the contig in the inputs' merged header; -1 when it has none of that name.
    int32_t contigIndex(const char* name) const;
    // Whether the score-info files hold the record LocusCollector writes for read r.
    bool holdsRecordOf(const Read& r) const;
    // What the files say of the LocusCollector run that wrote them.
    const ScoreInfoSettings& written() const { return written_; }
    // False when every file comes from a run restricted by --shard: then covers() tells.
    bool coversAll() const { return coversAll_; }
    // Whether a file was written over position pos of the contig of index tid.
    bool covers(int32_t tid, Locus pos) const;

private:
    void printSummary() const;
    // The refusal of text-form files most of whose checked records no input read holds.
    std::string otherInputsMessage() const;
    // Registers the metrics file as an output of the run; refuses a name that cannot be written.
    void reserveMetrics();

    // Reads the settings each file tells (its header lines, or the table form's setting lines)
    // and the ground they cover; refuses files whose settings differ.
    void readSettings(const std::vector<std::vector<std::string>>& lines);
    std::string coverageText() const;

    DedupParams params_;
    ScoreInfoSettings written_;
    bool coversAll_ = true;
    std::map<std::string, std::vector<std::pair<Locus, Locus>>> covered_;  // by contig, sorted, merged
    std::unique_ptr<MateInfoByMap> table_;
    ScoreInfoRecordKeys recordKeys_;  // text form: the records of the whole files
    int fun_ = 0;
    int rmdup_ = 0;
    int fixmate_ = 0;
    int fixisize_ = 0;
    int opticalDistance_ = 100;
    int opticalHistogram_ = 0;
    bool mergeRun_ = false;
    bool help_ = false;
    bool finished_ = false;  // the pass reached its end: the counts are complete
    std::vector<CounterMap> counters_;
    std::vector<Histogram> histograms_;
    std::string metricsPath_;
    std::vector<std::string> scoreInfoPaths_;
    std::vector<std::unique_ptr<VCFCache>> readers_;
    std::map<std::string, int32_t> contigIndex_;
    uint64_t heldRecords_ = 0, unheldRecords_ = 0;
    std::string firstUnheld_;
    std::vector<int> libraryOfReadGroup_;  // one more entry at the end: reads without a read group
    std::map<std::string, int> libraryIndex_;
    std::vector<std::string> libraryNames_;
    int fallbackLibrary_ = -1;  // added only for reads without a read group; not reported when empty
};

class Dedup::Engine : public readwriter::ReadWriter::Engine {
public:
    Engine(DriverContext* context, Dedup* algo);
    ~Engine() override;

    void beginShard() override;
    void process(Locus begin, Locus end) override;
    void processNoCoor() override;
    std::unique_ptr<Algo::Result> takeResult() override;
    virtual void processReads(int procStart, int procEnd, const std::vector<Read*>& reads);

private:
    int ownedLow(int procStart) const;
    void dedupWindow(int procStart, int procEnd, const std::vector<Read*>& reads);
    void fixMateWindow(int procStart, int procEnd, const std::vector<Read*>& reads);
    const MateInfoBase* store() const;
    // Checks the score-info records filed in [lo, hi) of the step's contig against the window's
    // reads: each names a read of the inputs (table form: the read itself; text form: its mate).
    void checkRecordsHeld(Locus lo, Locus hi);
    // Checks that the files hold the record of every read of the windows taken once the walker
    // reached we that LocusCollector, run over these inputs, writes whatever its settings.
    void checkRecordsWritten(Locus we);
    // Checks that the files were written over the place of the far mate of every read the
    // window decides (a far mate's record comes from the run over the mate's region).
    void checkMatesCovered(int low, int procStart, int procEnd);
    void noteUncovered(const std::string& at, const std::string& of);
    // Applies the read's mate-fix entry to its encoded record and counts the repairs.
    void applyFix(const Read* r, BamRecord& rec, CounterMap& c);

    Dedup* dedup_;
    std::vector<CounterMap> counters_;
    std::vector<Histogram> histograms_;
    std::vector<Read*> window_;
    DupSet dups_;
    MateFixMap fixes_;
    MateInfoByVcf vcfStore_;
    std::vector<std::unique_ptr<VCFCache>> readers_;
    std::vector<VCFCache::Record*> records_;
    uint64_t heldRecords_ = 0, unheldRecords_ = 0;
    std::string firstUnheld_;
    std::string tableUnheld_;
    // The windows LocusCollector selects reads in, and the step's reads whose record is missing.
    ScoreInfoWindows recordWindows_;
    std::vector<Read*> recordReads_;
    std::vector<ScoreInfoRead> selected_;
    uint64_t missingRecords_ = 0;
    std::string firstMissing_;
    uint64_t uncovered_ = 0;
    std::string firstUncoveredAt_, firstUncoveredOf_;
};

}  // namespace korva::dedup
