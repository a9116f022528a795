// Assembly graphs on boost::adjacency_list: the k-mer graph and the sequence graph, their payloads, cleaning
// operations, conversion, dot text and the best reference source-to-sink paths.
#pragma once

#include <boost/graph/adjacency_list.hpp>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace GRAPH {

// Property tags of the vertex and edge payloads.
enum vertex_data_t { vertex_data };
enum edge_data_t { edge_data };

}  // namespace GRAPH

namespace boost {
template <>
struct property_kind<GRAPH::vertex_data_t> {
    typedef vertex_property_tag type;
};
template <>
struct property_kind<GRAPH::edge_data_t> {
    typedef edge_property_tag type;
};
}  // namespace boost

namespace GRAPH {

struct Kmer;

class SimpleEdge {
public:
    int multiplicity = 0;  // sequences (weighted by their counts) that use the edge
    bool isRef = false;

    SimpleEdge() = default;
    SimpleEdge(bool ref, int mult) : multiplicity(mult), isRef(ref) {}
    virtual ~SimpleEdge() = default;
    virtual std::string toString() const;  // the multiplicity
    int pruningMultiplicity() const { return multiplicity; }
};

// An edge of the k-mer graph with per-sample multiplicities: a min-heap of at most singleSampleCapacity counts.
class MultiSampleEdge : public SimpleEdge {
public:
    int64_t currentMultiplicity = 0;
    uint64_t singleSampleCapacity = 1;
    std::vector<uint64_t> sampleMultiplicities;  // min-heap

    MultiSampleEdge() = default;
    MultiSampleEdge(bool ref, int mult, int64_t capacity) { reset(ref, mult, capacity); }
    // A copy keeps isRef, multiplicity and capacity; its heap holds just the multiplicity.
    MultiSampleEdge(const MultiSampleEdge& o);
    MultiSampleEdge& operator=(const MultiSampleEdge& o);
    MultiSampleEdge(MultiSampleEdge&&) = default;
    MultiSampleEdge& operator=(MultiSampleEdge&&) = default;

    // Throws std::runtime_error "singleSampleCapacity <= 0" for a capacity below 1.
    void reset(bool ref, int mult, int64_t capacity);
    // Pushes the current sample's count; keeps the singleSampleCapacity largest counts.
    void flushSample();
    // The smallest kept count, read as a signed 32-bit value.
    int pruningMultiplicity() const;
    std::string toString() const override;  // "multiplicity/pruning multiplicity"
};

struct SeqStringVertex {
    std::string info;
    std::string sequence;
    int id = -1;
    std::string name() const;  // "SV_%d_%s"
};

struct MultiSampleKmerVertex {
    std::string info;
    const Kmer* kmer = nullptr;
    int id = -1;
    std::vector<int64_t> extra;  // left empty by the builder
    int kmerId = -1;
    std::string name() const;  // "MV_", id, "_" and the k-mer
    std::string kmerText() const;
    char lastBase() const;
};

template <class V, class E>
using AdjacencyList = boost::adjacency_list<
    boost::vecS, boost::listS, boost::bidirectionalS,
    boost::property<boost::vertex_color_t, boost::default_color_type,
                    boost::property<boost::vertex_index_t, unsigned long, boost::property<vertex_data_t, V>>>,
    boost::property<boost::edge_color_t, boost::default_color_type, boost::property<edge_data_t, E>>,
    boost::no_property, boost::listS>;

template <class V, class E>
class DirectedGraph : public AdjacencyList<V, E> {
public:
    typedef AdjacencyList<V, E> Base;
    typedef typename boost::graph_traits<Base>::vertex_descriptor Vertex;
    typedef typename boost::graph_traits<Base>::edge_descriptor Edge;

    DirectedGraph() = default;
    DirectedGraph(const DirectedGraph&) = delete;
    DirectedGraph& operator=(const DirectedGraph&) = delete;
    virtual ~DirectedGraph() = default;

    // Removes the vertex with all its edges; false for a null vertex.
    virtual bool removeVertex(Vertex v) {
        if (!v) return false;
        boost::clear_vertex(v, *this);
        boost::remove_vertex(v, *this);
        return true;
    }

    V& vdata(Vertex v) { return boost::get(vertex_data, static_cast<Base&>(*this))[v]; }
    const V& vdata(Vertex v) const { return boost::get(vertex_data, static_cast<const Base&>(*this))[v]; }
    E& edata(const Edge& e) { return boost::get(edge_data, static_cast<Base&>(*this))[e]; }
    const E& edata(const Edge& e) const { return boost::get(edge_data, static_cast<const Base&>(*this))[e]; }
    boost::default_color_type& color(Vertex v) { return boost::get(boost::vertex_color, static_cast<Base&>(*this))[v]; }
    boost::default_color_type& color(const Edge& e) {
        return boost::get(boost::edge_color, static_cast<Base&>(*this))[e];
    }

