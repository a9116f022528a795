// The RNASplitReadsAtJunction algo: cuts spliced reads into one record per exon segment, clips short mismatching overhangs into known introns, reassigns one MAPQ value and writes the reads like ReadWriter.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/readwriter/readwriter.h"
#include "readdata/read.h"

namespace korva::readproc {

// One piece of a read: the input record itself, or a record still to be made from it (a CIGAR
// in the splitter's pool and a range of the input's bases). Nothing is built until the piece is
// written, so pieces that are clipped again or fall outside the window cost no record.
struct RnaPiece {
    BAMRead* read = nullptr;  // the input read; null once the piece is dropped
    int64_t start = 0;        // aligned span [start, end)
    int64_t end = 0;
    int64_t ustart = 0;  // start minus leading soft clips
    int64_t uend = 0;    // end plus trailing soft clips
    int64_t lo = 0;      // reference range the piece is to be clipped to
    int64_t hi = 0;
    int32_t opsAt = -1;  // first CIGAR word in the pool; -1: the input record as it is
    int32_t nops = 0;
    int32_t qb = 0;      // the piece's bases [qb, qe) of the input read
    int32_t qe = 0;
    uint64_t key = 0;    // order of records at one start: strand, then the name's first bytes
    uint64_t key2 = 0;
    bool made() const { return opsAt >= 0; }
};

// The reference bases a written record's NM and UQ are computed from.
class RnaReference {
public:
    // Bases of [first, end) of the step's contig; throws when the reference does not hold them.
    virtual const char* bases(int64_t first, int64_t end) = 0;

protected:
    ~RnaReference() = default;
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
    // the pieces that overlap [lo, hi) and start at minStart or later to out in record order. The
    // pieces stay valid until the next batch. pieceCount and junctionCount receive the batch's
    // histogram keys.
    void processReads(int64_t lo, int64_t hi, const std::vector<Read*>& reads, std::vector<RnaPiece>& out,
                      int& pieceCount, int& junctionCount, int64_t minStart = INT64_MIN);

    // The record of a piece as it stands (a new record carries the input's tags, "BI"/"BD" cut to
    // its bases). Reuses out's buffer.
    void encode(const RnaPiece& piece, BamRecord& out) const { encodePiece(piece, out, nullptr); }
    // The record of a piece as it is written: the first "PG" and an "MC" holding an N dropped and,
    // on new records, "MD" dropped and "NM"/"UQ" recomputed from ref (asked only when they are
    // present) - all in one pass over the tags.
    void encodeForOutput(const RnaPiece& piece, BamRecord& out, RnaReference& ref) const {
        encodePiece(piece, out, &ref);
    }

private:
    using Junction = std::pair<int64_t, int64_t>;
    struct Op {
        uint32_t op;
        int64_t len;
    };
    // The piece of read made of its CIGAR operations [first, last); false when none is aligned.
    bool makePiece(BAMRead* read, int first, int last, RnaPiece& out);
    // The piece clipped to its bounds; false when nothing is left (the piece is then dropped).
    // The piece's positions are recomputed.
    bool clipToBounds(RnaPiece& piece);
    // Sets the unclipped span and the bounds from the piece's CIGAR.
    void resetSpan(RnaPiece& piece) const;
    // Stores a new record's CIGAR and bases in out; false when no base is aligned.
    bool store(BAMRead* read, int64_t pos, const std::vector<Op>& ops, int64_t qb, int64_t qe, RnaPiece& out);
    const CigarWord* cigarOf(const RnaPiece& p) const;
    int cigarCount(const RnaPiece& p) const;
    void opsOf(const RnaPiece& p, std::vector<Op>& ops) const;
    // The CIGAR words and packed bases of a piece's record, as the record holds them.
    void bodyBytes(const RnaPiece& p, std::string& out) const;
    void encodePiece(const RnaPiece& p, BamRecord& out, RnaReference* ref) const;
    // Three-way order of written records: coordinate order, then CIGAR and bases.
    int compareRecords(const RnaPiece& a, const RnaPiece& b) const;

