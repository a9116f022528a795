// TNsnv window stages: pairing of mates, stage-one base counts and the coverage decision, the quick stage-two LOD and candidate selection, and the pileups at the remaining candidates.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "algo/onco/tnsnv.h"
#include "algo/onco/tnsnv_window.h"
#include "base/timer.h"
#include "readdata/bamrecord.h"
#include "readdata/read.h"

namespace korva::onco {

using tnsnv::P_BASE, tnsnv::P_FILTER, tnsnv::P_FWD, tnsnv::P_MAPQ, tnsnv::P_NEAR_DEL, tnsnv::P_NEAR_INS, tnsnv::P_QUAL,
    tnsnv::P_REV, tnsnv::P_TUMOR;

namespace {

// Serves both as the first capacity of each pileup and as the largest capacity kept between
// windows; compute() frees what grew beyond it.
constexpr size_t kPileupReserve = 1000;

// Calls fn(refPos, readOffset) for every aligned base of r inside [lo, hi).
template <class F>
void forEachAligned(const Read& r, Locus lo, Locus hi, F fn) {
    // A CIGAR entry holds the operation in its low 4 bits and the length above them. For 3S5M2D4M
    // starting at 100, offsets 3 to 7 fall on 100 to 104, the deletion moves ref to 107, and
    // offsets 8 to 11 fall on 107 to 110. Hard clips and padding move neither counter.
    int64_t ref = r.start, off = 0;
    for (int i = 0; i < r.ncigar && ref < int64_t(hi); ++i) {
        const uint32_t op = r.cigar[i] & 0xf;
        const int64_t len = r.cigar[i] >> 4;
        if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
            // Only the part inside [lo, hi) is visited, and off + (p - ref) still gives the right
            // offset when the block starts before lo.
            const int64_t b = std::max<int64_t>(ref, lo), e = std::min<int64_t>(ref + len, hi);
            for (int64_t p = b; p < e; ++p) fn(Locus(p), int(off + (p - ref)));
            ref += len;
            off += len;
        } else if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
            off += len;
        } else if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
            ref += len;
        }
    }
}

// Calls fn(refPos) for every deleted reference base of r inside [lo, hi).
template <class F>
void forEachDeleted(const Read& r, Locus lo, Locus hi, F fn) {
    int64_t ref = r.start;
    for (int i = 0; i < r.ncigar && ref < int64_t(hi); ++i) {
        const uint32_t op = r.cigar[i] & 0xf;
        const int64_t len = r.cigar[i] >> 4;
        // A reference skip only moves ref here, so skipped stretches are not reported as deleted.
        if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF || op == BAM_CREF_SKIP) {
            ref += len;
        } else if (op == BAM_CDEL) {
            const int64_t b = std::max<int64_t>(ref, lo), e = std::min<int64_t>(ref + len, hi);
            for (int64_t p = b; p < e; ++p) fn(Locus(p));
            ref += len;
        }
    }
}

bool hasIndel(const Read& r) {
    for (int i = 0; i < r.ncigar; ++i) {
        const uint32_t op = r.cigar[i] & 0xf;
        if (op == BAM_CINS || op == BAM_CDEL) return true;
    }
    return false;
}

// Base index (A 0, C 1, G 2, T 3, else 4) of each 4-bit BAM base code.
constexpr std::array<uint8_t, 16> makeCodeIndex() {
    std::array<uint8_t, 16> t{};
    for (int c = 0; c < 16; ++c) t[size_t(c)] = onco::baseIndex[uint8_t(kBamBaseLetters[c])];
    return t;
}
constexpr std::array<uint8_t, 16> kCodeIndex = makeCodeIndex();

// The bases of a read, taken from the record's packed codes: most reads are only counted, and
// decoding them whole would cost more than the counting. The read's lazily decoded letters are
// never looked at, since another thread may be decoding them.
class ReadBases {
public:
    // The exact type is tested, so a class derived from BAMRead goes through getSeq() like other
    // reads. Null letters_ tells index() and letter() to use the packed codes. The object only
    // points into the read's data and must not outlive it.
    explicit ReadBases(const Read& r) {
        if (typeid(r) == typeid(BAMRead)) packed_ = bamRecordSeq(&static_cast<const BAMRead&>(r).record());
        else letters_ = r.getSeq();
    }
    // Base index at read offset i.
    uint8_t index(int64_t i) const { return letters_ ? onco::baseIndex[uint8_t(letters_[i])] : kCodeIndex[code(i)]; }
    // The letter at read offset i, as the decoded sequence has it.
    char letter(int64_t i) const { return letters_ ? letters_[i] : kBamBaseLetters[code(i)]; }

private:
    // Two bases share a byte, the even offset in the high half: offset 0 shifts by 4, offset 1 by
    // 0.
    int code(int64_t i) const { return (packed_[i >> 1] >> ((~i & 1) << 2)) & 0xf; }
    const char* letters_ = nullptr;
    const uint8_t* packed_ = nullptr;
};