    Vertex source(const Edge& e) const { return boost::source(e, *this); }
    Vertex target(const Edge& e) const { return boost::target(e, *this); }
    size_t outDegree(Vertex v) const { return boost::out_degree(v, *this); }
    size_t inDegree(Vertex v) const { return boost::in_degree(v, *this); }
    size_t vertexCount() const { return boost::num_vertices(*this); }
    size_t edgeCount() const { return boost::num_edges(*this); }
    std::vector<Vertex> vertexList() const {
        std::vector<Vertex> out;
        auto r = boost::vertices(*this);
        for (auto it = r.first; it != r.second; ++it) out.push_back(*it);
        return out;
    }
    std::vector<Edge> edgeList() const {
        std::vector<Edge> out;
        auto r = boost::edges(*this);
        for (auto it = r.first; it != r.second; ++it) out.push_back(*it);
        return out;
    }
    std::vector<Edge> outEdges(Vertex v) const {
        std::vector<Edge> out;
        auto r = boost::out_edges(v, *this);
        for (auto it = r.first; it != r.second; ++it) out.push_back(*it);
        return out;
    }
    std::vector<Edge> inEdges(Vertex v) const {
        std::vector<Edge> out;
        auto r = boost::in_edges(v, *this);
        for (auto it = r.first; it != r.second; ++it) out.push_back(*it);
        return out;
    }
    // The first edge from u to v in u's out-edge order.
    bool findEdge(Vertex u, Vertex v, Edge& found) const {
        auto r = boost::out_edges(u, *this);
        for (auto it = r.first; it != r.second; ++it)
            if (boost::target(*it, *this) == v) {
                found = *it;
                return true;
            }
        return false;
    }
    Vertex addRawVertex(V payload) {
        return boost::add_vertex(
            typename Base::vertex_property_type(boost::white_color,
                                                boost::property<boost::vertex_index_t, unsigned long,
                                                                boost::property<vertex_data_t, V>>(0, std::move(payload))),
            *this);
    }
    Edge addRawEdge(Vertex u, Vertex v, E payload) {
        return boost::add_edge(u, v,
                               typename Base::edge_property_type(boost::white_color,
                                                                 boost::property<edge_data_t, E>(std::move(payload))),
                               *this)
            .first;
    }
    void removeEdge(const Edge& e) { boost::remove_edge(e, *this); }
    bool hasVertex(Vertex v) const {
        auto r = boost::vertices(*this);
        for (auto it = r.first; it != r.second; ++it)
            if (*it == v) return true;
        return false;
    }
};

// One path of a sequence graph: log10 score, the bases of its vertices, and whether all its edges are reference.
struct GraphPath {
    double score = 0;
    std::string bases;
    bool isRef = false;
};

template <class V, class E>
class SeqBaseGraph : public DirectedGraph<V, E> {
public:
    typedef DirectedGraph<V, E> Directed;
    typedef typename Directed::Vertex Vertex;
    typedef typename Directed::Edge Edge;

    int kmerSize = 0;
    Vertex referenceSourceCache = nullptr;
    Vertex referenceSinkCache = nullptr;
    int* vertexIdCounter = nullptr;

    SeqBaseGraph(int k = 0, int* counter = nullptr) : kmerSize(k), vertexIdCounter(counter) {}

    Vertex referenceSource() const;
    Vertex referenceSink() const;
    // A new vertex with empty info and sequence and id -1 (sequence graphs).
    Vertex addVertex();
    // The edge from source to target: an existing one gains e's multiplicity (and reference flag), else e is added.
    Edge addEdge(Vertex source, Vertex target, const SimpleEdge& e);
    bool hasCycles();
    void pruneLowWeightChains(int pruneFactor);
    void removeSingletonOrphanVertices();
    // Throws std::runtime_error "must have ref source and sink".
    void keepReferenceConnectedPaths();
    void trimNonReferenceEnds();
    void printGraph(std::ostream& out, int pruneFactor, bool writeHeader) const;
    // Label of a vertex in dot text.
    std::string label(Vertex v) const;

    bool hasIncomingRef(Vertex v) const;
    bool hasOutgoingRef(Vertex v) const;

private:
    // Marks every vertex reachable from start along out-edges (forward) or in-edges into seen.
    void reach(Vertex start, bool forward, std::vector<Vertex>& seen);
};

class SeqKmerGraph : public SeqBaseGraph<MultiSampleKmerVertex, MultiSampleEdge> {
public:
    int sampleCapacity = 1;
    SeqKmerGraph(int k, int* counter, int capacity)
        : SeqBaseGraph<MultiSampleKmerVertex, MultiSampleEdge>(k, counter), sampleCapacity(capacity) {}
    virtual MultiSampleEdge createEdge(bool isRef, int multiplicity) const {
        return MultiSampleEdge(isRef, multiplicity, sampleCapacity);
    }
};

class SeqGraph : public SeqBaseGraph<SeqStringVertex, SimpleEdge> {
public:
    using SeqBaseGraph<SeqStringVertex, SimpleEdge>::SeqBaseGraph;
    // The sequence graph of a k-mer graph: the first vertex of a path carries its whole k-mer, later ones one base.
    // Throws std::runtime_error "kmerSize must >= 1".
    static SeqGraph* fromKmerGraph(SeqKmerGraph& kmerGraph, int* vertexIdCounter);
    // The best paths from the reference source to the reference sink, best first, at most maxPaths. Sets every
    // vertex's id to its position in the vertex list.
    void findBestPaths(int maxPaths, std::vector<GraphPath>* out, bool debug);
};

// The check run after a debug graph file is written: off in every run, so it returns true at once. When on, the
// file is compared with the stored copy of the same name under graphCheckDirectory; a difference throws
// std::runtime_error naming the files (the run ends with status 255), a file that cannot be opened InputError.
bool checkGraphFile(const std::string& path);
// 0 the first cannot be opened, 1 the second cannot be opened, 2 they differ, 3 no difference.
int compareFiles(const std::string& first, const std::string& second);
extern bool graphCheckEnabled;
extern std::string graphCheckDirectory;

}  // namespace GRAPH

#include "algo/assembler/graph_impl.h"
