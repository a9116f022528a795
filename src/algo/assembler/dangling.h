// Dangling-end recovery: joins branches of a k-mer graph that leave the reference path and never return (tails), or
// join it without starting on it (heads), back to the reference path by one edge after a Smith-Waterman alignment.
#pragma once

#include <string>
#include <vector>

#include "algo/assembler/cigar.h"
#include "algo/assembler/graph.h"
#include "algo/assembler/kmer.h"

namespace GRAPH {

using korva::assembler::Cigar;

struct DanglingCandidate {
    std::vector<SeqKmerGraph::Vertex> danglingPath;
    std::vector<SeqKmerGraph::Vertex> referencePath;
    std::string danglingString;
    std::string referenceString;
    Cigar cigar;
};

class DanglingEndRecovery {
public:
    int maxMismatches = -1;  // -1: derived from the branch length
    KMerFactory* factory;
    SeqKmerGraph* graph;

    DanglingEndRecovery(KMerFactory* f, SeqKmerGraph* g, int maxMm = -1) : maxMismatches(maxMm), factory(f), graph(g) {}

    void recoverDanglingTails(int pruneFactor, int minDanglingBranchLength);
    void recoverDanglingHeads(int pruneFactor, int minDanglingBranchLength);
    // 1 when an edge was added, else 0.
    int recoverDanglingTail(SeqKmerGraph::Vertex v, int pruneFactor, int minDanglingBranchLength);
    int recoverDanglingHead(SeqKmerGraph::Vertex v, int pruneFactor, int minDanglingBranchLength);

    bool alignTail(SeqKmerGraph::Vertex v, int pruneFactor, int minDanglingBranchLength, DanglingCandidate& c);
    bool alignHead(SeqKmerGraph::Vertex v, int pruneFactor, int minDanglingBranchLength, DanglingCandidate& c);
    int mergeTail(DanglingCandidate& c);
    int mergeHead(DanglingCandidate& c);
    bool extendHeadPath(DanglingCandidate& c, int n);
    static bool cigarAcceptable(const Cigar& c, bool firstMustBeM, bool lastMustBeM);
    int lastMismatchInPrefix(const std::string& dangling, const std::string& reference, int length) const;

    bool isReferenceVertex(SeqKmerGraph::Vertex v) const;
    bool isReferenceSource(SeqKmerGraph::Vertex v) const;
    bool isReferenceSink(SeqKmerGraph::Vertex v) const;

private:
    bool findTailPath(SeqKmerGraph::Vertex v, int pruneFactor, std::vector<SeqKmerGraph::Vertex>& path);
    bool findHeadPath(SeqKmerGraph::Vertex v, int pruneFactor, std::vector<SeqKmerGraph::Vertex>& path);
    SeqKmerGraph::Vertex nextOnReference(SeqKmerGraph::Vertex v, bool allowNonReference,
                                         const std::vector<SeqKmerGraph::Edge>& blacklist);
    std::string lastBases(const std::vector<SeqKmerGraph::Vertex>& path) const;
    std::string lastBasesExpandingSources(const std::vector<SeqKmerGraph::Vertex>& path) const;
    void align(DanglingCandidate& c);
    SeqKmerGraph::Edge addEdgeIfAbsent(SeqKmerGraph::Vertex s, SeqKmerGraph::Vertex t, const MultiSampleEdge& e);
};

}  // namespace GRAPH
