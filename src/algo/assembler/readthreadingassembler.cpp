// ReadThreadingAssembler: k-mer sizes and retries, graph checks, pruning, dangling-end recovery, conversion,
// simplification, reference-path check, best paths and haplotype cigars.
#include "algo/assembler/readthreadingassembler.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <unordered_set>

#include "algo/assembler/cigarutils.h"
#include "algo/assembler/dangling.h"
#include "algo/assembler/seqgraphutil.h"
#include "base/logger.h"
#include "base/timer.h"
#include "readdata/read.h"
#include "readdata/readclip.h"

namespace korva::assembler {

using namespace GRAPH;

namespace {
const Logger assemblerLog("HCAssembler");
const char* const kUnnamedSample = "XXX_UNNAMED_XXX";

TimerStats* namedTimer(const char* name) { return getTimer(name); }

// A '/' in the name would be read as a directory separator, so "a/b.dot" becomes "a_b.dot" and
// opens in the working directory.
std::string safeFileName(std::string s) {
    std::replace(s.begin(), s.end(), '/', '_');
    return s;
}
}  // namespace

// The buffer belongs to the assembler and must come from the malloc family. A null pointer is fine
// here, and cigarsForSequences relies on that when it takes its buffer back.
ReadThreadingAssembler::~ReadThreadingAssembler() { free(scratchBuffer); }

std::string ReadThreadingAssembler::toString() const {
    std::string s = "ReadThreadingAssembler{kmerSizes=[";
    if (kmerSizes)
        for (int k : *kmerSizes) s += std::to_string(k) + " ";
    return s + "}";
}

// Seeds the set that all three addReads overloads extend: the reference first, then the given
// alleles, all under one sample name. The entries point into the bases of the haplotypes without
// owning them, so reference and alleles must outlive the set. The caller owns the returned set.
PendingSequenceSet* ReadThreadingAssembler::startSet(const Haplotype& reference,
                                                     const std::list<Haplotype*>& givenAlleles) const {
    assert(kmerSizes && !kmerSizes->empty());
    // A run shorter than the smallest k holds no k-mer at any configured size, so it is useless to
    // keep. With sizes 10 and 25, a run of 9 is dropped while a run of 12 stays and serves k = 10
    // only. The fallback of 1 covers builds where the assert is compiled out.
    const int minK = kmerSizes && !kmerSizes->empty() ? *std::min_element(kmerSizes->begin(), kmerSizes->end()) : 1;
    std::unique_ptr<PendingSequenceSet> set(new PendingSequenceSet(minK, static_cast<int8_t>(minBaseQuality)));
    set->add("ref", kUnnamedSample, reference.bases, 0, static_cast<int32_t>(reference.length), 1, true);
    int i = 0;
    for (const Haplotype* h : givenAlleles) {
        // Weight 1000 per edge, against 1 for the reference, lifts the alleles' edges far above a
        // small pruneFactor even when no read supports them.
        set->add("activeAllele" + std::to_string(i++), kUnnamedSample, h->bases, 0, static_cast<int32_t>(h->length),
                 1000, false);
    }
    return set.release();
}

PendingSequenceSet* ReadThreadingAssembler::addReads(const std::vector<SequenceSegment>& records,
                                                     const Haplotype& reference,
                                                     const std::list<Haplotype*>& givenAlleles) {
    // Being a function-level static, the timer is looked up by name once, on the first call, and
    // reused after that.
    static TimerStats* t = namedTimer("\"assemble_addRead\"");
    ScopedTimer st(t);
    std::unique_ptr<PendingSequenceSet> set(startSet(reference, givenAlleles));
    for (const SequenceSegment& r : records) set->addSegments(r);
    return set.release();
}

PendingSequenceSet* ReadThreadingAssembler::addReads(const std::vector<ReadSegment>& segments,
                                                     const Haplotype& reference,
                                                     const std::list<Haplotype*>& givenAlleles) {
    static TimerStats* t = namedTimer("\"assemble_addRead\"");
    ScopedTimer st(t);
    std::unique_ptr<PendingSequenceSet> set(startSet(reference, givenAlleles));
    for (const ReadSegment& r : segments) set->addReadSegments(r.read, r.begin, r.end, r.qualities);
    return set.release();
}

// Works like the other overloads, but first lowers base qualities where a clip overlaps its mate,
// so that one fragment read twice does not count as two strong observations. Clips without a read
// are skipped. With debugOut set, each clip is also printed with the qualities actually used.
PendingSequenceSet* ReadThreadingAssembler::addReads(const std::vector<ReadClip>& reads, const Haplotype& reference,
                                                     const std::list<Haplotype*>& givenAlleles, FILE* debugOut) {
    static TimerStats* t = namedTimer("\"assemble_addRead\"");
    ScopedTimer st(t);
    std::unique_ptr<PendingSequenceSet> set(startSet(reference, givenAlleles));
    if (debugOut) fputs("sorted read clips : \n", debugOut);
    std::vector<uint8_t> buffer;
    for (size_t ci = 0; ci < reads.size(); ++ci) {
        const ReadClip& clip = reads[ci];
        const Read* read = clip.read;
        if (!read) continue;
        const uint8_t* quals = read->getQual();
        const char* seq = read->getSeq();
        if (clip.mate && clip.mate->read) {
            // Where the two mates overlap, agreeing bases count at most 20 and disagreeing ones 0.
            buffer.assign(quals, quals + read->length);
            const char* mseq = clip.mate->read->getSeq();
            // a and b are the same overlap position seen in this read and in the mate. The walk
            // stops at the first position outside either read, which keeps both array accesses in
            // range.
            for (int j = 0; j < clip.mateLength; ++j) {
                int a = clip.begin + clip.mateOffset + j, b = clip.mate->begin + clip.mate->mateOffset + j;
                if (a < 0 || a >= read->length || b < 0 || b >= clip.mate->read->length) break;
                // On agreement quality 35 drops to 20 while 12 stays 12. A disagreeing base gets
                // 0, which ends the usable run there whenever minBaseQuality is positive. Only the
                // copy changes, never the read's own qualities.
                buffer[a] = seq[a] == mseq[b] ? std::min<uint8_t>(buffer[a], 20) : 0;
            }
            quals = buffer.data();
        }
        if (debugOut) {
            fprintf(debugOut, "%s %d:%u:%s\n", PendingSequenceSet::sampleNameOf(read).c_str(), static_cast<int>(ci),
                    clip.refBegin + 1, read->name ? read->name : "");
            for (int p = clip.begin; p < clip.end; ++p) fputc(seq[p], debugOut);
            fputs(" Q:", debugOut);
            // Printed as Phred+33 text, so quality 30 appears as '?' (character 63).
            for (int p = clip.begin; p < clip.end; ++p) fputc(quals[p] + 33, debugOut);
            fputc('\n', debugOut);
        }
        // quals must cover the whole read and not just the clip, which is why the copy above spans
        // read->length. It may point into buffer, which the next overlapping clip overwrites.
        set->addReadSegments(read, clip.begin, clip.end, quals);
    }
    return set.release();
}

// Runs in three timed steps: build one graph per k-mer size, drop the graphs whose reference path
// is wrong, then turn the best paths of the rest into haplotypes in out. Stats are reset first, so
// they describe the latest call.
void ReadThreadingAssembler::assemble(PendingSequenceSet* input, const Haplotype& reference, AssemblyResultSet& out) {
    static TimerStats* tAssemble = namedTimer("\"assemble\"");
    static TimerStats* tCheck = namedTimer("\"checkGraph\"");
    static TimerStats* tFind = namedTimer("\"findHaplotype\"");
    stats = Stats();
    // Added before any path is looked at, because findHaplotypes skips the haplotypes that out
    // already contains.
    out.add(&reference);
    std::vector<AssemblyResult*> results;
    {
        ScopedTimer st(tAssemble);
        results = assembleGraphs(input, reference);
    }
    std::map<SeqGraph*, AssemblyResult*> byGraph;
    std::list<SeqGraph*> graphs;
    {
        ScopedTimer st(tCheck);
        for (AssemblyResult* r : results) {
            // This also filters out failed results, whose graph is null, so the dereference below
            // needs no check of its own.
            if (r->status != ASSEMBLY_VARIATION) continue;
            try {
                checkRefPath(*r->graph, reference);
            } catch (const std::exception& e) {
                // A mismatch costs only this graph; the other k-mer sizes still go on to the path
                // search.
                assemblerLog.log(LOG_ERROR, "%s", e.what());
                continue;
            }
            byGraph[r->graph] = r;
            graphs.push_back(r->graph);
        }
    }
    // Frees, on normal return and on an exception alike, each result that out did not take into
    // resultsByKmerSize. Deleting a held one would leave out with a dangling pointer. It has to be
    // declared after results, so that its destructor runs while the vector still exists.
    struct Release {
        std::vector<AssemblyResult*>& results;
        AssemblyResultSet& out;
        ~Release() {
            std::unordered_set<AssemblyResult*> held;
            for (auto& kv : out.resultsByKmerSize) held.insert(kv.second);
            for (AssemblyResult* r : results)
                if (!held.count(r)) delete r;
        }
    } release{results, out};
    ScopedTimer st(tFind);
    computeCigars(graphs, reference, byGraph, out);
}

// Tries every configured size and, if none gives a result and sizes may change, goes on to larger
// ones. The caller owns the returned pointers.
std::vector<AssemblyResult*> ReadThreadingAssembler::assembleGraphs(PendingSequenceSet* input,
                                                                    const Haplotype& reference) {
    assert(kmerSizes && !kmerSizes->empty());
    std::vector<AssemblyResult*> results;
    if (!kmerSizes || kmerSizes->empty()) return results;
    // Returns whether the size produced a result. An exception is logged and counts as a failed
    // attempt, so one bad size does not stop the others.
    auto attempt = [&](int k, bool allowLow, bool allowRepeats) {
        stats.kmerSizesTried.push_back(k);
        try {
            AssemblyResult* r = assembleKmerSize(input, reference, k, allowLow, allowRepeats);
            // A reference shorter than k yields a failed result rather than null, so it lands in
            // results and suppresses the retries. Nothing is lost: the retry sizes all exceed the
            // largest configured size, which is then already longer than the reference.
            if (r) results.push_back(r);
            return r != nullptr;
        } catch (const std::exception& e) {
            assemblerLog.log(LOG_ERROR, "%s", e.what());
            return false;
        }
    };
    // With keepKmerSizes there will be no retry, so low-complexity graphs are accepted at once.
    for (int k : *kmerSizes) attempt(k, keepKmerSizes, allowRepeatsInRef);
    // Longer k-mers can span repeats that caused cycles or ambiguity. With a largest size of 25
    // the retries are 35, 45, 55, 65, 75 and 85, ending at the first success.
    if (results.empty() && !keepKmerSizes) {
        const int m = *std::max_element(kmerSizes->begin(), kmerSizes->end());
        for (int i = 1; i <= 6; ++i) {
            ++stats.retries;
            // A size past the largest int is no more buildable than the largest int itself.
            const int k = int(std::min<int64_t>(int64_t(m) + 10 * i, INT32_MAX));
            // The sixth and last try drops the complexity test and allows repeats in the
            // reference, trading graph quality for having a result at all.
            if (attempt(k, i == 6, i == 6 ? true : allowRepeatsInRef)) break;
        }
    }
    return results;
}

// The two outputs are independent: debug writes a file and runs a check on it, while bit 4 of
// debugFlags prints to standard error. With neither set the call returns at once, though callers
// have already built the name.
template <class G>
void ReadThreadingAssembler::dumpGraph(const G& graph, const std::string& fileName) const {
    if (!debug && !(debugFlags & 4)) return;
    if (debug) {
        const std::string name = safeFileName(fileName);
        {
            std::ofstream f(name);
            if (f) graph.printGraph(f, pruneFactor, true);
        }
        // The stream was closed at the end of the block above, so the text is flushed before the
        // file is checked.
        checkGraphFile(name);
    }
    if (debugFlags & 4) {
        std::cerr << fileName << '\n';
        graph.printGraph(std::cerr, pruneFactor, true);
        std::cerr.flush();
    }
}

// Builds and cleans the graph for one k. Returns null when the size is rejected (no graph, a
// cycle, too little complexity), a failed result without a graph when the reference is shorter
// than k, and otherwise a result that holds the sequence graph. The caller owns it. Throws when k
// is below 1.
AssemblyResult* ReadThreadingAssembler::assembleKmerSize(PendingSequenceSet* input, const Haplotype& reference, int k,
                                                         bool allowLowComplexity, bool allowRepeats) {
    static TimerStats* tBuild = namedTimer("\"assemble_buildGraph\"");
    static TimerStats* tOp1 = namedTimer("\"assemble_kg_op1\"");
    static TimerStats* tOp2 = namedTimer("\"assemble_kg_op2\"");
    static TimerStats* tOp3 = namedTimer("\"assemble_kg_op3\"");
    static TimerStats* tCreate = namedTimer("\"assemble_sg_create\"");
    static TimerStats* tClean = namedTimer("\"assemble_sg_clean\"");
    // A negative k cast straight to uint64_t would become huge and look like a short reference.
    // Mapped to 0 the comparison is false, and the next line throws instead.
    if (reference.length < static_cast<uint64_t>(k > 0 ? k : 0)) return new AssemblyResult(ASSEMBLY_FAILED, nullptr);
    if (k < 1) throw std::runtime_error("bad minkKmerSize");
    // Shared by the builder and the dangling-end recovery. Declared ahead of graph, it is
    // destroyed after it.
    KMerFactory factory;
    KmerGraphBuilder builder;
    builder.kmerSize = k;
    builder.sampleCapacity = sampleCapacity;
    builder.factory = &factory;
    builder.pending = input;
    builder.allowRepeatsInRef = allowRepeats;
    // Without recovery nothing later would tie a loose start to the reference, so sequences may
    // then start only at vertices the graph already has.
    builder.startOnlyAtExistingVertex = !recoverDanglingEnds;
    builder.creditBackwards = true;
    builder.creditThroughBranches = false;
    const std::string loc = reference.location.toString();
    // Builds dump names such as "<location>-sequenceGraph.25.0.0.recoverDanglingTails.dot" for k =
    // 25.
    auto stage = [&](const char* what) {
        char buf[64];
        snprintf(buf, sizeof buf, "-sequenceGraph.%d.", k);
        return loc + buf + what;
    };
    std::unique_ptr<SeqKmerGraph> graph;
    {
        ScopedTimer st(tBuild);
        graph.reset(builder.build(&kmerVertexIdCounter, debugFlags));
        if (graph) dumpGraph(*graph, stage("0.0.raw_readthreading_graph.dot"));
    }
    bool failed = false;
    {
        ScopedTimer st(tOp1);
        if (!graph) {
            failed = true;
        } else if (graph->hasCycles()) {
            failed = true;
            if (debug)
                assemblerLog.log(LOG_INFO, "Not using kmer size of %d in read threading assembler because it contains a cycle",
                           k);
        } else if (!allowLowComplexity) {
            // n counts the k-mers that repeat within some sequence, u those with a unique vertex.
            // The sums are 64-bit so that 4 * n cannot overflow.
            int64_t n = 0, u = 0;
            for (int32_t c : builder.nonUniqueKmers)
                if (c) ++n;
            for (auto v : builder.uniqueVertex)
                if (v) ++u;
            // At least four unique k-mers are needed per repeated one: with n = 10, u = 39 is
            // rejected and u = 40 passes. With no repeats the test never rejects.
            if (u < 4 * n) {
                failed = true;
                if (debug)
                    assemblerLog.log(LOG_INFO,
                               "Not using kmer size of %d in read threading assembler because it does not produce a "
                               "graph with enough complexity",
                               k);
            }
        }
        if (!failed) {
            // Pruning comes before dangling-end recovery, so that a weak chain is removed instead
            // of being joined back to the reference. A factor of 0 turns it off.
            if (pruneFactor > 0) graph->pruneLowWeightChains(pruneFactor);
            dumpGraph(*graph, stage("0.0.pruneLowWeightChains.dot"));
        }
    }
    {
        ScopedTimer st(tOp2);
        if (!failed && recoverDanglingEnds) {
            DanglingEndRecovery recovery(&factory, graph.get(), -1);
            recovery.recoverDanglingTails(pruneFactor, minDanglingLength);
            dumpGraph(*graph, stage("0.0.recoverDanglingTails.dot"));
            recovery.recoverDanglingHeads(pruneFactor, minDanglingLength);
            dumpGraph(*graph, stage("0.0.recoverDanglingHeads.dot"));
        }
    }
    {
        ScopedTimer st(tOp3);
        // The single exit for all rejections above. Past this point graph is non-null and
        // accepted.
        if (failed) return nullptr;
        if (trimToReferencePaths) {
            graph->keepReferenceConnectedPaths();
            dumpGraph(*graph, stage("0.1.cleaned_readthreading_graph.dot"));
        }
    }
    std::unique_ptr<SeqGraph> seq;
    {
        ScopedTimer st(tCreate);
        // Ids come from a counter kept in the assembler, so numbering carries on from one graph to
        // the next.
        seq.reset(SeqGraph::fromKmerGraph(*graph, &sequenceVertexIdCounter));
        dumpGraph(*seq, stage("0.1.initial_seqgraph.dot"));
    }
    ScopedTimer st(tClean);
    // The unsimplified graph is still reported as a variation, so assemble checks and searches it
    // like a finished one.
    if (rawGraphOnly) return new AssemblyResult(ASSEMBLY_VARIATION, seq.release());
    if (debug) assemblerLog.log(LOG_INFO, "Using kmer size of %d in read threading assembler", seq->kmerSize);
    dumpGraph(*seq, stage("0.2.initial_seqgraph.dot"));
    seq->trimNonReferenceEnds();
    // The status decides what happens next: assemble passes over a reference-only graph without
    // searching it for paths.
    int status = simplify(*seq);
    return new AssemblyResult(status, seq.release());
}

// Reduces the graph in place: joins linear chains, drops whatever is not connected to the
// reference, merges shared sequence, then keeps only reference-connected paths and merges again.
// Returns ASSEMBLY_VARIATION if both reference ends survive the first merge, else
// ASSEMBLY_REFERENCE_ONLY.
int ReadThreadingAssembler::simplify(SeqGraph& seq) {
    char prefixBuf[64];
    snprintf(prefixBuf, sizeof prefixBuf, "sequenceGraph.%d.", seq.kmerSize);
    const std::string prefix = prefixBuf;
    dumpGraph(seq, prefix + "1.dot");
    // Zipping first turns a detached linear chain into a single vertex, which the orphan removal
    // after it can then drop.
    SeqGraphUtil::zipChains(seq);
    dumpGraph(seq, prefix + "2.zipped.dot");
    seq.removeSingletonOrphanVertices();
    dumpGraph(seq, prefix + "3.removeSingletonOrphanVertices.dot");
    SeqGraph::Vertex src = seq.referenceSource();
    if (src) {
        // Keep what is connected to the reference source, edges followed either way.
        std::unordered_set<SeqGraph::Vertex> seen{src};
        // An explicit stack avoids deep recursion on long graphs. Vertices enter seen when pushed,
        // so each is pushed at most once and cycles end.
        std::vector<SeqGraph::Vertex> stack{src};
        while (!stack.empty()) {
            SeqGraph::Vertex v = stack.back();
            stack.pop_back();
            for (const auto& e : seq.outEdges(v))
                if (seen.insert(seq.target(e)).second) stack.push_back(seq.target(e));
            for (const auto& e : seq.inEdges(v))
                if (seen.insert(seq.source(e)).second) stack.push_back(seq.source(e));
        }
        for (SeqGraph::Vertex v : seq.vertexList())
            if (!seen.count(v)) seq.removeVertex(v);
    } else {
        // With no reference source nothing can be tied to the reference. The graph is emptied, the
        // test for both reference ends below fails, and the result is reference-only.
        for (SeqGraph::Vertex v : seq.vertexList()) seq.removeVertex(v);
    }
    dumpGraph(seq, prefix + "3.pruned.dot");
    const int dbg = (debugFlags & 4) ? 1 : 0;
    int passes = 0;
    SeqGraphUtil::simplifyGraph(dbg, seq, prefix + "1_", INT_MAX, &passes);
    // Keeps the highest count over both merges and over all k-mer sizes, since stats are reset
    // only in assemble.
    stats.maxSimplifyPasses = std::max(stats.maxSimplifyPasses, passes);
    dumpGraph(seq, prefix + "4.merged.dot");
    // Both ends are looked up afresh, because merging restructures the graph and src may no longer
    // exist.
    if (seq.referenceSource() && seq.referenceSink()) {
        seq.keepReferenceConnectedPaths();
        SeqGraphUtil::simplifyGraph(dbg, seq, prefix + "2_", INT_MAX, &passes);
        stats.maxSimplifyPasses = std::max(stats.maxSimplifyPasses, passes);
        // A lone vertex would be both source and sink with no edge between them. The added empty
        // sink gives the reference path one edge, and its empty sequence leaves the path's bases
        // unchanged.
        if (seq.vertexCount() == 1) {
            SeqGraph::Vertex only = seq.vertexList()[0];
            SeqStringVertex empty;
            empty.id = seq.vertexIdCounter ? (*seq.vertexIdCounter)++ : -1;
            SeqGraph::Vertex added = seq.addRawVertex(std::move(empty));
            seq.addEdge(only, added, SimpleEdge(true, 0));
        }
        dumpGraph(seq, prefix + "5.final.dot");
        return ASSEMBLY_VARIATION;
    }
    return ASSEMBLY_REFERENCE_ONLY;
}

// Spells out the reference path by following the first reference edge from each vertex, and throws
// unless the path starts with the full reference. For reference ACGT, the paths ACGT and ACGTAA
// pass, while ACG and ACCT throw.
void ReadThreadingAssembler::checkRefPath(const SeqGraph& graph, const Haplotype& reference) {
    SeqGraph::Vertex src = graph.referenceSource(), sink = graph.referenceSink();
    if (!src) throw std::runtime_error("reference source vertex is NULL_Vertex");
    if (!sink) throw std::runtime_error("reference sink vertex is NULL_Vertex");
    std::string path = graph.vdata(src).sequence;
    std::unordered_set<SeqGraph::Vertex> seen{src};
    SeqGraph::Vertex cur = src;
    while (cur != sink) {
        SeqGraph::Vertex next = nullptr;
        auto r = boost::out_edges(cur, graph);
        for (auto it = r.first; it != r.second; ++it)
            if (graph.edata(*it).isRef) {
                next = boost::target(*it, graph);
                break;
            }
        // A dead end or a loop among reference edges only stops the walk. The comparison below
        // then judges the bases gathered so far.
        if (!next || !seen.insert(next).second) break;
        path += graph.vdata(next).sequence;
        cur = next;
    }
    const std::string ref = reference.sequence();
    if (path.size() < ref.size() || path.compare(0, ref.size(), ref) != 0) {
        throw std::runtime_error("Mismatch between the reference haplotype and the reference path. for graph "
                                 "SeqBaseGraph_kmerSize=" +
                                 std::to_string(graph.kmerSize) + "_ graph = " + path + " haplotype = " + ref);
    }
}

// Takes up to maxPaths paths from each graph and hands them to findHaplotypes. An empty reference
// cannot be aligned to, so out is then left as it was. A failure in one graph is logged;
// haplotypes already added stay, and the next graph is processed.
void ReadThreadingAssembler::computeCigars(const std::list<SeqGraph*>& graphs, const Haplotype& reference,
                                           std::map<SeqGraph*, AssemblyResult*>& results, AssemblyResultSet& out) {
    static TimerStats* tCigar = namedTimer("\"assemble_computecigar\"");
    if (reference.length == 0) {
        if (assemblerLog.enabled(LOG_WARN)) assemblerLog.log(LOG_WARN, "Warning in Smith-Waterman: zero ref length");
        return;
    }
    for (SeqGraph* g : graphs) {
        std::vector<GraphPath> paths;
        g->findBestPaths(maxPaths, &paths, (debugFlags & 4) != 0);
        // Every graph passed in must have its entry in results, as operator[] would otherwise
        // insert a null result.
        AssemblyResult* r = results[g];
        ScopedTimer st(tCigar);
        try {
            findHaplotypes(r, paths, out, reference.location, reference.bases, static_cast<int>(reference.length),
                           g->kmerSize);
        } catch (const std::exception& e) {
            assemblerLog.log(LOG_ERROR, "%s", e.what());
        }
    }
}

// Works in three stages: drop duplicates and accept reference paths directly, align the remaining
// paths one by one or as a sorted batch, then add those whose cigar spans the whole reference. The
// haplotypes are freed on return, so the pointers passed to out are valid no longer than that.
void ReadThreadingAssembler::findHaplotypes(AssemblyResult* result, const std::vector<GraphPath>& paths,
                                            AssemblyResultSet& out, const GenomeLoc& refLoc, const char* refBases,
                                            int refLen, int kmerSize) {
    std::vector<std::unique_ptr<Haplotype>> fresh;
    std::set<std::string> taken;
    size_t longest = 0;
    for (const GraphPath& p : paths) {
        std::unique_ptr<Haplotype> h(new Haplotype(p.bases.data(), p.bases.size(), p.isRef));
        // out catches what earlier graphs found, taken catches repeats within this list. The first
        // path with given bases wins, and its score is the one kept.
        if (out.contains(*h) || !taken.insert(p.bases).second) continue;
        h->score = p.score;
        h->location = refLoc;
        // The reference path needs no alignment: for a reference of 300 bases its cigar is simply
        // 300M.
        if (p.isRef) {
            h->cigar.add(refLen, CigarOperator::M);
            out.add(h.get(), result);
            continue;
        }
        longest = std::max(longest, p.bases.size());
        fresh.push_back(std::move(h));
    }
    const size_t n = fresh.size();
    // Small sets are aligned independently. Above the threshold, the batch route shares alignment
    // rows between neighbours to save work.
    if (static_cast<int>(n) <= batchAlignThreshold) {
        for (auto& h : fresh)
            if (!CigarUtils::haplotypeCigar(refBases, refLen, h->bases, static_cast<int>(h->length), h->cigar))
                h->cigar.clear();
    } else {
        SMITHWATERMAN::OverhangWorkspace ws;
        // Sized for the longest haplotype so that one workspace serves the whole batch. It lives
        // in the scratch members, so later calls can reuse it.
        CigarUtils::prepareOverhangWorkspace(scratchSize, scratchBuffer, refLen, static_cast<int>(longest), ws);
        // Sorting puts haplotypes with long common prefixes side by side: ACGTA and ACGTC share
        // four bases, hence the rows for them. With two haplotypes the shared prefix is the same
        // in either order, so no sort is needed.
        if (n > 2)
            std::sort(fresh.begin(), fresh.end(), [](const auto& a, const auto& b) {
                return std::string_view(a->bases, a->length) < std::string_view(b->bases, b->length);
            });
        // The views must be taken after the sort, because rows[i] has to describe fresh[i] and its
        // predecessor.
        std::vector<std::string_view> views;
        for (auto& h : fresh) views.emplace_back(h->bases, h->length);
        std::vector<CigarUtils::OverhangRows> rows = CigarUtils::overhangRows(views);
        bool previousBad = false;
        for (size_t i = 0; i < n; ++i) {
            Haplotype& h = *fresh[i];
            CigarUtils::OverhangRows r = rows[i];
            // After an unusable alignment its rows are not relied on, so this haplotype starts
            // without a reused prefix.
            if (previousBad) {
                r.reusePrefixRows = 0;
                r.prevSuffixRows = 1;
            }
            bool ok = CigarUtils::haplotypeCigarOverhang(refBases, refLen, h.bases, static_cast<int>(h.length),
                                                         h.cigar, r.reusePrefixRows, r.lastForwardRow,
                                                         r.prevSuffixRows, r.curSuffixRows, static_cast<int>(longest),
                                                         ws);
            if (!ok) h.cigar.clear();
            bool hasN = false;
            for (const CigarElement& e : h.cigar)
                if (e.op == CigarOperator::N) hasN = true;
            // Applies the same conditions as the final filter below; the two should be changed
            // together.
            previousBad = !ok || h.cigar.empty() || hasN || h.cigar.getRefLength() < 30 ||
                          h.cigar.getRefLength() != refLen;
        }
    }
    // Both routes end here. A failed alignment left an empty cigar and is skipped.
    for (auto& h : fresh) {
        if (h->cigar.empty()) continue;
        bool hasN = false;
        for (const CigarElement& e : h->cigar)
            if (e.op == CigarOperator::N) hasN = true;
        // The cigar must consume exactly the whole reference. For refLen 300, 100M5D195M covers
        // 300 and passes, while 100M5I195M covers only 295 and is dropped.
        const int covered = h->cigar.getRefLength();
        if (hasN || covered < 30 || covered != refLen) continue;
        out.add(h.get(), result);
        if (debug)
            assemblerLog.log(LOG_INFO, "Adding haplotype %s from graph with kmer %d", h->cigar.toString().c_str(), kmerSize);
    }
}

// Runs findHaplotypes on plain sequences, without building graphs, and maps each accepted sequence
// to its cigar. Sequences without an acceptable alignment are absent from the map. The 25 is a
// placeholder size, but it must be the same in the graph, the call and the lookup in the handler.
std::map<std::string, std::string> ReadThreadingAssembler::cigarsForSequences(
    const std::vector<std::string>& sequences, const std::vector<bool>& isRef, const std::string& reference,
    int batchThreshold, int* scratchSize, void** scratch) {
    ReadThreadingAssembler rta;
    rta.batchAlignThreshold = batchThreshold;
    rta.scratchSize = scratchSize ? *scratchSize : 0;
    rta.scratchBuffer = scratch ? *scratch : nullptr;
    AssemblyResultSet set;
    AssemblyResult* result = new AssemblyResult(ASSEMBLY_VARIATION, new SeqGraph(25));
    std::vector<GraphPath> paths;
    // isRef may be shorter than sequences; entries beyond its end count as non-reference.
    for (size_t i = 0; i < sequences.size(); ++i) paths.push_back({0.0, sequences[i], i < isRef.size() && isRef[i]});
    std::map<std::string, std::string> out;
    try {
        set.add(result);
        rta.findHaplotypes(result, paths, set, GenomeLoc(), reference.data(), static_cast<int>(reference.size()), 25);
    } catch (...) {
        // Once set holds the result under its size, deleting it here as well would free it twice.
        if (!set.resultsByKmerSize.count(25)) delete result;
        throw;
    }
    // Sequences and cigars are copied out as strings before clear, since the haplotypes belong to
    // set.
    for (const Haplotype* h : set.haplotypes) out[h->sequence()] = h->cigar.toString();
    set.clear();
    // The workspace stays with the caller.
    if (scratchSize) *scratchSize = rta.scratchSize;
    if (scratch) *scratch = rta.scratchBuffer;
    // The destructor frees this member, which would invalidate the pointer just handed back.
    rta.scratchBuffer = nullptr;
    return out;
}

// Writes the graphs into one digraph. In debug mode only the first graph with a k-mer size below
// 50 is written; otherwise all are.
void ReadThreadingAssembler::printGraphs(const std::list<SeqGraph*>& graphs, std::ostream& out) const {
    out << "digraph assemblyGraphs {\n";
    for (const SeqGraph* g : graphs) {
        if (debug && g->kmerSize >= 50) {
            assemblerLog.log(LOG_INFO, "Skipping writing of graph with kmersize %d", g->kmerSize);
            continue;
        }
        // Passes false where dumpGraph passes true, as the enclosing digraph braces are written by
        // this method.
        g->printGraph(out, pruneFactor, false);
        if (debug) break;
    }
    out << "}\n";
}

}  // namespace korva::assembler
