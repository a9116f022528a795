// Pieces of a sharded run given to a --merge: refused files, the survey of a variant piece (header, index, edge lines) and the checks across pieces.
#include "readdata/mergepieces.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "base/runstatus.h"
#include "base/strings.h"
#include "readdata/bgzfhandle.h"
#include "readdata/genomeindex.h"
#include "readdata/iohandle.h"
#include "readdata/tabix.h"

namespace korva::inline readdata {

// Identifies a file by the device and inode that stat reports, not by its spelling, so "a.vcf",
// "./a.vcf" and a symlink to it all count as one file. Each accepted path is compared with the
// ones kept before it, and the first problem found throws.
void checkPieceFiles(const std::string& what, const std::vector<std::string>& paths) {
    struct Seen {
        dev_t dev;
        ino_t ino;
        // Points into the caller's paths vector, which stays unchanged during the loop, so the
        // earlier spelling can be named in the message.
        const std::string* path;
    };
    std::vector<Seen> seen;
    for (const std::string& p : paths) {
        struct stat st;
        if (stat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) throw InputError(what + ": partial file " + p + " is a folder");
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
            throw InputError(what + ": partial file " + p + " is a device, not a file of a sharded run");
        for (const Seen& s : seen)
            if (s.dev == st.st_dev && s.ino == st.st_ino)
                throw InputError(what + ": partial files " + *s.path + " and " + p + " are one file, given twice");
        seen.push_back(Seen{st.st_dev, st.st_ino, &p});
    }
}

namespace {

// Header lines are parsed whole up to this length; records and block lines are read whole but
// only their first bytes are kept (the columns up to INFO of any ordinary record).
constexpr size_t kHeaderLineLimit = size_t(64) << 20;
constexpr size_t kRecordHead = size_t(1) << 20;

// Fills one VcfPiece from the edges of its file, which keeps the cost low for a large piece.
// read() drives the rest: the index says how the file is packed, the header gives the contig
// order, the first lines after it give the start, and the index offsets lead to the last record
// and the blocks behind it. All steps share the position of in_ and the buffer line_, so each
// nextLine overwrites the line before it. Both references must outlive the reader.
class PieceReader {
public:
    PieceReader(const std::string& name, VcfPiece& piece) : name_(name), p_(piece) {}

    void read();

private:
    // One record or reference block: [start, end) on contig.
    struct Item {
        bool block = false;
        int contig = -1;
        uint32_t start = 0, end = 0;
    };

    [[noreturn]] void raise(const std::string& what) const { throw InputError(name_ + ": " + what); }
    [[noreturn]] void invalid(const std::string& why) const { raise("invalid piece " + p_.path + ": " + why); }
    [[noreturn]] void readFailed() const {
        raise("failed to read from file " + p_.path + ", " + in_->error_string());
    }
    int64_t tell() const { return in_->seek(0, SEEK_CUR); }
    // A failed seek ends the run through readFailed, so callers may rely on the position
    // afterwards.
    void seekTo(int64_t offset) {
        if (in_->seek(offset, SEEK_SET) < 0) readFailed();
    }
    // The next line without its line end: its first `keep` bytes in line, the rest read past.
    // False at the end of the data; whole is false when the line was longer than keep.
    bool nextLine(size_t keep, bool& whole);
    // Reads the header up to the first line that is not one; returns where that line starts.
    int64_t readHeader();
    // The record or block the line holds; false for another '#' line.
    bool parseItem(const std::string& line, Item& item);
    int contigIndex(const std::string& name, const char* what);
    // The end of the data after offset: lines there may only be "#FGQB" lines (their last
    // non-empty block goes to blockEnd); a record there is one the index does not cover.
    void readTrailingBlocks(int64_t offset, PieceLocus& blockEnd);

