// Read cache: windowed, merged loading of the inputs' reads with read groups, contig translation and recalibration.
#include "readdata/readcache.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <stdexcept>

#include "base/runstatus.h"

namespace korva::inline readdata {

namespace {

// Loads grow the window by at least this many bases.
constexpr Locus kMinLoad = 0x4000;

// The cursor is borrowed from cursors_. The input index is shared by cursors_, lastGroup_ and the
// header's per-input tables, and it also breaks ties in the merge.
struct HeapEntry {
    BAMHandle::FetchState* cursor;
    int input;
};

// Heap order: the entry whose record comes later is "less", so the heap top is the earliest.
struct LaterFirst {
    bool operator()(const HeapEntry& a, const HeapEntry& b) const {
        int c = bamRecordCompareCoord(a.cursor->current, b.cursor->current, true, 0);
        if (c != 0) return c > 0;
        // Records that compare equal leave the heap lowest input first, so the merge order does
        // not depend on how the heap happens to be laid out.
        return a.input > b.input;
    }
};

}  // namespace

ReadCache::ReadCache(const std::vector<BAMHandle*>& inputs) : header(inputs) {
    for (BAMHandle* h : inputs) {
        std::unique_ptr<BAMHandle::FetchState> cursor = makeFetchState(h);
        if (!cursor) throw InputError("No reader for the format of " + h->path);
        cursors_.push_back(std::move(cursor));
    }
    // addRecord indexes bindings_ by read group index for every record, so there must be one entry
    // per group even when no tables are ever set.
    bindings_.assign(header.readGroups.size(), QualCalBinding{});
}

ReadCache::~ReadCache() = default;

void ReadCache::clear() {
    window_.clear();
    first_ = holes_ = 0;
    windowStart_ = windowEnd_ = 0;
}

void ReadCache::compactWindow() {
    // std::remove keeps the order of the live slots, so the window stays sorted by start. Only the
    // owning pointers move, so a Read* handed out by a fetch still points to its read.
    window_.erase(std::remove(window_.begin(), window_.end(), nullptr), window_.end());
    first_ = holes_ = 0;
}

const Contig* ReadCache::setContig(const char* name) {
    int m = name ? header.contigId(name) : -1;
    if (m < 0) {
        currentContig_ = -1;
        clear();
        return nullptr;
    }
    // Window positions and translated contig ids belong to one contig, so a change of contig has
    // to empty the window before the new id is stored.
    if (m != currentContig_) {
        clear();
        currentContig_ = m;
    }
    return &header.contigs[size_t(m)];
}

void ReadCache::advance(Locus begin, Locus end) {
    // Reads behind the window start may already have been deleted by fetch, so going back needs a
    // full reload. clear also sets windowEnd_ to 0, which makes the load below start at begin.
    if (begin < windowStart_) clear();
    windowStart_ = begin;
    Locus e = windowEnd_;
    if (e >= end) return;
    // Cursor coordinates are signed 32-bit.
    uint64_t newEnd = std::min<uint64_t>(std::max<uint64_t>(end, uint64_t(e) + kMinLoad), INT32_MAX);
    // Once the window end has reached the 32-bit limit it cannot grow, and there is nothing more
    // to load.
    if (newEnd <= e) return;
    // The old window end goes along as the lowest start, because reads starting before it belong
    // to earlier loads. With the window end at 100500, advance(100400, 100600) loads from 100500
    // to 116884, which is 100500 + 16384. After a jump ahead, from is begin, while the lowest
    // start stays at the old end.
    fill(std::max(begin, e), Locus(newEnd), e);
    windowEnd_ = Locus(newEnd);
}

// K-way merge of the cursors through a heap that holds one entry per cursor with a current record.
// done is asked before each record, so a true answer leaves the next record unconsumed.
template <class Done>
void ReadCache::mergeInputs(Done done) {
    std::vector<HeapEntry> heap;
    for (size_t i = 0; i < cursors_.size(); ++i)
        if (cursors_[i]->current) heap.push_back({cursors_[i].get(), int(i)});
    LaterFirst later;
    std::make_heap(heap.begin(), heap.end(), later);
    while (!heap.empty() && !done()) {
        // pop_heap moves the earliest entry to the back of the vector, outside the heap. Its
        // cursor may advance only there, since advancing changes the sort key; afterwards the
        // entry is sifted in again or, with its cursor exhausted, removed.
        std::pop_heap(heap.begin(), heap.end(), later);
        HeapEntry top = heap.back();
        addRecord(top.cursor->current, top.input, top.cursor);
        top.cursor->advance();
        if (top.cursor->current) std::push_heap(heap.begin(), heap.end(), later);
        else heap.pop_back();
    }
}

void ReadCache::fill(Locus from, Locus to, Locus minStart) {
    const int m = currentContig_;
    if (m < 0 || cursors_.empty()) return;
    // A single input needs no merge: its records enter the window in the order the cursor delivers
    // them.
    if (cursors_.size() == 1) {
        int t = header.mergedToInput[0][size_t(m)];
        if (t < 0) return;
        BAMHandle::FetchState* c = cursors_[0].get();
        c->setRegion(t, int32_t(from), int32_t(to), int32_t(minStart));
        while (c->current) {
            addRecord(c->current, 0, c);
            c->advance();
        }
        return;
    }
    for (size_t i = 0; i < cursors_.size(); ++i) {
        // An input without this contig must have its cursor finished, because mergeInputs takes up
        // every cursor that still has a current record.
        int t = header.mergedToInput[i][size_t(m)];
        if (t >= 0) cursors_[i]->setRegion(t, int32_t(from), int32_t(to), int32_t(minStart));
        else cursors_[i]->finish();
    }
    mergeInputs([] { return false; });
}

void ReadCache::addRecord(const BamRecord* rec, int input, const BAMHandle::FetchState* cursor) {
    // The reader's record check has usually found the tags already; otherwise one walk finds them.
    const BamAuxMarks* known = cursor->handle ? cursor->handle->marksOf(rec) : nullptr;
    const BamAuxMarks marks = known ? *known : bamAuxMark(rec);
    // Slots are added on the first record of an input; the null group in a new slot keeps it from
    // matching any ID.
    if (lastGroup_.size() <= size_t(input)) lastGroup_.resize(size_t(input) + 1, {std::string(), nullptr});
    auto& last = lastGroup_[size_t(input)];
    ReadGroup* rg;
    // A string value's NUL lies inside the record (the tag walk checked it).
    if (last.second && marks.rg && *marks.rg == 'Z' && last.first == reinterpret_cast<const char*>(marks.rg + 1)) {
        rg = last.second;
    } else {
        rg = header.getReadGroup(rec, input, marks.rg);
        // Only string RG values are remembered. A record without one goes through getReadGroup and
        // leaves the remembered pair as it was.
        if (marks.rg && *marks.rg == 'Z') last = {reinterpret_cast<const char*>(marks.rg + 1), rg};
    }
    const QualCalBinding& b = bindings_[size_t(rg->index)];
    QualCalTable* table = b.table >= 0 ? tables_[size_t(b.table)] : nullptr;
    std::unique_ptr<BAMRead> read =
        BAMRead::create(rec, rg, table != nullptr, header.inputs[size_t(input)]->path.c_str(), &marks);
    if (currentContig_ >= 0) {
        // Both ids are still in the input's own numbering. The mate's id is translated through the
        // contig name, because the same number can mean another contig in the merged header.
        const int32_t t = read->tid, mt = read->mateTid;
        const auto& names = header.inputToName[size_t(input)];
        if (mt == t) {
            read->mateTid = currentContig_;
        } else if (mt != -1) {
            int mm = mt >= 0 && size_t(mt) < names.size() ? header.contigId(names[size_t(mt)]) : -1;
            // A mate on a contig the merged header does not know gets no id and is flagged
            // unmapped, so that flag and id agree.
            if (mm < 0) {
                read->mateTid = -1;
                read->flag |= kFlagMateUnmapped;

            } else {
                read->mateTid = mm;
            }
        }
        read->tid = currentContig_;
    }
    if (table) {
        // The read owns its record copy, so its quality strings may be rewritten in place.
        table->apply(*read, const_cast<uint8_t*>(read->getQual()), const_cast<char*>(read->getInsQual()),
                     const_cast<char*>(read->getDelQual()), b);
    }
    window_.push_back(std::move(read));
    ++readCount;
}

int ReadCache::fetch(Locus begin, Locus end, int mask, std::vector<Read*>& out) {
    if (windowStart_ >= end || begin >= windowEnd_) return 0;
    const uint32_t m = uint32_t(mask);
    for (size_t i = first_; i < window_.size(); ++i) {
        Read* r = window_[i].get();
        if (!r) continue;
        // A read that covers no reference base counts as one base long: with start and end both
        // 500 it is found by [500, 501).
        Locus e = r->end == r->start ? r->start + 1 : r->end;
        if (e <= windowStart_) {
            // This deletes the read, so pointers to it from earlier fetches end here. Each empty
            // slot is counted once, in first_ when it extends the empty front and in holes_
            // otherwise.
            window_[i].reset();
            if (i == first_) ++first_;
            else ++holes_;
            continue;
        }
        // The window is sorted by start, so no later read can overlap the range.
        if (r->start >= end) break;
        if (e > begin && !(r->filterWord() & m)) out.push_back(r);
    }
    // Compaction waits for more than 64 empty slots that make up over half of the vector, which
    // keeps its cost small per dropped read. With 200 slots, 100 empty ones stay and 101 trigger
    // it.
    if (first_ + holes_ > 64 && 2 * (first_ + holes_) > window_.size()) compactWindow();
    return int(out.size());
}

int ReadCache::fetchAll(int mask, std::vector<Read*>& out) {
    const uint32_t m = uint32_t(mask);
    for (const auto& r : window_)
        if (r && !(r->filterWord() & m)) out.push_back(r.get());
    return int(out.size());
}

int ReadCache::fetchNoCoor(int n) {
    window_.clear();
    first_ = holes_ = 0;
    for (auto& c : cursors_) c->setRegion(-1, 0, 0, 0);
    if (n < 1) return 0;
    uint64_t before = readCount;
    // addRecord raises readCount, so the difference is the batch size so far: starting from 1000
    // with n = 500, the merge stops at 1500 or when all cursors run out.
    mergeInputs([&] { return readCount - before >= uint64_t(n); });
    return int(readCount - before);
}

void ReadCache::setQualCalTables(const std::vector<QualCalTable*>& tables, bool quiet) {
    // Only the pointers are copied, and each binding refers to its table by index here, so the
    // tables must outlive their use by addRecord.
    tables_ = tables;
    bindings_.resize(header.readGroups.size());
    int conflicts = 0, bound = 0;
    for (const ReadGroup& rg : header.readGroups) {
        QualCalBinding& b = bindings_[size_t(rg.index)];
        // A table of -1 makes addRecord leave the qualities alone. It is set first, so a binding
        // from an earlier call does not survive.
        b.table = -1;
        if (!rg.id || !rg.platform) continue;
        for (size_t j = 0; j < tables_.size(); ++j) {
            if (tables_[j]->readGroupIndex(rg.id) < 0) continue;
            if (b.table >= 0) {
                fprintf(stderr, "Error: read group %s is in more than one QualCal tables\n", rg.id);
                ++conflicts;
            }
            b.table = int32_t(j);
        }
        if (b.table < 0) {
            b.readGroup = b.platform = -1;
            continue;
        }
        const QualCalTable* t = tables_[size_t(b.table)];
        b.readGroup = t->readGroupIndex(rg.id);
        b.platform = t->platformIndex(rg.platform);
        // A table that knows the read group but not its platform is unbound again, and the group
        // does not count as bound.
        if (b.platform < 0) {
            if (!quiet)
                fprintf(stderr,
                        "Warning: read group %s has an unknown platform %s, quality correction will not be applied\n",
                        rg.id, rg.platform);
            b.table = b.readGroup = -1;
        } else {
            ++bound;
        }
    }
    // The throw waits until all read groups have been checked, so every conflict is printed. By
    // then tables_ and bindings_ have already been replaced.
    if (conflicts) throw std::invalid_argument("Conflicting QualCal tables");
    if (!bound && !quiet) fprintf(stderr, "Warning: none of the QualCal tables is applicable to the input BAM files\n");
}

uint64_t ReadCache::countIndexedReads() const {
    uint64_t n = 0;
    for (BAMHandle* h : header.inputs) n += h->readCount();
    return n;
}

}  // namespace korva::inline readdata
