// CRAM codec extensions: per-handle reference tables, the codec's reference getter served by CramRef, slice statistics.
#include "readdata/cram/cramcodec.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/runstatus.h"
#include "readdata/cram/cramcodec_hts.h"
#include "readdata/cram/cramref.h"

struct cram_ref_table {
    struct Entry {
        std::string name;
        int64_t length;
    };
    // Addresses the codec holds for one reference id, oldest first, with how often each is held.
    struct Held {
        const char* bases;
        int count;
    };

    void* cache = nullptr;  // the CramRef of the handle's reference reader
    std::vector<Entry> entries;
    cram_fd* fd = nullptr;
    refs_t* refs = nullptr;
    std::mutex lock;  // guards held, stats and the current-container note
    std::map<int, std::deque<Held>> held;
    cram_slice_stats_totals stats{};
    double margin = 0.25;
    const void* container = nullptr;
    int64_t containerRecordCounter = -1;
    int64_t containerOffset = -1;
};

namespace {

// Tables of open handles, newest last: a handle opened at the address of a closed one whose
// table is not detached yet finds its own table first.
std::mutex registryLock;
std::vector<cram_ref_table*> registry;

thread_local std::exception_ptr pending;

// Handed to the codec for an empty reference span; never given back to the cache.
const char kNoBases[1] = {0};

void keepPending(std::exception_ptr e) {
    if (!pending) pending = e;
}

cram_ref_table* tableOfRefs(refs_t* refs) {
    std::lock_guard<std::mutex> g(registryLock);
    for (auto it = registry.rbegin(); it != registry.rend(); ++it)
        if ((*it)->refs == refs) return *it;
    return nullptr;
}

// Removes the oldest hold of reference id; returns the address to give back to the cache, or
// null. When no hold of the id is left, the codec's entry forgets the bases first.
const char* unhold(cram_ref_table* t, int id) {
    std::lock_guard<std::mutex> g(t->lock);
    auto it = t->held.find(id);
    if (it == t->held.end() || it->second.empty()) return nullptr;
    auto& h = it->second.front();
    if (--h.count > 0) return nullptr;
    const char* bases = h.bases;
    it->second.pop_front();
    bool stillHeld = false;
    for (const auto& other : it->second) stillHeld |= other.bases == bases;
    if (!stillHeld) cram_glue_clear_ref_seq(t->refs, id, bases);
    return bases;
}

}  // namespace

void cram_glue_rethrow_pending() {
    if (pending) {
        std::exception_ptr e = pending;
        pending = nullptr;
        std::rethrow_exception(e);
    }
}

