// PendingSequenceSet, KMerFactory and the k-mer graph builder.
#include "algo/assembler/kmergraphbuilder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "base/logger.h"
#include "base/timer.h"
#include "readdata/read.h"
#include "readdata/readgroup.h"

namespace GRAPH {

using korva::getTimer;
using korva::Logger;
using korva::ReadGroup;
using korva::ScopedTimer;
using korva::TimerStats;

namespace {

const Logger kmerGraphLog("KmerGraphBuilder");

// Named timers are looked up once; the quotes are part of the names.
TimerStats* timer(const char* name) { return getTimer(name); }

// Slot of a k-mer hash in a table of mask + 1 slots (the polynomial hash varies little in its low bits alone).
inline size_t slotOf(uint64_t hash, size_t mask) { return size_t((hash * 0x9E3779B97F4A7C15ULL) >> 32) & mask; }

}  // namespace

// The slot count must be a power of two, because slotOf() picks a slot by masking. 2048 slots hold
// the 1024 reserved entries at the half-full limit.
KMerFactory::KMerFactory() {
    slots_.assign(2048, 0);
    entries.reserve(1024);
    allocateBuff();
    freeSlot_ = &current_[0];
    nextFree_ = 1;
}

KMerFactory::~KMerFactory() { release(); }

// Blocks are never moved or resized, so a Kmer pointer held by an entry or a graph vertex stays
// valid until release(). The new block has no record handed out yet; the caller must set
// freeSlot_.
void KMerFactory::allocateBuff() {
    static TimerStats* t = timer("\"KMerFactory::allocateBuff\"");
    ScopedTimer st(t);
    Kmer* block = static_cast<Kmer*>(malloc(sizeof(Kmer) * kBlockRecords));
    if (!block) throw std::bad_alloc();
    blocks_.push_back(block);
    current_ = block;
    nextFree_ = 0;
}

// Graph vertices point at the Kmer records freed here, so their k-mers must not be read
// afterwards. The slots are zeroed but keep their number, and the null freeSlot_ makes the next
// idOf() start a new block.
void KMerFactory::release() {
    std::fill(slots_.begin(), slots_.end(), 0);
    for (Kmer* b : blocks_) free(b);
    blocks_.clear();
    current_ = nullptr;
    freeSlot_ = nullptr;
    nextFree_ = 0;
    texts_.clear();
    entries.clear();
    count = 0;
}

// Each text has its own heap array, so returned pointers stay valid while the list grows.
const char* KMerFactory::own(const char* bytes, size_t n) {
    std::unique_ptr<char[]> copy(new char[n + 1]);
    memcpy(copy.get(), bytes, n);
    copy[n] = 0;
    texts_.push_back(std::move(copy));
    return texts_.back().get();
}

// Hands out the next record. Taking the last one, index 255, allocates the next block at once, so
// current_[nextFree_] is a usable record at every call; freeSlot_ still points into the old block.
void KMerFactory::advance() {
    freeSlot_ = &current_[nextFree_++];
    if (nextFree_ == kBlockRecords) allocateBuff();
}

// The candidate is written into the free record first, so that lookup compares two Kmer records.
// If the k-mer is known, the record stays free and the next call overwrites it; if it is new, the
// record becomes its permanent key. The bases are not copied, so they must live as long as the
// factory's entries.
uint64_t KMerFactory::idOf(const char* bases, uint64_t length, uint64_t hash) {
    if (!freeSlot_) {
        allocateBuff();
        advance();
    }
    freeSlot_->length = length;
    freeSlot_->bases = bases;
    freeSlot_->hash = hash;
    // Growing comes before the mask and slot are worked out, since both depend on the table size.
    // With 2048 slots it happens once 1024 k-mers are stored: 1025 * 2 is over 2048. The empty
    // half also guarantees that the probe loop ends.
    if ((count + 1) * 2 > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    const EqualForKmerPtr same;
    size_t i = slotOf(hash, mask);
    // Two k-mers are one when their hashes and bases agree.
    for (; slots_[i] != 0; i = (i + 1) & mask) {
        const uint64_t id = slots_[i] - 1;
        const Kmer* k = entries[id].kmer;
        if (k->hash == hash && same(k, freeSlot_)) return id;
    }
    const uint64_t id = count++;
    slots_[i] = id + 1;
    // -1 marks a successor that is not known yet; kmerIds() fills these in.
    entries.push_back({freeSlot_, {-1, -1, -1, -1, -1}});
    advance();
    return id;
}

// Ids stay the same; only their slots move. The stored k-mers are already distinct, so reinsertion
// just looks for an empty slot and compares no bases.
void KMerFactory::grow() {
    std::vector<uint64_t> old(std::max<size_t>(slots_.size() * 2, 2048), 0);
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (uint64_t v : old) {
        if (v == 0) continue;
        size_t i = slotOf(entries[v - 1].kmer->hash, mask);
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = v;
    }
}

void PendingSequenceSet::add(const std::string& name, const std::string& sampleName, const char* bases,
                             int32_t start, int32_t stop, int32_t count, bool isRef) {
    PendingSequence s;
    s.name = name;
    s.sampleName = sampleName;
    s.bases = bases;
    s.start = start;
    s.stop = stop;
    s.count = count;
    s.isRef = isRef;
    sequences.push_back(std::move(s));
}

// A read without a group gives sample0, as the index falls back to -1; a group without a sample
// name but with index 2 gives sample3.
std::string PendingSequenceSet::sampleNameOf(const Read* read) {
    const ReadGroup* rg = read ? read->rg : nullptr;
    if (rg && rg->sample) return rg->sample;
    return "sample" + std::to_string((rg ? rg->sampleIndex : -1) + 1);
}

// Adds each unbroken stretch of usable bases, from j up to but not including e, that has at least
// minSegmentLength bases. With good qualities and a minimum of 2, ACNGT gives the ranges 0-2 and
// 3-5. Each piece keeps the whole of B and marks its part by start and stop.
void PendingSequenceSet::addRuns(const char* B, const uint8_t* Q, int n, const char* name,
                                 const std::string& sample) {
    auto usable = [&](int p) {
        return B[p] != 'N' && static_cast<int8_t>(Q[p]) >= minBaseQuality;
    };
    int c = 0;
    while (c < n) {
        int j = c;
        while (j < n && !usable(j)) ++j;
        if (j >= n) break;
        int e = j + 1;
        while (e < n && usable(e)) ++e;
        if (e - j >= minSegmentLength) {
            char buf[1024];
            snprintf(buf, sizeof buf, "%s_%d_%d", name ? name : "", j, e);
            add(buf, sample, B, j, e, 1, false);
        }
        // Position e is either the end or a base just found unusable, so the search can resume
        // behind it.
        c = e + 1;
    }
}

// Both pointers are shifted by first, so the positions stored and put into the names count from
// first, not from the start of the read. An empty or out-of-range window adds nothing.
void PendingSequenceSet::addReadSegments(const Read* read, int first, int last, const uint8_t* qualities) {
    if (!read || first < 0 || last > read->length || first >= last) return;
    addRuns(read->getSeq() + first, qualities + first, last - first, read->name, sampleNameOf(read));
}

void PendingSequenceSet::addSegments(const SequenceSegment& s) {
    if (!s.bases || !s.qualities || s.length <= 0) return;
    addRuns(s.bases, s.qualities, s.length, s.name, s.sampleName && *s.sampleName ? *s.sampleName : "");
}

std::string KmerGraphBuilder::toString() const {
    return "ReadThreadingAssembler{kmerSize=" + std::to_string(kmerSize) + "}";
}

// Groups appear in the order their samples are first met, not by name, and countRepeats() relies
// on which one is first. The map keeps pointers to elements of groups_, so appending must not move
// them. The groups also point into pending->sequences, which must stay unchanged during the build.
void KmerGraphBuilder::groupBySample() {
    std::map<std::string, SampleGroup*> byName;
    for (const PendingSequence& s : pending->sequences) {
        if (s.stop - s.start < kmerSize) continue;
        SampleGroup*& g = byName[s.sampleName];
        if (!g) {
            groups_.push_back(SampleGroup{s.sampleName, {}});
            g = &groups_.back();
        }
        g->sequences.push_back(KmerSequence{&s, {}});
        kmerIds(s, g->sequences.back().ids);
    }
}

// Ids of the k-mers at positions 0 .. stop - k. The reference rolls its hash and records each successor; other
// sequences ask the successor cache first and hash only what it does not know.
void KmerGraphBuilder::kmerIds(const PendingSequence& s, std::vector<int32_t>& ids) {
    // ids is indexed by position in the bases, beginning at 0 even when the sequence starts later,
    // so threadOne() can use s.start directly as an index.
    const int k = kmerSize;
    const int n = s.stop - k + 1;
    if (n <= 0) return;
    ids.resize(n);
    const char* b = s.bases;
    // pow is 33^(k-1) modulo 2^64, the weight of the oldest base in kmerHash().
    uint64_t pow = 1;
    for (int i = 1; i < k; ++i) pow *= 33;
    auto sb = [](char c) { return static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c))); };
    uint64_t h = kmerHash(b, k);
    ids[0] = static_cast<int32_t>(factory->idOf(b, k, h));
    for (int i = 1; i < n; ++i) {
        const char out = b[i - 1], in = b[i + k - 1];
        const int slot = successorSlot(in);
        if (s.isRef) {
            // Drop the oldest base, shift, add the new one. For k = 3, b0*33^2 + b1*33 + b2
            // becomes b1*33^2 + b2*33 + b3. Unsigned wraparound keeps this equal to a fresh
            // kmerHash(), provided sb() extends the sign as that function does.
            h = (h - pow * sb(out)) * 33 + sb(in);
            ids[i] = static_cast<int32_t>(factory->idOf(b + i, k, h));
            if (slot < 4) factory->entries[ids[i - 1]].next[slot] = ids[i];
        } else {
            // The same k-mer followed by the same base leads to the same next k-mer, so a cached
            // id needs neither hash nor table lookup.
            int32_t cached = slot < 4 ? factory->entries[ids[i - 1]].next[slot] : -1;
            if (cached >= 0) {
                ids[i] = cached;
                continue;
            }
            // The previous hash is read from its record because cache hits do not update a running
            // hash. Entries are indexed afresh each time, as idOf() may reallocate the vector.
            uint64_t ph = factory->entries[ids[i - 1]].kmer->hash;
            uint64_t nh = (ph - pow * sb(out)) * 33 + sb(in);
            ids[i] = static_cast<int32_t>(factory->idOf(b + i, k, nh));
            if (slot < 4) factory->entries[ids[i - 1]].next[slot] = ids[i];
        }
    }
}