// The mate whose base counts at one position of an overlapping pair: 0 first, 1 second, -1 none.
// b1, b2 are base indexes (4: no A/C/G/T letter), d1, d2 tell a deletion in that mate there.
int chooseMateBase(uint8_t b1, uint8_t q1, bool d1, uint8_t b2, uint8_t q2, bool d2, int refIdx, bool preferNonRef) {
    const bool has1 = b1 < 4, has2 = b2 < 4;
    if (has1 && has2) {
        // Mates that agree count once, with the better quality; a tie goes to the first.
        if (b1 == b2) return q1 >= q2 ? 0 : 1;
        // Mates that disagree cancel out unless preferNonRef is set. Then the non-reference base
        // wins whatever its quality: with reference A, an A of quality 30 and a C of quality 20
        // give the C. If neither is the reference, the second mate is taken.
        if (!preferNonRef) return -1;
        return b2 == refIdx ? 0 : 1;
    }
    if (has1) return d2 ? -1 : 0;
    if (has2) return (!d1 || (preferNonRef && b2 != refIdx)) ? 1 : -1;
    return -1;
}

}  // namespace

// Prepares the table for up to n names. The capacity is a power of two of at least 2n, so 100
// names get 256 slots: the table stays at most half full and probing always meets a free slot. It
// never shrinks.
void tnsnv::ReadNameIndex::reset(size_t n) {
    size_t cap = 16;
    while (cap < 2 * n) cap *= 2;
    if (slots_.size() < cap) {
        slots_.assign(cap, Slot{});
        stamp_ = 0;
    }
    // A new stamp makes all slots of earlier windows count as free without touching them.
    if (++stamp_ == 0) {  // the stamps wrapped: forget every slot
        for (Slot& slot : slots_) slot.stamp = 0;
        stamp_ = 1;
    }
}

// Finds the name's value, or adds the name with -1. Only the pointer to the name is kept, so the
// reads must outlive the use of the table. The returned reference holds until the next reset,
// since this method never moves the slots.
int32_t& tnsnv::ReadNameIndex::at(const char* name) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (const char* c = name; *c; ++c) h = (h ^ uint8_t(*c)) * 1099511628211ull;
    // The mask replaces a modulo and works only because the capacity is a power of two.
    const size_t mask = slots_.size() - 1;
    size_t at = size_t(h) & mask;
    // Linear probing: stops at a slot that is free under the current stamp or that holds this
    // name. The hash is compared first to spare most string compares. Names are never removed
    // within a window, so a free slot proves the name absent.
    while (slots_[at].stamp == stamp_ && (slots_[at].hash != h || strcmp(slots_[at].name, name) != 0))
        at = (at + 1) & mask;
    Slot& slot = slots_[at];
    if (slot.stamp != stamp_) slot = Slot{name, h, -1, stamp_};
    return slot.value;
}


TNsnv::Engine::Window::Window(const TNsnv* algo, const std::string& contig)
    : a_(algo), contig_(contig) {
    // Byte copies of the quality tests, which countBase and tallyRead add straight to their counts
    // instead of branching on each quality.
    for (int q = 0; q < 256; ++q) {
        passMinBaseQual_[q] = uint8_t(algo->models_->tables.passMinBaseQual[size_t(q)]);
        passQ20_[q] = uint8_t(algo->models_->tables.passQ20[size_t(q)]);
    }
}

// Readies the object for the half-open window [s, e); entry i of pos_ and mask_ belongs to
// position s + i. The containers are refilled rather than replaced, so their memory serves window
// after window.
void TNsnv::Engine::Window::reset(Locus s, Locus e) {
    ws_ = s;
    we_ = e;
    windowLevel_ = 0;
    const size_t n = e - s;
    pos_.assign(n, PositionRecord{});
    // Zero means the position is still in play. coverageDecision sets 2 and selectCandidates 4
    // when no alternative is left, and later steps pass over any position that is not 0.
    mask_.assign(n, 0);
    for (size_t i = 0; i < n; ++i) pos_[i].position = uint32_t(s + i);
    // The dbsnpId values are offsets into this text, so it is cleared together with the records
    // that hold them.
    idText_.clear();
    callStats_.clear();
    vcf_.clear();
    vcfRecords_.clear();
    for (std::string& t : track_) t.clear();
    // A trackFirst_ of -1 means no track line yet; writeWiggle and writeWindow both test for it.
    trackFirst_ = trackLast_ = -1;
}

