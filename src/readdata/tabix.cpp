// Tabix: building, merging, folding, saving, loading and querying .tbi indexes.
#include "readdata/tabix.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "readdata/bgzfhandle.h"

namespace korva::inline readdata {

namespace {

// Level l covers the range with bins of 2^kLevelShift[l] positions, eight times as many as the
// level above, so position p lies in bin kLevelFirst[l] + (p >> kLevelShift[l]). Position 20000 is
// in bin 4681 + 1 = 4682 at the deepest level and in bin 585 one level up.
constexpr uint32_t kLevelFirst[6] = {0, 1, 9, 73, 585, 4681};
constexpr int kLevelShift[6] = {29, 26, 23, 20, 17, 14};

// A BGZF block inflates to at most 64 KiB and takes at least 28 bytes on disk: no count in a
// .tbi can describe more data than that ratio allows.
constexpr uint64_t kMaxInflation = 65536 / 28 + 1;

// Sorts the chunks from index from on and joins those that overlap or touch; entries before from
// stay as they are. [10,20), [20,30), [40,50) become [10,30), [40,50). With compressed set only
// the block offsets (the bits above the low 16) are compared, so a chunk that starts in the block
// where the previous one ends is joined too.
void sortAndMerge(GenomeIndex::ChunkList& list, size_t from, bool compressed) {
    std::sort(list.begin() + from, list.end(), [](const GenomeIndex::Chunk& a, const GenomeIndex::Chunk& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
    });
    size_t w = from;
    for (size_t r = from; r < list.size(); ++r) {
        if (r == from) {
            w = from + 1;
            continue;
        }
        // w is one past the last chunk kept. When list[r] is joined to that chunk the larger end
        // wins, since a chunk nested in cur must not shorten it.
        auto& cur = list[w - 1];
        bool after = compressed ? (list[r].begin >> 16) > (cur.end >> 16) : list[r].begin > cur.end;
        if (after)
            list[w++] = list[r];
        else
            cur.end = std::max(cur.end, list[r].end);
    }
    list.resize(std::max(w, from));
}

}  // namespace

// Tries the levels from the smallest bins up and returns the first bin that holds both the first
// and the last position. [16383, 16385) crosses a 16 KB border, so it goes to bin 585 instead of
// 4681 or 4682. An empty interval counts as the single position beg.
uint32_t tabixReg2bin(uint32_t beg, uint32_t end) {
    uint32_t e = end > beg ? end - 1 : beg;
    if (beg >> 14 == e >> 14) return 4681 + (beg >> 14);
    if (beg >> 17 == e >> 17) return 585 + (beg >> 17);
    if (beg >> 20 == e >> 20) return 73 + (beg >> 20);
    if (beg >> 23 == e >> 23) return 9 + (beg >> 23);
    if (beg >> 26 == e >> 26) return 1 + (beg >> 26);
    if (beg >> 29 == e >> 29) return beg >> 29;
    return 0;
}

// Fills only the format and column words; the magic, the contig count and the names length stay
// zero until save sets them.
Tabix::Header tabixPreset(const std::string& type) {
    Tabix::Header h;
    auto is = [&](const char* t) { return strcasecmp(type.c_str(), t) == 0; };
    if (is("sam")) {
        h.format = 1, h.col_seq = 3, h.col_beg = 4, h.col_end = 4, h.meta = '@';
    } else if (is("vcf")) {
        h.format = 2, h.col_seq = 1, h.col_beg = 2, h.col_end = 2, h.meta = '#';
    } else if (is("bed")) {
        // load masks the bit 0x10000 off before it looks at the format.
        h.format = 0x10000, h.col_seq = 1, h.col_beg = 2, h.col_end = 3, h.meta = '#';
    } else if (is("gff")) {
        h.format = 0, h.col_seq = 1, h.col_beg = 4, h.col_end = 5, h.meta = '#';
    }
    return h;
}

// A given type wins over the file name, but compressed is set from the name either way.
// "calls.bed" gives "bed", "calls.bed.gz" gives "bed" with compressed set, and "calls" or
// "calls.gz" gives "vcf".
std::string tabixTypeWord(const std::string& paramType, const char* dataPath, bool* compressed) {
    // The directory part goes first, so that a dot in it is not taken for the start of an
    // extension.
    const char* base = strrchr(dataPath, '/');
    std::string name(base ? base + 1 : dataPath);
    *compressed = false;
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) return paramType.empty() ? "vcf" : paramType;
    std::string ext = name.substr(dot + 1);
    if (ext != "gz") return paramType.empty() ? ext : paramType;
    *compressed = true;
    if (!paramType.empty()) return paramType;
    name.resize(dot);
    dot = name.rfind('.');
    return dot == std::string::npos ? "vcf" : name.substr(dot + 1);
}