extern "C" {

cram_ref_table* cram_ref_table_new(void) { return new (std::nothrow) cram_ref_table(); }

int cram_ref_table_fill(cram_ref_table* table, sam_hdr_t* header) {
    if (!table) return -1;
    std::lock_guard<std::mutex> g(table->lock);
    table->entries.clear();
    if (!header) return 0;
    int n = sam_hdr_nref(header);
    if (n < 0) return -1;
    try {
        table->entries.reserve(n);
        for (int i = 0; i < n; ++i) {
            const char* name = sam_hdr_tid2name(header, i);
            table->entries.push_back({name ? name : "", static_cast<int64_t>(sam_hdr_tid2len(header, i))});
        }
    } catch (const std::bad_alloc&) {
        table->entries.clear();
        fprintf(stderr, "Out of memory for the reference table of %d references\n", n);
        return -1;
    }
    return 0;
}

void cram_ref_table_free(cram_ref_table* table) { delete table; }

int cram_ref_table_size(const cram_ref_table* table) { return table ? static_cast<int>(table->entries.size()) : 0; }

cram_ref_table* cram_ref_table_attach(cram_fd* fd) {
    if (!fd) return nullptr;
    cram_ref_table* t = cram_ref_table_new();
    if (!t) return nullptr;
    t->fd = fd;
    t->refs = cram_glue_refs(fd);
    cram_glue_retain_refs(t->refs);
    if (cram_ref_table_fill(t, cram_glue_header(fd)) != 0) {
        delete t;
        return nullptr;
    }
    std::lock_guard<std::mutex> g(registryLock);
    registry.push_back(t);
    return t;
}

void cram_ref_table_detach(cram_ref_table* table) {
    if (!table) return;
    {
        std::lock_guard<std::mutex> g(registryLock);
        registry.erase(std::remove(registry.begin(), registry.end(), table), registry.end());
    }
    // Holds the codec never gave back (a slice that failed half-way) go back to the cache,
    // after the codec's reference list has forgotten them; then the list itself goes.
    for (auto& [id, list] : table->held) {
        for (auto& h : list) {
            cram_glue_clear_ref_seq(table->refs, id, h.bases);
            for (int i = 0; table->cache && h.bases != kNoBases && i < h.count; ++i) {
                try {
                    cramRefRelease(table->cache, h.bases);
                } catch (const std::exception& e) {
                    fprintf(stderr, "%s\n", e.what());
                }
            }
        }
    }
    cram_glue_release_refs(table->refs);
    delete table;
}

cram_ref_table* cram_ref_table_of(cram_fd* fd) {
    std::lock_guard<std::mutex> g(registryLock);
    for (auto it = registry.rbegin(); it != registry.rend(); ++it)
        if ((*it)->fd == fd) return *it;
    return nullptr;
}

void cram_ref_table_set_cache(cram_ref_table* table, void* cache) {
    if (table) table->cache = cache;
}

int cram_set_header_refs(cram_fd* fd, sam_hdr_t* header) {
    if (!fd) return -1;
    cram_ref_table* t = cram_ref_table_of(fd);
    if (header && cram_glue_replace_header(fd, header) != 0) return -1;
    if (!t) return 0;
    return cram_ref_table_fill(t, header ? cram_glue_header(fd) : nullptr);
}

const char* cram_ref_fetch(cram_fd* fd, int id, int first, int last) {
    cram_ref_table* t = cram_ref_table_of(fd);
    if (!t || id < 0) return nullptr;
    std::string name;
    {
        std::lock_guard<std::mutex> g(t->lock);
        if (id >= static_cast<int>(t->entries.size())) return nullptr;
        name = t->entries[id].name;
    }
    return cramRefGet(t->cache, name.c_str(), first, last);
}

void cram_ref_drop(cram_fd* fd, const char* bases) {
    cram_ref_table* t = cram_ref_table_of(fd);
    if (!t) return;
    cramRefRelease(t->cache, bases);
}

// ---- the codec's reference functions, replaced ----
// htslib calls these wherever it needs reference bases or gives them back; its own versions
// (which would read M5/UR header fields, REF_PATH and REF_CACHE) are never linked in. They are
// declared in htslib's internal cram_io.h, which this file does not include.
char* cram_get_ref(cram_fd* fd, int id, int start, int end);
void cram_ref_incr(refs_t* refs, int id);
void cram_ref_decr(refs_t* refs, int id);

char* cram_get_ref(cram_fd* fd, int id, int start, int end) {
    try {
        cram_ref_table* t = cram_ref_table_of(fd);
        if (!t) throw korva::InputError("CramRef: missing reference");
        int64_t length;
        std::string name;
        {
            std::lock_guard<std::mutex> g(t->lock);
            if (id < 0 || id >= static_cast<int>(t->entries.size())) return nullptr;
            length = t->entries[id].length;
            name = t->entries[id].name;
        }
        if (start < 1) return nullptr;
        cram_glue_note_ref_length(fd, id, length);
        // A slice whose reads cover no reference base (hard clips only, or no CIGAR) spans
        // [start, start - 1]: it needs no bases, and the cache is not asked for any.
        if (end >= 1 && end < start) {
            std::lock_guard<std::mutex> g(t->lock);
            t->held[id].push_back({kNoBases, 1});
            return const_cast<char*>(kNoBases);
        }
        // The codec asks for [1, 0] to mean the whole reference.
        if (end < 1 || end > length) end = static_cast<int>(std::min<int64_t>(length, INT_MAX));
        // The codec reads every base up to end, bounded only by the file header's length: a
        // reference that stops earlier must not be read past its end.
        const int64_t held = t->cache ? static_cast<korva::CramRef*>(t->cache)->contigLength(name.c_str()) : -1;
        if (held >= 0 && end > held) {
            fprintf(stderr, "Reference %s holds %lld bases, fewer than the CRAM data needs (%d)\n", name.c_str(),
                    static_cast<long long>(held), end);
            return nullptr;
        }
        const char* bases = cram_ref_fetch(fd, id, start, end);
        if (bases) {
            std::lock_guard<std::mutex> g(t->lock);
            t->held[id].push_back({bases, 1});
        }
        // The encoder reads whole references through the codec's own entry.
        if (bases && start == 1 && end >= length) cram_glue_set_ref_seq(t->refs, id, bases, length);
        return const_cast<char*>(bases);
    } catch (...) {
        keepPending(std::current_exception());
        return nullptr;
    }
}

void cram_ref_incr(refs_t* refs, int id) {
    cram_ref_table* t = tableOfRefs(refs);
    if (!t) return;
    std::lock_guard<std::mutex> g(t->lock);
    auto it = t->held.find(id);
    if (it != t->held.end() && !it->second.empty()) ++it->second.back().count;
}

void cram_ref_decr(refs_t* refs, int id) {
    cram_ref_table* t = tableOfRefs(refs);
    if (!t) return;
    const char* bases = unhold(t, id);
    if (!bases || bases == kNoBases) return;
    try {
        cramRefRelease(t->cache, bases);
    } catch (...) {
        keepPending(std::current_exception());
    }
}

// ---- statistics ----

void cram_slice_stats_add(cram_fd* fd, cram_slice* s) {
    cram_ref_table* t = cram_ref_table_of(fd);
    if (!t || !s) return;
    int64_t records, cigar, features, bytes[CRAM_STATS_BLOCKS];
    cram_glue_slice_sizes(s, &records, &cigar, &features, bytes);
    std::lock_guard<std::mutex> g(t->lock);
    t->stats.records += records;
    t->stats.cigarOps += cigar;
    t->stats.features += features;
    for (int i = 0; i < CRAM_STATS_BLOCKS; ++i) t->stats.blockBytes[i] += bytes[i];
}

void cram_slice_stats_reserve(cram_fd* fd, cram_slice* s) {
    cram_ref_table* t = cram_ref_table_of(fd);
    if (!t || !s) return;
    int64_t records = cram_glue_slice_records(s);
    int64_t cigar, features, bytes[CRAM_STATS_BLOCKS];
    {
        std::lock_guard<std::mutex> g(t->lock);
        if (t->stats.records <= 0 || records <= 0) return;
        double x = static_cast<double>(records) / static_cast<double>(t->stats.records) * (1 + t->margin);
        auto scaled = [x](int64_t total) {
            double v = static_cast<double>(total) * x;
            return v >= 1e15 ? static_cast<int64_t>(1e15) : static_cast<int64_t>(v);
        };
        cigar = scaled(t->stats.cigarOps);
        features = scaled(t->stats.features);
        for (int i = 0; i < CRAM_STATS_BLOCKS; ++i) bytes[i] = scaled(t->stats.blockBytes[i]);
    }
    cram_glue_slice_reserve(s, cigar, features, bytes);
}

cram_slice_stats_totals cram_slice_stats_get(cram_fd* fd) {
    cram_ref_table* t = cram_ref_table_of(fd);
    if (!t) return cram_slice_stats_totals{};
    std::lock_guard<std::mutex> g(t->lock);
    return t->stats;
}

int cram_slice_decode_batched(cram_fd* fd, cram_container* c, cram_slice* s, sam_hdr_t* header) {
    cram_slice_stats_reserve(fd, s);
    int r = cram_glue_decode_slice(fd, c, s, header);
    if (r == 0) cram_slice_stats_add(fd, s);
    return r;
}

void cram_ref_table_note_container(cram_ref_table* t, const void* ctr, int64_t record_counter, int64_t offset) {
    if (!t) return;
    std::lock_guard<std::mutex> g(t->lock);
    t->container = ctr;
    t->containerRecordCounter = record_counter;
    t->containerOffset = offset;
}

int cram_ref_table_container_is(cram_ref_table* t, const void* ctr, int64_t record_counter, int64_t offset) {
    if (!t || !ctr) return 0;
    std::lock_guard<std::mutex> g(t->lock);
    return t->container == ctr && t->containerRecordCounter == record_counter && t->containerOffset == offset;
}

}  // extern "C"
