// RealignMateFixer: ordered buffering, mate matching and repair, periodic and full flushes, and the step-bounded writing of realigned output.
#include "algo/readproc/realigner_matefixer.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <stdexcept>

#include "algo/readproc/realigner_debug.h"
#include "driver/algo.h"
#include "readdata/bamindexhelper.h"

namespace korva::readproc {

namespace {

// Exclusive reference end; position + 1 for a record without CIGAR.
int64_t recordEnd(const BamRecord* r) {
    if (r->n_cigar == 0) return int64_t(r->pos) + 1;
    return int64_t(bamRecordEnd(r));
}

void setPos(BamRecord* r, int32_t pos) {
    if (r->pos == pos) return;
    r->pos = pos;
    if (pos >= 0) {
        // The bin depends on start and end, so it must follow every move. A record without CIGAR
        // at 500 is binned as 500 to 501.
        int64_t e = recordEnd(r);
        r->bin = uint16_t(bamIndexBin(uint32_t(pos), uint32_t(e > pos ? e : pos + 1)));
    }
}

}  // namespace

bool RealignMateFixer::Order::operator()(const BamRecord* a, const BamRecord* b) const {
    // Records are compared by their fields, not their addresses, so a field that takes part must
    // not change while its record is in the buffer.
    return bamRecordDiff(a, b, 1, nullptr, nullptr, false, 0) < 0;
}

RealignMateFixer::RealignMateFixer(DriverContext* context, Sink sink, int32_t maxInsertSize, int32_t emitDistance,
                                   int32_t fullFlushSize)
    : context_(context),
      sink_(std::move(sink)),
      maxInsertSize_(maxInsertSize),
      emitDistance_(emitDistance),
      fullFlushSize_(fullFlushSize) {
    forMateMatching_.max_load_factor(1.0f);
}

RealignMateFixer::~RealignMateFixer() { reset(0); }

void RealignMateFixer::traceLine(const char* before, const BamRecord* r, const char* after) {
    if (!trace) return;
    fputs(before, trace);
    printBamRecordSam(trace, r);
    fputs(after, trace);
}

RealignMateFixer::Buffer::iterator RealignMateFixer::findBuffered(BamRecord* record) {
    // Different records can compare equal, so the address decides within the equal range. The
    // lookup works only while the record's fields still order it where it was inserted.
    auto range = buffer_.equal_range(record);
    for (auto it = range.first; it != range.second; ++it)
        if (*it == record) return it;
    return buffer_.end();
}

// Paired, not both unmapped, mate unmapped or on this contig, insert size within the maximum.
bool RealignMateFixer::waitsForMate(const BamRecord* r) const {
    if (!(r->flag & kFlagPaired) || (r->flag & kFlagEitherUnmapped) == kFlagEitherUnmapped) return false;
    if (!(r->flag & kFlagMateUnmapped) && r->mtid != r->tid) return false;
    // Both limits are inclusive: with the default of 3000, sizes from -3000 to 3000 wait and 3001
    // does not.
    return r->isize >= -maxInsertSize_ && r->isize <= maxInsertSize_;
}

void RealignMateFixer::reset(uint32_t start) {
    // The buffer and the map hold bare pointers and free nothing. The records belong to owned_ or
    // keptForMates_, never to both, so each is freed once.
    buffer_.clear();
    forMateMatching_.clear();
    minPos = start;
    addCount_ = 0;
    lastFlushAllPos = -1;
    for (BamRecord* r : owned_) bamRecordFree(r);
    owned_.clear();
    for (BamRecord* r : keptForMates_) bamRecordFree(r);
    keptForMates_.clear();
}

void RealignMateFixer::writeOut(BamRecord* r) {
    const Step& step = context_->step;
    // The end is exclusive: for a step from 1000 to 2000, positions 1000 and 1999 are written,
    // while 999 and 2000 are not.
    if (r->pos < 0 || uint32_t(r->pos) < step.start || uint32_t(r->pos) >= step.end) return;
    traceLine("writeOut read:", r, "\n");
    bamAuxDropPG(r);
    // The sink only borrows the record, which stays on an owning list and is freed later by
    // releaseOwned or reset.
    sink_(r);
}

void RealignMateFixer::flush() {
    if (trace) fputs("flush at shard end\n", trace);
    for (BamRecord* r : buffer_) {
        traceLine("flush read:", r, "\n");
        writeOut(r);
    }
    // Only the buffer is emptied here; the records stay allocated until reset.
    buffer_.clear();
}

// Runs in a fixed order: drop records before minPos, make room by a full flush, repair a waiting
// mate, then buffer the record, and every 1000 additions emit what is far enough behind. The
// record is owned from the call on, even when it is dropped.
void RealignMateFixer::addRead(BamRecord* R, bool modified, bool canFlush) {
    if (trace) {
        traceLine("addRead for read:", R, "");
        fprintf(trace, "\n isModified:%c canFlush:%c\n", modified ? 't' : 'f', canFlush ? 't' : 'f');
    }
    // Records of the previous step's range (position -1 never is).
    if (uint32_t(R->pos) < minPos) {
        bamRecordFree(R);
        return;
    }
    owned_.push_back(R);

    if (int64_t(buffer_.size()) >= fullFlushSize_ && canFlush) {
        for (BamRecord* r : buffer_) {
            traceLine("flush read:", r, "\n");
            writeOut(r);
        }
        // The last record in order tells how far the full flush reached; a position of -1 leaves
        // lastFlushAllPos as it was. fullFlushSize must be above 0, since an empty buffer has no
        // last record.
        int32_t lastPos = (*buffer_.rbegin())->pos;
        if (lastPos != -1) lastFlushAllPos = lastPos;
        buffer_.clear();
        for (auto it = forMateMatching_.begin(); it != forMateMatching_.end();) {
            // After a full flush only mates that were added as modified stay in the map. The
            // unmodified ones are already written, so a later partner no longer finds them.
            if (!it->second.second) {
                if (trace) fprintf(trace, "forMateMatching.erase (B): %s\n", it->first.c_str());
                it = forMateMatching_.erase(it);
            } else {
                ++it;
            }
        }
    }

    if ((R->flag & (kFlagPaired | kFlagNotPrimary)) == kFlagPaired) {
        const char* name = bamRecordName(R);
        auto found = forMateMatching_.find(name);
        if (found != forMateMatching_.end()) {
            BamRecord* M = found->second.first;
            if (trace) {
                traceLine("mate read:", M, "");
                fprintf(trace, "\n isModified:%c\n", found->second.second ? 't' : 'f');
            }
            auto inBuf = findBuffered(M);
            const bool rUnmapped = R->flag & kFlagUnmapped, mUnmapped = M->flag & kFlagUnmapped;
            // An unmapped record takes its position from a mapped mate, but not after that mate
            // has left the buffer. Two unmapped mates are left alone.
            const bool doNotFix = rUnmapped && (mUnmapped || inBuf == buffer_.end());
            if (trace) fprintf(trace, "doNotFixMates:%c\n", doNotFix ? 't' : 'f');
            if (!doNotFix) {
                const bool requeue = mUnmapped && !rUnmapped && inBuf != buffer_.end();
                if (trace) fprintf(trace, "reQueueMate:%c\n", requeue ? 't' : 'f');
                // A buffered record is taken out while its fields change, so that the buffer's
                // order stays sound, and put back where its new fields order it.
                const bool taken = inBuf != buffer_.end();
                if (taken) buffer_.erase(inBuf);
                fixMate(M, R);
                if (taken) {
                    if (requeue) traceLine("insert mate to bamOutputBuff:", M, "\n");
                    buffer_.insert(M);
                }
            }
            // fixMate may have moved the record data (a longer MC): name the entry by its key.
            if (trace) fprintf(trace, "forMateMatching.erase (C): %s\n", found->first.c_str());
            forMateMatching_.erase(found);
        } else if (waitsForMate(R)) {
            // The map keeps the pointer and the modified flag, which decides whether the entry
            // outlives a full flush.
            forMateMatching_[name] = std::make_pair(R, modified);
            if (trace) fprintf(trace, "forMateMatching add (D): %s\n", name);
        }
    }

    traceLine("insert read to bamOutputBuff:", R, "\n");
    // R goes in only after fixMate, which may have changed its position and with it its place in
    // the order.
    buffer_.insert(R);

    if (++addCount_ % 1000 == 0) {
        const int64_t hold = 2 * int64_t(emitDistance_);
        const int64_t rpos = R->pos;
        while (!buffer_.empty()) {
            BamRecord* F = *buffer_.begin();
            // The first record that must stay ends the loop, since writing those behind it would
            // break the order. With the default distance, hold is 400: if the newest read is at
            // 10000, a record at 9500 goes out when its mate is at 9550 (9950 < 10000) but stays
            // when the mate is at 9700.
            if ((waitsForMate(F) && int64_t(F->mpos) + hold >= rpos) || int64_t(F->pos) + hold >= rpos) {
                traceLine("stop emit read:", F, "\n");
                break;
            }
            traceLine("emit read:", F, "\n");
            writeOut(F);
            // From here on a record that starts before the last one written is dropped on arrival.
            minPos = uint32_t(F->pos);
            buffer_.erase(buffer_.begin());
        }
        releaseOwned();
    }
    if (trace) fputs("Done add Read\n", trace);
}

// Walks the records in order of arrival and stops at the first that can't go yet, so later ones
// may wait for another call although they are done.
void RealignMateFixer::releaseOwned() {
    while (!owned_.empty()) {
        BamRecord* r = owned_.front();
        if (r->pos < 0 || uint32_t(r->pos) >= minPos) break;
        // A record still buffered (an unmapped mate placed at an earlier mate) stays.
        if (findBuffered(r) != buffer_.end()) break;
        owned_.pop_front();
        if (r->flag & kFlagSecondary) {
            bamRecordFree(r);
            continue;
        }
        auto it = forMateMatching_.find(bamRecordName(r));
        // A record that has left the buffer but still waits in the map must stay allocated,
        // because fixMate will use it. The address is compared since the entry of that name may
        // belong to another record. Kept records are freed by reset.
        if (it != forMateMatching_.end() && it->second.first == r)
            keptForMates_.insert(r);
        else
            bamRecordFree(r);
    }
}

void RealignMateFixer::fixMate(BamRecord* A, BamRecord* B) {
    const bool ua = A->flag & kFlagUnmapped, ub = B->flag & kFlagUnmapped;
    // The unmapped member takes the position of the mapped one, so that both sort together, and
    // the insert size of both becomes 0.
    if (ua && !ub) {
        setPos(A, B->pos);
        A->mpos = B->pos;
        B->mpos = B->pos;
        A->isize = B->isize = 0;
        return;
    }
    if (!ua && ub) {
        setPos(B, A->pos);
        A->mpos = A->pos;
        B->mpos = A->pos;
        A->isize = B->isize = 0;
        return;
    }
    if (ua && ub) {
        A->isize = B->isize = 0;
        return;
    }
    A->mpos = B->pos;
    B->mpos = A->pos;
    // The mate CIGAR a record carries follows its mate's (new) CIGAR.
    auto cigarText = [](const BamRecord* r) {
        std::string s;
        for (int k = 0; k < r->n_cigar; ++k) {
            uint32_t w = bamCigarWord(r, k);
            s += std::to_string(w >> 4);
            s += kBamCigarLetters[(w & 0xf) <= 9 ? (w & 0xf) : 9];
        }
        return s.empty() ? std::string("*") : s;
    };
    // Only an MC field that is already there is rewritten; none is added.
    if (bamAuxFind(A, "MC")) bamAuxSetString(A, "MC", cigarText(B).c_str());
    if (bamAuxFind(B, "MC")) bamAuxSetString(B, "MC", cigarText(A).c_str());
    if (A->tid != B->tid) {
        A->isize = B->isize = 0;
        return;
    }
    // Insert size from 5' end to 5' end.
    const int64_t fa = (A->flag & kFlagReverse) ? recordEnd(A) - 1 : A->pos;
    const int64_t fb = (B->flag & kFlagReverse) ? recordEnd(B) - 1 : B->pos;

    // Both end bases are counted. A forward read at 100 and a reverse one with its last base at
    // 349 give 349 - 100 + 1 = 250 for A and -250 for B; with the roles swapped, 100 - 349 - 1 =
    // -250 goes to A.
    const int64_t t = fb >= fa ? fb - fa + 1 : fb - fa - 1;
    A->isize = int32_t(t);
    B->isize = int32_t(-t);
}

}  // namespace korva::readproc
