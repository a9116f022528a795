// Assembly graphs: reference source and sink, edges, pruning, cleaning, conversion, dot text and best paths;
// the assembly result set.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <sstream>

#include "algo/assembler/assemblyresult.h"
#include "algo/assembler/graph.h"
#include "algo/assembler/kmer.h"
#include "support/scratch.h"

namespace korva::assembler {

using namespace GRAPH;

namespace {

// Graph lookups return these handles, and nullptr stands for no vertex, as the source lookup after
// removeVertex(c) shows.
typedef SeqGraph::Vertex V;

// Sets only the bases and the id. The default -1 will do wherever ids are not looked at; the dot
// test passes distinct ids because each printed vertex name is built from the id and the bases.
V vertex(SeqGraph& g, const std::string& seq, int id = -1) {
    V v = g.addVertex();
    g.vdata(v).sequence = seq;
    g.vdata(v).id = id;
    return v;
}

// pruneFactor decides which edges come out dotted and grey, so the caller picks it to fit the
// multiplicities in its graph.
std::string dot(const SeqGraph& g, int pruneFactor) {
    std::ostringstream os;
    g.printGraph(os, pruneFactor, true);
    return os.str();
}

// With no edges at all, the lone vertex has to serve as both ends of the reference. That also
// shields it from the orphan removal, which would otherwise empty the graph.
TEST(Graph, SingleVertexIsSourceAndSink) {
    SeqGraph g(10);
    V a = vertex(g, "ACGT");
    EXPECT_EQ(g.referenceSource(), a);
    EXPECT_EQ(g.referenceSink(), a);
    g.removeSingletonOrphanVertices();
    EXPECT_EQ(g.vertexCount(), 1u);
    std::vector<GraphPath> paths;
    g.findBestPaths(128, &paths, false);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].bases, "ACGT");
    // No edge is crossed, so nothing is added to the score and it stays at log10(1) = 0.
    EXPECT_EQ(paths[0].score, 0.0);
    EXPECT_TRUE(paths[0].isRef);
}

TEST(Graph, ReferenceSourceSinkAndEdges) {
    SeqGraph g(10);
    V a = vertex(g, "A"), b = vertex(g, "C"), c = vertex(g, "G"), d = vertex(g, "T");
    g.addEdge(a, b, SimpleEdge(true, 1));
    g.addEdge(c, d, SimpleEdge(true, 1));  // the reference path is cut between b and c
    // Both a and c start a reference stretch, and both b and d end one. The answers are the
    // vertices added earlier, a and b.
    EXPECT_EQ(g.referenceSource(), a);
    EXPECT_EQ(g.referenceSink(), b);
    // A cached vertex wins while it is in the graph.
    g.referenceSourceCache = c;
    EXPECT_EQ(g.referenceSource(), c);
    g.removeVertex(c);
    // With the cached vertex removed the lookup gives nullptr; it does not fall back to a,
    // although the reference edge a -> b is still in the graph.
    EXPECT_EQ(g.referenceSource(), nullptr);
    EXPECT_FALSE(g.removeVertex(nullptr));
    // Adding the same pair twice gives one edge with the summed multiplicity; reference once makes it reference.
    SeqGraph h(10);
    V x = vertex(h, "A"), y = vertex(h, "C");
    h.addEdge(x, y, SimpleEdge(false, 2));
    auto e = h.addEdge(x, y, SimpleEdge(true, 3));
    EXPECT_EQ(h.edgeCount(), 1u);
    EXPECT_EQ(h.edata(e).multiplicity, 5);
    EXPECT_TRUE(h.edata(e).isRef);
}

