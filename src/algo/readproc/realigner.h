// The Realigner algo: writes every read like ReadWriter, realigning reads around indels from known sites and from the reads, with mates repaired.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "algo/readproc/realigner_matefixer.h"
#include "algo/readproc/realigner_read.h"
#include "algo/readwriter/readwriter.h"
#include "readdata/bases.h"
#include "readdata/interval.h"
#include "readdata/readgroup.h"

namespace korva::inline base {
class thread_coop;
}

namespace korva::inline readdata {
class BAMRead;
class FastaReference;
class Read;
class VCFCache;
}

namespace korva::readproc {

// Trace bits of the environment variable "dbglevel" (read once by the constructor).
enum : int {
    kRealignTraceEmit = 0x1,      // "emit " line of every record handed to the mate fixer
    kRealignTraceClean = 0x2,     // read and consensus dumps of cleaning
    kRealignTraceSpan = 0x4,      // span line of each event cleaned
    kRealignTraceEvent = 0x8,     // events made
    kRealignTraceLocus = 0x10,    // locus marks
    kRealignTraceMates = 0x20,    // the mate fixer
    kRealignTraceWindow = 0x40,   // one line per window
};
extern int debugMask;
// 'A' 0, 'C' 1, 'G' 2, 'T' 3, anything else (lower case too) 4.
inline constexpr const std::array<uint8_t, 256>& baseIndexTable = kUpperBaseCodes;

// Per-locus marks of createTargets.
enum : uint32_t { kMarkIndel = 1, kMarkPoint = 2, kMarkInsertion = 4, kMarkKnown = 8 };
struct LocusMark {
    uint32_t flags = 0;
    int32_t farestPos = -1;  // farthest position an event here must cover; -1 none
};

// Event kinds.
enum : int32_t { kEventPoint = 1, kEventIndel = 2 };
struct RealignEvent {
    const char* contig = nullptr;
    int32_t locusStart = -1;
    int32_t locusStop = -1;   // locusStart, or locusStart + 1 for an insertion locus
    int32_t farestPos = -1;
    int32_t eventStart = -1;  // span to clean, inclusive; -1 none
    int32_t eventStop = -1;
    int32_t kind = 0;
    std::vector<int32_t> points;
    bool known = false;

    // Where reads stop being emitted ahead of the event: locusStart, or eventStart when larger.
    int32_t start() const { return eventStart != -1 && eventStart > locusStart ? eventStart : locusStart; }
};

// Steps are widened by this much on each side.
constexpr uint32_t kRealignMargin = 3500;

enum VariantKind : int32_t { VK_NONE = 0, VK_SNP = 1, VK_MNP = 2, VK_INDEL = 3, VK_MIXED = 4 };
VariantKind classifyVariant(int refLength, const std::vector<std::string>& alts);
RealignEvent makeEvent(const char* contig, int32_t locusStart, int32_t locusStop, int32_t farestPos, int32_t kind,
                       bool known);
// Joins a new event into the last pending one.
void mergeEvent(RealignEvent& last, const RealignEvent& event);
// The widened range of a step: 3500 bases on each side, clamped to the contig.
void widenStep(uint32_t stepStart, uint32_t stepEnd, uint32_t contigLength, uint32_t& start, uint32_t& end);
// Whether a read overlapping an event may be cleaned (mapped primary read of known MAPQ, pair
// on one contig with insert size within [-3000, 3000], not from a 454/Ion Torrent group).
bool realignerMayClean(const Read& read, bool allGroups454, bool someGroup454);
// "454", "LS454" or "IONTORRENT".
bool isPlatform454(const char* platform);
// all: every read group is of such a platform (true without read groups, so that nothing is
// cleaned); some: at least one is.
void readGroupPlatforms454(const std::vector<ReadGroup>& groups, bool& all, bool& some);

// What the cleaning of one event needs besides its reads.
struct CleanSetup {
    const char* contig;
    uint32_t contigLength;
    FastaReference* reference;
    const std::vector<std::unique_ptr<VCFCache>>* known;  // known-sites readers positioned over the event
    int chunkSize;                        // read-consensus pairs per search task; 0: serial
    thread_coop* pool;                    // null: serial
};
// Moves reads of the event to the best consensus when that lowers their mismatch qualities by
// at least 50 (5.0 in tenths) and the mismatching columns go down; fills realigned.
void cleanEventReads(const CleanSetup& setup, const RealignEvent& event, const std::vector<const BAMRead*>& toClean,
                     RealignedMap& realigned);

class Realigner : public readwriter::ReadWriter {
public:
    class Engine : public readwriter::ReadWriter::Engine {
    public:
        Engine(DriverContext* context, Realigner* algo);
        ~Engine() override;