// One line per read: number, name, FLAG, contig, 1-based start, MAPQ, CIGAR, mate contig and
// 1-based start, template length, bases and qualities (+33).
void TNsnv::Engine::Window::dumpReads(const char* title, const std::vector<Read*>& reads) const {
    fprintf(stderr, "%s in %s:%d-%d %d\n", title, contig_.c_str(), int(ws_), int(we_), int(reads.size()));
    int i = 0;
    std::string quals;
    for (const Read* r : reads) {
        const char* seq = r->getSeq();
        const uint8_t* q = r->getQual();
        quals.assign(size_t(std::max(r->length, 0)), '!');
        // Capped at 93 so that the character stays printable: 93 + 33 is 126, the last printable
        // ASCII code. A read without qualities keeps the '!' of quality 0.
        for (int j = 0; j < r->length && q; ++j) quals[size_t(j)] = char(std::min(q[j], uint8_t(93)) + 33);
        fprintf(stderr, "%d\t%s\t%d\t%s\t%d\t%d\t%s\t%s\t%d\t%d\t%.*s\t%s\n", i++, r->name, int(r->flag),
                contig_.c_str(), int(r->start) + 1, int(r->mapq), r->cigarString().c_str(), contig_.c_str(),
                int(r->mateStart) + 1, int(r->tlen), seq ? std::max(r->length, 0) : 0, seq ? seq : "", quals.c_str());
    }
}

// Splits the window's reads into singles_ and mate pairs_ (mates adjacent, the one met first
// first): a paired read waits for a later read of its name, and a read starting at or past the
// waiting one's end takes its place instead of pairing with it. Both lists keep the read order.
void TNsnv::Engine::Window::pairMates() {
    const size_t n = reads_.size();
    singles_.clear();
    pairs_.clear();
    paired_.assign(n, 0);
    // The table keeps the last unpaired read index for each name, sized for the case that all
    // names differ.
    names_.reset(n);
    for (size_t i = 0; i < n; ++i) {
        const Read& r = *reads_[i];
        if (!r.isPaired()) continue;
        int32_t& waiting = names_.at(r.name);
        // Ends are exclusive. If the waiting read ends at 150, one starting at 150 does not
        // overlap it and waits in its place, leaving the earlier read single; one starting at 140
        // forms a pair.
        if (waiting < 0 || r.start >= reads_[size_t(waiting)]->end) {
            waiting = int32_t(i);
            continue;
        }
        pairs_.push_back(reads_[size_t(waiting)]);
        pairs_.push_back(reads_[i]);
        paired_[size_t(waiting)] = paired_[i] = 1;
        // The name is free again, so a third read of the same name starts waiting anew.
        waiting = -1;
    }
    // A second pass is needed because a waiting read is known to be single only once all reads
    // were seen; it also keeps the read order.
    for (size_t i = 0; i < n; ++i)
        if (!paired_[i]) singles_.push_back(reads_[i]);
}

// A read without a read group is not tumour, and callers then count it as normal.
bool TNsnv::Engine::Window::isTumor(const Read& r) const { return r.rg && r.rg->sampleIndex == a_->tumorId_; }

// Gives the part of the read that may be counted. It can come out empty, with e at or below b, so
// callers must test the range after clamping it to the window.
void TNsnv::Engine::Window::usableSpan(const Read& r, Locus& b, Locus& e) const {
    b = r.start;
    e = r.end;
    const int32_t t = r.tlen;
    // Only mapped pairs on opposite strands with a known template length are trimmed. The limit of
    // 100 is on the signed value, so a negative length of any size passes.
    if (t <= 100 && t != 0 && r.pairedBothMapped() && r.matesOnOppositeStrands()) {
        if (r.isReverse()) {
            // A reverse read loses what lies before its mate's start: a read over [990, 1060) with
            // its mate at 1000 keeps [1000, 1060).
            if (int64_t(r.mateStart) + 1 < int64_t(r.end)) b = std::max<Locus>(b, Locus(r.mateStart));
        } else if (int64_t(r.mateStart) + t >= int64_t(r.start)) {
            // A forward read is cut one base past its start plus the template length: start 1000,
            // end 1100, mate at 1000 and length 60 give an end of 1061.
            e = Locus(std::min<int64_t>(e, int64_t(r.start) + std::abs(int64_t(t)) + 1));
        }
    }
}