// ---- Tabix::Index ----

bool Tabix::Index::add(uint32_t s, uint32_t e, int64_t offset) {
    // Equal starts are allowed; only a step back is an error.
    if (count > 0 && s < pos) return fail("records of contig " + name + " are not sorted by position");
    if (e <= s) e = s + 1;
    // Testing s as well catches the wrap of s + 1 to 0 for the largest 32-bit start, which the
    // test on e alone would let through.
    if (s >= kMaxPosition || e > kMaxPosition)
        return fail("position " + std::to_string(e > kMaxPosition ? e : s + 1) + " of contig " + name +
                    " is beyond the largest position a tabix index can hold (" + std::to_string(kMaxPosition) + ")");
    if (linear.empty()) firstWindow = static_cast<int32_t>(s >> kWindowShift);
    // currentOffset is still the end of the previous record, that is the start of this one.
    // Records come sorted, so the one that first extends linear is the first to reach the new
    // windows. With windows 0 only, a record [40000, 40010) ends in window 2, and windows 1 and 2
    // both get its offset.
    int64_t w = static_cast<int64_t>((e - 1) >> kWindowShift) - firstWindow;
    if (w >= static_cast<int64_t>(linear.size())) linear.resize(w + 1, currentOffset);

    uint32_t b = tabixReg2bin(s, e);
    // Successive records of one bin share a chunk that grows at its end. The empty test is needed
    // because trimFront can leave a bin without chunks.
    if (lastBin == static_cast<int64_t>(b) && !bins[b].empty()) {
        bins[b].back().end = offset;
    } else {
        bins[b].push_back(Chunk{currentOffset, offset});
        lastBin = b;
    }
    // offset is where this record ends in the file, hence where the next one begins.
    currentOffset = offset;
    pos = s;
    ++count;
    return true;
}

// Appends the index of a later stretch of the same contig, with its offsets translated to their
// place after this one's data. An error in the other index becomes this one's, and an index
// without records changes nothing.
bool Tabix::Index::add(const ContigIndex& other, const BlockMap& map) {
    auto* ci = dynamic_cast<const Index*>(&other);
    if (ci == nullptr) return fail("contig " + name + ": a linear index cannot be merged into a tabix index");
    if (!ci->error.empty()) return fail(ci->error);
    if (ci->count < 1) return true;
    count += ci->count;
    // The shift is the distance from the other index's first offset to the end of this one, so it
    // has to be taken before currentOffset moves on below.
    OffsetTranslator tr(map, currentOffset - ci->beginOffset);

    if (!ci->linear.empty()) {
        // Windows this index already covers keep their offsets, because its records come first. A
        // gap between the two takes the other's first entry: with windows 0 to 4 here and 7 to 8
        // there, w runs from 5 to 8, windows 5 to 7 get linear[0] and window 8 gets linear[1].
        int64_t from = static_cast<int64_t>(firstWindow) + linear.size();
        int64_t to = static_cast<int64_t>(ci->firstWindow) + ci->linear.size();
        for (int64_t w = from; w < to; ++w) {
            int64_t k = std::max<int64_t>(0, w - ci->firstWindow);
            linear.push_back(tr(ci->linear[k]));
        }
    }
    currentOffset = tr(ci->currentOffset);
    for (auto& [b, chunks] : ci->bins) {
        if (chunks.empty()) continue;
        auto& dst = bins[b];
        for (auto& c : chunks) dst.push_back(Chunk{tr(c.begin), tr(c.end)});
    }
    lastBin = bins.empty() ? -1 : static_cast<int64_t>(bins.rbegin()->first);
    if (ci->pos > pos) pos = ci->pos;
    return true;
}

