// Non-template parts of the assembly graphs: payload texts, the k-mer to sequence graph conversion, best paths and
// the graph-file check.
#include "algo/assembler/graph.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <unordered_map>

#include "algo/assembler/kmer.h"
#include "base/runstatus.h"

namespace GRAPH {

// Turns a k-mer graph into a sequence graph, ranks the paths through a sequence graph and compares
// written graph files with stored ones. An edge's per-sample counts live in a bounded min-heap;
// the conversion carries over just the total multiplicity and the reference flag. The path search
// numbers vertices by list position, fills a memo record for each vertex reachable from the
// reference source, successors first, then spells the source's paths by following the links
// between records. The file check uses no graph state, just these two globals.
bool graphCheckEnabled = false;
std::string graphCheckDirectory;

std::string SimpleEdge::toString() const { return std::to_string(multiplicity); }

// The total goes through int64_t so that a negative one is sign-extended and pruningMultiplicity()
// reads it back unchanged. A move, unlike this copy, keeps the per-sample counts.
MultiSampleEdge::MultiSampleEdge(const MultiSampleEdge& o) : SimpleEdge(o.isRef, o.multiplicity) {
    singleSampleCapacity = o.singleSampleCapacity;
    sampleMultiplicities.assign(1, static_cast<uint64_t>(static_cast<int64_t>(o.multiplicity)));
    currentMultiplicity = o.multiplicity;
}

MultiSampleEdge& MultiSampleEdge::operator=(const MultiSampleEdge& o) {
    // Without this guard a self-assignment would collapse the edge's own heap to the single total.
    if (this != &o) {
        isRef = o.isRef;
        multiplicity = o.multiplicity;
        singleSampleCapacity = o.singleSampleCapacity;
        sampleMultiplicities.assign(1, static_cast<uint64_t>(static_cast<int64_t>(o.multiplicity)));
        currentMultiplicity = o.multiplicity;
    }
    return *this;
}

void MultiSampleEdge::reset(bool ref, int mult, int64_t capacity) {
    // Checked before any field is written, so a throwing reset leaves the edge as it was.
    if (capacity <= 0) throw std::runtime_error("singleSampleCapacity <= 0");
    isRef = ref;
    multiplicity = mult;
    singleSampleCapacity = static_cast<uint64_t>(capacity);
    sampleMultiplicities.clear();
    sampleMultiplicities.push_back(static_cast<uint64_t>(static_cast<int64_t>(mult)));
    // The count is both the first heap entry and the running count: with capacity 2 and mult 1, a
    // flush straight after the reset makes the heap {1, 1}.
    currentMultiplicity = mult;
}

void MultiSampleEdge::flushSample() {
    sampleMultiplicities.push_back(static_cast<uint64_t>(currentMultiplicity));
    std::push_heap(sampleMultiplicities.begin(), sampleMultiplicities.end(), std::greater<uint64_t>());
    currentMultiplicity = 0;
    // One count is added per flush, so testing for exactly one too many is enough. With capacity
    // 2, heap {3, 5} and a current count of 4, the 3 is moved to the back and dropped, leaving {4,
    // 5} and a pruning multiplicity of 4.
    if (sampleMultiplicities.size() == singleSampleCapacity + 1) {
        std::pop_heap(sampleMultiplicities.begin(), sampleMultiplicities.end(), std::greater<uint64_t>());
        sampleMultiplicities.pop_back();
    }
}

int MultiSampleEdge::pruningMultiplicity() const {
    return sampleMultiplicities.empty() ? 0 : static_cast<int>(sampleMultiplicities.front());
}

std::string MultiSampleEdge::toString() const {
    return std::to_string(multiplicity) + "/" + std::to_string(pruningMultiplicity());
}

std::string SeqStringVertex::name() const { return "SV_" + std::to_string(id) + "_" + sequence; }

std::string MultiSampleKmerVertex::kmerText() const {
    return kmer ? std::string(kmer->bases, kmer->length) : std::string();
}
char MultiSampleKmerVertex::lastBase() const { return kmer && kmer->length ? kmer->bases[kmer->length - 1] : 0; }
std::string MultiSampleKmerVertex::name() const { return "MV_" + std::to_string(id) + "_" + kmerText(); }

// The caller owns the returned graph; until release() the unique_ptr frees it if anything throws.
// Vertices all come first, because the edge loop looks up both ends in the map.
SeqGraph* SeqGraph::fromKmerGraph(SeqKmerGraph& kg, int* vertexIdCounter) {
    std::unique_ptr<SeqGraph> g(new SeqGraph(kg.kmerSize, vertexIdCounter));
    if (kg.kmerSize < 1) throw std::runtime_error("kmerSize must >= 1");
    std::unordered_map<SeqKmerGraph::Vertex, Vertex> map;
    for (SeqKmerGraph::Vertex kv : kg.vertexList()) {
        const MultiSampleKmerVertex& kd = kg.vdata(kv);
        SeqStringVertex sv;
        sv.info = kd.info;
        // A vertex with a predecessor adds just the base its k-mer does not share with it: ACG
        // followed by CGT becomes "ACG" and "T", which spell ACGT.
        sv.sequence = kg.inDegree(kv) > 0 ? std::string(1, kd.lastBase()) : kd.kmerText();
        sv.id = vertexIdCounter ? (*vertexIdCounter)++ : -1;
        map[kv] = g->addRawVertex(std::move(sv));
    }
    for (const SeqKmerGraph::Edge& ke : kg.edgeList()) {
        const MultiSampleEdge& d = kg.edata(ke);
        g->addEdge(map[kg.source(ke)], map[kg.target(ke)], SimpleEdge(d.isRef, d.multiplicity));
    }
    return g.release();
}

namespace {

// One path of a vertex, linked to the path of its successor it continues with.
struct MemoPath {
    double score;
    bool isRef;
    int next;      // vertex position, -1 for the sink's own path
    int nextPath;  // index among that vertex's paths
};
// A vertex with a single out-edge has its target's paths (an edge that is all its vertex's weight scores log10(1)
// = 0), marked non-reference unless the edge is reference: such a vertex only points at the vertex whose list
// it shares (root) instead of copying it.
struct PathMemo {
    bool done = false;
    int next = -1;        // single-edge vertex: its target
    int root = -1;        // the vertex holding the list (itself unless single-edge)
    bool refAll = true;   // every edge from here to root is reference
    std::vector<MemoPath> paths;
};
// The next unused path through one out-edge of a branching vertex: path number index of target,
// with score the sum of edgeScore and that path's own score.
struct Candidate {
    bool isRef;
    double edgeScore;
    int target;
    int index;
    double score;
    long key;  // the score compared as a whole number: lround(score * 10^8)
};

// Scores that round to the same multiple of 10^-8 compare as equal, so tiny floating-point
// differences do not decide the order. For example, log10(0.5) gives -30103000.
inline long heapKey(double s) { return std::lround(s * 100000000.0); }

// Max-heap in a vector: entries move up only past strictly lower parents, and down only below a strictly greater
// child (the left one on a tie).
void heapPush(std::vector<Candidate>& h, const Candidate& c) {
    h.push_back(c);
    // The key passed in is ignored and derived from the score, so callers may leave it 0.
    h.back().key = heapKey(h.back().score);
    size_t i = h.size() - 1;
    while (i > 0) {
        size_t p = (i - 1) / 2;
        if (h[p].key < h[i].key) {
            std::swap(h[p], h[i]);
            i = p;
        } else {
            break;
        }
    }
}

// Needs a non-empty heap. The order among equal keys follows from these exact sift rules, so
// another heap routine could return tied paths in a different order.
void heapPop(std::vector<Candidate>& h) {
    h[0] = h.back();
    h.pop_back();
    size_t i = 0, n = h.size();
    for (;;) {
        size_t l = 2 * i + 1, r = l + 1;
        if (l >= n) break;
        size_t c = l;
        if (r < n && h[r].key > h[l].key) c = r;
        if (h[c].key > h[i].key) {
            std::swap(h[c], h[i]);
            i = c;
        } else {
            break;
        }
    }
}

}  // namespace

// Needs an acyclic graph: on a cycle reachable from the source no vertex of it would ever be done
// and the walk below would not end. Without a reference source the result is empty, but the vertex
// ids have been renumbered all the same.
void SeqGraph::findBestPaths(int maxPaths, std::vector<GraphPath>* out, bool debug) {
    std::vector<Vertex> vs = vertexList();
    std::vector<int> previousIds;
    previousIds.reserve(vs.size());
    for (size_t i = 0; i < vs.size(); ++i) {
        // The old ids are kept for the debug print alone; from here on an id is an index into vs
        // and memo.
        previousIds.push_back(vdata(vs[i]).id);
        vdata(vs[i]).id = static_cast<int>(i);
    }
    std::vector<PathMemo> memo(vs.size());
    out->clear();
    Vertex src = referenceSource(), sink = referenceSink();
    if (!src) return;


    auto count = [&](int v) { return memo[memo[v].root].paths.size(); };
    auto pathAt = [&](int v, int k) {
        const PathMemo& m = memo[v];
        MemoPath p = memo[m.root].paths[k];
        // The shared list knows nothing of the edges leading to it, so the flag is adjusted on a
        // copy.
        p.isRef = p.isRef && m.refAll;
        return p;
    };
    auto compute = [&](Vertex v) {
        const int vi = vdata(v).id;
        PathMemo& m = memo[vi];
        m.root = vi;
        if (outDegree(v) == 1) {
            auto e = *boost::out_edges(v, *this).first;
            int ti = vdata(boost::target(e, *this)).id;
            if (memo[ti].done) {
                m.next = ti;
                // Taking the target's root rather than the target keeps the lookup one step long,
                // however long the chain of single-edge vertices.
                m.root = memo[ti].root;
                m.refAll = edata(e).isRef && memo[ti].refAll;
            }
        } else if (outDegree(v) == 0) {
            // A dead end other than the sink keeps an empty list, which is how paths that miss the
            // sink drop out.
            if (v == sink) m.paths.push_back({0.0, true, -1, -1});
        } else {
            std::vector<Candidate> heap;
            double total = 0;
            size_t npaths = 0;
            auto r = boost::out_edges(v, *this);
            for (auto it = r.first; it != r.second; ++it) {
                int ti = vdata(boost::target(*it, *this)).id;
                // Edges that cannot reach the sink are left out of total too, so the shares of the
                // remaining edges add up to 1.
                if (!memo[ti].done || count(ti) == 0) continue;
                const SimpleEdge& d = edata(*it);
                // The floor of 0.5 keeps the logarithm finite for a multiplicity of 0.
                double w = std::max(static_cast<double>(d.multiplicity), 0.5);
                double es = std::log10(w);
                total += w;
                npaths += count(ti);
                heapPush(heap, {d.isRef, es, ti, 0, es + pathAt(ti, 0).score, 0});
            }
            if (!heap.empty()) {
                // The total is known only after the last edge, so dividing by it is done here as a
                // subtraction. Multiplicities 3 and 1 give log10(3/4) = -0.125 and log10(1/4) =
                // -0.602.
                double norm = std::log10(total);
                // The heap keeps the order its entries were pushed in; only their scores move.
                for (Candidate& c : heap) {
                    c.edgeScore -= norm;
                    c.score -= norm;
                    c.key = heapKey(c.score);
                }
                m.paths.reserve(std::min<size_t>(npaths, maxPaths > 0 ? maxPaths : 0));
                // Merges the targets' lists, each already best first, so one candidate per edge
                // suffices. With edge scores -0.125 and -0.602 and target lists {0, -1} and {0},
                // the result is -0.125, -0.602, -1.125. Capping each list loses nothing, since the
                // best maxPaths here use at most the best maxPaths of a target.
                while (static_cast<int>(m.paths.size()) < maxPaths && !heap.empty()) {
                    Candidate& c = heap[0];
                    const MemoPath tp = pathAt(c.target, c.index);
                    m.paths.push_back({c.edgeScore + tp.score, c.isRef && tp.isRef, c.target, c.index});
                    if (c.index + 1 < static_cast<int>(count(c.target))) {
                        // The top moves on to its target's next path: removed, then pushed again.
                        Candidate moved = c;
                        // Works on a copy because heapPop overwrites the slot c refers to.
                        ++moved.index;
                        moved.score = moved.edgeScore + pathAt(moved.target, moved.index).score;
                        heapPop(heap);
                        heapPush(heap, moved);
                    } else {
                        heapPop(heap);
                    }
                }
            }
        }
        // Set even when the list is empty, so that the walk does not compute the vertex again.
        m.done = true;
        if (debug) {
            auto bases = [&](int v, int k) {
                std::string s;
                while (v >= 0) {
                    s += vdata(vs[v]).sequence;
                    if (memo[v].next >= 0) {
                        v = memo[v].next;
                    } else {
                        const MemoPath& p = memo[v].paths[k];
                        v = p.next;
                        k = p.nextPath;
                    }
                }
                return s;
            };
            std::cerr << "id v" << previousIds[vi] << '\n';
            for (size_t k = 0; k < count(vi); ++k) {
                MemoPath p = pathAt(vi, static_cast<int>(k));
                char buf[64];
                snprintf(buf, sizeof buf, ",isRef=%c,score=%d*.00000001", p.isRef ? 't' : 'f',
                         static_cast<int>(std::lround(p.score * 100000000.0)));
                std::cerr << k << " bases=" << bases(vi, static_cast<int>(k)) << buf << '\n';
            }
            std::cerr.flush();
        }
    };

    // Post-order walk from the source: a vertex is computed once all its successors are.
    std::vector<std::pair<Vertex, bool>> stack{{src, false}};
    while (!stack.empty()) {
        // Copied, not referenced: the push_back below may reallocate the stack.
        auto [v, expanded] = stack.back();
        // A vertex can be pushed by several predecessors before it is computed; the later entries
        // are discarded here.
        if (memo[vdata(v).id].done) {
            stack.pop_back();
            continue;
        }
        if (!expanded) {
            stack.back().second = true;
            auto r = boost::out_edges(v, *this);
            for (auto it = r.first; it != r.second; ++it) {
                Vertex t = boost::target(*it, *this);
                if (!memo[vdata(t).id].done) stack.push_back({t, false});
            }
        } else {
            stack.pop_back();
            compute(v);
        }
    }
    // Spell the source's paths all together, one vertex step at a time: paths of one graph run through the same
    // vertices at about the same step, so their memo records are read while still in cache.
    const int si = vdata(src).id;
    const size_t np = count(si);
    out->resize(np);
    std::vector<const std::string*> seq(vs.size());
    // The pointers stay valid because the graph is not changed while the paths are spelled.
    for (size_t i = 0; i < vs.size(); ++i) seq[i] = &vdata(vs[i]).sequence;
    std::vector<std::pair<int, int>> at(np);
    for (size_t k = 0; k < np; ++k) {
        MemoPath p = pathAt(si, static_cast<int>(k));
        (*out)[k].score = p.score;
        (*out)[k].isRef = p.isRef;
        at[k] = {si, static_cast<int>(k)};
    }
    for (size_t live = np; live > 0;) {
        live = 0;
        for (size_t k = 0; k < np; ++k) {
            auto& [v, idx] = at[k];
            if (v < 0) continue;
            (*out)[k].bases += *seq[v];
            // A single-edge vertex shares its target's list, so the path index stays the same; at
            // other vertices the path record gives both the next vertex and the index there.
            if (memo[v].next >= 0) {
                v = memo[v].next;
            } else {
                const MemoPath& p = memo[v].paths[idx];
                v = p.next;
                idx = p.nextPath;
            }
            if (v >= 0) ++live;
        }
    }
}

int compareFiles(const std::string& first, const std::string& second) {
    FILE* a = fopen(first.c_str(), "rb");
    if (!a) return 0;
    FILE* b = fopen(second.c_str(), "rb");
    if (!b) {
        // The first file is already open here and must be closed before returning.
        fclose(a);
        return 1;
    }
    int result = 3;
    for (;;) {
        int ca = fgetc(a);
        if (ca == EOF) break;
        // If the second file ends first, this yields EOF, which differs from any byte, and the
        // result is 2.
        int cb = fgetc(b);
        if (cb != ca) {
            result = 2;
            break;
        }
    }
    fclose(a);
    fclose(b);
    return result;
}

bool checkGraphFile(const std::string& path) {
    if (!graphCheckEnabled) return true;
    // The directory is prepended as it stands, so it must bring its own separator: "ref/" and
    // "g.dot" give "ref/g.dot".
    const std::string stored = graphCheckDirectory + path;
    // With the check on, the outcome is either true or an exception; false is never returned.
    switch (compareFiles(path, stored)) {
    case 3:
        printf("No diff for graph file %s and %s\n", path.c_str(), stored.c_str());
        return true;
    case 0:
        throw korva::InputError("Cannot open file " + path);
    case 1:
        throw korva::InputError("Cannot open file " + stored);
    default:
        throw std::runtime_error("Have diff between " + path + " and " + stored);
    }
}

}  // namespace GRAPH
