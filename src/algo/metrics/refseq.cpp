// RefSeq-style gene table: loading with the coding filter, and exon-level transcript and gene lookup by region.
#include "algo/metrics/refseq.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

int32_t toInt(const char* text) { return int32_t(strtol(text, nullptr, 10)); }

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

int parseIntList(const char* text, std::vector<int32_t>& out) {
    out.clear();
    const char* p = text;
    for (const char* c; (c = strchr(p, ',')) != nullptr; p = c + 1) out.push_back(toInt(std::string(p, c).c_str()));
    out.push_back(toInt(p));
    return int(out.size());
}

bool RefSeqTranscript::overlaps(int32_t start, int32_t end) const {
    if (!(txStart < end && start < txEnd)) return false;
    if (exonCount < 1) return false;
    for (size_t i = 0; i < exonStarts.size() && i < exonEnds.size(); ++i)
        if (exonStarts[i] < end && start < exonEnds[i]) return true;
    return false;
}

bool RefSeqTable::load(const char* path) {
    std::unique_ptr<FILE, FileCloser> f(fopen(path, "r"));
    if (!f) {
        fprintf(stderr, "Failed to open RefSeq file %s, %s\n", path, strerror(errno));
        return false;
    }
    struct LineBuffer {
        char* data = nullptr;
        size_t cap = 0;
        ~LineBuffer() { free(data); }
    } lb;
    for (ssize_t n; (n = getline(&lb.data, &lb.cap, f.get())) > 0;) {
        char* buf = lb.data;
        if (buf[0] == '#') continue;
        std::string line(buf, size_t(n));
        while (!line.empty() && line.back() == '\n') line.pop_back();
        std::vector<const char*> fields;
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
        const size_t count = t->exonCount > 0 ? size_t(t->exonCount) : 0;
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
        const bool coding = s >= RefSeqTranscript::kIncomplete && e >= RefSeqTranscript::kIncomplete;
        if (!coding || t->cdsStart == t->cdsEnd) continue;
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
        t->contig = it->first.c_str();
        ++transcriptCount_;
        exonCount_ += t->exonCount;
        owned_.push_back(std::move(t));
    }
    return true;
}

bool RefSeqTable::findTranscripts(const char* contig, int32_t start, int32_t end,
                                  std::vector<RefSeqTranscript*>& out) const {
    out.clear();
    auto it = byContig_.find(contig);
    if (it == byContig_.end()) return false;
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
        for (RefSeqGene* g : out) seen |= g == t->gene;
        if (!seen) out.push_back(t->gene);
    }
    return !out.empty();
}