// nonUniqueKmers[id] counts the sequences that hold the k-mer at least twice. Three occurrences in
// one sequence add 1, while one occurrence in each of two sequences adds nothing.
void KmerGraphBuilder::countRepeats() {
    std::vector<int32_t> seen(nonUniqueKmers.size(), 0);
    bool first = true;
    for (SampleGroup& g : groups_) {
        for (KmerSequence& ks : g.sequences) {
            for (int32_t id : ks.ids)
                if (++seen[id] == 2) ++nonUniqueKmers[id];
            // Clearing only the ids just used keeps the cost tied to the sequence length rather
            // than to the number of k-mers.
            for (int32_t id : ks.ids) seen[id] = 0;
        }
        // Tested right after the first group, before later groups add their own repeats to the
        // same counters.
        if (first) {
            for (int32_t c : nonUniqueKmers)
                if (c) {
                    firstGroupRepeats_ = true;
                    break;
                }
            first = false;
        }
    }
}

SeqKmerGraph::Vertex KmerGraphBuilder::newVertex(int32_t id) {
    MultiSampleKmerVertex v;
    v.id = graph_->vertexIdCounter ? (*graph_->vertexIdCounter)++ : -1;
    v.kmer = factory->entries[id].kmer;
    v.kmerId = id;
    return graph_->addRawVertex(std::move(v));
}

