// K-mer store, read segments and the k-mer graph builder: threading reference and reads, uniqueness, repeats,
// per-sample multiplicities, determinism.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>

#include "algo/assembler/kmergraphbuilder.h"

namespace korva::assembler {

using namespace GRAPH;

namespace {

// Exercises the k-mer graph builder on small inputs whose expected graph can be derived by hand or
// recomputed from the strings. Helpers make a random reference with two altered haplotypes, cut
// reads from them and queue reference and reads in a PendingSequenceSet. build() then points a
// KmerGraphBuilder at that set and at a KMerFactory, and the tests compare the resulting vertices,
// edges and k-mer ids with what the input strings imply. The last two tests drive the factory
// directly, without a graph.
const std::string kSample = "XXX_UNNAMED_XXX";

// The builder holds a raw pointer to the factory, so member order matters: destruction runs in
// reverse, and the graph and the builder go before the factory.
struct Built {
    std::unique_ptr<KMerFactory> factory{new KMerFactory};
    KmerGraphBuilder builder;
    std::unique_ptr<SeqKmerGraph> graph;
    int counter = 0;
};

// Vertex ids are drawn from b.counter, so a fresh Built numbers them from 0. The builder keeps the
// address of set, which therefore has to stay alive while the builder may still use it. A build
// that yields no graph leaves b.graph null, and callers test for that.
void build(Built& b, const PendingSequenceSet& set, int k, bool allowRepeats = false, int capacity = 1) {
    b.builder.kmerSize = k;
    b.builder.sampleCapacity = capacity;
    b.builder.factory = b.factory.get();
    b.builder.pending = &set;
    b.builder.allowRepeatsInRef = allowRepeats;
    b.graph.reset(b.builder.build(&b.counter, 0));
}

std::string dotOf(const SeqKmerGraph& g) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    KmerGraphBuilder::writeKmerGraphDot(g, f);
    // The stream must be closed before buf and len are read, because open_memstream only brings
    // them up to date on a flush or close. The buffer then belongs to the caller, hence the free
    // below.
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

// Bases spelled from the reference source along reference edges.
std::string referencePath(const SeqKmerGraph& g) {
    auto v = g.referenceSource();
    if (!v) return "";
    std::string s = g.vdata(v).kmerText();
    // Guards against a reference path that loops: the walk ends at the first vertex met twice
    // instead of running forever.
    std::set<SeqKmerGraph::Vertex> seen{v};
    for (;;) {
        SeqKmerGraph::Vertex next = nullptr;
        for (auto& e : g.outEdges(v))
            if (g.edata(e).isRef) {
                next = g.target(e);
                break;
            }
        if (!next || !seen.insert(next).second) break;
        // Neighbouring k-mers overlap in k-1 bases, so after the full text of the source each step
        // adds one base.
        s += g.vdata(next).lastBase();
        v = next;
    }
    return s;
}

bool hasRepeatedKmer(const std::string& s, int k) {
    std::set<std::string> seen;
    // Written as i + k <= size rather than i <= size - k, which would wrap around in unsigned
    // arithmetic for a string shorter than k. Such a string gives false.
    for (size_t i = 0; i + k <= s.size(); ++i)
        if (!seen.insert(s.substr(i, k)).second) return true;
    return false;
}

struct Sample {
    std::string ref, hap1, hap2;
    std::vector<std::string> reads;
    std::vector<uint8_t> quals;
};

Sample makeSample(std::mt19937& rng) {
    Sample s;
    // Draws again until no 10-mer repeats, since a repeated reference k-mer would give no graph.
    // This also covers k = 25, because a repeated 25-mer would contain a repeated 10-mer.
    do {
        s.ref.clear();
        for (int i = 0; i < 300; ++i) s.ref += "ACGT"[rng() % 4];
    } while (hasRepeatedKmer(s.ref, 10));
    s.hap1 = s.ref;
    s.hap1[100] = s.hap1[100] == 'A' ? 'C' : 'A';
    s.hap2 = s.ref.substr(0, 180) + "GATTACA" + s.ref.substr(180);
    // The offset counts in hap2, after the 7 inserted bases, so the deletion removes reference
    // positions 233 to 236 and hap2 ends up 303 bases long.
    s.hap2.erase(240, 4);
    for (int r = 0; r < 60; ++r) {
        const std::string& h = r % 2 ? s.hap2 : s.hap1;
        int start = rng() % (h.size() - 100);
        s.reads.push_back(h.substr(start, 100));
    }
    // One quality array serves every read, so it must be at least as long as a read (100 bases).
    s.quals.assign(200, 30);
    return s;
}

PendingSequenceSet pendingOf(const Sample& s, int minSegment) {
    // Qualities of 30 lie above the threshold of 10 and the reads hold only A, C, G and T, so a
    // read stays one unbroken run. The k-mer order check in the first test relies on that.
    PendingSequenceSet set(minSegment, 10);
    set.add("ref", kSample, s.ref.data(), 0, s.ref.size(), 1, true);
    static const char* sample = "NA12878";
    for (size_t i = 0; i < s.reads.size(); ++i) {
        std::string name = "read" + std::to_string(i);
        SequenceSegment seg{(int)s.reads[i].size(), s.reads[i].data(), s.quals.data(), name.c_str(), &sample};
        set.addSegments(seg);
    }
    return set;
}

TEST(KmerGraphBuilder, ThreadsReferenceAndReads) {
    std::mt19937 rng(99);
    for (int round = 0; round < 4; ++round) {
        Sample s = makeSample(rng);
        for (int k : {10, 25}) {
            // Declared before b so that it is destroyed after the builder that points to it.
            PendingSequenceSet set = pendingOf(s, 10);
            Built b;
            build(b, set, k);
            ASSERT_TRUE(b.graph) << "k " << k;
            const SeqKmerGraph& g = *b.graph;
            EXPECT_EQ(referencePath(g), s.ref) << "k " << k;
            EXPECT_FALSE(b.graph->hasCycles());
            EXPECT_EQ(g.referenceSink(), g.referenceSinkCache);
            // Vertex ids follow creation (vertex-list) order from the counter's start.
            int expect = 0;
            for (auto v : g.vertexList()) EXPECT_EQ(g.vdata(v).id, expect++);
            EXPECT_EQ(b.counter, expect);
            // K-mer ids in order of first appearance over reference then reads.
            std::vector<std::string> order;
            std::set<std::string> seen;
            auto note = [&](const std::string& q) {
                for (size_t i = 0; i + k <= q.size(); ++i)
                    if (seen.insert(q.substr(i, k)).second) order.push_back(q.substr(i, k));
            };
            note(s.ref);
            for (auto& r : s.reads) note(r);
            ASSERT_EQ(b.factory->count, order.size());
            for (size_t id = 0; id < order.size(); ++id)
                ASSERT_EQ(std::string(b.factory->entries[id].kmer->bases, k), order[id]) << "id " << id;
            // Every unique vertex carries "+", no other vertex does.
            for (auto v : g.vertexList()) {
                int id = g.vdata(v).kmerId;
                // Both conditions are needed: the k-mer must not be marked as non-unique, and this
                // vertex must be the one registered for it.
                bool unique = b.builder.nonUniqueKmers[id] == 0 && b.builder.uniqueVertex[id] == v;
                EXPECT_EQ(g.vdata(v).info, unique ? "+" : "") << g.vdata(v).name();
            }
            // Both haplotypes' variants show up as branches off the reference.
            size_t branching = 0;
            for (auto v : g.vertexList())
                if (g.outDegree(v) > 1) ++branching;
            // A lower bound, because the number of forks depends on where the random reads start
            // and on k.
            EXPECT_GE(branching, 2u);
        }
    }
}

TEST(KmerGraphBuilder, Deterministic) {
    std::mt19937 rng(5);
    Sample s = makeSample(rng);
    PendingSequenceSet set = pendingOf(s, 10);
    // Separate factories and counters put the vertices at different addresses with the same ids,
    // so an order that depended on pointers could show up as a difference in the dot text.
    Built a, b;
    build(a, set, 10);
    build(b, set, 10);
    ASSERT_TRUE(a.graph && b.graph);
    EXPECT_EQ(dotOf(*a.graph), dotOf(*b.graph));
}

TEST(KmerGraphBuilder, RepeatsShortSequencesAndSamples) {
    // A repeated reference k-mer: no graph, unless repeats are allowed (each occurrence gets its own vertex).
    std::string ref = "ACGTTACGTC";
    PendingSequenceSet set(3, 0);
    set.add("ref", kSample, ref.data(), 0, ref.size(), 1, true);
    Built none;
    build(none, set, 4);
    EXPECT_FALSE(none.graph);
    Built some;
    build(some, set, 4, true);
    ASSERT_TRUE(some.graph);
    // Ten bases give 10 - 4 + 1 = 7 windows. ACGT occurs at 0 and at 5, so sharing one vertex
    // would give 6.
    EXPECT_EQ(some.graph->vertexCount(), 7u);
    EXPECT_EQ(referencePath(*some.graph), ref);

    // A sequence shorter than k is neither grouped nor threaded.
    std::string r2 = "GATTACAGG", shortSeq = "GAT";
    PendingSequenceSet set2(3, 0);
    set2.add("ref", kSample, r2.data(), 0, r2.size(), 1, true);
    set2.add("short", "s1", shortSeq.data(), 0, 3, 1, false);
    Built b2;
    build(b2, set2, 4);
    ASSERT_TRUE(b2.graph);
    // The 9 reference bases give 9 - 4 + 1 = 6 vertices, and GAT adds none.
    EXPECT_EQ(b2.graph->vertexCount(), 6u);

    // Pruning multiplicity: with capacity 1 the largest weight gathered within one sample group.
    std::string ref3 = "AACCGGTTAC", alt3 = "AACCGCTTAC";
    PendingSequenceSet set3(4, 0);
    set3.add("ref", kSample, ref3.data(), 0, ref3.size(), 1, true);
    // Three copies in group A and two in group B give the alternative edges a total multiplicity
    // of 3 + 2 = 5, while the largest single group contributes 3.
    for (int i = 0; i < 3; ++i) set3.add("a" + std::to_string(i), "A", alt3.data(), 0, alt3.size(), 1, false);
    for (int i = 0; i < 2; ++i) set3.add("b" + std::to_string(i), "B", alt3.data(), 0, alt3.size(), 1, false);
    Built b3;
    build(b3, set3, 4);
    ASSERT_TRUE(b3.graph);
    bool seenAlt = false;
    for (auto& e : b3.graph->edgeList()) {
        const MultiSampleEdge& d = b3.graph->edata(e);
        if (d.isRef) {
            // The edge from AACC to ACCG also carries the reads and weighs more, so only reference
            // edges that no read passed through are checked here.
            if (d.multiplicity == 1) {
                EXPECT_EQ(d.pruningMultiplicity(), 1);
            }
            continue;
        }
        if (d.multiplicity == 5) {
            seenAlt = true;
            EXPECT_EQ(d.pruningMultiplicity(), 3);
        }
    }
    // Without this the test would also pass if no alternative edge of weight 5 existed.
    EXPECT_TRUE(seenAlt);
}

TEST(KmerGraphBuilder, Errors) {
    std::string ref = "ACGTACGG";
    PendingSequenceSet set(3, 0);
    set.add("ref", kSample, ref.data(), 0, ref.size(), 1, true);
    Built b;
    try {
        build(b, set, 0);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "kmerSize must >= 1");
    }
    try {
        MultiSampleEdge e(false, 1, 0);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "singleSampleCapacity <= 0");
    }
    // Two references.
    PendingSequenceSet two(3, 0);
    // Neither reference repeats a 4-mer and they share none, so the error comes from the second
    // reference source and not from a repeat.
    std::string ref2 = "TTTGGGCCCA";
    two.add("ref", kSample, ref.data(), 0, ref.size(), 1, true);
    two.add("ref2", kSample, ref2.data(), 0, ref2.size(), 1, true);
    Built c;
    try {
        build(c, two, 4);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        // rfind with position 0 can match only at the start, so this is a prefix test. The id of
        // the new source is left open.
        EXPECT_EQ(std::string(e.what()).rfind("Found two refSources! prev: 0, new: ", 0), 0u) << e.what();
    }
}