    const std::string& name_;
    VcfPiece& p_;
    std::unique_ptr<IOHandle> in_;
    std::map<std::string, int> contigIndex_;
    std::string line_;
};

// Collects a line from chunks of at most 64 KiB; a chunk that does not end in '\n' means that the
// line goes on or the data ends. Bytes past keep are counted but dropped, so memory stays bounded
// while the position still lands on the next line.
bool PieceReader::nextLine(size_t keep, bool& whole) {
    line_.clear();
    char buf[65536];
    bool any = false;
    size_t total = 0;
    for (;;) {
        ssize_t n = in_->read_until(buf, sizeof buf, '\n');
        if (n < 0) readFailed();
        if (n == 0) break;
        // Set by the first chunk, even one holding just '\n', so a blank line returns true and is
        // not taken for the end of the data. A last line without a line end is returned too.
        any = true;
        const bool end = buf[n - 1] == '\n';
        const size_t take = static_cast<size_t>(end ? n - 1 : n);
        total += take;
        // Appends only the room left: with keep 100000 and a line of 150000 bytes, the first chunk
        // gives 65536 bytes and the next 34464, and whole becomes false.
        if (line_.size() < keep) line_.append(buf, std::min(take, keep - line_.size()));
        if (end) break;
    }
    whole = total <= keep;
    while (!line_.empty() && line_.back() == '\r') line_.pop_back();
    return any;
}

int64_t PieceReader::readHeader() {
    for (;;) {
        // The offset is taken before the line is read, since the first data line is known only
        // once it has been consumed; the seek back lets read() see it again.
        const int64_t at = tell();
        bool whole;
        if (!nextLine(kHeaderLineLimit, whole)) return at;
        // "#FGQB" lines begin with '#' like header lines but are data, so they must end the header
        // here. A blank line ends it too.
        if (line_.empty() || line_[0] != '#' || line_.compare(0, 6, "#FGQB\t") == 0) {
            seekTo(at);
            return at;
        }
        // Tested after the check for data, so that only a header line can be refused for its
        // length.
        if (!whole) invalid("a header line longer than " + std::to_string(kHeaderLineLimit >> 20) + " MiB");
        p_.header.parseLine(line_);
    }
}

// Turns a name into its position in p_.contigs, the contig number that each PieceLocus uses. It
// works only after read() has filled contigIndex_; the name is cut to 200 characters for the
// message.
int PieceReader::contigIndex(const std::string& name, const char* what) {
    auto it = contigIndex_.find(name);
    if (it == contigIndex_.end())
        invalid(std::string(what) + " of contig " + name.substr(0, 200) + ", which its header does not list");
    return it->second;
}

// Turns both kinds of line into a 0-based half-open range on a contig number. Item is reused by
// the callers, so each path that returns true sets all four of its fields, while a false return
// leaves the values of the line before.
bool PieceReader::parseItem(const std::string& line, Item& item) {
    // Column k counted from 0, split at tabs. A missing column gives the same empty string as an
    // empty one, so the callers' empty() tests cover both.
    auto field = [&line](size_t k) {
        size_t b = 0;
        for (size_t i = 0; i < k; ++i) {
            b = line.find('\t', b);
            if (b == std::string::npos) return std::string();
            ++b;
        }
        size_t e = line.find('\t', b);
        return line.substr(b, e == std::string::npos ? std::string::npos : e - b);
    };
    if (line.compare(0, 6, "#FGQB\t") == 0) {
        long long length = 0, start = 0;
        const std::string contig = field(4);
        // The sum is formed in long long, so a start and length that together pass 32 bits are
        // refused and do not wrap. A length of 0 is accepted: it gives an empty block, which
        // callers leave out when they set loci.
        if (contig.empty() || !parseWholeInteger(field(1).c_str(), 0, UINT32_MAX, length) ||
            !parseWholeInteger(field(5).c_str(), 1, UINT32_MAX, start) || start - 1 + length > UINT32_MAX)
            raise("invalid FGQB line format in file " + p_.path);
        item.block = true;
        item.contig = contigIndex(contig, "a block line");
        // Column 5 is a 1-based start and column 1 a length: start 201 with length 100 gives [200,
        // 300).
        item.start = static_cast<uint32_t>(start - 1);
        item.end = static_cast<uint32_t>(start - 1 + length);
        const uint32_t contigLength = p_.contigs[static_cast<size_t>(item.contig)].second;
        // UINT32_MAX stands for a contig without a length, which leaves no end to test against.
        if (contigLength != UINT32_MAX && item.end > contigLength)
            invalid("block of contig " + contig + " at position " + std::to_string(start) +
                    " reaches past the contig's end");
        return true;
    }
    // A blank line is not passed over here: it goes on to the record checks and is refused for its
    // empty contig.
    if (!line.empty() && line[0] == '#') return false;
    const std::string contig = field(0), ref = field(3);
    long long pos = 0;
    // POS must be at least 1, because start is pos - 1 in an unsigned field.
    if (contig.empty() || ref.empty() || !parseWholeInteger(field(1).c_str(), 1, UINT32_MAX, pos))
        invalid("a line that is no VCF record: \"" + line.substr(0, 60) + "\"");
    item.block = false;
    item.contig = contigIndex(contig, "a record");
    item.start = static_cast<uint32_t>(pos - 1);
    // A record covers its REF bases: POS 101 with REF "ACG" gives [100, 103). The end is capped at
    // UINT32_MAX so that the cast cannot wrap.
    item.end = static_cast<uint32_t>(std::min<long long>(UINT32_MAX, pos - 1 + static_cast<long long>(ref.size())));
    // A reference block (or a structural variant) says where it ends.
    const std::string info = field(7);
    // Walks the ';'-separated entries and compares at the start of each, so a key that merely ends
    // in "END=" is not mistaken for it.
    for (size_t b = 0; b < info.size();) {
        size_t e = info.find(';', b);
        if (e == std::string::npos) e = info.size();
        long long end = 0;
        if (info.compare(b, 4, "END=") == 0 && e > b + 4 &&
            parseWholeInteger(info.substr(b + 4, e - b - 4).c_str(), 1, UINT32_MAX, end))
            item.end = std::max(item.end, static_cast<uint32_t>(end));
        b = e + 1;
    }
    return true;
}

// blockEnd is changed only by a non-empty block, so a value the caller found before offset
// survives when nothing but empty blocks follow. Passing the start of the data checks a piece
// whose index gives no records.
void PieceReader::readTrailingBlocks(int64_t offset, PieceLocus& blockEnd) {
    seekTo(offset);
    bool whole;
    Item item;
    while (nextLine(kRecordHead, whole)) {
        if (!parseItem(line_, item)) continue;
        if (!item.block)
            invalid("records beyond the ones its index covers (the index is not this file's)");
        p_.blockLines = true;
        if (item.end > item.start) blockEnd = PieceLocus{item.contig, item.end};
    }
}

// The order of steps matters: the index decides which handle opens the file, the header must be
// read before contigIndex_ can be filled, and parseItem needs that map and the contig lengths. The
// loci are set last, from both edges.
void PieceReader::read() {
    GenomeIndex::Param param;
    param.type = "vcf";
    std::unique_ptr<GenomeIndex> index = openVariantIndex(p_.path.c_str(), param);
    if (!index->load(p_.path.c_str())) {
        const std::string why = vcfIndexAdvice(p_.path);
        raise("failed to load index for file " + p_.path + (why.empty() ? "" : ": " + why));
    }
    // The kind of index that was opened settles the packing, not the file name; check() later
    // compares this with the output.
    p_.compressed = dynamic_cast<Tabix*>(index.get()) != nullptr;
    if (p_.compressed) {
        BGZFHandle proto;
        in_ = proto.open(p_.path.c_str(), "r");
    } else {
        POSIXIOHandle proto(-1, false);
        in_ = proto.open(p_.path.c_str(), "r");
    }
    // errno may be 0 when the open failed for a reason other than a system call, so EIO stands in
    // to avoid a message that reports success.
    if (!in_) raise("failed to open file " + p_.path + ", " + strerror(errno ? errno : EIO));

    const int64_t dataStart = readHeader();
    if (!p_.header.columnLine) invalid("its header has no #CHROM line");
    auto defs = p_.header.definitions.find("contig");
    if (defs != p_.header.definitions.end()) {
        for (const VCFHeader::Definition& d : defs->second) {
            uint32_t length = UINT32_MAX;
            for (const std::string& a : d.attributes) {
                long long v = 0;
                // The upper limit is one below UINT32_MAX, which keeps that value free to mean "no
                // length". A length that does not parse leaves the contig without one.
                if (a.starts_with("length=") && parseWholeInteger(a.c_str() + 7, 0, UINT32_MAX - 1, v))
                    length = static_cast<uint32_t>(v);
            }
            // The number given is the size before the push below, so it equals the contig's
            // position in p_.contigs. A repeated name would have two places in the order and is
            // refused.
            if (!contigIndex_.emplace(d.id, static_cast<int>(p_.contigs.size())).second)
                invalid("contig " + d.id + " is listed twice in its header");
            p_.contigs.emplace_back(d.id, length);
        }
    }

    // Its first record or non-empty block: the lines right after the header.
    bool whole;
    Item item;
    while (nextLine(kRecordHead, whole)) {
        if (!parseItem(line_, item)) continue;
        // Empty blocks still mark the piece as a partial gVCF, although they do not count as data.
        // A piece holding only such lines ends with blockLines and empty both true.
        p_.blockLines |= item.block;
        if (item.block && item.end == item.start) continue;
        p_.empty = false;
        p_.first = PieceLocus{item.contig, item.start};
        break;
    }

    // Its last record: the last contig the index covers, read from near its end.
    const GenomeIndex::ContigIndex* last = nullptr;
    for (const Contig& c : index->contigs()) {
        const GenomeIndex::ContigIndex* ci = index->find(c.name);
        // Contigs without records have no tail to read. Those with records must be in the header,
        // or their place in the order would be unknown.
        if (!ci || ci->count <= 0) continue;
        contigIndex(ci->name, "an index entry");
        // The contig whose records end furthest into the file is the last one, whatever order the
        // index lists them in.
        if (!last || ci->currentOffset > last->currentOffset) last = ci;
    }
    PieceLocus blockEnd{-1, 0};
    bool haveRecord = false;
    Item lastRecord;
    if (last) {
        seekTo(last->tailOffset());
        // currentOffset is where the indexed records of this contig end; lines from there on are
        // left to readTrailingBlocks, which accepts no record.
        while (tell() < last->currentOffset && nextLine(kRecordHead, whole)) {
            if (!parseItem(line_, item)) continue;
            if (item.block) {
                p_.blockLines = true;
                if (item.end > item.start) blockEnd = PieceLocus{item.contig, item.end};
                continue;
            }
            haveRecord = true;
            lastRecord = item;
            // A record follows the blocks seen so far, so they no longer lie after the last
            // record; only later ones may set blockEnd.
            blockEnd = PieceLocus{-1, 0};
        }
        if (!haveRecord) invalid("its index gives records of contig " + last->name + " where there are none");
        readTrailingBlocks(last->currentOffset, blockEnd);
    } else {
        // With no indexed record, everything after the header must be block lines, so the whole
        // data is read and any record there is refused.
        readTrailingBlocks(dataStart, blockEnd);
    }
    // The scan from the header reached the end of the data without finding an item, yet the tail
    // gave a record, so index and data contradict each other.
    if (haveRecord && p_.empty) invalid("its index gives records its data does not hold");
    // The loci keep contig -1 here; check() must leave such pieces out before comparing places.
    if (p_.empty) return;

    p_.lastStart = haveRecord ? PieceLocus{lastRecord.contig, lastRecord.start} : p_.first;
    p_.blockEnd = blockEnd;
    p_.reach = haveRecord ? PieceLocus{lastRecord.contig, lastRecord.end} : p_.first;
    // Blocks can carry the piece past its last record: a record ending at 150 and a block ending
    // at 300 on the same contig give a reach of 300. Without a record, reach starts from first and
    // is raised the same way.
    if (blockEnd.contig >= 0 && p_.reach < blockEnd) p_.reach = blockEnd;
    // Loci compare by contig number, then position. Only the two edges are compared, as the
    // records between them are not read.
    if (p_.lastStart < p_.first) invalid("its records are not in the order of its ##contig lines");
}

// ---- the checks across pieces ----

std::string listOf(const std::vector<std::string>& names) {
    // Shows at most three names so that a large cohort does not flood the message: five samples
    // give "a, b, c, ... (5 samples)".
    if (names.empty()) return "no sample";
    std::string s;
    for (size_t i = 0; i < names.size() && i < 3; ++i) s += (i ? ", " : "") + names[i];
    if (names.size() > 3) s += ", ... (" + std::to_string(names.size()) + " samples)";
    return s;
}

// The algos whose ##KorvamidCommandLine lines a piece's header holds ("Haplotyper"; a GVCFtyper
// piece also holds its inputs' Haplotyper line); none for a caller that writes no such line.
std::vector<std::string> algosOf(const VCFHeader& h) {
    static const std::string kPrefix = "KorvamidCommandLine.";
    std::vector<std::string> algos;
    // The map is sorted by key, so all keys with the prefix stand together and the walk can stop
    // at the first other one. The result follows key order, so two headers compare equal even if
    // their lines were written in another order.
    for (auto it = h.definitions.lower_bound(kPrefix); it != h.definitions.end() && it->first.starts_with(kPrefix); ++it)
        algos.push_back(it->first.substr(kPrefix.size()));
    return algos;
}

std::string writtenBy(const std::vector<std::string>& algos) {
    if (algos.empty()) return "no algo of this driver (its header has no ##KorvamidCommandLine line)";
    std::string s;
    for (size_t i = 0; i < algos.size(); ++i) s += (i ? " and " : "") + algos[i];
    return s;
}

// The first field one piece defines and the other does not ("INFO DP"): the pieces of one run
// define the same INFO, FORMAT, FILTER and ALT fields. Empty when they agree.
std::string firstDefinedInOne(const VCFHeader& a, const VCFHeader& b) {
    // Only the IDs are compared, as sets, so neither the order of the lines nor their other
    // attributes matter.
    for (const char* key : {"INFO", "FORMAT", "FILTER", "ALT"}) {
        std::set<std::string> ids[2];
        for (int k = 0; k < 2; ++k) {
            auto it = (k ? b : a).definitions.find(key);
            if (it != (k ? b : a).definitions.end())
                for (const VCFHeader::Definition& d : it->second) ids[k].insert(d.id);
        }
        for (int k = 0; k < 2; ++k)
            for (const std::string& id : ids[k])
                if (!ids[1 - k].count(id)) return std::string(k ? "+" : "-") + key + " " + id;
    }
    return "";
}

// Judges the surveyed pieces from their VcfPiece values alone, without opening a file. check()
// runs the rules from the general to the particular: packing, origin, headers and kind, then
// order, and last the holes of a gVCF. Contig numbers, names and lengths are taken from the first
// piece, which is valid for the others only once sameHeaders has passed them. The list must not be
// empty, and it must outlive the checker.
class PieceChecker {
public:
    PieceChecker(const std::string& name, const std::vector<VcfPiece>& pieces) : name_(name), pieces_(pieces) {}

