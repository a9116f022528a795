// Score-info records: selection of the far-mate reads of a window, their sort order, and the text and table record writers.
#include "algo/dedup/scoreinfo.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/strings.h"
#include "base/timer.h"
#include "driver/algo.h"
#include "readdata/read.h"
#include "readdata/readcache.h"

namespace korva::dedup {

// Turns the reads of one window into far-mate records. selectScoreInfoReads sorts the window by
// clipped 5' key and filters it, and scoreInfoWrite prints what is left, either as text lines
// filed under the mate's position or as binary records filed under the read's own.
// ScoreInfoWindows decides which windows a step can process as the cache fills; its begin must run
// before take. The settings functions carry the run's parameters in header lines or closing table
// records and parse the header lines back.
int readScore(const Read& r) {
    const uint8_t* q = r.getQual();
    // Without the 0xff test each such byte would pass the cutoff below and add 255 to the score.
    if (!q || r.length <= 0 || q[0] == 0xff) return 0;
    int s = 0;
    // The cutoff is strict: qualities 14, 15 and 30 give 45.
    for (int32_t i = 0; i < r.length; ++i)
        if (q[i] > 14) s += q[i];
    return s;
}

Locus unclippedStart(const Read& r, bool softClips) {
    int lead = 0, trail = 0;
    if (softClips) r.countClippedQuals(lead, trail, 0);
    // end is exclusive, hence the - 1: a reverse read ending at 200 with 5 clipped bases gives
    // 204. A forward read starting at 2 with 5 clipped bases wraps below zero, and
    // scoreInfoWrite's cast to int32_t turns that back into -3.
    if (r.isReverse()) return static_cast<Locus>(r.end - 1 + static_cast<uint32_t>(trail));
    return static_cast<Locus>(r.start - static_cast<uint32_t>(lead));
}

int32_t nameHash(const char* name) {
    uint32_t h = 0;
    // The signed char cast gives bytes above 127 the same negative value on platforms where char
    // is unsigned, and unsigned arithmetic makes the overflow well defined. "AB" gives 65 * 131 +
    // 66 = 8581.
    for (const char* p = name; *p; ++p) h = h * 131u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    return static_cast<int32_t>(h);
}

std::vector<std::pair<std::string, std::string>> ScoreInfoSettings::headerLines() const {
    const std::string p = kPrefix;
    std::vector<std::pair<std::string, std::string>> out;
    const ScoreInfoSettings d;
    // The two margins go out as a pair even if just one differs from its default.
    if (readahead != d.readahead || readbehind != d.readbehind) {
        out.emplace_back(p + "readahead", std::to_string(readahead));
        out.emplace_back(p + "readbehind", std::to_string(readbehind));
    }
    if (pairStartDistThr != d.pairStartDistThr) out.emplace_back(p + "pair_start_dist_thr", std::to_string(pairStartDistThr));
    if (!reduced) out.emplace_back(p + "score_info_reduce", "0");
    // A sharded run says how many stretches it covered (maybe none), then each.
    if (sharded) out.emplace_back(p + "regions", std::to_string(regions.size()));
    // Regions are 0-based with an exclusive end, the text 1-based with both ends included: start
    // 0, end 1000 becomes 1-1000. The addition is done in 64 bits so that it can't wrap.
    for (const Region& r : regions)
        out.emplace_back(p + "region", r.contig + ":" + std::to_string(uint64_t(r.start) + 1) + "-" + std::to_string(r.end));
    return out;
}

// Only fields named by a line change and regions are appended, so start from a default object to
// get the writer's settings. After an error, the lines before the bad one have already been
// applied.
std::string ScoreInfoSettings::read(const std::vector<std::string>& lines) {
    const size_t n = strlen(kPrefix);
    // -1 means no "regions" line yet. A "region" line before it, or a second "regions" line,
    // matches no branch below and ends in the final error.
    long long count = -1;
    for (const std::string& line : lines) {
        if (line.compare(0, n, kPrefix) != 0) continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) return "header line ##" + line.substr(0, 200) + " holds no value";
        const std::string key = line.substr(n, eq - n), value = line.substr(eq + 1);
        long long v = 0;
        // Used inside the branch conditions, so a value that fails to parse within its bounds also
        // falls through to the final error.
        auto number = [&](long long lo, long long hi) {
            return parseWholeInteger(value.c_str(), lo, hi, v);
        };
        if (key == "regions" && count < 0 && number(0, INT32_MAX)) {
            count = v;
            sharded = true;
        } else if (key == "region" && count >= 0) {
            // CONTIG:START-END, 1-based with both ends included; a contig name may hold ':'.
            const size_t colon = value.rfind(':');
            // The dash is looked for after the last colon, so hyphens in the contig name do no
            // harm: "HLA-A:01:5-20" gives contig "HLA-A:01", start 4 and end 20.
            const size_t dash = colon == std::string::npos ? colon : value.find('-', colon);
            long long a = 0, b = 0;
            if (colon == 0 || dash == std::string::npos ||
                !parseWholeInteger(value.substr(colon + 1, dash - colon - 1).c_str(), 1, UINT32_MAX, a) ||
                !parseWholeInteger(value.substr(dash + 1).c_str(), a, UINT32_MAX, b))
                return "header line ##" + line.substr(0, 200) + " names no region (CONTIG:START-END)";
            regions.push_back(Region{value.substr(0, colon), Locus(a - 1), Locus(b)});
        } else if (key == "readahead" && number(1, INT32_MAX / 2)) {
            readahead = static_cast<int>(v);
        } else if (key == "readbehind" && number(1, INT32_MAX)) {
            readbehind = static_cast<int>(v);
        } else if (key == "pair_start_dist_thr" && number(0, INT32_MAX)) {
            pairStartDistThr = static_cast<int>(v);
        } else if (key == "score_info_reduce" && value == "0") {
            reduced = false;
        } else {
            return "header line ##" + line.substr(0, 200) + " is not one LocusCollector writes";
        }
    }
    // Catches a header that lost some of its region lines; a count of 0 with no regions passes.
    if (count >= 0 && static_cast<size_t>(count) != regions.size())
        return "its header lists " + std::to_string(regions.size()) + " of the " + std::to_string(count) +
               " regions it says it covers";
    return std::string();
}