TEST(KmerGraphBuilder, SegmentsAndSuccessorCache) {
    PendingSequenceSet set(3, 20);
    std::string bases = "ACGNTTGCAAGGC";
    std::vector<uint8_t> q(bases.size(), 30);
    q[9] = 5;  // low quality at 9 ends a run
    static const char* sample = "S";
    set.addSegments({(int)bases.size(), bases.data(), q.data(), "r1", &sample});
    std::vector<std::string> got;
    for (auto& s : set.sequences) got.push_back(s.name + ":" + std::to_string(s.start) + "-" + std::to_string(s.stop));
    // The stop is exclusive and the N at 3 and the weak base at 9 belong to no run. The first and
    // last runs have exactly the minimum length of 3 and are kept.
    EXPECT_EQ(got, (std::vector<std::string>{"r1_0_3:0-3", "r1_4_9:4-9", "r1_10_13:10-13"}));
    EXPECT_EQ(set.sequences.front().sampleName, "S");

    // Bytes outside A/C/G/T are never taken from the successor cache: R and Y after the same k-mer stay apart.
    std::string ref = "GGGACGTTT", r1 = "ACGTR", r2 = "ACGTY";
    PendingSequenceSet set2(2, 0);
    // add() is used instead of addSegments(), which would cut the sequences at R and Y before they
    // reached the builder.
    set2.add("ref", kSample, ref.data(), 0, ref.size(), 1, true);
    set2.add("r1", "S", r1.data(), 0, r1.size(), 1, false);
    set2.add("r2", "S", r2.data(), 0, r2.size(), 1, false);
    Built b;
    build(b, set2, 4);
    std::set<std::string> kmers;
    for (uint64_t id = 0; id < b.factory->count; ++id) kmers.insert(std::string(b.factory->entries[id].kmer->bases, 4));
    EXPECT_TRUE(kmers.count("CGTR"));
    EXPECT_TRUE(kmers.count("CGTY"));
}