    [[noreturn]] void raise(const std::string& what) const { throw InputError(name_ + ": " + what); }

    // 1-based "contig:position" of the position at locus.
    std::string at(const PieceLocus& l) const {
        // Widened before adding 1, so that a position of UINT32_MAX does not wrap to 0.
        return contigName(l.contig) + ":" + std::to_string(uint64_t(l.pos) + 1);
    }
    // 1-based "contig:position" of the position before the end locus.
    std::string before(PieceLocus l) const {
        // An end at position 0 means the ground stops with the contig before: {1, 0} after a
        // contig of 1000 bases gives that contig's position 1000.
        if (l.pos == 0 && l.contig > 0) return contigName(l.contig - 1) + ":" + std::to_string(length(l.contig - 1));
        // An exclusive 0-based end is the same number as the 1-based last position, so nothing is
        // subtracted.
        return contigName(l.contig) + ":" + std::to_string(l.pos);
    }
    // The locus moved past the ends of contigs it stands at.
    PieceLocus normalized(PieceLocus l) const {
        // The end of one contig and the start of the next are one place: {0, 1000} on a contig of
        // 1000 bases becomes {1, 0}. Without this, pieces that meet at a contig border would seem
        // to leave a hole. The last contig and one of unknown length are not stepped over.
        while (l.contig + 1 < contigCount() && length(l.contig) != UINT32_MAX && l.pos >= length(l.contig))
            l = PieceLocus{l.contig + 1, 0};
        return l;
    }
    // Says that no piece covers [from, to).
    void sayHole(PieceLocus from, PieceLocus to, const std::string& where) const {
        from = normalized(from);
        const std::string last = before(to);
        std::string stretch = at(from);
        // A stretch within one contig is written short: {0, 300} to {0, 500} gives "chr1:301-500".
        // A hole that ends at the start of the next contig also lies within one; any other names
        // both contigs, as in "chr1:301 to chr3:50".
        if (to.contig == from.contig || (to.pos == 0 && to.contig == from.contig + 1))
            stretch += "-" + last.substr(last.rfind(':') + 1);
        else
            stretch += " to " + last;
        fprintf(stderr, "Warning: %s: no piece covers %s, %s\n", name_.c_str(), stretch.c_str(), where.c_str());
    }

