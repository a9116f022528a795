// RefSeq-style gene table: loading with the coding filter, and exon-level transcript and gene lookup by region.
#include "algo/metrics/refseq.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/linereader.h"
#include "base/runstatus.h"
#include "base/strings.h"

namespace korva::metrics {

namespace {

// Loads a tab-separated gene table, keeps its protein-coding transcripts and finds the transcripts
// or genes whose exons meet a region. For each line, load converts the fields leniently, then
// transcriptProblem checks the raw text strictly, so a malformed number that became 0 stops the
// load instead of entering the table. Kept transcripts belong to owned_, while the contig lists
// and genes hold plain pointers to them. findGenes builds on findTranscripts, and both read what
// load has filled in.
int32_t toInt(const char* text) { return int32_t(strtol(text, nullptr, 10)); }

// The returned index is stored as a CdsStat value, so the word order must match that enum. An
// unknown word gives -1.
int cdsStat(const char* word) {
    static const char* const kWords[] = {"none", "unk", "incmpl", "cmpl"};
    for (int i = 0; i < 4; ++i)
        if (strcmp(word, kWords[i]) == 0) return i;
    return -1;
}

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

}  // namespace

// The text "10,20," gives 10, 20 and 0, and an empty text gives a single 0. load cuts such an
// extra entry by the exon count.
int parseIntList(const char* text, std::vector<int32_t>& out) {
    out.clear();
    const char* p = text;
    for (const char* c; (c = strchr(p, ',')) != nullptr; p = c + 1) out.push_back(toInt(std::string(p, c).c_str()));
    out.push_back(toInt(p));
    return int(out.size());
}

bool RefSeqTranscript::overlaps(int32_t start, int32_t end) const {
    // All comparisons are strict because ranges are half-open: a query 100-200 does not meet an
    // exon starting at 200. An empty query at 150 does meet an exon 100-200, but one at 100 does
    // not.
    if (!(txStart < end && start < txEnd)) return false;
    if (exonCount < 1) return false;
    for (size_t i = 0; i < exonStarts.size() && i < exonEnds.size(); ++i)
        if (exonStarts[i] < end && start < exonEnds[i]) return true;
    return false;
}

namespace {

// A whole decimal number from lo to hi (blanks may follow, as the line end does): "12" and "12\n"
// are read, "12x", "", " 12", "+12", "1e3" and "99999999999" are not.
bool wholeNumber(const char* text, long lo, long hi, int32_t& out) {
    // The parsed value lies between lo and hi, and callers keep those within 32 bits, so the cast
    // below loses nothing.
    long long v = 0;
    if (!parseWholeInteger(text, lo, hi, v, AfterNumber::Blanks)) return false;
    out = int32_t(v);
    return true;
}

// A whole non-negative decimal coordinate.
bool coordinate(const char* text, int32_t& out) { return wholeNumber(text, 0, INT32_MAX, out); }

// Entries of a comma list, a trailing comma's empty piece not counted.
size_t listEntries(const char* text) {
    // For "10,20," the count starts at 1, two commas raise it to 3, and the closing comma takes it
    // back to 2. An empty text ends at 0.
    size_t n = 1;
    for (const char* p = text; *p; ++p) n += *p == ',';
    size_t len = strlen(text);
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r' || text[len - 1] == ' ')) --len;
    if (len == 0 || text[len - 1] == ',') --n;
    return n;
}

// What a transcript line says that no gene can be (empty when nothing). Coordinates are 0-based
// half-open: an exon may be empty, never end before it starts.
std::string transcriptProblem(const RefSeqTranscript& t, const std::vector<const char*>& fields,
                              const std::map<std::string, uint32_t>* lengths) {
    static const char* const kNames[] = {"transcript start", "transcript end", "coding start", "coding end"};
    // These values are scratch: only whether the parse succeeds matters, since t already holds the
    // converted numbers. The caller must have made sure of at least 16 fields.
    int32_t v[4];
    if (!wholeNumber(fields[0], 0, INT32_MAX, v[0]))
        return std::string("the bin ") + fields[0] + " is not a whole number from 0 to 2147483647";
    for (int i = 0; i < 4; ++i)
        if (!coordinate(fields[size_t(4 + i)], v[i]))
            return std::string("the ") + kNames[i] + " " + fields[size_t(4 + i)] + " is not a whole number from 0 to 2147483647";
    int32_t count = 0;
    if (!coordinate(fields[8], count)) return std::string("the exon count ") + fields[8] + " is not a whole number";
    if (!wholeNumber(fields[11], INT32_MIN, INT32_MAX, v[0]))
        return std::string("the score ") + fields[11] + " is not a whole number from -2147483648 to 2147483647";
    // Exon frames are codon phases, -1 for an exon without coding bases.
    for (int i : {9, 10, 15}) {
        const char* what = i == 9 ? "exon starts" : i == 10 ? "exon ends" : "exon frames";
        const long lo = i == 15 ? -1 : 0, hi = i == 15 ? 2 : INT32_MAX;
        // A frames list longer than the exon count is cut to it, as the loader always did.
        const size_t n = listEntries(fields[size_t(i)]);
        // Without this test load would silently cut the surplus exons when it trims the lists to
        // the count.
        if (i != 15 && n > size_t(count))
            return "the " + std::string(what) + " hold " + std::to_string(n) + " entries but the exon count is " +
                   std::to_string(count);
        int32_t x = 0;
        // The last column may still carry the line end, so the scan stops there as well as at the
        // end of the text.
        for (const char* p = fields[size_t(i)]; *p && *p != '\n' && *p != '\r';) {
            const char* comma = strchr(p, ',');
            std::string piece = comma ? std::string(p, comma) : std::string(p);
            // Only the piece after a closing comma may be empty ("10,20,").
            if (piece.empty() && comma) return "the " + std::string(what) + " hold an empty entry";
            if (!piece.empty() && !wholeNumber(piece.c_str(), lo, hi, x))
                return "the " + std::string(what) + " entry " + piece + " is not a whole number from " +
                       std::to_string(lo) + " to " + std::to_string(hi);
            if (!comma) break;
            p = comma + 1;
        }
    }
    if (t.txEnd < t.txStart)
        return "the transcript ends at " + std::to_string(t.txEnd) + ", before its start " + std::to_string(t.txStart);
    if (t.cdsEnd < t.cdsStart)
        return "the coding region ends at " + std::to_string(t.cdsEnd) + ", before its start " + std::to_string(t.cdsStart);
    // The lists are not trimmed yet. Closing commas in both add a pair 0-0, which passes because
    // an empty exon is allowed.
    for (size_t i = 0; i < t.exonStarts.size() && i < t.exonEnds.size(); ++i)
        if (t.exonEnds[i] < t.exonStarts[i])
            return "exon " + std::to_string(i + 1) + " ends at " + std::to_string(t.exonEnds[i]) + ", before its start " +
                   std::to_string(t.exonStarts[i]);
    if (lengths) {
        auto it = lengths->find(fields[2]);
        // A contig that the lengths do not list is not an error on its own; load fails only when
        // no contig of the file is known.
        if (it != lengths->end()) {
            // The largest of all ends is compared, as the coding end or an exon end may exceed the
            // transcript end. Ends are exclusive, so on a contig of length 1000 an end of 1000
            // passes and 1001 fails.
            int32_t last = std::max(t.txEnd, t.cdsEnd);
            for (int32_t e : t.exonEnds) last = std::max(last, e);
            if (uint32_t(last) > it->second)
                return "the end " + std::to_string(last) + " lies past the end of " + it->first + " (length " +
                       std::to_string(it->second) + ")";
        }
    }
    return std::string();
}

}  // namespace

bool RefSeqTable::load(const char* path, const std::map<std::string, uint32_t>* contigLengths) {
    std::unique_ptr<FILE, FileCloser> f(fopen(path, "r"));
    if (!f) {
        fprintf(stderr, "Failed to open RefSeq file %s, %s\n", path, strerror(errno));
        return false;
    }
    std::vector<std::string> named;  // contigs of the file, each once, in order
    // Without lengths there is nothing to compare, so the naming check after the loop is switched
    // off from the start.
    bool shared = !contigLengths;
    // One line at a time; a NUL byte or an endless line (a device, a binary file) ends the load.
    LineReader in(f.get(), path, kMaxTextLine, "RefSeq file");
    for (;;) {
        try {
            if (!in.next()) break;
        } catch (const InputError& e) {
            fprintf(stderr, "%s\n", e.what());
            return false;
        }
        const long long lineNumber = in.lineNumber();
        char* buf = in.line().data();
        const ssize_t n = ssize_t(in.line().size());
        if (buf[0] == '#') continue;
        // Copied before the split below overwrites the tabs, because the later messages quote the
        // whole line.
        const std::string line(buf, size_t(n));
        std::vector<const char*> fields;
        // Splits in place, and fields points into the reader's line, so these pointers must not be
        // used after the next line is read. Empty columns are kept, which keeps the column numbers
        // fixed.
        for (char* p = buf;;) {
            fields.push_back(p);
            char* t = static_cast<char*>(memchr(p, '\t', size_t(buf + n - p)));
            if (!t) break;
            *t = '\0';
            p = t + 1;
        }
        if (fields.size() < 16) {
            fprintf(stderr, "Failed to parse transcripts in RefSeq file %s, expecting at least 16 columns\n", path);
            return false;
        }
        auto t = std::make_unique<RefSeqTranscript>();
        t->bin = toInt(fields[0]);
        t->name = fields[1];
        t->txStart = toInt(fields[4]);
        t->txEnd = toInt(fields[5]);
        t->cdsStart = toInt(fields[6]);
        t->cdsEnd = toInt(fields[7]);
        t->exonCount = toInt(fields[8]);
        parseIntList(fields[9], t->exonStarts);
        parseIntList(fields[10], t->exonEnds);
        t->score = toInt(fields[11]);
        parseIntList(fields[15], t->exonFrames);
        // This must come before the lists are trimmed and before the coding filter, so a malformed
        // non-coding line fails the load too.
        const std::string problem = transcriptProblem(*t, fields, contigLengths);
        if (!problem.empty()) {
            fprintf(stderr, "RefSeq file %s line %lld: %s\n", path, (long long)lineNumber, problem.c_str());
            return false;
        }
        if (!shared) {
            // Set before the coding filter, so a non-coding line on a known contig is enough to
            // show that the naming agrees.
            shared = contigLengths->count(fields[2]) != 0;
            // At most four names are kept: three are printed and a fourth only shows that there
            // are more.
            if (!shared && named.size() < 4 && std::find(named.begin(), named.end(), fields[2]) == named.end())
                named.emplace_back(fields[2]);
        }
        const size_t count = t->exonCount > 0 ? size_t(t->exonCount) : 0;
        // With a count of 2, "10,20," was read as 10, 20, 0 and is cut to 10, 20. A list that is
        // too short stays so and is rejected by the size comparison below.
        for (auto* v : {&t->exonStarts, &t->exonEnds, &t->exonFrames})
            if (v->size() > count) v->resize(count);
        // The status words are the text up to the field end (a 15th-column word keeps no line end).
        std::string startWord = fields[13], endWord = fields[14];
        const int s = cdsStat(startWord.c_str()), e = cdsStat(endWord.c_str());
        if (s < 0 || e < 0) {
            fprintf(stderr, "Unknown cds stat descr at line \"%s\" in RefSeq file %s\n", line.c_str(), path);
            return false;
        }
        t->cdsStartStat = s;
        t->cdsEndStat = e;
        if (t->exonStarts.size() != count || t->exonEnds.size() != count || t->exonFrames.size() != count ||
            t->exonCount < 0) {
            fprintf(stderr,
                    "Exon starts or ends or frames count does not match exonCount at line \"%s\" in RefSeq file %s\n",
                    line.c_str(), path);
            return false;
        }
        // Both ends of the coding region need status incmpl or cmpl, and the region must not be
        // empty; other lines are valid but not stored.
        const bool coding = s >= RefSeqTranscript::kIncomplete && e >= RefSeqTranscript::kIncomplete;
        if (!coding || t->cdsStart == t->cdsEnd) continue;
        // Genes are keyed by name alone, so transcripts of one name on two contigs share a gene.
        // Index -1 marks an entry just created. Map entries keep their address as the map grows,
        // which the stored gene pointers rely on.
        RefSeqGene& gene = genes_[fields[12]];
        if (gene.index < 0) {
            gene.name = fields[12];
            gene.index = int32_t(genesByIndex_.size());
            genesByIndex_.push_back(&gene);
        }
        gene.transcripts.push_back(t.get());
        t->gene = &gene;
        auto it = byContig_.try_emplace(fields[2]).first;
        it->second.push_back(t.get());
        // Points into the map's key, which stays in place as long as the table keeps that entry.
        t->contig = it->first.c_str();
        ++transcriptCount_;
        exonCount_ += t->exonCount;
        // Moving the owner does not move the transcript, so the pointers stored above stay valid.
        owned_.push_back(std::move(t));
    }
    // A table of another naming ("22" against "chr22") would attribute nothing to any gene.
    if (!shared && !named.empty()) {
        std::string theirs, ours;
        for (size_t i = 0; i < named.size() && i < 3; ++i) theirs += (i ? ", " : "") + named[i];
        if (named.size() > 3) theirs += ", ...";
        size_t i = 0;
        for (auto it = contigLengths->begin(); it != contigLengths->end() && i < 3; ++it, ++i)
            ours += (i ? ", " : "") + it->first;
        if (contigLengths->size() > 3) ours += ", ...";
        fprintf(stderr, "RefSeq file %s names no contig of the reference: it has %s, the reference has %s\n", path,
                theirs.c_str(), ours.c_str());
        return false;
    }
    return true;
}

bool RefSeqTable::findTranscripts(const char* contig, int32_t start, int32_t end,
                                  std::vector<RefSeqTranscript*>& out) const {
    out.clear();
    auto it = byContig_.find(contig);
    if (it == byContig_.end()) return false;
    // Scans every transcript of the contig, so the cost of a lookup grows with their number.
    for (RefSeqTranscript* t : it->second)
        if (t->overlaps(start, end)) out.push_back(t);
    return !out.empty();
}

bool RefSeqTable::findGenes(const char* contig, int32_t start, int32_t end, std::vector<RefSeqGene*>& out) const {
    out.clear();
    std::vector<RefSeqTranscript*> ts;
    findTranscripts(contig, start, end, ts);
    for (RefSeqTranscript* t : ts) {
        bool seen = false;
        // Comparing pointers is enough, since load makes one gene object per name and sets it on
        // every stored transcript.
        for (RefSeqGene* g : out) seen |= g == t->gene;
        if (!seen) out.push_back(t->gene);
    }
    return !out.empty();
}

}  // namespace korva::metrics
