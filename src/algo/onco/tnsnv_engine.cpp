// TNsnv per-window work: base counts and coverage tracks, quick LOD candidate selection, pileups, locus evaluation and the call_stats and VCF lines.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <typeinfo>

#include "algo/onco/tnsnv.h"
#include "base/outputfiles.h"
#include "base/runstatus.h"
#include "base/thread_coop.h"
#include "base/timer.h"
#include "readdata/bamrecord.h"
#include "readdata/fasta.h"
#include "readdata/read.h"
#include "readdata/readcache.h"
#include "readdata/readclip.h"

namespace korva::onco {

using tnsnv::genotypeIndex;

namespace {

constexpr uint32_t P_TUMOR = 0x1, P_FWD = 0x2, P_REV = 0x4, P_KEPT = 0x8, P_QUAL = 0x10, P_MAPQ = 0x20,
                   P_FILTER = 0x40, P_BASE = 0x80, P_NEAR_DEL = 0x100, P_NEAR_INS = 0x200;
constexpr uint32_t M_QUAL_FILTERED = 0x98, M_FINAL = 0xb8, M_T2 = 0xf8, M_T2_FWD = 0xf2, M_T2_REV = 0xf4;
constexpr int kRefPad = 350;
constexpr size_t kPileupReserve = 1000;
constexpr size_t kStrandPowersKept = 1 << 16;  // remembered strand powers before starting afresh
constexpr size_t kTrackFlush = size_t(1) << 16;  // bytes of track text held before a write

const char* const kReasonNames[] = {"fstar_tumor_lod",
                                    "nearby_gap_events",
                                    "possible_contamination",
                                    "germline_risk",
                                    "normal_lod",
                                    "alt_allele_in_normal",
                                    "clustered_read_position",
                                    "strand_artifact",
                                    "poor_mapping_region_mapq0",
                                    "poor_mapping_region_alternate_allele_mapq",
                                    "seen_in_panel_of_normals",
                                    "triallelic_site"};

inline bool has(uint32_t flags, uint32_t mask) { return (flags & mask) == mask; }

// Calls fn(refPos, readOffset) for every aligned base of r inside [lo, hi).
template <class F>
void forEachAligned(const Read& r, Locus lo, Locus hi, F fn) {
    int64_t ref = r.start, off = 0;
    for (int i = 0; i < r.ncigar && ref < int64_t(hi); ++i) {
        const uint32_t op = r.cigar[i] & 0xf;
        const int64_t len = r.cigar[i] >> 4;
        if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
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
    explicit ReadBases(const Read& r) {
        if (typeid(r) == typeid(BAMRead)) packed_ = bamRecordSeq(&static_cast<const BAMRead&>(r).record());
        else letters_ = r.getSeq();
    }
    // Base index at read offset i.
    uint8_t index(int64_t i) const { return letters_ ? onco::baseIndex[uint8_t(letters_[i])] : kCodeIndex[code(i)]; }
    // The letter at read offset i, as the decoded sequence has it.
    char letter(int64_t i) const { return letters_ ? letters_[i] : kBamBaseLetters[code(i)]; }

private:
    int code(int64_t i) const { return (packed_[i >> 1] >> ((~i & 1) << 2)) & 0xf; }
    const char* letters_ = nullptr;
    const uint8_t* packed_ = nullptr;
};

// The mate whose base counts at one position of an overlapping pair: 0 first, 1 second, -1 none.
// b1, b2 are base indexes (4: no A/C/G/T letter), d1, d2 tell a deletion in that mate there.
int chooseMateBase(uint8_t b1, uint8_t q1, bool d1, uint8_t b2, uint8_t q2, bool d2, int refIdx, bool preferNonRef) {
    const bool has1 = b1 < 4, has2 = b2 < 4;
    if (has1 && has2) {
        if (b1 == b2) return q1 >= q2 ? 0 : 1;
        if (!preferNonRef) return -1;
        return b2 == refIdx ? 0 : 1;
    }
    if (has1) return d2 ? -1 : 0;
    if (has2) return (!d1 || (preferNonRef && b2 != refIdx)) ? 1 : -1;
    return -1;
}

int panelAlleleCount(const VCFCache::Record* rec) {
    if (!rec) return 0;
    const char* info = rec->info();
    const char* p = info;
    while (p && *p) {
        if (strncmp(p, "AC=", 3) == 0) {
            int sum = 0;
            p += 3;
            while (*p && *p != ';') {
                sum += int(strtol(p, nullptr, 10));
                while (*p && *p != ',' && *p != ';') ++p;
                if (*p == ',') ++p;
            }
            return sum;
        }
        p = strchr(p, ';');
        if (p) ++p;
    }
    return 0;
}

}  // namespace

std::pair<double, double> medianAndMad(std::vector<int>& values) {
    if (values.empty()) return {-1.0, -1.0};
    std::sort(values.begin(), values.end());
    auto median = [](const std::vector<double>& v) {
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
    };
    std::vector<double> d(values.begin(), values.end());
    const double m = median(d);
    for (double& x : d) x = std::fabs(x - m);
    std::sort(d.begin(), d.end());
    return {m, median(d)};
}

void tnsnv::ReadNameIndex::reset(size_t n) {
    size_t cap = 16;
    while (cap < 2 * n) cap *= 2;
    if (slots_.size() < cap) {
        slots_.assign(cap, Slot{});
        stamp_ = 0;
    }
    if (++stamp_ == 0) {  // the stamps wrapped: forget every slot
        for (Slot& slot : slots_) slot.stamp = 0;
        stamp_ = 1;
    }
}

int32_t& tnsnv::ReadNameIndex::at(const char* name) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (const char* c = name; *c; ++c) h = (h ^ uint8_t(*c)) * 1099511628211ull;
    const size_t mask = slots_.size() - 1;
    size_t at = size_t(h) & mask;
    while (slots_[at].stamp == stamp_ && (slots_[at].hash != h || strcmp(slots_[at].name, name) != 0))
        at = (at + 1) & mask;
    Slot& slot = slots_[at];
    if (slot.stamp != stamp_) slot = Slot{name, h, -1, stamp_};
    return slot.value;
}

// Windows a walker may have on the pool before it writes the oldest: enough for idle threads to share a step's
// windows, few enough that the reads they hold stay a short stretch of the walker's cache.
constexpr size_t kPendingWindows = 16;

// One window's reads, per-position state and output text. The walker fills it (reads, reference, known
// sites), any thread computes it, and the walker writes its text in genome order. Reads are only read here:
// a read overlapping two windows may be in two computations at once.
class TNsnv::Engine::Window {
public:
    Window(const TNsnv* algo, const std::string& contig);
    // Sizes the per-position state for [s, e) and forgets the last window's reads and text.
    void reset(Locus s, Locus e);
    // The three stages and the evaluation of the remaining candidates.
    void compute();
    char refAt(int64_t pos) const;

