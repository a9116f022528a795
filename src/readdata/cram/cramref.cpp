// CRAM reference cache: segments of reference bases fetched on demand, shared by overlapping requests and evicted when unreferenced.
#include "readdata/cram/cramref.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <new>
#include <stdexcept>

#include "base/runstatus.h"
#include "base/strings.h"
#include "base/timer.h"
#include "readdata/fasta.h"

namespace korva::inline readdata {

// out is written only on success, so a rejected text leaves the caller's default in place.
bool parseCramRefSwitch(const char* text, int32_t minValue, int32_t& out) {
    long long v = 0;
    if (!parseWholeInteger(text, minValue, INT32_MAX, v)) return false;
    out = static_cast<int32_t>(v);
    return true;
}

std::string readCramRefSwitches(CramRefSettings& out) {
    struct Switch {
        const char* name;
        int32_t minValue;
        int32_t* target;
    } switches[] = {
        {"cram_ref_cache_size", 0, &out.cacheSize},
        {"cram_ref_cache_len_min", 1, &out.lenMin},
        {"cram_ref_cache_total_len_max", 0, &out.totalLenMax},
    };
    std::string error;
    // The loop goes on after a bad switch so that each one gets its message, while the caller
    // receives only the first. Unset switches keep their defaults.
    for (const Switch& sw : switches) {
        const char* text = getenv(sw.name);
        if (!text) continue;
        if (!parseCramRefSwitch(text, sw.minValue, *sw.target)) {
            fprintf(stderr, "Invalid %s %s\n", sw.name, text);
            if (error.empty()) error = std::string("Invalid ") + sw.name;
        }
    }
    return error;
}

namespace {

struct SettingsState {
    CramRefSettings values;
    std::string error;  // the first invalid switch, empty when all are valid
};

// Keeps the error instead of throwing, since this runs during static initialisation, where an
// exception would end the program. CramRef::instance raises it later.
SettingsState readSettings() {
    SettingsState s;
    s.error = readCramRefSwitches(s.values);
    return s;
}

// A function-local static is built on first use, exactly once even with several threads, so it is
// ready whichever static initialiser asks first.
SettingsState& settingsState() {
    static SettingsState s = readSettings();
    return s;
}

// This mutex guards only the map of caches; the segments of each cache are under that cache's own
// mutex_.
struct Registry {
    std::mutex mutex;
    std::map<const FastaReference*, std::unique_ptr<CramRef>> caches;
};

Registry& registry() {
    static Registry r;
    return r;
}

// Read at start-up, like every environment switch of the program.
[[maybe_unused]] const bool settingsReadAtStart = (settingsState(), true);

}  // namespace

CramRefSettings& CramRef::settings() { return settingsState().values; }

// Caches are keyed by the reader's address, so drop must be called when a reader goes away: a new
// reader at the same address would otherwise get the old one's bases. The returned pointer stays
// valid until then, as the map owns the cache through a unique_ptr.
CramRef* CramRef::instance(const FastaReference* reader) {
    const std::string& error = settingsState().error;
    if (!error.empty()) throw std::invalid_argument(error);
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    auto& slot = reg.caches[reader];
    if (!slot) slot.reset(new CramRef(reader));
    return slot.get();
}

// Destroys the cache with its bases even when some are still referenced; those are only reported.
// Addresses obtained from get must not be used afterwards.
void CramRef::drop(const FastaReference* reader) {
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    auto it = reg.caches.find(reader);
    if (it == reg.caches.end()) return;
    it->second->reportReferenced();
    reg.caches.erase(it);
}

CramRef::CramRef(const FastaReference* reader)
    // The cache reads through the reader (its stream position moves); the owner hands it over for that.
    : reader_(const_cast<FastaReference*>(reader)) {}

CramRef::~CramRef() = default;

void CramRef::reportReferenced() {
    for (auto& [key, seg] : segments_) {
        if (seg->refCount > 0)
            fprintf(stderr, "ref %d:%d-%d refcnt %d\n", seg->contig, seg->start, seg->end, seg->refCount);
    }
}

size_t CramRef::segmentCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return segments_.size();
}

int64_t CramRef::totalLength() {
    std::lock_guard<std::mutex> lock(mutex_);
    return total_;
}

// The caller holds mutex_. refCount counts all uses of the segment, while the handedOut_ entry
// counts those of one address, which is all release gets to find the segment. For a segment
// starting at 1000, begin 1500 gives the address 500 bases in.
const char* CramRef::handOut(CramRefSegment* seg, int32_t begin) {
    ++seg->refCount;
    const char* address = seg->bases.get() + (begin - seg->start);
    auto [it, inserted] = handedOut_.try_emplace(address, HandedOut{seg, 0});
    ++it->second.count;
    return address;
}

// Takes off the same length that get added to total_. The iterator is dead afterwards, which is
// why evict fetches the next one first.
void CramRef::freeSegment(std::map<Key, std::unique_ptr<CramRefSegment>>::iterator it) {
    total_ -= it->second->end - it->second->start;
    segments_.erase(it);
}

// Frees unreferenced segments in key order, not by age. The limit is tested after each removal, so
// a call made for too many segments frees one even when the total length is already within bounds.
void CramRef::evict() {
    const int64_t limit = settings().totalLenMax;
    for (auto it = segments_.begin(); it != segments_.end();) {
        if (it->second->refCount != 0) {
            ++it;
            continue;
        }
        auto next = std::next(it);
        freeSegment(it);
        it = next;
        if (total_ <= limit) break;
    }
}