// Drops the first n records, offset being where the kept ones begin. Linear entries ascend, so the
// loop can stop at the first one not below offset. Chunks that end by offset go, and one that
// straddles it is cut to start there. A bin may stay in the map with an empty list.
void Tabix::Index::trimFront(int n, int64_t offset) {
    count -= n;
    for (auto& l : linear) {
        if (l >= offset) break;
        l = offset;
    }
    for (auto& [b, chunks] : bins) {
        std::erase_if(chunks, [&](const Chunk& c) { return c.end <= offset; });
        if (!chunks.empty() && chunks.front().begin < offset) chunks.front().begin = offset;
    }
    beginOffset = offset;
}

// Appends to out the chunks that may hold records overlapping [beg, end) and returns false when
// there are none. The chunks can also hold records outside the range, so the reader still has to
// test each record.
bool Tabix::Index::query(uint32_t beg, uint32_t end, ChunkList* out) const {
    if (end <= beg) end = beg + 1;
    if (beg >= kMaxPosition) return false;
    if (end > kMaxPosition) end = kMaxPosition;
    int64_t minOff = 0;
    if (!linear.empty()) {
        int64_t w = static_cast<int64_t>(beg >> kWindowShift) - firstWindow;
        // A start before the first window takes the first entry, one past the last window the last
        // entry. Chunks that end at or before minOff hold only records that end before the window
        // of beg, so they are left out.
        w = std::clamp<int64_t>(w, 0, static_cast<int64_t>(linear.size()) - 1);
        minOff = linear[w];
    }
    size_t from = out->size();
    // A record sits in the smallest bin that contains it, so bins of every level can hold matches.
    // For [20000, 40000) the deepest level gives bins 4682 to 4683, the next one bin 585, and so
    // on up to bin 0.
    for (int l = 0; l < 6; ++l) {
        uint32_t lo = kLevelFirst[l] + (beg >> kLevelShift[l]);
        uint32_t hi = kLevelFirst[l] + ((end - 1) >> kLevelShift[l]);
        for (auto it = bins.lower_bound(lo); it != bins.end() && it->first <= hi; ++it)
            for (auto& c : it->second)
                if (c.end > minOff) out->push_back(c);
    }
    if (out->size() == from) return false;
    // The bins were visited level by level, not in file order. VCFCache::load starts at the first
    // chunk and steps forward, so the chunks must ascend.
    sortAndMerge(*out, from, false);
    return true;
}

int64_t Tabix::Index::tailOffset() const {
    if (linear.empty()) return beginOffset;
    // The inner max keeps the bounds in order, as std::clamp requires: a contig loaded without
    // chunks has beginOffset INT64_MAX and currentOffset 0.
    return std::clamp(linear.back(), beginOffset, std::max(beginOffset, currentOffset));
}

// Works from the deepest level up, so that a parent's span is measured with the chunks its
// children have already passed to it. With compressed set the span is counted in file bytes
// between block starts. A minSpan of 0 turns folding off.
void Tabix::Index::compressBins(int64_t minSpan, bool compressed) {
    if (bins.size() <= 1 || minSpan == 0) return;
    for (int l = 5; l >= 1; --l) {
        uint32_t first = kLevelFirst[l];
        auto it = bins.lower_bound(first);
        // The bins of a level run from first to 8 * first, for example 9 to 72 or 4681 to 37448.
        while (it != bins.end() && it->first <= 8 * first) {
            auto& chunks = it->second;
            if (chunks.empty()) {
                it = bins.erase(it);
                continue;
            }
            int64_t span = compressed ? (chunks.back().end >> 16) - (chunks.front().begin >> 16)
                                      : chunks.back().end - chunks.front().begin;
            if (span >= minSpan) {
                ++it;
                continue;
            }
            // The children of bin b are 8b + 1 to 8b + 8, so bin 4689 folds into 4688 >> 3 = 586.
            // Adding the parent to the map leaves it and chunks valid, and its lower number keeps
            // it out of the rest of this level's walk.
            uint32_t parent = (it->first - 1) >> 3;
            auto& p = bins[parent];
            p.insert(p.end(), chunks.begin(), chunks.end());
            sortAndMerge(p, 0, compressed);
            it = bins.erase(it);
        }
    }
    // The bin of the last record may have been folded away, so lastBin must not go on naming it.
    lastBin = bins.empty() ? -1 : static_cast<int64_t>(bins.rbegin()->first);
}

// ---- Tabix ----

