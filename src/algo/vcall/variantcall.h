// VariantCallAlgo: the common base of the VCF-writing callers (header, thresholds, annotations, dbSNP, writer, step merge) and its per-walker engine (allele counting, record building, genotype columns, step output).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/vcall/allelecount.h"
#include "algo/vcall/annotator.h"
#include "driver/algo.h"
#include "readdata/gqblock.h"
#include "readdata/gvcfwriter.h"
#include "readdata/vcfcache.h"
#include "readdata/vcfheader.h"
#include "readdata/vcfrecord.h"

namespace korva::inline base {
class AlgoOptions;
}

namespace korva::inline readdata {
class Read;
struct ReadClip;
}

namespace korva::vcall {

// Emit modes ("variant", "confident", "all", "gvcf").
enum EmitMode : int { EMIT_VARIANT = 0, EMIT_CONFIDENT = 1, EMIT_ALL = 2, EMIT_GVCF = 3 };

// Assembly name of the contig lines, from the reference path ("hg19", "b37", ... or "unknown").
const char* assemblyName(const std::string& referencePath);

// Narrows [lower, upper) over a read to the part that is not adapter (short FR fragments).
void clipToAdaptor(const Read* read, uint32_t& lower, uint32_t& upper);

// The read base aligned to pos (inside the adapter-free part of the aligned blocks), 0 when none.
char readBaseAt(const Read* read, uint32_t pos);

// Best allele of a likelihood row (REF first, alts.size() + 1 values): index (-1 when the row
// was not scored) and margin over the second best. With keptOnly, dropped alleles are skipped.
int bestAllele(const double* row, const std::vector<Allele>& alts, bool keptOnly, double& margin);

// Appends the reference-block record of a non-empty block, the line VariantContext(block, contig,
// samples[0]).write(samples) gives, without building the record: one per few bases of a gVCF.
// The block's dp list is reordered.
void formatBlockRecord(std::string& out, GQBlock& block, const char* contig, const std::vector<std::string>& samples);

class VariantCallAlgo : public TypedAlgo<VariantCallAlgo> {
public:
    class Engine;

    // One step's output: the gVCF writer's result (index entry, edge blocks) and the step file.
    class Result : public Algo::Result, public GVCFWriter::Result {
    public:
        int64_t memoryBytes() const override;
        std::string tempPath;
    };

    VariantCallAlgo(DriverContext* context, const std::string& name);
    ~VariantCallAlgo() override;

    void init() override;
    void mergeResult(const Step& step, std::unique_ptr<Result> result);

    // Adds the "KorvamidCommandLine.<name>" definition for the algo's own arguments.
    void addCommandLineHeader(int argc, char** argv);
    // Annotation names -> annotators (registration order) and the keys this caller writes;
    // adds the keys' header definitions.
    void resolveAnnotations();
    // Parses "lo-hi/step,..." band lists (null: only the final bound); false on a bad list, with
    // what is wrong in fault when given. A list of more than kMaxGQBands boundaries is refused.
    static bool parseGQBands(std::vector<int>& bands, const char* text, std::string* fault = nullptr);
    static constexpr int64_t kMaxGQBands = 1000;
    // --merge: appends partial gVCF files to outputPath in the order given.
    void mergePartialFiles(int count, char** paths);
    // Applies a pending --annotation list: "none" empties, "!name" removes, others add.
    void applyAnnotationList(const std::vector<std::string>& pieces);
    // Rows every caller shares, added in the order named: "dbsnp" (-d; its contigs checked
    // against the reference), "annotation" (pieces appended to pending), "call_conf",
    // "emit_conf" and "emit_mode" ("gvcf" only when allowGvcf).
    void addCallerOptions(AlgoOptions& options, std::initializer_list<const char*> names,
                          std::vector<std::string>& pending, bool allowGvcf);
    // Slot for an algo's own header lines, called by init before the header is written.
    virtual void addHeaderLines(VCFHeader&) {}

    VCFHeader header;
    std::vector<Annotator*> annotators;
    std::set<std::string> annotationNames;
    // The requested names the registry knows: the only keys the annotators write for this caller,
    // whatever other callers of the run ask for.
    std::set<std::string> annotationKeys;
    double callConf = 30.0;
    double emitConf = 30.0;
    int emitMode = EMIT_VARIANT;
    std::unique_ptr<VCFWriter> writer;
    std::vector<int> gqBands;
    std::string outputPath;
    std::string dbsnpPath;
    std::unique_ptr<VCFCache> dbsnpReader;
    AlleleCountPriors priors;

protected:
    // Creates the output writer (gVCF blocks only in the gVCF emit mode), opens it on outputPath,
    // gives its index the header's contigs and writes the header.
    void openOutput();

    std::string assembly_;  // the assembly value written on the contig lines
};

class VariantCallAlgo::Engine : public Algo::Engine {
public:
    Engine(DriverContext* context, VariantCallAlgo* algo);
    ~Engine() override;

    void beginShard() override;
    std::unique_ptr<Algo::Result> takeResult() override;
    // Writes one record to the step file and indexes it.
    virtual void output(VariantContext& record);

    // Decides which alternate alleles survive (dropped ones get length 0) and the QUAL;
    // the number of passing alleles, -1 to emit a reference site, 0 for nothing.
    int calcAlleleCount(std::vector<Allele>& alts, std::vector<GenotypeLikelihoods>& gls, double& qual, int mode,
                        bool snp, double callThreshold, double emitThreshold);
    // Writes one site: record, genotype columns, annotations, LowQual, dbSNP ID.
    void emitVariant(int pos, const Allele& ref, std::vector<Allele>& alts, std::vector<GenotypeLikelihoods>& gls,
                     std::list<Read*>* pileup, double qual, std::vector<ReadClip>* readClips,
                     const double* readLikelihoods);
    void formatGenotypes(CallSite& site, VariantContext& record);
    // gVCF mode: extends the reference blocks over [begin, end) from one REF base, one depth and
    // one row of n + 1 log10 genotype likelihoods (reference genotype first) per position.
    void addRefConfidence(uint32_t begin, uint32_t end, const char* refBases, const int* depths,
                          const double* rows, int n);

    const AlleleCountResult& counts() const { return alleleCounts; }

protected:
    // Closes the open reference block: the step's first one is held back for the seam merge,
    // later ones are written as block records (through the output slot while blocks may not go
    // straight out).
    void flushBlock();
    // A write to the step file failed: its path and the reason (as perror prints them), then the
    // run's error naming the step file, the output it belongs to and the reason.
    [[noreturn]] void tempWriteFailed(const IOHandle* out) const;
    // False while a derived engine holds records back in its output slot.
    virtual bool blocksGoStraightOut() const { return true; }

    VariantCallAlgo* vcAlgo;
    VCFHeader* header;
    const std::vector<Annotator*>* annotators;
    std::string outputPath;
    std::string tempPath;
    double callConf, emitConf;
    int emitMode;
    std::unique_ptr<VCFWriter> shardWriter;
    const std::vector<int>* gqBands;
    GQBlock currentBlock;
    GQBlock firstBlock;
    bool firstHeld = false;
    AlleleCountPriors priors;
    AlleleCountResult alleleCounts;
    VariantContext record;
    std::unique_ptr<VCFCache> dbsnpReader;
    std::vector<VCFCache::Record*> dbsnpRecords;
    MultiAllelicDiploidACModel diploidModel_;
    MultiAllelicACModel generalModel_;
    std::string lineBuffer_;
};

}  // namespace korva::vcall