// Gives the edges leading into a start vertex credit for the bases its k-mer already contains. For
// ACGT, offset 2 asks for a source ending in G, then C, then A, crediting up to three edges on a
// path. Unless creditThroughBranches is set, the walk stops at a vertex with more than one
// in-edge.
void KmerGraphBuilder::creditBackwardsFrom(SeqKmerGraph::Vertex v, const Kmer* kmer, int offset, int count) {
    // Always compared against the start k-mer, so at most k - 1 levels deep.
    if (offset < 0) return;
    const bool single = graph_->inDegree(v) == 1;
    for (const SeqKmerGraph::Edge& e : graph_->inEdges(v)) {
        SeqKmerGraph::Vertex s = graph_->source(e);
        if (graph_->vdata(s).lastBase() == kmer->bases[offset] && (creditThroughBranches || single)) {
            MultiSampleEdge& d = graph_->edata(e);
            d.multiplicity += count;
            d.currentMultiplicity += count;
            creditBackwardsFrom(s, kmer, offset - 1, count);
        }
    }
}

SeqKmerGraph::Vertex KmerGraphBuilder::stepTo(SeqKmerGraph::Vertex prev, const PendingSequence& s, int32_t id) {
    SeqKmerGraph::Vertex target;
    // The k-mer that starts the reference is never joined again from inside a sequence; it gets a
    // fresh vertex, so stepTo() adds no edge into the reference source.
    if (id != refSourceKmerId && uniqueVertex[id]) {
        if (s.isRef) {
            char buf[2048];
            snprintf(buf, sizeof buf, "unique vertex merged into the reference graph %s -> %s",
                     graph_->vdata(prev).name().c_str(), graph_->vdata(uniqueVertex[id]).name().c_str());
            throw std::runtime_error(buf);
        }
        target = uniqueVertex[id];
    } else {
        target = newVertex(id);
        // Only k-mers without repeats are registered, and the first vertex keeps the place. A
        // repeated k-mer gets a new vertex whenever no existing out-edge leads to it.
        if (nonUniqueKmers[id] == 0 && !uniqueVertex[id]) uniqueVertex[id] = target;
    }
    MultiSampleEdge e = graph_->createEdge(s.isRef, s.count);
    SeqKmerGraph::Edge found;
    if (graph_->findEdge(prev, target, found)) {
        MultiSampleEdge& d = graph_->edata(found);
        d.multiplicity += e.multiplicity;
        d.isRef = d.isRef || e.isRef;
    } else {
        graph_->addRawEdge(prev, target, std::move(e));
    }
    return target;
}