// Never reads outside ref_: a negative position gives '-', and one outside the loaded stretch
// gives 'N'.
char TNsnv::Engine::Window::refAt(int64_t pos) const {
    if (pos < 0) return '-';
    if (pos < int64_t(refStart_) || pos - int64_t(refStart_) >= int64_t(ref_.size())) return 'N';
    return ref_[size_t(pos - refStart_)];
}

// Expects a base index of 0 to 3 and a position inside the window. Tumour bases are counted per
// letter, as the allele fraction needs them; for the normal only the depth is kept.
void TNsnv::Engine::Window::countBase(bool tumor, uint32_t pos, uint8_t base, uint8_t qual) {
    Tally& t = tally_[pos - ws_];
    if (tumor) {
        t.tumor[base] += passMinBaseQual_[qual];
        t.tumorQ20 += passQ20_[qual];
    } else {
        t.normal += passMinBaseQual_[qual];
        t.normalQ20 += passQ20_[qual];
    }
}

// Counts the bases of one read at mapping quality above 0 and marks every position it touches
// (aligned or deleted). One walk over the CIGAR; Tally holds what PositionRecord gets later.
template <bool Tumor>
void TNsnv::Engine::Window::tallyRead(const Read& r, Locus lo, Locus hi) {
    // Reads at mapping quality 0 add no counts but still mark their positions as touched, so these
    // still get track lines.
    const bool count = r.mapq != 0;
    const ReadBases bases(r);
    const uint8_t* qual = count ? r.getQual() : nullptr;
    Tally* tally = tally_.data();
    const Locus ws = ws_;
    int64_t ref = r.start, off = 0;
    for (int i = 0; i < r.ncigar && ref < int64_t(hi); ++i) {
        const uint32_t op = r.cigar[i] & 0xf;
        const int64_t len = r.cigar[i] >> 4;
        if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
            const int64_t b = std::max<int64_t>(ref, lo), e = std::min<int64_t>(ref + len, hi);
            if (count) {
                // The read offset must skip what was clipped on the left: a block at ref 100 with
                // off 5 and lo 103 starts at offset 8.
                int64_t o = off + (b - ref);
                const uint8_t* q = qual + o;
                for (int64_t p = b; p < e; ++p, ++o, ++q) {
                    Tally& t = tally[p - ws];
                    // Set before the base is tested, so a position covered only by N is touched
                    // too.
                    t.touched = 1;
                    const uint8_t base = bases.index(o);
                    if (base > 3) continue;
                    if (Tumor) {
                        t.tumor[base] += passMinBaseQual_[*q];
                        t.tumorQ20 += passQ20_[*q];
                    } else {
                        t.normal += passMinBaseQual_[*q];
                        t.normalQ20 += passQ20_[*q];
                    }
                }
            } else {
                for (int64_t p = b; p < e; ++p) tally[p - ws].touched = 1;
            }
            ref += len;
            off += len;
        } else if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
            off += len;
        } else if (op == BAM_CDEL) {
            const int64_t b = std::max<int64_t>(ref, lo), e = std::min<int64_t>(ref + len, hi);
            for (int64_t p = b; p < e; ++p) tally[p - ws].touched = 1;
            ref += len;
        } else if (op == BAM_CREF_SKIP) {
            // Skipped reference is neither counted nor touched, unlike a deletion.
            ref += len;
        }
    }
}

void TNsnv::Engine::Window::stageOneRead(const Read& r) {
    Locus b, e;
    usableSpan(r, b, e);
    // Clamping to the window is required, because tally_ is indexed by position minus ws_ without
    // a further check.
    const Locus lo = std::max(b, ws_), hi = std::min(e, we_);
    if (lo >= hi) return;
    if (isTumor(r)) tallyRead<true>(r, lo, hi);
    else tallyRead<false>(r, lo, hi);
}

// Stage two sums, per position and alternative, the LOD terms of the tumour bases in read
// order; each live alternative gets the cached terms of its fraction.
void TNsnv::Engine::Window::prepareStageTwo() {
    const size_t n = we_ - ws_;
    // Resized but not cleared: entries of masked positions may hold values of an earlier window,
    // so live_ may be read only where mask_ is 0.
    live_.resize(n);
    memo_->lodTerms.beginBatch();
    for (size_t i = 0; i < n; ++i) {
        if (mask_[i] != 0) continue;
        const PositionRecord& rec = pos_[i];
        LiveSite& s = live_[i];
        s.ref = onco::baseIndex[uint8_t(rec.refLetter)];
        s.count = 0;
        for (int k = 0; k < 4; ++k) {
            if (rec.status[k] != 0) continue;
            s.alt[s.count] = k;
            // Keeps a pointer to the cached terms, which must stay in place until all reads of
            // stage two were added.
            s.terms[s.count] = &memo_->lodTerms.forFraction(rec.fraction[k]);
            s.lod[s.count] = 0;
            ++s.count;
        }
    }
}

