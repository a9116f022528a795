// RealignMateFixer: the ordered output buffer of a Realigner step, which repairs mate fields of pairs and writes each record in the step that owns its position.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "readdata/bamrecord.h"

namespace korva::inline driver {
struct DriverContext;
}

namespace korva::readproc {

// Realignment can move a read to the left of reads already handed on and changes the position
// its mate must record. The fixer keeps its own records in coordinate order, matches the two
// members of a pair by name to rewrite their mate positions and insert sizes, and writes a record
// only when no later read can come before it: every 1000 additions it writes what lies more than
// twice the emit distance behind the newest read, and the whole buffer when it holds fullFlushSize
// records (lastFlushAllPos then says where that happened). Only records whose position lies in
// the context's step are written; the neighbouring step writes those of the margins.
class RealignMateFixer {
public:
    typedef std::function<void(BamRecord*)> Sink;

    RealignMateFixer(DriverContext* context, Sink sink, int32_t maxInsertSize = 3000, int32_t emitDistance = 200,
                     int32_t fullFlushSize = 150000);
    virtual ~RealignMateFixer();
    RealignMateFixer(const RealignMateFixer&) = delete;
    RealignMateFixer& operator=(const RealignMateFixer&) = delete;

    // Start of a step: empties everything; records before start are dropped from now on.
    void reset(uint32_t start);
    // Takes over the record (a copy of a cached read, or a realigned record when modified).
    // canFlush allows the full flush.
    void addRead(BamRecord* record, bool modified, bool canFlush);
    // End of a step: writes every buffered record.
    void flush();

    // Writes the record when its position lies in the step (without its "PG" field).
    void writeOut(BamRecord* record);
    // Mate fields of a waiting mate (a) and the arriving member (b) from each other's positions.
    static void fixMate(BamRecord* a, BamRecord* b);
    // Frees the owned records that start before minPos and are neither buffered nor waited for.
    void releaseOwned();

    int32_t lastFlushAllPos = -1;
    uint32_t minPos = 0;
    FILE* trace = nullptr;

    size_t bufferedCount() const { return buffer_.size(); }
    size_t waitingCount() const { return forMateMatching_.size(); }

private:
    struct Order {
        bool operator()(const BamRecord* a, const BamRecord* b) const;
    };
    typedef std::multiset<BamRecord*, Order> Buffer;

    Buffer::iterator findBuffered(BamRecord* record);
    bool waitsForMate(const BamRecord* r) const;
    void traceLine(const char* before, const BamRecord* r, const char* after);

    DriverContext* context_;
    Sink sink_;
    int32_t maxInsertSize_;
    int32_t emitDistance_;
    int32_t fullFlushSize_;
    Buffer buffer_;
    std::unordered_map<std::string, std::pair<BamRecord*, bool>> forMateMatching_;
    std::deque<BamRecord*> owned_;
    std::unordered_set<BamRecord*> keptForMates_;
    int32_t addCount_ = 0;
};

}  // namespace korva::readproc
