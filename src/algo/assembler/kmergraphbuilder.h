// Input sequences of one region (PendingSequenceSet) and the builder that threads them into a k-mer graph.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "algo/assembler/graph.h"
#include "algo/assembler/kmer.h"

namespace korva::inline readdata {
class Read;
}

namespace GRAPH {

using korva::Read;

struct PendingSequence {
    std::string sampleName;
    std::string name;
    const char* bases = nullptr;  // not owned
    int32_t start = 0;            // usable span [start, stop) relative to bases
    int32_t stop = 0;
    int32_t count = 1;            // weight added to every edge the sequence walks
    bool isRef = false;
};

// A plain sequence record split into usable runs like a read.
struct SequenceSegment {
    int length = 0;
    const char* bases = nullptr;
    const uint8_t* qualities = nullptr;
    const char* name = nullptr;
    const char* const* sampleName = nullptr;
};

class PendingSequenceSet {
public:
    int32_t minSegmentLength = 0;
    int8_t minBaseQuality = 0;
    std::list<PendingSequence> sequences;

    PendingSequenceSet(int32_t minSegment = 0, int8_t minQual = 0) : minSegmentLength(minSegment), minBaseQuality(minQual) {}

    void add(const std::string& name, const std::string& sampleName, const char* bases, int32_t start, int32_t stop,
             int32_t count, bool isRef);
    // One sequence per run of usable bases (not 'N', quality at least minBaseQuality) of read positions
    // [first, last) that is at least minSegmentLength long; qualities index the whole read.
    void addReadSegments(const Read* read, int first, int last, const uint8_t* qualities);
    void addSegments(const SequenceSegment& segment);
    // The sample name of a read: its read group's SM, else "sample%d" with the sample index plus one.
    static std::string sampleNameOf(const Read* read);

private:
    void addRuns(const char* bases, const uint8_t* quals, int n, const char* name, const std::string& sample);
};

struct KmerSequence {
    const PendingSequence* sequence;
    std::vector<int32_t> ids;  // one per position 0 .. stop - k
};

struct SampleGroup {
    std::string sampleName;
    std::list<KmerSequence> sequences;
};

class KmerGraphBuilder {
public:
    int32_t kmerSize = 0;
    int32_t sampleCapacity = 1;
    KMerFactory* factory = nullptr;
    const PendingSequenceSet* pending = nullptr;
    bool built = false;
    int32_t dumpCounter = 0;
    std::vector<int32_t> nonUniqueKmers;                    // by k-mer id: sequences holding it twice or more
    std::vector<SeqKmerGraph::Vertex> uniqueVertex;         // by k-mer id: the vertex of a unique k-mer
    bool creditBackwards = true;
    bool creditThroughBranches = false;
    int32_t refSourceKmerId = -1;
    bool allowRepeatsInRef = false;
    bool startOnlyAtExistingVertex = false;

    // A new graph owned by the caller, or null when the first sample group repeats a k-mer and repeats are not
    // allowed. Bit 0x20 of debugFlags dumps the graph on standard error after each sequence.
    SeqKmerGraph* build(int* vertexIdCounter, int debugFlags);
    std::string toString() const;  // "ReadThreadingAssembler{kmerSize=%d}"

    // Dot text of a k-mer graph (the debug dumps).
    static void writeKmerGraphDot(const SeqKmerGraph& g, FILE* out);

private:
    std::list<SampleGroup> groups_;
    bool firstGroupRepeats_ = false;
    SeqKmerGraph* graph_ = nullptr;

    void groupBySample();
    void kmerIds(const PendingSequence& s, std::vector<int32_t>& ids);
    void countRepeats();
    void threadOne(const KmerSequence& ks);
    void creditBackwardsFrom(SeqKmerGraph::Vertex v, const Kmer* kmer, int offset, int count);
    SeqKmerGraph::Vertex stepTo(SeqKmerGraph::Vertex prev, const PendingSequence& s, int32_t id);
    SeqKmerGraph::Vertex newVertex(int32_t id);
};

}  // namespace GRAPH
