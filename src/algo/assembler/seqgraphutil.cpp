// Sequence-graph simplification.
#include "algo/assembler/seqgraphutil.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "base/logger.h"

namespace GRAPH {

using korva::LOG_WARN;
using korva::Logger;

namespace {
// Repeats passes of local rewrites on a sequence graph until a pass changes nothing or a limit is
// met. A pass factors shared ends out of sibling vertices, splits common suffixes off
// predecessors, joins equal predecessors to their successor and zips unbranched chains. The
// rewrites replace vertices instead of editing them, so handles taken before a successful rewrite
// may be stale and the search loops restart after one. New vertices draw their ids from a counter
// the graph points to, and splitSuffixes relies on those ids to try a vertex once.
const Logger seqGraphLog("SeqGraphUtil");
}

typedef SeqGraph::Vertex SV;
typedef SeqGraph::Edge SE;

namespace {

// The id is -1 when the graph has no counter. Otherwise the shared counter advances, so the order
// of these calls decides the ids.
SV newVertex(SeqGraph& g, const std::string& seq) {
    SeqStringVertex v;
    v.sequence = seq;
    v.id = g.vertexIdCounter ? (*g.vertexIdCounter)++ : -1;
    return g.addRawVertex(std::move(v));
}

SimpleEdge values(const SeqGraph& g, const SE& e) { return SimpleEdge(g.edata(e).isRef, g.edata(e).multiplicity); }

// Walks the vertex list trying op on each vertex; restarts after every success; true when anything changed.
template <class Op>
bool untilStable(SeqGraph& g, Op op) {
    bool any = false;
    for (bool changed = true; changed;) {
        changed = false;
        for (SV v : g.vertexList()) {
            if (op(v)) {
                changed = any = true;
                // A successful op may have removed vertices that are still in this list, so the
                // walk cannot go on with it.
                break;
            }
        }
    }
    return any;
}

}  // namespace

// A vertex counts as reference when a reference edge touches it on either side. A lone vertex has
// no edge to show this and counts as well.
bool SeqGraphUtil::isReferenceVertex(const SeqGraph& g, SV v) {
    return g.hasIncomingRef(v) || g.hasOutgoingRef(v) || g.vertexCount() == 1;
}

bool SeqGraphUtil::isReferenceSource(const SeqGraph& g, SV v) {
    // A cached source decides alone; the edges are then not looked at.
    if (g.referenceSourceCache) return v == g.referenceSourceCache;
    return (!g.hasIncomingRef(v) && g.hasOutgoingRef(v)) || g.vertexCount() == 1;
}

// Both lengths are bounded by the shortest sequence. For "AAT" and "AAAT" the prefix is 2 and the
// suffix is capped at 3 - 2 = 1, although "AAT" ends both; the middles are then empty and "A". An
// empty list or an empty sequence gives 0 and 0.
void commonPrefixSuffix(const std::vector<const std::string*>& seqs, size_t& p, size_t& s) {
    p = s = 0;
    size_t L = 2147483647;
    for (const std::string* q : seqs) L = std::min(L, q->size());
    if (seqs.empty() || L < 1) return;
    auto allAgree = [&](auto at) {
        char c = at(*seqs[0]);
        for (const std::string* q : seqs)
            if (at(*q) != c) return false;
        return true;
    };
    while (p < L && allAgree([&](const std::string& q) { return q[p]; })) ++p;
    // When the prefix already covers the shortest sequence, no base is left for a suffix and s
    // stays 0.
    if (p < L)
        while (s < L - p && allAgree([&](const std::string& q) { return q[q.size() - 1 - s]; })) ++s;
}

// Unlike commonPrefixSuffix, this sets no bases aside for a prefix, so the result can be as long
// as the shortest sequence: "GAT" and "AT" give 2.
size_t commonSuffix(const std::vector<const std::string*>& seqs) {
    size_t L = 2147483647;
    for (const std::string* q : seqs) L = std::min(L, q->size());
    if (seqs.empty() || L < 1) return 0;
    size_t s = 0;
    while (s < L) {
        char c = (*seqs[0])[seqs[0]->size() - 1 - s];
        bool ok = true;
        for (const std::string* q : seqs)
            if ((*q)[q->size() - 1 - s] != c) ok = false;
        if (!ok) break;
        ++s;
    }
    return s;
}

// Only measures the shared ends; the outer graph is untouched until applyToGraph. The vertex list
// is kept by reference, so the caller's vector must outlive this object.
SplitSharedSequence::SplitSharedSequence(SeqGraph* o, const std::vector<SV>& ts) : outer(o), toSplits(ts) {
    if (ts.size() < 2) throw std::runtime_error("number of toSplits < 2");
    std::vector<const std::string*> seqs;
    for (SV v : ts) seqs.push_back(&outer->vdata(v).sequence);
    size_t p, s;
    commonPrefixSuffix(seqs, p, s);
    prefix = seqs[0]->substr(0, p);
    suffix = seqs[0]->substr(seqs[0]->size() - s);
}

SplitSharedSequence::~SplitSharedSequence() { delete splitGraph; }

// Lays out prefix, middles and suffix in a separate graph while the outer vertices still exist,
// since their sequences and edges are read here. The split graph uses the outer graph's id
// counter, so its vertices can be copied over with their ids.
void SplitSharedSequence::buildSplitGraph() {
    delete splitGraph;
    splitGraph = new SeqGraph(outer->kmerSize, outer->vertexIdCounter);
    middleVertices.clear();
    prefixVertex = newVertex(*splitGraph, prefix);
    suffixVertex = newVertex(*splitGraph, suffix);
    for (SV m : toSplits) {
        auto edgeValues = [&](bool incoming) {
            std::vector<SE> es = incoming ? outer->inEdges(m) : outer->outEdges(m);
            // A single edge passes on its values. With none or several there is no one edge to
            // copy, so the multiplicity is 0 and the reference flag comes from the vertex itself.
            if (es.size() == 1) return values(*outer, es[0]);
            return SimpleEdge(SeqGraphUtil::isReferenceVertex(*outer, m), 0);
        };
        SimpleEdge toMid = edgeValues(true), fromMid = edgeValues(false);
        const std::string& seq = outer->vdata(m).sequence;
        int64_t w = static_cast<int64_t>(seq.size()) - suffix.size() - prefix.size();
        // Nothing is left between the shared ends, as for "AAT" with prefix "AA" and suffix "T".
        // The vertex becomes a direct edge that sums the multiplicities of both its sides.
        if (w < 1) {
            splitGraph->addEdge(prefixVertex, suffixVertex,
                                SimpleEdge(toMid.isRef || fromMid.isRef, toMid.multiplicity + fromMid.multiplicity));
        } else {
            SV mid = newVertex(*splitGraph, seq.substr(prefix.size(), static_cast<size_t>(w)));
            middleVertices.push_back(mid);
            splitGraph->addEdge(prefixVertex, mid, toMid);
            splitGraph->addEdge(mid, suffixVertex, fromMid);
        }
    }
}

// Needs buildSplitGraph first, and throws before changing anything if it has not run. The old
// vertices go first, together with their edges to top and bottom; the copies are then wired into
// the gap.
void SplitSharedSequence::applyToGraph(SV top, SV bottom) {
    if (!splitGraph) throw std::runtime_error("splitGraph is NULL");
    for (SV v : toSplits) outer->removeVertex(v);
    std::unordered_map<SV, SV> copies;
    auto copyVertex = [&](SV v) {
        SV c = outer->addRawVertex(splitGraph->vdata(v));
        copies[v] = c;
        return c;
    };
    for (SV m : middleVertices) copyVertex(m);
    std::vector<SE> prefixOut = splitGraph->outEdges(prefixVertex);
    const bool onlyDirect = prefixOut.size() == 1 && splitGraph->target(prefixOut[0]) == suffixVertex;
    // An empty prefix still gets a vertex when there are middles but no top to hang them on. The
    // suffix rule mirrors this: mergeTailsAt passes no bottom, so tails without a common suffix
    // end in one empty vertex.
    const bool needPrefix = !prefix.empty() || (!onlyDirect && !top);
    const bool needSuffix = !suffix.empty() || (!onlyDirect && !bottom);
    // When no end vertex is made, the middles connect straight to top or bottom.
    SV upper = top, lower = bottom;
    if (needPrefix) {
        upper = copyVertex(prefixVertex);
        if (top) outer->addEdge(top, upper, SimpleEdge(splitGraph->hasOutgoingRef(prefixVertex), 1));
    }
    if (needSuffix) {
        lower = copyVertex(suffixVertex);
        if (bottom) outer->addEdge(lower, bottom, SimpleEdge(splitGraph->hasIncomingRef(suffixVertex), 1));
    }
    if (upper) {
        for (const SE& e : prefixOut) {
            SV t = splitGraph->target(e);
            if (t == suffixVertex) {
                if (lower) outer->addEdge(upper, lower, values(*splitGraph, e));
            } else {
                outer->addEdge(upper, copies[t], values(*splitGraph, e));
            }
        }
    }
    if (lower) {
        for (const SE& e : splitGraph->inEdges(suffixVertex)) {
            SV s = splitGraph->source(e);
            // Direct edges were already added from the prefix side.
            if (s == prefixVertex) continue;
            outer->addEdge(copies[s], lower, values(*splitGraph, e));
        }
    }
}

// Start vertices are gathered before any merge. This holds up because a chain grows only from a
// vertex with one way out into a vertex with one way in, and such a successor is never a start, so
// no chain consumes another's start. A ring without branches has no start and is left alone.
bool SeqGraphUtil::zipChains(SeqGraph& g) {
    std::vector<SV> starts;
    for (SV v : g.vertexList()) {
        if (g.outDegree(v) != 1) continue;
        bool start = g.inDegree(v) != 1;
        if (!start) {
            SV pred = g.source(*boost::in_edges(v, g).first);
            start = g.outDegree(pred) >= 2;
        }
        if (start) starts.push_back(v);
    }
    bool any = false;
    for (SV v : starts) {
        std::vector<SV> chain{v};
        std::unordered_set<SV> inChain{v};
        const bool ref = isReferenceVertex(g, v);
        for (;;) {
            SV last = chain.back();
            if (g.outDegree(last) != 1) break;
            SV t = g.target(*boost::out_edges(last, g).first);
            if (g.inDegree(t) > 1 || t == last || inChain.count(t)) break;
            // Reference and non-reference stretches are not joined, so a merged vertex does not
            // mix the two.
            if (isReferenceVertex(g, t) != ref) break;
            chain.push_back(t);
            inChain.insert(t);
        }
        if (chain.size() == 1) continue;
        std::string seq;
        for (SV c : chain) seq += g.vdata(c).sequence;
        SV merged = newVertex(g, seq);
        // The outer edges are copied before the chain is removed, because removal takes them away.
        // A chain "AC", "G", "TT" becomes one vertex "ACGTT".
        for (const SE& e : g.outEdges(chain.back())) g.addEdge(merged, g.target(e), values(g, e));
        for (const SE& e : g.inEdges(chain.front())) g.addEdge(g.source(e), merged, values(g, e));
        for (SV c : chain) g.removeVertex(c);
        any = true;
    }
    return any;
}

// Needs two or more middles whose only way in is from top and whose ways out all lead to one
// bottom. With middles "ACT" and "AGT" the result is top, "A", then "C" or "G", then "T", bottom.
bool SeqGraphUtil::mergeDiamondAt(SeqGraph& g, SV top) {
    std::vector<SV> middles;
    for (const SE& e : g.outEdges(top)) middles.push_back(g.target(e));
    if (middles.size() < 2) return false;
    SV bottom = nullptr;
    for (SV m : middles) {
        if (m == top || g.outDegree(m) < 1 || g.inDegree(m) != 1) return false;
        for (const SE& e : g.outEdges(m)) {
            SV t = g.target(e);
            if (!bottom) bottom = t;
            if (t != bottom) return false;
        }
    }
    // The bottom may have no predecessors besides the middles.
    if (!bottom || bottom == top || g.inDegree(bottom) != middles.size()) return false;
    for (SV m : middles)
        if (m == bottom) return false;
    SplitSharedSequence split(&g, middles);
    if (split.prefix.empty() && split.suffix.empty()) {
        // The two vertices the split would have made are still counted.
        if (g.vertexIdCounter) *g.vertexIdCounter += 2;
        return false;
    }
    split.buildSplitGraph();
    split.applyToGraph(top, bottom);
    return true;
}

bool SeqGraphUtil::mergeTailsAt(SeqGraph& g, SV top) {
    std::vector<SV> tails;
    for (const SE& e : g.outEdges(top)) tails.push_back(g.target(e));
    if (tails.size() < 2) return false;
    for (SV t : tails)
        if (t == top || g.outDegree(t) != 0 || g.inDegree(t) > 1) return false;
    SplitSharedSequence split(&g, tails);
    // One shared end of at least 10 bases is enough, and then both ends are factored out: a prefix
    // of 12 with a suffix of 3 moves both.
    if (split.prefix.size() < 10 && split.suffix.size() < 10) return false;
    split.buildSplitGraph();
    split.applyToGraph(top, nullptr);
    return true;
}

// Gives each predecessor of bottom its own copy of the common suffix; joining the copies is left
// to mergeSuffixAt. "GAT" and "CAT" become "G" and "C", each followed by a separate "AT" that
// leads to bottom.
bool SeqGraphUtil::splitSuffixAt(SeqGraph& g, SV bottom) {
    if (!bottom) throw std::runtime_error("v is NULL_Vertex");
    if (g.inDegree(bottom) < 2) return false;
    std::vector<SV> toSplit;
    for (const SE& e : g.inEdges(bottom)) toSplit.push_back(g.source(e));
    std::vector<SE> bottomOut = g.outEdges(bottom);
    for (SV m : toSplit) {
        // Each predecessor must lead to bottom alone, and the check below rejects one that bottom
        // leads back to.
        if (m == bottom || g.outDegree(m) != 1) return false;
        if (g.target(*boost::out_edges(m, g).first) != bottom) return false;
        for (const SE& e : bottomOut)
            if (g.target(e) == m) return false;
    }
    std::vector<const std::string*> seqs;
    for (SV m : toSplit) seqs.push_back(&g.vdata(m).sequence);
    const size_t s = commonSuffix(seqs);
    // The template vertex of the suffix takes an id even when no split follows.
    if (g.vertexIdCounter) ++*g.vertexIdCounter;
    if (s == 0) return false;
    for (SV m : toSplit)
        if (isReferenceSource(g, m)) {
            // No split is made when the whole reference source is the shared suffix, so that
            // vertex stays as it is.
            if (g.vdata(m).sequence.size() == s) return false;
            break;
        }
    bool allSuffix = true;
    for (SV m : toSplit)
        if (g.vdata(m).sequence.size() != s) allSuffix = false;
    // Splitting equal vertices would only swap them for copies and report a change without
    // progress.
    if (allSuffix) return false;
    const std::string suffix = seqs[0]->substr(seqs[0]->size() - s);
    for (SV m : toSplit) {
        SE out = *boost::out_edges(m, g).first;
        SimpleEdge outValues = values(g, out);
        SV suffixV = newVertex(g, suffix);
        SV entry = suffixV;
        const std::string& seq = g.vdata(m).sequence;
        if (seq.size() > s) {
            SV prefixV = newVertex(g, seq.substr(0, seq.size() - s));
            g.addEdge(prefixV, suffixV, SimpleEdge(outValues.isRef, 1));
            // Incoming edges go to the prefix part if there is one. A predecessor that is all
            // suffix has none, so they go to the suffix copy.
            entry = prefixV;
        }
        g.addEdge(suffixV, bottom, outValues);
        for (const SE& e : g.inEdges(m)) g.addEdge(g.source(e), entry, values(g, e));
    }
    for (SV m : toSplit) g.removeVertex(m);
    return true;
}

// Folds predecessors with identical sequences, and v after them, into one vertex: two "AT" before
// "C" become "ATC". A single predecessor also qualifies. One without incoming edges blocks the
// merge.
bool SeqGraphUtil::mergeSuffixAt(SeqGraph& g, SV v) {
    std::vector<SV> preds;
    for (const SE& e : g.inEdges(v)) preds.push_back(g.source(e));
    if (preds.empty()) return false;
    const std::string& first = g.vdata(preds[0]).sequence;
    for (SV p : preds) {
        if (p == v || g.outDegree(p) != 1 || g.inDegree(p) < 1) return false;
        if (g.target(*boost::out_edges(p, g).first) != v) return false;
        if (g.vdata(p).sequence != first) return false;
    }
    for (SV p : preds)
        for (const SE& e : g.inEdges(p))
            if (g.source(e) == v) return false;
    SV merged = newVertex(g, first + g.vdata(v).sequence);
    for (SV p : preds)
        for (const SE& e : g.inEdges(p)) g.addEdge(g.source(e), merged, values(g, e));
    for (const SE& e : g.outEdges(v)) g.addEdge(merged, g.target(e), values(g, e));
    // Removal comes last because first refers to the string inside the first predecessor.
    for (SV p : preds) g.removeVertex(p);
    g.removeVertex(v);
    return true;
}

bool SeqGraphUtil::splitSuffixes(SeqGraph& g, std::set<int>& tried) {
    bool any = false;
    for (bool changed = true; changed;) {
        changed = false;
        for (SV v : g.vertexList()) {
            // An id is marked before the attempt, whatever its outcome, so restarts skip vertices
            // already handled while newly numbered ones still get a turn.
            if (!tried.insert(g.vdata(v).id).second) continue;
            if (splitSuffixAt(g, v)) {
                changed = any = true;
                break;
            }
        }
    }
    return any;
}

namespace {
// The formatted name is only a heading: the graph follows it on standard error, and no file is
// created.
void dumpStage(const SeqGraph& g, const std::string& namePrefix, const char* fmt, int passIndex) {
    char name[256];
    snprintf(name, sizeof name, fmt, passIndex);
    std::cerr << namePrefix << name << '\n';
    std::cerr.flush();
    g.printGraph(std::cerr, 0, true);
}
}  // namespace

bool SeqGraphUtil::simplifyPass(SeqGraph& g, int passIndex, const std::string& namePrefix, int debug) {
    auto diamonds = [&] { return untilStable(g, [&](SV v) { return mergeDiamondAt(g, v); }); };
    auto tails = [&] { return untilStable(g, [&](SV v) { return mergeTailsAt(g, v); }); };
    auto suffixes = [&] { return untilStable(g, [&](SV v) { return mergeSuffixAt(g, v); }); };
    // Without debug a pass ends at the first stage that changes something, so a later stage runs
    // only when the earlier ones find nothing. With debug all stages run in one pass, and the
    // number of passes can differ.
    if (!debug) {
        if (diamonds()) return true;
        if (tails()) return true;
        std::set<int> tried;
        if (splitSuffixes(g, tried)) return true;
        if (suffixes()) return true;
        return zipChains(g);
    }
    dumpStage(g, namePrefix, "simplifyGraph.%d.1.dot", passIndex);
    bool changed = diamonds();
    dumpStage(g, namePrefix, "simplifyGraph.%d.2.diamonds.dot", passIndex);
    // The stage is called before changed is tested; the other order would skip it after an earlier
    // change.
    changed = tails() || changed;
    dumpStage(g, namePrefix, "simplifyGraph.%d.2.tails.dot", passIndex);
    std::set<int> tried;
    changed = splitSuffixes(g, tried) || changed;
    dumpStage(g, namePrefix, "simplifyGraph.%d.3.split_suffix.dot", passIndex);
    changed = suffixes() || changed;
    dumpStage(g, namePrefix, "simplifyGraph.%d.4.merge_suffix.dot", passIndex);
    changed = zipChains(g) || changed;
    return changed;
}

// The caller owns the copy. Vertices keep their ids, so the shared counter does not advance.
SeqGraph* SeqGraphUtil::copyGraph(const SeqGraph& g) {
    SeqGraph* c = new SeqGraph(g.kmerSize, g.vertexIdCounter);
    std::unordered_map<SV, SV> map;
    for (SV v : g.vertexList()) map[v] = c->addRawVertex(g.vdata(v));
    for (const SE& e : g.edgeList()) c->addEdge(map[g.source(e)], map[g.target(e)], values(g, e));
    return c;
}

// Compares by list position: vertex ids, then edge flags, multiplicities and the positions of both
// ends. Sequences are not compared, and the same graph listed in another order counts as
// different.
bool SeqGraphUtil::sameGraph(const SeqGraph& a, const SeqGraph& b) {
    if (a.kmerSize != b.kmerSize || a.vertexCount() != b.vertexCount() || a.edgeCount() != b.edgeCount()) return false;
    std::vector<SV> va = a.vertexList(), vb = b.vertexList();
    std::unordered_map<SV, size_t> pa, pb;
    for (size_t i = 0; i < va.size(); ++i) {
        if (a.vdata(va[i]).id != b.vdata(vb[i]).id) return false;
        pa[va[i]] = i;
        pb[vb[i]] = i;
    }
    std::vector<SE> ea = a.edgeList(), eb = b.edgeList();
    for (size_t i = 0; i < ea.size(); ++i) {
        const SimpleEdge &x = a.edata(ea[i]), &y = b.edata(eb[i]);
        if (x.multiplicity != y.multiplicity || x.isRef != y.isRef) return false;
        if (pa[a.source(ea[i])] != pb[b.source(eb[i])] || pa[a.target(ea[i])] != pb[b.target(eb[i])]) return false;
    }
    return true;
}

void SeqGraphUtil::simplifyGraph(int debug, SeqGraph& g, const std::string& namePrefix, int maxCycles,
                                 int* passes) {
    // Runs even when maxCycles is 0 or less, and is not counted in passes.
    zipChains(g);
    if (passes) *passes = 0;
    if (maxCycles <= 0) return;
    std::unique_ptr<SeqGraph> previous;
    for (int i = 0;;) {
        // The final pass that finds nothing is counted too: two changing passes and an idle one
        // give 3.
        if (passes) ++*passes;
        if (!simplifyPass(g, i, namePrefix, debug)) break;
        // The first snapshot is taken after the seventh pass (i is 6), so the first comparison
        // comes one pass later.
        if (i > 5) {
            if (previous && sameGraph(*previous, g)) break;
            previous.reset(copyGraph(g));
        }
        if (i + 1 == maxCycles) break;
        ++i;
        // Reached only with maxCycles above 101, since a limit of 101 already leaves the loop when
        // i is 100.
        if (i > 100) {
            if (seqGraphLog.enabled(LOG_WARN))
                seqGraphLog.log(LOG_WARN,
                           "Infinite loop detected in simpliciation routines.  Writing current graph to debugMeMark.dot");
            {
                // A file that cannot be written is no reason to hide the error below.
                std::ofstream out(namePrefix + "debugMeMark.dot");
                if (out) g.printGraph(out, 0, true);
            }
            char msg[128];
            snprintf(msg, sizeof msg, "Infinite loop detected in simplification routines for kmer graph %d", g.kmerSize);
            throw std::runtime_error(msg);
        }
    }
}

}  // namespace GRAPH