    int contigCount() const { return static_cast<int>(pieces_[0].contigs.size()); }
    uint32_t length(int contig) const { return pieces_[0].contigs[static_cast<size_t>(contig)].second; }
    const std::string& contigName(int contig) const { return pieces_[0].contigs[static_cast<size_t>(contig)].first; }

    void sameHeaders(const VcfPiece& a, const VcfPiece& b) const {
        // Order counts as well as names, since the sample columns of joined records are matched by
        // position.
        if (a.header.samples != b.header.samples)
            raise("the pieces hold other samples: " + a.path + " holds " + listOf(a.header.samples) + "; " + b.path +
                  " holds " + listOf(b.header.samples));
        if (a.contigs == b.contigs) return;
        std::string why;
        // Needs no bound of its own: the lists are known to differ, so some index either shows a
        // differing name or length or lies past the end of the shorter list.
        for (size_t i = 0; why.empty(); ++i) {
            if (i >= a.contigs.size() || i >= b.contigs.size())
                why = a.path + " lists " + std::to_string(a.contigs.size()) + " contigs, " + b.path + " " +
                      std::to_string(b.contigs.size());
            else if (a.contigs[i].first != b.contigs[i].first)
                why = "contig " + std::to_string(i + 1) + " is " + a.contigs[i].first + " in " + a.path + ", " +
                      b.contigs[i].first + " in " + b.path;
            else if (a.contigs[i].second != b.contigs[i].second)
                why = "contig " + a.contigs[i].first + " is " + std::to_string(a.contigs[i].second) +
                      " bases long in " + a.path + ", " + std::to_string(b.contigs[i].second) + " in " + b.path;
        }
        raise("the pieces " + a.path + " and " + b.path + " were made on other references: " + why);
    }

