// The .bai index: loading with every count checked against the file, queries, counts, writing and dump.
#include "readdata/bamindex.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>

#include "base/fileptr.h"
#include "base/runstatus.h"

namespace korva::inline readdata {

namespace {

constexpr char kMagic[4] = {'B', 'A', 'I', 1};

// Reads fixed-size little-endian values from an in-memory file, never past its end.
struct ByteCursor {
    const uint8_t* p;
    const uint8_t* end;
    size_t left() const { return size_t(end - p); }
    template <class T>
    bool get(T& v) {
        if (left() < sizeof(T)) return false;
        memcpy(&v, p, sizeof(T));
        p += sizeof(T);
        return true;
    }
};

// The 16 kb windows a bin covers, {first, last}, or {-1, -1} for a number outside the binning
// scheme: bin 0 spans 512 Mb, bins 1-8 64 Mb each, 9-72 8 Mb, 73-584 1 Mb, 585-4680 128 kb,
// 4681-37448 16 kb. Bin 4690 is the tenth 16 kb bin: {9, 9}; bin 586 the second 128 kb one: {8, 15}.
std::pair<int64_t, int64_t> binWindows(uint32_t bin) {
    static const struct {
        uint32_t first, last, shift;
    } levels[] = {{0, 0, 29}, {1, 8, 26}, {9, 72, 23}, {73, 584, 20}, {585, 4680, 17}, {4681, 37448, 14}};
    for (const auto& l : levels) {
        if (bin < l.first || bin > l.last) continue;
        const int64_t first = int64_t(bin - l.first) << (l.shift - 14);
        return {first, first + (int64_t(1) << (l.shift - 14)) - 1};
    }
    return {-1, -1};
}

}  // namespace

std::string BamIndex::binFault(int32_t ref) const {
    // The linear entry of a window is the offset of the first record overlapping it, and the
    // entries never decrease. A bin's records start inside the bin, so its chunks begin at or
    // after the entry of its first window, and that window lies within the linear index. A
    // bin number damaged into another one (reads of chr1:1-16384 filed under a bin far down the
    // contig, say) breaks one of the two, and a query through it would skip those reads.
    const std::vector<uint64_t>& lin = linear[size_t(ref)];
    for (const auto& [bin, chunks] : bins[size_t(ref)]) {
        if (bin == kMetaBin) continue;
        const std::string where = "bin " + std::to_string(bin) + " of reference " + std::to_string(ref);
        for (const BamChunk& ch : chunks)
            if (ch.end < ch.begin) return where + " has a chunk that ends before it begins";
        if (lin.empty()) continue;  // an index without linear entries cannot tell
        const int64_t w = binWindows(uint32_t(bin)).first;
        if (w >= int64_t(lin.size())) return where + " starts past the end of the linear index";
        for (const BamChunk& ch : chunks)
            if (ch.begin < lin[size_t(w)]) return where + " has a chunk before the first record of its window";
    }
    // The other way round: the record at a window's entry overlaps the window, so a bin holding
    // it reaches that window (its own bin, or the parent an indexer moved a small bin's chunks
    // to). A bin number damaged into another valid one (587 into 585: reads of 256-384 kb filed
    // under 0-128 kb) leaves the entries of the old bin's windows held only by a bin that ends
    // before them. Entries that prove nothing are passed over: 0 (none), one equal to the entry
    // before it (a filled gap), and one no bin holds (a gap filled with where a later piece of
    // the file began).
    struct Held {
        uint64_t begin, end;
        int64_t lastWindow;
    };
    std::vector<Held> held;
    for (const auto& [bin, chunks] : bins[size_t(ref)]) {
        if (bin == kMetaBin) continue;
        const int64_t last = binWindows(uint32_t(bin)).second;
        for (const BamChunk& ch : chunks)
            if (ch.begin < ch.end) held.push_back(Held{ch.begin, ch.end, last});
    }
    std::vector<std::pair<uint64_t, size_t>> entries;  // (offset, window)
    for (size_t w = 0; w < lin.size(); ++w)
        if (lin[w] != 0 && (w == 0 || lin[w] != lin[w - 1])) entries.emplace_back(lin[w], w);
    std::sort(held.begin(), held.end(), [](const Held& a, const Held& b) { return a.begin < b.begin; });
    std::sort(entries.begin(), entries.end());
    // A sweep over the offsets: the chunks holding the current offset, by their end, and the last
    // windows of their bins.
    std::multimap<uint64_t, int64_t> byEnd;
    std::multiset<int64_t> reach;
    size_t next = 0;
    for (const auto& [off, w] : entries) {
        for (; next < held.size() && held[next].begin <= off; ++next) {
            byEnd.emplace(held[next].end, held[next].lastWindow);
            reach.insert(held[next].lastWindow);
        }
        while (!byEnd.empty() && byEnd.begin()->first <= off) {
            reach.erase(reach.find(byEnd.begin()->second));
            byEnd.erase(byEnd.begin());
        }
        if (!reach.empty() && *reach.rbegin() < int64_t(w))
            return "the first record of window " + std::to_string(w) + " of reference " + std::to_string(ref) +
                   " lies only in bins that end before the window";
    }
    return "";
}

std::string bamIndexPath(const std::string& dataPath) {
    std::string p = dataPath + ".bai";
    if (!fileExists(p) && dataPath.size() >= 4 && strcasecmp(dataPath.c_str() + dataPath.size() - 4, ".bam") == 0)
        p = dataPath.substr(0, dataPath.size() - 4) + ".bai";
    return p;
}

BamIndex::BamIndex(const std::string& dataPath, const char* mode) : BamIndexBase(dataPath, mode) {}

BamIndex::BamIndex(const std::string& baiPath, int32_t nRef) : BamIndexBase(baiPath, "0") {
    writeOnDestroy = 1;
    n_ref = nRef < 0 ? 0 : nRef;
    bins.resize(size_t(n_ref));
    linear.resize(size_t(n_ref));
}

BamIndex::~BamIndex() {
    if (!writeOnDestroy) return;
    try {
        bamIndexWrite(path);
    } catch (const std::exception& e) {
        setRunFailed(e);
    }
}

int(BamIndex::bam_index_build)(const std::string& dataPath) {
    std::string ipath = bamIndexPath(dataPath);
    FILE* f = fopen(ipath.c_str(), "rb");
    if (!f) {
        int err = errno;
        // Only .bai indexes are read: a BAM that has only a .csi (contigs beyond 512 Mb) says so.
        if (err == ENOENT && fileExists(dataPath + ".csi"))
            throw InputError("Failed to load index file " + ipath + ": only .bai indexes are read, and " +
                             dataPath + " has a .csi index");
        std::string msg = "Failed to load index file " + ipath + ", " + strerror(err);
        // The name in that line is only the last one tried: say which names were looked for.
        if (err == ENOENT) {
            msg += "\nlooked for " + dataPath + ".bai";
            if (ipath != dataPath + ".bai") msg += " and " + ipath;
            msg += "; `samtools index " + dataPath + "` makes one";
        }
        throw InputError(msg);
    }
    std::vector<uint8_t> buf;
    {
        uint8_t chunk[65536];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) buf.insert(buf.end(), chunk, chunk + n);
        bool bad = ferror(f);
        int err = errno;
        fclose(f);
        if (bad) throw InputError("Failed to load index file " + ipath + ", " + strerror(err));
    }
    ByteCursor c{buf.data(), buf.data() + buf.size()};
    auto corrupt = [&](const char* what) {
        return InputError(std::string("Incorrect bam index file format: ") + ipath + " (" + what + ")");
    };
    char magic[4];
    if (!c.get(magic) || memcmp(magic, kMagic, 4) != 0) throw InputError("Incorrect bam index file format");
    int32_t nref;
    if (!c.get(nref)) throw corrupt("file ends before the reference count");
    // Every reference takes at least 8 bytes (n_bin and n_intv), every bin 8, every chunk
    // and linear entry 16 and 8: counts beyond what the rest of the file can hold are faults.
    if (nref < 0 || uint64_t(nref) * 8 > c.left()) throw corrupt("reference count larger than the file");
    n_ref = nref;
    bins.assign(size_t(nref), {});
    linear.assign(size_t(nref), {});
    for (int32_t i = 0; i < nref; ++i) {
        int32_t nbin;
        if (!c.get(nbin)) throw corrupt("file ends inside a reference");
        if (nbin < 0 || uint64_t(nbin) * 8 > c.left()) throw corrupt("bin count larger than the file");
        for (int32_t b = 0; b < nbin; ++b) {
            uint32_t bin;
            int32_t nchunk;
            if (!c.get(bin) || !c.get(nchunk)) throw corrupt("file ends inside a bin");
            if (nchunk < 0 || uint64_t(nchunk) * 16 > c.left()) throw corrupt("chunk count larger than the file");
            const std::string where = "bin " + std::to_string(bin) + " of reference " + std::to_string(i);
            if (binWindows(bin).first < 0 && bin != uint32_t(kMetaBin))
                throw corrupt((where + " is outside the binning scheme").c_str());
            // A second list under one bin number would replace the first and lose its records.
            auto [slot, fresh] = bins[size_t(i)].try_emplace(int32_t(bin));
            if (!fresh) throw corrupt((where + " occurs twice").c_str());
            std::vector<BamChunk>& v = slot->second;
            v.resize(size_t(nchunk));
            for (auto& ch : v) {
                c.get(ch.begin);
                c.get(ch.end);
            }
        }
        int32_t nintv;
        if (!c.get(nintv)) throw corrupt("file ends before a linear index");
        if (nintv < 0 || uint64_t(nintv) * 8 > c.left()) throw corrupt("linear index larger than the file");
        linear[size_t(i)].resize(size_t(nintv));
        for (auto& o : linear[size_t(i)]) c.get(o);
    }
    n_no_coor = 0;
    c.get(n_no_coor);
    // Every offset points into the data file: one beyond its end means the index belongs
    // to another file (or was damaged), and reading through it would lose records.
    struct stat st;
    if (stat(dataPath.c_str(), &st) == 0) {
        uint64_t size = uint64_t(st.st_size);
        auto beyond = [&](uint64_t v) { return (v >> 16) > size; };
        for (int32_t i = 0; i < nref; ++i) {
            for (const auto& [bin, chunks] : bins[size_t(i)]) {
                for (size_t k = 0; k < chunks.size(); ++k) {
                    // The second pair of the meta bin holds record counts, not offsets.
                    if (bin == kMetaBin && k > 0) break;
                    if (beyond(chunks[k].begin) || beyond(chunks[k].end))
                        throw InputError(ipath + " does not match " + dataPath +
                                         ": an offset lies beyond the end of the file");
                }
            }
            for (uint64_t o : linear[size_t(i)])
                if (beyond(o))
                    throw InputError(ipath + " does not match " + dataPath +
                                     ": an offset lies beyond the end of the file");
        }
    }
    for (int32_t i = 0; i < nref; ++i)
        if (std::string why = binFault(i); !why.empty()) throw corrupt(why.c_str());
    return 0;
}