    const TNsnv* a_;
    const std::string& contig_;
    bool want_[kOutputs] = {};  // outputs the run writes
    Locus ws_ = 0, we_ = 0;
    int windowLevel_ = 0;  // dbgloc level of the window
    Locus refStart_ = 0;
    std::string ref_;
    std::vector<PositionRecord> pos_;
    std::vector<int> mask_;
    std::vector<Read*> reads_;
    std::string idText_;  // dbSNP IDs of the window's sites, each NUL-terminated
    // The window's text: call_stats lines, VCF records (each with its position and end in vcf_) and track
    // lines; the track text of the first position written leaves its block header to the walker.
    std::string callStats_, vcf_;
    std::vector<std::pair<uint32_t, size_t>> vcfRecords_;
    std::string track_[kOutputs];
    int64_t trackFirst_ = -1, trackLast_ = -1;  // first and last position written to the tracks, -1 none

private:
    struct MateBase {
        uint8_t base = 4;  // 4: no A/C/G/T letter here
        uint8_t qual = 0;
        bool del = false;
    };
    bool isTumor(const Read& r) const;
    void usableSpan(const Read& r, Locus& b, Locus& e) const;
    void stageOneRead(const Read& r);
    void stageOnePair(const Read& m1, const Read& m2, bool lodPass);
    void countBase(bool tumor, uint32_t pos, uint8_t base, uint8_t qual);
    template <bool Tumor>
    void tallyRead(const Read& r, Locus lo, Locus hi);
    void addInitLod(uint32_t pos, uint8_t base, uint8_t qual);
    void prepareStageTwo();
    void finishStageTwo();
    void coverageDecision();
    void writeWiggle(const PositionRecord& rec);
    void stageTwoRead(const Read& r);
    void selectCandidates();
    bool passesTumorFilter(const Read& r) const;
    void buildPileups(const Read& r);
    void evaluateLocus();
    double strandPower(int n, double x);
    void formatCallStats(const LocusRecord& L, int k);
    void writeCallStats(const LocusRecord& L, int k);
    void dumpReads(const char* title, const std::vector<Read*>& reads) const;
    void pairMates();
    void writeVcfRecord(const LocusRecord& L, int k);

    std::vector<int> prefix1_, prefix2_;
    std::vector<uint32_t> cand2_;
    std::vector<int> candIndex_;  // window offset -> index into the pileups, -1 elsewhere
    std::vector<std::vector<PileupElement>> tumorPile_, normalPile_;
    std::vector<Read*> singles_, pairs_;  // the window's reads without a mate in it, and mate pairs
    std::vector<uint8_t> paired_;
    tnsnv::ReadNameIndex names_;
    std::vector<MateBase> mate1_, mate2_;
    // Stage one's counts per window position; compact, so that a window's stay close at hand.
    struct Tally {
        int32_t tumor[4];
        int32_t tumorQ20, normal, normalQ20;
        int32_t touched;
    };
    std::vector<Tally> tally_;
    uint8_t passMinBaseQual_[256], passQ20_[256];
    // Stage two's LOD sums per window position, with the cached terms of each live alternative.
    struct LiveSite {
        int ref, count;     // reference base index, number of live alternatives
        int alt[3];         // the live alternatives
        const tnsnv::LodTermCache::Terms* terms[3];
        double lod[3];
    };
    std::vector<LiveSite> live_;
    std::vector<uint8_t> marks_;
    std::string line_;
    struct Memo;
    Memo* memo_ = nullptr;  // the computing thread's
};

// Values that recur from window to window: LOD terms per alternative fraction and strand powers. Kept per
// thread (a window is computed wholly on one) and per TNsnv instance (each has its own quality tables), so
// that every window a thread computes finds them, whichever walker's it is.
struct TNsnv::Engine::Window::Memo {
    explicit Memo(const tnsnv::QualTables& tables) : lodTerms(tables) {}
    tnsnv::LodTermCache lodTerms;
    std::map<std::pair<int, double>, double> strandPowers;
};

TNsnv::Engine::Window::Window(const TNsnv* algo, const std::string& contig)
    : a_(algo), contig_(contig) {
    for (int q = 0; q < 256; ++q) {
        passMinBaseQual_[q] = uint8_t(algo->models_->tables.passMinBaseQual[size_t(q)]);
        passQ20_[q] = uint8_t(algo->models_->tables.passQ20[size_t(q)]);
    }
}

void TNsnv::Engine::Window::reset(Locus s, Locus e) {
    ws_ = s;
    we_ = e;
    windowLevel_ = 0;
    const size_t n = e - s;
    pos_.assign(n, PositionRecord{});
    mask_.assign(n, 0);
    for (size_t i = 0; i < n; ++i) pos_[i].position = uint32_t(s + i);
    idText_.clear();
    callStats_.clear();
    vcf_.clear();
    vcfRecords_.clear();
    for (std::string& t : track_) t.clear();
    trackFirst_ = trackLast_ = -1;
}

std::unique_ptr<Algo::Engine> TNsnv::createEngine(DriverContext* walkerContext, int) {
    models_->awaitPowerTables();  // the walkers fill them together
    return std::make_unique<Engine>(walkerContext, this);
}

TNsnv::Engine::Engine(DriverContext* context, TNsnv* algo) : Algo::Engine(context, algo), a_(algo) {
    if (algo->dbsnp_) dbsnp_ = std::make_unique<VCFCache>(*algo->dbsnp_);
    for (auto& c : algo->cosmic_) cosmic_.push_back(std::make_unique<VCFCache>(*c));
    for (auto& c : algo->pon_) pon_.push_back(std::make_unique<VCFCache>(*c));
}

TNsnv::Engine::~Engine() {
    // A run failing while windows are computed ends here with them; their reads must outlive them.
    for (Pending& p : pending_)
        if (p.done.valid()) p.done.wait();
    for (FILE*& f : files_)
        if (f) {
            fclose(f);
            f = nullptr;
        }
}

void TNsnv::Engine::beginShard() {
    Algo::Engine::beginShard();
    if (context_->contig && context_->contig->length < end) end = context_->contig->length;
    contig_ = context_->step.contig ? context_->step.contig : "";
    if (dbsnp_) dbsnp_->setContig(contig_.c_str());
    for (auto& c : cosmic_) c->setContig(contig_.c_str());
    for (auto& c : pon_) c->setContig(contig_.c_str());
    for (int k = 0; k < kOutputs; ++k) {
        if (files_[k]) {
            fclose(files_[k]);
            files_[k] = nullptr;
        }
        paths_[k].clear();
        if (a_->paths_[k].empty()) continue;
        paths_[k] = shardTempName(a_->paths_[k]);
        if (k == VCF) {
            if (!a_->writer_) continue;
            writer_ = a_->writer_->clone();
            writer_->open(paths_[k].c_str());
            writer_->beginContig(contig_.c_str());
            continue;
        }
        files_[k] = createStepFile(paths_[k]);
        if (!files_[k]) {
            perror(paths_[k].c_str());
            throw InputError(a_->name() + ": failed to open temp file");
        }
    }
    for (std::string& b : trackBuf_) b.clear();
    firstTrackPos_ = nextTrackPos_ = -1;
    noTrackValue_ = true;
    // Traced windows keep their lines together.
    pipeline_ = context_->pool && tnsnvDebugRegions().empty();
}

std::unique_ptr<Algo::Result> TNsnv::Engine::takeResult() {
    finishWindows(0);
    auto r = std::make_unique<TNsnv::Result>();
    for (int k = 0; k < kOutputs; ++k) r->paths[k] = paths_[k];
    r->contig = contig_;
    r->firstTrackPos = firstTrackPos_;
    r->nextTrackPos = nextTrackPos_;
    r->noTrackValue = noTrackValue_;
    for (int k = STD_COV; k < kOutputs; ++k)
        if (files_[k]) flushTrack(k);
    if (writer_) {
        writer_->endContig(*r);
        writer_->close();
        writer_.reset();
    }
    for (int k = 0; k < kOutputs; ++k) {
        if (!files_[k]) continue;
        bool failed = ferror(files_[k]) != 0;
        if (fclose(files_[k]) != 0) failed = true;
        files_[k] = nullptr;
        if (failed) {
            perror(paths_[k].c_str());
            throw InputError(a_->name() + ": failed to close tmp file");
        }
    }
    return r;
}

void TNsnv::Engine::writeFile(int k, const char* text, size_t n) {
    if (files_[k] && fwrite(text, 1, n, files_[k]) != n)
        throw InputError(a_->name() + ": failed to write " + paths_[k] + ": " + strerror(errno));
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
    names_.reset(n);
    for (size_t i = 0; i < n; ++i) {
        const Read& r = *reads_[i];
        if (!r.isPaired()) continue;
        int32_t& waiting = names_.at(r.name);
        if (waiting < 0 || r.start >= reads_[size_t(waiting)]->end) {
            waiting = int32_t(i);
            continue;
        }
        pairs_.push_back(reads_[size_t(waiting)]);
        pairs_.push_back(reads_[i]);
        paired_[size_t(waiting)] = paired_[i] = 1;
        waiting = -1;
    }
    for (size_t i = 0; i < n; ++i)
        if (!paired_[i]) singles_.push_back(reads_[i]);
}

bool TNsnv::Engine::Window::isTumor(const Read& r) const { return r.rg && r.rg->sampleIndex == a_->tumorId_; }

void TNsnv::Engine::Window::usableSpan(const Read& r, Locus& b, Locus& e) const {
    b = r.start;
    e = r.end;
    const int32_t t = r.tlen;
    if (t <= 100 && t != 0 && r.pairedBothMapped() && r.matesOnOppositeStrands()) {
        if (r.isReverse()) {
            if (int64_t(r.mateStart) + 1 < int64_t(r.end)) b = std::max<Locus>(b, Locus(r.mateStart));
        } else if (int64_t(r.mateStart) + t >= int64_t(r.start)) {
            e = Locus(std::min<int64_t>(e, int64_t(r.start) + std::abs(int64_t(t)) + 1));
        }
    }
}

char TNsnv::Engine::Window::refAt(int64_t pos) const {
    if (pos < 0) return '-';
    if (pos < int64_t(refStart_) || pos - int64_t(refStart_) >= int64_t(ref_.size())) return 'N';
    return ref_[size_t(pos - refStart_)];
}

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
                int64_t o = off + (b - ref);
                const uint8_t* q = qual + o;
                for (int64_t p = b; p < e; ++p, ++o, ++q) {
                    Tally& t = tally[p - ws];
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
            ref += len;
        }
    }
}

