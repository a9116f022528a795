// VariantContext: field setters, value formatting, the VCF line writer and the symbolic allele table.
#include "readdata/vcfrecord.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "readdata/gqblock.h"
#include "readdata/iohandle.h"

namespace korva::inline readdata {

// Turns a variant record into one line of VCF text, and fills and copies such records. Setters
// store each INFO and FORMAT value as finished text in ordered maps; formatLine later joins those
// texts with separators and write hands the line to the stream. Alleles are borrowed pointers plus
// lengths, and a single byte below 0x20 stands for a symbolic allele whose text comes from the
// table here. Copying a record moves ordinary bases into its own buffer but keeps pointers to the
// static bytes. A constructor at the end summarizes a reference block as a record.
const char* const symbolicAlleleTable[kSymbolicAlleleSlots] = {
    "", "", "", "", "<*:DEL>", "", "", "", "", "", "", "", "", "", "<NON_REF>", "",
    "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
};

namespace {
// One static byte per code; each is followed by a terminator so that it reads as a
// one-character C string (code 0 reads as the empty string).
const char kCodeBytes[kSymbolicAlleleSlots][2] = {
    {0, 0},  {1, 0},  {2, 0},  {3, 0},  {4, 0},  {5, 0},  {6, 0},  {7, 0},
    {8, 0},  {9, 0},  {10, 0}, {11, 0}, {12, 0}, {13, 0}, {14, 0}, {15, 0},
    {16, 0}, {17, 0}, {18, 0}, {19, 0}, {20, 0}, {21, 0}, {22, 0}, {23, 0},
    {24, 0}, {25, 0}, {26, 0}, {27, 0}, {28, 0}, {29, 0}, {30, 0}, {31, 0},
};

// Tests by address, not by content: an allele holding its own copy of the same byte is not static
// and gets copied like ordinary bases.
bool isStaticAlleleByte(const char* p) {
    const char* lo = &kCodeBytes[0][0];
    const char* hi = lo + sizeof(kCodeBytes);
    return (p >= lo && p < hi) || p == starAllele.bases;
}

// Returns the table text for a one-byte allele whose byte is below 0x20, so byte 14 gives
// "<NON_REF>". Null means the allele is not symbolic or its slot has no text, and formatLine then
// falls back to the raw bases.
const char* symbolicText(const Allele& a) {
    if (a.length != 1 || a.bases == nullptr) return nullptr;
    unsigned char c = static_cast<unsigned char>(a.bases[0]);
    if (c >= 0x20) return nullptr;
    const char* t = symbolicAlleleTable[c];
    return *t ? t : nullptr;
}
}  // namespace

// The range check keeps the index inside the array; a code such as -1 or 32 gives the empty string
// of code 0.
const char* symbolicAlleleCode(int code) {
    if (code < 0 || code >= kSymbolicAlleleSlots) return kCodeBytes[0];
    return kCodeBytes[code];
}

// Reverse lookup of symbolicText: "<*:DEL>" with length 7 matches slot 4 and yields the static
// byte 4. The returned text is one byte long, so an allele built from it needs length 1, not the
// length passed in.
const char* encodeSymbolicAllele(const char* text, int length) {
    if (text != nullptr && length > 0) {
        for (int i = 0; i < kSymbolicAlleleSlots; ++i) {
            const char* t = symbolicAlleleTable[i];
            // Slots without text are skipped, and lengths are compared first so that memcmp stays
            // within both strings and a mere prefix does not match.
            if (*t && strlen(t) == static_cast<size_t>(length) && memcmp(t, text, length) == 0)
                return kCodeBytes[i];
        }
    }
    return kCodeBytes[0];
}

const Allele nonRefAllele{kCodeBytes[kNonRefAlleleCode], 1, 0, 0};
const Allele starAllele{"*", 1, 0, 0};
const std::vector<std::string> emptyValues;

bool FormatKeyLess::operator()(const std::string& a, const std::string& b) const {
    const bool agt = a == "GT", bgt = b == "GT";
    // "GT" precedes "AD" although its bytes sort later. Comparing "GT" with itself gives false, as
    // the strict ordering of std::map requires.
    if (agt || bgt) return agt ? (bgt ? false : !b.empty()) : false;
    return a < b;
}

// Shared by the INFO and FORMAT setters. A formatting error (negative result) yields an empty
// string.
std::string vformatText(const char* fmt, va_list args) {
    char buf[64];
    va_list again;
    // The first vsnprintf consumes args, so the second pass needs its own copy, taken beforehand
    // and released on each return path.
    va_copy(again, args);
    int n = vsnprintf(buf, sizeof buf, fmt, args);
    std::string s;
    if (n < 0) {
        va_end(again);
        return s;
    }
    // n excludes the terminator: 63 characters still fit the 64-byte buffer, while 64 need the
    // second pass.
    if (n < static_cast<int>(sizeof buf)) {
        s.assign(buf, n);
    } else {
        // One extra byte gives vsnprintf room for its terminator; the second resize then drops it
        // from the string.
        s.resize(n + 1);
        vsnprintf(s.data(), n + 1, fmt, again);
        s.resize(n);
    }
    va_end(again);
    return s;
}

VariantContext::VariantContext() : qual(std::numeric_limits<double>::quiet_NaN()) {}

// The initializers copy the allele structs, whose pointers still refer to the source's bytes;
// copyAllelesFrom must then repoint them, or the copy would depend on the source's storage.
VariantContext::VariantContext(const VariantContext& o)
    : ref(o.ref), alt(o.alt), chrom(o.chrom), pos(o.pos), end(o.end), id(o.id),
      filter(o.filter), qual(o.qual), info(o.info), format(o.format) {
    copyAllelesFrom(o);
}

VariantContext& VariantContext::operator=(const VariantContext& o) {
    // Self-assignment has nothing to copy, and returning early leaves the owned buffer and the
    // pointers into it untouched.
    if (this == &o) return *this;
    ref = o.ref;
    alt = o.alt;
    chrom = o.chrom;
    pos = o.pos;
    end = o.end;
    id = o.id;
    filter = o.filter;
    qual = o.qual;
    info = o.info;
    format = o.format;
    copyAllelesFrom(o);
    return *this;
}

// Copies the bytes of REF and every ALT into one owned buffer and points the alleles at it.
// Static symbolic and star bytes are shared, so pointer comparisons with the constants still hold.
void VariantContext::copyAllelesFrom(const VariantContext& o) {
    // The first pass sums the sizes so that one allocation holds everything; need and place must
    // apply the same condition, or the copies would overrun the buffer.
    size_t total = 0;
    auto need = [&](const Allele& a) {
        if (a.bases && a.length > 0 && !isStaticAlleleByte(a.bases)) total += a.length;
    };
    need(o.ref);
    for (auto& a : o.alt) need(a);
    std::unique_ptr<char[]> buf(total ? new char[total] : nullptr);
    char* p = buf.get();
    auto place = [&](Allele& dst, const Allele& src) {
        if (src.bases && src.length > 0 && !isStaticAlleleByte(src.bases)) {
            memcpy(p, src.bases, src.length);
            dst.bases = p;
            p += src.length;
        }
    };
    place(ref, o.ref);
    // alt was already assigned from o.alt by both callers, so the two lists have equal length and
    // index i names the same allele in each.
    for (size_t i = 0; i < alt.size(); ++i) place(alt[i], o.alt[i]);
    // The old buffer is released only now, after all bytes are copied, because the source's
    // alleles may point into it.
    ownedBases_ = std::move(buf);
}

// ownedBases_ is kept along with REF, since ref.bases may point into it after a copy.
void VariantContext::clear() {
    alt.clear();
    chrom.clear();
    id.clear();
    filter.clear();
    pos = 0;
    end = 0;
    qual = std::numeric_limits<double>::quiet_NaN();
    info.clear();
    format.clear();
}

void VariantContext::addFilter(const char* name) {
    // A "." means no filter, so the first name replaces it; adding q10 and then s50 gives
    // "q10;s50".
    if (filter.empty() || filter == ".") {
        filter = name;
    } else {
        filter += ';';
        filter += name;
    }
}

const VariantContext::Values& VariantContext::getInfo(const char* key) const {
    auto it = info.find(key);
    // A missing key yields the shared empty list, so callers get a valid reference and the lookup
    // inserts nothing. It looks the same as a flag, which is present but has no values.
    return it == info.end() ? emptyValues : it->second;
}

const VariantContext::Values& VariantContext::getFormat(const char* sample, const char* key) const {
    auto s = format.find(sample);
    if (s == format.end()) return emptyValues;
    auto k = s->second.find(key);
    return k == s->second.end() ? emptyValues : k->second;
}

void VariantContext::eraseInfo(const char* key) { info.erase(key); }

void VariantContext::eraseFormat(const char* sample, const char* key) {
    auto s = format.find(sample);
    if (s != format.end()) s->second.erase(key);
}

void VariantContext::addInfo(const char* key, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vaddInfo(key, fmt, ap);
    va_end(ap);
}

void VariantContext::vaddInfo(const char* key, const char* fmt, va_list args) {
    // Appends rather than replaces: repeated calls with one key build a list that is written
    // comma-separated. To replace a value, call eraseInfo first.
    info[key].push_back(vformatText(fmt, args));
}

void VariantContext::addInfoInt(const char* key, int value) { addInfo(key, "%d", value); }

void VariantContext::addInfoFloat(const char* key, double value) { addInfo(key, "%.2f", value); }

// A flag is a key with an empty value list, which formatLine writes without '='. Setting it also
// discards values stored earlier under that key.
void VariantContext::setInfoFlag(const char* key, bool on) {
    if (on)
        info[key].clear();
    else
        info.erase(key);
}

void VariantContext::addFormat(const char* sample, const char* key, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vaddFormat(sample, key, fmt, ap);
    va_end(ap);
}

void VariantContext::vaddFormat(const char* sample, const char* key, const char* fmt, va_list args) {
    format[sample][key].push_back(vformatText(fmt, args));
}

void VariantContext::addFormatInt(const char* sample, const char* key, int value) {
    // The longest int, -2147483648, takes 11 characters plus the terminator, so 16 bytes suffice.
    char buf[16];
    snprintf(buf, sizeof buf, "%d", value);
    format[sample][key].push_back(buf);
}

namespace {
void appendJoined(std::string& out, const std::vector<std::string>& v, char sep) {
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += sep;
        out += v[i];
    }
}
}  // namespace