// A reference base adds a term to every live alternative, any other base only to its own. With
// reference A and C and T live, an A changes both sums, a C only that of C and a G none. Callers
// must have checked the quality, the base index and the mask.
void TNsnv::Engine::Window::addInitLod(uint32_t p, uint8_t base, uint8_t qual) {
    LiveSite& s = live_[p - ws_];
    const int kind = base == s.ref ? 0 : 1;
    for (int j = 0; j < s.count; ++j)
        if (kind == 0 || s.alt[j] == base) s.lod[j] += memo_->lodTerms.term(*s.terms[j], kind, qual);
}

void TNsnv::Engine::Window::finishStageTwo() {
    const size_t n = we_ - ws_;
    for (size_t i = 0; i < n; ++i) {
        if (mask_[i] != 0) continue;
        // live_ packs the alternatives without gaps, while initLod is indexed by base, so alt[j]
        // maps each sum back.
        for (int j = 0; j < live_[i].count; ++j) pos_[i].initLod[live_[i].alt[j]] = live_[i].lod[j];
    }
}

// Stage one (lodPass false) or stage two (true) of one overlapping mate pair: at most one base
// per position counts.
void TNsnv::Engine::Window::stageOnePair(const Read& m1, const Read& m2, bool lodPass) {
    const bool tumor = isTumor(m1);
    // A normal pair that disagrees counts the non-reference base; a tumour pair does so only with
    // detectPon, and otherwise counts nothing there.
    const bool preferNonRef = tumor ? a_->p_.detectPon : true;
    // Covers the reach of both mates, so positions seen by just one of them are counted as well.
    const Locus lo = std::max(ws_, std::min(m1.start, m2.start)), hi = std::min(we_, std::max(m1.end, m2.end));
    if (lo >= hi) return;
    const size_t n = hi - lo;
    mate1_.assign(n, MateBase{});
    mate2_.assign(n, MateBase{});
    // Lays one mate's bases and deletions out by position. What usableSpan trims off keeps the
    // default entry. The touched marks are set only in stage one, because coverageDecision has
    // already read tally_ by the second pass.
    auto record = [&](const Read& r, std::vector<MateBase>& m) {
        Locus b, e;
        usableSpan(r, b, e);
        const Locus rl = std::max(b, lo), rh = std::min(e, hi);
        if (rl >= rh) return;
        forEachDeleted(r, rl, rh, [&](Locus p) {
            m[p - lo].del = true;
            if (!lodPass) tally_[p - ws_].touched = 1;
        });
        const ReadBases bases(r);
        const uint8_t* qual = r.getQual();
        forEachAligned(r, rl, rh, [&](Locus p, int off) {
            m[p - lo].base = bases.index(off);
            m[p - lo].qual = qual[off];
            if (!lodPass) tally_[p - ws_].touched = 1;
        });
    };
    record(m1, mate1_);
    record(m2, mate2_);
    for (Locus p = lo; p < hi; ++p) {
        // live_ holds nothing valid at masked positions, so the LOD pass must not reach them.
        if (lodPass && mask_[p - ws_] != 0) continue;
        const MateBase& x = mate1_[p - lo];
        const MateBase& y = mate2_[p - lo];
        const int refIdx = onco::baseIndex[uint8_t(refAt(p))];
        const int which = chooseMateBase(x.base, x.qual, x.del, y.base, y.qual, y.del, refIdx, preferNonRef);
        if (which < 0) continue;
        const Read& from = which == 0 ? m1 : m2;
        const MateBase& c = which == 0 ? x : y;
        // If the chosen mate has mapping quality 0 the position is dropped; the other mate is not
        // tried instead.
        if (from.mapq == 0) continue;
        // Stage one needs no quality test here, since countBase adds the pass flags; the LOD sum
        // has to test minBaseQual itself.
        if (!lodPass) countBase(tumor, p, c.base, c.qual);
        else if (c.qual >= a_->p_.minBaseQual) addInitLod(p, c.base, c.qual);
    }
}

