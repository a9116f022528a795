// LinearIndex: building, merging, bin widening, saving, loading and querying .idx indexes.
#include "readdata/linearindex.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/linereader.h"
#include "base/strings.h"

namespace korva::inline readdata {

namespace {

// A property whose key starts with this prefix describes one contig: the rest of the key is the
// name and the value is the length in decimal, as in "DICT:chr1" with "1000". The literal 5 in the
// comparisons and substr calls below is the length of this prefix and must change with it.
constexpr const char* kDictPrefix = "DICT:";
constexpr uint32_t kEmbeddedDictFlag = 0x8000;

// The letters are copied in memory order, so the file begins with the bytes T, I, D, X on a
// machine of either byte order.
uint32_t tidxMagic() {
    uint32_t m;
    memcpy(&m, "TIDX", 4);
    return m;
}

// Error text of a failed index stream: the system's text after a stream error,
// "file truncated" at end of file, else "file corrupted".
std::string streamError(FILE* f, int err) {
    // errno may already be 0 when the caller reads it, and strerror(0) would describe a success,
    // so EIO stands in.
    if (ferror(f)) return strerror(err ? err : EIO);
    if (feof(f)) return "file truncated";
    // Reached when the stream is intact but Reader::str refused a string longer than its limit.
    return "file corrupted";
}

// Numbers are read in the machine's own byte order, the same order in which Writer puts them down.
// A short read returns false and leaves the stream's flags set, from which streamError tells end
// of file from an I/O error.
struct Reader {
    FILE* f;
    uint64_t fileSize;
    bool u32(uint32_t& v) { return fread(&v, 4, 1, f) == 1; }
    bool u64(uint64_t& v) { return fread(&v, 8, 1, f) == 1; }
    bool i64(int64_t& v) { return fread(&v, 8, 1, f) == 1; }
    // Bytes up to a NUL; no string can be longer than the file, nor than a line of text (a
    // device or pipe in place of the index has no size to bound it).
    bool str(std::string& s) {
        s.clear();
        const uint64_t limit = fileSize > 0 && fileSize < kMaxTextLine ? fileSize : kMaxTextLine;
        for (;;) {
            int c = getc(f);
            if (c == EOF) return false;
            if (c == 0) return true;
            // Tested before the append, so a string of exactly limit bytes followed by its NUL is
            // still accepted.
            if (s.size() >= limit) return false;
            s += static_cast<char>(c);
        }
    }
    // True when n records of at least `size` bytes each can fit in the file.
    bool fits(uint64_t n, uint64_t size) const { return n <= fileSize / size; }
};

// After the first failed write ok stays false and raw does nothing more, so save can write a whole
// section and test ok once at its end.
struct Writer {
    FILE* f;
    bool ok = true;
    void raw(const void* p, size_t n) {
        if (ok && n && fwrite(p, 1, n, f) != n) ok = false;
    }
    void u32(uint32_t v) { raw(&v, 4); }
    void u64(uint64_t v) { raw(&v, 8); }
    // The extra byte is the terminating NUL at which Reader::str stops. A string with a NUL inside
    // it would be read back short and shift every field after it.
    void str(const std::string& s) { raw(s.c_str(), s.size() + 1); }
};

}  // namespace

// ---- LinearIndex::ChrIndex ----

bool LinearIndex::ChrIndex::add(uint32_t s, uint32_t e, int64_t offset) {
    // Equal starts are accepted and only a step backwards fails. The bin arithmetic below depends
    // on this order: a start before firstBin would wrap the unsigned subtraction.
    if (count > 0 && s < pos) return fail("records of contig " + name + " are not sorted by position");
    // An empty or reversed range leaves longestFeature alone, and a length above INT32_MAX is held
    // to it because the field is a signed 32-bit number.
    if (e > s) longestFeature = std::max<int64_t>(longestFeature, std::min<int64_t>(INT32_MAX, int64_t(e) - s));
    size_t k;
    if (offsets.empty()) {
        firstBin = s / binWidth;
        k = 1;
    } else {
        k = s / binWidth - firstBin + 1;
    }
    // offset is the end of the record being added, so currentOffset, not yet updated, is still
    // where this record begins. Each new bin up to the one holding s gets that value. With
    // 8000-base bins and starts 100 and 20000, the second record gives k = 2 - 0 + 1 = 3, so bins
    // 1 and 2 both point to it.
    if (k > offsets.size()) offsets.resize(k, currentOffset);
    currentOffset = offset;
    pos = s;
    ++count;
    return true;
}

// Appends an index of the same contig whose data follows this one's. The other index must be
// finished, with the end of data as its last entry, while this one must not be: its last entry is
// still taken for a bin.
bool LinearIndex::ChrIndex::add(const ContigIndex& other, const BlockMap& map) {
    auto* ci = dynamic_cast<const ChrIndex*>(&other);
    if (ci == nullptr) return fail("contig " + name + ": a tabix index cannot be merged into a linear index");
    if (!ci->error.empty()) return fail(ci->error);
    // An index without records has no bins to keep, so it takes the other's width and no
    // re-binning is needed.
    if (count == 0) binWidth = ci->binWidth;
    if (binWidth != ci->binWidth) {
        // Saved indexes widen their bins by factors of their own, so two files of one contig
        // can differ in width: the narrower side is re-binned to the wider width.
        int32_t wide = std::max(binWidth, ci->binWidth);
        // widen divides by both widths, so a width of zero or less must stop here.
        if (std::min(binWidth, ci->binWidth) <= 0)
            return fail("contig " + name + ": linear index bins of " + std::to_string(ci->binWidth) +
                        " bases cannot be merged into bins of " + std::to_string(binWidth));
        if (binWidth < wide) {
            widen(wide, false);
        } else {
            // The other index is const, so a copy is widened instead, as a finished one. The
            // nested call then finds equal widths and goes straight to the merge, which is why the
            // copy needs every number read there.
            ChrIndex copy(ci->name, ci->binWidth);
            copy.firstBin = ci->firstBin;
            copy.longestFeature = ci->longestFeature;
            copy.offsets = ci->offsets;
            copy.beginOffset = ci->beginOffset;
            copy.currentOffset = ci->currentOffset;
            copy.pos = ci->pos;
            copy.count = ci->count;
            copy.widen(wide, true);
            return add(copy, map);
        }
    }
    count += ci->count;
    longestFeature = std::max(longestFeature, ci->longestFeature);
    // The second argument is the shift that puts the other's beginOffset at this index's
    // currentOffset: with 200 and 5000 it is 4800.
    OffsetTranslator tr(map, currentOffset - ci->beginOffset);
    if (!ci->offsets.empty()) {
        // Bins that exist here keep their entries, because these records come first; only later
        // bins are taken over, and the - 2 leaves out the other's end entry. With bins 0 to 2 here
        // and five entries from bin 2 there, from is 3 and to is 2 + 5 - 2 = 5. Bins in a gap
        // before the other's first bin take its first entry.
        int64_t from = static_cast<int64_t>(firstBin) + offsets.size();
        int64_t to = static_cast<int64_t>(ci->firstBin) + ci->offsets.size() - 2;
        for (int64_t b = from; b <= to; ++b)
            offsets.push_back(tr(ci->offsets[std::max<int64_t>(0, b - ci->firstBin)]));
    }
    currentOffset = tr(ci->currentOffset);
    if (ci->pos > pos) pos = ci->pos;
    return true;
}

void LinearIndex::ChrIndex::widen(int32_t width, bool finished) {
    if (width <= binWidth) return;
    // New bin j starts at j*width; its entry must not lie after the first record starting
    // there or later. The old bin holding that start, floor(j*width / binWidth), begins no
    // later, so its entry (the first entry when the old bins begin later) qualifies; it is
    // exact when the new width is a multiple of the old one. The new bins reach the last
    // position of the last old bin, whose records may start anywhere in it.
    const int64_t w = binWidth, W = width;
    // n counts real bins only; the end entry of a finished index is held back here and appended
    // again after the loop.
    size_t n = offsets.size() - (finished && !offsets.empty() ? 1 : 0);
    std::vector<int64_t> out;
    if (n > 0) {
        // Old bins 3 to 6 of 8000 bases cover 24000 to 55999. Widened to 20000, first is 24000 /
        // 20000 = 1 and last is 55999 / 20000 = 2. Bin 1 starts in old bin 2, before firstBin, and
        // takes entry 0; bin 2 starts at 40000, in old bin 5, and takes entry 5 - 3 = 2.
        int64_t first = static_cast<int64_t>(firstBin) * w / W;
        int64_t last = ((static_cast<int64_t>(firstBin) + n) * w - 1) / W;
        out.reserve(last - first + 2);
        for (int64_t j = first; j <= last; ++j)
            out.push_back(offsets[std::max<int64_t>(0, j * W / w - firstBin)]);
        firstBin = static_cast<uint32_t>(first);
    }
    if (finished && !offsets.empty()) out.push_back(offsets.back());
    offsets.swap(out);
    binWidth = width;
}

// Drops n records whose data ends at offset. The bins stay and only their entries move up: {0,
// 500, 900, 1200} cut at 700 becomes {700, 700, 900, 1200}. Stopping at the first entry that is
// far enough relies on the entries never decreasing.
void LinearIndex::ChrIndex::trimFront(int n, int64_t offset) {
    count -= n;
    for (auto& o : offsets) {
        if (o >= offset) break;
        o = offset;
    }
    beginOffset = offset;
}

bool LinearIndex::ChrIndex::query(uint32_t beg, uint32_t end, ChunkList* out) const {
    // A record that starts before beg can still overlap it, so the search steps back by
    // longestFeature. With beg 20000, a longest feature of 5000 and 8000-base bins it starts at
    // 15000, in bin 1.
    int64_t from = std::max<int64_t>(0, int64_t(beg) - longestFeature);
    // b is relative to firstBin. It is negative when the search starts before the first bin, and
    // entry 0 is used then; at or past the end of the list nothing is added to out.
    int64_t b = from / binWidth - static_cast<int64_t>(firstBin);
    if (offsets.empty() || b >= static_cast<int64_t>(offsets.size())) return false;
    // The chunk runs to the last entry, not to the bin of end, so it can also hold records that
    // start after the region.
    out->push_back(Chunk{offsets[std::max<int64_t>(0, b)], offsets.back()});
    return true;
}

int64_t LinearIndex::ChrIndex::tailOffset() const {
    // Once finished the last entry is the end of the data; the one before it is the last bin's.
    if (offsets.size() < 2) return beginOffset;
    // std::clamp requires its lower bound not to exceed the upper one, which the inner max
    // ensures.
    return std::clamp(offsets[offsets.size() - 2], beginOffset, std::max(beginOffset, currentOffset));
}

void LinearIndex::ChrIndex::mergeBins(double density) {
    // The index must be finished, since the last entry is read as the end of the data. Bins of
    // kGvcfBinWidth keep their width.
    if (offsets.size() <= 1 || binWidth == kGvcfBinWidth) return;
    uint64_t span = static_cast<uint64_t>(offsets.back() - offsets.front());
    uint64_t largest = 0;
    for (size_t i = 1; i < offsets.size(); ++i)
        largest = std::max<uint64_t>(largest, static_cast<uint64_t>(offsets[i] - offsets[i - 1]));
    // The factor aims at a fullest bin of about density records of average size. With density 100,
    // 1000 records in 1000000 bytes and a largest bin of 10000 bytes, q is 100 * 1000000 / (10000
    // * 1000) = 10, so 8000-base bins become 80000.
    double q = density * static_cast<double>(span) / (static_cast<double>(largest) * static_cast<double>(count));
    // A largest bin or a count of 0 divides by zero, and density 0 gives 0; in each case the bins
    // stay as they are.
    if (!std::isfinite(q) || q < 2) return;
    // The widened bins must still fit the 32-bit width of the file format.
    double maxD = static_cast<double>(INT32_MAX / binWidth);
    int64_t d = static_cast<int64_t>(std::floor(std::min(q, maxD)));
    if (d < 2) return;
    // Counted from bin 0, because the merged list starts there whatever firstBin was. With
    // firstBin 3, five entries and d = 2, nBins is 7 and m is 4; the new bins take entries 0, 0, 1
    // and 3, then the end entry.
    int64_t nBins = static_cast<int64_t>(firstBin) + offsets.size() - 1;
    int64_t m = (nBins + d - 1) / d;
    std::vector<int64_t> merged;
    merged.reserve(m + 1);
    for (int64_t i = 0; i < m; ++i) merged.push_back(offsets[std::max<int64_t>(0, i * d - firstBin)]);
    merged.push_back(offsets.back());
    offsets.swap(merged);
    binWidth = static_cast<int32_t>(binWidth * d);
    firstBin = 0;
}

// ---- LinearIndex ----

GenomeIndex* LinearIndex::cloneEmpty() const {
    auto* li = new LinearIndex(Param());
    li->setContigs(contigs_);
    li->magic = magic;
    li->type = type;
    li->version = version;
    li->dataPath = dataPath;
    li->dataSize = dataSize;
    li->dataTime = dataTime;
    li->text = text;
    li->flags = flags;
    li->properties = properties;
    li->binWidth = binWidth;
    // load and mergeBins change the width of single contigs but not the member that newContigIndex
    // uses, so the width comes from the first contig that has an index.
    for (auto& [name, ci] : map_)
        if (ci) {
            li->binWidth = static_cast<const ChrIndex*>(ci)->binWidth;
            break;
        }
    li->density = density;
    return li;
}

bool LinearIndex::save(const char* data, const char* recordedPath) {
    std::string path = std::string(data) + ".idx";
    if (reportContigErrors("Failed to save indices to index file", path)) return false;
    struct stat st;
    if (stat(data, &st) != 0) {
        perror(data);
        return false;
    }
    magic = tidxMagic();
    type = 1;
    version = 3;
    dataPath = recordedPath;
    dataSize = static_cast<uint64_t>(st.st_size);
    dataTime = static_cast<uint64_t>(st.st_mtime) * 1000;
    flags = 0;
    // A loaded index already holds these entries. Left in, they would be written twice, and load
    // refuses a contig that is listed twice.
    std::erase_if(properties, [](const auto& p) { return p.first.compare(0, 5, kDictPrefix) == 0; });
    for (auto& c : contigs_) {
        char len[16];
        snprintf(len, sizeof len, "%u", c.length);
        properties.emplace_back(std::string(kDictPrefix) + c.name, len);
    }
    for (auto& [name, ci] : map_) {
        if (ci && dynamic_cast<ChrIndex*>(ci) == nullptr) {
            fprintf(stderr, "Failed to save indices to index file %s: contig %s has a tabix index\n", path.c_str(),
                    name.c_str());
            return false;
        }
        if (ci) static_cast<ChrIndex*>(ci)->mergeBins(density);
    }

    // Opening with "wb" empties an index that is already there, so the checks above come first and
    // their failures leave it untouched.
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        fprintf(stderr, "Failed to create index file %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    Writer w{f};
    w.u32(magic);
    w.u32(type);
    w.u32(version);
    w.str(dataPath);
    w.u64(dataSize);
    w.u64(dataTime);
    w.str(text);
    w.u32(flags);
    w.u32(static_cast<uint32_t>(properties.size()));
    for (auto& [k, v] : properties) {
        w.str(k);
        w.str(v);
    }
    bool ok = w.ok;
    if (!ok) {
        fprintf(stderr, "Failed to save header to index file %s: %s\n", path.c_str(), streamError(f, errno).c_str());
    } else {
        uint32_t n = 0;
        for (auto& c : contigs_)
            if (find(c.name)) ++n;
        // The count must match the number of blocks that follow, so both loops decide by find, and
        // contigs without an index are left out.
        w.u32(n);
        for (auto& c : contigs_) {
            auto* ci = static_cast<const ChrIndex*>(find(c.name));
            if (ci == nullptr) continue;
            // The format stores no firstBin: bins count from 0, and those before firstBin repeat
            // the first entry. With firstBin 3 and five entries, nBins is 7 and 8 offsets follow.
            // An empty index writes nBins 0 and the single offset currentOffset, since load reads
            // nBins + 1 values.
            int64_t nBins = ci->offsets.empty() ? 0 : static_cast<int64_t>(ci->firstBin) + ci->offsets.size() - 1;
            w.str(ci->name);
            w.u32(static_cast<uint32_t>(ci->binWidth));
            w.u32(static_cast<uint32_t>(nBins));
            w.u32(static_cast<uint32_t>(ci->longestFeature));
            w.u32(0);
            w.u32(static_cast<uint32_t>(ci->count));
            for (int64_t i = 0; i <= nBins; ++i) {
                int64_t off = ci->offsets.empty() ? ci->currentOffset
                                                  : ci->offsets[std::max<int64_t>(0, i - ci->firstBin)];
                w.u64(static_cast<uint64_t>(off));
            }
        }
        ok = w.ok;
        if (!ok)
            fprintf(stderr, "Failed to save indices to index file %s: %s\n", path.c_str(),
                    streamError(f, errno).c_str());
    }
    // Buffered data may reach the disk only at the close, so a full disk can first show here.
    // Testing ok avoids a second message after an earlier failure.
    if (fclose(f) != 0 && ok) {
        ok = false;
        fprintf(stderr, "Failed to save indices to index file %s: %s\n", path.c_str(), strerror(errno));
    }
    if (!ok) unlink(path.c_str());  // never leave a partial index beside the data
    return ok;
}

bool LinearIndex::load(const char* data) {
    std::string path = std::string(data) + ".idx";
    std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path.c_str(), "rb"), fclose);
    if (!file) {
        fprintf(stderr, "Failed to open index file %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    FILE* f = file.get();
    struct stat ist;
    // If fstat fails the size counts as 0, and fits then refuses any count above 0.
    Reader r{f, fstat(fileno(f), &ist) == 0 ? static_cast<uint64_t>(ist.st_size) : 0};

    auto headerFail = [&](const char* why = nullptr) {
        fprintf(stderr, "Failed to load header from index file %s: %s\n", path.c_str(),
                why ? why : streamError(f, errno).c_str());
        return false;
    };
    if (!r.u32(magic) || !r.u32(type) || !r.u32(version) || !r.str(dataPath) || !r.u64(dataSize) ||
        !r.u64(dataTime) || !r.str(text) || !r.u32(flags))
        return headerFail();
    // Up to version 2 there is no property list; a flag announces a dictionary with binary
    // lengths. It is turned into DICT: properties here, so the code below handles one form only.
    if (version <= 2) {
        if (flags & kEmbeddedDictFlag) {
            uint32_t n;
            if (!r.u32(n)) return headerFail();
            // An entry takes at least 5 bytes: the NUL of an empty name and a 4-byte length.
            if (!r.fits(n, 5)) return headerFail("dictionary larger than the file");
            for (uint32_t i = 0; i < n; ++i) {
                std::string name;
                uint32_t len;
                if (!r.str(name) || !r.u32(len)) return headerFail();
                char buf[16];
                snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(len));
                properties.emplace_back(kDictPrefix + name, buf);
            }
            flags &= ~kEmbeddedDictFlag;
            version = 3;
        }
    } else {
        uint32_t n;
        if (!r.u32(n)) return headerFail();
        // Two empty strings still take 2 bytes, their NULs.
        if (!r.fits(n, 2)) return headerFail("property count larger than the file");
        for (uint32_t i = 0; i < n; ++i) {
            std::string k, v;
            if (!r.str(k) || !r.str(v)) return headerFail();
            properties.emplace_back(std::move(k), std::move(v));
        }
    }
    if (magic != tidxMagic() || type != 1) {
        fprintf(stderr, "File %s is not an index file\n", path.c_str());
        return false;
    }

    struct stat st;
    if (stat(data, &st) != 0) {
        perror(data);
        return false;
    }
    // The offset check further down takes dataSize as the end of the data, so the recorded size
    // has to equal the real one first.
    if (static_cast<uint64_t>(st.st_size) != dataSize) {
        fprintf(stderr, "File size mismatch in index header %s\n", path.c_str());
        return false;
    }
    if (dataTime > static_cast<uint64_t>(st.st_mtime) * 1000)
        fprintf(stderr, "Warning: outdated index file %s\n", path.c_str());

    for (auto& [k, v] : properties) {
        if (k.compare(0, 5, kDictPrefix) != 0) continue;
        // The length is text in the file: "77x" or "" is no length (strtol read 77 and 0).
        long long len = 0;
        if (!parseWholeInteger(v.c_str(), 0, UINT32_MAX, len))
            return headerFail(("contig " + k.substr(5, 256) + " has the length " + v.substr(0, 40) +
                               ", not a whole number from 0 to 4294967295")
                                  .c_str());
        const uint32_t length = static_cast<uint32_t>(len);
        if (!listContig(k.substr(5), length, nullptr))
            return headerFail(("contig " + k.substr(5) + " is listed twice").c_str());
    }

    auto indexFail = [&](const std::string& why) {
        fprintf(stderr, "Failed to load indices from index file %s: %s\n", path.c_str(), why.c_str());
        return false;
    };
    uint32_t nContigs;
    if (!r.u32(nContigs)) return indexFail(streamError(f, errno));
    // The smallest contig block has 29 bytes: 1 for the name's NUL, 20 for five 32-bit numbers and
    // 8 for the one offset that is present even with no bins.
    if (!r.fits(nContigs, 29)) return indexFail("contig count larger than the file");
    for (uint32_t i = 0; i < nContigs; ++i) {
        std::string name;
        uint32_t width, nBins, longest, reserved, cnt;
        if (!r.str(name) || !r.u32(width) || !r.u32(nBins) || !r.u32(longest) || !r.u32(reserved) || !r.u32(cnt))
            return indexFail(streamError(f, errno));
        if (width == 0 || width > INT32_MAX) return indexFail("contig " + name + " has a bin width of " +
                                                              std::to_string(width));
        // The sum is made in 64 bits, as a 32-bit nBins of 4294967295 plus 1 would wrap to 0. The
        // test comes before the resize, so a damaged count cannot ask for a huge allocation.
        if (!r.fits(uint64_t(nBins) + 1, 8)) return indexFail("bin count of contig " + name + " larger than the file");
        auto ci = std::make_unique<ChrIndex>(name, static_cast<int32_t>(width));
        ci->longestFeature = static_cast<int32_t>(std::min<uint32_t>(longest, INT32_MAX));
        ci->count = static_cast<int32_t>(std::min<uint32_t>(cnt, INT32_MAX));
        ci->offsets.resize(uint64_t(nBins) + 1);
        for (auto& o : ci->offsets) {
            if (!r.i64(o)) return indexFail(streamError(f, errno));
            // Every offset points into the data file: beyond it the index is not the file's.
            if (o < 0 || static_cast<uint64_t>(o) > dataSize)
                return indexFail("contig " + name + " has an offset beyond the end of " + std::string(data));
        }
        // firstBin stays 0 because the file lists bins from 0. The last offset read is the end
        // entry, so a loaded index is already finished.
        ci->beginOffset = ci->offsets.front();
        ci->currentOffset = ci->offsets.back();
        if (!listContig(name, 0, ci.get())) return indexFail("contig " + name + " is listed twice");
        // Ownership is given up only after listContig has accepted the pointer; on the failing
        // path the unique_ptr still frees the index.
        ci.release();
    }
    total_ = 0;
    for (auto& [name, ci] : map_)
        if (ci) total_ += ci->count;
    return true;
}

}  // namespace korva::inline readdata
