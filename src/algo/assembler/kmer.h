// K-mer keys and the k-mer store that gives every distinct k-mer a dense id in order of first appearance.
#pragma once

#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <vector>

#include "readdata/bases.h"

namespace GRAPH {

using korva::upperBaseCode;

// A k-mer inside the sequence it was read from (bases are not copied).
struct Kmer {
    uint64_t length;
    const char* bases;
    uint64_t hash;
};

struct HashForKmerPtr {
    size_t operator()(const Kmer* k) const { return static_cast<size_t>(k->hash); }
};
struct EqualForKmerPtr {
    bool operator()(const Kmer* a, const Kmer* b) const {
        return a->bases == b->bases || (a->length == b->length && memcmp(a->bases, b->bases, a->length) == 0);
    }
};

// One per k-mer id: its key and the ids of its successors by the byte that follows (A, C, G, T, other).
struct KmerEntry {
    Kmer* kmer;
    int32_t next[5];
};

// Slot of a successor byte; only A, C, G and T are cached (slot 4 is never filled, so different other bytes are
// never conflated).
inline int successorSlot(char c) { return upperBaseCode(c); }

class KMerFactory {
public:
    static constexpr int kBlockRecords = 256;

    // One block allocated, its first record as the free slot; 1024 buckets, room for 1024 entries.
    KMerFactory();
    ~KMerFactory();
    KMerFactory(const KMerFactory&) = delete;
    KMerFactory& operator=(const KMerFactory&) = delete;

    // The id of the k-mer, added when new.
    uint64_t idOf(const char* bases, uint64_t length, uint64_t hash);
    void allocateBuff();
    // Frees every block (and the owned texts); the factory is empty afterwards.
    void release();
    // Keeps a text alive as long as the factory (k-mer bases made after the build).
    const char* own(const char* bytes, size_t n);

    std::vector<KmerEntry> entries;
    uint64_t count = 0;

private:
    // Open addressing: each slot holds id + 1 of the k-mer there (0: empty); at most half the slots are used.
    std::vector<uint64_t> slots_;
    void grow();
    std::vector<Kmer*> blocks_;
    Kmer* current_ = nullptr;
    int nextFree_ = 0;
    Kmer* freeSlot_ = nullptr;
    std::list<std::unique_ptr<char[]>> texts_;
    void advance();
};

// The base-33 hash of k bytes taken as signed 8-bit values (modulo 2^64).
inline uint64_t kmerHash(const char* b, int k) {
    uint64_t h = 0;
    for (int i = 0; i < k; ++i) h = h * 33 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(b[i])));
    return h;
}

}  // namespace GRAPH