// Must run after all singles and pairs were tallied. It copies the counts into the records,
// decides coverage, writes the track lines and rules out alternatives with too low a fraction.
// Positions masked beforehand get none of this.
void TNsnv::Engine::Window::coverageDecision() {
    const Params& p = a_->p_;
    const size_t n = we_ - ws_;
    for (size_t i = 0; i < n; ++i) {
        if (mask_[i] != 0) continue;
        PositionRecord& rec = pos_[i];
        const Tally& t = tally_[i];
        for (int k = 0; k < 4; ++k) rec.tumorCount[k] = t.tumor[k];
        rec.tumorQ20 = t.tumorQ20;
        rec.normalDepth = t.normal;
        rec.normalQ20 = t.normalQ20;
        if (t.touched) rec.flags |= F_TOUCHED;
        rec.tumorDepth = rec.tumorCount[0] + rec.tumorCount[1] + rec.tumorCount[2] + rec.tumorCount[3];
        const bool germline = (rec.flags & F_DBSNP) && !(rec.flags & F_COSMIC);
        // Known germline sites need more normal reads: a normal depth of 10 covers an ordinary
        // site but not one that is in dbSNP and not in COSMIC.
        const bool normalCovered = rec.normalDepth >= (germline ? 19 : 8);
        if (rec.tumorDepth >= 14 && (!a_->hasNormal() || normalCovered)) rec.flags |= F_COVERED;
        if (rec.debugLevel) {
            auto tf = [](bool b) { return b ? 't' : 'f'; };
            fprintf(stderr,
                    "tumor_final_depth=%d normal_final_depth=%d isTumorCovered=%c isNormalCovered=%c isGermline=%c "
                    "noNormal=%c covered=%c\n",
                    int(rec.tumorDepth), int(rec.normalDepth), tf(rec.tumorDepth >= 14), tf(normalCovered),
                    tf(germline), tf(!a_->hasNormal()), tf(rec.flags & F_COVERED));
        }
        // Positions go to writeWiggle in rising order, on which its test for gaps depends.
        // Uncovered positions are written too, as long as a read touched them.
        if (rec.flags & F_TOUCHED) writeWiggle(rec);
        rec.refLetter = refAt(rec.position);
        const int r = onco::baseIndex[uint8_t(rec.refLetter)];
        bool alive = false;
        for (int k = 0; k < 4; ++k) {
            if (k == r) {
                // In status, 0 is a live alternative, 1 the reference itself, 2 too low a fraction
                // and 4 too low a first LOD.
                rec.status[k] = 1;
                continue;
            }
            // The fraction is taken over this alternative and the reference alone, not the full
            // depth: 3 C and 27 A give 0.1 even if there are T reads as well.
            const int64_t sum = rec.tumorCount[k] + rec.tumorCount[r];
            rec.fraction[k] = sum == 0 ? 0.0 : double(rec.tumorCount[k]) / double(sum);
            if (!(rec.fraction[k] >= p.minTumorAlleleFrac || p.outAllLocus)) rec.status[k] = 2;
            if (rec.status[k] == 0) alive = true;
        }
        if (!alive) mask_[i] = 2;
    }
    // Running counts of live positions: prefix1_[b] - prefix1_[a] is the number in [a, b), so
    // equal values mean a read can be skipped. Masks 0, 2, 0 give 0, 1, 1, 2.
    prefix1_.assign(n + 1, 0);
    for (size_t i = 0; i < n; ++i) prefix1_[i + 1] = prefix1_[i] + (mask_[i] == 0);
}

// Adds the tumour bases of one single read to the LOD sums. Normal reads and reads at mapping
// quality 0 play no part in stage two.
void TNsnv::Engine::Window::stageTwoRead(const Read& r) {
    if (!isTumor(r) || r.mapq == 0) return;
    Locus b, e;
    usableSpan(r, b, e);
    const Locus lo = std::max(b, ws_), hi = std::min(e, we_);
    if (lo >= hi || prefix1_[lo - ws_] == prefix1_[hi - ws_]) return;
    const ReadBases bases(r);
    const uint8_t* qual = r.getQual();
    const int minQual = a_->p_.minBaseQual;
    const int* mask = mask_.data();
    const int64_t ws = int64_t(ws_);
    int64_t ref = r.start, off = 0;
    for (int i = 0; i < r.ncigar && ref < int64_t(hi); ++i) {
        const uint32_t op = r.cigar[i] & 0xf;
        const int64_t len = r.cigar[i] >> 4;
        if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
            const int64_t bb = std::max<int64_t>(ref, lo), ee = std::min<int64_t>(ref + len, hi);
            // Blocks without a live position are skipped whole.
            if (bb < ee && prefix1_[size_t(bb - ws)] != prefix1_[size_t(ee - ws)]) {
                for (int64_t p = bb, o = off + (bb - ref); p < ee; ++p, ++o) {
                    // The mask is checked before the base is decoded, as often only a few
                    // positions of a block are live.
                    if (mask[p - ws] != 0) continue;
                    const uint8_t base = bases.index(o);
                    if (base < 4 && qual[o] >= minQual) addInitLod(uint32_t(p), base, qual[o]);
                }
            }
            ref += len;
            off += len;
        } else if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
            off += len;
        } else if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
            ref += len;
        }
    }
}