int BamIndex::query(int32_t tid, int32_t beg, int32_t end, BamIndexBase::IndexQueryResult* result) {
    auto* r = dynamic_cast<BamIndex::IndexQueryResult*>(result);
    if (!r) return 1;
    return query(tid, uint32_t(beg), uint32_t(end), r->chunks);
}

int BamIndex::query(int32_t tid, uint32_t beg, uint32_t end, std::vector<BamChunk>& out) const {
    if (end < beg || tid < 0) return 1;
    if (beg == end || tid >= n_ref) return 0;
    const auto& map = bins[size_t(tid)];
    const auto& lin = linear[size_t(tid)];

    uint64_t minOff = 0;
    if (!lin.empty()) {
        size_t w = std::min<size_t>(beg >> kLinearShift, lin.size() - 1);
        for (size_t k = w + 1; k-- > 0;)
            if (lin[k]) {
                minOff = lin[k];
                break;
            }
    }

    std::vector<BamChunk> found;
    auto take = [&](int32_t bin) {
        auto it = map.find(bin);
        if (it == map.end()) return;
        for (const BamChunk& ch : it->second)
            if (ch.end >= minOff) found.push_back(ch);
    };
    take(0);
    static const struct {
        int32_t first, last, shift;
    } levels[] = {{1, 8, 26}, {9, 72, 23}, {73, 584, 20}, {585, 4680, 17}, {4681, 37448, 14}};
    bool toEnd = end >= (1u << 29);
    for (const auto& l : levels) {
        int32_t from = l.first + int32_t(beg >> l.shift);
        int32_t to = toEnd ? l.last : l.first + int32_t((end - 1) >> l.shift);
        for (int32_t b = from; b <= to; ++b) take(b);
    }
    std::sort(found.begin(), found.end(), [](const BamChunk& a, const BamChunk& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
    });
    std::vector<BamChunk> kept;
    for (const BamChunk& ch : found)
        if (kept.empty() || ch.end > kept.back().end) kept.push_back(ch);
    size_t first = out.size();
    for (const BamChunk& ch : kept) {
        if (out.size() > first && ch.begin <= out.back().end)
            out.back().end = std::max(out.back().end, ch.end);
        else
            out.push_back(ch);
    }
    return 0;
}

