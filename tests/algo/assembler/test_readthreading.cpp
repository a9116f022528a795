// Dangling-end recovery, sequence-graph simplification and the read-threading assembler on small built inputs.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "algo/assembler/dangling.h"
#include "algo/assembler/readthreadingassembler.h"
#include "algo/assembler/seqgraphutil.h"

namespace korva::assembler {

using namespace GRAPH;

namespace {

std::string randomRef(std::mt19937& rng, int n, int k) {
    for (;;) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
        std::set<std::string> seen;
        bool ok = true;
        for (int i = 0; i + k <= n && ok; ++i) ok = seen.insert(s.substr(i, k)).second;
        if (ok) return s;
    }
}

struct KGraph {
    KMerFactory factory;
    KmerGraphBuilder builder;
    std::unique_ptr<SeqKmerGraph> g;
    int counter = 0;
    KGraph(const PendingSequenceSet& set, int k) {
        builder.kmerSize = k;
        builder.factory = &factory;
        builder.pending = &set;
        g.reset(builder.build(&counter, 0));
    }
    SeqKmerGraph::Vertex danglingEnd(bool tail) {
        for (auto v : g->vertexList()) {
            if (tail && g->outDegree(v) == 0 && v != g->referenceSinkCache) return v;
            if (!tail && g->inDegree(v) == 0 && v != g->referenceSourceCache) return v;
        }
        return nullptr;
    }
};

// A read leaving the reference with a substitution and t more matching bases before it ends: the tail path holds
// the fork, the vertex of the substitution and t more vertices.
TEST(DanglingEnds, TailLengthLimit) {
    std::mt19937 rng(3);
    const int k = 5;
    std::string ref = randomRef(rng, 60, k);
    for (int t : {2, 3}) {
        std::string read = ref.substr(5, 25);
        read += ref[30] == 'A' ? 'C' : 'A';
        read += ref.substr(31, t);
        PendingSequenceSet set(k, 0);
        set.add("ref", "XXX_UNNAMED_XXX", ref.data(), 0, ref.size(), 1, true);
        set.add("read", "S", read.data(), 0, read.size(), 1, false);
        KGraph kg(set, k);
        ASSERT_TRUE(kg.g);
        auto end = kg.danglingEnd(true);
        ASSERT_TRUE(end);
        DanglingEndRecovery rec(&kg.factory, kg.g.get());
        DanglingCandidate c;
        ASSERT_TRUE(rec.alignTail(end, 1, 4, c) || t == 2);
        // Path = fork + substitution vertex + t vertices: 4 (= max(1, 4)) is too short, 5 is enough.
        const size_t edges = kg.g->edgeCount();
        EXPECT_EQ(rec.recoverDanglingTail(end, 1, 4), t == 2 ? 0 : 1) << "t " << t;
        if (t == 3) {
            EXPECT_EQ(c.danglingPath.size(), 5u);
            // The substitution's vertex now also leads back to the reference path.
            EXPECT_EQ(kg.g->edgeCount(), edges + 1);
            EXPECT_EQ(kg.g->outDegree(c.danglingPath[1]), 2u);
        }
    }
    // A weak edge (pruning multiplicity below the factor) next to the fork leaves only the fork: no edge.
    std::string read = ref.substr(5, 25) + (ref[30] == 'A' ? "C" : "A") + ref.substr(31, 3);
    PendingSequenceSet set(k, 0);
    set.add("ref", "XXX_UNNAMED_XXX", ref.data(), 0, ref.size(), 1, true);
    set.add("read", "S", read.data(), 0, read.size(), 1, false);
    KGraph kg(set, k);
    DanglingEndRecovery rec(&kg.factory, kg.g.get());
    EXPECT_EQ(rec.recoverDanglingTail(kg.danglingEnd(true), 2, 0), 0);
    try {
        rec.recoverDanglingTail(kg.g->referenceSourceCache, 1, 0);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "recover dangling tail for vertex out-degree > 0");
    }
}