void TNsnv::Engine::Window::selectCandidates() {
    const Params& p = a_->p_;
    const size_t n = we_ - ws_;
    cand2_.clear();
    for (size_t i = 0; i < n; ++i) {
        if (mask_[i] != 0) continue;
        PositionRecord& rec = pos_[i];
        bool alive = false;
        for (int k = 0; k < 4; ++k) {
            if (rec.status[k] != 0) continue;
            // With outAllLocus set, no alternative is dropped for its LOD.
            if (!(rec.initLod[k] >= p.minInitTumorLod || p.outAllLocus)) rec.status[k] = 4;
            else alive = true;
        }
        if (!alive) mask_[i] = 4;
        else cand2_.push_back(uint32_t(ws_ + i));
    }
    // Counted anew because the mask has changed; buildPileups uses it to skip reads that reach no
    // candidate.
    prefix2_.assign(n + 1, 0);
    for (size_t i = 0; i < n; ++i) prefix2_[i + 1] = prefix2_[i] + (mask_[i] == 0);
}

bool TNsnv::Engine::Window::passesTumorFilter(const Read& r) const {
    if (r.length == 0) return false;
    // BWA marks reads placed by rescue from their mate with XT:A:M; they fail the filter.
    if (auto* bam = dynamic_cast<const BAMRead*>(&r)) {
        const uint8_t* xt = bamAuxFind(&bam->record(), "XT");
        if (xt && xt[0] == 'A' && xt[1] == 'M') return false;
    }
    int64_t soft = 0, total = 0;
    for (int i = 0; i < r.ncigar; ++i) {
        const int64_t len = r.cigar[i] >> 4;
        // The total takes in every CIGAR operation, not just read bases. 30S70M gives a clipped
        // share of 0.3, and a share equal to the limit already fails.
        total += len;
        if ((r.cigar[i] & 0xf) == BAM_CSOFT_CLIP) soft += len;
    }
    if (total > 0 && float(double(soft) / double(total)) >= a_->p_.maxReadClipFrac) return false;
    const Locus bufEnd = Locus(refStart_ + ref_.size());
    const ReadBases bases(r);
    const uint8_t* qual = r.getQual();
    int64_t sum = 0;
    // Mismatches are summed over the whole loaded reference, not just the window. Letters are
    // compared, so an N in the read against a reference base adds its quality too.
    forEachAligned(r, refStart_, bufEnd, [&](Locus p, int off) {
        if (bases.letter(off) != ref_[p - refStart_]) sum += qual[off];
    });
    return sum <= a_->p_.maxMismatchQualSum;
}

void TNsnv::Engine::Window::buildPileups(const Read& r) {
    Locus b, e;
    usableSpan(r, b, e);
    const Locus lo = std::max(b, ws_), hi = std::min(e, we_);
    // Tested before the filter, which walks the whole read and would be wasted on reads away from
    // all candidates.
    if (lo >= hi || prefix2_[lo - ws_] == prefix2_[hi - ws_]) return;
    const bool tumor = isTumor(r);
    // A tumour read failing the filter still enters the pileups, only without P_FILTER, so later
    // steps can tell the two apart. Normal reads always carry the flag.
    const bool pass = tumor ? passesTumorFilter(r) : true;
    const bool marked = tumor && hasIndel(r);
    if (marked) {
        marks_.assign(size_t(std::max(r.length, 0)), 0);
        int64_t off = 0;
        for (int i = 0; i < r.ncigar; ++i) {
            const uint32_t op = r.cigar[i] & 0xf;
            if (op == BAM_CDEL || op == BAM_CINS) {
                const uint8_t m = op == BAM_CDEL ? 1 : 2;
                for (int64_t j = std::max<int64_t>(off - 5, 0); j <= off + 5 && j < r.length; ++j)
                    if (!marks_[size_t(j)]) marks_[size_t(j)] = m;
            }
            off += r.cigar[i] >> 4;
        }
    }
    // These flags belong to the read as a whole and are worked out once; the base, quality and gap
    // flags are added per position.
    const uint32_t common = (tumor ? P_TUMOR : 0) | (r.isReverse() ? P_REV : P_FWD) | (r.mapq > 0 ? P_MAPQ : 0) |
                            (pass ? P_FILTER : 0);
    const ReadBases bases(r);
    const uint8_t* qual = r.getQual();
    const tnsnv::QualTables& t = a_->models_->tables;
    forEachAligned(r, lo, hi, [&](Locus p, int off) {
        const int ci = candIndex_[p - ws_];
        if (ci < 0) return;
        const uint8_t base = bases.index(off);
        // Letters other than A, C, G and T leave no element at all.
        if (base > 3) return;
        uint32_t f = common | P_BASE;
        if (qual[off] >= a_->p_.minBaseQual) f |= P_QUAL;
        if (marked) {
            if (marks_[size_t(off)] == 1) f |= P_NEAR_DEL;
            else if (marks_[size_t(off)] == 2) f |= P_NEAR_INS;
        }
        (tumor ? tumorPile_ : normalPile_)[size_t(ci)].push_back(
            PileupElement{f, t.errorProb[qual[off]], &r, base, qual[off]});
    });
    // A deletion is entered without P_BASE and P_QUAL. Its base 0 would otherwise read as an A, so
    // users of the pileup must test P_BASE first. The error 1e-6 fits quality 60.
    forEachDeleted(r, lo, hi, [&](Locus p) {
        const int ci = candIndex_[p - ws_];
        if (ci < 0) return;
        (tumor ? tumorPile_ : normalPile_)[size_t(ci)].push_back(PileupElement{common, 1e-6, &r, 0, 60});
    });
}

