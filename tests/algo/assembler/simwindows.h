// Reading the simulated sample for assembly checks and benchmarks: truth variants, reference windows, reads of a
// window turned into read clips, and one assembly per window.
#pragma once

#include <htslib/faidx.h>
#include <htslib/sam.h>
#include <htslib/vcf.h>

#include <algorithm>
#include <cstdlib>
#include <list>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "algo/assembler/featureassembler.h"
#include "algo/assembler/readthreadingassembler.h"
#include "readdata/read.h"
#include "readdata/readclip.h"
#include "readdata/readgroup.h"

namespace korva::assembler {

namespace simwindows {


// One truth record. The allele strings are kept whole, so an indel still has its anchor base and
// pos is that anchor's position; carries compares haplotype events on the same convention.
// loadTruth drops records without a carried alternate, so alts has at least one entry in what it
// returns.
struct Truth {
    std::string contig;
    int pos;  // 0-based
    std::string ref;
    std::vector<std::string> alts;  // the alleles the sample carries (GT), no reference
};

// An unset variable gives an empty directory, since a std::string must not be built from a null
// pointer.
inline std::string fixture(const char* name) {
    const char* dir = getenv("FIXTURE_DIR");
    return std::string(dir ? dir : "") + "/sim/" + name;
}

inline bool exists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// Keeps file order, because tests walk this list by index.
inline std::vector<Truth> loadTruth() {
    std::vector<Truth> out;
    htsFile* f = bcf_open(fixture("truth.vcf.gz").c_str(), "r");
    bcf_hdr_t* h = bcf_hdr_read(f);
    bcf1_t* rec = bcf_init();
    // bcf_get_genotypes allocates and grows this buffer through gt and ngt, so one buffer serves
    // the whole loop and is freed once at the end.
    int32_t* gt = nullptr;
    int ngt = 0;
    while (bcf_read(f, h, rec) == 0) {
        // The allele strings in rec->d exist only after unpacking, so this has to come first.
        bcf_unpack(rec, BCF_UN_ALL);
        Truth t;
        t.contig = bcf_hdr_id2name(h, rec->rid);
        t.pos = static_cast<int>(rec->pos);
        t.ref = rec->d.allele[0];
        // n counts genotype values over all samples. It is negative when GT is absent, which
        // leaves alts empty and drops the record.
        int n = bcf_get_genotypes(h, rec, &gt, &ngt);
        for (int i = 0; i < n; ++i) {
            if (bcf_gt_is_missing(gt[i])) continue;
            int a = bcf_gt_allele(gt[i]);
            // Allele 0 is the reference. The padding of a genotype shorter than the others decodes
            // to a negative number and is dropped here as well.
            if (a > 0) {
                std::string alt = rec->d.allele[a];
                // A homozygous 1|1 names its allele twice; it is stored once.
                if (std::find(t.alts.begin(), t.alts.end(), alt) == t.alts.end()) t.alts.push_back(alt);
            }
        }
        if (!t.alts.empty()) out.push_back(t);
    }
    free(gt);
    bcf_destroy(rec);
    bcf_hdr_destroy(h);
    bcf_close(f);
    return out;
}

// Ref A with alt ACG has d = 2 and passes. Ref AC with alt GT has d = 0 but no one-base side, so
// it fails.
inline bool small(const Truth& t) {
    for (const std::string& a : t.alts) {
        int d = static_cast<int>(a.size()) - static_cast<int>(t.ref.size());
        if (d > 20 || d < -20) return false;
        if (a.size() != 1 && t.ref.size() != 1) return false;  // only SNPs and anchored indels
    }
    return true;
}

// Reads of a window, decoded into Read records that point into owned htslib records.
struct WindowReads {
    // Owned copies. Read::name, qual and cigar point into them, so they live until the window is
    // destroyed.
    std::vector<bam1_t*> records;
    // Held by pointer so that a Read keeps its address when the vector grows.
    std::vector<std::unique_ptr<Read>> reads;
    std::vector<std::string> bases;
    ~WindowReads() {
        for (bam1_t* b : records) bam_destroy1(b);
    }
};

// Works in two passes: copy the records that pass the flag filter, then build one Read for each.
// The second pass runs over the whole of w.records, so w must come in empty, and it must outlive
// whatever uses its reads.
inline void fetch(samFile* bam, bam_hdr_t* hdr, hts_idx_t* idx, int tid, int beg, int end, ReadGroup* rg, WindowReads& w) {
    hts_itr_t* it = sam_itr_queryi(idx, tid, beg, end);
    bam1_t* b = bam_init1();
    while (sam_itr_next(bam, it, b) >= 0) {
        if (b->core.flag & (BAM_FUNMAP | BAM_FSECONDARY | BAM_FQCFAIL | BAM_FDUP | BAM_FSUPPLEMENTARY)) continue;
        // The iterator overwrites b at each step, so a kept record needs its own copy.
        w.records.push_back(bam_dup1(b));
    }
    bam_destroy1(b);
    hts_itr_destroy(it);
    // Read::seq points into these strings. A short string stores its text inside the string
    // object, so growing the vector would move the text and leave the pointers dangling.
    w.bases.reserve(w.records.size());
    for (bam1_t* r : w.records) {
        std::string s(r->core.l_qseq, 'N');
        const uint8_t* q = bam_get_seq(r);
        for (int i = 0; i < r->core.l_qseq; ++i) s[i] = seq_nt16_str[bam_seqi(q, i)];
        w.bases.push_back(std::move(s));
        std::unique_ptr<Read> rd(new Read);
        rd->name = bam_get_qname(r);
        rd->seq = w.bases.back().data();
        rd->qual = bam_get_qual(r);
        rd->length = r->core.l_qseq;
        rd->mapq = r->core.qual;
        rd->flag = r->core.flag;
        rd->tid = r->core.tid;
        rd->start = static_cast<Locus>(r->core.pos);
        // bam_endpos is one past the last aligned reference base: pos 100 with 50M gives 150.
        rd->end = static_cast<Locus>(bam_endpos(r));
        rd->mateTid = r->core.mtid;
        rd->mateStart = static_cast<int32_t>(r->core.mpos);
        rd->tlen = static_cast<int32_t>(r->core.isize);
        rd->cigar = reinterpret_cast<const CigarWord*>(bam_get_cigar(r));
        rd->ncigar = r->core.n_cigar;
        rd->rg = rg;
        w.reads.push_back(std::move(rd));
    }
    (void)hdr;
}

// Opens the files once for many windows. It owns the raw handles and its destructor releases them,
// so use it in place and do not copy it.
struct Harness {
    faidx_t* fai = nullptr;
    samFile* bam = nullptr;
    bam_hdr_t* hdr = nullptr;
    hts_idx_t* idx = nullptr;
    ReadGroup rg;
    // The assembler is given the address of this vector, so it has to outlive each assemble call.
    std::vector<int> kmerSizes{10, 25};
    Harness() {
        fai = fai_load(fixture("ref.fa").c_str());
        bam = sam_open(fixture("sim.bam").c_str(), "r");
        hdr = sam_hdr_read(bam);
        idx = sam_index_load(bam, fixture("sim.bam").c_str());
        rg.id = "sim";
        rg.sample = "SIM";
    }
    ~Harness() {
        hts_idx_destroy(idx);
        bam_hdr_destroy(hdr);
        sam_close(bam);
        fai_destroy(fai);
    }