void VariantContext::formatLine(std::string& out, const std::vector<std::string>& samples) const {
    char num[64];
    out += chrom.empty() ? "." : chrom;
    // pos is 0-based while the POS column is 1-based, so pos 99 is written as 100.
    snprintf(num, sizeof num, "\t%d\t", pos + 1);
    out += num;
    out += id.empty() ? "." : id;
    out += '\t';

    // REF: upper case; anything but A, C, G, T becomes N.
    for (int i = 0; i < ref.length; ++i) {
        char c = ref.bases[i];
        if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
        out += (c == 'A' || c == 'C' || c == 'G' || c == 'T') ? c : 'N';
    }
    out += '\t';

    if (alt.empty()) {
        out += '.';
    } else {
        for (size_t i = 0; i < alt.size(); ++i) {
            const Allele& a = alt[i];
            if (i) out += ',';
            if (const char* sym = symbolicText(a)) {
                out += sym;
            } else if (a.length > 0) {
                out.append(a.bases, a.length);
            }
            // Appends the last tail bases of REF: with REF ACGT, own bases A and tail 2, the entry
            // becomes AGT.
            if (a.tail > 0 && a.tail < ref.length) out.append(ref.bases + ref.length - a.tail, a.tail);
        }
    }
    out += '\t';

    if (std::isnan(qual)) {
        out += '.';
    } else {
        snprintf(num, sizeof num, "%4.2f", qual);
        out += num;
    }
    out += '\t';
    out += filter.empty() ? "." : filter;
    out += '\t';

    if (info.empty()) {
        out += '.';
    } else {
        bool first = true;
        for (auto& [key, values] : info) {
            if (!first) out += ';';
            first = false;
            out += key;
            // A key without values is a flag and is written as the bare name.
            if (!values.empty()) {
                out += '=';
                appendJoined(out, values, ',');
            }
        }
    }

    // Without samples the line ends after INFO, with neither a FORMAT column nor sample columns.
    if (samples.empty()) {
        out += '\n';
        return;
    }

    // Union of the keys of every sample in the map, "GT" first. Each sample's map is already
    // in that order, so the union is a merge of sorted lists (usually just one).
    static const std::string kGT = "GT";
    // The lists hold pointers to keys inside the format map, which stays unchanged during this
    // call. Only their capacity is reused between calls; clearing them first drops pointers left
    // from an earlier record.
    static thread_local std::vector<const std::string*> keys, merged;
    keys.clear();
    FormatKeyLess less;
    for (auto& [name, m] : format) {
        if (m.empty()) continue;
        if (keys.empty()) {
            for (auto& [k, v] : m) keys.push_back(&k);
            continue;
        }
        merged.clear();
        auto a = keys.begin();
        auto b = m.begin();
        // Merging GT,DP with GT,GQ takes GT once, then DP, then GQ.
        while (a != keys.end() || b != m.end()) {
            if (b == m.end() || (a != keys.end() && less(**a, b->first))) {
                merged.push_back(*a++);
            } else {
                // Here the left key is not smaller; if the right one is not smaller either, they
                // are equal, and skipping the left one avoids a duplicate column.
                if (a != keys.end() && !less(b->first, **a)) ++a;  // same key in both
                merged.push_back(&(b++)->first);
            }
        }
        keys.swap(merged);
    }
    if (keys.empty()) keys.push_back(&kGT);
    out += '\t';
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i) out += ':';
        out += *keys[i];
    }
    // Columns follow the output's sample list, not the map's order. A listed sample without data
    // gets only "./.", with its trailing fields left out.
    for (auto& name : samples) {
        out += '\t';
        auto s = format.find(name);
        if (s == format.end() || s->second.empty()) {
            out += "./.";
            continue;
        }
        for (size_t i = 0; i < keys.size(); ++i) {
            if (i) out += ':';
            auto k = s->second.find(*keys[i]);
            if (k == s->second.end() || k->second.empty())
                out += i == 0 ? "./." : ".";
            else
                appendJoined(out, k->second, ',');
        }
    }
    out += '\n';
}

