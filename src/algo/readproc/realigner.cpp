// The Realigner algo and its engine: options, set-up checks, widened steps, the per-window schedule of targets, emission and cleaning.
#include "algo/readproc/realigner.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include "algo/readproc/realigner_debug.h"
#include "base/options.h"
#include "base/runstatus.h"
#include "base/timer.h"
#include "output/outputfiles.h"
#include "readdata/fasta.h"
#include "readdata/mergedheader.h"
#include "readdata/read.h"
#include "readdata/readcache.h"
#include "readdata/vcfcache.h"

namespace korva::readproc {

using readwriter::ReadWriter;

// Set from the dbglevel environment variable by the Realigner constructor and tested bit by bit
// against the kRealignTrace values. One variable serves all engines of the process.
int debugMask = 0;

namespace {

constexpr int32_t kMaxInsertSize = 3000;
// Compared with eventStop - eventStart, so an event from 1000 to 1499 is still cleaned and one
// from 1000 to 1500 is not.
constexpr int32_t kMaxEventSpan = 499;
// Counts the reads to clean and the reads passed over together; the 20000th read of one event
// trips the limit.
constexpr size_t kMaxEventReads = 19999;

}  // namespace

// Exact, case-sensitive match; a null platform counts as none of the three.
bool isPlatform454(const char* p) {
    return p && (strcmp(p, "454") == 0 || strcmp(p, "LS454") == 0 || strcmp(p, "IONTORRENT") == 0);
}

// With no read groups at all, all stays true and some false, and realignerMayClean then refuses
// every read.
void readGroupPlatforms454(const std::vector<ReadGroup>& groups, bool& all, bool& some) {
    all = true;
    some = false;
    for (const ReadGroup& rg : groups) {
        if (isPlatform454(rg.platform))
            some = true;
        else
            all = false;
    }
}

// The positions are unsigned, so the low side is compared before subtracting, which would
// otherwise wrap to a huge start. The high side is summed in 64 bits for the same reason and cut
// at the contig length; a length of 0 therefore gives an end of 0.
void widenStep(uint32_t stepStart, uint32_t stepEnd, uint32_t contigLength, uint32_t& start, uint32_t& end) {
    start = stepStart < kRealignMargin ? 0 : stepStart - kRealignMargin;
    end = uint32_t(std::min<uint64_t>(uint64_t(stepEnd) + kRealignMargin, contigLength));
}

// Decides whether a read may be realigned around an event; a refused read is still written, only
// unchanged. A template length of 3000 or -3000 passes and 3001 does not. In a mixed file the
// platform is judged per read, and a read without a read group is not held back by it.
bool realignerMayClean(const Read& r, bool all454, bool some454) {
    if (all454) return false;
    if ((r.flag & (kFlagUnmapped | kFlagSecondary | kFlagQcFail)) || r.mapq == 0) return false;


    if (r.start == Locus(-1)) return false;
    if (r.extFlags & kExtMateOtherContig) return false;
    if (r.tlen < -kMaxInsertSize || r.tlen > kMaxInsertSize) return false;
    if (some454 && r.rg && isPlatform454(r.rg->platform)) return false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// The algo

Realigner::Realigner(DriverContext* context, int argc, char** argv) : ReadWriter(context, argv[0]) {
    appendCommandLine(argc, argv);
    std::string intervalList;
    bool haveIntervalList = false;
    AlgoOptions options(name_);
    options
        .custom("known_sites", "VCF file of known indel",
                [this](const char* v) {
                    // Runs inside options.parse, before the constructor has checked context_,
                    // hence the null guard on the reference below.
                    knownPaths_.push_back(v);
                    requireVcfContigs(context_ ? context_->reference : nullptr, v, false, name_);
                    return true;
                })
        .letter('k');
    // Read-consensus pairs per task of the consensus search; 0 keeps the search on one thread.
    options.integer("chunk_size", nullptr, chunkSize_).range(0, INT32_MAX);
    addWriterOptions(options);
    options.custom("interval_list", "Interval list to create realign targets", [&](const char* v) {
        intervalList = v;
        haveIntervalList = true;
        return true;
    });
    // Help returns before any check or load, so an object made in this mode has no output path,
    // targets or known sites.
    if (helpMode()) {
        options.printUsage(stderr, "driver -i input.bam -r reference.fasta [driver_options] \\\n         --algo %s [algo_options] output.bam");
        return;
    }
    optind = options.parse(argc, argv);
    if (optind >= argc) throw std::invalid_argument(name_ + ": missing output file");
    if (optind + 1 < argc) throw std::invalid_argument(name_ + ": extra argument after output");
    const bool haveReads = context_ && context_->reads;
    // After this test and the next, the rest of the constructor may use context_, its reference
    // and its reads without further null checks.
    if (!context_ || !context_->reference)
        throw std::invalid_argument(name_ + (haveReads ? ": missing reference" : ": missing reference and bam input"));
    if (!haveReads) throw std::invalid_argument(name_ + ": missing bam input");
    outputPath_ = argv[optind];
    supportedModes_ |= MODE_SHARDED;
    for (const std::string& p : knownPaths_) addRunInput(p, name_ + " --known_sites", true);
    if (haveIntervalList) addRunInput(intervalList, name_ + " --interval_list");

    if (haveIntervalList) {
        if (!targetSet_.load(intervalList.c_str()))
            throw InputError(name_ + ": Failed to load interval list " + intervalList);
        // Targets decide where reads are realigned: a line that is no interval is refused rather
        // than passed over, and a list that leaves no target on the reference is refused.
        if (targetSet_.skippedLines() > 0)
            throw InputError(name_ + ": interval list " + intervalList + " " + targetSet_.firstSkipped() +
                             " is not an interval (contig, start, end)");
        targetSet_.sortAndMerge();
        std::vector<Contig> contigs;
        std::map<std::string, int> ids;
        context_->reference->getContigs(contigs, ids);
        if (!targetSet_.checkHeader(contigs, 0))
            throw InputError(name_ + ": the contig lists in target list and reference file are not matched\n" + name_ +
                             ": " + intervalList + ": " + targetSet_.error());
        checkTargetContigs(intervalList, ids);
        // Set only once the list has passed the checks above. beginShard looks up the contig's
        // intervals only when this is set, and gets a null pointer for a contig the list does not
        // name.
        hasIntervalList_ = true;
        targetSet_.toIntervalMap(targets_);
    }
    for (const std::string& p : knownPaths_) known_.push_back(std::make_unique<VCFCache>(p.c_str()));

    // Setting dbglevel to anything, even 0, also turns the refusal of intervals into a warning.
    // The value is read as decimal, and text that is no number gives 0.
    const char* dbg = getenv("dbglevel");
    if (dbg) {
        debugMask = int(strtol(dbg, nullptr, 10));
        if (context_->intervals)
            fprintf(stderr, "Warning: %s: reads outside the intervals are not written\n", name_.c_str());
    } else if (context_->intervals) {
        throw std::invalid_argument(name_ + ": interval is not supported");
    }

    readGroupPlatforms454(context_->reads->header.readGroups, all454_, some454_);
}

// Sorts the intervals into those on reference contigs and those on foreign ones; names and lists
// run in parallel by index. With 3 intervals on known contigs and 2 on foreign ones the run goes
// on with a warning; with 0 and 2, or 0 and 0, it stops with an InputError.
void Realigner::checkTargetContigs(const std::string& path, const std::map<std::string, int>& reference) const {
    int64_t kept = 0, foreign = 0;
    std::string firstForeign;
    const auto& names = targetSet_.contigNames();
    const auto& lists = targetSet_.targets();
    for (size_t i = 0; i < lists.size() && i < names.size(); ++i) {
        if (lists[i].empty()) continue;
        if (reference.count(names[i])) {
            kept += int64_t(lists[i].size());
        } else {
            if (foreign == 0) firstForeign = names[i];
            foreign += int64_t(lists[i].size());
        }
    }
    if (kept == 0 && foreign == 0) throw InputError(name_ + ": interval list " + path + " holds no interval");
    if (kept == 0)
        throw InputError(name_ + ": interval list " + path + " names no contig of the reference (the first: " +
                         firstForeign + ")");
    if (foreign > 0)
        fprintf(stderr, "Warning: %s: %lld intervals of %s lie on contigs the reference does not have (the first on %s)\n",
                name_.c_str(), (long long)foreign, path.c_str(), firstForeign.c_str());
}

Realigner::~Realigner() = default;

// The engine keeps a plain pointer to this object and reads its options and targets while running,
// so the Realigner must outlive its engines.
std::unique_ptr<Algo::Engine> Realigner::createEngine(DriverContext* walkerContext, int) {
    return std::make_unique<Engine>(walkerContext, this);
}

// ---------------------------------------------------------------------------------------------
// The engine

Realigner::Engine::Engine(DriverContext* context, Realigner* algo)
    : ReadWriter::Engine(context, algo),
      realigner_(algo),
      fixer_(context, [this](BamRecord* r) { write(r); }, kMaxInsertSize, 200, algo->flushSize_) {
    // Each engine copies the caches, because beginShard and process set the contig and advance on
    // them as that engine moves along.
    for (const auto& v : algo->known_) known_.push_back(std::make_unique<VCFCache>(*v));
}

Realigner::Engine::~Engine() {
    // Done in the body, while the members and the base class that the fixer's write callback uses
    // still exist.
    fixer_.reset(0);
}

// Tests the step as given, half open, not the widened start and end. An event in the margin is
// thus traced only by the shard whose own step holds it.
bool Realigner::Engine::inStep(int64_t pos) const {
    return pos >= int64_t(context_->step.start) && pos < int64_t(context_->step.end);
}

// Resets everything that carries over between windows. lastHandled_ must be cleared because it
// points at a read of the previous shard, which firstUnhandled would look for in vain. The widened
// range has to be set first, since markedUpTo_ and the fixer start from it.
void Realigner::Engine::beginShard() {
    ReadWriter::Engine::beginShard();
    const uint32_t length = context_->contig ? context_->contig->length : 0;
    widenStep(context_->step.start, context_->step.end, length, start, end);
    markedUpTo_ = start;
    lastHandled_ = nullptr;
    handledStarts_.clear();
    pending_.clear();
    for (const auto& v : known_) v->setContig(context_->step.contig);
    fixer_.trace = (debugMask & kRealignTraceMates) ? stderr : nullptr;
    fixer_.reset(start);
    if (realigner_->hasIntervalList_) {
        intervalIndex_ = 0;
        auto it = realigner_->targets_.find(context_->step.contig ? context_->step.contig : "");
        contigIntervals_ = it == realigner_->targets_.end() ? nullptr : &it->second;
    }
}

// Handles one window: marks targets up to its end, fetches the reads not yet handled, then takes
// the targets in order. For each, emit releases the reads that end at or before it and
// separateReadsToClean takes those up to its stop. What cannot be settled yet stays for the next
// window, and start moves up to what is still needed.
void Realigner::Engine::process(Locus begin, Locus windowEnd) {
    static TimerStats* advanceTimer = getTimer("vcfadvance");
    static TimerStats* targetTimer = getTimer("execCreateTarget");
    static TimerStats* fetchTimer = getTimer("readfetch");
    static TimerStats* alignTimer = getTimer("execTargetAlign");
    // The window that reaches the step's end is stretched to the widened end, so the margin is
    // worked through in the same call.
    const uint32_t e = windowEnd == context_->step.end ? end : windowEnd;
    const bool last = e == end;
    if (!known_.empty()) {
        ScopedTimer t(advanceTimer);
        for (const auto& v : known_) v->advance(start, e);
    }
    {
        ScopedTimer t(targetTimer);
        // Begins where the previous call stopped, so overlapping fetches do not mark the same
        // positions twice.
        createTargets(markedUpTo_, e);
        markedUpTo_ = std::max(markedUpTo_, e);
    }
    uint32_t d = start;
    // Fetches from the start of the last handled read, not one past it: firstUnhandled has to find
    // that read in the list, and unhandled reads may share its start.
    if (lastHandled_) d = std::max<uint32_t>(d, lastHandled_->start);
    if (debugMask & kRealignTraceWindow) fprintf(stderr, "s = %d e = %d s_ = %d \n", int(begin), int(e), int(d));
    reads_.clear();
    if (context_->reads && e > d) {
        ScopedTimer t(fetchTimer);
        context_->reads->fetch(d, e, 0, reads_);
    }
    {
        ScopedTimer t(alignTimer);
        if (pending_.empty()) {
            emit(e, true, reads_);
        } else {
            // The newest target is set aside because reads beyond this window may still belong to
            // it. With farestPos 5200 and a window ending at 5000 it goes back to pending_, and a
            // later window ending at 6000 cleans it. The earlier targets are cleaned at once.
            RealignEvent aside = std::move(pending_.back());
            pending_.pop_back();
            for (const RealignEvent& ev : pending_) {
                emit(uint32_t(ev.start()), true, reads_);
                separateReadsToClean(ev, reads_);
            }
            pending_.clear();
            emit(uint32_t(aside.start()), true, reads_);
            if (last || aside.farestPos <= 0 || int64_t(e) >= int64_t(aside.farestPos))
                separateReadsToClean(aside, reads_);
            else
                pending_.push_back(std::move(aside));
        }
    }
    // No target can follow, so all remaining reads leave whatever their end, and the fixer then
    // lets go of what it holds.
    if (last) {
        emit(0, false, reads_);
        fixer_.flush();
    }
    // The lowest position whose reads are still needed.
    const uint32_t old = start;
    uint32_t x = e;
    if (!pending_.empty() && pending_.back().start() > 0) x = uint32_t(pending_.back().start());
    if (lastHandled_) x = std::max(std::min(x, uint32_t(lastHandled_->start)), old);
    // Never moves back. With e 5000, a pending target at 4800, the last handled read at 4700,
    // fixer_.minPos 4650 and an old start of 4000, x becomes 4700 and start 4650.
    start = std::max(std::min(x, fixer_.minPos), old);
}

// The caller owns the returned record and must free it or hand it to the fixer.
BamRecord* Realigner::Engine::copyRecord(const Read* read) {
    BamRecord* r = bamRecordAlloc();
    try {
        read->encode(*r);
    } catch (...) {
        bamRecordFree(r);
        throw;
    }
    return r;
}

// Must be called in list order for every read that leaves, before the next firstUnhandled. The
// trimming loop cannot empty handledStarts_, since the start just added never meets its condition.
void Realigner::Engine::handled(const Read* r) {
    lastHandled_ = r;
    handledStarts_.push_back(r->start);
    // Kept for the depth test of cleaning, which looks 3000 bases back.
    while (handledStarts_.front() + 8000u < r->start) handledStarts_.pop_front();
}

// Refreshes only the tags the record already has and adds none; without any of the three it saves
// the reference fetch. The found pointers serve as presence flags only, so setting one tag cannot
// spoil the test for the next.
void Realigner::Engine::updateAlignmentTags(BamRecord* r) {
    uint8_t* nm = bamAuxFind(r, "NM");
    uint8_t* uq = bamAuxFind(r, "UQ");
    uint8_t* md = bamAuxFind(r, "MD");
    if (!nm && !uq && !md) return;
    const int64_t beg = r->pos, end = bamRecordEnd(r);
    refBuffer_.assign(size_t(std::max<int64_t>(end - beg, 0)), 'N');
    if (end > beg && context_->reference &&
        context_->reference->fetch(context_->step.contig, Locus(beg), Locus(end), &refBuffer_[0]) < 0)
        throw InputError(std::string("Realigner: cannot read the reference at ") + context_->step.contig);
    std::string mdText;
    const AlignmentTagValues v =
        bamAlignmentTagValues(r, refBuffer_.data(), int64_t(refBuffer_.size()), md ? &mdText : nullptr);
    if (nm) bamAuxSetInt(r, "NM", v.nm);
    if (uq) bamAuxSetInt(r, "UQ", v.uq);
    if (md) bamAuxSetString(r, "MD", mdText.c_str());
}

// Compares addresses, not contents, so a read must stay the same object in the cache from window
// to window. Throwing is preferred to guessing a place, which would write reads twice or lose
// them.
size_t Realigner::Engine::firstUnhandled(const std::vector<Read*>& reads) const {
    if (!lastHandled_) return 0;
    // Reads leave in list order, so the last handled read is in the list (fetched from its start)
    // and everything before it has left.
    for (size_t i = 0; i < reads.size(); ++i)
        if (reads[i] == lastHandled_) return i + 1;
    throw std::runtime_error("Realigner: the last written read left the read cache");
}

// Stops at the first read that ends past upper, even if later ones end earlier. With ends 150,
// 260, 180 and upper 200 only the first leaves; skipping ahead would break the list order
// firstUnhandled relies on.
void Realigner::Engine::emit(uint32_t upper, bool bounded, const std::vector<Read*>& reads) {
    for (size_t i = firstUnhandled(reads); i < reads.size(); ++i) {
        const Read* r = reads[i];
        if (bounded && r->end > upper) break;
        BamRecord* rec = copyRecord(r);
        if (debugMask & kRealignTraceEmit) {
            fputs("emit ", stderr);
            printReadSam(stderr, rec, false);
            fputc('\n', stderr);
        }
        handled(r);
        fixer_.addRead(rec, false, true);
    }
}

void Realigner::Engine::separateReadsToClean(const RealignEvent& ev, const std::vector<Read*>& reads) {
    static TimerStats* separateTimer = getTimer("separateReadsToClean");
    static TimerStats* cleanTimer = getTimer("cleanRead");
    static TimerStats* memTimer = getTimer("cleanAlignedReadMem");
    // A refused event handles no read; its reads remain for a later target or emit.
    if (!(ev.eventStart >= 0 && ev.eventStart <= ev.eventStop && ev.eventStop - ev.eventStart <= kMaxEventSpan)) return;
    if ((debugMask & kRealignTraceSpan) && inStep(ev.eventStart)) {
        fprintf(stderr, "%s:%d", ev.contig ? ev.contig : "", ev.eventStart + 1);
        if (ev.eventStop > ev.eventStart) fprintf(stderr, "-%d", ev.eventStop + 1);
        fputc('\n', stderr);
    }
    std::vector<const BAMRead*> toClean;
    std::vector<const Read*> notToClean;
    {
        ScopedTimer t(separateTimer);
        const bool all454 = realigner_->all454_, some454 = realigner_->some454_;
        for (size_t i = firstUnhandled(reads); i < reads.size(); ++i) {
            const Read* r = reads[i];
            // For an event from 100 to 105, a read starting at 105 is taken and one starting at
            // 106 ends the walk. A read whose end is 100 does not reach the event and passes
            // unchanged.
            if (int64_t(r->start) > int64_t(ev.eventStop)) break;
            handled(r);
            if (int64_t(r->end) <= int64_t(ev.eventStart)) {
                notToClean.push_back(r);
                continue;
            }
            const BAMRead* b = realignerMayClean(*r, all454, some454) ? dynamic_cast<const BAMRead*>(r) : nullptr;
            if (b)
                toClean.push_back(b);
            else
                notToClean.push_back(r);
            if (toClean.size() + notToClean.size() > kMaxEventReads) {
                // Too deep to clean: written unchanged; the reads not walked leave through emit.
                RealignedMap none;
                outputCleanedReads(toClean, notToClean, none);
                return;
            }
        }
    }
    if (toClean.empty() && notToClean.empty()) return;
    // Maps a read to its realigned form. The values are owned here and deleted on both ways out
    // below; a read missing from the map is written as it came.
    RealignedMap realigned;
    if (!toClean.empty()) {
        ScopedTimer t(cleanTimer);
        cleanReads(ev, toClean, realigned);
    }
    try {
        outputCleanedReads(toClean, notToClean, realigned);
    } catch (...) {
        for (auto& kv : realigned) delete kv.second;
        throw;
    }
    ScopedTimer t(memTimer);
    for (auto& kv : realigned) delete kv.second;
}

void Realigner::Engine::outputCleanedReads(const std::vector<const BAMRead*>& toClean,
                                           const std::vector<const Read*>& notToClean, RealignedMap& realigned) {
    static TimerStats* outputTimer = getTimer("outputCleanedReads");
    ScopedTimer t(outputTimer);
    if (debugMask & kRealignTraceClean) {
        fputs("readsNotToClean:\n", stderr);
        for (const Read* r : notToClean) {
            BamRecord* rec = copyRecord(r);
            printReadSam(stderr, rec, false);
            fputc('\n', stderr);
            bamRecordFree(rec);
        }
        fputs("readsToClean:\n", stderr);
        for (const BAMRead* r : toClean) {
            auto it = realigned.find(r);
            BamRecord* rec = it != realigned.end() ? it->second->toBamRecord(false) : copyRecord(r);
            printReadSam(stderr, rec, false);
            fputc('\n', stderr);
            // Only the copy is freed: toBamRecord(false) leaves the record with the realigned
            // read, which is used again below.
            if (it == realigned.end()) bamRecordFree(rec);
        }
        fputs("-----\n", stderr);
    }
    struct Entry {
        BamRecord* rec;
        bool modified;
    };
    std::vector<Entry> list;
    // Room for all entries up front keeps push_back from reallocating, which could fail and lose
    // the record just made.
    list.reserve(toClean.size() + notToClean.size());
    try {
        for (const Read* r : notToClean) list.push_back({copyRecord(r), false});
        for (const BAMRead* r : toClean) {
            auto it = realigned.find(r);
            if (it != realigned.end()) {
                list.push_back({it->second->toBamRecord(true), true});
                // Done once the record is in the list, so that a failed reference fetch frees it
                // with the others.
                updateAlignmentTags(list.back().rec);
            }
            else
                list.push_back({copyRecord(r), false});
        }
    } catch (...) {
        for (Entry& x : list) bamRecordFree(x.rec);
        throw;
    }
    // Realigned reads may have moved, and the two groups were appended one after the other.
    // Entries that compare equal keep that order, uncleaned reads first.
    std::stable_sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) {
        return bamRecordDiff(a.rec, b.rec, 1, nullptr, nullptr, false, 0) < 0;
    });
    for (size_t i = 0; i < list.size(); ++i) {
        if (debugMask & kRealignTraceEmit) {
            fputs("emit ", stderr);
            printReadSam(stderr, list[i].rec, false);
            fputc('\n', stderr);
        }
        BamRecord* rec = list[i].rec;
        // The fixer owns the record from the call on, even when it throws, so the handler frees
        // only the entries after this one.
        list[i].rec = nullptr;
        try {
            fixer_.addRead(rec, list[i].modified, false);
        } catch (...) {
            for (size_t j = i + 1; j < list.size(); ++j) bamRecordFree(list[j].rec);
            throw;
        }
    }
}

namespace {
TemplateAlgoBuilder<Realigner> realignerBuilder("Realigner", "Realigner");
}  // namespace

}  // namespace korva::readproc