// ref: s -> a -> t; a weak side chain s -> b1 -> b2 -> t.
struct Diamond {
    // K-mer size 3, matching the length of every entry in texts.
    SeqKmerGraph g{3, nullptr, 1};
    // Neighbours in the graph need not overlap as k-mers: AAC and GTT are joined by a raw edge
    // although they share no two-base overlap. The tests depend on the shape and the weights
    // alone.
    std::vector<std::string> texts{"AAA", "AAC", "ACG", "CGT", "GTT"};
    // Each vertex points at an element here, and each element is built from a pointer into texts.
    // Neither vector may grow once vertices exist, and a copied Diamond would still point into the
    // one it was copied from.
    std::vector<Kmer> kmers;
    SeqKmerGraph::Vertex s, a, b1, b2, t;
    // k picks the k-mer and doubles as kmerId; id is what the dot text prints in the vertex name.
    SeqKmerGraph::Vertex add(int k, int id) {
        MultiSampleKmerVertex v;
        v.kmer = &kmers[k];
        v.id = id;
        v.kmerId = k;
        return g.addRawVertex(v);
    }
    // The three arguments are the multiplicities along the side chain, from s to t. The reference
    // edges have a fixed 5, above the pruning limit the tests use.
    explicit Diamond(int weak1, int weak2, int weak3) {
        // All k-mers go in before the first add, since a reallocation would invalidate the
        // addresses the vertices take. Inside this loop t is a string that hides the vertex member
        // t.
        for (auto& t : texts) kmers.push_back({t.size(), t.data(), 0});
        s = add(0, 0), a = add(1, 1), b1 = add(2, 2), b2 = add(3, 3), t = add(4, 4);
        g.addRawEdge(s, a, g.createEdge(true, 5));
        g.addRawEdge(a, t, g.createEdge(true, 5));
        g.addRawEdge(s, b1, g.createEdge(false, weak1));
        g.addRawEdge(b1, b2, g.createEdge(false, weak2));
        g.addRawEdge(b2, t, g.createEdge(false, weak3));
    }
};

// A chain is judged as a whole. With limit 2, the weights 1, 1, 1 all fall short and the chain
// goes; in 1, 2, 1 a single edge reaches the limit and saves its weaker neighbours too.
TEST(Graph, PruneLowWeightChains) {
    Diamond weak(1, 1, 1);
    weak.g.pruneLowWeightChains(2);
    // Five edges less the three of the side chain leave s -> a -> t.
    EXPECT_EQ(weak.g.edgeCount(), 2u);
    EXPECT_EQ(weak.g.vertexCount(), 3u);  // b1 and b2 went with their edges
    Diamond kept(1, 2, 1);
    kept.g.pruneLowWeightChains(2);
    EXPECT_EQ(kept.g.edgeCount(), 5u);
    EXPECT_EQ(kept.g.vertexCount(), 5u);
}

TEST(Graph, DotText) {
    SeqGraph g(10);
    V a = vertex(g, "ACGT", 0), b = vertex(g, "C", 1), c = vertex(g, "G", 2), d = vertex(g, "T", 3),
      e = vertex(g, "A", 4);
    // The info text is appended to the label, giving "A+", but stays out of the vertex name
    // SV_4_A.
    g.vdata(e).info = "+";
    g.addEdge(a, b, SimpleEdge(false, 0));
    g.addEdge(a, c, SimpleEdge(false, 1));
    g.addEdge(b, d, SimpleEdge(true, 2));
    g.addEdge(c, d, SimpleEdge(false, 3));
    g.addEdge(d, e, SimpleEdge(true, 7));
    // With factor 2, multiplicities 1 and 2 are drawn dotted and grey, while 0, 3 and 7 are plain,
    // so an edge of weight 0 does not count as prunable here. A reference edge gets a second, red
    // line after its labelled one. Edges come before vertices, and the comparison is exact, so any
    // change in order or spacing fails.
    EXPECT_EQ(dot(g, 2),
              "digraph assemblyGraphs {\n"
              "\tSV_0_ACGT -> SV_1_C [label=\"0\"];\n"
              "\tSV_0_ACGT -> SV_2_G [style=dotted,color=grey,label=\"1\"];\n"
              "\tSV_1_C -> SV_3_T [style=dotted,color=grey,label=\"2\"];\n"
              "\tSV_1_C -> SV_3_T [color=red];\n"
              "\tSV_2_G -> SV_3_T [label=\"3\"];\n"
              "\tSV_3_T -> SV_4_A [label=\"7\"];\n"
              "\tSV_3_T -> SV_4_A [color=red];\n"
              "\tSV_0_ACGT [label=\"ACGT\",shape=box]\n"
              "\tSV_1_C [label=\"C\",shape=box]\n"
              "\tSV_2_G [label=\"G\",shape=box]\n"
              "\tSV_3_T [label=\"T\",shape=box]\n"
              "\tSV_4_A [label=\"A+\",shape=box]\n"
              "}\n");
    // The k-mer graph: names carry the whole k-mer, labels the last base once the vertex has an in-edge, and
    // edges show multiplicity and pruning multiplicity.
    Diamond k(1, 1, 1);
    std::ostringstream os;
    k.g.printGraph(os, 0, false);
    // Searching for two lines in one string also checks that they are adjacent. Factor 0 leaves
    // the edge without the dotted style.
    EXPECT_NE(os.str().find("\tMV_0_AAA -> MV_1_AAC [label=\"5/5\"];\n\tMV_0_AAA -> MV_1_AAC [color=red];\n"),
              std::string::npos);
    // AAA has no in-edge and shows all its bases; AAC is entered from AAA and shows only its C.
    EXPECT_NE(os.str().find("\tMV_0_AAA [label=\"AAA\",shape=box]\n\tMV_1_AAC [label=\"C\",shape=box]\n"),
              std::string::npos);
}