TEST(DanglingEnds, HeadJoinsReference) {
    std::mt19937 rng(11);
    const int k = 5;
    std::string ref = randomRef(rng, 60, k);
    // A read that starts with a substitution and then follows the reference: a dangling head.
    std::string read = std::string(1, ref[20] == 'A' ? 'C' : 'A') + ref.substr(21, 25);
    PendingSequenceSet set(k, 0);
    set.add("ref", "XXX_UNNAMED_XXX", ref.data(), 0, ref.size(), 1, true);
    set.add("read", "S", read.data(), 0, read.size(), 1, false);
    set.add("read2", "S", read.data(), 0, read.size(), 1, false);
    KGraph kg(set, k);
    ASSERT_TRUE(kg.g);
    DanglingEndRecovery rec(&kg.factory, kg.g.get());
    auto head = kg.danglingEnd(false);
    ASSERT_TRUE(head);
    const size_t before = kg.g->vertexCount();
    rec.recoverDanglingHeads(1, 0);
    EXPECT_GE(kg.g->vertexCount(), before);
    kg.g->keepReferenceConnectedPaths();
    // The head's substitution is now on a path from the reference source.
    bool found = false;
    for (auto v : kg.g->vertexList())
        if (kg.g->vdata(v).kmerText() == read.substr(0, k)) found = true;
    EXPECT_TRUE(found);
}

SeqGraph::Vertex sv(SeqGraph& g, const std::string& s) {
    SeqStringVertex v;
    v.sequence = s;
    v.id = g.vertexIdCounter ? (*g.vertexIdCounter)++ : -1;
    return g.addRawVertex(v);
}

TEST(Simplification, DiamondsTailsAndSuffixes) {
    int counter = 0;
    // Middles without a common first or last base: no change, the id counter moves on by 2.
    SeqGraph d(10, &counter);
    auto top = sv(d, "ACGT"), m1 = sv(d, "AC"), m2 = sv(d, "GT"), bottom = sv(d, "TTTT");
    d.addEdge(top, m1, SimpleEdge(true, 1));
    d.addEdge(top, m2, SimpleEdge(false, 1));
    d.addEdge(m1, bottom, SimpleEdge(true, 1));
    d.addEdge(m2, bottom, SimpleEdge(false, 1));
    int before = counter;
    EXPECT_FALSE(SeqGraphUtil::mergeDiamondAt(d, top));
    EXPECT_EQ(counter, before + 2);
    // With a common last base the diamond is rewritten: the shared base moves into a vertex of its own.
    SeqGraph d2(10, &counter);
    top = sv(d2, "ACGT"), m1 = sv(d2, "ACG"), m2 = sv(d2, "TTG"), bottom = sv(d2, "CCCC");
    d2.addEdge(top, m1, SimpleEdge(true, 3));
    d2.addEdge(top, m2, SimpleEdge(false, 2));
    d2.addEdge(m1, bottom, SimpleEdge(true, 3));
    d2.addEdge(m2, bottom, SimpleEdge(false, 2));
    EXPECT_TRUE(SeqGraphUtil::mergeDiamondAt(d2, top));
    std::set<std::string> seqs;
    for (auto v : d2.vertexList()) seqs.insert(d2.vdata(v).sequence);
    EXPECT_EQ(seqs, (std::set<std::string>{"ACGT", "AC", "TT", "G", "CCCC"}));

    // Tails: 9 common bases are not enough, 10 are.
    for (int common : {9, 10}) {
        SeqGraph t(10, &counter);
        std::string p(common, 'G');
        auto tt = sv(t, "AAAA"), a = sv(t, p + "ACGT"), b = sv(t, p + "TTCA");
        t.addEdge(tt, a, SimpleEdge(true, 1));
        t.addEdge(tt, b, SimpleEdge(false, 1));
        EXPECT_EQ(SeqGraphUtil::mergeTailsAt(t, tt), common == 10) << common;
    }
    // A bottom whose predecessors are exactly the common suffix is not split; one longer predecessor is.
    SeqGraph s(10, &counter);
    auto x = sv(s, "AAAA"), y = sv(s, "CCCC"), p1 = sv(s, "GT"), p2 = sv(s, "GT"), b = sv(s, "TTTT");
    s.addEdge(x, p1, SimpleEdge(true, 1));
    s.addEdge(y, p2, SimpleEdge(false, 1));
    s.addEdge(p1, b, SimpleEdge(true, 1));
    s.addEdge(p2, b, SimpleEdge(false, 1));
    EXPECT_FALSE(SeqGraphUtil::splitSuffixAt(s, b));
    s.vdata(p2).sequence = "AGT";
    EXPECT_TRUE(SeqGraphUtil::splitSuffixAt(s, b));
    EXPECT_EQ(s.inDegree(b), 2u);  // one suffix vertex per former predecessor
    std::multiset<std::string> split;
    for (auto v : s.vertexList()) split.insert(s.vdata(v).sequence);
    EXPECT_EQ(split, (std::multiset<std::string>{"AAAA", "CCCC", "A", "GT", "GT", "TTTT"}));
    // Zipping stops where the reference status changes.
    SeqGraph z(10, &counter);
    auto z1 = sv(z, "A"), z2 = sv(z, "C"), z3 = sv(z, "G"), z4 = sv(z, "T");
    z.addEdge(z1, z2, SimpleEdge(true, 1));
    z.addEdge(z2, z3, SimpleEdge(true, 1));
    z.addEdge(z3, z4, SimpleEdge(false, 1));
    EXPECT_TRUE(SeqGraphUtil::zipChains(z));
    std::set<std::string> zs;
    for (auto v : z.vertexList()) zs.insert(z.vdata(v).sequence);
    EXPECT_EQ(zs, (std::set<std::string>{"ACG", "T"}));
    // Same shape, other ids: different graphs.
    std::unique_ptr<SeqGraph> copy(SeqGraphUtil::copyGraph(z));
    EXPECT_TRUE(SeqGraphUtil::sameGraph(z, *copy));
    copy->vdata(copy->vertexList()[0]).id += 100;
    EXPECT_FALSE(SeqGraphUtil::sameGraph(z, *copy));
}