// Lays one sequence into the graph: find a start position, get or create its vertex, then follow
// matching edges and let stepTo() extend the graph where none matches. A sequence without a usable
// start is left out.
void KmerGraphBuilder::threadOne(const KmerSequence& ks) {
    const PendingSequence& s = *ks.sequence;
    const std::vector<int32_t>& ids = ks.ids;
    const int last = s.stop - kmerSize;
    int p = -1;
    if (s.isRef) {
        p = 0;
    } else {
        // last is the final k-mer position and is not tried as a start, since no step would follow
        // it. With k = 10, start 0 and stop 25, last is 15 and positions 0 to 14 are tried.
        for (int i = s.start; i < last; ++i) {
            bool ok = startOnlyAtExistingVertex ? uniqueVertex[ids[i]] != nullptr : nonUniqueKmers[ids[i]] == 0;
            if (ok) {
                p = i;
                break;
            }
        }
    }
    if (p < 0) return;
    SeqKmerGraph::Vertex start = uniqueVertex[ids[p]];
    if (!start) {
        start = newVertex(ids[p]);
        if (nonUniqueKmers[ids[p]] == 0) uniqueVertex[ids[p]] = start;
    }
    if (creditBackwards) creditBackwardsFrom(start, graph_->vdata(start).kmer, kmerSize - 2, s.count);
    SeqKmerGraph::Vertex cur = start;
    for (int i = p + 1; i <= last; ++i) {
        bool moved = false;
        // Out-edges are checked before uniqueVertex, so repeated k-mers, which are not registered
        // there, can still share a path already built.
        auto r = boost::out_edges(cur, *graph_);
        for (auto it = r.first; it != r.second; ++it) {
            SeqKmerGraph::Vertex t = boost::target(*it, *graph_);
            if (graph_->vdata(t).kmerId == ids[i]) {
                MultiSampleEdge& d = graph_->edata(*it);
                d.multiplicity += s.count;
                d.currentMultiplicity += s.count;
                cur = t;
                moved = true;
                break;
            }
        }
        if (!moved) cur = stepTo(cur, s, ids[i]);
    }
    if (s.isRef) {
        if (refSourceKmerId != -1) {
            char buf[2048];
            snprintf(buf, sizeof buf, "%s%d%s%d%s%s", "Found two refSources! prev: ", refSourceKmerId, ", new: ",
                     graph_->vdata(start).kmerId, " ", graph_->vdata(start).name().c_str());
            throw std::runtime_error(buf);
        }
        refSourceKmerId = ids[s.start];
        // The caches make referenceSource() and referenceSink() return these two vertices without
        // scanning the edges.
        graph_->referenceSourceCache = start;
        graph_->referenceSinkCache = cur;
    }
}