std::pair<int64_t, bool> BamIndex::unmappedOffset(int scan) const {
    for (int32_t i = n_ref - 1; i >= 0; --i) {
        const auto& map = bins[size_t(i)];
        if (map.empty()) continue;
        if (scan == 0) {
            auto meta = map.find(kMetaBin);
            if (meta != map.end() && !meta->second.empty()) return {int64_t(meta->second[0].end), true};
            uint64_t best = 0;
            for (const auto& [bin, v] : map)
                if (!v.empty()) best = std::max(best, v.back().end);
            return {int64_t(best), false};
        }
        uint64_t best = 0;
        for (const auto& [bin, v] : map)
            if (bin != kMetaBin && !v.empty()) best = std::max(best, v.back().begin);
        return {int64_t(best), false};
    }
    return {-1, true};
}

uint64_t BamIndex::countReads() const {
    uint64_t n = n_no_coor;
    for (const auto& map : bins) {
        auto meta = map.find(kMetaBin);
        if (meta != map.end() && meta->second.size() >= 2) n += meta->second[1].begin + meta->second[1].end;
    }
    return n;
}

void BamIndex::bamIndexWrite(const std::string& file) const {
    FILE* f = fopen(file.c_str(), "wb");
    if (!f) throw InputError("Failed to create index file " + file + ", " + strerror(errno));
    bool ok = true;
    auto put = [&](const void* p, size_t n) { ok = ok && (n == 0 || fwrite(p, 1, n, f) == n); };
    put(kMagic, 4);
    put(&n_ref, 4);
    for (int32_t i = 0; i < n_ref; ++i) {
        const auto& map = bins[size_t(i)];
        int32_t nbin = 0;
        for (const auto& [bin, v] : map) nbin += !v.empty();
        put(&nbin, 4);
        for (const auto& [bin, v] : map) {
            if (v.empty()) continue;
            uint32_t b = uint32_t(bin);
            int32_t n = int32_t(v.size());
            put(&b, 4);
            put(&n, 4);
            put(v.data(), v.size() * sizeof(BamChunk));
        }
        int32_t nintv = int32_t(linear[size_t(i)].size());
        put(&nintv, 4);
        put(linear[size_t(i)].data(), linear[size_t(i)].size() * 8);
    }
    put(&n_no_coor, 8);
    int err = errno;
    if (fflush(f) != 0) ok = false, err = errno;
    if (fclose(f) != 0 && ok) ok = false, err = errno;
    if (!ok) throw InputError("Failed to create index file " + file + ", " + strerror(err));
}