    // Assembles [beg, end) of the contig; fills the haplotype texts (in set order) and their events.
    void assemble(const std::string& contig, int beg, int end, AssemblyResultSet& set, std::string& refText,
                  ReadThreadingAssembler::Stats* stats = nullptr) {
        Haplotype ref;
        WindowReads w;
        std::vector<ReadClip> clips;
        window(contig, beg, end, refText, ref, w, clips);
        ReadThreadingAssembler rta;
        rta.kmerSizes = &kmerSizes;
        rta.minDanglingLength = 4;
        rta.pruneFactor = 2;
        std::unique_ptr<GRAPH::PendingSequenceSet> pending(rta.addReads(clips, ref, {}, nullptr));
        rta.assemble(pending.get(), ref, set);
        if (stats) *stats = rta.stats;
    }
    // The reference haplotype of [beg, end) and the window's read clips with their mate overlaps marked.
    void window(const std::string& contig, int beg, int end, std::string& refText, Haplotype& ref, WindowReads& w,
                std::vector<ReadClip>& clips) {
        int len = 0;
        // The last position is inclusive, hence end - 1. Near the contig end fewer bases come
        // back, so later lengths are taken from refText and not from end - beg.
        char* s = faidx_fetch_seq(fai, contig.c_str(), beg, end - 1, &len);
        refText.assign(s, len);
        free(s);
        // Soft-masked lower-case bases would otherwise differ from the upper-case read bases.
        for (char& c : refText) c = static_cast<char>(toupper(c));
        ref = Haplotype(refText.data(), refText.size(), true);
        ref.location = {sam_hdr_name2tid(hdr, contig.c_str()), beg, end, contigName(contig)};
        ref.cigar.add(static_cast<int>(refText.size()), CigarOperator::M);
        fetch(bam, hdr, idx, ref.location.contigIndex, beg, end, &rg, w);
        std::list<Read*> reads;
        for (auto& r : w.reads) reads.push_back(r.get());
        buildReadClips(beg, end, 10, reads, clips, false);
        // Runs on the finished vector, because ReadClip::mate points at another clip and would
        // dangle if the vector grew afterwards.
        markMateOverlaps(clips);
    }