        void beginShard() override;
        void process(Locus begin, Locus end) override;

        // Marks [from, to) from known sites and reads and appends or merges events.
        void createTargets(uint32_t from, uint32_t to);
        // Hands the reads after the last handled one to the mate fixer while they end at or
        // before upper (no bound when bounded is false).
        void emit(uint32_t upper, bool bounded, const std::vector<Read*>& reads);
        void separateReadsToClean(const RealignEvent& event, const std::vector<Read*>& reads);
        // Realigns some of the reads to clean (filling realigned); changes nothing yet.
        void cleanReads(const RealignEvent& event, const std::vector<const BAMRead*>& toClean,
                        RealignedMap& realigned);
        // Events in regions deeper than the full-flush size are not cleaned (see the source).
        bool tooDeepToClean(const RealignEvent& event) const;
        void outputCleanedReads(const std::vector<const BAMRead*>& toClean, const std::vector<const Read*>& notToClean,
                                RealignedMap& realigned);

        RealignMateFixer& mateFixer() { return fixer_; }
        std::vector<RealignEvent>& pendingEvents() { return pending_; }
        const std::vector<LocusMark>& marks() const { return marks_; }
        uint32_t marksFrom() const { return marksFrom_; }

    private:
        // A copy of the read's record with the run's contig ids and FLAG, without "PG".
        static BamRecord* copyRecord(const Read* read);
        size_t firstUnhandled(const std::vector<Read*>& reads) const;
        bool inStep(int64_t pos) const;
        void handled(const Read* read);
        // NM, UQ and MD (where present) of a realigned record from the reference.
        void updateAlignmentTags(BamRecord* record);

        Realigner* realigner_;
        RealignMateFixer fixer_;
        std::vector<LocusMark> marks_;
        uint32_t marksFrom_ = 0;
        uint32_t markedUpTo_ = 0;
        std::vector<RealignEvent> pending_;
        std::vector<std::unique_ptr<VCFCache>> known_;
        const std::vector<Interval>* contigIntervals_ = nullptr;
        size_t intervalIndex_ = 0;
        const Read* lastHandled_ = nullptr;
        std::deque<uint32_t> handledStarts_;  // starts of the reads handled lately, in order
        std::vector<Read*> reads_;
        std::string refBuffer_;
    };

    Realigner(DriverContext* context, int argc, char** argv);
    ~Realigner() override;

    std::unique_ptr<Algo::Engine> createEngine(DriverContext* walkerContext, int index) override;

    // Quality sum of the mismatches (both bases A, C, G or T) of the read's unclipped bases laid
    // ungapped on seq from position read start - W + offset; bases past the end of seq cost 99
    // each. Returns as soon as the running sum exceeds bound (checked every four bases).
    static int scoreRead(const Read& read, const char* seq, int64_t seqLength, int64_t W, int leadClip,
                         int trailClip, int64_t offset, int bound);

    const std::vector<std::string>& knownSitesPaths() const { return knownPaths_; }
    int chunkSize() const { return chunkSize_; }
    bool allReadGroups454() const { return all454_; }
    bool someReadGroup454() const { return some454_; }
    bool hasIntervalList() const { return hasIntervalList_; }

protected:
    // Records the mate fixer may buffer before it writes them all (tests set it smaller).
    void setFullFlushSize(int n) { flushSize_ = n; }

private:
    // Refuses a target list with no target on a reference contig; warns once of targets on
    // contigs the reference lacks.
    void checkTargetContigs(const std::string& path, const std::map<std::string, int>& reference) const;

    std::vector<std::string> knownPaths_;
    std::vector<std::unique_ptr<VCFCache>> known_;
    int chunkSize_ = 10000;
    bool hasIntervalList_ = false;
    IntervalMap targets_;
    IntervalSet targetSet_;
    bool all454_ = true;
    bool some454_ = false;
    int flushSize_ = 150000;
};

}  // namespace korva::readproc