std::unique_ptr<GenomeIndex> Tabix::cloneEmpty() const {
    auto t = std::make_unique<Tabix>(Param());
    t->setContigs(contigs_);
    t->header = header;
    // The constructor derived minSpan from the default Param; copying it keeps folding off in a
    // clone of a partial index.
    t->minSpan = minSpan;
    return t;
}

namespace {

// Error text of a failed index stream: its own text when it reports an error, else "file truncated".
const char* streamError(const BGZFHandle& h) { return h.error() ? h.error_string() : "file truncated"; }

bool writeAll(BGZFHandle& h, const void* p, size_t n) { return h.write(p, n) == static_cast<ssize_t>(n); }

// Writes the bytes of v as they lie in memory, so the type of the argument sets the width in the
// file. That is why the callers cast counts to int32_t.
template <typename T>
bool put(BGZFHandle& h, T v) {
    return writeAll(h, &v, sizeof v);
}

// Reads exactly n bytes (BGZF reads stop early at empty blocks); bytes read.
size_t readFull(BGZFHandle& h, void* p, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = h.read(static_cast<char*>(p) + got, n - got);
        // End of data or an error: the short count tells the caller that something is missing, and
        // streamError tells which it was.
        if (r <= 0) break;
        got += r;
    }
    return got;
}

template <typename T>
bool get(BGZFHandle& h, T& v) {
    return readFull(h, &v, sizeof v) == sizeof v;
}

}  // namespace