void TNsnv::Engine::Window::stageOneRead(const Read& r) {
    Locus b, e;
    usableSpan(r, b, e);
    const Locus lo = std::max(b, ws_), hi = std::min(e, we_);
    if (lo >= hi) return;
    if (isTumor(r)) tallyRead<true>(r, lo, hi);
    else tallyRead<false>(r, lo, hi);
}

// Stage two sums, per position and alternative, the LOD terms of the tumour bases in read
// order; each live alternative gets the cached terms of its fraction.
void TNsnv::Engine::Window::prepareStageTwo() {
    const size_t n = we_ - ws_;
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
            s.terms[s.count] = &memo_->lodTerms.forFraction(rec.fraction[k]);
            s.lod[s.count] = 0;
            ++s.count;
        }
    }
}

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
        for (int j = 0; j < live_[i].count; ++j) pos_[i].initLod[live_[i].alt[j]] = live_[i].lod[j];
    }
}

// Stage one (lodPass false) or stage two (true) of one overlapping mate pair: at most one base
// per position counts.
void TNsnv::Engine::Window::stageOnePair(const Read& m1, const Read& m2, bool lodPass) {
    const bool tumor = isTumor(m1);
    const bool preferNonRef = tumor ? a_->p_.detectPon : true;
    const Locus lo = std::max(ws_, std::min(m1.start, m2.start)), hi = std::min(we_, std::max(m1.end, m2.end));
    if (lo >= hi) return;
    const size_t n = hi - lo;
    mate1_.assign(n, MateBase{});
    mate2_.assign(n, MateBase{});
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
        if (lodPass && mask_[p - ws_] != 0) continue;
        const MateBase& x = mate1_[p - lo];
        const MateBase& y = mate2_[p - lo];
        const int refIdx = onco::baseIndex[uint8_t(refAt(p))];
        const int which = chooseMateBase(x.base, x.qual, x.del, y.base, y.qual, y.del, refIdx, preferNonRef);
        if (which < 0) continue;
        const Read& from = which == 0 ? m1 : m2;
        const MateBase& c = which == 0 ? x : y;
        if (from.mapq == 0) continue;
        if (!lodPass) countBase(tumor, p, c.base, c.qual);
        else if (c.qual >= a_->p_.minBaseQual) addInitLod(p, c.base, c.qual);
    }
}

// The track lines of one position. A gap from the last position written starts a new block; the walker
// decides the header of the window's first position, which depends on the windows before it.
void TNsnv::Engine::Window::writeWiggle(const PositionRecord& rec) {
    const tnsnv::Models& m = *a_->models_;
    const bool germline = (rec.flags & F_DBSNP) && !(rec.flags & F_COSMIC);
    char head[256];
    int headLen = 0;
    if (trackFirst_ < 0) {
        trackFirst_ = rec.position;
    } else if (int64_t(rec.position) != trackLast_ + 1 || a_->p_.verboseWiggle) {
        headLen = snprintf(head, sizeof head, "fixedStep chrom=%s start=%u step=1\n", contig_.c_str(), rec.position + 1);
    }
    trackLast_ = rec.position;
    // Values go through to_chars, which writes exactly what printf's "%d" and "%.6f" write.
    char v[64];
    for (int k = STD_COV; k < kOutputs; ++k) {
        if (!want_[k]) continue;
        std::string& out = track_[k];
        if (headLen) out.append(head, size_t(headLen));
        char* end = v;
        switch (k) {
            case STD_COV: *end++ = (rec.flags & F_COVERED) ? '1' : '0'; break;
            case Q20_COV: *end++ = rec.tumorQ20 >= 20 && rec.normalQ20 >= 20 ? '1' : '0'; break;
            case POWER: {
                double power = m.tumorPower.power(int(rec.tumorDepth));
                if (a_->hasNormal())
                    power *= germline ? m.dbsnpNormalPower.power(int(rec.normalDepth)) : m.normalPower.power(int(rec.normalDepth));
                end = std::to_chars(v, v + sizeof v - 1, power, std::chars_format::fixed, 6).ptr;
                break;
            }
            case TUMOR_DEPTH: end = std::to_chars(v, v + sizeof v - 1, int(rec.tumorDepth)).ptr; break;
            case NORMAL_DEPTH: end = std::to_chars(v, v + sizeof v - 1, int(rec.normalDepth)).ptr; break;
        }
        *end++ = '\n';
        out.append(v, size_t(end - v));
    }
}

void TNsnv::Engine::flushTrack(int k) {
    writeFile(k, trackBuf_[k].data(), trackBuf_[k].size());
    trackBuf_[k].clear();
}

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
        if (rec.flags & F_TOUCHED) writeWiggle(rec);
        rec.refLetter = refAt(rec.position);
        const int r = onco::baseIndex[uint8_t(rec.refLetter)];
        bool alive = false;
        for (int k = 0; k < 4; ++k) {
            if (k == r) {
                rec.status[k] = 1;
                continue;
            }
            const int64_t sum = rec.tumorCount[k] + rec.tumorCount[r];
            rec.fraction[k] = sum == 0 ? 0.0 : double(rec.tumorCount[k]) / double(sum);
            if (!(rec.fraction[k] >= p.minTumorAlleleFrac || p.outAllLocus)) rec.status[k] = 2;
            if (rec.status[k] == 0) alive = true;
        }
        if (!alive) mask_[i] = 2;
    }
    prefix1_.assign(n + 1, 0);
    for (size_t i = 0; i < n; ++i) prefix1_[i + 1] = prefix1_[i] + (mask_[i] == 0);
}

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
            if (!(rec.initLod[k] >= p.minInitTumorLod || p.outAllLocus)) rec.status[k] = 4;
            else alive = true;
        }
        if (!alive) mask_[i] = 4;
        else cand2_.push_back(uint32_t(ws_ + i));
    }
    prefix2_.assign(n + 1, 0);
    for (size_t i = 0; i < n; ++i) prefix2_[i + 1] = prefix2_[i] + (mask_[i] == 0);
}

