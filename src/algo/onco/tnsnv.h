// TNsnv: pileup caller of somatic single-nucleotide variants of a tumour against its normal, with a call-statistics table and coverage tracks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/common/debugregions.h"
#include "algo/onco/tnsnv_models.h"
#include "driver/algo.h"
#include "readdata/locus.h"
#include "readdata/vcfcache.h"
#include "readdata/vcfwriter.h"

namespace korva::inline readdata {
class Read;
class VCFHeader;
}

namespace korva::onco {

namespace tnsnv {

// Read names to indexes for one batch of reads: open addressing over names the reads own, cleared
// for the next batch by a new stamp rather than by freeing anything.
class ReadNameIndex {
public:
    // Forgets every name and makes room for n of them.
    void reset(size_t n);
    // The value stored for name; a name met for the first time gets -1.
    int32_t& at(const char* name);

private:
    struct Slot {
        const char* name = nullptr;
        uint64_t hash = 0;
        int32_t value = -1;
        uint32_t stamp = 0;  // the slot is in use when its stamp is the table's
    };
    std::vector<Slot> slots_;
    uint32_t stamp_ = 0;
};

}  // namespace tnsnv

// The debug regions of every TNsnv in the process, rebuilt from dbgloc by each construction.
DebugRegions& tnsnvDebugRegions();

// Outputs, by index: 0 call_stats, 1 VCF (the positional argument), 2 standard coverage,
// 3 Q20 coverage, 4 power, 5 tumour depth, 6 normal depth. Every walker writes one step file
// per output; the merger appends them in genome order, stitching the wiggle blocks of
// consecutive steps.
class TNsnv : public TypedAlgo<TNsnv> {
public:
    static constexpr int kOutputs = 7;
    enum Output { CALL_STATS = 0, VCF = 1, STD_COV = 2, Q20_COV = 3, POWER = 4, TUMOR_DEPTH = 5, NORMAL_DEPTH = 6 };

    struct Params {
        bool detectPon = false;
        bool outOnlyPass = false;
        bool countNormalMapq0Bases = true;
        bool outAllLocus = false;
        bool outAllAllele = false;
        bool verboseWiggle = false;
        uint8_t maxAltMapq = 20;
        int minBaseQual = 5;
        int altPresenceMinQual = 13;
        float minTumorAlleleFrac = 0.005f;
        float minInitTumorLod = 4.0f;
        float contaminationFrac = 0.02f;
        float minCellMutationFrac = 0.0f;
        int maxMismatchQualSum = 100;
        int maxIndel = 3;
        float minTumorLod = 6.3f;
        float minNormalAlleleFrac = 0.0f;
        float minDbsnpNormalLod = 5.5f;
        double minNormalLod = static_cast<double>(2.2f);
        double minPirMedian = 10;
        double minPirMad = 3;
        float maxReadClipFrac = 0.3f;
        float maxMapq0Frac = 0.5f;
        float minStrandBiasLod = 2.0f;
        float minStrandBiasPower = 0.9f;
        double powerAlleleFrac = 0.3;
        int maxNormalAltCnt = 2;
        double maxNormalAltFrac = 0.03;
        int maxNormalAltQsum = 20;
        double somaticFraction = 0.02f;
    };

    // One step's files: paths (empty where the output is unset) and the track state.
    class Result : public Algo::Result, public VCFWriter::Result {
    public:
        std::string paths[kOutputs];
        std::string contig;
        int64_t firstTrackPos = -1;  // 0-based first position written to the tracks
        int64_t nextTrackPos = -1;   // position after the last one written
        bool noTrackValue = true;
    };

    class Engine;

    TNsnv(DriverContext* context, int argc, char** argv);
    ~TNsnv() override;
    void init() override;
    void mergeResult(const Step& step, std::unique_ptr<Result> result);
    // Closes the plain outputs and renames them into place.
    void finish() override;
    std::unique_ptr<Algo::Engine> createEngine(DriverContext* walkerContext, int index) override;
    bool ignoresNoCoor() const override { return true; }

    const Params& params() const { return p_; }
    const tnsnv::Models& models() const { return *models_; }
    bool hasNormal() const { return !normalName_.empty(); }

private:
    friend class Engine;
    void buildVcfHeader(VCFHeader& header) const;

