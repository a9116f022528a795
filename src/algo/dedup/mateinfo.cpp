// Mate score-info stores: loading text-form records per window and table-form files per run, and the lookup by a read's mate.
#include "algo/dedup/mateinfo.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "driver/runstatus.h"
#include "driver/timer.h"
#include "readdata/read.h"

namespace {

const char kCorrupt[] = "Dedup: score info fie is in incorrect format or corrupted";
constexpr size_t kInfoBytes = 4096;
constexpr int32_t kMaxName = 255;

int32_t keyWord(const char* name, bool bit) {
    return static_cast<int32_t>((static_cast<uint32_t>(nameHash(name)) << 1) | (bit ? 1u : 0u));
}

// Sorts and drops later entries equal to an earlier one.
void finishSet(std::vector<MateInfoEntry>& v) {
    std::stable_sort(v.begin(), v.end(), mateInfoLess);
    v.erase(std::unique(v.begin(), v.end(),
                        [](const MateInfoEntry& a, const MateInfoEntry& b) { return !mateInfoLess(a, b) && !mateInfoLess(b, a); }),
            v.end());
}

const MateScoreInfo* find(const std::vector<MateInfoEntry>& v, int32_t pos, int32_t key, const char* name) {
    MateInfoEntry probe{pos, key, name, {}};
    auto it = std::lower_bound(v.begin(), v.end(), probe, mateInfoLess);
    if (it == v.end() || mateInfoLess(probe, *it)) return nullptr;
    return &it->info;
}

}  // namespace

bool mateInfoLess(const MateInfoEntry& a, const MateInfoEntry& b) {
    if (a.pos != b.pos) return static_cast<uint32_t>(a.pos) < static_cast<uint32_t>(b.pos);
    if (a.key != b.key) return a.key < b.key;
    return strcmp(a.name, b.name) < 0;
}

const char* NameArena::copy(const char* s, size_t n) {
    if (used_ + n + 1 > kArenaBytes) {
        blocks_.emplace_back(new char[std::max(kArenaBytes, n + 1)]);
        used_ = 0;
    }
    char* p = blocks_.back().get() + used_;
    memcpy(p, s, n);
    p[n] = 0;
    used_ += n + 1;
    return p;
}

void MateInfoByVcf::load(const std::vector<VCFCache::Record*>& records) {
    entries_.clear();
    names_.clear();
    char work[kInfoBytes];
    for (const VCFCache::Record* rec : records) {
        const char* info = rec->info();
        size_t len = strlen(info);
        if (len >= kInfoBytes) throw InputError(kCorrupt);
        memcpy(work, info, len + 1);
        char* fields[7];
        int n = 0;
        char* p = work;
        while (n < 7) {
            fields[n++] = p;
            char* semi = strchr(p, ';');
            if (!semi) break;
            *semi = 0;
            p = semi + 1;
            if (!*p) break;  // a trailing empty field does not count
        }
        if (n == 5) throw InputError("Dedup: score_info format changed. Please rerun algo LocusCollector.");
        if (n != 6 || strchr(fields[5], ';')) throw InputError(kCorrupt);
        size_t nameLen = strlen(fields[5]);
        if (nameLen > static_cast<size_t>(kMaxName)) throw InputError(kCorrupt);
        MateInfoEntry e;
        e.pos = rec->start;
        e.info.unclipped = static_cast<int32_t>(strtol(fields[0], nullptr, 10));
        e.info.end = static_cast<int32_t>(strtol(fields[1], nullptr, 10));
        e.info.score = static_cast<int32_t>(strtol(fields[2], nullptr, 10));
        e.info.flag = static_cast<int32_t>(strtol(fields[3], nullptr, 10));
        e.info.seq = static_cast<int32_t>(strtol(fields[4], nullptr, 10));
        e.name = names_.copy(fields[5], nameLen);
        e.key = keyWord(e.name, !(e.info.flag & 0x40));
        entries_.push_back(e);
    }
    finishSet(entries_);
}

const MateScoreInfo* MateInfoByVcf::lookup(const Read& r) const {
    return find(entries_, static_cast<int32_t>(r.start), keyWord(r.name, r.flag & 0x40), r.name);
}

void MateInfoByMap::loadScoreInfo() {
    static TimerStats* timer = getTimer("loadScoreInfo");
    ScopedTimer t(timer);
    for (const std::string& path : *paths_) {
        FILE* f = fopen(path.c_str(), "rb");
        if (!f) throw std::invalid_argument("Dedup: Cannot open score info file " + path + ", " + strerror(errno));
        std::unique_ptr<FILE, int (*)(FILE*)> owner(f, &fclose);
        int32_t last = -1;
        std::vector<MateInfoEntry>* set = nullptr;
        char name[kMaxName + 1];
        for (;;) {
            int32_t head[2];
            size_t got = fread(head, 1, sizeof head, f);
            if (got == 0 && feof(f)) break;
            MateScoreInfo info;
            int32_t len;
            // A record cut short, or a name longer than any read name, is a damaged file.
            if (got != sizeof head || fread(&info, sizeof info, 1, f) != 1 || fread(&len, sizeof len, 1, f) != 1 ||
                len < 0 || len > kMaxName || fread(name, 1, len, f) != static_cast<size_t>(len))
                throw InputError(kCorrupt);
            if (memchr(name, 0, len)) throw InputError(kCorrupt);
            if (head[0] < 0 || head[0] >= contigCount_)
                throw InputError("Dedup: score info file " + path + " names contig index " + std::to_string(head[0]) +
                                 " but the input has " + std::to_string(contigCount_) +
                                 " contigs; the table form needs the same inputs and reference in both runs");
            if (head[0] != last || !set) {
                set = &sets_[head[0]];
                last = head[0];
            }
            MateInfoEntry e;
            e.pos = head[1];
            e.name = names_.copy(name, len);
            e.key = keyWord(e.name, info.flag & 0x40);
            e.info = info;
            set->push_back(e);
        }
        if (ferror(f)) throw InputError("Dedup: cannot read score info file " + path + ", " + strerror(errno));
    }
    for (auto& [contig, v] : sets_) finishSet(v);
    if (paths_->size() == 1) fprintf(stderr, "%s count %d\n", (*paths_)[0].c_str(), static_cast<int>(size()));
    else fprintf(stderr, "%lu files, count %d\n", static_cast<unsigned long>(paths_->size()), static_cast<int>(size()));
}

size_t MateInfoByMap::size() const {
    size_t n = 0;
    for (auto& [c, v] : sets_) n += v.size();
    return n;
}

const MateScoreInfo* MateInfoByMap::lookup(const Read& r) const {
    auto it = sets_.find(r.mateTid);
    if (it == sets_.end()) return nullptr;
    return find(it->second, r.mateStart, keyWord(r.name, !(r.flag & 0x40)), r.name);
}
