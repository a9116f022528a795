// Score-info records: selection of the far-mate reads of a window, their sort order, and the text and table record writers.
#include "algo/dedup/scoreinfo.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "driver/algo.h"
#include "readdata/read.h"
#include "readdata/readcache.h"

namespace korva::dedup {

int readScore(const Read& r) {
    const uint8_t* q = r.getQual();
    if (!q || r.length <= 0 || q[0] == 0xff) return 0;
    int s = 0;
    for (int32_t i = 0; i < r.length; ++i)
        if (q[i] > 14) s += q[i];
    return s;
}

Locus unclippedStart(const Read& r, bool softClips) {
    int lead = 0, trail = 0;
    if (softClips) r.countClippedQuals(lead, trail, 0);
    if (r.isReverse()) return static_cast<Locus>(r.end - 1 + static_cast<uint32_t>(trail));
    return static_cast<Locus>(r.start - static_cast<uint32_t>(lead));
}

int32_t nameHash(const char* name) {
    uint32_t h = 0;
    for (const char* p = name; *p; ++p) h = h * 131u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    return static_cast<int32_t>(h);
}

namespace {

struct SortEntry {
    Read* read;
    uint32_t unclipped;
    int32_t mateTid;
    int32_t strand;
    int32_t seq;
};

bool sameKey(const SortEntry& a, const SortEntry& b) {
    return a.unclipped == b.unclipped && a.strand == b.strand && a.mateTid == b.mateTid;
}

}  // namespace

bool scoreInfoWrite(DriverContext* ctx, int start, int end, const std::vector<Read*>& reads,
                    const ScoreInfoOptions& opt, FILE* out, std::map<std::string, long>& /*counters*/, int fixmate) {
    const std::vector<Contig>* contigs = ctx && ctx->reads ? &ctx->reads->header.contigs : nullptr;
    return scoreInfoWrite(contigs, start, end, reads, opt, out, fixmate);
}

bool scoreInfoWrite(const std::vector<Contig>* contigs, int start, int end, const std::vector<Read*>& reads,
                    const ScoreInfoOptions& opt, FILE* out, int fixmate) {
    std::vector<SortEntry> entries;
    entries.reserve(reads.size());
    int32_t seq = 0;
    for (Read* r : reads) {
        SortEntry e;
        e.read = r;
        e.unclipped = unclippedStart(*r, true);
        e.mateTid = r->mateTid;
        e.strand = (r->isReverse() ? 1 : 0) | (r->isMateReverse() ? 2 : 0);
        e.seq = ++seq;
        entries.push_back(e);
    }
    std::sort(entries.begin(), entries.end(), [](const SortEntry& a, const SortEntry& b) {
        if (a.unclipped != b.unclipped) return a.unclipped < b.unclipped;
        if (a.strand != b.strand) return a.strand < b.strand;
        if (a.mateTid != b.mateTid) return a.mateTid < b.mateTid;
        return a.seq < b.seq;
    });
    const uint32_t mask = fixmate ? kFlagNotPrimary : kFlagNotPrimary | kFlagEitherUnmapped;
    const bool reduce = !fixmate && opt.scoreInfoReduce != 0;
    const bool text = opt.scoreInfoFormat == "vcf";
    for (size_t i = 0; i < entries.size(); ++i) {
        const Read& r = *entries[i].read;
        uint32_t word = r.filterWord();
        if (word & mask) continue;
        if (!r.isPaired()) continue;

        // A mate whose contig is unknown has no position to file the record under.
        if (r.mateTid < 0) continue;
        bool far;
        if (r.tid >= 0 && r.mateTid >= 0 && r.tid != r.mateTid) far = true;
        else far = std::llabs(static_cast<long long>(static_cast<int32_t>(r.start)) - r.mateStart) >= opt.pairStartDistThr;
        if (!far) continue;
        int32_t pos = static_cast<int32_t>(r.start);
        if (pos < start || pos >= end) continue;
        if (reduce) {
            bool shared = (i > 0 && sameKey(entries[i - 1], entries[i])) ||
                          (i + 1 < entries.size() && sameKey(entries[i + 1], entries[i]));
            if (!shared) continue;
        }
        MateScoreInfo m{static_cast<int32_t>(r.end), static_cast<int32_t>(entries[i].unclipped),
                        static_cast<int32_t>(word), readScore(r), entries[i].seq};
        if (text) {
            if (!contigs || static_cast<size_t>(r.mateTid) >= contigs->size()) continue;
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

}  // namespace korva::dedup
