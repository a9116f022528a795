// Simplification of sequence graphs: chain zipping, diamond and tail merging, suffix splitting and merging.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "algo/assembler/graph.h"

namespace GRAPH {

// Moves the common prefix and suffix of sibling vertices into vertices of their own (in a split graph that is then
// applied to the outer graph).
class SplitSharedSequence {
public:
    SeqGraph* outer;
    std::string prefix;
    std::string suffix;
    SeqGraph::Vertex prefixVertex = nullptr;
    SeqGraph::Vertex suffixVertex = nullptr;
    const std::vector<SeqGraph::Vertex>& toSplits;
    SeqGraph* splitGraph = nullptr;
    std::vector<SeqGraph::Vertex> middleVertices;

    // Throws std::runtime_error "number of toSplits < 2".
    SplitSharedSequence(SeqGraph* outer, const std::vector<SeqGraph::Vertex>& toSplits);
    virtual ~SplitSharedSequence();
    void buildSplitGraph();
    // top and bottom may be null.
    void applyToGraph(SeqGraph::Vertex top, SeqGraph::Vertex bottom);
};

// Common prefix and suffix of a set of sequences (the suffix never overlaps the prefix).
void commonPrefixSuffix(const std::vector<const std::string*>& seqs, size_t& prefixLen, size_t& suffixLen);
// Common suffix alone.
size_t commonSuffix(const std::vector<const std::string*>& seqs);

struct SeqGraphUtil {
    static bool zipChains(SeqGraph& g);
    // Throws std::runtime_error "Infinite loop detected in simplification routines for kmer graph %d" after 101
    // changing passes (the graph is written to namePrefix + "debugMeMark.dot" first).
    // passes (when given) receives the number of passes run.
    static void simplifyGraph(int debug, SeqGraph& g, const std::string& namePrefix, int maxCycles,
                              int* passes = nullptr);
    static bool simplifyPass(SeqGraph& g, int passIndex, const std::string& namePrefix, int debug);
    static bool mergeDiamondAt(SeqGraph& g, SeqGraph::Vertex top);
    static bool mergeTailsAt(SeqGraph& g, SeqGraph::Vertex top);
    static bool splitSuffixAt(SeqGraph& g, SeqGraph::Vertex bottom);
    static bool mergeSuffixAt(SeqGraph& g, SeqGraph::Vertex v);
    static bool splitSuffixes(SeqGraph& g, std::set<int>& tried);
    static SeqGraph* copyGraph(const SeqGraph& g);
    static bool sameGraph(const SeqGraph& previous, const SeqGraph& current);
    static bool isReferenceVertex(const SeqGraph& g, SeqGraph::Vertex v);
    static bool isReferenceSource(const SeqGraph& g, SeqGraph::Vertex v);
};

}  // namespace GRAPH