void KmerGraphBuilder::writeKmerGraphDot(const SeqKmerGraph& g, FILE* out) {
    fputs("digraph assemblyGraphs {\n", out);
    for (const SeqKmerGraph::Edge& e : g.edgeList()) {
        std::string s = g.vdata(g.source(e)).name(), t = g.vdata(g.target(e)).name();
        fprintf(out, "\t%s -> %s [label=\"%s\"];\n", s.c_str(), t.c_str(), g.edata(e).toString().c_str());
        if (g.edata(e).isRef) fprintf(out, "\t%s -> %s [color=red];\n", s.c_str(), t.c_str());
    }
    for (SeqKmerGraph::Vertex v : g.vertexList())
        fprintf(out, "\t%s [label=\"%s\",shape=box]\n", g.vdata(v).name().c_str(), g.label(v).c_str());
    fputs("}\n", out);
}

// Builds a graph from the pending sequences and hands it to the caller, who must delete it. The
// result is null when the first group has repeats and allowRepeatsInRef is off. State from an
// earlier call is cleared first, but the factory keeps its k-mers and ids.
SeqKmerGraph* KmerGraphBuilder::build(int* vertexIdCounter, int debugFlags) {
    static TimerStats* tPrepare = timer("\"assemble_kg_build_prepare\"");
    static TimerStats* tCalc = timer("\"assemble_kg_build_calcsize\"");
    static TimerStats* tClear = timer("\"assemble_kg_build_clear\"");
    static TimerStats* tThread = timer("\"assemble_kg_build_threading\"");
    refSourceKmerId = -1;
    built = false;
    dumpCounter = 0;
    nonUniqueKmers.clear();
    uniqueVertex.clear();
    groups_.clear();
    firstGroupRepeats_ = false;
    if (kmerSize < 1) throw std::runtime_error("kmerSize must >= 1");
    std::unique_ptr<SeqKmerGraph> g(new SeqKmerGraph(kmerSize, vertexIdCounter, sampleCapacity));
    graph_ = g.get();
    // Runs on every exit, exceptions included, so graph_ never outlasts the call. A graph that is
    // not returned is freed by g.
    struct Cleanup {
        KmerGraphBuilder* b;
        ~Cleanup() {
            b->groups_.clear();
            b->graph_ = nullptr;
        }
    } cleanup{this};
    {
        ScopedTimer st(tPrepare);
        groupBySample();
    }
    // Sized only now because groupBySample() may add k-mers to the factory, and both arrays are
    // indexed by k-mer id.
    nonUniqueKmers.assign(factory->count, 0);
    uniqueVertex.assign(factory->count, nullptr);
    {
        ScopedTimer st(tCalc);
        countRepeats();
    }
    if (!allowRepeatsInRef && firstGroupRepeats_) {
        ScopedTimer st(tClear);
        groups_.clear();
        return nullptr;
    }
    {
        ScopedTimer st(tThread);
        for (SampleGroup& grp : groups_) {
            for (const KmerSequence& ks : grp.sequences) {
                threadOne(ks);
                if (debugFlags & 0x20) {
                    fprintf(stderr, "threading_%d.%d.%s.%s.dot\n", kmerSize, dumpCounter++, grp.sampleName.c_str(),
                            ks.sequence->name.c_str());
                    fflush(stderr);
                    writeKmerGraphDot(*graph_, stderr);
                }
            }
            auto er = boost::edges(*graph_);
            // Done once per sample group, after its last sequence, for every edge including those
            // the group did not touch.
            for (auto it = er.first; it != er.second; ++it) graph_->edata(*it).flushSample();
        }
    }
    built = true;
    // The mark goes into info, so label() shows a + after each vertex registered as unique.
    for (SeqKmerGraph::Vertex v : uniqueVertex)
        if (v) graph_->vdata(v).info += "+";
    {
        ScopedTimer st(tClear);
        groups_.clear();
    }
    return g.release();
}

}  // namespace GRAPH
