// Dangling-end recovery of k-mer graphs.
#include "algo/assembler/dangling.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "algo/assembler/smithwaterman.h"

namespace GRAPH {

using korva::assembler::CigarOperator;

// Reconnects dead-end branches of the k-mer graph to the reference path. For each candidate a
// chain of vertices is followed to where it meets the rest of the graph, a matching reference path
// is collected from there, both are spelled as strings and aligned, and one edge is added where
// the alignment allows it. Tails are spelled downstream and heads upstream, so in both cases index
// 0 is the shared vertex and string positions can serve as path indexes. The work passes through a
// DanglingCandidate, filled by the align step and used by the merge step.
typedef SeqKmerGraph::Vertex KV;
typedef SeqKmerGraph::Edge KE;

// In a graph of one vertex no edge can mark the reference, so that vertex counts as reference, and
// likewise as source and sink below.
bool DanglingEndRecovery::isReferenceVertex(KV v) const {
    return graph->hasIncomingRef(v) || graph->hasOutgoingRef(v) || graph->vertexCount() == 1;
}
bool DanglingEndRecovery::isReferenceSource(KV v) const {
    // A cached vertex takes precedence over the edge test, so the cache has to be kept in step
    // with the graph.
    if (graph->referenceSourceCache) return v == graph->referenceSourceCache;
    return (!graph->hasIncomingRef(v) && graph->hasOutgoingRef(v)) || graph->vertexCount() == 1;
}
bool DanglingEndRecovery::isReferenceSink(KV v) const {
    if (graph->referenceSinkCache) return v == graph->referenceSinkCache;
    return (!graph->hasOutgoingRef(v) && graph->hasIncomingRef(v)) || graph->vertexCount() == 1;
}

void DanglingEndRecovery::recoverDanglingTails(int pruneFactor, int minLen) {
    // Tails only add edges, so the live vertex list can be walked.
    for (KV v : graph->vertexList())
        if (graph->outDegree(v) == 0 && !isReferenceSink(v)) recoverDanglingTail(v, pruneFactor, minLen);
}

void DanglingEndRecovery::recoverDanglingHeads(int pruneFactor, int minLen) {
    // Head recovery can add vertices: collect first.
    std::vector<KV> heads;
    for (KV v : graph->vertexList())
        if (graph->inDegree(v) == 0 && !isReferenceSource(v)) heads.push_back(v);
    for (KV v : heads) recoverDanglingHead(v, pruneFactor, minLen);
}

// Upstream from the tail end while the branch is a simple chain; a low-weight edge drops what was collected.
bool DanglingEndRecovery::findTailPath(KV v, int pruneFactor, std::vector<KV>& path) {
    path.clear();
    // Limits the walk to the number of vertices, so a cycle cannot keep it running forever.
    size_t guard = graph->vertexCount();
    while (graph->inDegree(v) == 1 && graph->outDegree(v) <= 1 && guard-- > 0) {
        KE e = *boost::in_edges(v, *graph).first;
        // Dropping v and all collected before it cuts the branch back to its well-supported part.
        // For R, a, b, c with a weak edge from b to c the path becomes R, a, b; if the edge from R
        // to a is weak, just R is left.
        if (graph->edata(e).pruningMultiplicity() < pruneFactor)
            path.clear();
        else
            path.push_back(v);
        v = graph->source(e);
    }
    path.push_back(v);
    std::reverse(path.begin(), path.end());
    // The front is where the walk stopped. It must have another way out, otherwise there is
    // nothing alongside the branch to align it with.
    if (graph->outDegree(path.front()) >= 2) return true;
    path.clear();
    return false;
}

// Mirror image of findTailPath: walks downstream until it meets a reference vertex. After the
// reversal the path starts with that vertex and runs upstream to the head, or to the last vertex
// before a weak edge.
bool DanglingEndRecovery::findHeadPath(KV v, int pruneFactor, std::vector<KV>& path) {
    path.clear();
    size_t guard = graph->vertexCount();
    while (!isReferenceVertex(v) && graph->outDegree(v) == 1 && guard-- > 0) {
        KE e = *boost::out_edges(v, *graph).first;
        if (graph->edata(e).pruningMultiplicity() < pruneFactor)
            path.clear();
        else
            path.push_back(v);
        v = graph->target(e);
    }
    path.push_back(v);
    std::reverse(path.begin(), path.end());
    return isReferenceVertex(v);
}

// A reference edge wins. Failing that, a single edge outside the blacklist is followed; with none
// or several the way on is unclear and the walk ends with null.
KV DanglingEndRecovery::nextOnReference(KV v, bool allowNonReference, const std::vector<KE>& blacklist) {
    if (!v) return nullptr;
    auto r = boost::out_edges(v, *graph);
    for (auto it = r.first; it != r.second; ++it)
        if (graph->edata(*it).isRef) return graph->target(*it);
    if (!allowNonReference) return nullptr;
    KV only = nullptr;
    int n = 0;
    for (auto it = r.first; it != r.second; ++it) {
        bool black = std::find(blacklist.begin(), blacklist.end(), *it) != blacklist.end();
        if (black) continue;
        ++n;
        only = graph->target(*it);
    }
    return n == 1 ? only : nullptr;
}

std::string DanglingEndRecovery::lastBases(const std::vector<KV>& path) const {
    std::string s;
    s.reserve(path.size());
    for (KV v : path) s += graph->vdata(v).lastBase();
    return s;
}

// For paths that run upstream, so the text comes out reversed. A vertex without incoming edges has
// no predecessors to spell its earlier bases and gives its whole k-mer backwards: CGT followed by
// the source ACG yields T, then GCA, which is ACGT reversed.
std::string DanglingEndRecovery::lastBasesExpandingSources(const std::vector<KV>& path) const {
    std::string s;
    for (KV v : path) {
        if (graph->inDegree(v) > 0) {
            s += graph->vdata(v).lastBase();
        } else {
            std::string k = graph->vdata(v).kmerText();
            s.append(k.rbegin(), k.rend());
        }
    }
    return s;
}

void DanglingEndRecovery::align(DanglingCandidate& c) {
    static const SMITHWATERMAN::SWParameters kParams = {25, -50, -110, -6};
    SMITHWATERMAN::SWPairwiseAlignment sw(SMITHWATERMAN::ANCHOR_START, false);
    c.cigar.clear();
    SMITHWATERMAN::SWResult r(&c.cigar);
    sw.align(r, c.referenceString.data(), static_cast<int>(c.referenceString.size()), c.danglingString.data(),
             static_cast<int>(c.danglingString.size()), &kParams, nullptr, 0);
    // A closing deletion just says that the reference path goes on after the branch has ended.
    // Without it a tail's CIGAR can end in M, as mergeTail requires.
    if (!c.cigar.empty() && c.cigar.back().op == CigarOperator::D) {
        Cigar trimmed;
        for (size_t i = 0; i + 1 < c.cigar.size(); ++i) trimmed.add(c.cigar[i].length, c.cigar[i].op);
        c.cigar = std::move(trimmed);
    }
}

// Fills c with both paths, their strings and the CIGAR. A false return can leave c partly filled.
bool DanglingEndRecovery::alignTail(KV v, int pruneFactor, int minLen, DanglingCandidate& c) {
    if (!findTailPath(v, pruneFactor, c.danglingPath) || c.danglingPath.empty()) return false;
    if (isReferenceSource(c.danglingPath.front())) return false;
    // The size includes the shared vertex, so minLen = 4 asks for at least 4 vertices on the
    // branch itself. The lower bound of 1 guarantees that danglingPath[1] exists below.
    if (static_cast<int64_t>(c.danglingPath.size()) <= std::max(1, minLen)) return false;
    // The edge from the shared vertex into the branch is barred, so the walk cannot follow the
    // branch itself and align it with its own copy.
    std::vector<KE> blacklist = graph->inEdges(c.danglingPath[1]);
    c.referencePath.clear();
    std::unordered_set<KV> seen;
    // The insertion into seen fails on a repeated vertex, which ends the walk on a cycle.
    for (KV cur = c.danglingPath.front(); cur && seen.insert(cur).second; cur = nextOnReference(cur, true, blacklist))
        c.referencePath.push_back(cur);
    c.referenceString = lastBases(c.referencePath);
    c.danglingString = lastBases(c.danglingPath);
    align(c);
    return true;
}

// Builds the reference path upstream from the joined vertex. Unlike in alignTail just reference
// edges are followed, and the path ends where there is none.
bool DanglingEndRecovery::alignHead(KV v, int pruneFactor, int minLen, DanglingCandidate& c) {
    if (!findHeadPath(v, pruneFactor, c.danglingPath)) return false;
    if (isReferenceSink(c.danglingPath.front())) return false;
    if (static_cast<int64_t>(c.danglingPath.size()) <= minLen) return false;
    c.referencePath.clear();
    std::unordered_set<KV> seen;
    KV cur = c.danglingPath.front();
    while (cur && seen.insert(cur).second) {
        c.referencePath.push_back(cur);
        KV next = nullptr;
        auto r = boost::in_edges(cur, *graph);
        for (auto it = r.first; it != r.second; ++it)
            if (graph->edata(*it).isRef) {
                next = graph->source(*it);
                break;
            }
        cur = next;
    }
    c.referenceString = lastBasesExpandingSources(c.referencePath);
    c.danglingString = lastBasesExpandingSources(c.danglingPath);
    align(c);
    return true;
}

// One to three elements leave room for a simple indel between matches, such as 5M2D4M, while
// longer CIGARs are refused as too uncertain to join on.
bool DanglingEndRecovery::cigarAcceptable(const Cigar& c, bool firstMustBeM, bool lastMustBeM) {
    if (c.size() < 1 || c.size() > 3) return false;
    if (firstMustBeM && c[0].op != CigarOperator::M) return false;
    if (lastMustBeM && c.back().op != CigarOperator::M) return false;
    return true;
}

// Returns the index of the last difference, or -1 both when there is none and when there are too
// many; the caller treats the two alike.
int DanglingEndRecovery::lastMismatchInPrefix(const std::string& d, const std::string& r, int length) const {
    const int k = graph->kmerSize > 0 ? graph->kmerSize : 1;
    // Without a positive limit, one mismatch is allowed per k bases, and at least one: length 25
    // with k = 10 allows 2.
    const int maxMm = maxMismatches > 0 ? maxMismatches : std::max(1, length / k);
    int mismatches = 0, last = -1;
    for (int i = 0; i < length && i < static_cast<int>(d.size()) && i < static_cast<int>(r.size()); ++i) {
        if (d[i] != r[i]) {
            if (++mismatches > maxMm) return -1;
            last = i;
        }
    }
    return last;
}

KE DanglingEndRecovery::addEdgeIfAbsent(KV s, KV t, const MultiSampleEdge& e) {
    KE found;
    // An existing edge is returned unchanged, so joining the same two vertices twice neither
    // doubles the edge nor raises its weight.
    if (graph->findEdge(s, t, found)) return found;
    return graph->addRawEdge(s, t, MultiSampleEdge(e.isRef, e.multiplicity, static_cast<int64_t>(e.singleSampleCapacity)));
}

int DanglingEndRecovery::recoverDanglingTail(KV v, int pruneFactor, int minLen) {
    if (graph->outDegree(v) > 0) throw std::runtime_error("recover dangling tail for vertex out-degree > 0");
    DanglingCandidate c;
    // A tail is joined at its far end, so its last element must be M; a head is joined within its
    // first element, so there the first must be.
    if (alignTail(v, pruneFactor, minLen, c) && cigarAcceptable(c.cigar, false, true)) return mergeTail(c);
    return 0;
}

int DanglingEndRecovery::recoverDanglingHead(KV v, int pruneFactor, int minLen) {
    DanglingCandidate c;
    if (alignHead(v, pruneFactor, minLen, c) && cigarAcceptable(c.cigar, true, false)) return mergeHead(c);
    return 0;
}

// Finds the matching suffix and links the branch vertex before it to the reference vertex where it
// begins. For reference ACGTTG and branch ACTTTG with 6M the suffix is TTG, so refIndex = 3,
// altIndex = 2, and the edge runs from branch vertex 2 to reference vertex 3.
int DanglingEndRecovery::mergeTail(DanglingCandidate& c) {
    if (c.cigar.empty() || c.cigar.back().op != CigarOperator::M) throw std::runtime_error("The last cigar is not M");
    const int lastRefIndex = c.cigar.getRefLength() - 1;
    const int readLength = c.cigar.getReadLength();
    const std::string& d = c.danglingString;
    const std::string& r = c.referenceString;
    const int len = static_cast<int>(d.size());
    int count = 0;
    for (int n = 1; n <= len; ++n) {
        int ri = lastRefIndex - n + 1;
        if (ri < 0 || ri >= static_cast<int>(r.size()) || d[len - n] != r[ri]) break;
        count = n;
    }
    // Before the last M an indel shifts the two strings against each other, so matches counted
    // beyond that element do not belong to the alignment.
    const int matchingSuffix = std::min(count, c.cigar.back().length);
    if (matchingSuffix == 0) return 0;
    int refIndex = lastRefIndex - matchingSuffix + 1;
    // After a leading deletion a full match reaches back to the shared vertex, which stands for
    // the first matched base, so the edge must lead to the base after it. With 2D4M refIndex goes
    // from 2 to 3 and altIndex is held at 0.
    if (c.cigar[0].op == CigarOperator::D && c.cigar[0].length + matchingSuffix == lastRefIndex + 1) ++refIndex;
    // An index at or past the reference path's end has no vertex to join.
    if (refIndex <= 0 || refIndex >= static_cast<int>(c.referencePath.size())) return 0;
    const int altIndex = std::max(readLength - matchingSuffix - 1, 0);
    if (altIndex >= static_cast<int>(c.danglingPath.size())) return 0;
    addEdgeIfAbsent(c.danglingPath[altIndex], c.referencePath[refIndex], graph->createEdge(false, 1));
    return 1;
}

// Keeps the branch up to its last mismatch i and takes everything further upstream from the
// reference. As the paths run upstream, the edge goes from reference vertex i + 1 down to branch
// vertex i.
int DanglingEndRecovery::mergeHead(DanglingCandidate& c) {
    if (c.cigar.empty() || c.cigar[0].op != CigarOperator::M)
        throw std::runtime_error("The first Cigar element is not M");
    const int len = c.cigar[0].length;
    if (len < 1) return 0;
    const int i = lastMismatchInPrefix(c.danglingString, c.referenceString, len);
    // This covers no mismatch, too many, and one at the shared vertex; the upper bound keeps i + 1
    // inside the reference path.
    if (i <= 0 || i >= static_cast<int>(c.referencePath.size()) - 1) return 0;
    // The string can be longer than the path because a source contributes its whole k-mer. With 4
    // path vertices and i = 5, n = 3 is requested and the path grows to 4 - 1 + 3 = 6, so index 5
    // exists.
    if (i >= static_cast<int>(c.danglingPath.size()) &&
        !extendHeadPath(c, i - static_cast<int>(c.danglingPath.size()) + 2))
        return 0;
    if (i >= static_cast<int>(c.danglingPath.size())) return 0;
    addEdgeIfAbsent(c.referencePath[i + 1], c.danglingPath[i], graph->createEdge(false, 1));
    return 1;
}

// The head's k-mer is extended upstream by n reference bases: n new vertices, each one base further back, replace
// the head's edge; the head itself stays without edges.
bool DanglingEndRecovery::extendHeadPath(DanglingCandidate& c, int n) {
    const int m = static_cast<int>(c.danglingPath.size());
    // The reference vertex n steps upstream of the head's place, whose k-mer begins with the n
    // bases to put in front.
    const int r = m - 1 + n;
    if (n < 1 || r >= static_cast<int>(c.referencePath.size())) return false;
    KV h = c.danglingPath.back();
    const MultiSampleKmerVertex& hd = graph->vdata(h);
    const MultiSampleKmerVertex& rd = graph->vdata(c.referencePath[r]);
    const int k = graph->kmerSize;
    // Checked before anything is changed: a shorter k-mer would be read past its end, and a head
    // without outgoing edges has no edge to replace.
    if (!hd.kmer || !rd.kmer || static_cast<int>(rd.kmer->length) < n || graph->outDegree(h) == 0) return false;
    c.danglingPath.pop_back();
    std::string text = std::string(rd.kmer->bases, n) + hd.kmerText();
    // text is local, while the k-mers of the new vertices need bases that outlast this call, so
    // the factory's copy is used from here on.
    const char* owned = factory->own(text.data(), text.size());
    KE first = *boost::out_edges(h, *graph).first;
    // Weight and target are read before the edge is removed, since its descriptor is invalid
    // afterwards.
    const int multiplicity = graph->edata(first).multiplicity;
    KV t = graph->target(first);
    graph->removeEdge(first);
    for (int j = n; j >= 1; --j) {
        // At j = n this is the head's own k-mer, so the first new vertex takes the head's place in
        // the path; each later one starts one base earlier, down to offset 1.
        const char* b = owned + j;
        int32_t id = static_cast<int32_t>(factory->idOf(b, k, kmerHash(b, k)));
        MultiSampleKmerVertex nv;
        nv.id = graph->vertexIdCounter ? (*graph->vertexIdCounter)++ : -1;
        nv.kmer = factory->entries[id].kmer;
        nv.kmerId = id;
        KV v = graph->addRawVertex(std::move(nv));
        KE e = addEdgeIfAbsent(v, t, graph->createEdge(false, 1));
        // The new chain carries the weight of the edge it replaces, not the 1 it was created with.
        graph->edata(e).multiplicity = multiplicity;
        c.danglingPath.push_back(v);
        t = v;
    }
    return true;
}

}  // namespace GRAPH