// Contig errors are checked before the file is opened, so they leave an existing index untouched.
// Folding changes the bins in memory as well, not just in the file.
bool Tabix::save(const char* dataPath, const char*) {
    std::string path = std::string(dataPath) + ".tbi";
    if (reportContigErrors("Failed to save indices to tabix file", path)) return false;

    BGZFHandle h;
    if (h.openFile(path.c_str(), "w") < 0) {
        fprintf(stderr, "Failed to create tabix file %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    bool compressed = false;
    std::string type = tabixTypeWord(param.type, dataPath, &compressed);
    int32_t magic;
    memcpy(&magic, "TBI\1", 4);
    // This replaces the whole header, including one that load read, so magic, n_ref and l_nm have
    // to be set after it.
    header = tabixPreset(type);
    header.magic = magic;
    header.n_ref = static_cast<int32_t>(contigs_.size());
    int64_t lnm = 0;
    for (auto& c : contigs_) lnm += strlen(c.name) + 1;
    header.l_nm = static_cast<int32_t>(lnm);

    // Checking each index type here is what allows the plain static_cast in the write loop below.
    for (auto& [name, ci] : map_) {
        if (ci && dynamic_cast<Index*>(ci.get()) == nullptr) {
            fprintf(stderr, "Failed to save indices to tabix file %s: contig %s has a linear index\n", path.c_str(),
                    name.c_str());
            (void)h.close();  // the file is removed
            unlink(path.c_str());
            return false;
        }
        if (ci) static_cast<Index*>(ci.get())->compressBins(minSpan, compressed);
    }

    bool ok = true;
    const Header& hd = header;
    // The order of the words is the file's order and has to match the list in load. Once ok is
    // false, no later put is made.
    for (int32_t v : {hd.magic, hd.n_ref, hd.format, hd.col_seq, hd.col_beg, hd.col_end, hd.meta, hd.skip, hd.l_nm})
        ok = ok && put(h, v);
    if (!ok) {
        fprintf(stderr, "Failed to save header to tabix file %s: %s\n", path.c_str(), streamError(h));
    } else {
        for (auto& c : contigs_) ok = ok && writeAll(h, c.name, strlen(c.name) + 1);
        for (auto& c : contigs_) {
            if (!ok) break;
            auto* ci = static_cast<const Index*>(find(c.name));
            // A contig without an index still writes zero bins and zero windows, since the reader
            // matches these sections to the names by order alone.
            if (ci == nullptr) {
                ok = put(h, int32_t(0)) && put(h, int32_t(0));
                continue;
            }
            ok = put(h, static_cast<int32_t>(ci->bins.size()));
            for (auto& [b, chunks] : ci->bins) {
                ok = ok && put(h, b) && put(h, static_cast<int32_t>(chunks.size()));
                for (auto& ch : chunks) ok = ok && put(h, ch.begin) && put(h, ch.end);
            }
            // The linear index in the file starts at window 0, the one in memory at firstWindow;
            // the leading windows repeat linear[0]. With firstWindow 3 and two entries, five are
            // written: linear[0] four times, then linear[1].
            int64_t nIntv = ci->linear.empty() ? 0 : ci->firstWindow + static_cast<int64_t>(ci->linear.size());
            ok = ok && put(h, static_cast<int32_t>(nIntv));
            for (int64_t i = 0; ok && i < nIntv; ++i)
                ok = put(h, ci->linear[std::max<int64_t>(0, i - ci->firstWindow)]);
        }
        if (!ok) {
            fprintf(stderr, "Failed to save indices to tabix file %s: %s\n", path.c_str(), streamError(h));
        } else if (!put(h, nNoCoor)) {
            ok = false;
            fprintf(stderr, "Failed to save trailer to tabix file %s: %s\n", path.c_str(), streamError(h));
        }
    }
    // Closing can still fail after every write succeeded, so its result decides too. The test on
    // ok avoids a second message after an earlier failure.
    if (h.close() < 0 && ok) {
        ok = false;
        fprintf(stderr, "Failed to save trailer to tabix file %s: %s\n", path.c_str(), streamError(h));
    }
    if (!ok) unlink(path.c_str());  // never leave a partial index beside the data
    return ok;
}

// Reads the sections in the order save writes them and checks each count before trusting it to
// size a loop. A failed load keeps the header words it has read so far.
bool Tabix::load(const char* dataPath) {
    std::string path = std::string(dataPath) + ".tbi";
    BGZFHandle h;
    if (h.openFile(path.c_str(), "r") < 0) {
        fprintf(stderr, "Failed to open tabix file %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    struct stat st;
    // For an index of 1,000 bytes the budget is 1,000 * 2,341 + 65,536 = 2,406,536 bytes, which
    // allows at most 300,817 entries of 8 bytes. If stat fails, 65,536 bytes remain. fits divides
    // the budget instead of multiplying the count, so it cannot overflow.
    uint64_t budget = (stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0) * kMaxInflation + 65536;
    // Each count must describe no more bytes than the file can hold.
    auto fits = [&](int64_t n, uint64_t size) { return n >= 0 && static_cast<uint64_t>(n) <= budget / size; };

    int32_t magic;
    if (!get(h, magic)) {
        fprintf(stderr, "Failed to load header from tabix file %s: %s\n", path.c_str(), streamError(h));
        return false;
    }
    if (memcmp(&magic, "TBI\1", 4) != 0) {
        fprintf(stderr, "File %s is not a tabix file\n", path.c_str());
        return false;
    }
    header.magic = magic;
    Header& hd = header;
    for (int32_t* v : {&hd.n_ref, &hd.format, &hd.col_seq, &hd.col_beg, &hd.col_end, &hd.meta, &hd.skip, &hd.l_nm}) {
        if (!get(h, *v)) {
            fprintf(stderr, "Failed to load header from tabix file %s: %s\n", path.c_str(), streamError(h));
            return false;
        }
    }
    // Other formats leave param.type as it was.
    int fmt = hd.format & ~0x10000;
    if (fmt == 1) param.type = "sam";
    if (fmt == 2) param.type = "vcf";

    auto bad = [&](const char* why) {
        fprintf(stderr, "Failed to load indices from tabix file %s: %s\n", path.c_str(), why);
        return false;
    };
    auto shortRead = [&]() { return bad(streamError(h)); };
    if (hd.n_ref < 0 || hd.l_nm < 0) return bad("negative contig count or name length");
    if (!fits(hd.l_nm, 1) || !fits(hd.n_ref, 1)) return bad("contig names larger than the file");

    if (hd.n_ref > 0 && hd.l_nm > 0) {
        int64_t total = 0;
        int32_t names = 0;
        std::string name;
        // total counts the terminating NULs too: "chr1" and "chr2" make 10 bytes. The loop stops
        // when either the names or the bytes run out, and the two tests after it find a mismatch
        // between them.
        while (names < hd.n_ref && total < hd.l_nm) {
            name.clear();
            char c;
            for (;;) {
                if (!get(h, c)) return shortRead();
                if (++total > hd.l_nm) return bad("contig names run past the names block");
                if (c == 0) break;
                name += c;
            }
            auto ci = std::make_unique<Index>(name);
            // Starting values for the minimum and maximum taken over the chunks below; a contig
            // without chunks keeps them.
            ci->beginOffset = INT64_MAX;
            ci->currentOffset = 0;
            if (!listContig(name, 0, std::move(ci))) {
                std::string why = "contig " + name + " is listed twice";
                return bad(why.c_str());
            }
            ++names;
        }
        if (total != hd.l_nm) return bad("names block of the wrong length");
        if (names != hd.n_ref) return bad("names block does not hold every contig");
    } else if (hd.n_ref > 0 || hd.l_nm > 0) {
        return bad("names block of the wrong length");
    }

    // htslib's per-contig pseudo-bin: the contig's whole range and its record counts, not
    // chunks. It is read past: its counts are no offsets.
    constexpr uint32_t kMetaBin = 37450;
    for (auto& c : contigs_) {
        auto* ci = static_cast<Index*>(find(c.name));
        int32_t nBin;
        if (!get(h, nBin)) return shortRead();
        if (!fits(nBin, 8)) return bad("bin count larger than the file");
        for (int32_t i = 0; i < nBin; ++i) {
            uint32_t bin;
            int32_t nChunk;
            if (!get(h, bin) || !get(h, nChunk)) return shortRead();
            if (!fits(nChunk, 16)) return bad("chunk count larger than the file");
            const bool meta = bin == kMetaBin;
            ChunkList skipped;
            // Chunks of the pseudo-bin still have to be consumed to reach the next bin. Binding to
            // skipped keeps it out of bins, where it would become lastBin and be written out by
            // save.
            auto& chunks = meta ? skipped : ci->bins[bin];
            chunks.clear();
            for (int32_t k = 0; k < nChunk; ++k) {
                Chunk ch;
                if (!get(h, ch.begin) || !get(h, ch.end)) return shortRead();
                if (meta) continue;
                chunks.push_back(ch);
                ci->beginOffset = std::min(ci->beginOffset, ch.begin);
                // The largest chunk end serves as the end of the contig's data; VCFCache::load
                // reads up to it.
                ci->currentOffset = std::max(ci->currentOffset, ch.end);
            }
            // After a load count holds chunks, not records, capped at INT32_MAX. It is above zero
            // when the contig has chunks, which the merging add relies on to skip empty contigs.
            if (!meta) ci->count = static_cast<int32_t>(std::min<int64_t>(INT32_MAX, int64_t(ci->count) + nChunk));
        }
        int32_t nIntv;
        if (!get(h, nIntv)) return shortRead();
        if (!fits(nIntv, 8)) return bad("linear index larger than the file");
        ci->firstWindow = 0;
        for (int32_t i = 0; i < nIntv; ++i) {
            int64_t off;
            if (!get(h, off)) return shortRead();
            ci->linear.push_back(off);
        }
        if (!ci->bins.empty()) ci->lastBin = ci->bins.rbegin()->first;
    }
    // Every offset points into the data file: beyond it the index is not the file's, and a
    // query through it would read what is not there.
    if (stat(dataPath, &st) == 0) {
        // The bits above the low 16 are the compressed offset. An offset equal to the size is
        // accepted, as it marks the end of the file; a negative one turns into a huge unsigned
        // value and is rejected.
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        for (auto& [name, c] : map_) {
            auto* ci = static_cast<Index*>(c.get());
            if (!ci) continue;
            bool beyond = false;
            for (auto& [bin, chunks] : ci->bins)
                for (const Chunk& ch : chunks)
                    beyond |= (static_cast<uint64_t>(ch.begin) >> 16) > size ||
                              (static_cast<uint64_t>(ch.end) >> 16) > size;
            for (int64_t off : ci->linear) beyond |= (static_cast<uint64_t>(off) >> 16) > size;
            if (beyond) {
                std::string why = "contig " + name + " has an offset beyond the end of " + dataPath;
                return bad(why.c_str());
            }
        }
    }
    total_ = 0;
    for (auto& [name, ci] : map_)
        if (ci) total_ += ci->count;

    uint64_t trailer;
    // The trailer is optional: no bytes and no error leave nNoCoor unchanged, while 1 to 7 bytes
    // count as a truncated file.
    size_t got = readFull(h, &trailer, sizeof trailer);
    if (got == sizeof trailer) {
        nNoCoor = trailer;
    } else if (got != 0 || h.error()) {
        fprintf(stderr, "Failed to load trailer from tabix file %s: %s\n", path.c_str(), streamError(h));
        return false;
    }
    return true;
}

}  // namespace korva::inline readdata
