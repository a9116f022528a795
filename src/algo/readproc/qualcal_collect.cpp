// Recalibration event collection: clipping, known-site masks, event flags, fractional errors and accumulation into the count records.
#include "algo/readproc/qualcal_collect.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "readdata/read.h"

namespace korva::readproc {

namespace {

// Turns aligned reads into observation and error counts for recalibration, separately for
// mismatches, insertions and deletions. collectWindow picks the reads whose read group has a
// binding; countRead then clips each one, masks known sites, flags events, spreads the flags into
// fractional errors and hands every event to accumulate. The steps share member buffers, so
// clipRead has to run with arrays before refToReadOffset or the flag pass reads classes and
// lengths. The buffers keep stale data from longer reads, so loops are bounded by the entry and
// base counts of the current read, not by vector sizes.
template <typename T>
void grow(std::vector<T>& v, size_t n) {
    if (v.size() < n) v.resize(n);
}

}  // namespace

// Walks the aligned blocks inside the span and tells two kinds of lost end bases apart: bases cut
// off by the span reduce keptLength, while soft-clipped ones become an entry of their own and stay
// part of keptLength.
void QualCalCollector::clipRead(const Read& read, bool withArrays, int64_t contigLength, QualCalClip& out) {
    out = QualCalClip{};
    out.keptLength = read.length;
    int64_t spanBegin = read.start, spanEnd = read.end;
    // Adaptor clipping of pairs facing each other: nothing past the mate's start (reverse
    // reads) or past the fragment end (forward reads) is counted.
    if (read.tlen != 0 && read.pairedBothMapped() && read.matesOnOppositeStrands()) {
        if (read.isReverse()) {
            if (read.end > static_cast<int64_t>(read.mateStart) + 1)
                spanBegin = std::max<int64_t>(read.start, read.mateStart);
        } else if (static_cast<int64_t>(read.start) <= static_cast<int64_t>(read.mateStart) + read.tlen) {
            // With start 100, tlen 50 and end 200 the span ends at 151; a read that ends earlier
            // keeps its own end.
            spanEnd = std::min<int64_t>(read.end, static_cast<int64_t>(read.start) + std::llabs(read.tlen) + 1);
        }
    }
    if (withArrays) {
        // A block adds at most two entries, a skip and itself, and the two ends can add one soft
        // clip each; the 4 covers those with room to spare.
        grow(classes, static_cast<size_t>(read.ncigar) * 2 + 4);
        grow(lengths, static_cast<size_t>(read.ncigar) * 2 + 4);
    }
    int n = 0;
    // Counts the entry even when nothing is stored, so entries comes out of the same walk with and
    // without arrays.
    auto add = [&](int32_t cls, int32_t len) {
        if (withArrays) {
            classes[n] = cls;
            lengths[n] = len;
        }
        ++n;
    };
    CigarBlockIter it;
    read.initBlockIter(it, static_cast<Locus>(std::max<int64_t>(spanBegin, 0)), static_cast<Locus>(spanEnd),
                       kCigarClassMatch | kCigarClassIns | kCigarClassDel);
    bool first = true;
    int64_t consumed = 0, prevRefEnd = 0;
    int32_t lastCls = 0, lastLen = 0, firstCls = 0, firstLen = 0;
    while (read.nextBlock(it)) {
        if (first) {
            out.firstRef = it.refBegin;
            const int t = static_cast<int>(it.readBegin);
            if (t != 0) {
                // Bases are missing before the first block. If that block starts after the read's
                // own start, the span cut them off; otherwise they were soft-clipped in the
                // alignment.
                if (out.firstRef > read.start) {
                    out.adaptorHead = t;
                    out.keptLength -= t;
                } else {
                    add(kEntrySoftClip, t);
                    out.leadingSoftClip = true;
                }
                out.leadingClipped = true;
            }
            // Counts read bases accounted for so far, the lost head included, so that a shortfall
            // against read.length after the loop can only be a lost tail.
            consumed = t;
            first = false;
        } else if (it.refBegin > prevRefEnd) {
            // A reference skip (N) between two blocks.
            add(kEntrySkip, static_cast<int32_t>(it.refBegin - prevRefEnd));
            // Only match, insertion and deletion blocks are requested, so a skip shows up merely
            // as a jump in reference position. countRead uses this flag to bypass the alignment
            // model.
            out.hasSkip = true;
        }
        int32_t cls, len;
        if (it.cls == kCigarClassMatch) {
            cls = kEntryAligned;
            len = static_cast<int32_t>(it.refEnd - it.refBegin);
            consumed += len;
        } else if (it.cls == kCigarClassIns) {
            cls = kEntryInsertion;
            len = static_cast<int32_t>(it.readEnd - it.readBegin);
            consumed += len;
        } else {
            // A deletion uses up reference but no read bases, so consumed stays as it is.
            cls = kEntryDeletion;
            len = static_cast<int32_t>(it.refEnd - it.refBegin);
        }
        // 0 means that no block has been seen yet, so this relies on the entry codes being
        // non-zero.
        if (firstCls == 0) firstCls = cls, firstLen = len;
        add(cls, len);
        lastCls = cls;
        lastLen = len;
        prevRefEnd = it.refEnd;
    }
    if (first) {
        // Nothing aligned inside the span.
        out.entries = 0;
        // The fields collapse to an empty range at spanBegin, and entries 0 makes countRead pass
        // the read over.
        out.firstRef = out.lastRefEnd = spanBegin;
        out.baqStart = out.baqEnd = spanBegin;
        return;
    }
    out.lastRefEnd = prevRefEnd;
    if (consumed < read.length) {
        const int missing = static_cast<int>(read.length - consumed);
        // The walk stopped before the read's own reference end, so the span cut the tail. With
        // length 100 and 80 bases consumed, keptLength drops by 20.
        if (out.lastRefEnd < static_cast<int64_t>(read.end)) {
            out.keptLength -= missing;
            // A deletion left at the cut has no counted base after it, so it is removed and the
            // reference end moves back by its length.
            if (lastCls == kEntryDeletion) {
                --n;
                out.lastRefEnd -= lastLen;
                lastCls = n > 0 && withArrays ? classes[n - 1] : 0;
                lastLen = n > 0 && withArrays ? lengths[n - 1] : 0;
            }
        } else {
            add(kEntrySoftClip, missing);
        }
        out.trailingClipped = true;
    }
    out.entries = n;
    if (withArrays) {
        const int at = out.leadingSoftClip ? 1 : 0;
        // A deletion ahead of the first counted base is stepped over: with firstRef 100 and a
        // deletion of 2, firstRef becomes 102. This has to precede baqStart, which is derived from
        // firstRef.
        if (at < n && classes[at] == kEntryDeletion) {
            out.leadingDeletions = 1;
            out.firstRef += lengths[at];
        }
    }
    // An insertion at an unclipped end has no reference bases of its own, so the window is widened
    // by its length. A clipped end gets no such widening.
    const int L = firstCls == kEntryInsertion && !out.leadingClipped ? firstLen : 0;
    const int T = lastCls == kEntryInsertion && !out.trailingClipped ? lastLen : 0;
    // The window has 3 reference bases of margin on each side. For firstRef 1000 and a leading
    // insertion of 2 it starts at 995; near the contig start it is held at 0.
    out.baqStart = std::max<int64_t>(out.firstRef - 3 - L, 0);
    out.baqEnd = std::min<int64_t>(out.lastRefEnd + 3 + T, contigLength);
    // Tested on the unclamped end, because baqEnd no longer shows that the margin was cut short.
    out.pastContigEnd = out.lastRefEnd + 3 + T > contigLength;
}

// Walks the entries with R as reference offset and B as read offset. For 5 aligned, 2 deleted, 5
// aligned, offset 6 lies in the deletion and gives 4, while offset 8 gives 6. The result is -1
// when no base precedes the position, so callers must clamp it.
int QualCalCollector::refToReadOffset(int firstEntry, int count, int64_t refOffset) const {
    int64_t R = 0;
    int B = 0;
    for (int e = firstEntry; e < firstEntry + count; ++e) {
        const int len = lengths[e];
        switch (classes[e]) {
            case kEntryAligned:
            case kEntrySoftClip:
                if (refOffset < R + len) return B + static_cast<int>(refOffset - R);
                R += len;
                B += len;
                break;
            case kEntryInsertion:
                B += len;
                break;
            default:  // deletion, skip: the base before it
                if (refOffset < R + len) return B - 1;
                R += len;
                break;
        }
    }
    // Offsets beyond the entries fall on the last base.
    return B - 1;
}

void QualCalCollector::collectWindow(int64_t minStart, int64_t refStart, const char* ref, int64_t refLen,
                                     const std::vector<std::pair<int32_t, int32_t>>& known,
                                     const std::vector<Read*>& reads, int64_t contigLength,
                                     const std::vector<QualCalBinding>& bindings) {
    for (const Read* r : reads) {
        // Reads without a read group, or with an index outside bindings, are left out before the
        // index is used. A negative readGroup or platform likewise marks a group that is not
        // counted.
        if (!r->rg || r->rg->index < 0 || static_cast<size_t>(r->rg->index) >= bindings.size()) continue;
        const QualCalBinding& b = bindings[static_cast<size_t>(r->rg->index)];
        if (b.readGroup < 0 || b.platform < 0) continue;
        countRead(*r, minStart, refStart, ref, refLen, known, contigLength, b);
    }
}

bool QualCalCollector::countRead(const Read& read, int64_t minStart, int64_t refStart, const char* ref,
                                 int64_t refLen, const std::vector<std::pair<int32_t, int32_t>>& known,
                                 int64_t contigLength, const QualCalBinding& binding) {
    QualCalClip c;
    clipRead(read, true, contigLength, c);
    if (c.entries == 0 || c.keptLength <= 0) return false;

    // Entries handed on: without the leading soft clip, a leading deletion and the trailing clip.
    int firstEntry = (c.leadingSoftClip ? 1 : 0) + c.leadingDeletions;
    int lastEntry = c.entries;  // exclusive
    // The trailing soft clip is dropped here rather than in clipRead, so the entries and n below
    // cover counted bases only.
    if (lastEntry > firstEntry && classes[lastEntry - 1] == kEntrySoftClip && c.trailingClipped) --lastEntry;
    const int count = lastEntry - firstEntry;
    if (count <= 0) return false;
    const int32_t* cls = classes.data() + firstEntry;
    const int32_t* len = lengths.data() + firstEntry;
    int n = 0;
    for (int e = 0; e < count; ++e)
        if (cls[e] == kEntryAligned || cls[e] == kEntryInsertion) n += len[e];
    // At most one of the two terms is non-zero, because clipRead books a lost head either as
    // adaptor or as soft clip. lengths[0] is the soft clip when there is one.
    const int offset = c.adaptorHead + (c.leadingSoftClip ? lengths[0] : 0);
    if (n <= 0 || offset + n > read.length) return false;

    // Known-site mask over the kept bases.
    const size_t maskLen = static_cast<size_t>(std::max(c.keptLength, n));
    grow(mask, maskLen);
    std::memset(mask.data(), 0, maskLen);
    for (const auto& [s0, e0] : known) {
        const int64_t s = minStart + s0, e = minStart + e0;
        if (e <= static_cast<int64_t>(read.start) || s >= static_cast<int64_t>(read.end)) continue;
        // Intervals are half-open, so one that starts at lastRefEnd or ends at firstRef touches no
        // counted base.
        if (s > c.lastRefEnd || e <= c.firstRef || s == c.lastRefEnd) continue;
        int from = s < c.firstRef ? 0 : refToReadOffset(firstEntry, count, s - c.firstRef);
        if (from < 0) from = 0;
        // The last covered position is converted and 1 added, to keep the end exclusive. With
        // firstRef 100 and 10 aligned bases, the interval 103 to 105 gives from 3 and to 5,
        // masking bases 3 and 4.
        int to = e > c.lastRefEnd ? static_cast<int>(maskLen) : refToReadOffset(firstEntry, count, e - 1 - c.firstRef) + 1;
        to = std::min(to, static_cast<int>(maskLen));
        for (int i = from; i < to; ++i) mask[static_cast<size_t>(i)] = 1;
    }

    // All four arrays are shifted by the same offset, so index 0 is the first counted base here as
    // it is in mask, flags and errors.
    const char* bases = read.getSeq() + offset;
    const uint8_t* quals = read.getQual() + offset;
    const uint8_t* insQ = reinterpret_cast<const uint8_t*>(read.getInsQual()) + offset;
    const uint8_t* delQ = reinterpret_cast<const uint8_t*>(read.getDelQual()) + offset;
    const bool reverse = read.isReverse();
    const bool second = read.isPaired() && read.isSecondOfPair();

    // Event flags; W is the reference offset from firstRef.
    for (auto& fl : flags) {
        grow(fl, static_cast<size_t>(n));
        std::fill(fl.begin(), fl.begin() + n, 0);
    }
    int counts[3] = {0, 0, 0};
    {
        int B = 0;
        int64_t W = 0;
        const int64_t refBase = c.firstRef - refStart;  // reference buffer offset of firstRef
        for (int e = 0; e < count; ++e) {
            const int m = len[e];
            switch (cls[e]) {
                case kEntryAligned:
                    for (int i = 0; i < m; ++i) {
                        const int64_t at = refBase + W + i;
                        // Positions outside the reference buffer are not compared and so never
                        // count as mismatches.
                        if (at < 0 || at >= refLen) continue;
                        // Comparing indexes instead of letters ignores case and lets two irregular
                        // bases match each other. An irregular read base may be flagged here, but
                        // it is masked before counting.
                        if (baseIndex[static_cast<uint8_t>(ref[at])] != baseIndex[static_cast<uint8_t>(bases[B + i])]) {
                            flags[0][B + i] = 1;
                            ++counts[0];
                        }
                    }
                    B += m;
                    W += m;
                    break;
                case kEntryInsertion:
                    // An insertion is charged to the base sequenced just before it. For 3 aligned,
                    // 2 inserted, 4 aligned that is offset 2 on a forward read and offset 5 on a
                    // reverse one; without such a base nothing is flagged.
                    if (!reverse) {
                        if (B > 0) flags[1][B - 1] = 1, ++counts[1];
                        B += m;
                    } else {
                        B += m;
                        if (B < n) flags[1][B] = 1, ++counts[1];
                    }
                    break;
                case kEntryDeletion: {
                    // Same rule as for insertions: with 3 aligned bases before the deletion, a
                    // forward read is flagged at 2 and a reverse read at 3.
                    const int at = reverse ? B : B - 1;
                    if (e > 0 && at >= 0 && at < n) flags[2][at] = 1, ++counts[2];
                    W += m;
                    break;
                }
                case kEntrySkip:
                    W += m;
                    break;
                default:
                    B += m;
                    break;
            }
        }
    }
    for (auto& er : errors) grow(er, static_cast<size_t>(n));
    // A read without events bypasses the alignment model, and accumulate gets null errors, so it
    // adds observations only.
    const bool anyEvent = counts[0] + counts[1] + counts[2] > 0;
    if (anyEvent) {
        const int32_t* fl[3] = {flags[0].data(), flags[1].data(), flags[2].data()};
        double* er[3] = {errors[0].data(), errors[1].data(), errors[2].data()};
        if (read.isUnmapped() || read.isQcFail() || read.isDuplicate()) return false;

        if (c.pastContigEnd) return false;
        if (n == 1) {
            std::fprintf(stderr, "Warning: query length is 1. Skip this read\n");
            return false;
        }
        if (c.hasSkip) {
            // Reads spliced over N keep their 0/1 flags: the model has no skip state.
            for (int e = 0; e < 3; ++e)
                for (int i = 0; i < n; ++i) er[e][i] = fl[e][i];
        } else {
            // The window is moved into buffer coordinates. A start before the buffer would read
            // outside ref, so such a read is passed over, while an end past the buffer is just
            // shortened.
            const int64_t wBeg = c.baqStart - refStart;
            const int64_t wEnd = std::min<int64_t>(c.baqEnd - refStart, refLen);
            if (wBeg < 0 || wEnd <= wBeg) return false;
            grow(state, static_cast<size_t>(n));
            grow(baq, static_cast<size_t>(n));
            grow(offsets, static_cast<size_t>(n));
            BaqParams p;
            p.gapOpen = stats_.baqGapOpen;
            p.gapExtension = stats_.baqGapExtension;
            p.bandWidth = stats_.baqBandWidth;
            p.emission = stats_.baqEmission.data();
            // The order is fixed: state and baq from the model feed capBaseQualities, and its
            // offsets, together with the flags, feed spreadErrors, which fills the error arrays.
            baqHmm(baqScratch, p, ref + wBeg, static_cast<int>(wEnd - wBeg), bases, n, quals, state.data(), baq.data());
            capBaseQualities(n, quals, state.data(), baq.data(), cls, len, count,
                             static_cast<int>(c.firstRef - c.baqStart), offsets.data());
            spreadErrors(n, offsets.data(), fl, er);
        }
    }

    // Past this point the read is counted. The earlier exits all lie above, so a read that is
    // passed over adds nothing to the records.
    QualCalSlot& slot = stats_.slot(binding.readGroup);
    grow(cycM, static_cast<size_t>(n));
    grow(cycID, static_cast<size_t>(n));
    grow(ctxM, static_cast<size_t>(n));
    grow(ctxID, static_cast<size_t>(n));
    cycleCovariate(bases, n, binding.platform, second, reverse, stats_.minCycle, stats_.maxCycle, stats_.noCycle(),
                   stats_.args.maximum_cycle_value, stats_.cycleTable.data(), cycM.data(), cycID.data());
    const auto [first, kept] = lowQualityTails(quals, n, stats_.args.lowQualityTailThreshold);
    const int kM = stats_.args.mismatches_context_size, kID = stats_.args.indels_context_size;
    // contextCovariates does its single pass only when the smaller size comes first, so sizes and
    // outputs are swapped together.
    if (kM <= kID) {
        contextCovariates(bases, n, kM, kID, first, kept, reverse, ctxM.data(), ctxID.data());
    } else {
        contextCovariates(bases, n, kID, kM, first, kept, reverse, ctxID.data(), ctxM.data());
    }
    for (int i = 0; i < n; ++i) {
        // The base quality decides for all three events: a base below the minimum also drops out
        // of the insertion and deletion counts.
        if (quals[i] < stats_.minQualityToUse || baseIndex[static_cast<uint8_t>(bases[i])] == 4) mask[i] = 1;
    }
    const uint8_t* eventQuals[3] = {quals, insQ, delQ};
    // Insertions and deletions share one set of context and cycle codes. An event with no flag in
    // this read gets null, so its errors count as zero.
    for (int e = 0; e < 3; ++e) {
        accumulate(e, eventQuals[e], n, mask.data(), slot, e == 0 ? ctxM.data() : ctxID.data(),
                   e == 0 ? cycM.data() : cycID.data(), anyEvent && counts[e] > 0 ? errors[e].data() : nullptr);
    }
    return true;
}

void QualCalCollector::accumulate(int e, const uint8_t* q, int n, const uint8_t* skip, QualCalSlot& slot,
                                  const int32_t* ctx, const int32_t* cyc, const double* err) {
    const int k = stats_.contextSize(e);
    // There are 4^k real contexts plus one slot for bases without a full context. For k = 2 that
    // is 17 slots per quality, the last one being code 16.
    const uint32_t ctxStride = (1u << (2 * k)) + 1;
    const uint32_t S = static_cast<uint32_t>(stats_.cycleSlots());
    QualCalCount* table = slot.head(e);
    // Record 0 is the total of the event and the per-quality records follow it. The context block
    // comes after the head records and the cycle block after the context block.
    QualCalCount* quality = table + 1;
    const uint32_t context = static_cast<uint32_t>(stats_.eventOffset(e)) + QualCalSlot::kHeadRecords;
    const uint32_t cycle = context + static_cast<uint32_t>(stats_.contextRecords(e));
    double sum = 0;
    for (int i = 0; i < n; ++i) {
        if (skip[i]) continue;
        // The total is raised before the quality test, so a base with an untabulated quality still
        // counts here, and its error still enters sum.
        ++table[0].observations;
        const int v = q[i];
        const double x = err ? err[i] : 0.0;
        sum += x;
        // Insertion and deletion bytes are Phred+33: below 33 they are not qualities at all.
        if (v > kQualCalMaxQuality || (e != 0 && v < 33)) continue;
        // Errors are stored in fixed point: 0.5 becomes 8388608. Without err this is 0 and only
        // the observations change.
        const uint64_t add = err ? static_cast<uint64_t>(std::nearbyint(x * kQualCalErrorUnit)) : 0;
        QualCalCount& a = quality[v];
        ++a.observations, a.errors += add;
        // One hash record at a time: adding the second may move the first.
        QualCalCount& b = slot.cell(context + static_cast<uint32_t>(v) * ctxStride + static_cast<uint32_t>(ctx[i]));
        ++b.observations, b.errors += add;
        QualCalCount& c = slot.cell(cycle + static_cast<uint32_t>(v) * S + static_cast<uint32_t>(cyc[i]));
        ++c.observations, c.errors += add;
    }
    // The total is rounded once from the sum, so it can differ slightly from the sum of the
    // per-base rounded values.
    if (err) table[0].errors += static_cast<uint64_t>(std::nearbyint(sum * kQualCalErrorUnit));
}

}  // namespace korva::readproc
