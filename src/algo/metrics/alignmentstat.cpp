// Alignment summary metrics per read category: PF, aligned and high-quality counts, error rates, pairing, chimeras, adapters and bad cycles.
#include "algo/metrics/alignmentstat.h"

#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "base/options.h"
#include "readdata/bamrecord.h"
#include "readdata/read.h"

namespace korva::metrics {

namespace {

// Turns alignments into one row of summary metrics per read category. The command constructor
// parses the adapter list and registers a factory, whose accumulators count each read in
// handleRead, combine through merge and derive rates in finish. handleRead leaves cycle and
// mismatch entries in pending lists, and the tables see them only when fold or merge moves them,
// so finish folds before it reads any table. Rates whose denominator is zero keep their initial 0.
// The accumulators share the builder's k-mers and insert-size limit through a plain pointer, so
// the builder must outlive them.
constexpr int kHqMapq = 20;
constexpr int kQ20 = 20;

// Equal bytes, or equal after lowering every code from '[' up by 32 (lower-case letters).
inline bool basesMatch(char a, char b) {
    if (a == b) return true;
    unsigned char x = static_cast<unsigned char>(a), y = static_cast<unsigned char>(b);
    // For example 'g' (103) becomes 71, which is 'G', so a lower-case reference base matches an
    // upper-case read base.
    if (x >= 0x5B) x = static_cast<unsigned char>(x - 32);
    if (y >= 0x5B) y = static_cast<unsigned char>(y - 32);
    return x == y;
}

// The 1-based sequencing cycle of stored read index i.
inline int32_t cycleOf(int32_t i, int32_t length, bool reverse) { return reverse ? length - i : i + 1; }

// Empty pieces are kept: "A,,B" gives "A", "" and "B", and a trailing comma adds a final "". The
// k-mer constructor skips such short pieces.
std::vector<std::string> splitComma(const char* text) {
    std::vector<std::string> out;
    if (!text || !*text) return out;
    const char* p = text;
    for (;;) {
        const char* c = strchr(p, ',');
        if (!c) {
            out.emplace_back(p);
            break;
        }
        out.emplace_back(p, size_t(c - p));
        p = c + 1;
    }
    return out;
}

}  // namespace

std::vector<std::string> AlignmentSummaryMetricBuilder::defaultAdapters() {
    const std::string a = "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT";
    return {a, "AGATCGGAAGAGCGGTTCAGCAGGAATGCCGAGACCGATCTCGTATGCCGTCTTCTGCTTG", a,
            "AGATCGGAAGAGCACACGTCTGAACTCCAGTCACNNNNNNNNATCTCGTATGCCGTCTTCTGCTTG", a,
            "AGATCGGAAGAGCTCGTATGCCGTCTTCTGCTTG"};
}

// Slides a 16-base window along each adapter. An adapter of 20 bases gives the windows starting at
// 0 to 3, and one of 16 bases or fewer gives none.
AlignmentSummaryMetricBuilder::AlignmentSummaryMetricBuilder(const std::vector<std::string>& adapters) {
    std::set<std::string> seen;
    for (const std::string& a : adapters) {
        if (a.size() <= size_t(kKmer)) continue;
        for (size_t i = 0; i + kKmer < a.size(); ++i) {
            std::string k = a.substr(i, kKmer);
            // A window may hold one 'N' because the adapter test tolerates a single difference.
            // Windows lying further inside a run of 'N' are dropped.
            if (std::count(k.begin(), k.end(), 'N') > 1) continue;
            // The set removes repeats, such as those from the default adapter listed three times,
            // while the vector keeps first-seen order.
            if (seen.insert(k).second) kmers.push_back(k);
        }
    }
}

std::unique_ptr<ReadMetrics> AlignmentSummaryMetricBuilder::create() const {
    return std::make_unique<AlignmentSummaryMetric>(this);
}

// The category accumulators keep a pointer to inner_, so this factory must stay alive as long as
// any metric made from it.
std::unique_ptr<ReadMetrics> MultiCategroyAlignmentSummaryMetricBuilder::create() const {
    return std::make_unique<MultiCategoryAlignmentSummary>(&inner_);
}

// Grows the table with zeros up to the index. Cycle 151 on an empty table gives 152 entries, with
// entry 0 unused because cycles start at 1. The index must not come from a negative value, since
// the cast to size_t would make it huge.
void AlignmentSummaryMetric::add(std::vector<int64_t>& table, size_t index, int64_t n) {
    if (index >= table.size()) table.resize(index + 1, 0);
    table[index] += n;
}

// Clearing the lists makes a second call harmless to the totals, which matters because both finish
// and cycleCounts call it.
void AlignmentSummaryMetric::fold() {
    for (int32_t c : pendingCycles_) add(cycles_, size_t(c), 1);
    for (int64_t m : pendingMismatches_) add(mismatchHist_, size_t(m), 1);
    pendingCycles_.clear();
    pendingMismatches_.clear();
}

void AlignmentSummaryMetric::handleRead(const BAMRead* read, const std::string& ref, Locus refStart) {
    if (!read) return;
    if (!read->isPrimary()) return;  // secondary and supplementary alignments
    const int32_t L = std::max(read->length, 0);
    const bool reverse = read->isReverse();
    // Totals and base counts include reads that fail QC; they are the denominators for the PF,
    // adapter and bad-cycle shares and the numerator of the mean length.
    ++totalReads;
    readBases += L;
    const bool pf = !read->isQcFail();
    const bool unmapped = read->isUnmapped();
    const char* seq = L ? read->getSeq() : nullptr;
    if (pf) {
        ++pfReads;
        const uint8_t* xn = bamAuxFind(&read->record(), "XN");
        if (xn && bamAuxInt(xn) == 1) ++pfNoiseReads;
        if (unmapped) {
            // The length check also protects the seq accesses below, as seq is null for a read
            // without bases.
            if (L >= AlignmentSummaryMetricBuilder::kKmer) {
                for (const std::string& k : builder_->kmers) {
                    int diff = 0;
                    // Compares the read's first 16 stored bases and stops at the second
                    // difference. An 'N' in the k-mer uses up the one allowed difference unless
                    // the read has 'N' there too.
                    for (int i = 0; i < AlignmentSummaryMetricBuilder::kKmer && diff <= 1; ++i) diff += seq[i] != k[size_t(i)];
                    if (diff <= 1) {
                        ++adapterReads;
                        // One matching k-mer is enough; going on could count the same read several
                        // times.
                        break;
                    }
                }
            }
        } else {
            ++pfReadsAligned;
            if (!reverse) ++forwardReads;
            if (read->pairedWithMappedMate()) {

                ++readsAlignedInPairs;
                bool candidate = true;
                // With an MQ tag, both this read and its mate need mapping quality 20 or more.
                // Without the tag the pair stays a candidate whatever this read's own quality.
                if (const uint8_t* mq = bamAuxFind(&read->record(), "MQ"))
                    candidate = read->mapq >= kHqMapq && bamAuxInt(mq) >= kHqMapq;
                if (candidate) {
                    ++chimeraCandidates;
                    const int64_t tlen = read->tlen;
                    // The sign of tlen is ignored: with the default limit of 100000, both 150000
                    // and -150000 count as chimeric. Mates on different contigs count at any
                    // distance.
                    if ((tlen < 0 ? -tlen : tlen) > builder_->maxInsertSize || read->mateTid != read->tid) ++chimericPairs;
                }
            }
        }
    }
    // These reads contribute only their no-call cycles. Returning here keeps them out of the
    // aligned-base, mismatch and indel counts and out of the median.
    if (!pf || unmapped) {
        for (int32_t i = 0; i < L; ++i)
            if (isNoCall(seq[i])) pendingCycles_.push_back(cycleOf(i, L, reverse));
        return;
    }

    // Aligned PF read.
    const bool hq = read->mapq >= kHqMapq;
    if (hq) ++pfHqAlignedReads;
    const uint8_t* qual = read->getQual();
    int64_t mismatches = 0;
    // Limits the comparison to the supplied reference text. With refStart 1000 and 100 reference
    // bases, a read spanning 990 to 1110 is compared at 1000 to 1099 only; the check against
    // refStart below drops the front part.
    const Locus refEnd = Locus(std::min<uint64_t>(read->end, uint64_t(refStart) + ref.size()));
    CigarBlockIter it;
    read->initBlockIter(it, read->start, refEnd, kCigarClassMatch);
    while (read->nextBlock(it)) {
        for (Locus p = it.refBegin; p < it.refEnd; ++p) {
            const uint32_t off = it.readBegin + (p - it.refBegin);
            if (off >= uint32_t(L)) break;  // a read stored without bases
            if (p < refStart) continue;
            const char b = seq[off];
            const bool match = basesMatch(ref[p - refStart], b);
            ++pfAlignedBases;
            if (!match) ++mismatchedBases;
            if (hq) {
                ++pfHqAlignedBases;
                if (qual[off] >= kQ20) ++pfHqAlignedQ20Bases;
                if (!match) ++mismatches;
            }
            // A no-call that equals the reference base is not a mismatch but still marks its cycle
            // as suspicious.
            if (!match || isNoCall(b)) pendingCycles_.push_back(cycleOf(int32_t(off), L, reverse));
        }
    }
    // Each aligned PF read adds exactly one entry, and it is 0 for reads below mapping quality 20,
    // so these entries also weigh on the median.
    pendingMismatches_.push_back(mismatches);
    // Walks the whole read, not just the part covered by ref, and adds one per block whatever its
    // length.
    read->initBlockIter(it, read->start, read->end, kCigarClassIns | kCigarClassDel);
    while (read->nextBlock(it)) ++indelOps;
}

// Leaves the other side unchanged and takes both its folded tables and its pending entries, so it
// need not be folded first. Throws std::bad_cast when the other object is a different metric type.
void AlignmentSummaryMetric::merge(const ReadMetrics& other) {
    auto& o = dynamic_cast<const AlignmentSummaryMetric&>(other);
    totalReads += o.totalReads;
    pfReads += o.pfReads;
    pfNoiseReads += o.pfNoiseReads;
    pfReadsAligned += o.pfReadsAligned;
    pfAlignedBases += o.pfAlignedBases;
    pfHqAlignedReads += o.pfHqAlignedReads;
    pfHqAlignedBases += o.pfHqAlignedBases;
    pfHqAlignedQ20Bases += o.pfHqAlignedQ20Bases;
    readsAlignedInPairs += o.readsAlignedInPairs;
    adapterReads += o.adapterReads;
    forwardReads += o.forwardReads;
    chimeraCandidates += o.chimeraCandidates;
    chimericPairs += o.chimericPairs;
    readBases += o.readBases;
    indelOps += o.indelOps;
    mismatchedBases += o.mismatchedBases;
    for (int32_t c : o.pendingCycles_) add(cycles_, size_t(c), 1);
    for (int64_t m : o.pendingMismatches_) add(mismatchHist_, size_t(m), 1);
    for (size_t i = 0; i < o.cycles_.size(); ++i)
        if (o.cycles_[i]) add(cycles_, i, o.cycles_[i]);
    for (size_t i = 0; i < o.mismatchHist_.size(); ++i)
        if (o.mismatchHist_[i]) add(mismatchHist_, i, o.mismatchHist_[i]);
}

void AlignmentSummaryMetric::reset() {
    const AlignmentSummaryMetricBuilder* b = builder_;
    // The buffers are moved out first because the assignment below replaces every member, which is
    // what zeroes the counters and derived columns.
    std::vector<int64_t> cycles = std::move(cycles_), hist = std::move(mismatchHist_);
    std::vector<int32_t> pc = std::move(pendingCycles_);
    std::vector<int64_t> pm = std::move(pendingMismatches_);
    *this = AlignmentSummaryMetric(b);
    // Keep the buffers' capacity: the routing scratch is reset for every read.
    cycles.clear();
    hist.clear();
    pc.clear();
    pm.clear();
    cycles_ = std::move(cycles);
    mismatchHist_ = std::move(hist);
    pendingCycles_ = std::move(pc);
    pendingMismatches_ = std::move(pm);
}

void AlignmentSummaryMetric::finish() {
    fold();
    if (totalReads <= 0) return;
    pctPfReads = double(pfReads) / double(totalReads);
    pctAdapter = double(adapterReads) / double(totalReads);
    meanReadLength = double(readBases) / double(totalReads);
    badCycles = 0;
    // A cycle is bad when at least 80% of all reads are suspicious there: with 50 reads, 40
    // entries are enough.
    for (int64_t n : cycles_)
        if (n > 0 && double(n) / double(totalReads) >= 0.8) ++badCycles;
    if (pfReads > 0) pctPfReadsAligned = double(pfReadsAligned) / double(pfReads);
    if (pfReadsAligned > 0) {
        pctReadsAlignedInPairs = double(readsAlignedInPairs) / double(pfReadsAligned);
        strandBalance = double(forwardReads) / double(pfReadsAligned);
    }
    if (chimeraCandidates > 0) pctChimeras = double(chimericPairs) / double(chimeraCandidates);
    if (pfAlignedBases > 0) mismatchRate = double(mismatchedBases) / double(pfAlignedBases);

    // Median of the per-read HQ mismatch counts.
    int64_t n = 0, hqMismatches = 0;
    int64_t onlyKey = -1;
    for (size_t k = 0; k < mismatchHist_.size(); ++k) {
        if (!mismatchHist_[k]) continue;
        n += mismatchHist_[k];
        hqMismatches += int64_t(k) * mismatchHist_[k];
        onlyKey = int64_t(k);
    }
    if (n == 0) {
        hqMedianMismatches = 0;
    } else if (n == 1) {
        hqMedianMismatches = double(onlyKey);
    } else {
        // Ranks of the two middle reads, counted from 1: 2 and 3 for n = 4, but 3 and 3 for n = 5.
        // With two reads at 0 mismatches and two at 3, low is 0, high is 3 and the median is 1.5.
        const int64_t lowTarget = (n % 2 == 0) ? n / 2 : n / 2 + 1, highTarget = n / 2 + 1;
        int64_t run = 0, low = -1, high = -1;
        for (size_t k = 0; k < mismatchHist_.size() && high < 0; ++k) {
            if (!mismatchHist_[k]) continue;
            run += mismatchHist_[k];
            if (low < 0 && run >= lowTarget) low = int64_t(k);
            if (run >= highTarget) high = int64_t(k);
        }
        hqMedianMismatches = double(low + high) * 0.5;
    }
    if (pfHqAlignedBases > 0) hqErrorRate = n ? double(hqMismatches) / double(pfHqAlignedBases) : 0;
    if (pfAlignedBases > 0) indelRate = double(indelOps) / double(pfAlignedBases);
}

// The column order must match dataLine, and both end in a tab.
const char* AlignmentSummaryMetric::title() {
    return "TOTAL_READS\tPF_READS\tPCT_PF_READS\tPF_NOISE_READS\tPF_READS_ALIGNED\tPCT_PF_READS_ALIGNED\tPF_ALIGNED_BASES\t"
           "PF_HQ_ALIGNED_READS\tPF_HQ_ALIGNED_BASES\tPF_HQ_ALIGNED_Q20_BASES\tPF_HQ_MEDIAN_MISMATCHES\tPF_MISMATCH_RATE\t"
           "PF_HQ_ERROR_RATE\tPF_INDEL_RATE\tMEAN_READ_LENGTH\tREADS_ALIGNED_IN_PAIRS\tPCT_READS_ALIGNED_IN_PAIRS\t"
           "BAD_CYCLES\tSTRAND_BALANCE\tPCT_CHIMERAS\tPCT_ADAPTER\t";
}

std::string AlignmentSummaryMetric::dataLine() const {
    char buf[2048];
    int n = snprintf(buf, sizeof buf, "%ld\t%ld\t%lf\t%ld\t%ld\t%lf\t%ld\t", long(totalReads), long(pfReads),
                     pctPfReads, long(pfNoiseReads), long(pfReadsAligned), pctPfReadsAligned, long(pfAlignedBases));
    // A negative snprintf result, meaning an encoding error, appends nothing instead of becoming a
    // huge size.
    std::string s(buf, size_t(std::max(n, 0)));
    n = snprintf(buf, sizeof buf, "%ld\t%ld\t%ld\t%lf\t%lf\t", long(pfHqAlignedReads), long(pfHqAlignedBases),
                 long(pfHqAlignedQ20Bases), hqMedianMismatches, mismatchRate);
    s.append(buf, size_t(std::max(n, 0)));
    n = snprintf(buf, sizeof buf, "%lf\t%lf\t%lf\t%ld\t%lf\t", hqErrorRate, indelRate, meanReadLength,
                 long(readsAlignedInPairs), pctReadsAlignedInPairs);
    s.append(buf, size_t(std::max(n, 0)));
    n = snprintf(buf, sizeof buf, "%ld\t%lf\t%lf\t%lf\t", long(badCycles), strandBalance, pctChimeras, pctAdapter);
    s.append(buf, size_t(std::max(n, 0)));
    return s;
}

void AlignmentSummaryMetric::titles(std::vector<std::string>& out) const { out.assign(1, title()); }

void AlignmentSummaryMetric::lines(std::vector<std::vector<std::string>>& out) const {
    out.assign(1, {dataLine()});
}

AlignmentStat::AlignmentStat(DriverContext* context, int argc, char** argv) : ReadMetricsAlgo(context, argv[0]) {
    std::vector<std::string> adapters = AlignmentSummaryMetricBuilder::defaultAdapters();
    AlgoOptions options(name_, AlgoOptions::Unknown::ThrowChar);
    options.custom("adapter_seq", "Comma separated list of adapters (default: 6 illumina adapters)",
                   [&adapters](const char* v) {
                       // A given list replaces the defaults entirely rather than adding to them.
                       adapters = splitComma(v);
                       return true;
                   });
    // Help returns before the argument and input checks, so usage can be printed without an output
    // name.
    if (helpMode()) {
        options.printUsage(stderr, "driver -i input.bam -r reference.fasta [driver_options] \\\n         --algo %s [algo_options] aln_metrics.txt");
        return;
    }
    // After parsing, optind must point at the output name, and it must be the last argument.
    optind = options.parse(argc, argv);
    if (optind >= argc) throw std::invalid_argument("AlignmentStat: missing output file");
    if (optind + 1 < argc) throw std::invalid_argument(name_ + ": extra argument after output");
    requireInputs();
    openOutput(argv[optind]);
    // Built after parsing so that the k-mers come from the adapters chosen on the command line.
    addFactory(std::make_unique<MultiCategroyAlignmentSummaryMetricBuilder>(adapters));
}

namespace {
TemplateAlgoBuilder<AlignmentStat> alignmentStatBuilder("AlignmentStat", "Metrics");
}

}  // namespace korva::metrics