TEST(KmerGraphBuilder, FactoryBlocks) {
    KMerFactory f;
    std::mt19937 rng(1);
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "ACGT"[rng() % 4];
    std::set<std::string> distinct;
    for (int i = 0; i + 12 <= 5000; ++i) {
        uint64_t id = f.idOf(text.data() + i, 12, kmerHash(text.data() + i, 12));
        distinct.insert(text.substr(i, 12));
        // The window is inserted into distinct first, so a new k-mer may get at most
        // distinct.size() - 1. A larger id would mean a gap or a second id for a known k-mer.
        ASSERT_EQ(id + 1 <= distinct.size(), true);
        ASSERT_EQ(std::string(f.entries[id].kmer->bases, 12), text.substr(i, 12));
    }
    EXPECT_EQ(f.count, distinct.size());
    f.release();
    EXPECT_EQ(f.count, 0u);
    // After release() the factory can be used again and numbers from 0.
    EXPECT_EQ(f.idOf("ACGT", 4, kmerHash("ACGT", 4)), 0u);
}

// Ids are dense in order of first appearance however the table grows: a copy of a k-mer elsewhere (another
// pointer) gets the first one's id; k-mers of a short tandem repeat and of a low-complexity run come back often.
TEST(KmerGraphBuilder, FactoryIdsInOrderOfFirstAppearance) {
    std::mt19937 rng(3);
    std::string text;
    // Alternates stretches of 1500 bases drawn from four letters with stretches drawn from A and C
    // only.
    for (int i = 0; i < 30000; ++i) text += "ACGT"[rng() % (i % 3000 < 1500 ? 4 : 2)];
    for (int i = 0; i < 200; ++i) text += "CAG";
    // Same contents in a buffer of its own, so a lookup that compared addresses instead of bases
    // would hand out new ids on the second pass.
    const std::string copy = text;
    for (int k : {5, 10, 25}) {
        KMerFactory f;
        std::map<std::string, uint64_t> first;
        for (const std::string* t : std::vector<const std::string*>{&text, &copy})
            for (size_t i = 0; i + k <= t->size(); ++i) {
                const std::string key = t->substr(i, size_t(k));
                const uint64_t id = f.idOf(t->data() + i, uint64_t(k), kmerHash(t->data() + i, k));
                // first.size() is evaluated before the insertion, so a new key gets the next dense
                // id, while a known key keeps its old one because emplace leaves it unchanged.
                auto it = first.emplace(key, first.size()).first;
                ASSERT_EQ(id, it->second) << key << " k " << k;
            }
        EXPECT_EQ(f.count, first.size());
        EXPECT_EQ(f.entries.size(), first.size());
    }
}

}  // namespace

}  // namespace korva::assembler