void bamIndexPrint(const BamIndex* idx, FILE* f) {
    if (!getenv("bam_index_print")) return;
    static const bool cramForm = getenv("cram_index_print") != nullptr;
    const char* s4 = "    ";
    const char* s8 = "        ";
    fprintf(f, "n = %d\n", idx->n_ref);
    for (int32_t i = 0; i < idx->n_ref; ++i) {
        const auto& map = idx->bins[size_t(i)];
        fprintf(f, "i = %d\n", i);
        fprintf(f, "%simap[%d].size = %d\n", s4, i, int(map.size()));
        for (const auto& [bin, v] : map) {
            fprintf(f, "%skey = %d value = \n", s8, bin);
            for (const BamChunk& c : v) {
                if (cramForm)
                    fprintf(f, "%s%lld/%d %lld/%d\n", s8, (long long)(c.begin >> 16), int(c.begin & 0xffff),
                            (long long)(c.end >> 16), int(c.end & 0xffff));
                else
                    fprintf(f, "%s%lld %lld\n", s8, (long long)c.begin, (long long)c.end);
            }
        }
        const auto& lin = idx->linear[size_t(i)];
        fprintf(f, "%slmap[%d].size() = %d\n", s4, i, int(lin.size()));
        for (uint64_t o : lin) {
            if (cramForm)
                fprintf(f, "%s%lld/%d\n", s8, (long long)(o >> 16), int(o & 0xffff));
            else
                fprintf(f, "%s%lld\n", s8, (long long)o);
        }
    }
}

}  // namespace korva::inline readdata