    // The GQ bands of a gVCF piece, as its "##GVCFBlock" lines give them ("0-1", "1-2", ...).
    static std::vector<std::string> bandsOf(const VcfPiece& q) {
        std::vector<std::string> out;
        for (const std::string& l : q.header.lines) {
            if (l.compare(0, 9, "GVCFBlock") != 0) continue;
            const size_t eq = l.find('=');  // after the prefix, which holds none
            // The 9 characters of the prefix are cut, and so is everything from '=' on:
            // "GVCFBlock0-1=minGQ=0" has its '=' at 12 and gives "0-1".
            out.push_back(l.substr(9, eq == std::string::npos ? eq : eq - 9));
        }
        return out;
    }

    // Reference blocks of pieces called with other --gq_bands would join into blocks of no band.
    void sameBands() const {
        // The first piece with bands becomes the measure for the later ones; pieces without any
        // are passed over and do not reset it.
        const VcfPiece* first = nullptr;
        std::vector<std::string> bands;
        for (const VcfPiece& q : pieces_) {
            const std::vector<std::string> b = bandsOf(q);
            if (b.empty()) continue;  // no gVCF piece
            if (!first) {
                first = &q;
                bands = b;
                continue;
            }
            if (b == bands) continue;
            size_t i = 0;
            while (i < b.size() && i < bands.size() && b[i] == bands[i]) ++i;
            // One list may be a prefix of the other, in which case i lies past its end: {0-1, 1-2}
            // against {0-1} reports band 2 as "1-2" and "none".
            auto nth = [i](const std::vector<std::string>& list) { return i < list.size() ? list[i] : "none"; };
            raise("the pieces " + first->path + " and " + q.path + " were made with other --gq_bands: " +
                  std::to_string(bands.size()) + " bands in " + first->path + ", " + std::to_string(b.size()) +
                  " in " + q.path + "; band " + std::to_string(i + 1) + " is " + nth(bands) + " in " + first->path +
                  ", " + nth(b) + " in " + q.path + "; they are no pieces of one run");
        }
    }