bool TNsnv::Engine::Window::passesTumorFilter(const Read& r) const {
    if (r.length == 0) return false;
    if (auto* bam = dynamic_cast<const BAMRead*>(&r)) {
        const uint8_t* xt = bamAuxFind(&bam->record(), "XT");
        if (xt && xt[0] == 'A' && xt[1] == 'M') return false;
    }
    int64_t soft = 0, total = 0;
    for (int i = 0; i < r.ncigar; ++i) {
        const int64_t len = r.cigar[i] >> 4;
        total += len;
        if ((r.cigar[i] & 0xf) == BAM_CSOFT_CLIP) soft += len;
    }
    if (total > 0 && float(double(soft) / double(total)) >= a_->p_.maxReadClipFrac) return false;
    const Locus bufEnd = Locus(refStart_ + ref_.size());
    const ReadBases bases(r);
    const uint8_t* qual = r.getQual();
    int64_t sum = 0;
    forEachAligned(r, refStart_, bufEnd, [&](Locus p, int off) {
        if (bases.letter(off) != ref_[p - refStart_]) sum += qual[off];
    });
    return sum <= a_->p_.maxMismatchQualSum;
}

void TNsnv::Engine::Window::buildPileups(const Read& r) {
    Locus b, e;
    usableSpan(r, b, e);
    const Locus lo = std::max(b, ws_), hi = std::min(e, we_);
    if (lo >= hi || prefix2_[lo - ws_] == prefix2_[hi - ws_]) return;
    const bool tumor = isTumor(r);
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
    const uint32_t common = (tumor ? P_TUMOR : 0) | (r.isReverse() ? P_REV : P_FWD) | (r.mapq > 0 ? P_MAPQ : 0) |
                            (pass ? P_FILTER : 0);
    const ReadBases bases(r);
    const uint8_t* qual = r.getQual();
    const tnsnv::QualTables& t = a_->models_->tables;
    forEachAligned(r, lo, hi, [&](Locus p, int off) {
        const int ci = candIndex_[p - ws_];
        if (ci < 0) return;
        const uint8_t base = bases.index(off);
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
    forEachDeleted(r, lo, hi, [&](Locus p) {
        const int ci = candIndex_[p - ws_];
        if (ci < 0) return;
        (tumor ? tumorPile_ : normalPile_)[size_t(ci)].push_back(PileupElement{common, 1e-6, &r, 0, 60});
    });
}

bool TNsnv::Engine::prepareWindow(Window& w, Locus s, Locus e, std::unique_lock<std::mutex>& debugLock) {
    static TimerStats* fetchTimer = getTimer("fetch");
    static TimerStats* refTimer = getTimer("fetch_ref");
    static TimerStats* dbTimer = getTimer("fetch_db");
    const Locus fetchEnd = e == context_->step.end ? std::max(end, e) : e;
    w.reads_.clear();
    {
        ScopedTimer t(fetchTimer);
        if (context_->reads) context_->reads->fetch(s, fetchEnd, kFilterUsualSkip, w.reads_);

    }
    if (w.reads_.empty() && !a_->p_.outAllLocus) return false;
    w.reset(s, e);
    for (int k = 0; k < kOutputs; ++k) w.want_[k] = k == VCF ? writer_ != nullptr : files_[k] != nullptr;
    {
        ScopedTimer t(refTimer);
        w.refStart_ = s < Locus(kRefPad) ? 0 : s - kRefPad;
        w.ref_.assign(size_t(e + kRefPad - w.refStart_), 'N');
        // Bases past the contig's end stay N; a contig the file cannot give is an error.
        if (context_->reference->fetch(contig_.c_str(), w.refStart_, e + kRefPad, w.ref_.data()) < 0)
            throw InputError(a_->name() + ": cannot read reference bases of " + contig_ + ":" + std::to_string(s + 1) +
                             "-" + std::to_string(e));
    }
    const size_t n = e - s;
    for (size_t i = 0; i < n; ++i)
        if (onco::baseIndex[uint8_t(w.refAt(int64_t(s + i)))] > 3) w.mask_[i] = 1;
    DebugRegions& debug = tnsnvDebugRegions();
    w.windowLevel_ = debug.empty() ? 0 : debug.isDebugLocation(contig_.c_str(), s, e);
    if (w.windowLevel_) {
        // The traces of one window stay together on standard error.
        debugLock = std::unique_lock<std::mutex>(debug.lock());
        for (size_t i = 0; i < n; ++i) {
            const int level = debug.isDebugLocation(contig_.c_str(), Locus(s + i), Locus(s + i + 1));
            if (!level) continue;
            w.pos_[i].debugLevel = level;
            fprintf(stderr, "debugLevel=%d at %s:%d\n", level, contig_.c_str(), int(s + i));
        }
    }
    ScopedTimer t(dbTimer);
    // The caches' records last until their next advance: the window keeps what it needs of them.
    auto mark = [&](VCFCache* cache, uint8_t flag, const char* what) {
        hits_.clear();
        cache->advance(s, e);
        cache->query(s, e, hits_);
        for (VCFCache::Record* h : hits_) {
            const uint32_t st = uint32_t(h->start);
            if (st < s || st >= e) continue;
            PositionRecord& rec = w.pos_[st - s];
            rec.flags |= flag;
            if (flag == F_DBSNP) {
                rec.dbsnpId = int32_t(w.idText_.size());
                w.idText_.append(h->id());
                w.idText_.push_back('\0');
            }
            if (flag == F_PON) rec.panelAlleles = panelAlleleCount(h);
            if (rec.debugLevel & 1)
                fprintf(stderr, "%s event %s:%d-%d\n", what, contig_.c_str(), int(h->start), int(h->end));
        }
    };
    if (dbsnp_) mark(dbsnp_.get(), F_DBSNP, "dbsnp");
    for (auto& c : cosmic_) mark(c.get(), F_COSMIC, "cosmic");
    for (auto& c : pon_) mark(c.get(), F_PON, "pon");
    return true;
}

void TNsnv::Engine::Window::compute() {
    static TimerStats* stage1Timer = getTimer("stage1");
    static TimerStats* stage2Timer = getTimer("stage2");
    static TimerStats* stage3Timer = getTimer("stage3");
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
    if (prefix1_[n] == 0) return;
    {
        ScopedTimer t(stage2Timer);
        prepareStageTwo();
        for (Read* r : singles_) stageTwoRead(*r);
        for (size_t i = 0; i + 1 < pairs_.size(); i += 2)
            if (isTumor(*pairs_[i])) stageOnePair(*pairs_[i], *pairs_[i + 1], true);
        finishStageTwo();
        selectCandidates();
    }
    if (cand2_.empty()) return;
    ScopedTimer t(stage3Timer);
    candIndex_.assign(n, -1);
    if (tumorPile_.size() < cand2_.size()) {
        tumorPile_.resize(cand2_.size());
        normalPile_.resize(cand2_.size());
    }
    for (size_t c = 0; c < cand2_.size(); ++c) {
        candIndex_[cand2_[c] - ws_] = int(c);
        tumorPile_[c].reserve(kPileupReserve);
        normalPile_[c].reserve(kPileupReserve);
    }
    for (Read* r : reads_) buildPileups(*r);
    evaluateLocus();
    for (size_t c = 0; c < tumorPile_.size(); ++c) {
        for (auto* pile : {&tumorPile_[c], &normalPile_[c]}) {
            if (pile->capacity() > kPileupReserve) std::vector<PileupElement>().swap(*pile);
            pile->clear();
        }
    }
}

void TNsnv::Engine::writeWindow(Window& w) {
    writeFile(CALL_STATS, w.callStats_.data(), w.callStats_.size());
    size_t from = 0;
    for (const auto& [position, to] : w.vcfRecords_) {
        VCFWriter::IndexEntryGuard guard(writer_.get(), position, position + 1);
        if (writer_->output()->write(w.vcf_.data() + from, to - from) < 0)
            throw InputError(a_->name() + ": failed to write " + paths_[VCF]);
        from = to;
    }
    if (w.trackFirst_ < 0) return;
    // A covered run going on from the last window continues its block.
    char head[256];
    int headLen = 0;
    if (noTrackValue_) {
        firstTrackPos_ = w.trackFirst_;
        noTrackValue_ = false;
    } else if (w.trackFirst_ != nextTrackPos_ || a_->p_.verboseWiggle) {
        headLen = snprintf(head, sizeof head, "fixedStep chrom=%s start=%u step=1\n", contig_.c_str(),
                           unsigned(w.trackFirst_ + 1));
    }
    nextTrackPos_ = w.trackLast_ + 1;
    for (int k = STD_COV; k < kOutputs; ++k) {
        if (!files_[k]) continue;
        std::string& out = trackBuf_[k];
        out.append(head, size_t(headLen));
        out += w.track_[k];
        if (out.size() >= kTrackFlush) flushTrack(k);
    }
}

void TNsnv::Engine::finishWindows(size_t keep) {
    while (!pending_.empty()) {
        Pending& p = pending_.front();
        if (p.done.valid() && p.done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            if (pending_.size() <= keep) break;
            context_->pool->waitAll(&p.done, &p.done + 1);
        }
        Pending held = std::move(p);
        pending_.pop_front();
        if (held.done.valid()) held.done.get();  // the computation's exception, if any, goes on from here
        writeWindow(*held.window);
        spare_.push_back(std::move(held.window));
    }
}

void TNsnv::Engine::process(Locus s, Locus e) {
    static TimerStats* execTimer = getTimer("Engine_exec");
    ScopedTimer timer(execTimer);
    if (s < e) {
        std::unique_ptr<Window> w;
        if (spare_.empty()) {
            w = std::make_unique<Window>(a_, contig_);
        } else {
            w = std::move(spare_.back());
            spare_.pop_back();
        }
        std::unique_lock<std::mutex> debugLock;
        if (prepareWindow(*w, s, e, debugLock)) {
            // A window goes to the pool only when a thread is idle (its steps done): a window computed
            // here finds its reads still in this core's caches.
            if (pipeline_ && context_->pool->hasIdleThread()) {
                Window* job = w.get();
                std::future<void> done = context_->pool->submit([job] { job->compute(); });
                pending_.push_back(Pending{std::move(w), std::move(done)});
            } else {
                w->compute();
                if (!pending_.empty()) pending_.push_back(Pending{std::move(w), std::future<void>()});
                else writeWindow(*w);
            }
            finishWindows(kPendingWindows);
        }
        if (w) spare_.push_back(std::move(w));
    }
    // The reads of windows still on the pool stay in the walker's cache.
    start = pending_.empty() ? e : pending_.front().window->ws_;
}

// One alternative base at a candidate site.
struct TNsnv::Engine::AltCandidate {
    int status = 0;
    int reasons = 0;
    double tumorFraction = 0, tumorLod = 0, fstarLod = 0, contaminantLod = 0;
    int64_t t2Depth = 0, altCount = 0, refCount = 0, altSum = 0, refSum = 0;
    double fpirMedian = -1, fpirMad = -1, rpirMedian = -1, rpirMad = -1;
    uint8_t refMaxMapq = 0, altMaxMapq = 0;
    char altLetter = 'N';
    double forwardFraction = 0, forwardLod = 0, reverseFraction = 0, reverseLod = 0;
    double powerPositiveArtifact = 0, powerNegativeArtifact = 0;
    int64_t strandCounts[4] = {};
    int64_t normalAlt = 0, normalRef = 0, normalAltSum = 0, normalRefSum = 0;
    double normalFraction = 0, normalLod = 0;
    int64_t bestNormalGenotype = 0;
};

struct TNsnv::Engine::LocusRecord {
    TNsnv::Engine::PositionRecord pos;
    AltCandidate alt[4];
    int64_t totalReads = 0, mapq0Reads = 0;
    double normalPower = 0, normalPowerNsp = 0, normalPowerWsp = 0, tumorPower = 0, power = 0;
};

namespace {

// Resolves overlapping mates: every element gets P_KEPT, then only one element per read name
// keeps it (the better base of two that agree, none of two that disagree unless preferring the
// non-reference one).
void resolveOverlappingMates(std::vector<TNsnv::Engine::PileupElement>& pile, int refIdx, bool preferNonRef,
                             tnsnv::ReadNameIndex& seen) {
    seen.reset(pile.size());
    for (size_t i = 0; i < pile.size(); ++i) {
        auto& el = pile[i];
        el.flags |= P_KEPT;
        int32_t& holder = seen.at(el.read->name);  // the element of this name keeping P_KEPT, -1 for none
        if (holder < 0) {
            holder = int32_t(i);
            continue;
        }
        auto& old = pile[size_t(holder)];
        const int b1 = (old.flags & P_BASE) ? old.base : -1;
        const int b2 = (el.flags & P_BASE) ? el.base : -1;
        if (b1 == b2) {
            if (el.qual > old.qual) {
                old.flags &= ~P_KEPT;
                holder = int32_t(i);
            } else {
                el.flags &= ~P_KEPT;
            }
        } else if (!preferNonRef) {
            old.flags &= ~P_KEPT;
            el.flags &= ~P_KEPT;
            holder = -1;
        } else if (b2 == refIdx) {
            el.flags &= ~P_KEPT;
        } else {
            old.flags &= ~P_KEPT;
            holder = int32_t(i);
        }
    }
}

// The elements carrying mask as "name base quality strand" lines sorted as text, then the count.
void dumpPileup(FILE* out, const std::vector<TNsnv::Engine::PileupElement>& pile, uint32_t mask) {
    std::vector<std::string> lines;
    char buf[512];
    for (const auto& el : pile) {
        if (!has(el.flags, mask)) continue;
        const char letter = (el.flags & P_BASE) ? tnsnv::baseLetters[el.base] : '*';
        snprintf(buf, sizeof buf, "%s %c %d %c\n", el.read->name, letter, int(el.qual), (el.flags & P_REV) ? 'N' : 'P');
        lines.emplace_back(buf);
    }
    std::sort(lines.begin(), lines.end());
    for (const auto& l : lines) fputs(l.c_str(), out);
    fprintf(out, "Total cnt = %d\n", int(lines.size()));
}

// Adds one observation to ten genotype log-likelihoods; with trace on, prints them afterwards.
void observe(const tnsnv::DiploidLikelihoodModel& model, int r, int b, const TNsnv::Engine::PileupElement& el,
             double* gl, int& count, bool trace) {
    model.addObservation(r, b, el.qual, gl);
    ++count;
    if (!trace) return;
    fprintf(stderr, "likelihood after update with base %c qual %d mapqual %d cnt %d\n", tnsnv::baseLetters[b],
            int(el.qual), int(el.read->mapq), count);
    for (int g = 0; g < tnsnv::kGenotypes; ++g) fprintf(stderr, g ? " %.6f" : "%.6f", gl[g]);
    fputc('\n', stderr);
}

}  // namespace

// Strand power at depth n and fraction x; depths and fractions recur from site to site, and each
// value is a sum of binomial terms, so the values are remembered.
double TNsnv::Engine::Window::strandPower(int n, double x) {
    auto& powers = memo_->strandPowers;
    auto [it, added] = powers.try_emplace({n, x}, 0.0);
    if (added) {
        if (powers.size() > kStrandPowersKept) {
            powers.clear();
            it = powers.try_emplace({n, x}, 0.0).first;
        }
        it->second = a_->models_->strandPower.power(n, x);
    }
    return it->second;
}

void TNsnv::Engine::Window::evaluateLocus() {
    const Params& p = a_->p_;
    const tnsnv::Models& m = *a_->models_;
    for (size_t c = 0; c < cand2_.size(); ++c) {
        const uint32_t position = cand2_[c];
        auto& tp = tumorPile_[c];
        auto& np = normalPile_[c];
        const PositionRecord& pr = pos_[position - ws_];
        const int r = onco::baseIndex[uint8_t(pr.refLetter)];
        const int level = pr.debugLevel;
        const int at = int(position);
        if (level & 1) {
            fprintf(stderr, "c org tumor pileup at %d\n", at);
            dumpPileup(stderr, tp, 0);
        }
        resolveOverlappingMates(tp, r, p.detectPon, names_);
        resolveOverlappingMates(np, r, true, names_);
        if (level & 1) {
            const struct {
                const char* title;
                const std::vector<PileupElement>* pile;
                uint32_t mask;
            } dumps[] = {{"c noOverlapPileup tumor pileup at %d\n", &tp, P_KEPT},
                         {"c qualityScoreFilteredPileup tumor pileup at %d\n", &tp, M_QUAL_FILTERED},
                         {"c qualityScoreFilteredPileup normal pileup at %d\n", &np, M_QUAL_FILTERED},
                         {"c final tumor pileup at %d\n", &tp, M_FINAL},
                         {"c final normal pileup at %d\n", &np, M_FINAL},
                         {"c finalPileupPositiveStrand tumor pileup at %d\n", &tp, M_FINAL | P_FWD},
                         {"c finalPileupNegativeStrand tumor pileup at %d\n", &tp, M_FINAL | P_REV},
                         {"c finalPileupPositiveStrand normal pileup at %d\n", &np, M_FINAL | P_FWD},
                         {"c finalPileupNegativeStrand normal pileup at %d\n", &np, M_FINAL | P_REV}};
            for (const auto& d : dumps) {
                fprintf(stderr, d.title, at);
                dumpPileup(stderr, *d.pile, d.mask);
            }
        }
        LocusRecord L;
        L.pos = pr;
        for (int k = 0; k < 4; ++k) {
            L.alt[k].status = pr.status[k];
            L.alt[k].tumorFraction = pr.fraction[k];
            L.alt[k].tumorLod = pr.initLod[k];
            L.alt[k].altLetter = tnsnv::baseLetters[k];
        }
        PositionRecord& lp = L.pos;
        lp.insReads = lp.delReads = 0;
        for (const auto& el : tp) {
            if (!(el.flags & P_KEPT)) continue;
            if (el.flags & P_NEAR_INS) ++lp.insReads;
            if (!(el.flags & P_BASE) || (el.flags & P_NEAR_DEL)) ++lp.delReads;
        }
        if (level & 1) {
            fprintf(stderr, "c tumor ins reads at %d\n", at);
            for (const auto& el : tp)
                if ((el.flags & P_KEPT) && (el.flags & P_NEAR_INS)) fprintf(stderr, "%s\n", el.read->name);
            fprintf(stderr, "c tumor del reads at %d\n", at);
            for (const auto& el : tp)
                if ((el.flags & P_KEPT) && (!(el.flags & P_BASE) || (el.flags & P_NEAR_DEL)))
                    fprintf(stderr, "%s\n", el.read->name);
        }
        lp.tumorDepth = lp.normalDepth = lp.tumorQ20 = lp.normalQ20 = 0;
        int64_t normalCount[4] = {}, normalSum[4] = {}, support[4] = {};
        for (const auto& el : np) {
            if (!has(el.flags, M_QUAL_FILTERED)) continue;
            ++L.totalReads;
            const bool mq0 = el.read->mapq == 0;
            if (mq0) ++L.mapq0Reads;
            if (!mq0 || p.countNormalMapq0Bases) {
                ++normalCount[el.base];
                normalSum[el.base] += el.qual;
            }
            if (has(el.flags, M_FINAL)) {
                ++lp.normalDepth;
                if (el.qual > 19) ++lp.normalQ20;
            }
        }
        for (const auto& el : tp) {
            if (!has(el.flags, M_QUAL_FILTERED)) continue;
            ++L.totalReads;
            if (el.read->mapq == 0) ++L.mapq0Reads;
            else if (el.qual > p.altPresenceMinQual) ++support[el.base];
            if (has(el.flags, M_FINAL)) {
                ++lp.tumorDepth;
                if (el.qual > 19) ++lp.tumorQ20;
            }
        }
        std::stable_sort(tp.begin(), tp.end(), [](const PileupElement& x, const PileupElement& y) {
            if (x.qual != y.qual) return x.qual > y.qual;
            if (x.base != y.base) return x.base < y.base;
            return x.read->mapq > y.read->mapq;
        });
        int64_t G = 0;
        for (const auto& el : tp)
            if (has(el.flags, M_FINAL)) ++G;
        const int homR = genotypeIndex[r][r];
        auto pileupLod = [&](uint32_t mask, int k, double f) {
            tnsnv::LodTermCache::Terms& terms = memo_->lodTerms.forFraction(f);
            double sum = 0;
            for (const auto& el : tp)
                if (has(el.flags, mask) && (el.base == r || el.base == k))
                    sum += memo_->lodTerms.term(terms, el.base == r ? 0 : 1, el.qual);
            return sum;
        };
        for (int k = 0; k < 4; ++k) {
            AltCandidate& A = L.alt[k];
            A.status &= ~(2 | 4);
            if (A.status != 0) continue;
            int64_t nk = 0, nr = 0;
            for (const auto& el : tp) {
                if (!has(el.flags, M_FINAL)) continue;
                if (el.base == k) ++nk;
                else if (el.base == r) ++nr;
            }
            if (nk + nr == 0) {
                A.status |= 2;
            } else {
                A.tumorFraction = double(nk) / double(nk + nr);
                if (A.tumorFraction < p.minTumorAlleleFrac) A.status |= 2;
            }
            if (level & 1)
                fprintf(stderr, "c ref %c alt %c tumorFrac %.6f\n", pr.refLetter, tnsnv::baseLetters[k], A.tumorFraction);
            A.tumorLod = pileupLod(M_FINAL, k, A.tumorFraction);
            if (level & 1)
                fprintf(stderr, "ref %c alt %c tumorFrac %.6f tumorLOD %.6f\n", pr.refLetter, tnsnv::baseLetters[k],
                        A.tumorFraction, A.tumorLod);
            if (A.tumorLod < p.minInitTumorLod) A.status |= 4;
            if (support[k] == 0 && !p.outAllLocus) A.status |= 16;
            if (A.status != 0) continue;
            const int het = genotypeIndex[r][k], homK = genotypeIndex[k][k];
            // Contamination: the likelihood when only a contaminant's share of the alternative reads is real.
            {
                double gl[tnsnv::kGenotypes] = {};
                std::unique_ptr<tnsnv::VarAlleleDiploidModel> fresh;
                const tnsnv::DiploidLikelihoodModel* model = &m.contaminationCache;
                if (!(A.tumorFraction >= p.somaticFraction)) {
                    fresh = std::make_unique<tnsnv::VarAlleleDiploidModel>(A.tumorFraction, 0.0);
                    model = fresh.get();
                }
                const int64_t readsToKeep = int64_t(double(G) * p.somaticFraction);
                if (level & 2)
                    fprintf(stderr, "c calc contaminant likelihood at locus %d alt %c readsToKeep %d\n", at,
                            tnsnv::baseLetters[k], int(readsToKeep));
                int64_t kept = 0;
                int count = 0;
                for (const auto& el : tp) {
                    if (!has(el.flags, M_FINAL)) continue;
                    int b = el.base;
                    if (b == k) b = kept++ < readsToKeep ? k : r;
                    observe(*model, r, b, el, gl, count, level & 2);
                }
                A.contaminantLod = gl[het] - gl[homR];
            }
            A.normalAlt = normalCount[k];
            A.normalRef = normalCount[r];
            A.normalAltSum = normalSum[k];
            A.normalRefSum = normalSum[r];
            A.normalFraction = std::max<double>(
                p.minNormalAlleleFrac, A.normalAlt == 0 ? 0.0 : double(A.normalAlt) / double(A.normalAlt + A.normalRef));
            {
                double gl[tnsnv::kGenotypes] = {};
                if (level & 2) fprintf(stderr, "c calc normal likelihood at locus %d alt %c\n", at, tnsnv::baseLetters[k]);
                int count = 0;
                for (const auto& el : np)
                    if (has(el.flags, M_QUAL_FILTERED)) observe(m.hetCache, r, el.base, el, gl, count, level & 2);
                double best = gl[0];
                A.bestNormalGenotype = 0;
                for (int g = 0; g < tnsnv::kGenotypes; ++g) {
                    if (gl[g] >= best) best = gl[g];
                    if (gl[g] >= best - 1e-8) A.bestNormalGenotype = g;
                }
                A.normalLod = gl[homR] - tnsnv::log10SumPair(gl[het], gl[homK]);
                if (level & 2) {
                    fprintf(stderr, "c normal likelihood at locus %d alt %c\n", at, tnsnv::baseLetters[k]);
                    fprintf(stderr, "refHetHom[]=%.6f,%.6f,%.6f refVsAlt=%.6f\n", gl[homR], gl[het], gl[homK], A.normalLod);
                }
            }
            int64_t cnt[4] = {}, qsum[4] = {}, fwd[4] = {}, rev[4] = {};
            {
                double gl[tnsnv::kGenotypes] = {};
                if (level & 2) fprintf(stderr, "c calc t2 likelihood at locus %d alt %c\n", at, tnsnv::baseLetters[k]);
                int count = 0;
                for (const auto& el : tp) {
                    if (has(el.flags, M_T2)) {
                        observe(m.hetCache, r, el.base, el, gl, count, level & 2);
                        ++A.t2Depth;
                        ++cnt[el.base];
                        qsum[el.base] += el.qual;
                    }
                    if (has(el.flags, M_T2_FWD)) ++fwd[el.base];
                    if (has(el.flags, M_T2_REV)) ++rev[el.base];
                }
                A.tumorLod = tnsnv::log10SumPair(gl[het], gl[homK]) - gl[homR];
                if (level & 2)
                    fprintf(stderr, "c tumorLOD at locus %d alt %c is %.6f\n", at, tnsnv::baseLetters[k], A.tumorLod);
                if (level & 1) {
                    fprintf(stderr, "c t2 pileup at %d for alt %c\n", at, tnsnv::baseLetters[k]);
                    dumpPileup(stderr, tp, M_T2);
                }
            }
            if (A.t2Depth == 0 && !p.outAllLocus) A.status |= 8;
            if (A.status != 0) continue;
            A.altCount = cnt[k];
            A.refCount = cnt[r];
            A.altSum = qsum[k];
            A.refSum = qsum[r];
            A.tumorFraction = A.altCount == 0 ? 0.0 : double(A.altCount) / double(A.altCount + A.refCount);
            A.forwardFraction = fwd[k] == 0 ? 0.0 : double(fwd[k]) / double(fwd[k] + fwd[r]);
            A.reverseFraction = rev[k] == 0 ? 0.0 : double(rev[k]) / double(rev[k] + rev[r]);
            A.strandCounts[0] = fwd[r];
            A.strandCounts[1] = rev[r];
            A.strandCounts[2] = fwd[k];
            A.strandCounts[3] = rev[k];
            A.fstarLod = pileupLod(M_T2, k, A.tumorFraction);
            A.forwardLod = pileupLod(M_T2_FWD, k, A.forwardFraction);
            A.reverseLod = pileupLod(M_T2_REV, k, A.reverseFraction);
            int64_t nFwd = 0, nRev = 0;
            for (const auto& el : tp) {
                if (has(el.flags, M_T2_FWD)) ++nFwd;
                if (has(el.flags, M_T2_REV)) ++nRev;
            }
            A.powerPositiveArtifact = strandPower(int(nRev), A.tumorFraction);
            A.powerNegativeArtifact = strandPower(int(nFwd), A.tumorFraction);
            std::vector<int> fOff, rOff;
            for (const auto& el : tp) {
                if (!has(el.flags, M_T2)) continue;
                if (el.base == r) A.refMaxMapq = std::max(A.refMaxMapq, el.read->mapq);
                else if (el.base == k) {
                    A.altMaxMapq = std::max(A.altMaxMapq, el.read->mapq);
                    fOff.push_back(int(int64_t(position) - int64_t(el.read->start)));
                    rOff.push_back(int(int64_t(el.read->end) - 1 - int64_t(position)));
                }
            }
            if (level & 1) {
                for (int side = 0; side < 2; ++side) {
                    fprintf(stderr, side ? "c reverseOffset at locus %d alt %c \n" : "c forwardOffset at locus %d alt %c \n",
                            at, tnsnv::baseLetters[k]);
                    for (int o : side ? rOff : fOff) fprintf(stderr, "%d ", o);
                    fputc('\n', stderr);
                }
            }
            std::tie(A.fpirMedian, A.fpirMad) = medianAndMad(fOff);
            std::tie(A.rpirMedian, A.rpirMad) = medianAndMad(rOff);
            if (A.fstarLod < p.minTumorLod) A.reasons |= 0x1;
            if (!p.detectPon) {
                const bool germline = (lp.flags & F_DBSNP) && !(lp.flags & F_COSMIC);
                if (lp.delReads >= p.maxIndel || lp.insReads >= p.maxIndel) A.reasons |= 0x2;
                if (p.somaticFraction > 0 && A.fstarLod <= std::max(A.contaminantLod, 0.0) + p.minTumorLod)
                    A.reasons |= 0x4;
                if (a_->hasNormal()) {
                    if (germline && A.normalLod < p.minDbsnpNormalLod) A.reasons |= 0x8;
                    if (A.normalLod < p.minNormalLod) A.reasons |= 0x10;
                }
                if ((A.normalAlt >= p.maxNormalAltCnt || A.normalFraction >= p.maxNormalAltFrac) &&
                    A.normalAltSum > p.maxNormalAltQsum)
                    A.reasons |= 0x20;
                if ((!fOff.empty() && A.fpirMedian <= p.minPirMedian && A.fpirMad <= p.minPirMad) ||
                    (!rOff.empty() && A.rpirMedian <= p.minPirMedian && A.rpirMad <= p.minPirMad))
                    A.reasons |= 0x40;
                if (A.altMaxMapq < p.maxAltMapq) A.reasons |= 0x200;
                if ((A.powerNegativeArtifact >= p.minStrandBiasPower && A.forwardLod < p.minStrandBiasLod) ||
                    (A.powerPositiveArtifact >= p.minStrandBiasPower && A.reverseLod < p.minStrandBiasLod))
                    A.reasons |= 0x80;
                if (L.totalReads > 0 && float(double(L.mapq0Reads) / double(L.totalReads)) >= p.maxMapq0Frac)
                    A.reasons |= 0x100;
                if ((lp.flags & F_PON) && !(lp.flags & F_COSMIC)) A.reasons |= 0x400;
            }
        }
        auto computePowers = [&] {
            const bool germline = (lp.flags & F_DBSNP) && !(lp.flags & F_COSMIC);
            L.tumorPower = m.tumorPower.power(int(lp.tumorDepth));
            L.normalPowerNsp = m.normalPower.power(int(lp.normalDepth));
            L.normalPowerWsp = m.dbsnpNormalPower.power(int(lp.normalDepth));
            L.normalPower = germline ? L.normalPowerWsp : L.normalPowerNsp;
            L.power = a_->hasNormal() ? L.normalPower * L.tumorPower : L.tumorPower;
            return germline;
        };
        if (p.outAllAllele) {
            for (int k = 0; k < 4; ++k) {
                if (L.alt[k].status != 0) continue;
                if (!want_[CALL_STATS]) continue;
                if (L.tumorPower == 0 && L.normalPower == 0) computePowers();
                writeCallStats(L, k);
            }
            continue;
        }
        int passing = 0, chosen = -1;
        for (int k = 0; k < 4; ++k) {
            if (L.alt[k].status != 0) continue;
            if (level & 1) {
                fprintf(stderr, "candidate score = %.6f\n", L.alt[k].tumorLod);
                formatCallStats(L, k);
                fputs(line_.c_str(), stderr);
            }
            if (L.alt[k].fstarLod >= p.minTumorLod) ++passing;
            if (chosen < 0 || L.alt[k].tumorLod >= L.alt[chosen].tumorLod) chosen = k;
        }
        if (chosen < 0) continue;
        if (passing > 1)
            for (auto& A : L.alt) A.reasons |= 0x800;
        if (L.alt[chosen].reasons != 0 && p.outOnlyPass) continue;
        const bool germline = computePowers();
        lp.flags &= uint8_t(~F_COVERED);
        if (lp.tumorDepth >= 14 && (!a_->hasNormal() || lp.normalDepth >= (germline ? 19 : 8))) lp.flags |= F_COVERED;
        writeVcfRecord(L, chosen);
    }
}

void TNsnv::Engine::Window::writeCallStats(const LocusRecord& L, int k) {
    if (!want_[CALL_STATS]) return;
    formatCallStats(L, k);
    callStats_ += line_;
}

// The call_stats line of alternative k, into line_.
void TNsnv::Engine::Window::formatCallStats(const LocusRecord& L, int k) {
    const Params& p = a_->p_;
    const PositionRecord& lp = L.pos;
    const AltCandidate& A = L.alt[k];
    const int64_t pos = lp.position;
    char context[8];
    for (int d = -3; d <= 3; ++d) context[d + 3] = d == 0 ? 'x' : refAt(pos + d);
    context[7] = 0;
    const bool db = lp.flags & F_DBSNP, cosmic = lp.flags & F_COSMIC;
    const char* site = db && cosmic ? "DBSNP+COSMIC" : cosmic ? "COSMIC" : db ? "DBSNP" : "NOVEL";
    const char* normalName = a_->normalName_.empty() ? "none" : a_->normalName_.c_str();
    std::string& o = line_;
    o.clear();
    char buf[1024];
    auto add = [&](int n) { o.append(buf, size_t(std::min<int>(n, int(sizeof buf) - 1))); };
    add(snprintf(buf, sizeof buf, "%s\t%d\t%s\t%c\t%c\t%s\t%s\t%d\t%s\t", contig_.c_str(), int(pos + 1), context,
                 lp.refLetter, A.altLetter, a_->tumorName_.c_str(), normalName, 0, site));
    add(snprintf(buf, sizeof buf, "%s\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%d\t", (lp.flags & F_COVERED) ? "COVERED" : "UNCOVERED",
                 L.power, L.tumorPower, L.normalPower, L.normalPowerNsp, L.normalPowerWsp, int(L.totalReads)));
    add(snprintf(buf, sizeof buf, "%d\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t", int(L.mapq0Reads), A.tumorLod,
                 A.fstarLod, A.forwardLod, A.reverseLod, A.tumorFraction, double(p.contaminationFrac), A.contaminantLod));
    add(snprintf(buf, sizeof buf, "%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t", int(lp.tumorQ20), int(A.refCount),
                 int(A.altCount), int(A.refSum), int(A.altSum), int(A.refMaxMapq), int(A.altMaxMapq), lp.insReads,
                 lp.delReads));
    const char* gt = tnsnv::genotypeBases[A.bestNormalGenotype];
    add(snprintf(buf, sizeof buf, "%c%c\t%.6f\t%.6f\t%d\t%d\t%d\t%d\t%d\t%.6f\t", gt[0], gt[1], A.normalLod,
                 A.normalFraction, int(lp.normalQ20), int(A.normalRef), int(A.normalAlt), int(A.normalRefSum),
                 int(A.normalAltSum), A.powerPositiveArtifact));
    add(snprintf(buf, sizeof buf, "%.6f\t(%d,%d,%d,%d)\t", A.powerNegativeArtifact, int(A.strandCounts[0]),
                 int(A.strandCounts[1]), int(A.strandCounts[2]), int(A.strandCounts[3])));
    if (A.fpirMedian < 0) o += "n/a\tn/a\t";
    else add(snprintf(buf, sizeof buf, "%.6f\t%.6f\t", A.fpirMedian, A.fpirMad));
    if (A.rpirMedian < 0) o += "n/a\tn/a\t";
    else add(snprintf(buf, sizeof buf, "%.6f\t%.6f\t", A.rpirMedian, A.rpirMad));
    add(snprintf(buf, sizeof buf, "%d\t", lp.panelAlleles));
    bool first = true;
    for (int b = 0; b < 12; ++b) {
        if (!(A.reasons & (1 << b))) continue;
        if (!first) o += ',';
        o += kReasonNames[b];
        first = false;
    }
    o += A.reasons ? "\tREJECT\n" : "\tKEEP\n";
}

void TNsnv::Engine::Window::writeVcfRecord(const LocusRecord& L, int k) {
    writeCallStats(L, k);
    if (!want_[VCF]) return;
    const PositionRecord& lp = L.pos;
    const AltCandidate& A = L.alt[k];
    const bool pass = A.reasons == 0;
    const bool db = lp.flags & F_DBSNP;
    std::string& o = line_;
    o.clear();
    char buf[512];
    snprintf(buf, sizeof buf, "%s\t%u\t%s\t%c\t%c\t.\t%s\t", contig_.c_str(), lp.position + 1,
             db && lp.dbsnpId >= 0 && idText_[size_t(lp.dbsnpId)] ? idText_.c_str() + lp.dbsnpId : ".", lp.refLetter, A.altLetter, pass ? "PASS" : "REJECT");
    o += buf;
    std::string info;
    if (db) info = "DB";
    if (pass) info += info.empty() ? "SOMATIC;VT=SNP" : ";SOMATIC;VT=SNP";
    o += info.empty() ? "." : info;
    o += pass ? "\tGT:AD:BQ:DP:FA:SS\t" : "\tGT:AD:BQ:DP:FA\t";
    std::string bq = A.altCount > 0 ? std::to_string(A.altSum / A.altCount) : ".";
    snprintf(buf, sizeof buf, "0/1:%d,%d:%s:%d:%0.3f", int(A.refCount), int(A.altCount), bq.c_str(), int(A.t2Depth),
             A.tumorFraction);
    o += buf;
    if (pass) o += ":2";
    if (a_->hasNormal()) {
        snprintf(buf, sizeof buf, "\t0:%d,%d:.:%d:%0.3f", int(A.normalRef), int(A.normalAlt), int(lp.normalDepth),
                 A.normalFraction);
        o += buf;
        if (pass) o += ":0";
    }
    o += '\n';
    vcf_ += o;
    vcfRecords_.emplace_back(lp.position, vcf_.size());
}

}  // namespace korva::onco