TEST(ReadThreading, SimplifyStatuses) {
    std::vector<int> sizes{10};
    ReadThreadingAssembler rta;
    rta.kmerSizes = &sizes;
    // A reference-only chain zips to one vertex, which gains an empty vertex by a reference edge of multiplicity 0.
    SeqGraph g(10, &rta.sequenceVertexIdCounter);
    auto a = sv(g, "ACGTACGTAC"), b = sv(g, "G");
    g.addEdge(a, b, SimpleEdge(true, 2));
    EXPECT_EQ(rta.simplify(g), ASSEMBLY_VARIATION);
    ASSERT_EQ(g.vertexCount(), 2u);
    auto es = g.edgeList();
    ASSERT_EQ(es.size(), 1u);
    EXPECT_EQ(g.edata(es[0]).multiplicity, 0);
    EXPECT_TRUE(g.edata(es[0]).isRef);
    EXPECT_EQ(g.vdata(g.target(es[0])).sequence, "");
    // Without reference edges (and more than one vertex) there is no reference source: everything goes.
    SeqGraph n(10, &rta.sequenceVertexIdCounter);
    auto c = sv(n, "ACGT"), d = sv(n, "TTTT"), e = sv(n, "GGGG"), f = sv(n, "CCCC");
    n.addEdge(c, d, SimpleEdge(false, 2));
    n.addEdge(e, f, SimpleEdge(false, 2));
    EXPECT_EQ(rta.simplify(n), ASSEMBLY_REFERENCE_ONLY);
    EXPECT_EQ(n.vertexCount(), 0u);
}

TEST(ReadThreading, RetriesLargerKmerSizes) {
    // A reference repeating 80 bases: every size up to 80 sees a repeated reference k-mer (no graph); the retries
    // go 35, 45, ..., 85, and the last allows repeats.
    std::mt19937 rng(8);
    std::string unit = randomRef(rng, 80, 12), ref = unit + "TTGACCA" + unit;
    Haplotype reference(ref.data(), ref.size(), true);
    std::vector<int> sizes{10, 25};
    ReadThreadingAssembler rta;
    rta.kmerSizes = &sizes;
    std::unique_ptr<PendingSequenceSet> pending(rta.addReads({}, reference, {}, nullptr));
    AssemblyResultSet out;
    rta.assemble(pending.get(), reference, out);
    EXPECT_EQ(rta.stats.kmerSizesTried, (std::vector<int>{10, 25, 35, 45, 55, 65, 75, 85}));
    ASSERT_EQ(out.haplotypes.size(), 1u);
    EXPECT_TRUE(out.referenceHaplotype);
    // A reference shorter than every size: one failed result per size and no retries.
    std::string shortRef = "ACGTACG";
    Haplotype sr(shortRef.data(), shortRef.size(), true);
    ReadThreadingAssembler r2;
    r2.kmerSizes = &sizes;
    std::vector<AssemblyResult*> results = r2.assembleGraphs(pending.get(), sr);
    EXPECT_EQ(results.size(), 2u);
    EXPECT_EQ(r2.stats.kmerSizesTried, (std::vector<int>{10, 25}));
    for (AssemblyResult* r : results) {
        EXPECT_EQ(r->status, ASSEMBLY_FAILED);
        delete r;
    }
}

