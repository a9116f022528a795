// TNhaplotyper engine frame: the step and window frame, the depth window, read filters, region popping and the debug listings of reads.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "algo/onco/tnhaplotyper.h"
#include "base/timer.h"
#include "readdata/fasta.h"
#include "readdata/interval.h"
#include "readdata/read.h"
#include "readdata/readcache.h"
#include "readdata/cigarwalk.h"

namespace korva::onco {

using vcall::VariantCallAlgo;
using vcall::kActivityCellLength;

// ---- CoverageWindow ----

void CoverageWindow::reset(Locus start, int length) {
    length_ = length;
    // Half a window is kept ahead of start so that the window centred on start is already whole:
    // length 100 and start 1000 give a base of 950.
    const Locus half = Locus(std::max(length, 0) / 2);
    base_ = start < half ? 0 : start - half;
    values_.clear();
}

// Takes one depth per position of [begin, end) and overwrites what overlaps. Gaps become zero, and
// the window then stops at end even if it reached further before. A span that ends at or before
// base_ empties it.
void CoverageWindow::add(Locus begin, Locus end, const int* values) {
    if (end <= base_) {
        values_.clear();
        return;
    }
    values_.resize(size_t(end - base_), 0);
    for (Locus p = std::max(begin, base_); p < end; ++p) values_[p - base_] = values[p - begin];
}

// Slides a window of W positions over the centres begin to end, end included, and returns the
// lowest mean, rounded up: W 10 with a lowest sum of 41 gives 5. Centres whose window would leave
// the stored values are skipped; if none is left, the result is 0.
unsigned CoverageWindow::minMeanDepth(Locus begin, Locus end) const {
    const int64_t W = length_;
    if (W <= 0 || int64_t(values_.size()) <= W) return 0;
    const int64_t h = W / 2;
    const int64_t base = base_;
    const int64_t first = std::max<int64_t>(begin, base + h);
    const int64_t last = std::min<int64_t>(end, base + int64_t(values_.size()) - W + h);
    if (first > last) return 0;
    int64_t sum = 0;
    for (int64_t k = first - h; k < first - h + W; ++k) sum += values_[size_t(k - base)];
    int64_t best = sum;
    for (int64_t i = first; i < last; ++i) {
        sum += values_[size_t(i - h + W - base)];
        sum -= values_[size_t(i - h - base)];
        best = std::min(best, sum);
    }
    return unsigned((best + W - 1) / W);
}

// Keeps half a window before position, so windows centred there stay whole. With length 100, base_
// 700 and position 1000, up to 250 values go and base_ becomes 950. base_ does not move back.
void CoverageWindow::advance(Locus position) {
    const Locus h = Locus(std::max(length_, 0) / 2);
    if (position < h || position - h <= base_) return;
    const Locus to = position - h;
    const size_t drop = std::min<size_t>(values_.size(), size_t(to - base_));
    values_.erase(values_.begin(), values_.begin() + ptrdiff_t(drop));
    base_ = to;
}

// ---- Debug listings ----

namespace {

char sampleMark(const Read& r, int normalIndex) {
    return r.rg && r.rg->sampleIndex == normalIndex ? 'N' : 'T';
}

}  // namespace

void dumpRead(FILE* out, int index, const Read& r, int normalIndex) {
    fprintf(out, "R%d\t%c\t%s\t%u\t%d\t", index, sampleMark(r, normalIndex), r.name, r.start + 1, int(r.mapq));
    const char* seq = r.getSeq();
    const uint8_t* qual = r.getQual();
    if (seq) fwrite(seq, 1, size_t(r.length), out);
    fputc('\t', out);
    // Adding 33 makes a quality printable: 30 becomes '?'. A read without bases or qualities
    // leaves its column empty, and the tabs keep later columns in place.
    for (int i = 0; qual && i < r.length; ++i) fputc(qual[i] + 33, out);
    fputc('\t', out);
    printCigar(out, r.ncigar, r.cigar);
    fputc('\n', out);
}

// readBegin and readEnd are offsets into the whole read and must lie inside it. quals is indexed
// the same way, so it has to be the read's full array, not one cut to the clip.
void dumpReadClip(FILE* out, int index, const Read& r, unsigned refBegin, int readBegin, int readEnd,
                  const char* quals, int normalIndex) {
    fprintf(out, "R%d\t%c\t%s\t%u\t%d\t%d\t", index, sampleMark(r, normalIndex), r.name, refBegin + 1, int(r.mapq),
            int(r.filterWord()));
    const char* seq = r.getSeq();
    if (seq && readEnd > readBegin) fwrite(seq + readBegin, 1, size_t(readEnd - readBegin), out);
    if (quals) {
        fputc('\t', out);
        for (int i = readBegin; i < readEnd; ++i) fputc(quals[i] + 33, out);
    }
    fputc('\n', out);
}

void dumpReads(FILE* out, const std::list<Read*>& reads, int normalIndex) {
    int i = 0;
    for (const Read* r : reads) dumpRead(out, i++, *r, normalIndex);
}

void dumpReadClips(FILE* out, const std::vector<ReadClip>& clips, int normalIndex, bool withQuals) {
    int i = 0;
    for (const ReadClip& c : clips) {
        const char* q = withQuals ? reinterpret_cast<const char*>(c.read->getQual()) : nullptr;
        dumpReadClip(out, i++, *c.read, c.refBegin, c.begin, c.end, q, normalIndex);
    }
}

// ---- Engine ----

TNhaplotyper::Engine::Engine(DriverContext* context, TNhaplotyper* algo)
    : VariantCallAlgo::Engine(context, algo),
      TNhaplotyper::Param(algo->param_),
      tnAlgo(algo),
      profile_(50, 17.0, 1e-5),
      pairhmm_(algo->pairhmm_.get()),
      tumorIndex_(algo->tumorIndex_),
      normalIndex_(algo->normalIndex_),
      hasNormalName_(!algo->normalName_.empty()),
      tumorName_(algo->tumorName_.c_str()) {
    for (const auto& c : algo->cosmic_) cosmic_.push_back(std::make_unique<VCFCache>(*c));
    for (const auto& c : algo->pon_) pon_.push_back(std::make_unique<VCFCache>(*c));
}

TNhaplotyper::Engine::~Engine() = default;

void TNhaplotyper::Engine::beginShard() {
    VariantCallAlgo::Engine::beginShard();
    const Step& step = context_->step;
    const Locus pieceStart = step.piece ? step.piece->start : step.start;
    profile_.reset(pieceStart);
    profile_.setCellLength(kActivityCellLength);
    // The step writes the regions that start in it, cut from the chain of one whole pass over the
    // piece: found from the last whole cell before the step, whose activity is tracked from the
    // reach before it, or from the piece's start.
    const Locus reach = Locus(profile_.reach());
    uint32_t cell = 0;
    // When chainCell finds a cell, scanning begins a reach before it and popRegions restarts the
    // profile there once enough activity is in. Otherwise regions can be popped without that wait.
    synced_ = !profile_.chainCell(step.start, pieceStart, &cell);
    syncCell_ = cell;
    start = !synced_ ? cell - reach : (pieceStart > reach ? pieceStart - reach : 0);
    const uint64_t contigLength = context_->contig ? context_->contig->length : uint64_t(step.end);
    // Up to 700 positions past the step are examined, but none past the contig: step end 10000 on
    // a contig of 10300 gives 10300. The sum is taken in 64 bits so that it cannot wrap.
    end = Locus(std::min<uint64_t>(contigLength, uint64_t(step.end) + 700));
    coverage_.reset(start, resample_read_len);
    if (step.contig) {
        for (auto& c : cosmic_) c->setContig(step.contig);
        for (auto& c : pon_) c->setContig(step.contig);
    }
}

// Scans 100 positions behind the window, with the first and last windows filling up to start and
// end. For step 1000-3000 in two windows, start 600 and end 3700, the spans are 600-900, 900-1900,
// 1900-2900 and 2900-3700, without gap or overlap.
void TNhaplotyper::Engine::process(Locus begin, Locus wend) {
    const Step& step = context_->step;
    const Locus b = begin < 100 ? 0 : begin - 100;
    const Locus e = wend < 100 ? 0 : wend - 100;
    if (begin == step.start && start < b) findActiveLoci(start, b);
    findActiveLoci(b, e);
    if (wend == step.end && e < end) findActiveLoci(e, end);
    popRegions();
}

std::unique_ptr<Algo::Result> TNhaplotyper::Engine::takeResult() {
    const Step& step = context_->step;
    // The profile is closed first and popped once more, so that the last regions are processed
    // before the base class hands over the result.
    profile_.finalize(step.piece ? step.piece->end : step.end);
    popRegions();
    return VariantCallAlgo::Engine::takeResult();
}

// Reads of the normal sample need only a span of 30 bases; others must also pass the mapping
// quality and mate tests. likelihoods holds one row per read, so with 3 alleles read 2 fails by a
// NAN at index 6. The pass bit is or-ed in, which keeps the other status bits.
void TNhaplotyper::Engine::filterReads(const std::vector<Allele>& alleles, const std::vector<ReadClip>& reads,
                                       std::vector<int>& clipstatus, std::vector<double>& likelihoods) {
    const size_t width = alleles.size();
    for (size_t i = 0; i < reads.size(); ++i) {
        const ReadClip& c = reads[i];
        const Read* r = c.read;
        const int span = c.end - c.begin;
        bool pass;
        if (r->rg && r->rg->sampleIndex == normalIndex_)
            pass = span > 29;
        else
            pass = span > 29 && r->mapq >= min_mapq_filter && !(r->extFlags & kExtMateOtherContig);
        if (pass)
            clipstatus[i] |= CLIP_PASS_BASE_FILTER;
        else if (width > 0)
            likelihoods[i * width] = NAN;
    }
}

// The limit falls with the span and stops at -8: 40 bases give x = 1 and -4, 75 bases give x = 2
// and -8. One allele at or above it clears the read. NAN compares false, so it does not clear the
// read, and an empty row returns true.
bool TNhaplotyper::Engine::isPoorlyModeled(const ReadClip& clip, const double* row, int count) {
    const int span = clip.end - clip.begin;
    const int x = int(std::ceil(span * 0.02));
    const double threshold = x < 2 ? -4.0 * x : -8.0;
    for (int i = 0; i < count; ++i)
        if (row[i] >= threshold) return false;
    return true;
}

// Walks back from the step's piece over pieces of the same contig that end after from. With pieces
// 100-200, 300-400 and 500-600, the last being the step's, from 350 yields the last two, in order.
// The walk stops at the first miss, so pieces must be sorted.
void TNhaplotyper::Engine::stepPieces(Locus from, std::vector<Interval>& out) const {
    out.clear();
    const Step& step = context_->step;
    if (!step.piece || !step.contig) return;
    const std::vector<Interval>* pieces = context_->pieces;
    if (pieces && step.pieceIndex >= 0 && size_t(step.pieceIndex) < pieces->size()) {
        int k = step.pieceIndex;
        while (k > 0) {
            const Interval& p = (*pieces)[size_t(k - 1)];
            if (!p.contig || strcmp(p.contig, step.contig) != 0 || p.end <= from) break;
            --k;
        }
        for (; k < step.pieceIndex; ++k) out.push_back((*pieces)[size_t(k)]);
    }
    out.push_back(*step.piece);
}

void TNhaplotyper::Engine::cutRegion(Locus s, Locus e, const std::vector<Interval>& pieces,
                                     std::vector<Interval>& out) {
    out.clear();
    for (const Interval& p : pieces) {
        const Locus lo = std::max(s, p.start), hi = std::min(e, p.end);
        // Cuts the overlap into parts of at most 300: 1000-1700 becomes 1000-1300, 1300-1600 and
        // 1600-1700. Limiting the step to hi - a makes a land on hi exactly.
        for (Locus a = lo; a < hi; a += std::min<Locus>(300, hi - a)) {
            Interval piece;
            piece.contig = p.contig;
            piece.start = a;
            piece.end = std::min<Locus>(a + 300, hi);
            out.push_back(piece);
        }
    }
}

void TNhaplotyper::Engine::popRegions() {
    static TimerStats* regionTimer = getTimer("region");
    ScopedTimer timer(regionTimer);
    const Step& step = context_->step;
    if (!synced_) {
        // The restart waits until the profile is ready through the whole sync cell; until then no
        // region is popped.
        if (profile_.ready() < syncCell_ + kActivityCellLength) {
            start = syncCell_ < 100 ? 0 : syncCell_ - 100;
            return;
        }
        profile_.restartAtCell(syncCell_);
        synced_ = true;
    }
    uint32_t s = 0, e = 0;
    while (profile_.popRegion(&s, &e, 50, 300)) {
        if (!step.piece || !step.contig || s >= step.piece->end) continue;
        stepPieces(s, pieceScratch_);
        cutRegion(s, e, pieceScratch_, regionScratch_);
        // Each region once: in the step it starts in, with all its calls.
        for (const Interval& piece : regionScratch_)
            if (piece.start >= step.start && piece.start < step.end) processRegion(piece);
    }
    start = e < 100 ? 0 : e - 100;
}

}  // namespace korva::onco