std::string ScoreInfoSettings::optionText() const {
    return "--readahead " + std::to_string(readahead) + " --readbehind " + std::to_string(readbehind) +
           " --pair_start_dist_thr " + std::to_string(pairStartDistThr) + (reduced ? "" : " --score_info_reduce 0");
}

bool writeTableSettings(FILE* out, const ScoreInfoSettings& settings) {
    for (const auto& [key, value] : settings.headerLines()) {
        const std::string line = key + "=" + value;
        // Same layout as the table records of scoreInfoWrite: contig and position, the 20-byte
        // block, the name length, then the name without a terminator.
        const int32_t head[2] = {-1, 0};
        const MateScoreInfo none{};
        const int32_t len = static_cast<int32_t>(std::min<size_t>(line.size(), kSettingBytes));
        fwrite(head, sizeof head, 1, out);
        fwrite(&none, sizeof none, 1, out);
        fwrite(&len, sizeof len, 1, out);
        fwrite(line.data(), 1, static_cast<size_t>(len), out);
    }
    // The stream's error flag is sticky, so one test at the end covers every fwrite above.
    return !ferror(out);
}

namespace {

struct SortEntry {
    Read* read;
    uint32_t unclipped;
    int32_t mateTid;
    int32_t strand;
    int32_t seq;
};

// Leaves seq out on purpose: it tells whether two reads share a 5' key, and sorting puts such
// reads next to each other.
bool sameKey(const SortEntry& a, const SortEntry& b) {
    return a.unclipped == b.unclipped && a.strand == b.strand && a.mateTid == b.mateTid;
}

}  // namespace

bool scoreInfoWrite(DriverContext* ctx, int start, int end, const std::vector<Read*>& reads,
                    const ScoreInfoOptions& opt, FILE* out, std::map<std::string, long>& /*counters*/, int fixmate) {
    const std::vector<Contig>* contigs = ctx && ctx->reads ? &ctx->reads->header.contigs : nullptr;
    return scoreInfoWrite(contigs, start, end, reads, opt, out, fixmate);
}

