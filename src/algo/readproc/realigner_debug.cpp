// Text dumps of CIGARs, records, aligned reads and consensuses for the Realigner's debug traces.
#include "algo/readproc/realigner_debug.h"

#include <cstring>
#include <vector>

#include "algo/readproc/realigner_read.h"
#include "readdata/bamrecord.h"
#include "readdata/read.h"

namespace korva::readproc {

namespace {

// Prints records, aligned reads and consensuses as TAB- or colon-separated text to a FILE the
// caller supplies. printReadSam extends the line of printBamRecordSam with the aux fields, and
// neither ends it, so the caller adds the newline; printAlignedRead and printConsensusList end
// their own lines. Stored positions count from 0 and are mostly printed from 1.
char opLetter(uint32_t op) { return op <= 9 ? kBamCigarLetters[op] : '?'; }

// Bases (stored orientation) then "\t" and qualities + 33, written in chunks.
void printBasesAndQuals(FILE* out, const BamRecord* r) {
    char buf[1024];
    const int n = r->l_qseq > 0 ? r->l_qseq : 0;
    for (int i = 0; i < n;) {
        // The inner loop advances both counters, so i carries on across chunks: 2500 bases are
        // written as 1024, 1024 and 452.
        int k = 0;
        for (; k < int(sizeof buf) && i < n; ++k, ++i) buf[k] = kBamBaseLetters[bamRecordBaseCode(r, i)];
        fwrite(buf, 1, size_t(k), out);
    }
    fputc('\t', out);
    const uint8_t* q = bamRecordQual(r);
    for (int i = 0; i < n;) {
        int k = 0;
        for (; k < int(sizeof buf) && i < n; ++k, ++i) buf[k] = char(q[i] + 33);
        fwrite(buf, 1, size_t(k), out);
    }
}

}  // namespace

void printBamRecordSam(FILE* out, const BamRecord* r) {
    // The + 1 turns the 0-based position into the 1-based one of SAM, and an unset position of -1
    // into 0.
    fprintf(out, "%s\t%d\t%d\t%d\t%d\t", bamRecordName(r), int(r->flag), r->tid, r->pos + 1, int(r->mapq));
    if (r->n_cigar == 0) fputc('*', out);
    for (int i = 0; i < r->n_cigar; ++i) {
        uint32_t w = bamCigarWord(r, i);
        fprintf(out, "%u%c", w >> 4, opLetter(w & 0xf));
    }
    fputc('\t', out);
    // Two contig ids of -1 are equal as well and also print "=".
    if (r->mtid == r->tid)
        fputc('=', out);
    else
        fprintf(out, "%d", r->mtid);
    fprintf(out, "\t%d\t%d\t", r->mpos + 1, r->isize);
    printBasesAndQuals(out, r);
}

void printReadSam(FILE* out, const BamRecord* r, bool withTags) {
    printBamRecordSam(out, r);
    if (!withTags) return;
    std::vector<uint8_t*> fields;
    bamAuxList(r, fields);
    char buf[2048];
    for (const uint8_t* f : fields) {
        bamAuxToText(buf, sizeof buf, f);
        fprintf(out, "\t%s", buf);
    }
}

void printAlignedRead(FILE* out, const AlignedRead& a) {
    const Read* r = a.read;
    // The new start comes first, then the read's input start, and -1 if neither is set; newStart
    // 99 prints as ns=100.
    int ns = a.newStart != -1 ? a.newStart + 1 : (r && r->start != Locus(-1) ? int(r->start) + 1 : -1);
    fprintf(out, "ns=%d mismatchScore=%d alignedScore=%d realignedMappingQual=%d\t", ns, a.mismatchScore,
            a.alignedScore, a.realignedMappingQual);
    // Without a read the line ends after the scores, so a dump of such an entry has fewer columns.
    if (!r) {
        fputc('\n', out);
        return;
    }
    fprintf(out, "%s\t", r->name ? r->name : "");
    const char* seq = r->getSeq();
    const uint8_t* q = r->getQual();
    if (seq) fwrite(seq, 1, size_t(r->length), out);
    fputc('\t', out);
    for (int i = 0; q && i < r->length; ++i) fputc(char(q[i] + 33), out);
    fputc('\t', out);
    // An empty newCigar means that the read has no new placement, so its input CIGAR is shown.
    if (!a.newCigar.empty()) {
        printCigar(out, int(a.newCigar.size()), a.newCigar.data());
    } else {
        printCigar(out, r->ncigar, r->cigar);
    }
    fputc('\n', out);
}

void printConsensus(FILE* out, const Consensus& c) {
    fprintf(out, "Consensus(%d:%s:", c.start, c.sequence.c_str());
    printCigar(out, int(c.cigar.size()), c.cigar.data());
    fprintf(out, ":%d)", c.score);
}

void printConsensusList(FILE* out, const std::vector<Consensus>& list) {
    for (const Consensus& c : list) {
        printConsensus(out, c);
        fputc('\n', out);
    }
}

}  // namespace korva::readproc
