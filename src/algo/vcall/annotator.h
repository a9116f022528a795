// Site annotators: the annotator table (run order, keys, default sets), the process-wide registry from key ID to annotator, and the call site they read.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "algo/vcall/allelecount.h"
#include "readdata/vcfrecord.h"

namespace korva::inline driver {
struct DriverContext;
}

namespace korva::inline readdata {
class Read;
class VCFHeader;
struct ReadClip;
}

namespace korva::vcall {

// What a caller knows about one emitted site; formatting and every annotator read it.
struct CallSite {
    int pos = 0;                                       // 0-based position of the REF allele
    const Allele* ref = nullptr;
    std::vector<Allele>* alts = nullptr;               // output order; a length-0 allele was dropped
    double qual = 0;
    std::vector<GenotypeLikelihoods>* genotypeLikelihoods = nullptr;  // per header sample; empty = no call
    std::list<Read*>* pileup = nullptr;                // window reads ordered by start (pileup callers)
    std::vector<ReadClip>* readClips = nullptr;        // reads scored against the alleles
    const double* readLikelihoods = nullptr;           // per clip a row of alts + 1 values, REF first
    int emitMode = 0;
    int variantType = 0;                               // 1 SNP, 2 indel, 4 multi-base substitution
    std::vector<std::vector<int>> bestGenotypes;       // per sample: copy counts of its best genotype
    double gqMean = 0, gqStdDev = 0;
    AlleleCountResult* alleleCounts = nullptr;
    VCFHeader* header = nullptr;
    DriverContext* context = nullptr;
    const std::set<std::string>* keys = nullptr;       // the annotation keys this caller writes; null: none
};

// The callers whose default annotation set the annotator table gives, a bit each.
enum AnnotationCaller : uint32_t {
    kAnnotateGenotyper = 1u << 0,       // Genotyper (the caller base starts from this set)
    kAnnotateHaplotyper = 1u << 1,      // Haplotyper, --emit_mode variant, confident or all
    kAnnotateHaplotyperGvcf = 1u << 2,  // Haplotyper --emit_mode gvcf
    kAnnotateGVCFtyper = 1u << 3,       // GVCFtyper
    kAnnotateTNhaplotyper = 1u << 4,    // TNhaplotyper and TNhaplotyperNovo
};

// One header definition of an annotator key: kind 0 INFO, anything else FORMAT.
// Description holds its enclosing double quotes. defaults: the AnnotationCaller bits of the
// callers that write the key unless their command line says otherwise.
struct AnnotationKeyDesc {
    int kind;
    const char* ID;
    const char* Number;
    const char* Type;
    const char* Description;
    uint32_t defaults = 0;
};

class Annotator;
// Key ID -> the annotator that serves it (the later registration of an ID wins).
std::map<std::string, Annotator*>& annotatorRegistry();
// Every annotator in the order it was constructed: the annotator table's order (src/algo/vcall/
// annotator.cpp), then any made later. The resolved annotators of a caller run in this order.
const std::vector<Annotator*>& annotatorOrder();
// The key names the annotator table gives caller by default.
std::set<std::string> defaultAnnotations(AnnotationCaller caller);

// A process-wide family of keys, shared by every caller of the run and never changed after
// start-up. It writes only the keys the calling site names in its key set (each caller its own
// request); annotate keeps no state between calls (it runs on every walker thread at once).
class Annotator {
public:
    // Registers every ID of the table (ended by an entry with a null ID).
    explicit Annotator(const AnnotationKeyDesc* table);
    Annotator(const Annotator&) = delete;
    Annotator& operator=(const Annotator&) = delete;

    virtual void annotate(VariantContext& record, const CallSite& site) const = 0;

    const AnnotationKeyDesc* keys() const { return keys_; }
    // Whether the site's caller asked for key.
    static bool isEnabled(const CallSite& site, const char* key) { return site.keys && site.keys->count(key) != 0; }

    // Setters: append a value of key to the record's INFO when the site's caller asked for key.
    void setValue(VariantContext& record, const CallSite& site, const char* key, const char* fmt, ...) const
        __attribute__((format(printf, 5, 6)));
    void setInt(VariantContext& record, const CallSite& site, const char* key, int value) const;
    void setFloat(VariantContext& record, const CallSite& site, const char* key, double value) const;

protected:
    ~Annotator() = default;  // never deleted through the base

private:
    const AnnotationKeyDesc* keys_;
};

}  // namespace korva::vcall