// Runs the stages in their fixed order, each working on what the one before left live. reset()
// must have set the window before, and reads_ must be filled.
void TNsnv::Engine::Window::compute() {
    static TimerStats* stage1Timer = getTimer("stage1");
    static TimerStats* stage2Timer = getTimer("stage2");
    static TimerStats* stage3Timer = getTimer("stage3");
    // Each thread keeps its own memos, so they need no lock and last from window to window. They
    // are held by pointer, so memo_ stays valid when the vector grows.
    thread_local std::vector<std::pair<uint64_t, std::unique_ptr<Memo>>> memos;
    memo_ = nullptr;
    for (auto& [key, memo] : memos)
        if (key == a_->memoKey_) memo_ = memo.get();
    if (!memo_) {
        memos.emplace_back(a_->memoKey_, std::make_unique<Memo>(a_->models_->tables));
        memo_ = memos.back().second.get();
    }
    const size_t n = we_ - ws_;
    pairMates();
    if (windowLevel_ & 4) {
        dumpReads("single reads", singles_);
        dumpReads("overlaps reads", pairs_);
    }
    {
        ScopedTimer t(stage1Timer);
        tally_.assign(n, Tally{});
        for (Read* r : singles_) stageOneRead(*r);
        for (size_t i = 0; i + 1 < pairs_.size(); i += 2) stageOnePair(*pairs_[i], *pairs_[i + 1], false);
        coverageDecision();
    }
    // The track text was already written by coverageDecision, so leaving here loses no output.
    if (prefix1_[n] == 0) return;
    {
        ScopedTimer t(stage2Timer);
        prepareStageTwo();
        for (Read* r : singles_) stageTwoRead(*r);
        // The LOD is summed for the tumour only. Singles are tested inside stageTwoRead, pairs
        // here.
        for (size_t i = 0; i + 1 < pairs_.size(); i += 2)
            if (isTumor(*pairs_[i])) stageOnePair(*pairs_[i], *pairs_[i + 1], true);
        finishStageTwo();
        selectCandidates();
    }
    if (cand2_.empty()) return;
    ScopedTimer t(stage3Timer);
    candIndex_.assign(n, -1);
    // The pileup lists only grow. Those past the number of candidates stay empty, since candIndex_
    // never points to them.
    if (tumorPile_.size() < cand2_.size()) {
        tumorPile_.resize(cand2_.size());
        normalPile_.resize(cand2_.size());
    }
    for (size_t c = 0; c < cand2_.size(); ++c) {
        candIndex_[cand2_[c] - ws_] = int(c);
        tumorPile_[c].reserve(kPileupReserve);
        normalPile_[c].reserve(kPileupReserve);
    }
    // Goes over all reads rather than the singles and pairs, so both mates of an overlapping pair
    // enter the pileups.
    for (Read* r : reads_) buildPileups(*r);
    evaluateLocus();
    for (size_t c = 0; c < tumorPile_.size(); ++c) {
        for (auto* pile : {&tumorPile_[c], &normalPile_[c]}) {
            // Swapping with an empty vector gives back the memory of an unusually deep position,
            // which clear() alone would keep. All pileups must be empty before the next window
            // adds to them.
            if (pile->capacity() > kPileupReserve) std::vector<PileupElement>().swap(*pile);
            pile->clear();
        }
    }
}

}  // namespace korva::onco