// Paths made from a reference with independent substitutions: n new paths, one by one up to 16, batch above.
TEST(ReadThreading, BatchThreshold) {
    std::mt19937 rng(21);
    std::string ref = randomRef(rng, 200, 12);
    for (int n : {16, 17}) {
        std::vector<GraphPath> paths;
        for (int i = 0; i < n; ++i) {
            std::string h = ref;
            h[20 + 9 * i] = h[20 + 9 * i] == 'A' ? 'C' : 'A';
            paths.push_back({-1.0 * i, h, false});
        }
        paths.push_back({0, ref, true});
        ReadThreadingAssembler rta;
        AssemblyResultSet out;
        Haplotype reference(ref.data(), ref.size(), true);
        AssemblyResult* result = new AssemblyResult(ASSEMBLY_VARIATION, new SeqGraph(25));
        out.add(result);
        rta.findHaplotypes(result, paths, out, reference.location, ref.data(), ref.size(), 25);
        EXPECT_EQ(out.haplotypes.size(), static_cast<size_t>(n + 1));
        EXPECT_EQ(rta.scratchSize > 0, n == 17) << n;
        for (const Haplotype* h : out.haplotypes) EXPECT_EQ(h->cigar.toString(), "200M");
        out.clear();
    }
}

TEST(ReadThreading, AssemblesSnpAndIndel) {
    std::mt19937 rng(4);
    std::string ref = randomRef(rng, 300, 25);
    std::string h1 = ref, h2 = ref.substr(0, 200) + "GGATC" + ref.substr(200);
    h1[100] = h1[100] == 'A' ? 'T' : 'A';
    std::vector<std::string> reads;
    for (int i = 0; i < 80; ++i) {
        const std::string& h = i % 2 ? h2 : h1;
        reads.push_back(h.substr((i * 37) % (h.size() - 100), 100));
    }
    std::vector<uint8_t> q(100, 30);
    std::vector<int> sizes{10, 25};
    ReadThreadingAssembler rta;
    rta.kmerSizes = &sizes;
    Haplotype reference(ref.data(), ref.size(), true);
    reference.location = {0, 1000, 1300, "chr1"};
    reference.cigar.add(300, CigarOperator::M);
    std::unique_ptr<PendingSequenceSet> pending(rta.addReads({}, reference, {}, nullptr));
    static const char* sample = "S";
    for (auto& r : reads) pending->addSegments({100, r.data(), q.data(), "r", &sample});
    AssemblyResultSet out;
    rta.assemble(pending.get(), reference, out);
    bool snp = false, ins = false;
    for (const Haplotype* h : out.haplotypes) {
        EXPECT_EQ(h->cigar.getRefLength(), 300);
        std::list<HaplotypeEvent> ev;
        h->collectEvents(*out.referenceHaplotype, ev);
        for (auto& e : ev) {
            if (e.type == HaplotypeEvent::SNP && e.location.start == 1100) snp = true;
            if (e.type == HaplotypeEvent::INSERTION && e.location.start == 1199) ins = true;
        }
    }
    EXPECT_TRUE(snp);
    EXPECT_TRUE(ins);
    EXPECT_EQ(rta.toString(), "ReadThreadingAssembler{kmerSizes=[10 25 }");
}

}  // namespace

