// The RNASplitReadsAtJunction algo: cuts spliced reads into one record per exon segment, clips short mismatching overhangs into known introns, reassigns one MAPQ value and writes the reads like ReadWriter.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "readdata/readwriter.h"

class BAMRead;
class Read;

// One piece of a read: the input record itself or a record made here (owned).
struct RnaPiece {
    BAMRead* read = nullptr;
    int64_t ustart = 0;  // start minus leading soft clips
    int64_t uend = 0;    // end plus trailing soft clips
    int64_t lo = 0;      // reference range the piece is to be clipped to
    int64_t hi = 0;
    bool owned = false;
};

// Cuts the reads of one window at their N operations and clips overhangs. The reference of the
// window must be set before a batch; all state belongs to one thread.
class RnaSplitter {
public:
    int maxOverhangBases = 40;
    int maxOverhangMismatches = 1;
    bool ignoreOverhang = false;
    int readahead = 300;

    // Upper-cased reference bases of [refFirst, refEnd) of the window's contig (not copied).
    void setReference(const char* bases, int64_t first, int64_t end) {
        ref_ = bases;
        refFirst_ = first;
        refEnd_ = end;
    }

    // Splits the reads overlapping [lo - readahead, hi + readahead), clips overhangs, and appends
    // the pieces that overlap [lo, hi) to out in record order (owned flag true for new records,
    // which the caller deletes). pieceCount and junctionCount receive the batch's histogram keys.
    void processReads(int64_t lo, int64_t hi, const std::vector<Read*>& reads,
                      std::vector<std::pair<Read*, bool>>& out, int& pieceCount, int& junctionCount);

    // A new record from the CIGAR operations [first, last) of read (a piece of a split read).
    static BAMRead* makePiece(const BAMRead& read, int first, int last);
    // The piece clipped to its bounds; false when nothing is left (the record is then deleted
    // if owned). The piece's four positions are recomputed.
    static bool clipToBounds(RnaPiece& piece);
    // Sets the unclipped span and the bounds from the record.
    static void resetSpan(RnaPiece& piece);
    // Three-way order of written records: coordinate order, then CIGAR and bases.
    static int compareRecords(const BAMRead& a, const BAMRead& b);

private:
    using Junction = std::pair<int64_t, int64_t>;
    void splitRead(BAMRead* read, int64_t lo, int64_t hi, std::vector<RnaPiece>* local);
    void addPiece(RnaPiece piece, std::vector<RnaPiece>* local);
    void recordJunction(int64_t s, int64_t e);
    // Clips the piece when it overhangs the junction with too many mismatches.
    void overhangTest(RnaPiece& piece, const Junction& j);
    static void dropPiece(RnaPiece& piece);
    // Sorts out[first..] into the written order (compareRecords), stable for equal records.
    void sortRecords(std::vector<std::pair<Read*, bool>>& out, size_t first);
    // Whether an aligned span [start, end) (at least one base) overlaps the window [lo, hi).
    bool overlapsWindow(int64_t start, int64_t end) const {
        return std::max(end, start + 1) > windowLo_ && start < windowHi_;
    }

    const char* ref_ = nullptr;
    int64_t refFirst_ = 0, refEnd_ = 0;
    std::map<int64_t, std::set<Junction>> byStart_;
    std::map<int64_t, std::set<Junction>> byEnd_;
    std::deque<RnaPiece> queue_;
    std::vector<RnaPiece> local_;
    std::vector<RnaPiece> batch_;
    std::vector<Junction> hits_;
    // sortRecords' records with their sort keys: the two groups and the merged order.
    struct SortItem {
        int64_t start;
        uint64_t key, key2;  // strand, then the name's first fifteen bytes and a bit
        Read* read;
        bool owned;
    };
    std::vector<SortItem> made_, kept_, merged_;
    int64_t windowLo_ = 0, windowHi_ = 0;
    size_t skipped_ = 0;  // pieces of the batch counted but not built (they miss the window)
};

// Rewrites NM and UQ (where present) of a record from the reference bases of [first, end) of its
// contig and removes MD; false when the reference does not cover the record.
bool rnaUpdateAlignmentTags(BamRecord* record, const char* ref, int64_t first, int64_t end);
// Removes MC when it holds an N operation: the mate is split and its CIGAR changes.
void rnaDropStaleMateCigar(BamRecord* record);
// The histogram file text of one map ("%d %d\n" per bin; empty for an empty map).
std::string rnaHistogramText(const std::map<int, int>& histogram);

class RNASplitReadsAtJunction : public ReadWriter {
public:
    class Result : public ReadWriter::Result {
    public:
        Result(std::string name, WriterDataImpl* data) : ReadWriter::Result(std::move(name), data) {}
        std::map<int, int> readsHist;
        std::map<int, int> splicesHist;
    };

    class Engine : public ReadWriter::Engine {
    public:
        Engine(DriverContext* context, RNASplitReadsAtJunction* algo);

        void beginShard() override;
        void process(Locus begin, Locus end) override;
        Algo::Result* takeResult() override;
        virtual void processReads(int64_t lo, int64_t hi, const std::vector<Read*>& reads,
                                  std::vector<std::pair<Read*, bool>>& out);

    private:
        RNASplitReadsAtJunction* rna_;
        RnaSplitter splitter_;
        std::string refBuffer_;
        int64_t refFirst_ = 0, refEnd_ = 0;
        std::string tagRef_;
        std::vector<std::pair<Read*, bool>> pieces_;
        std::map<int, int> readsHist_;
        std::map<int, int> splicesHist_;
    };

    RNASplitReadsAtJunction(DriverContext* context, int argc, char** argv);
    // Prints the statistics and writes the histogram files, then the ReadWriter teardown.
    ~RNASplitReadsAtJunction() override;

    void merge(const Step& step, Algo::Result* result) override;
    Algo::Engine* createEngine(DriverContext* walkerContext, int index) override;

private:
    friend class Engine;
    bool help_ = false;
    int readbehind_ = 600;
    int readahead_ = 300;
    int ignoreOverhang_ = 0;
    int overhangMaxBases_ = 40;
    int overhangMaxMismatches_ = 1;
    int mapqFrom_ = -1;
    int mapqTo_ = -1;
    std::string readsHistPath_;
    std::string splicesHistPath_;
    std::map<int, int> readsHist_;
    std::map<int, int> splicesHist_;
};