    // Assembles [beg, end) of the contig with the feature-graph assembler alone.
    void assembleFeatures(const std::string& contig, int beg, int end, AssemblyResultSet& set, std::string& refText,
                          const FeatureAssemblerParams& params) {
        Haplotype ref;
        WindowReads w;
        std::vector<ReadClip> clips;
        window(contig, beg, end, refText, ref, w, clips);
        FeatureGraphAssembler fga(&params, 0);
        fga.assemble(ref, clips, set);
    }
    // Returns the header's own string, so the pointer stored in ref.location stays valid as long
    // as the header does. An unknown contig gives an empty name.
    const char* contigName(const std::string& c) {
        for (int i = 0; i < sam_hdr_nref(hdr); ++i)
            if (c == sam_hdr_tid2name(hdr, i)) return sam_hdr_tid2name(hdr, i);
        return "";
    }
};

// Derives each haplotype's events against the reference haplotype and looks for one at t.pos that
// is exactly this alternate; comparing the lengths of alt and t.ref tells which event type to
// expect. A deletion event's allele is just the anchor base, so its size is checked through its
// end: ref ACG, alt A at 100 must end at 103.
inline bool carries(const AssemblyResultSet& set, const Truth& t, const std::string& alt) {
    const Haplotype* ref = set.referenceHaplotype;
    for (const Haplotype* h : set.haplotypes) {
        std::list<HaplotypeEvent> events;
        h->collectEvents(*ref, events);
        for (const HaplotypeEvent& e : events) {
            if (e.location.start != t.pos) continue;
            if (alt.size() == t.ref.size() && e.type == HaplotypeEvent::SNP && e.allele() == alt) return true;
            if (alt.size() > t.ref.size() && e.type == HaplotypeEvent::INSERTION && e.allele() == alt) return true;
            if (alt.size() < t.ref.size() && e.type == HaplotypeEvent::DELETION &&
                e.location.end == t.pos + static_cast<int>(t.ref.size()))
                return true;
        }
    }
    return false;
}

}  // namespace simwindows

}  // namespace korva::assembler