namespace {

TEST(ReadThreading, AddReadsMatesAndGivenAlleles) {
    std::vector<int> sizes{5, 8};
    ReadThreadingAssembler rta;
    rta.kmerSizes = &sizes;
    std::string ref = "TTTTACGTACGTACGTACGTACGTGGGG";
    Haplotype reference(ref.data(), ref.size(), true);
    std::string a1 = "ACGTTCGT", a2 = "ACGAACGT";
    Haplotype g1(a1.data(), a1.size()), g2(a2.data(), a2.size());
    std::list<Haplotype*> given{&g1, &g2};
    // Two mates overlapping over all their 20 bases; they disagree at offset 10.
    std::string s1 = "ACGTACGTACGTACGTACGT", s2 = s1;
    s2[10] = 'T';
    std::vector<uint8_t> q(20, 30);
    ReadGroup rg;
    rg.sample = "NA1";
    Read r1, r2;
    std::string n1 = "pair", n2 = "pair";
    r1.name = n1.data();
    r2.name = n2.data();
    r1.seq = s1.data();
    r2.seq = s2.data();
    r1.qual = r2.qual = q.data();
    r1.length = r2.length = 20;
    r1.rg = r2.rg = &rg;
    std::vector<ReadClip> clips(2);
    clips[0].read = &r1;
    clips[1].read = &r2;
    for (int i = 0; i < 2; ++i) {
        clips[i].begin = 0;
        clips[i].end = 20;
        clips[i].refBegin = 4;
        clips[i].mateOffset = 0;
        clips[i].mateLength = 20;
    }
    clips[0].mate = &clips[1];
    clips[1].mate = &clips[0];
    char* buf = nullptr;
    size_t len = 0;
    FILE* dbg = open_memstream(&buf, &len);
    std::unique_ptr<PendingSequenceSet> set(rta.addReads(clips, reference, given, dbg));
    fclose(dbg);
    std::string listing(buf, len);
    free(buf);
    // Agreeing bases are capped at 20 ('5'), the disagreeing one is 0 ('!'); the reads' own qualities stay 30.
    EXPECT_NE(listing.find("sorted read clips : \nNA1 0:5:pair\n" + s1 + " Q:" + std::string(10, '5') + "!" +
                           std::string(9, '5') + "\n"),
              std::string::npos)
        << listing;
    EXPECT_EQ(q[10], 30);
    std::vector<std::string> names;
    for (auto& s : set->sequences) names.push_back(s.name + "/" + std::to_string(s.count));
    EXPECT_EQ(names, (std::vector<std::string>{"ref/1", "activeAllele0/1000", "activeAllele1/1000", "pair_0_10/1",
                                               "pair_11_20/1", "pair_0_10/1", "pair_11_20/1"}));
    EXPECT_EQ(set->minSegmentLength, 5);
    // The record and read-window forms add the same runs without the mate handling.
    std::unique_ptr<PendingSequenceSet> viaRecords(
        rta.addReads(std::vector<SequenceSegment>{{20, s1.data(), q.data(), "rec", nullptr}}, reference, {}));
    EXPECT_EQ(viaRecords->sequences.size(), 2u);
    EXPECT_EQ(viaRecords->sequences.back().name, "rec_0_20");
    std::unique_ptr<PendingSequenceSet> viaReads(
        rta.addReads(std::vector<ReadSegment>{{&r1, 2, 18, q.data()}}, reference, {}));
    EXPECT_EQ(viaReads->sequences.back().name, "pair_0_16");
    EXPECT_EQ(viaReads->sequences.back().sampleName, "NA1");
}

TEST(ReadThreading, CigarsForSequences) {
    std::mt19937 rng(2);
    std::string ref = randomRef(rng, 120, 12);
    std::string snp = ref, del = ref.substr(0, 60) + ref.substr(63);
    snp[40] = snp[40] == 'G' ? 'C' : 'G';
    int size = 0;
    void* scratch = nullptr;
    for (int threshold : {16, 0}) {
        std::map<std::string, std::string> m =
            ReadThreadingAssembler::cigarsForSequences({ref, snp, del}, {true, false, false}, ref, threshold, &size,
                                                       &scratch);
        EXPECT_EQ(m[ref], "120M");
        EXPECT_EQ(m[snp], "120M");
        EXPECT_EQ(m[del].substr(m[del].find('M') + 1, 2), "3D") << m[del];
        EXPECT_EQ(m.size(), 3u);
    }
    EXPECT_GT(size, 0);  // the batch run grew the caller's workspace
    free(scratch);
}

}  // namespace

}  // namespace korva::assembler