TEST(Graph, FromKmerGraph) {
    // The second k-mer is the first moved on by one base, so it adds only its last base, C. Both
    // strings must outlive the k-mers built on their data.
    std::string a = "ACGTA", b = "CGTAC";
    std::vector<Kmer> kmers{{5, a.data(), 0}, {5, b.data(), 0}};
    SeqKmerGraph kg(5, nullptr, 1);
    MultiSampleKmerVertex va, vb;
    va.kmer = &kmers[0];
    vb.kmer = &kmers[1];
    va.info = "+";
    auto x = kg.addRawVertex(va), y = kg.addRawVertex(vb);
    kg.addRawEdge(x, y, kg.createEdge(true, 4));
    // Passed by address: each converted vertex takes the current value as its id and moves it on,
    // so two vertices get 7 and 8 and leave 9 behind.
    int counter = 7;
    // The conversion returns a raw pointer that the caller owns.
    std::unique_ptr<SeqGraph> sg(SeqGraph::fromKmerGraph(kg, &counter));
    EXPECT_EQ(counter, 9);
    EXPECT_EQ(sg->kmerSize, 5);
    auto vs = sg->vertexList();
    ASSERT_EQ(vs.size(), 2u);
    // Nothing leads into the first vertex, so it keeps the whole k-mer. Joined with the C of the
    // next one, the path spells ACGTAC.
    EXPECT_EQ(sg->vdata(vs[0]).sequence, "ACGTA");
    EXPECT_EQ(sg->vdata(vs[0]).info, "+");
    EXPECT_EQ(sg->vdata(vs[0]).id, 7);
    EXPECT_EQ(sg->vdata(vs[1]).sequence, "C");
    auto es = sg->edgeList();
    ASSERT_EQ(es.size(), 1u);
    EXPECT_EQ(sg->edata(es[0]).multiplicity, 4);
    EXPECT_TRUE(sg->edata(es[0]).isRef);
    SeqKmerGraph bad(0, nullptr, 1);
    try {
        // The delete matters only if the call wrongly returns a graph; normally the exception
        // leaves before it.
        delete SeqGraph::fromKmerGraph(bad, &counter);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "kmerSize must >= 1");
    }
}

