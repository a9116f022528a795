// GQBlock: writing and reading the "#FGQB" line of a gVCF reference block.
#include "readdata/gqblock.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "readdata/iohandle.h"

namespace korva::inline readdata {

void GQBlock::reset() {
    minGQ = maxGQ = -1;
    start = end;
    minPL.clear();
    gq.clear();
    dp.clear();
    ref.clear();
}

namespace {

// Longer than any contig of a real genome; bounds the per-position lists a line can ask for.
constexpr int kMaxBlockLength = 1 << 28;

void appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* fmt, ...) {
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n > 0) out.append(buf, std::min<size_t>(n, sizeof buf - 1));
}

// Runs of equal values: "v" once, "vxN" for N > 1, joined by '+', ended by a TAB.
void writeRunLengthInts(std::string& out, const std::vector<int32_t>& v) {
    size_t i = 0;
    while (i < v.size()) {
        size_t j = i + 1;
        while (j < v.size() && v[j] == v[i]) ++j;
        char sep = j < v.size() ? '+' : '\t';
        if (j - i > 1)
            appendf(out, "%dx%d%c", v[i], static_cast<int>(j - i), sep);
        else
            appendf(out, "%d%c", v[i], sep);
        i = j;
    }
    if (v.empty()) out += '\t';
}

// Byte-wise reader with one byte of look-ahead (-1 at end of input or on a read failure).
struct ByteReader {
    IOHandle* in;
    int next() {
        unsigned char c;
        return in->read(&c, 1) == 1 ? c : -1;
    }
};

// An optionally signed decimal number; `la` holds the look-ahead byte before and after.
// A text without digits gives 0 and leaves the offending byte as the look-ahead.
// Values beyond the int range are flagged through `overflow`.
int readSignedInt(ByteReader& r, int& la, bool& overflow) {
    bool neg = false;
    if (la == '+' || la == '-') {
        neg = la == '-';
        la = r.next();
    }
    long long v = 0;
    while (la >= '0' && la <= '9') {
        v = v * 10 + (la - '0');
        if (v > 0x7fffffffLL + 1) {
            overflow = true;
            v = 0x7fffffffLL + 1;
        }
        la = r.next();
    }
    if (neg) v = -v;
    if (v > 0x7fffffffLL) {
        overflow = true;
        v = 0x7fffffffLL;
    }
    return static_cast<int>(v);
}

// Reads a run-length list into v (already sized to the block length); true when the field
// ends with a TAB and fills exactly v.size() entries.
bool readRunLengthInts(ByteReader& r, std::vector<int32_t>& v, bool& overflow) {
    size_t filled = 0;
    int la = r.next();
    while (la != '\t' && la != -1) {
        int value = readSignedInt(r, la, overflow);
        long long count = 1;
        if (la == 'x') {
            la = r.next();
            count = readSignedInt(r, la, overflow);
        }
        if (count < 0 || static_cast<unsigned long long>(count) > v.size() - filled) return false;
        for (long long k = 0; k < count; ++k) v[filled++] = value;
        if (la == '+')
            la = r.next();
        else
            break;
    }
    return la == '\t' && filled == v.size();
}

}  // namespace

void GQBlock::formatLine(std::string& out, const char* contig) const {
    appendf(out, "#FGQB\t%d\t%d\t%d\t", static_cast<int>(end - start), minGQ, maxGQ);
    out += contig;
    appendf(out, "\t%u\t", start + 1);
    size_t i = 0;
    while (i < ref.size()) {
        size_t j = i + 1;
        while (j < ref.size() && ref[j] == ref[i]) ++j;
        out += ref[i];
        if (j - i > 1) appendf(out, "%d", static_cast<int>(j - i - 1));
        i = j;
    }
    out += '\t';
    writeRunLengthInts(out, dp);
    writeRunLengthInts(out, gq);
    for (size_t k = 0; k < minPL.size(); ++k) appendf(out, k + 1 < minPL.size() ? "%d," : "%d\n", minPL[k]);
    if (minPL.empty()) out += '\n';
}

bool GQBlock::write(IOHandle* out, const char* contig) const {
    std::string line;
    formatLine(line, contig);
    return out->write(line.data(), line.size()) >= 0 && out->error() == 0;
}

bool GQBlock::read(IOHandle* in, char* contig, int size,
                   const std::function<void(const char*, uint32_t, uint32_t)>& check) {
    int64_t mark = in->seek(0, SEEK_CUR);
    char tag[6];
    ssize_t n = in->read_until(tag, 6, '\t');
    if (n != 6 || memcmp(tag, "#FGQB\t", 6) != 0) {
        // The line stays unread: a stream that cannot go back to its start cannot be read on.
        if (mark < 0 || in->seek(mark, SEEK_SET) < 0) return false;
        reset();
        if (size > 0) contig[0] = 0;
        return true;
    }
    ByteReader r{in};
    bool overflow = false;
    int la = r.next();
    int length = readSignedInt(r, la, overflow);
    if (la != '\t') return false;
    la = r.next();
    minGQ = readSignedInt(r, la, overflow);
    if (la != '\t') return false;
    la = r.next();
    maxGQ = readSignedInt(r, la, overflow);
    if (la != '\t') return false;

    int len = 0;
    for (;;) {
        int c = r.next();
        if (c == -1) return false;
        if (c == '\t') break;
        if (len >= size - 2) return false;
        contig[len++] = static_cast<char>(c);
    }
    if (size <= 0) return false;
    contig[len] = 0;

    la = r.next();
    int position = readSignedInt(r, la, overflow);
    if (la != '\t' || overflow) return false;
    // A block covers at most the positions of one contig (32-bit coordinates).
    if (length < 0 || length > kMaxBlockLength || position < 1) return false;
    start = static_cast<uint32_t>(position - 1);
    end = start + static_cast<uint32_t>(length);
    if (end < start) return false;
    if (check) check(contig, start, end);

    ref.assign(length, 0);
    dp.assign(length, 0);
    gq.assign(length, 0);

    size_t filled = 0;
    la = r.next();
    while (la != '\t' && la != -1) {
        char base = static_cast<char>(la);
        la = r.next();
        int c = readSignedInt(r, la, overflow);
        if (c < 0 || overflow || static_cast<size_t>(c) + 1 > ref.size() - filled) return false;
        for (int k = 0; k <= c; ++k) ref[filled++] = base;
    }
    if (la != '\t' || filled != ref.size()) return false;

    if (!readRunLengthInts(r, dp, overflow) || !readRunLengthInts(r, gq, overflow)) return false;

    minPL.clear();
    la = r.next();
    if (la == '\n') return !overflow;
    for (;;) {
        minPL.push_back(readSignedInt(r, la, overflow));
        if (la != ',') break;
        la = r.next();
        // A line holds one PL value per genotype; refuse runaway lists.
        if (minPL.size() > (1u << 20)) return false;
    }
    return la == '\n' && !overflow;
}

}  // namespace korva::inline readdata