void selectScoreInfoReads(int start, int end, const std::vector<Read*>& reads, const ScoreInfoOptions& opt,
                          int fixmate, std::vector<ScoreInfoRead>& out) {
    out.clear();
    std::vector<SortEntry> entries;
    entries.reserve(reads.size());
    int32_t seq = 0;
    for (Read* r : reads) {
        SortEntry e;
        e.read = r;
        e.unclipped = unclippedStart(*r, true);
        e.mateTid = r->mateTid;
        // Bit 0 is the read's own strand, bit 1 the mate's: a forward read with a reverse mate
        // gives 2.
        e.strand = (r->isReverse() ? 1 : 0) | (r->isMateReverse() ? 2 : 0);
        // Numbered in input order before any filter, so the number stays the read's place in the
        // whole window.
        e.seq = ++seq;
        entries.push_back(e);
    }
    // seq as the last key leaves no ties, so the unstable std::sort still gives one fixed order.
    std::sort(entries.begin(), entries.end(), [](const SortEntry& a, const SortEntry& b) {
        if (a.unclipped != b.unclipped) return a.unclipped < b.unclipped;
        if (a.strand != b.strand) return a.strand < b.strand;
        if (a.mateTid != b.mateTid) return a.mateTid < b.mateTid;
        return a.seq < b.seq;
    });
    // With fixmate, reads that are unmapped or have an unmapped mate pass this mask.
    const uint32_t mask = fixmate ? kFlagNotPrimary : kFlagNotPrimary | kFlagEitherUnmapped;
    const bool reduce = !fixmate && opt.scoreInfoReduce != 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Read& r = *entries[i].read;
        uint32_t word = r.filterWord();
        if (word & mask) continue;
        if (!r.isPaired()) continue;

        // A mate whose contig is unknown has no position to file the record under.
        if (r.mateTid < 0) continue;
        // Mates on different contigs are far at any distance. On one contig the starts are
        // compared, threshold included: with 600, starts 1000 and 1600 are far, 1000 and 1599 are
        // not.
        bool far;
        if (r.tid >= 0 && r.mateTid >= 0 && r.tid != r.mateTid) far = true;
        else far = std::llabs(static_cast<long long>(static_cast<int32_t>(r.start)) - r.mateStart) >= opt.pairStartDistThr;
        if (!far) continue;
        int32_t pos = static_cast<int32_t>(r.start);
        // Reads of the margins are dropped only here, after sorting, because they must still count
        // in the numbering and as partners in the key test below.
        if (pos < start || pos >= end) continue;
        if (reduce) {
            // Looking at both neighbours is enough since equal keys are adjacent. The neighbours
            // include reads rejected by the checks above, so a read can keep its record though its
            // partner gets none.
            bool shared = (i > 0 && sameKey(entries[i - 1], entries[i])) ||
                          (i + 1 < entries.size() && sameKey(entries[i + 1], entries[i]));
            if (!shared) continue;
        }
        out.push_back(ScoreInfoRead{entries[i].read, entries[i].unclipped, entries[i].seq});
    }
}

bool scoreInfoWrite(const std::vector<Contig>* contigs, int start, int end, const std::vector<Read*>& reads,
                    const ScoreInfoOptions& opt, FILE* out, int fixmate) {
    std::vector<ScoreInfoRead> selected;
    selectScoreInfoReads(start, end, reads, opt, fixmate, selected);
    // Any format other than "vcf" selects the table form.
    const bool text = opt.scoreInfoFormat == "vcf";
    for (const ScoreInfoRead& s : selected) {
        const Read& r = *s.read;
        int32_t pos = static_cast<int32_t>(r.start);
        MateScoreInfo m{static_cast<int32_t>(r.end), static_cast<int32_t>(s.unclipped),
                        static_cast<int32_t>(r.filterWord()), readScore(r), s.seq};
        if (text) {
            if (!contigs || static_cast<size_t>(r.mateTid) >= contigs->size()) continue;
            // The value fields stand in another order than in MateScoreInfo: unclipped, end,
            // score, flag, seq, name. The position is the mate's, made 1-based.
            fprintf(out, "%s\t%u\t*\t*\t*\t*\t*\t%d;%d;%d;%d;%d;%s\n", (*contigs)[r.mateTid].name,
                    static_cast<uint32_t>(r.mateStart) + 1, m.unclipped, m.end, m.score, m.flag, m.seq, r.name);
        } else {
            int32_t head[2] = {r.tid, pos};
            int32_t len = static_cast<int32_t>(strlen(r.name));
            fwrite(head, sizeof head, 1, out);
            fwrite(&m, sizeof m, 1, out);
            fwrite(&len, sizeof len, 1, out);
            fwrite(r.name, 1, len, out);
        }
    }
    return !ferror(out);
}