TEST(Graph, CyclesAndCleaning) {
    SeqGraph g(10);
    V a = vertex(g, "A"), b = vertex(g, "C"), c = vertex(g, "G"), d = vertex(g, "T"), orphan = vertex(g, "N");
    g.addEdge(a, b, SimpleEdge(true, 1));
    g.addEdge(b, c, SimpleEdge(true, 1));
    EXPECT_FALSE(g.hasCycles());
    // c -> d -> b leads back into the reference path and closes the loop b, c, d.
    g.addEdge(c, d, SimpleEdge(false, 1));
    g.addEdge(d, b, SimpleEdge(false, 1));
    EXPECT_TRUE(g.hasCycles());
    g.removeSingletonOrphanVertices();
    // Only the vertex without edges is dropped, five down to four. The cycle does not get in the
    // way of this or of the next cleaning step.
    EXPECT_EQ(g.vertexCount(), 4u);
    (void)orphan;
    // d is reached from the source and reaches the sink: it stays.
    g.keepReferenceConnectedPaths();
    EXPECT_EQ(g.vertexCount(), 4u);
    SeqGraph h(10);
    V p = vertex(h, "A"), q = vertex(h, "C"), dead = vertex(h, "G"), pre = vertex(h, "T"), post = vertex(h, "T");
    h.addEdge(p, q, SimpleEdge(true, 1));
    // Three ways of being off the path: dead is reached from the source but leads nowhere, pre
    // only leads into the source, and post lies behind the sink.
    h.addEdge(p, dead, SimpleEdge(false, 1));
    h.addEdge(pre, p, SimpleEdge(false, 1));
    h.addEdge(q, post, SimpleEdge(false, 1));
    h.keepReferenceConnectedPaths();  // the dead end and the tails are not on a source-to-sink path
    EXPECT_EQ(h.vertexCount(), 2u);
    SeqGraph t(10);
    V s = vertex(t, "A"), m = vertex(t, "C"), k = vertex(t, "G"), before1 = vertex(t, "T"), before2 = vertex(t, "T"),
      after = vertex(t, "A");
    t.addEdge(s, m, SimpleEdge(true, 1));
    t.addEdge(m, k, SimpleEdge(true, 1));
    // A lead-in of two vertices, so the trimming has to follow the chain backwards and not stop at
    // the direct neighbour of s.
    t.addEdge(before2, before1, SimpleEdge(false, 1));
    t.addEdge(before1, s, SimpleEdge(false, 1));
    t.addEdge(k, after, SimpleEdge(false, 1));
    // Source and sink are set by hand, which fixes the stretch from s to k as the part to keep.
    t.referenceSourceCache = s;
    t.referenceSinkCache = k;
    t.trimNonReferenceEnds();
    // s, m and k remain with the two edges between them; before1, before2 and after go with their
    // three edges.
    EXPECT_EQ(t.vertexCount(), 3u);
    EXPECT_EQ(t.edgeCount(), 2u);
    SeqGraph none(10);
    // Two vertices without edges: unlike the single-vertex graph, nothing marks either as the
    // reference, so there is no source or sink and the call throws.
    vertex(none, "A");
    vertex(none, "C");
    try {
        none.keepReferenceConnectedPaths();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "must have ref source and sink");
    }
}

// A path scores the sum of log10(edge weight / total weight leaving the same vertex). The edges
// into the sink are the only way out of x and y, so their share is 1 and they add 0.
TEST(Graph, BestPaths) {
    // Source with edges of multiplicity 3 and 1 through single vertices to the sink.
    SeqGraph g(10);
    V s = vertex(g, "AC"), x = vertex(g, "G"), y = vertex(g, "T"), t = vertex(g, "CA");
    g.addEdge(s, x, SimpleEdge(false, 1));
    g.addEdge(s, y, SimpleEdge(true, 3));
    g.addEdge(x, t, SimpleEdge(false, 1));
    g.addEdge(y, t, SimpleEdge(true, 3));
    // The stale entry must be gone afterwards: results replace the vector's contents and are not
    // appended.
    std::vector<GraphPath> paths{{1, "old", false}};
    g.findBestPaths(128, &paths, false);
    ASSERT_EQ(paths.size(), 2u);
    // The vertex sequences are joined in path order, AC + T + CA, and the better score comes
    // first.
    EXPECT_EQ(paths[0].bases, "ACTCA");
    EXPECT_DOUBLE_EQ(paths[0].score, std::log10(3.0 / 4));
    EXPECT_TRUE(paths[0].isRef);
    EXPECT_EQ(paths[1].bases, "ACGCA");
    EXPECT_DOUBLE_EQ(paths[1].score, std::log10(1.0 / 4));
    // One non-reference edge is enough to make the path non-reference.
    EXPECT_FALSE(paths[1].isRef);
    // Ids become vertex-list positions.
    EXPECT_EQ(g.vdata(t).id, 3);

    // Three equal edges, limit 2: the first and the third (heap order).
    SeqGraph h(10);
    V a = vertex(h, "A"), b1 = vertex(h, "C"), b2 = vertex(h, "G"), b3 = vertex(h, "T"), z = vertex(h, "A");
    h.addEdge(a, b1, SimpleEdge(true, 2));
    h.addEdge(a, b2, SimpleEdge(false, 2));
    h.addEdge(a, b3, SimpleEdge(false, 2));
    h.addEdge(b1, z, SimpleEdge(true, 2));
    h.addEdge(b2, z, SimpleEdge(false, 2));
    h.addEdge(b3, z, SimpleEdge(false, 2));
    // All three paths score log10(2/6), so the scores alone cannot say which two survive. The
    // expected pair pins down the tie order, which callers would see change if the queue were
    // handled differently.
    h.findBestPaths(2, &paths, false);
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0].bases, "ACA");
    EXPECT_EQ(paths[1].bases, "ATA");

    // Multiplicity 0 weighs 0.5; a dead end that is not the sink adds neither paths nor weight.
    SeqGraph k(10);
    V r = vertex(k, "A"), m0 = vertex(k, "C"), m1 = vertex(k, "G"), dead = vertex(k, "T"), end = vertex(k, "A");
    k.addEdge(r, m0, SimpleEdge(true, 0));
    k.addEdge(r, m1, SimpleEdge(false, 1));
    // Had this weight been counted, m1 would have a share of 1/101.5, not 1/1.5.
    k.addEdge(r, dead, SimpleEdge(false, 100));
    k.addEdge(m0, end, SimpleEdge(true, 1));
    k.addEdge(m1, end, SimpleEdge(false, 1));
    k.findBestPaths(128, &paths, false);
    ASSERT_EQ(paths.size(), 2u);
    // The order follows the score alone: the path through m1 comes ahead of the reference path
    // through m0.
    EXPECT_EQ(paths[0].bases, "AGA");
    EXPECT_DOUBLE_EQ(paths[0].score, std::log10(1.0 / 1.5));
    EXPECT_DOUBLE_EQ(paths[1].score, std::log10(0.5 / 1.5));
}

