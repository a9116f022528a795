// Cache of reference segments that serves the CRAM codec's requests for reference bases, one cache per reference reader.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace korva::inline readdata {

class FastaReference;

// One cached stretch [start, end) of a contig's bases.
struct CramRefSegment {
    bool wholeContig = false;  // the segment covers the whole contig
    int32_t contig = 0;        // position of the contig in the ".fai" file
    int32_t refCount = 0;      // outstanding gets
    int32_t start = 0;         // 0-based
    int32_t end = 0;           // exclusive
    std::unique_ptr<char[]> bases;
};

// Limits of every cache, read once per process from the environment switches
// cram_ref_cache_size, cram_ref_cache_len_min and cram_ref_cache_total_len_max.
struct CramRefSettings {
    int32_t cacheSize = 16;      // segment count above which a miss or a release evicts
    int32_t lenMin = 16384;      // smallest number of bases fetched on a miss
    int32_t totalLenMax = 0;     // total cached length above which a miss evicts, and down to which eviction frees
};

// Parses one switch value: a whole base-10 number within [minValue, INT32_MAX].
// Returns false (out untouched) for anything else.
bool parseCramRefSwitch(const char* text, int32_t minValue, int32_t& out);

// Reads the three switches from the environment now into out (unset ones keep their
// value). Each invalid value prints "Invalid <switch> <text>" on standard error; the
// result names the first invalid switch ("Invalid <switch>"), empty when all are valid.
std::string readCramRefSwitches(CramRefSettings& out);

class CramRef {
public:
    // The reader's cache, created on first request. Throws std::invalid_argument
    // when an environment switch holds an invalid value (printed once).
    static CramRef* instance(const FastaReference* reader);
    // Destroys the reader's cache, if any, reporting segments still referenced.
    // No other thread may still use that cache.
    static void drop(const FastaReference* reader);

    // Process-wide limits; read from the environment on first use. Tests may change them
    // before creating caches.
    static CramRefSettings& settings();

    // Bases of the 1-based inclusive range [start, end] of the contig, or null when they
    // cannot be read. The buffer holds end - start + 1 bases, fewer when the contig ends
    // earlier. Each non-null result must be given back once with release.
    // Throws std::runtime_error for a missing reader or a contig not in the reference.
    const char* get(const char* contig, int start, int end);
    // Number of bases the reference holds for the contig; -1 when it has no such contig.
    int64_t contigLength(const char* contig) const;

    // Gives back an address returned by get; null is ignored. Throws std::runtime_error
    // for an address that is not outstanding.
    void release(const char* address);

    // Inspection for diagnostics and tests.
    size_t segmentCount();
    int64_t totalLength();

    CramRef(const CramRef&) = delete;
    CramRef& operator=(const CramRef&) = delete;
    ~CramRef();

private:
    explicit CramRef(const FastaReference* reader);

    struct Key {
        int32_t contig, start, end;
        bool operator<(const Key& o) const {
            if (contig != o.contig) return contig < o.contig;
            if (start != o.start) return start < o.start;
            return end < o.end;
        }
    };
    struct HandedOut {
        CramRefSegment* segment;
        int32_t count;
    };

    const char* handOut(CramRefSegment* seg, int32_t begin);  // caller holds mutex_
    void freeSegment(std::map<Key, std::unique_ptr<CramRefSegment>>::iterator it);  // caller holds mutex_
    void evict();  // caller holds mutex_
    void reportReferenced();

    std::map<Key, std::unique_ptr<CramRefSegment>> segments_;
    std::map<const char*, HandedOut> handedOut_;
    FastaReference* reader_;
    int64_t total_ = 0;  // sum of end - start over all segments
    std::mutex mutex_;
};

}  // namespace korva::inline readdata

// Hooks of the CRAM codec; the cache comes first. Both throw std::runtime_error
// ("CramRef: missing reference") for a null cache.
extern "C" {
const char* cramRefGet(void* cache, const char* contig, int start, int end);
void cramRefRelease(void* cache, const char* address);
}