// ---- ScoreInfoWindows ----

void ScoreInfoWindows::begin(Locus pieceStart, Locus pieceEnd, Locus stepStart, Locus stepEnd, int readahead,
                             int readbehind) {
    // With a piece from 0, a step from 5000 and a readahead of 600, window_ becomes 5600 / 1000 =
    // 5. That window, [5000, 6000), selects starts in [4400, 5400) and so holds the step's first
    // reads.
    pieceStart_ = pieceStart;
    pieceEnd_ = pieceEnd;
    stepStart_ = stepStart;
    stepEnd_ = stepEnd;
    readahead_ = readahead;
    readbehind_ = readbehind;
    // The first window whose reads the step selects: window k selects the reads that start in
    // [start_k - readahead, end_k - readahead), the piece's first from the piece's start.
    window_ = (uint64_t(stepStart) - pieceStart + uint64_t(readahead)) / kWindow;
}

Locus ScoreInfoWindows::windowStart(uint64_t k) const {
    return Locus(std::min<uint64_t>(pieceStart_ + k * kWindow, pieceEnd_));
}

Locus ScoreInfoWindows::needFrom() const { return locusSub(windowStart(window_), readbehind_); }

// The last window the step needs starts before stepEnd_ + readahead, so it ends at most kWindow
// later. The outer readahead is for the piece's last window, which fetches past its own end.
Locus ScoreInfoWindows::needTo() const {
    return locusAdd(Locus(std::min<uint64_t>(uint64_t(stepEnd_) + kWindow + uint64_t(readahead_), pieceEnd_)),
                    readahead_);
}

void ScoreInfoWindows::take(ReadCache* cache, Locus we, std::vector<Read*>& reads,
                            const std::function<void(int, int, const std::vector<Read*>&)>& fn) {
    static TimerStats* fetchTimer = getTimer("fetch");
    // Records are numbered and reduced in the windows one pass over the piece makes, of
    // kWindow bases from its start, whatever the run's steps and windows: a window is taken once
    // its reads are all in the cache (at the step's last window, every one left).
    for (;;) {
        const Locus ws = windowStart(window_), wend = windowStart(window_ + 1);
        // No window follows to select the piece's last readahead bases, so this one selects up to
        // the piece's end.
        const bool lastOfPiece = wend == pieceEnd_;
        const Locus selStart = std::max(pieceStart_, locusSub(ws, readahead_));
        const Locus selEnd = lastOfPiece ? pieceEnd_ : locusSub(wend, readahead_);
        if (selStart >= stepEnd_ || ws >= pieceEnd_) break;
        const Locus fetchEnd = lastOfPiece ? locusAdd(wend, readahead_) : wend;
        // window_ is not advanced, so the next call resumes with this same window.
        if (we != stepEnd_ && fetchEnd > we) break;
        reads.clear();
        {
            ScopedTimer t(fetchTimer);
            if (cache) cache->fetch(locusSub(ws, readbehind_), fetchEnd, 0, reads);
        }
        // A window that straddles two steps is fetched whole by both, which keeps its numbering
        // equal, and each step passes on only its own part.
        const Locus s = std::max(selStart, stepStart_), e = std::min(selEnd, stepEnd_);
        if (s < e)
            fn(static_cast<int>(std::min<Locus>(s, INT32_MAX)), static_cast<int>(std::min<Locus>(e, INT32_MAX)), reads);
        ++window_;
    }
}

}  // namespace korva::dedup