    void splitRead(BAMRead* read, int64_t lo, int64_t hi, std::vector<RnaPiece>* local);
    void addPiece(RnaPiece piece, std::vector<RnaPiece>* local);
    void recordJunction(int64_t s, int64_t e);
    // Clips the piece when it overhangs the junction with too many mismatches.
    void overhangTest(RnaPiece& piece, const Junction& j);
    // Appends the pieces to out in the written order (compareRecords; for equal records the
    // input's own before new ones, each in the order they came).
    void sortRecords(std::vector<RnaPiece>& pieces, std::vector<RnaPiece>& out);
    // Whether an aligned span [start, end) (at least one base) overlaps the window [lo, hi).
    bool overlapsWindow(int64_t start, int64_t end) const {
        return std::max(end, start + 1) > windowLo_ && start < windowHi_;
    }

    const char* ref_ = nullptr;
    int64_t refFirst_ = 0, refEnd_ = 0;
    std::map<int64_t, std::set<Junction>> byStart_;
    std::map<int64_t, std::set<Junction>> byEnd_;
    std::vector<RnaPiece> queue_;
    std::vector<RnaPiece> local_;
    std::vector<RnaPiece> batch_;
    std::vector<Junction> hits_;
    std::vector<uint32_t> cigars_;  // CIGAR words of the batch's new records
    std::vector<Op> all_, ops_, mid_;
    mutable std::string bodyA_, bodyB_;
    // sortRecords' pieces with their sort keys, and its counts of starts.
    struct SortItem {
        int64_t start;
        uint64_t key, key2;  // the piece's
        uint32_t index;  // in the batch
        bool made;
    };
    std::vector<SortItem> items_;
    std::vector<uint32_t> counts_;
    int64_t windowLo_ = 0, windowHi_ = 0;
    size_t skipped_ = 0;  // pieces of the batch counted but not built (they miss the window)
};

// The histogram file text of one map ("%d %d\n" per bin; empty for an empty map).
std::string rnaHistogramText(const std::map<int, int>& histogram);

class RNASplitReadsAtJunction : public TypedAlgo<RNASplitReadsAtJunction, readwriter::ReadWriter> {
public:
    class Result : public readwriter::ReadWriter::Result {
    public:
        Result(std::string name, std::unique_ptr<WriterDataImpl> data)
            : readwriter::ReadWriter::Result(std::move(name), std::move(data)) {}
        std::map<int, int> readsHist;
        std::map<int, int> splicesHist;
    };

    class Engine : public readwriter::ReadWriter::Engine {
    public:
        Engine(DriverContext* context, RNASplitReadsAtJunction* algo);

        void beginShard() override;
        void process(Locus begin, Locus end) override;
        std::unique_ptr<Algo::Result> takeResult() override;
        virtual void processReads(int64_t lo, int64_t hi, const std::vector<Read*>& reads,
                                  std::vector<RnaPiece>& out, int64_t minStart);

    private:
        // The window's reference, or the step's contig fetched for a record that reaches past it.
        class TagReference : public RnaReference {
        public:
            explicit TagReference(Engine* engine) : engine_(engine) {}
            const char* bases(int64_t first, int64_t end) override;

        private:
            Engine* engine_;
        };

        RNASplitReadsAtJunction* rna_;
        RnaSplitter splitter_;
        // The step's contig from refFirst_ on, fetched in chunks that serve many windows;
        // refShort_ when the contig ends at refEnd_.
        std::string refBuffer_;
        int64_t refFirst_ = 0, refEnd_ = 0;
        bool refShort_ = false;
        std::string tagRef_;
        TagReference tagReference_{this};
        std::vector<RnaPiece> pieces_;
        std::map<int, int> readsHist_;
        std::map<int, int> splicesHist_;
    };

    RNASplitReadsAtJunction(DriverContext* context, int argc, char** argv);
    // Prints the statistics and writes the histogram files, then the ReadWriter teardown.
    ~RNASplitReadsAtJunction() override;

    void mergeResult(const Step& step, std::unique_ptr<Result> result);
    std::unique_ptr<Algo::Engine> createEngine(DriverContext* walkerContext, int index) override;
    void finish() override { finished_ = true; }

private:
    friend class Engine;
    bool help_ = false;
    bool finished_ = false;  // the pass reached its end: the histograms are complete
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

}  // namespace korva::readproc