// Neither path exists, yet both calls report success, so the files are not needed while the check
// is off. This relies on graphCheckEnabled being false, which is why the next test resets it.
TEST(Graph, GraphFileCheckIsOff) {
    EXPECT_TRUE(checkGraphFile("/nonexistent/graph.dot"));
    EXPECT_EQ(compareFiles("/nonexistent/a", "/nonexistent/b"), 0);
}

// Switched on, a graph file that differs from its stored copy, or has none, throws naming the files: the
// walker thread ends the run with that line instead of exiting under the run's other threads.
TEST(Graph, GraphFileCheckThrowsOnDifference) {
    scratch::ScratchDir dir("korva_graph");
    ASSERT_FALSE(dir.path().empty());
    const std::string file = dir.path() + "/g.dot";
    graphCheckDirectory = dir.path() + "/stored";
    // The stored copy sits at the check directory plus the full path of the graph file, so its
    // parent directories have to be created first.
    const std::string stored = graphCheckDirectory + file;
    std::filesystem::create_directories(std::filesystem::path(stored).parent_path());
    scratch::writeFile(file, "digraph {}\n");
    // Global switches, shared with every other test in the process; both are put back after the
    // loop.
    graphCheckEnabled = true;
    struct Case {
        const char* stored;  // null: no stored copy
        const char* error;   // null: the check passes
    } cases[] = {{"digraph {}\n", nullptr}, {"digraph { a }\n", "Have diff between "}, {nullptr, "Cannot open file "}};
    for (const Case& c : cases) {
        // Clears the copy left by the case before, so that the last case really has none. Removing
        // a file that is not there is no error.
        std::filesystem::remove(stored);
        if (c.stored) scratch::writeFile(stored, c.stored);
        if (!c.error) {
            // Whatever the passing check prints is caught and dropped to keep the test output
            // quiet.
            testing::internal::CaptureStdout();
            EXPECT_TRUE(checkGraphFile(file));
            testing::internal::GetCapturedStdout();
            continue;
        }
        try {
            checkGraphFile(file);
            // Non-fatal on purpose: FAIL would return from the test and skip the reset of the
            // global switches.
            ADD_FAILURE() << "no error for " << c.error;
        } catch (const std::runtime_error& e) {
            // rfind with position 0 can match only at the start, so this tests that the message
            // begins with the expected text.
            EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
            // For a difference the message must name the graph file; for a missing copy it must
            // name the stored path that could not be opened.
            EXPECT_NE(std::string(e.what()).find(c.stored ? file : stored), std::string::npos) << e.what();
        }
    }
    graphCheckEnabled = false;
    graphCheckDirectory.clear();
}

// The haplotype is made from a pointer and a length, so callers keep the string in a named
// variable for as long as they use the haplotype.
Haplotype hap(const std::string& s, bool isRef = false) {
    Haplotype h(s.data(), s.size(), isRef);
    return h;
}

// An empty result means that nothing was thrown. Only AssemblyError is caught; another exception
// type escapes and fails the test.
std::string thrown(const std::function<void()>& f) {
    try {
        f();
    } catch (const AssemblyError& e) {
        return e.what();
    }
    return "";
}