bool VariantContext::write(IOHandle* out, const std::vector<std::string>& samples) const {
    // The buffer keeps its capacity between records, one per thread, which avoids an allocation
    // for each line.
    static thread_local std::string line;
    line.clear();
    formatLine(line, samples);
    return out->write(line.data(), line.size()) >= 0 && out->error() == 0;
}

VariantContext::VariantContext(GQBlock& block, const char* contig, const char* sample)
    : qual(std::numeric_limits<double>::quiet_NaN()) {
    chrom = contig;
    // REF borrows the first byte of block.ref, so the block must outlive this record or the record
    // must be copied first. An empty reference gives "N".
    ref.bases = block.ref.empty() ? "N" : block.ref.data();
    ref.length = 1;
    pos = static_cast<int32_t>(block.start);
    end = static_cast<int32_t>(block.end);
    alt.push_back(nonRefAllele);
    // An exclusive 0-based end equals the inclusive 1-based one, so it is written unchanged: a
    // block 99 to 150 gives POS 100 and END=150.
    addInfo("END", "%d", static_cast<int>(block.end));

    std::sort(block.dp.begin(), block.dp.end());
    std::sort(block.gq.begin(), block.gq.end());
    if (!block.dp.empty()) {
        addFormatInt(sample, "MIN_DP", block.dp.front());
        // After sorting, the front is the minimum and the middle element the median, the upper one
        // for even counts: depths 10, 12, 20, 30 give MIN_DP 10 and DP 20.
        addFormatInt(sample, "DP", block.dp[block.dp.size() / 2]);
    }
    for (int32_t pl : block.minPL) addFormatInt(sample, "PL", pl);

    std::string gt;
    // Writes one 0 fewer than there are PL values: three give "0/0", two give "0".
    for (size_t i = 1; i < block.minPL.size(); ++i) {
        if (i > 1) gt += '/';
        gt += '0';
    }
    format[sample]["GT"].push_back(gt);

    int gq = 0;
    if (block.minPL.size() == 1) {
        gq = 99;
    } else if (block.minPL.size() >= 2) {
        // Works on a copy because the PL order carries meaning and block.minPL must keep it.
        std::vector<int32_t> pl(block.minPL);
        std::partial_sort(pl.begin(), pl.begin() + 2, pl.end());
        int64_t diff = static_cast<int64_t>(pl[1]) - pl[0];
        // GQ is the gap between the two smallest PLs, capped at 99: 0, 30, 400 gives 30, and 0,
        // 120, 1800 gives 99. The 64-bit subtraction cannot overflow.
        gq = diff < 100 ? static_cast<int>(diff) : 99;
    }
    addFormatInt(sample, "GQ", gq);
}

}  // namespace korva::inline readdata