    Params p_;
    std::string tumorName_, normalName_;
    int32_t tumorId_ = -1, normalId_ = -1;
    std::string dbsnpPath_;
    std::vector<std::string> cosmicPaths_, ponPaths_;
    std::unique_ptr<VCFCache> dbsnp_;
    std::vector<std::unique_ptr<VCFCache>> cosmic_, pon_;
    std::string paths_[kOutputs];
    std::string pending_[kOutputs];  // the plain outputs' names until they are complete
    FILE* files_[kOutputs] = {};
    std::unique_ptr<VCFWriter> writer_;
    std::unique_ptr<tnsnv::Models> models_;
    uint64_t memoKey_ = 0;  // names this instance's memos in each thread, unique in the process
    // Track stitching across merged steps.
    std::string mergedContig_;
    int64_t mergedNext_ = -1;
    bool firstMerge_ = true;
};

// Appends a whole file to out in blocks of at most 1024 bytes, checking every read and write and
// the copied length against the file's size. Throws InputError naming the path.
void appendStepFile(FILE* out, const std::string& inPath, const std::string& outPath, const std::string& algo);

// Median of a list and the median of the absolute differences from it; (-1, -1) for an empty list.
std::pair<double, double> medianAndMad(std::vector<int>& values);

// One walker's work: per window three narrowing stages (counts and coverage, a quick LOD from
// the counts, full pileups at the remaining candidates) and the evaluation of each candidate.
// The walker gathers each window's reads, reference and known sites and runs the stages itself,
// unless a thread of the run's task pool is idle (its steps done): that thread then takes the
// window. The walker writes every window's text in genome order.
class TNsnv::Engine : public Algo::Engine {
public:
    Engine(DriverContext* context, TNsnv* algo);
    ~Engine() override;
    void beginShard() override;
    void process(Locus begin, Locus end) override;
    std::unique_ptr<Algo::Result> takeResult() override;

    // Per-position state of a window.
    struct PositionRecord {
        uint32_t position = 0;
        int debugLevel = 0;  // dbgloc level of this position, 0 without tracing
        char refLetter = 'N';
        int64_t tumorCount[4] = {};
        int32_t dbsnpId = -1;      // offset of the dbSNP record's ID in the window's ID text, -1 none
        int32_t panelAlleles = 0;  // AC sum of the panel-of-normals record here
        int delReads = 0, insReads = 0;
        int64_t normalDepth = 0, tumorDepth = 0, tumorQ20 = 0, normalQ20 = 0;
        double fraction[4] = {};
        double initLod[4] = {};
        int status[4] = {};
        uint8_t flags = 0;  // 1 dbSNP, 2 COSMIC, 4 panel, 8 covered, 16 touched by a read
    };
    enum : uint8_t { F_DBSNP = 1, F_COSMIC = 2, F_PON = 4, F_COVERED = 8, F_TOUCHED = 16 };

    struct PileupElement {
        uint32_t flags;
        double errorProb;
        const Read* read;
        uint8_t base;
        uint8_t qual;
    };

    struct AltCandidate;
    struct LocusRecord;
    class Window;

private:
    // Fills w with window [s, e): reads, reference, known sites. False when there is nothing to do.
    // debugLock is taken when the window is traced.
    bool prepareWindow(Window& w, Locus s, Locus e, std::unique_lock<std::mutex>& debugLock);
    // Writes a computed window's text; windows come here in genome order.
    void writeWindow(Window& w);
    // Writes computed windows from the oldest on, waiting for them while more than keep are pending.
    void finishWindows(size_t keep);
    void flushTrack(int k);
    void writeFile(int k, const char* text, size_t n);

    TNsnv* a_;
    std::string paths_[kOutputs];
    FILE* files_[kOutputs] = {};
    std::unique_ptr<VCFWriter> writer_;
    std::unique_ptr<VCFCache> dbsnp_;
    std::vector<std::unique_ptr<VCFCache>> cosmic_, pon_;
    std::vector<VCFCache::Record*> hits_;
    std::string contig_;
    int64_t firstTrackPos_ = -1, nextTrackPos_ = -1;
    bool noTrackValue_ = true;
    std::string trackBuf_[kOutputs];  // track text not yet written
    bool pipeline_ = false;  // windows go through the task pool
    struct Pending {
        std::unique_ptr<Window> window;
        std::future<void> done;  // the window's stages on the pool
    };
    std::deque<Pending> pending_;                 // windows on the pool, oldest first
    std::vector<std::unique_ptr<Window>> spare_;  // windows to reuse
};

}  // namespace korva::onco
