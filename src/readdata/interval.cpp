// Genome intervals: region-string parsing, BED and Picard interval-list loading, padding, merging and header checks.
#include "readdata/interval.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/linereader.h"
#include "base/runstatus.h"

namespace korva::inline readdata {

namespace {

// The cast matters because isspace is undefined for negative char values, which bytes above 0x7F
// become where char is signed.
bool isBlank(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// True for an empty string as well, so Interval::parse can use it both for "nothing after the
// colon" and for "only trailing blanks left".
bool allBlank(const char* p) {
    while (*p && isBlank(*p)) ++p;
    return *p == 0;
}

// Reads decimal digits (at least one) into a 32-bit value; false on overflow or no digits.
bool readLocus(const char*& p, uint64_t& v) {
    // On success p is left on the first character after the digits and the caller decides whether
    // that may follow; on failure p and v may be partly advanced and must not be used.
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
    v = 0;
    while (isdigit(static_cast<unsigned char>(*p))) {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // Testing after each digit keeps v below 2^32 before the next multiplication, so the
        // 64-bit product cannot wrap however many digits follow. 4294967295 passes, 4294967296
        // fails.
        if (v > 0xFFFFFFFFull) return false;
        ++p;
    }
    return true;
}

// A whole field of decimal digits.
bool fieldLocus(const char* s, uint32_t& out) {
    uint64_t v;
    // The rest of the field must be empty, so "12x", "12 " and "" all fail, while "007" gives 7.
    if (!readLocus(s, v) || *s) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// An interval file read once from its start: the type detection's reads are kept and handed again
// to the load, so a pipe or FIFO (`--interval <(...)`), which cannot be read twice, loads as a
// file does. A UTF-8 byte-order mark before the first line, as some editors save text, is dropped:
// "@HD" after it still starts a Picard interval list.
//
// A list of region strings has no line that tells its kind, so the detection reads it to its end.
// Up to kMaxKept bytes are kept in memory; past that a file is read again from its start, and the
// bytes of a pipe go on into an unnamed temporary file in $TMPDIR (else /tmp), removed when closed.
class OnceSource {
public:
    OnceSource(FILE* f, std::string path) : f_(f), path_(std::move(path)) {
        // Seeking by zero from the current position moves nothing; it fails on a pipe or FIFO, and
        // that answer picks between rereading the file and spilling to a temporary one.
        seekable_ = lseek(fileno(f), 0, SEEK_CUR) >= 0;
    }
    // Closes the spill descriptor alone. The FILE stays with the caller, which must keep it open
    // as long as this source is read.
    ~OnceSource() {
        if (spill_ >= 0) close(spill_);
    }
    // A copy would close the same spill descriptor twice, so load() shares one source through a
    // shared_ptr instead.
    OnceSource(const OnceSource&) = delete;
    OnceSource& operator=(const OnceSource&) = delete;

    // From now on the kept bytes are handed out again before the rest of the file.
    void replay() {
        // Call this once, after detection and before the second reader takes its first byte. If
        // all bytes read so far fitted in memory, resetting at_ is enough: the kept bytes come
        // first and the stream continues where detection stopped.
        keeping_ = false;
        at_ = 0;
        if (!overflow_) return;
        std::string().swap(kept_);
        if (spill_ >= 0) return;  // the spilled bytes come first, then the rest of the pipe
        if (fseek(f_, 0, SEEK_SET) != 0)
            throw InputError("Failed to load intervals from " + path_ + ": cannot read it again from its start: " +
                             strerror(errno));
        clearerr(f_);
        // The file is now read again from offset 0, so a byte-order mark turns up a second time
        // and must be dropped again. In the other two paths the mark was removed before the bytes
        // were stored.
        first_ = true;
    }

    // Hands out bytes in stream order: kept memory, then the spill file, then the stream itself.
    // Returns a positive count, 0 at the end, or -1 with errno set when the stream fails; a
    // failing spill file throws instead. A call may return fewer bytes than asked, since it never
    // mixes two of these stages.
    ssize_t operator()(char* buf, size_t size) {
        if (!keeping_ && at_ < kept_.size()) {
            const size_t n = std::min(size, kept_.size() - at_);
            memcpy(buf, kept_.data() + at_, n);
            at_ += n;
            // Once drained the memory is freed at once. at_ keeps its value, but with kept_ empty
            // the test above stays false and reading moves on to the next stage.
            if (at_ == kept_.size()) std::string().swap(kept_);
            return static_cast<ssize_t>(n);
        }
        if (!keeping_ && spill_ >= 0 && spillAt_ < spillSize_) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(size, spillSize_ - spillAt_));
            // pread takes its own offset, because the descriptor's file position still stands at
            // the end of what spillWrite wrote.
            const ssize_t n = pread(spill_, buf, want, static_cast<off_t>(spillAt_));
            if (n <= 0) spillFailed("read", n < 0 ? errno : EIO);
            spillAt_ += static_cast<uint64_t>(n);
            return n;
        }
        size_t n = fread(buf, 1, size, f_);
        if (n == 0 && ferror(f_)) {
            // fread need not set errno, so an error is given a code here; otherwise the message
            // built from it could report success.
            if (errno == 0) errno = EIO;
            return -1;
        }
        // fread fills the buffer unless the file ends, so a whole mark is in the first piece.
        if (first_ && n > 0) {
            first_ = false;
            static const char kMark[3] = {'\xEF', '\xBB', '\xBF'};
            if (n >= sizeof kMark && memcmp(buf, kMark, sizeof kMark) == 0) {
                n -= sizeof kMark;
                memmove(buf, buf + sizeof kMark, n);
                // Returning 0 here would be taken as the end of the input, although only the mark
                // was consumed. This happens when the buffer holds exactly three bytes or the file
                // is nothing but the mark; first_ is already false, so the call repeats once at
                // most.
                if (n == 0) return (*this)(buf, size);
            }
        }
        // Storing comes after the mark is removed, so replayed bytes start with the real first
        // line.
        if (keeping_) keep(buf, n);
        return static_cast<ssize_t>(n);
    }

    static constexpr size_t kMaxKept = size_t(4) << 20;

private:
    void keep(const char* buf, size_t n) {
        // Once a spill file exists, later pieces must go there and not to memory, or the replay
        // would hand them out in the wrong order.
        if (spill_ >= 0) {
            spillWrite(buf, n);
            return;
        }
        if (kept_.size() + n <= kMaxKept) {
            kept_.append(buf, n);
            return;
        }
        // Reached by the first piece that does not fit. With 4194304 bytes as the bound, 4190000
        // kept bytes and a piece of 8192 make 4198192, so the piece is not added and the source
        // switches to one of the two ways below.
        overflow_ = true;
        if (seekable_) {
            // A seekable file needs no copy, as replay() goes back to its start. Dropping the
            // bytes and ending the keeping lets detection read on from the stream with no further
            // memory.
            keeping_ = false;
            std::string().swap(kept_);
            return;
        }
        const char* t = getenv("TMPDIR");
        const std::string folder = t && *t ? t : "/tmp";
        spill_ = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (spill_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
            // A file system without unnamed files: a named one, removed at once.
            std::string name = folder + "/.intervals-XXXXXX";
            spill_ = mkostemp(name.data(), O_CLOEXEC);
            if (spill_ >= 0) unlink(name.c_str());
        }
        if (spill_ < 0) spillFailed("made", errno);
        // The bytes kept so far go in before the current piece, so the spill file holds the stream
        // from its start without a gap.
        spillWrite(kept_.data(), kept_.size());
        std::string().swap(kept_);
        spillWrite(buf, n);
    }

    // write may take only part of the buffer, so this loops until the piece is stored. spillSize_
    // grows by what was really written, and the replay reads up to exactly that offset.
    void spillWrite(const char* buf, size_t n) {
        while (n > 0) {
            const ssize_t w = write(spill_, buf, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) spillFailed("written", w < 0 ? errno : EIO);
            buf += w;
            n -= static_cast<size_t>(w);
            spillSize_ += static_cast<uint64_t>(w);
        }
    }

    // how: "made", "written" or "read".
    [[noreturn]] void spillFailed(const char* how, int error) const {
        // Reads TMPDIR again so the message names the folder that was tried. The exception leaves
        // through the reader and is caught in load(), which reports it and returns false.
        const char* t = getenv("TMPDIR");
        throw InputError("Failed to load intervals from " + path_ + ": it is a pipe whose lines run past " +
                         std::to_string(kMaxKept) + " bytes before its kind is told, and the temporary file that " +
                         "keeps them in " + (t && *t ? t : "/tmp") + " (TMPDIR) cannot be " + how + ": " +
                         strerror(error));
    }

    FILE* f_;
    std::string path_;
    std::string kept_;
    bool seekable_ = false;
    // Set once the stream has outgrown kept_. From then on kept_ does not hold the whole text, so
    // replay() must use the file or the spill instead.
    bool overflow_ = false;
    int spill_ = -1;
    uint64_t spillSize_ = 0;
    uint64_t spillAt_ = 0;
    size_t at_ = 0;
    // True during detection, when bytes are both handed out and stored. It turns false at
    // replay(), or earlier when a seekable file outgrows the bound.
    bool keeping_ = true;
    bool first_ = true;
};

}  // namespace

// ---- Interval ----

bool Interval::parse(Interval& out, char* text) {
    // The contig points into the caller's text, which must outlive the interval or be replaced by
    // a lasting pointer. Coordinates go from 1-based inclusive text to 0-based half-open: "c:5-10"
    // gives [4,10), "c:5+10" gives [4,14), "c:5" gives [4,5), "c:5-" gives [4,open) and plain "c"
    // gives [0,open).
    out.contig = text;
    out.start = 1;
    out.end = kOpenEnd;
    char* colon = strchr(text, ':');
    if (!colon) {
        out.start = 0;
        return true;
    }
    // sizeof counts the terminating zero, hence the minus one. The length test comes first so that
    // a longer contig that merely begins with this name is not taken for it. Whatever follows the
    // colon is ignored.
    if (static_cast<size_t>(colon - text) == sizeof kNoCoor - 1 && strncmp(text, kNoCoor, sizeof kNoCoor - 1) == 0) {
        *colon = 0;
        out.start = 0;
        return true;
    }
    const char* p = colon + 1;
    Locus start = 0, end = kOpenEnd;
    if (!allBlank(p)) {
        while (isBlank(*p)) ++p;
        uint64_t s;
        // Position 0 does not exist in 1-based text, and s - 1 would wrap to the largest 32-bit
        // value.
        if (!readLocus(p, s) || s == 0) return false;
        start = static_cast<Locus>(s - 1);
        if (allBlank(p)) {
            end = static_cast<Locus>(s);
        } else {
            char sep = *p++;
            if (sep != '-' && sep != '+') return false;
            while (isBlank(*p)) ++p;
            if (*p) {
                uint64_t n;
                if (!readLocus(p, n) || !allBlank(p)) return false;
                if (sep == '+') {
                    // The sum is formed in 64 bits and then capped at the open end, so a huge
                    // length means "to the end" and does not wrap to a small number.
                    uint64_t e = s - 1 + n;
                    end = e > kOpenEnd ? kOpenEnd : static_cast<Locus>(e);
                } else {
                    end = static_cast<Locus>(n);
                }
            }
        }
    }
    // The end may equal the start: "c:5-4" gives the empty interval [4,4), while "c:5-3" is
    // rejected. The colon is overwritten only after this test, so rejected text stays whole.
    if (end < start) return false;
    *colon = 0;
    out.start = start;
    out.end = end;
    return true;
}

// Turns the 0-based start back into 1-based text, so [4,10) prints as ":5-10" after the contig. An
// open end prints as its plain number.
std::string Interval::toString() const {
    char buf[64];
    snprintf(buf, sizeof buf, ":%u-%u", start + 1, end);
    return std::string(contig ? contig : "") + buf;
}

// ---- TargetInterval ----

void TargetInterval::mergeName(const TargetInterval& other) {
    // Joins names in call order with a bar, so "a" then "b" gives "a|b". Unnamed targets add no
    // bar, and equal names are not folded: "a" and "a" give "a|a".
    if (other.name.empty()) return;
    if (name.empty()) {
        name = other.name;
    } else {
        name += "|";
        name += other.name;
    }
}

// ---- IntervalSet ----

IntervalSet::IntervalSet(const IntervalSet& other)
    : type_(other.type_), header_(other.header_), contigIds_(other.contigIds_), names_(other.names_.size()),
      targets_(other.targets_), total_(other.total_), lines_(other.lines_), error_(other.error_),
      skipped_(other.skipped_), firstSkipped_(other.firstSkipped_), clipped_(other.clipped_) {
    // The copied name pointers still lead into the other set's keys and would dangle once that set
    // is gone. They are pointed at this set's own keys here: the name table first, since the
    // targets and the header take their pointers from it.
    for (const auto& [name, id] : contigIds_) names_[size_t(id)] = name.c_str();
    for (size_t id = 0; id < targets_.size(); ++id)
        for (TargetInterval& t : targets_[id]) t.contig = names_[id];
    // The lookup still reads the other set's string, which is alive during the copy, and then
    // replaces the pointer with our own.
    for (Contig& c : header_) c.name = names_[size_t(contigIds_.at(c.name))];
}

void IntervalSet::report(const char* fmt, ...) const {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    fputs(buf, stderr);
    // Only the first message is kept, without its line end. The specific cause is reported before
    // the general "Failed to load" line, so error_ holds the cause while stderr gets both.
    if (error_.empty()) {
        error_ = buf;
        while (!error_.empty() && error_.back() == '\n') error_.pop_back();
    }
}

// Ids are dense, starting at 0 in order of first sight, and index names_ and targets_ alike.
// names_ holds pointers to the map's own keys, so an entry must not be erased while targets or
// header contigs refer to it.
int IntervalSet::contigId(const char* name) {
    auto it = contigIds_.find(name);
    if (it != contigIds_.end()) return it->second;
    int id = static_cast<int>(contigIds_.size());
    it = contigIds_.emplace(name, id).first;
    names_.push_back(it->first.c_str());
    return id;
}

void IntervalSet::addTarget(const char* contig, uint32_t start, uint32_t end) {
    int id = contigId(contig);
    // targets_ may be shorter than names_, because a contig can be registered without a target, so
    // it is grown to the id when needed.
    if (targets_.size() <= static_cast<size_t>(id)) targets_.resize(id + 1);
    TargetInterval t;
    t.contig = names_[id];
    t.start = start;
    t.end = end;
    targets_[id].push_back(std::move(t));
}

bool IntervalSet::detectType(LineReader& in) {
    // The first telling line decides. Comments and "@" lines other than "@HD" tell nothing, and
    // neither does a line without a tab, so a list of regions is recognised only by reaching its
    // end. That is why the source must be able to replay everything.
    while (in.next()) {
        const char* line = in.line().c_str();
        if (line[0] == '#') continue;
        if (strncmp(line, "@HD\t", 4) == 0) {
            type_ = kPicard;
            return true;
        }
        if (line[0] == '@') continue;
        if (strncmp(line, "browser", 7) == 0 || strncmp(line, "track", 5) == 0 || strchr(line, '\t')) {
            type_ = kBed;
            return true;
        }
    }
    type_ = kRegions;
    return true;
}

void IntervalSet::append(const IntervalSet& other) {
    // The merged set stays a Picard list only if both headers agree in contig names, order and
    // lengths. Otherwise a Picard side, or two differing types, turns the set into plain regions
    // and the header is dropped; two sets of the same non-Picard type keep it.
    bool samePicard = type_ == kPicard && other.type_ == kPicard && header_.size() == other.header_.size();
    for (size_t i = 0; samePicard && i < header_.size(); ++i)
        samePicard = strcmp(header_[i].name, other.header_[i].name) == 0 && header_[i].length == other.header_[i].length;
    if (!samePicard && (type_ != other.type_ || type_ == kPicard)) {
        type_ = kRegions;
        header_.clear();
        headerFiles_.clear();
    }
    if (samePicard) headerFiles_.insert(headerFiles_.end(), other.headerFiles_.begin(), other.headerFiles_.end());
    for (size_t i = 0; i < other.targets_.size(); ++i) {
        // Ids of the two sets need not match, so each contig is looked up by name here, and the
        // copied target gets this set's name pointer in place of the other's.
        int id = contigId(other.names_[i]);
        if (targets_.size() <= size_t(id)) targets_.resize(size_t(id) + 1);
        for (const TargetInterval& t : other.targets_[i]) {
            TargetInterval copy = t;
            copy.contig = names_[size_t(id)];
            targets_[size_t(id)].push_back(std::move(copy));
        }
    }
    total_ = 0;
    for (auto& v : targets_) total_ += static_cast<int64_t>(v.size());
}

bool IntervalSet::load(const char* path) {
    FILE* f = fopen(path, "r");
    if (!f) {
        report("Failed to open file %s: %s\n", path, strerror(errno));
        return false;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> owner(f, fclose);  // read-only: nothing is lost on a close failure
    bool ok = false;
    // Interval files are text: a NUL byte (a device such as /dev/zero, a binary file named by
    // mistake) ends the load with the reader's line naming the file and the line. A line past the
    // bound keeps its head and the rest of it is skipped; reading it costs time, not memory.
    try {
        // Both line readers use copies of the lambda, and sharing one source makes them see the
        // same position and kept bytes.
        auto source = std::make_shared<OnceSource>(f, path);
        auto read = [source](char* buf, size_t size) { return (*source)(buf, size); };
        LineReader first(read, path, kMaxTextLine);
        first.cutLongLines();
        ok = detectType(first);
        // Must stand between the two readers: the first has consumed lines, and perhaps buffered
        // more, that the loader has to see again.
        source->replay();
        LineReader in(read, path, kMaxTextLine);
        in.cutLongLines();
        switch (type_) {
            case kPicard:
                ok = loadPicard(in);
                if (!ok) report("Failed to load Picard style interval list %s\n", path);
                else if (clipped_)
                    fprintf(stderr, "Warning: %lld %s of interval list %s %s past the contig length: clipped to it\n",
                            (long long)clipped_, clipped_ == 1 ? "target" : "targets", path,
                            clipped_ == 1 ? "ends" : "end");
                break;
            case kBed:
                ok = loadBed(in);
                if (!ok) report("Failed to load BED file %s\n", path);
                break;
            default:
                ok = loadRegions(in);
                if (!ok) report("Failed to load intervals from file %s\n", path);
                break;
        }
        lines_ = in.lineNumber();
        if (in.cutLines() > 0)
            fprintf(stderr, "Warning: interval file %s: %lld %s longer than %zu bytes, read up to that length (the "
                    "first at line %lld)\n", path, (long long)in.cutLines(), in.cutLines() == 1 ? "line" : "lines",
                    kMaxTextLine, (long long)in.firstCutLine());
    } catch (const InputError& e) {
        report("%s\n", e.what());
        return false;
    }
    // A failed load can leave targets added before the bad line, and total_ is not recounted, so
    // the set should not be used after false.
    if (!ok) return false;
    if (type_ == kPicard) headerFiles_.assign(1, path);
    total_ = 0;
    for (auto& v : targets_) total_ += static_cast<int64_t>(v.size());
    return true;
}

bool IntervalSet::loadRegions(LineReader& in) {
    while (in.next()) {
        char* line = in.line().data();
        if (line[0] == '#') continue;
        // Interval::parse may write into the line, so the message needs its own copy. The
        // interval's contig points into the line buffer too, which is fine because addTarget swaps
        // it for the stored name before the next line is read.
        std::string copy = line;
        Interval iv;
        if (!Interval::parse(iv, line)) {
            report("Failed to parse string %s at line %lld\n", copy.c_str(), (long long)in.lineNumber());
            return false;
        }
        if (!iv.contig[0]) continue;
        addTarget(iv.contig, iv.start, iv.end);
    }
    return true;
}

bool IntervalSet::parseRegions(const char* text) {
    // strtok_r and Interval::parse both write into their text, so they work on this private copy.
    // Intervals are added as they are parsed, so those before a bad piece remain when false is
    // returned.
    std::string buf = text;
    char* save = nullptr;
    // Empty pieces between commas carry no contig and are skipped like any empty contig part.
    for (char* piece = strtok_r(buf.data(), ",", &save); piece; piece = strtok_r(nullptr, ",", &save)) {
        std::string copy = piece;
        Interval iv;
        if (!Interval::parse(iv, piece)) {
            report("Failed to parse interval string %s\n", copy.c_str());
            return false;
        }
        if (!iv.contig[0]) continue;
        addTarget(iv.contig, iv.start, iv.end);
    }
    total_ = 0;
    for (auto& v : targets_) total_ += static_cast<int64_t>(v.size());
    return true;
}

bool IntervalSet::loadBed(LineReader& in) {
    std::vector<char*> fields;
    // A line that is no interval is passed over, and counted unless it is a track, browser or
    // header line.
    auto skip = [&](const std::string& text) {
        if (text.compare(0, 5, "track") == 0 || text.compare(0, 7, "browser") == 0 || text[0] == '@') return;
        // Only the first such line is kept as an example, with its number; the rest are just
        // counted.
        if (skipped_++ == 0) firstSkipped_ = "line " + std::to_string(in.lineNumber()) + ": " + text;
    };
    while (in.next()) {
        char* line = in.line().data();
        const long long lineno = in.lineNumber();
        if (line[0] == '#') continue;
        // splitFields cuts the line at its tabs, so the whole text is saved first for skip().
        const std::string text = line;
        const int n = splitFields(line, fields);
        if (n == 0) continue;
        if (n < 3) {
            skip(text);
            continue;
        }
        // The name gets its id before the coordinates are looked at, so a row passed over below
        // still registers its contig, without a target.
        contigId(fields[0]);
        // Tells a row that is no interval from a damaged one by the first character: "start" or
        // "-5" is passed over and counted, while "12x" begins with a digit, fails in fieldLocus
        // and stops the load.
        if (!isdigit(static_cast<unsigned char>(fields[1][0])) || !isdigit(static_cast<unsigned char>(fields[2][0]))) {
            skip(text);
            continue;
        }
        uint32_t start, end;
        if (!fieldLocus(fields[1], start) || !fieldLocus(fields[2], end)) {
            report("Invalid start or end at line %lld\n", lineno);
            return false;
        }
        // An empty interval (end = start) is a point; one that ends before it starts is damage.
        if (end < start) {
            report("End %u is before start %u at line %lld\n", end, start, lineno);
            return false;
        }
        // BED coordinates are already 0-based and half-open, so they are stored unchanged.
        addTarget(fields[0], start, end);
    }
    return true;
}

bool IntervalSet::loadPicard(LineReader& in) {
    int errors = 0;
    bool body = false;
    std::vector<char*> fields;
    char* line = nullptr;
    long long lineno = 0;
    while (in.next()) {
        line = in.line().data();
        lineno = in.lineNumber();
        if (line[0] == '#') continue;
        if (line[0] != '@') {
            body = true;
            break;
        }
        char* tab = strchr(line, '\t');
        if (!tab) continue;
        *tab = 0;
        // Of the header lines only "@SQ" is used; its SN and LN fields may come in either order,
        // and other fields are ignored.
        if (strcmp(line + 1, "SQ") != 0) continue;
        const char* sn = nullptr;
        const char* ln = nullptr;
        char* save = nullptr;
        for (char* fld = strtok_r(tab + 1, "\t", &save); fld; fld = strtok_r(nullptr, "\t", &save)) {
            char* colon = strchr(fld, ':');
            const char* value = "";
            if (colon) {
                *colon = 0;
                value = colon + 1;
            }
            if (strcmp(fld, "SN") == 0) sn = value;
            else if (strcmp(fld, "LN") == 0) ln = value;
        }
        if (!sn) {
            report("Missing SN in @SQ line at line %lld\n", lineno);
            // Header errors are counted rather than returned, so one run reports all bad "@SQ"
            // lines before the load fails below.
            ++errors;
            continue;
        }
        if (contigIds_.count(sn)) {
            report("Duplicated SN in @SQ line at line %lld\n", lineno);
            ++errors;
            continue;
        }
        // Registered before LN is checked, so a later line with the same SN is still reported as a
        // duplicate.
        int id = contigId(sn);
        if (!ln) {
            report("Missing LN in @SQ line at line %lld\n", lineno);
            ++errors;
            continue;
        }
        uint32_t length;
        if (!fieldLocus(ln, length)) {
            report("Invalid LN in @SQ line at line %lld\n", lineno);
            ++errors;
            continue;
        }
        Contig c;
        c.name = names_[id];
        c.start = 0;
        c.length = length;
        header_.push_back(c);
    }
    if (errors) return false;
    // Gives each known contig a list, perhaps empty, so the body can index targets_ by id without
    // growing it.
    targets_.resize(std::max(targets_.size(), names_.size()));

    // header lengths by contig index (a contig entered without LN has none)
    std::vector<int64_t> lengths(names_.size(), -1);
    for (const Contig& c : header_) lengths[contigIds_[c.name]] = c.length;

    // The header loop has already read the first body line, so this loop handles the current line
    // first and fetches the next at its end. A blank line splits into 0 fields and fails the
    // column test.
    while (body) {
        if (line[0] != '#') {
            int n = splitFields(line, fields);
            if (n != 5) {
                report("5 tab separated columns expected, got %d at line %lld\n", n, lineno);
                return false;
            }
            auto it = contigIds_.find(fields[0]);
            if (it == contigIds_.end() || lengths[it->second] < 0) {
                report("Cannot find contig %s at line %lld\n", fields[0], lineno);
                return false;
            }
            uint32_t start, end;
            if (!fieldLocus(fields[1], start) || !fieldLocus(fields[2], end) || start == 0) {
                report("Invalid start or end at line %lld\n", lineno);
                return false;
            }
            // 1-based inclusive: end = start - 1 is an empty target, anything lower is damage.
            if (end + 1ull < start) {
                report("End %u is before start %u at line %lld\n", end, start, lineno);
                return false;
            }
            uint8_t strand;
            if (strcmp(fields[3], "+") == 0) strand = 0;
            else if (strcmp(fields[3], "-") == 0) strand = 1;
            else {
                report("Invalid strand flag %s at line %lld\n", fields[3], lineno);
                return false;
            }
            // A target past its contig's end is clipped to it: no count or territory may
            // depend on bases the contig does not have.
            if (end > lengths[it->second]) {
                fprintf(stderr, "Warning: target out of bound at line %lld\n", lineno);
                ++clipped_;
                end = static_cast<uint32_t>(lengths[it->second]);
                // Keeps a target that lies wholly past the end valid but empty. On a contig of 100
                // bases, 90-120 becomes 90-100 and is stored as [89,100); 150-200 becomes 101-100
                // and is stored as [100,100).
                start = std::min<uint32_t>(start, end + 1);
            }
            TargetInterval t;
            t.contig = names_[it->second];
            t.start = start - 1;
            t.end = end;
            t.strand = strand;
            t.name = fields[4];
            targets_[it->second].push_back(std::move(t));
        }
        if (!in.next()) break;
        line = in.line().data();
        lineno = in.lineNumber();
    }
    return true;
}

void IntervalSet::pad(int n) {
    if (n == 0) return;
    // Widened before negation, because the smallest int has no positive counterpart of the same
    // type.
    const int64_t m = n < 0 ? -static_cast<int64_t>(n) : n;
    for (auto& v : targets_) {
        for (auto& t : v) {
            // Empty targets are left alone, so padding cannot turn a point into a real interval.
            if (t.start >= t.end) continue;
            if (n > 0) {
                t.start = t.start > m ? static_cast<uint32_t>(t.start - m) : 0;
                // saturate at the open end, which stays open
                if (t.end != Interval::kOpenEnd)
                    t.end = static_cast<uint32_t>(std::min<int64_t>(static_cast<int64_t>(t.end) + m, Interval::kOpenEnd));
            } else {
                // Shrinking may push the start past the end: [100,200) by -60 gives [160,140).
                // Such a target counts as empty and is dropped by sortAndMerge. The open end stays
                // open here too.
                t.start = static_cast<uint32_t>(std::min<int64_t>(static_cast<int64_t>(t.start) + m, Interval::kOpenEnd));
                if (t.end != Interval::kOpenEnd) t.end = t.end > m ? static_cast<uint32_t>(t.end - m) : 0;
            }
        }
    }
}

void IntervalSet::sortAndMerge() {
    for (auto& v : targets_) {
        // A stable sort keeps targets with equal coordinates in their earlier order, which fixes
        // the order of the joined names.
        std::stable_sort(v.begin(), v.end(), [](const TargetInterval& a, const TargetInterval& b) {
            return a.start != b.start ? a.start < b.start : a.end < b.end;
        });
        std::vector<TargetInterval> kept;
        for (auto& t : v) {
            if (t.start >= t.end) continue;
            // Touching intervals join as well as overlapping ones: [10,20) "a" and [20,30) "b"
            // give [10,30) "a|b". Comparing with the last kept one is enough because starts
            // ascend, and max covers a target nested in it. Other fields, such as the strand, stay
            // those of the first.
            if (!kept.empty() && t.start <= kept.back().end) {
                TargetInterval& k = kept.back();
                k.end = std::max(k.end, t.end);
                k.mergeName(t);
            } else {
                kept.push_back(std::move(t));
            }
        }
        v = std::move(kept);
    }
}

void IntervalSet::toIntervalMap(IntervalMap& out) const {
    for (auto& v : targets_) {
        for (auto& t : v) {
            // The interval takes its contig pointer from the output map's key, so the map does not
            // depend on this set staying alive. Contigs without targets get no entry, and existing
            // entries are extended.
            auto it = out.try_emplace(t.contig).first;
            Interval iv;
            iv.contig = it->first.c_str();
            iv.start = t.start;
            iv.end = t.end;
            it->second.push_back(iv);
        }
    }
}

bool IntervalSet::checkHeader(const std::vector<Contig>& contigs, int against) const {
    // Without a header there is nothing to compare, so plain region and BED lists pass.
    if (header_.empty()) return true;
    if (against == 0) {
        if (header_.size() != contigs.size()) {
            report("interval list header and ref contigs have different number of contigs, %ld vs %ld\n",
                    static_cast<long>(header_.size()), static_cast<long>(contigs.size()));
            return false;
        }
        for (size_t i = 0; i < header_.size(); ++i) {
            if (strcmp(header_[i].name, contigs[i].name) != 0) {
                report("interval list header and ref contigs have different contig name for contig %d, %s vs %s\n",
                        static_cast<int>(i), header_[i].name, contigs[i].name);
                return false;
            }
            if (header_[i].length != contigs[i].length) {
                report("interval list header and ref contigs have different length for contig %s, %u vs %u\n",
                        header_[i].name, header_[i].length, contigs[i].length);
                return false;
            }
        }
        return true;
    }
    // header position of each header contig
    std::map<std::string, size_t> pos;
    for (size_t i = 0; i < header_.size(); ++i) pos.emplace(header_[i].name, i);
    // In this mode the contigs may be a subset of the header but must keep its order. With header
    // A, B, C, the contigs A, C have positions 0, 2 and pass; C, A have 2, 0 and fail.
    size_t prev = 0;
    for (const Contig& c : contigs) {
        auto it = pos.find(c.name);
        if (it == pos.end()) {
            report("Contig %s in bam files is not in interval list file header\n", c.name);
            return false;
        }
        if (it->second < prev) {
            report("Contig %s in bam files is out of order compared to interval list file header\n", c.name);
            return false;
        }
        prev = it->second;
        const Contig& h = header_[it->second];
        if (h.start != c.start || h.length != c.length) {
            report("Contig %s in bam file has different size then in the interval list file header\n", c.name);
            return false;
        }
    }
    return true;
}

const std::vector<std::vector<TargetInterval>>& IntervalSet::getTargets() const {
    // Also throws for a set that append() turned into plain regions.
    if (type_ != kPicard) throw std::runtime_error("Interval list has no target information");
    return targets_;
}

// ---- shard regions ----

bool parseRegionList(char* text, IntervalMap& out) {
    char* save = nullptr;
    for (char* piece = strtok_r(text, ",", &save); piece; piece = strtok_r(nullptr, ",", &save)) {
        std::string copy = piece;
        Interval iv;
        if (!Interval::parse(iv, piece)) {
            fprintf(stderr, "Failed to parse interval string %s\n", copy.c_str());
            return false;
        }
        if (!iv.contig[0]) continue;
        auto it = out.try_emplace(iv.contig).first;
        // The parsed contig points into the caller's text; it is moved to the map's key so the
        // intervals outlive that text. The text itself is cut up in place, and on failure the
        // intervals parsed so far stay in the map.
        iv.contig = it->first.c_str();
        it->second.push_back(iv);
    }
    return true;
}

std::vector<std::string> numberLikeItems(const char* text) {
    std::vector<std::string> items;
    std::string list = text;
    size_t from = 0;
    while (from <= list.size()) {
        size_t comma = list.find(',', from);
        if (comma == std::string::npos) comma = list.size();
        // The contig part ends at the first ':' as Interval::parse cuts it.
        const std::string item = list.substr(from, comma - from);
        const std::string contig = item.substr(0, item.find(':'));
        // Picks contigs made of digits and hyphens with at least one digit. "100-200" is returned
        // whole and "7:1-50" gives "7", while "chr1:5" and a lone "-" are not returned.
        if (contig.find_first_of("0123456789") != std::string::npos &&
            contig.find_first_not_of("0123456789-") == std::string::npos)
            items.push_back(contig);
        // When no comma is left this steps past the list's size and ends the loop. The "<=" above
        // lets an empty last piece be looked at once; it has no digit and adds nothing.
        from = comma + 1;
    }
    return items;
}

int64_t mergeIntervalMap(IntervalMap& map) {
    int64_t total = 0;
    for (auto it = map.begin(); it != map.end();) {
        auto& v = it->second;
        // Same joining rule as sortAndMerge, but without names the order of equal intervals does
        // not matter, so a plain sort will do.
        std::sort(v.begin(), v.end(), [](const Interval& a, const Interval& b) {
            return a.start != b.start ? a.start < b.start : a.end < b.end;
        });
        std::vector<Interval> kept;
        for (const Interval& iv : v) {
            if (iv.start >= iv.end) continue;
            if (!kept.empty() && iv.start <= kept.back().end) kept.back().end = std::max(kept.back().end, iv.end);
            else kept.push_back(iv);
        }
        if (kept.empty()) {
            // A contig with only empty intervals loses its entry, so each one left has at least
            // one interval. erase returns the next position, hence no increment on this path.
            it = map.erase(it);
            continue;
        }
        for (Interval& iv : kept) iv.contig = it->first.c_str();
        total += static_cast<int64_t>(kept.size());
        v = std::move(kept);
        ++it;
    }
    // The number of joined intervals over all contigs, not of bases; 0 means the map is now empty.
    return total;
}

// Cuts the line in place; the fields point into it and last only as long as its buffer. Blanks are
// trimmed at both ends first, so leading and trailing empty columns vanish, while "a", tab, tab,
// "b" still gives three fields with an empty one in the middle. Returns 0 for a blank line.
int splitFields(char* line, std::vector<char*>& fields) {
    fields.clear();
    while (*line && isBlank(*line)) ++line;
    size_t len = strlen(line);
    while (len > 0 && isBlank(line[len - 1])) line[--len] = 0;
    if (!*line) return 0;
    char* p = line;
    fields.push_back(p);
    while ((p = strchr(p, '\t'))) {
        *p++ = 0;
        fields.push_back(p);
    }
    return static_cast<int>(fields.size());
}

}  // namespace korva::inline readdata