    // Throws at the first rule broken, while holes in a gVCF only print a warning. The loop over
    // all pieces must finish before the loci are compared, because places have a common meaning
    // only when the contig lists agree.
    void check(const std::string& output) const {
        const bool gzOut = output.size() > 3 && output.compare(output.size() - 3, 3, ".gz") == 0;
        const VcfPiece* kind = nullptr;
        for (const VcfPiece& q : pieces_) {
            if (q.compressed != gzOut)
                raise("cannot append file " + q.path + " to " + output +
                      ": one is BGZF-compressed with a .tbi index, the other plain text with a .idx index");
            // Pieces of one run of any algo are joined; a piece of another algo or run is not.
            if (&q != &pieces_[0]) {
                const VcfPiece& p0 = pieces_[0];
                if (algosOf(q.header) != algosOf(p0.header))
                    raise(q.path + " is no piece of the run " + p0.path + " comes from: " + p0.path + " was written by " +
                          writtenBy(algosOf(p0.header)) + ", " + q.path + " by " + writtenBy(algosOf(q.header)));
                const std::string field = firstDefinedInOne(p0.header, q.header);
                if (!field.empty())
                    raise(q.path + " is no piece of the run " + p0.path + " comes from: " + field.substr(1) +
                          " is defined in " + (field[0] == '+' ? q.path : p0.path) + " only");
            }
            if (q.contigs.empty())
                raise(q.path + " lists no contig (##contig lines): the genome order of its records is unknown");
            if (&q != &pieces_[0]) sameHeaders(pieces_[0], q);
            // Such a piece shows neither records nor block lines, so it cannot tell which kind it
            // is and must not set kind for the others.
            if (!q.blockLines && q.empty) continue;  // no data: a piece of either kind
            if (!kind) {
                kind = &q;
            } else if (kind->blockLines != q.blockLines) {
                // Sorts the pair so that the message names the gVCF piece first, whichever came
                // first in the list.
                const VcfPiece& g = kind->blockLines ? *kind : q;
                const VcfPiece& v = kind->blockLines ? q : *kind;
                raise(g.path + " is a piece of a sharded gVCF run (it holds \"#FGQB\" edge lines), " + v.path +
                      " is not: they are no pieces of one run");
            }
        }
        sameBands();
        // Pieces without data have no place: the others follow each other.
        std::vector<const VcfPiece*> placed;
        for (const VcfPiece& q : pieces_)
            if (!q.empty) placed.push_back(&q);
        for (size_t k = 1; k < placed.size(); ++k) {
            const VcfPiece& prev = *placed[k - 1];
            const VcfPiece& q = *placed[k];
            // Starts are compared with the last record's start, not its end, so a long REF or END
            // that reaches into the next piece is allowed, as are equal starts. Blocks after the
            // last record are stricter: the next piece must not begin before they end.
            if (q.first < prev.lastStart || (prev.blockEnd.contig >= 0 && q.first < prev.blockEnd))
                raise(q.path + " begins at " + at(q.first) + ", before the end of " + prev.path + " (" +
                      before(prev.reach) + "): the pieces are given out of order or overlap");
        }
        // A gVCF covers every position of the ground it was called on.
        if (!kind || !kind->blockLines || placed.empty()) return;
        if (PieceLocus{0, 0} < normalized(placed.front()->first))
            sayHole(PieceLocus{0, 0}, placed.front()->first, "before the first piece, " + placed.front()->path);
        // Both sides are normalized, so a reach at the end of one contig meets a start at position
        // 0 of the next without a warning.
        for (size_t k = 1; k < placed.size(); ++k)
            if (normalized(placed[k - 1]->reach) < normalized(placed[k]->first))
                sayHole(placed[k - 1]->reach, placed[k]->first,
                        "between " + placed[k - 1]->path + " and " + placed[k]->path);
        const PieceLocus end{contigCount() - 1, length(contigCount() - 1)};
        // The end of the genome is unknown when the last contig has no length, so no closing hole
        // can be told then.
        if (end.pos != UINT32_MAX && normalized(placed.back()->reach) < end)
            sayHole(placed.back()->reach, end, "after the last piece, " + placed.back()->path);
    }

private:
    const std::string& name_;
    const std::vector<VcfPiece>& pieces_;
};

}  // namespace

VcfPiece readVcfPiece(const std::string& name, const std::string& path) {
    VcfPiece piece;
    piece.path = path;
    // The reader fills piece in place and is gone after this statement; if it throws, the
    // half-filled piece is dropped with the stack.
    PieceReader(name, piece).read();
    return piece;
}

void checkVcfPieces(const std::string& name, const std::vector<VcfPiece>& pieces, const std::string& output) {
    // The checker takes its contigs from the first piece, so an empty list must return before it
    // is used.
    if (pieces.empty()) return;
    PieceChecker(name, pieces).check(output);
}

}  // namespace korva::inline readdata
