// Template operations of the assembly graphs (included by graph.h).
#pragma once

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

namespace GRAPH {

template <class V, class E>
bool SeqBaseGraph<V, E>::hasIncomingRef(Vertex v) const {
    auto r = boost::in_edges(v, *this);
    for (auto it = r.first; it != r.second; ++it)
        if (this->edata(*it).isRef) return true;
    return false;
}

template <class V, class E>
bool SeqBaseGraph<V, E>::hasOutgoingRef(Vertex v) const {
    auto r = boost::out_edges(v, *this);
    for (auto it = r.first; it != r.second; ++it)
        if (this->edata(*it).isRef) return true;
    return false;
}

// With a cached source the answer is that vertex, or null once it has left the graph; there is no
// fallback to the scan. Without a cache, the first vertex with a reference out-edge and no
// reference in-edge wins. A lone vertex has no neighbour to show this, so it qualifies without an
// out-edge.
template <class V, class E>
typename SeqBaseGraph<V, E>::Vertex SeqBaseGraph<V, E>::referenceSource() const {
    if (referenceSourceCache) return this->hasVertex(referenceSourceCache) ? referenceSourceCache : nullptr;
    const bool single = this->vertexCount() == 1;
    auto r = boost::vertices(*this);
    for (auto it = r.first; it != r.second; ++it)
        if (!hasIncomingRef(*it) && (hasOutgoingRef(*it) || single)) return *it;
    return nullptr;
}

// Mirror of referenceSource(), with its own cache and the edge directions swapped. In a graph of
// one vertex and no edges, with neither cache set, both return that same vertex.
template <class V, class E>
typename SeqBaseGraph<V, E>::Vertex SeqBaseGraph<V, E>::referenceSink() const {
    if (referenceSinkCache) return this->hasVertex(referenceSinkCache) ? referenceSinkCache : nullptr;
    const bool single = this->vertexCount() == 1;
    auto r = boost::vertices(*this);
    for (auto it = r.first; it != r.second; ++it)
        if (!hasOutgoingRef(*it) && (hasIncomingRef(*it) || single)) return *it;
    return nullptr;
}

template <class V, class E>
typename SeqBaseGraph<V, E>::Vertex SeqBaseGraph<V, E>::addVertex() {
    return this->addRawVertex(V());
}

// Joins parallel edges instead of adding a second one: multiplicities add up, so 2 followed by 3
// gives 5, and a reference flag once set stays set. The returned edge may therefore carry more
// than e.
template <class V, class E>
typename SeqBaseGraph<V, E>::Edge SeqBaseGraph<V, E>::addEdge(Vertex source, Vertex target, const SimpleEdge& e) {
    Edge found;
    if (this->findEdge(source, target, found)) {
        E& d = this->edata(found);
        d.multiplicity += e.multiplicity;
        d.isRef = d.isRef || e.isRef;
        return found;
    }
    E payload;
    payload.multiplicity = e.multiplicity;
    payload.isRef = e.isRef;
    return this->addRawEdge(source, target, std::move(payload));
}

// Depth-first colouring: gray while a vertex's out-edges are being walked, black when done; an edge into a gray
// vertex closes a cycle. Iterative, so long chains do not deepen the stack.
template <class V, class E>
bool SeqBaseGraph<V, E>::hasCycles() {
    auto vs = this->vertexList();
    // The colours live on the graph and are shared by its walks, so whatever an earlier walk left
    // must be wiped first.
    for (Vertex v : vs) this->color(v) = boost::white_color;
    bool cycle = false;
    // next is the out-edge to try when this frame is on top again, the place a recursive version
    // would keep in its loop variable.
    struct Frame {
        Vertex v;
        size_t next;
    };
    std::vector<Frame> stack;
    for (Vertex root : vs) {
        if (this->color(root) != boost::white_color) continue;
        this->color(root) = boost::gray_color;
        stack.push_back({root, 0});
        while (!stack.empty()) {
            Frame& f = stack.back();
            auto r = boost::out_edges(f.v, *this);
            size_t deg = r.second - r.first;
            if (f.next >= deg) {
                this->color(f.v) = boost::black_color;
                stack.pop_back();
                continue;
            }
            Vertex t = boost::target(*(r.first + f.next), *this);
            // Advance before the push below, since push_back may move the stack's storage and
            // leave f dangling.
            ++f.next;
            if (this->color(t) == boost::gray_color) {
                cycle = true;
            } else if (this->color(t) == boost::white_color) {
                this->color(t) = boost::gray_color;
                stack.push_back({t, 0});
            }
        }
    }
    return cycle;
}

// Splits the graph into chains and judges each as a whole: one reference edge, or one edge whose
// pruningMultiplicity() reaches pruneFactor, saves all its edges. With pruneFactor 2, a chain
// weighing 1, 1, 3 stays and one weighing 1, 1, 1 goes. Black marks the edges to keep. Removal
// waits until all chains are judged, because tracing relies on vertex degrees that must not change
// meanwhile.
template <class V, class E>
void SeqBaseGraph<V, E>::pruneLowWeightChains(int pruneFactor) {
    for (const Edge& e : this->edgeList()) this->color(e) = boost::white_color;
    for (Vertex v : this->vertexList()) {
        size_t out = this->outDegree(v), in = this->inDegree(v);
        // A chain starts where paths fork, join or have no way in. A vertex with one in-edge and
        // one out-edge lies inside a chain and is reached from that chain's start.
        if (!(out > 1 || in > 1 || (out > 0 && in == 0))) continue;
        for (const Edge& first : this->outEdges(v)) {
            std::vector<Edge> chain{first};
            bool keep = false;
            for (;;) {
                const E& d = this->edata(chain.back());
                if (d.isRef || d.pruningMultiplicity() >= pruneFactor) keep = true;
                Vertex last = this->target(chain.back());
                // Stop where paths join, fork or end. This also ends a chain that loops back to v,
                // since v passed the test above.
                if (this->inDegree(last) > 1 || this->outDegree(last) != 1) break;
                chain.push_back(*boost::out_edges(last, *this).first);
            }
            if (keep)
                for (const Edge& e : chain) this->color(e) = boost::black_color;
        }
    }
    for (const Edge& e : this->edgeList())
        if (this->color(e) != boost::black_color) this->removeEdge(e);
    removeSingletonOrphanVertices();
}

// Drops vertices without edges but spares the cached reference source or, with no cache, the only
// vertex of a one-vertex graph. single is fixed before the loop, so removals made here do not
// change who is spared.
template <class V, class E>
void SeqBaseGraph<V, E>::removeSingletonOrphanVertices() {
    const bool single = this->vertexCount() == 1;
    for (Vertex v : this->vertexList()) {
        if (this->inDegree(v) != 0 || this->outDegree(v) != 0) continue;
        bool isSource = referenceSourceCache ? v == referenceSourceCache : single;
        if (!isSource) this->removeVertex(v);
    }
}

// Appends start and everything reachable from it, along out-edges or, when forward is false,
// in-edges. A vertex turns gray when pushed, not when popped, so one with several paths to it
// enters the stack and seen only once. All vertex colours are overwritten.
template <class V, class E>
void SeqBaseGraph<V, E>::reach(Vertex start, bool forward, std::vector<Vertex>& seen) {
    for (Vertex v : this->vertexList()) this->color(v) = boost::white_color;
    std::vector<Vertex> stack{start};
    this->color(start) = boost::gray_color;
    while (!stack.empty()) {
        Vertex v = stack.back();
        stack.pop_back();
        seen.push_back(v);
        if (forward) {
            auto r = boost::out_edges(v, *this);
            for (auto it = r.first; it != r.second; ++it) {
                Vertex t = boost::target(*it, *this);
                if (this->color(t) == boost::white_color) {
                    this->color(t) = boost::gray_color;
                    stack.push_back(t);
                }
            }
        } else {
            auto r = boost::in_edges(v, *this);
            for (auto it = r.first; it != r.second; ++it) {
                Vertex s = boost::source(*it, *this);
                if (this->color(s) == boost::white_color) {
                    this->color(s) = boost::gray_color;
                    stack.push_back(s);
                }
            }
        }
    }
}

// Keeps the vertices that lie both downstream of the reference source and upstream of the sink. A
// dead-end branch off the source is in fromSource but not in toSink, so it goes. Both sets are
// complete before the first removal, which would otherwise cut paths still to be walked.
template <class V, class E>
void SeqBaseGraph<V, E>::keepReferenceConnectedPaths() {
    Vertex src = referenceSource(), sink = referenceSink();
    if (!src || !sink) throw std::runtime_error("must have ref source and sink");
    std::vector<Vertex> fromSource, toSink;
    reach(src, true, fromSource);
    reach(sink, false, toSink);
    // Sorted lists answer membership without a hash node per vertex.
    std::sort(fromSource.begin(), fromSource.end());
    std::sort(toSink.begin(), toSink.end());
    for (Vertex v : this->vertexList())
        if (!std::binary_search(fromSource.begin(), fromSource.end(), v) ||
            !std::binary_search(toSink.begin(), toSink.end(), v))
            this->removeVertex(v);
}

// Peels off what hangs before the reference source and after the sink; if either is absent the
// graph stays as it is. For X -> Y -> src with no reference edges, both edges are removed, and X
// and Y, now without edges, fall to the orphan sweep at the end.
template <class V, class E>
void SeqBaseGraph<V, E>::trimNonReferenceEnds() {
    Vertex src = referenceSource(), sink = referenceSink();
    if (!src || !sink) return;
    // Edges are known by their payload's address, which stays put until the edge is removed.
    std::unordered_set<const void*> removed;
    auto walk = [&](Vertex start, bool backwards) {
        std::vector<Edge> work = backwards ? this->inEdges(start) : this->outEdges(start);
        for (size_t k = 0; k < work.size(); ++k) {
            Edge e = work[k];
            // An edge can be queued more than once when several paths lead to it. This test must
            // come before edata(e), because a removed edge has no payload left to read.
            if (removed.count(e.get_property())) continue;
            if (this->edata(e).isRef) continue;
            Vertex next = backwards ? this->source(e) : this->target(e);
            std::vector<Edge> more = backwards ? this->inEdges(next) : this->outEdges(next);
            work.insert(work.end(), more.begin(), more.end());
            removed.insert(e.get_property());
            this->removeEdge(e);
        }
    };
    walk(src, true);
    walk(sink, false);
    removeSingletonOrphanVertices();
}

// A k-mer vertex with in-edges shows only its last base, as the path leading to it spells the
// rest; one without shows the whole k-mer. ACG -> CGT is thus labelled ACG and T.
template <class V, class E>
std::string SeqBaseGraph<V, E>::label(Vertex v) const {
    const V& d = this->vdata(v);
    if constexpr (std::is_same_v<V, SeqStringVertex>) {
        return d.sequence + d.info;
    } else {
        std::string s = this->inDegree(v) > 0 ? std::string(1, d.lastBase()) : d.kmerText();
        return s + d.info;
    }
}

// Without writeHeader both the opening line and the closing brace are left out, so a caller can
// place several graphs inside one digraph.
template <class V, class E>
void SeqBaseGraph<V, E>::printGraph(std::ostream& out, int pruneFactor, bool writeHeader) const {
    if (writeHeader) out << "digraph assemblyGraphs {\n";
    auto er = boost::edges(*this);
    for (auto it = er.first; it != er.second; ++it) {
        const E& d = this->edata(*it);
        std::string s = this->vdata(this->source(*it)).name(), t = this->vdata(this->target(*it)).name();
        // Dotted grey covers multiplicities from 1 to pruneFactor inclusive; 0 is drawn plain.
        const char* style = d.multiplicity >= 1 && d.multiplicity <= pruneFactor ? "style=dotted,color=grey," : "";
        out << '\t' << s << " -> " << t << " [" << style << "label=\"" << d.toString() << "\"];\n";
        if (d.isRef) out << '\t' << s << " -> " << t << " [color=red];\n";
    }
    auto vr = boost::vertices(*this);
    for (auto it = vr.first; it != vr.second; ++it)
        out << '\t' << this->vdata(*it).name() << " [label=\"" << label(*it) << "\",shape=box]\n";
    if (writeHeader) out << "}\n";
}

}  // namespace GRAPH
