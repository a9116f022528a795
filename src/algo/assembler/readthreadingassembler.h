// Read-threading assembler: turns the read clips of one active region into candidate haplotypes with cigars,
// through one k-mer graph and one sequence graph per k-mer size.
#pragma once

#include <cstdio>
#include <list>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "algo/assembler/assemblyresult.h"
#include "algo/assembler/graph.h"
#include "algo/assembler/haplotype.h"
#include "algo/assembler/kmergraphbuilder.h"

#include "readdata/readclip.h"

namespace korva::inline base {
class Logger;
}

namespace korva::assembler {

// A window of one read with the qualities to use for it.
struct ReadSegment {
    Read* read = nullptr;
    int begin = 0;
    int end = 0;
    const uint8_t* qualities = nullptr;
};

class ReadThreadingAssembler {
public:
    void* scratchBuffer = nullptr;
    int scratchSize = 0;
    int batchAlignThreshold = 16;
    bool debug = false;
    int debugFlags = 0;
    int maxPaths = 128;
    bool recoverDanglingEnds = true;
    int minDanglingLength = 4;
    uint8_t minBaseQuality = 10;
    int pruneFactor = 2;
    const std::vector<int>* kmerSizes = nullptr;  // never empty
    bool keepKmerSizes = false;
    int sampleCapacity = 1;
    bool trimToReferencePaths = true;
    bool rawGraphOnly = false;
    bool allowRepeatsInRef = false;
    int kmerVertexIdCounter = 0;
    int sequenceVertexIdCounter = 0;

    ReadThreadingAssembler() = default;
    ReadThreadingAssembler(const ReadThreadingAssembler&) = delete;
    ReadThreadingAssembler& operator=(const ReadThreadingAssembler&) = delete;
    ~ReadThreadingAssembler();

    // A new pending-sequence set (owned by the caller) of the reference, the given alleles and the clips' usable
    // runs. The clips' reads must outlive the assembly (their bases are not copied).
    GRAPH::PendingSequenceSet* addReads(const std::vector<ReadClip>& reads, const Haplotype& reference,
                                        const std::list<Haplotype*>& givenAlleles, FILE* debugOut);
    // The same from whole sequence records or read windows (no mate handling, no debug listing).
    GRAPH::PendingSequenceSet* addReads(const std::vector<GRAPH::SequenceSegment>& records, const Haplotype& reference,
                                        const std::list<Haplotype*>& givenAlleles);
    GRAPH::PendingSequenceSet* addReads(const std::vector<ReadSegment>& segments, const Haplotype& reference,
                                        const std::list<Haplotype*>& givenAlleles);
    void assemble(GRAPH::PendingSequenceSet* input, const Haplotype& reference, AssemblyResultSet& out);
    // Cigars of sequences against a reference, as the assembler computes them for its paths (one by one up to
    // batchThreshold, batch mode above it); maps each kept sequence to its cigar text. The scratch workspace is the
    // caller's and may be grown.
    static std::map<std::string, std::string> cigarsForSequences(const std::vector<std::string>& sequences,
                                                                 const std::vector<bool>& isRef,
                                                                 const std::string& reference, int batchThreshold,
                                                                 int* scratchSize, void** scratch);
    std::string toString() const;
    void printGraphs(const std::list<GRAPH::SeqGraph*>& graphs, std::ostream& out) const;

    // Steps of assemble, public for the tests.
    std::vector<AssemblyResult*> assembleGraphs(GRAPH::PendingSequenceSet* input, const Haplotype& reference);
    AssemblyResult* assembleKmerSize(GRAPH::PendingSequenceSet* input, const Haplotype& reference, int k,
                                     bool allowLowComplexity, bool allowRepeats);
    int simplify(GRAPH::SeqGraph& seq);
    static void checkRefPath(const GRAPH::SeqGraph& graph, const Haplotype& reference);
    void computeCigars(const std::list<GRAPH::SeqGraph*>& graphs, const Haplotype& reference,
                       std::map<GRAPH::SeqGraph*, AssemblyResult*>& results, AssemblyResultSet& out);
    void findHaplotypes(AssemblyResult* result, const std::vector<GRAPH::GraphPath>& paths, AssemblyResultSet& out,
                        const GenomeLoc& refLoc, const char* refBases, int refLen, int kmerSize);

    // Statistics of the last assemble call, for the benchmark.
    struct Stats {
        std::vector<int> kmerSizesTried;  // in order
        int retries = 0;
        int maxSimplifyPasses = 0;
    } stats;

private:
    GRAPH::PendingSequenceSet* startSet(const Haplotype& reference, const std::list<Haplotype*>& givenAlleles) const;
    template <class G>
    void dumpGraph(const G& graph, const std::string& fileName) const;
};

}  // namespace korva::assembler