TEST(AssemblyResultSet, AddsWithoutDuplicates) {
    AssemblyResultSet set;
    std::string b1 = "ACGT", b2 = "ACGT", b3 = "ACG", b4 = "ACGA";
    Haplotype ref = hap(b1, true), same = hap(b2), shorter = hap(b3), other = hap(b4, true);
    EXPECT_TRUE(set.add(&ref));
    // Equality goes by the bases: same is refused although it is not marked as reference and ref
    // is.
    EXPECT_FALSE(set.add(&same));
    EXPECT_TRUE(set.add(&shorter));
    EXPECT_TRUE(set.add(&other));
    EXPECT_EQ(set.haplotypes.size(), 3u);
    EXPECT_EQ(set.referenceHaplotype, set.haplotypes.front());  // the second reference does not replace it
    EXPECT_EQ((*set.haplotypeSet.begin())->sequence(), "ACG");  // shorter first
    b1[0] = 'T';  // the set holds copies
    EXPECT_EQ(set.haplotypes.front()->sequence(), "ACGT");

    // A result the set accepts is left to the set. Only the refused ones, other10 and failed2, are
    // deleted here.
    AssemblyResult* r10 = new AssemblyResult(ASSEMBLY_VARIATION, new SeqGraph(10));
    EXPECT_TRUE(set.add(r10));
    // Adding the same object again is harmless and returns false; a different object with the same
    // k-mer size throws.
    EXPECT_FALSE(set.add(r10));
    AssemblyResult* other10 = new AssemblyResult(ASSEMBLY_VARIATION, new SeqGraph(10));
    EXPECT_EQ(thrown([&] { set.add(other10); }), "a different assembly result with the same kmerSize was already added");
    delete other10;
    // A failed result may come without a graph. It is filed under k-mer size -1, so a second
    // failed result collides just as two results of size 10 do.
    AssemblyResult* failed1 = new AssemblyResult(ASSEMBLY_FAILED, nullptr);
    AssemblyResult* failed2 = new AssemblyResult(ASSEMBLY_FAILED, nullptr);
    EXPECT_TRUE(set.add(failed1));
    EXPECT_EQ(thrown([&] { set.add(failed2); }), "a different assembly result with the same kmerSize was already added");
    delete failed2;
    EXPECT_EQ(set.resultKmerSizes, (std::set<int>{-1, 10}));
    // ASSEMBLY_VARIATION needs a graph; the 2 in the message is its numeric value.
    EXPECT_EQ(thrown([] { AssemblyResult r(ASSEMBLY_VARIATION, nullptr); }), "graph is NULL, status is 2");
    // The cast picks the overload, since a bare nullptr would fit both pointer types.
    EXPECT_EQ(thrown([&] { set.add(static_cast<const Haplotype*>(nullptr)); }), "input haplotype == NULL");
    EXPECT_EQ(thrown([&] { set.add(static_cast<AssemblyResult*>(nullptr)); }), "NULL AssemblyResult");
    // same is already in the set, yet the call throws and does not return false: the null result
    // is checked before the duplicate.
    EXPECT_EQ(thrown([&] { set.add(&same, nullptr); }), "input assembly result == NULL");

    testing::internal::CaptureStdout();
    EXPECT_FALSE(set.add(&same, r10));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "SW Error: this haplo has already been added\n");
    // The flag is still down although r10 with its variation status is in the set; a refused
    // haplotype does not raise it.
    EXPECT_FALSE(set.variationPresent);
    std::string b5 = "TTTT";
    Haplotype alt = hap(b5);
    // A new non-reference haplotype tied to a variation result is what raises the flag.
    EXPECT_TRUE(set.add(&alt, r10));
    EXPECT_TRUE(set.variationPresent);
    std::ostringstream os;
    set.dump(os);
    // The four haplotypes are ref, shorter, other and alt; sizes are listed in ascending order, so
    // the failed result's -1 leads.
    EXPECT_EQ(os.str(),
              "Ref haplotype coords unmapped\nHaplotype count 4\nKmer sizes count 2\nKmer sizes values -1,10,\n"
              "Kmer size -1 count 1\nKmer size 10 count 1\n");
    set.clear();
    EXPECT_TRUE(set.haplotypes.empty());
    EXPECT_TRUE(set.resultsByKmerSize.empty());
}

}  // namespace

}  // namespace korva::assembler