// Gives -1 for a null or unknown contig and for a cache without a reader, where get would throw.
int64_t CramRef::contigLength(const char* contig) const {
    const FaiEntry* entry = reader_ && contig ? reader_->index().find(contig) : nullptr;
    return entry ? int64_t(entry->length) : -1;
}

const char* CramRef::get(const char* contig, int start, int end) {
    if (!reader_) throw InputError("CramRef missing reference");
    const FaiEntry* entry = contig ? reader_->index().find(contig) : nullptr;
    if (!entry) throw InputError(std::string("CramRef unknow reference ") + (contig ? contig : ""));

    static TimerStats* timer = getTimer("CramRef::get");
    ScopedTimer timed(timer);
    // Held through the fetch as well: threads share the one reader, whose stream position moves,
    // and two equal requests must not both load the segment.
    std::lock_guard<std::mutex> lock(mutex_);

    // Positions are the codec's, 1-based and inclusive; the request is [b, end).
    // A request before the contig start or ending before it begins has no bases.
    const int64_t b = int64_t(start) - 1;
    // Positions 101 to 200 become [100, 200), and start equal to end asks for a single base.
    if (b < 0 || end < start) return nullptr;
    // Segment keys are 32-bit, so longer contigs are cut at INT32_MAX.
    const int64_t contigLength = std::min<int64_t>(entry->length, INT32_MAX);

    auto first = segments_.lower_bound(Key{entry->index, INT32_MIN, INT32_MIN});
    // Walks the contig's segments that start at or before b and takes the first that also reaches
    // end; the request may lie anywhere inside it.
    for (auto it = first; it != segments_.end() && it->first.contig == entry->index && it->first.start <= b; ++it) {
        if (it->first.end >= end) return handOut(it->second.get(), static_cast<int32_t>(b));
    }

    const CramRefSettings& limits = settings();
    // Room is made before the new segment is added, so the cache can exceed its limits by that
    // segment until a later call evicts.
    if (segments_.size() > static_cast<size_t>(limits.cacheSize) || total_ > limits.totalLenMax) evict();

    // Short requests are widened to lenMin so that nearby ones can share the segment, but not past
    // the contig end. With lenMin 1000 and a contig of 5000, positions 4501 to 4600 need 100
    // bases, are widened to 1000 and cut to 500.
    const int64_t length =
        std::min<int64_t>(std::max<int64_t>(0, contigLength - b), std::max<int64_t>(end - b, limits.lenMin));
    if (length <= 0) return nullptr;
    const Key key{entry->index, static_cast<int32_t>(b), static_cast<int32_t>(b + length)};
    // A request reaching past the contig end computes the key of a segment that already
    // stops there: it holds every base there is, so it serves this request too.
    if (auto same = segments_.find(key); same != segments_.end())
        return handOut(same->second.get(), static_cast<int32_t>(b));

    std::unique_ptr<char[]> bases(new (std::nothrow) char[length]);
    if (!bases) {
        fprintf(stderr, "CramRef: cannot allocate %lld bases of %s\n", static_cast<long long>(length), contig);
        return nullptr;
    }
    int got = reader_->fetch(contig, static_cast<Locus>(b), static_cast<Locus>(b + length), bases.get());
    // Nothing has been stored yet, so a failed read leaves the cache unchanged and a later request
    // tries again.
    if (got <= 0) return nullptr;

    auto seg = std::make_unique<CramRefSegment>();
    // Can hold only for b equal to 0, as the length is cut at the contig end.
    seg->wholeContig = length == contigLength;
    seg->contig = entry->index;
    seg->start = key.start;
    seg->end = key.end;
    seg->bases = std::move(bases);
    CramRefSegment* raw = seg.get();
    segments_.emplace(key, std::move(seg));
    total_ += length;
    return handOut(raw, key.start);
}

// Needs the exact address get returned, once per get; an address further inside a segment is
// unknown and raises. Null is accepted because get may return it.
void CramRef::release(const char* address) {
    if (!address) return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handedOut_.find(address);
    if (it == handedOut_.end()) {
        char msg[1024];
        snprintf(msg, sizeof msg, "CramRef: try to release unknown ref ptr %p", static_cast<const void*>(address));
        throw std::runtime_error(msg);
    }
    CramRefSegment* seg = it->second.segment;
    // The entry goes with its last use, so no address of a freed segment stays registered. The
    // segment itself may remain cached with no references, ready for later requests.
    if (--it->second.count == 0) handedOut_.erase(it);
    if (--seg->refCount == 0 && seg->wholeContig) {
        // Whole contigs are the largest segments: free them as soon as nobody reads them.
        freeSegment(segments_.find(Key{seg->contig, seg->start, seg->end}));
    }
    if (segments_.size() > static_cast<size_t>(settings().cacheSize)) evict();
}

}  // namespace korva::inline readdata

// The cache pointer must come from a CramRef, as the cast does not check it. A null result means
// no bases were available.
extern "C" const char* cramRefGet(void* cache, const char* contig, int start, int end) {
    if (!cache) throw korva::InputError("CramRef: missing reference");
    return static_cast<korva::CramRef*>(cache)->get(contig, start, end);
}

// A null cache raises even when the address is null, which release alone would ignore.
extern "C" void cramRefRelease(void* cache, const char* address) {
    if (!cache) throw korva::InputError("CramRef: missing reference");
    static_cast<korva::CramRef*>(cache)->release(address);
}
