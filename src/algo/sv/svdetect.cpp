// Structural-variant detection: evidence loading, sequence matching and deduplication, inversion and deletion/duplication pairing, SV record lines, depth windows.
#include "algo/sv/svdetect.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <unordered_map>

#include "base/linereader.h"
#include "base/runstatus.h"
#include "base/strings.h"
#include "readdata/bases.h"
#include "readdata/fasta.h"

namespace korva::sv {

namespace {

constexpr uint32_t kMinSvSize = 150;
constexpr uint32_t kMaxSvSize = 1000000;
constexpr uint32_t kMaxPairGap = 100;
// Evidence lines hold two read-sized sequences; anything near this is not an evidence file.

// s.substr(from) that is empty for a start past the end (or a negative count of bases).
std::string suffix(const std::string& s, int64_t from) {
    if (from < 0) from = 0;
    return size_t(from) >= s.size() ? std::string() : s.substr(size_t(from));
}
std::string prefix(const std::string& s, int64_t n) {
    if (n <= 0) return std::string();
    return s.substr(0, size_t(std::min<int64_t>(n, int64_t(s.size()))));
}

// Overlap test on raw bytes: b's first base under a's base s; stops at the first difference.
bool overlapDiffersRaw(const char* a, int64_t la, const char* b, int64_t lb, int64_t s) {
    int64_t as = s > 0 ? s : 0, bs = s < 0 ? -s : 0;
    if (as >= la || bs >= lb) return false;
    int64_t n = std::min(la - as, lb - bs);
    const char* p = a + as;
    const char* q = b + bs;
    for (int64_t i = 0; i < n; ++i)
        if (p[i] != q[i]) return true;
    return false;
}

bool findShiftRaw(const char* a, int32_t la, int32_t aOff, const char* b, int32_t lb, int32_t bOff, int32_t& shift) {
    const int64_t d0 = int64_t(aOff) - bOff;
    const int64_t P = std::min<int64_t>(aOff, int64_t(la) - bOff - 1);
    const int64_t Q = std::min<int64_t>(bOff, int64_t(lb) - aOff - 1);
    // unsigned minima: a negative difference counts as very large
    const uint32_t m1 = std::min(uint32_t(aOff), uint32_t(lb - bOff - 1));
    const uint32_t m2 = std::min(uint32_t(bOff), uint32_t(la - aOff - 1));
    const uint32_t M = std::max(m1, m2);
    auto admissible = [&](int64_t s) { return (s >= 0 && s < P) || (s < 0 && -Q < s); };
    for (uint32_t k = 0; k < M; ++k) {
        int64_t s = d0 + k;
        if (admissible(s) && !overlapDiffersRaw(a, la, b, lb, s)) {
            shift = int32_t(s);
            return true;
        }
        if (k == 0) continue;
        s = d0 - int64_t(k);
        if (admissible(s) && !overlapDiffersRaw(a, la, b, lb, s)) {
            shift = int32_t(s);
            return true;
        }
    }
    return false;
}

// Joined sequences of one record on both strands, kept while the record's sequences do not change.
struct JunctionCache {
    JunctionSeq fwd, rev;
    void set(const SvEvidence& e) {
        fwd = joinedSequence(e);
        rev.seq = reverseComplement(fwd.seq);
        rev.offset = int32_t(fwd.seq.size()) - fwd.offset;
    }
};

bool mergeCached(SvEvidence& x, SvEvidence& y, GroupTable& groups, const std::string& xContig, uint32_t xIndex,
                 const std::string& yContig, uint32_t yIndex, const JunctionCache& cx, const JunctionCache& cy) {
    if (x.group >= 0 && y.group >= 0) return false;
    std::string aLeft, aRight, bLeft, bRight;
    if (!findOverlap(cx.fwd, cy.fwd, aLeft, aRight, bLeft, bRight)) {
        std::string l, r;
        if (!findOverlap(cx.fwd, cy.rev, aLeft, aRight, l, r)) return false;
        bLeft = reverseComplement(r);
        bRight = reverseComplement(l);
    }
    int32_t g = x.group >= 0 ? x.group : y.group;
    if (g < 0) {
        groups.emplace_back();
        g = int32_t(groups.size() - 1);
    }
    auto take = [&](SvEvidence& e, std::string& left, std::string& right, const std::string& contig, uint32_t index) {
        if (e.side == 'L') {
            e.clip = std::move(left);
            e.anchor = std::move(right);
        } else {
            e.anchor = std::move(left);
            e.clip = std::move(right);
        }
        if (e.group < 0) {
            groups[size_t(g)].members.emplace_back(contig, index);
            e.group = g;
        }
    };
    take(x, aLeft, aRight, xContig, xIndex);
    take(y, bLeft, bRight, yContig, yIndex);
    return true;
}

double meanMapq(const SvEvidence* e) {
    if (!e) return 0;
    return double(uint32_t(e->mapqSum)) / double(uint32_t(e->support));
}

// A breakpoint maps well when any of its present records does.
bool breakpointMapsWell(const SvEvidence* l, const SvEvidence* r) {
    return (l && meanMapq(l) >= 5.0) || (r && meanMapq(r) >= 5.0);
}

// The reference base at 1-based pos, or fallback.
char referenceBase(SvOutput& out, const std::string& contig, uint32_t pos, char fallback) {
    if (!out.reference || pos == 0) return fallback;
    char b = 0;
    if (out.reference->fetch(contig.c_str(), pos - 1, pos, &b) != 1) return fallback;
    return b;
}

bool writeLine(SvOutput& out, const char* type, const std::string& contig, uint32_t pos, uint32_t end, char refBase) {
    char ref = referenceBase(out, contig, pos, refBase);
    int32_t svlen = int32_t(end - pos);
    fprintf(out.file, "%s\t%d\t.\t%c\t<%s>\t%d\tPASS\tCIPOS=%d,%d;IMPRECISE;SVTYPE=%s;SVLEN=%d;SOMATIC;CIEND=%d,%d;END=%d\tGT\t./.\n",
            contig.c_str(), int32_t(pos), ref, type, 100, -100, 100, type, svlen, -100, 100, int32_t(end));
    ++out.count;
    return true;
}

// Deletion/duplication rule of a right-clipped breakpoint a, a left-clipped breakpoint b and a shift.
bool delDupLine(SvOutput& out, const std::string& contig, int32_t a, int32_t b, int32_t s, char refBase) {
    int32_t e = int32_t(uint32_t(b) - uint32_t(s) + 1u);
    int64_t size = int64_t(e) - int64_t(a);
    if (!sizePasses(size)) return false;
    const char* type = uint32_t(b) <= uint32_t(a) ? "DUP" : "DEL";
    uint32_t lo = std::min(uint32_t(a), uint32_t(e));
    uint32_t hi = std::max(uint32_t(a), uint32_t(e)) - 1;
    uint32_t pos = std::min(lo, hi), end = std::max(lo, hi) + 1;
    return writeLine(out, type, contig, pos, end, refBase);
}

}  // namespace

bool sizePasses(int64_t size) {
    uint32_t u = uint32_t(size < 0 ? -size : size);
    return u >= kMinSvSize && u <= kMaxSvSize;
}

// ---------------------------------------------------------------- sequences

char complementBase(char base) {
    switch (base) {
        case 'A': return 'T';
        case 'C': return 'G';
        case 'G': return 'C';
        case 'T': return 'A';
        case 'N': return 'N';
        default:
            fprintf(stderr, "unrecognized base %c\n", base);
            return 'N';
    }
}

std::string reverseComplement(const char* bases, size_t length) {
    std::string out(length, 'N');
    for (size_t i = 0; i < length; ++i) {
        char b = bases[length - 1 - i];
        char c;
        switch (b) {
            case 'A': c = 'T'; break;
            case 'C': c = 'G'; break;
            case 'G': c = 'C'; break;
            case 'T': c = 'A'; break;
            case 'N': c = 'N'; break;
            default:
                fprintf(stderr, "unrecognized base %c\n", b);
                c = b;
        }
        out[i] = c;
    }
    return out;
}

std::string reverseComplement(const std::string& bases) { return reverseComplement(bases.data(), bases.size()); }

JunctionSeq joinedSequence(const SvEvidence& e) {
    JunctionSeq j;
    if (e.side == 'L') {
        j.seq = e.clip + e.anchor;
        j.offset = int32_t(e.clip.size());
    } else {
        j.seq = e.anchor + e.clip;
        j.offset = int32_t(e.anchor.size());
    }
    return j;
}

std::pair<JunctionSeq, JunctionSeq> joinedSequenceBothStrands(const SvEvidence& e) {
    JunctionSeq f = joinedSequence(e);
    JunctionSeq r{reverseComplement(f.seq), int32_t(f.seq.size()) - f.offset};
    return {std::move(f), std::move(r)};
}

bool overlapDiffers(const std::string& a, const std::string& b, int64_t s) {
    return overlapDiffersRaw(a.data(), int64_t(a.size()), b.data(), int64_t(b.size()), s);
}

bool findShift(const std::string& a, int32_t aOff, const std::string& b, int32_t bOff, int32_t& shift) {
    return findShiftRaw(a.data(), int32_t(a.size()), aOff, b.data(), int32_t(b.size()), bOff, shift);
}

bool matchesJunction(const JunctionSeq& a, const JunctionSeq& b) {
    int32_t s;
    return findShift(a.seq, a.offset, b.seq, b.offset, s);
}

void mergeAtShift(const std::string& a, const std::string& b, int32_t s, int32_t aOff, int32_t bOff,
                  std::string& aLeft, std::string& aRight, std::string& bLeft, std::string& bRight) {
    const int64_t la = int64_t(a.size()), lb = int64_t(b.size());
    if (s < 0) {
        aLeft = prefix(b, int64_t(aOff) - s);
        bLeft = prefix(b, bOff);
    } else {
        aLeft = prefix(a, aOff);
        bLeft = prefix(a, int64_t(s) + bOff);
    }
    if (la - s < lb) {
        aRight = suffix(b, int64_t(aOff) - s);
        bRight = suffix(b, bOff);
    } else {
        aRight = suffix(a, aOff);
        bRight = suffix(a, int64_t(s) + bOff);
    }
}

bool findOverlap(const JunctionSeq& a, const JunctionSeq& b, std::string& aLeft, std::string& aRight,
                 std::string& bLeft, std::string& bRight) {
    int32_t s;
    if (!findShift(a.seq, a.offset, b.seq, b.offset, s)) return false;
    mergeAtShift(a.seq, b.seq, s, a.offset, b.offset, aLeft, aRight, bLeft, bRight);
    return true;
}

int32_t findJoin(const std::string& x, const std::string& y, int32_t t) {
    const int64_t ly = int64_t(y.size());
    if (ly <= 1) return -1;
    for (int64_t s = int64_t(t) - ly + 1; s <= int64_t(t) - 1; ++s)
        if (!overlapDiffers(x, y, s)) return int32_t(int64_t(t) - s);
    return -1;
}

std::vector<char*> splitLine(char* line, char sep) {
    std::vector<char*> fields{line};
    for (char* p = line; *p; ++p) {
        if (*p == sep) {
            *p = 0;
            fields.push_back(p + 1);
        }
    }
    return fields;
}

uint32_t countRecords(const EvidenceTable& table) {
    uint32_t n = 0;
    for (const auto& [c, v] : table) n += uint32_t(v.size());
    return n;
}

// ---------------------------------------------------------------- records and groups

bool isActive(const SvEvidence& e, const GroupTable& groups) {
    return e.group < 0 ? e.active : groups[size_t(e.group)].active;
}

void deactivate(SvEvidence& e, GroupTable& groups) {
    if (e.group < 0) e.active = false;
    else groups[size_t(e.group)].active = false;
}

bool mapsWell(const SvEvidence& e) { return meanMapq(&e) >= 5.0; }

bool mergeEvidence(SvEvidence& x, SvEvidence& y, GroupTable& groups, const std::string& xContig, uint32_t xIndex,
                   const std::string& yContig, uint32_t yIndex) {
    if (x.group >= 0 && y.group >= 0) return false;
    JunctionCache cx, cy;
    cx.set(x);
    cy.set(y);
    return mergeCached(x, y, groups, xContig, xIndex, yContig, yIndex, cx, cy);
}

namespace {

struct DedupEntry {
    SvEvidence* rec;
    const std::string* contig;
    uint32_t index;
};

std::vector<DedupEntry> dedupEntries(EvidenceTable& table) {
    std::vector<DedupEntry> all;
    for (auto& [contig, v] : table)
        for (size_t i = 0; i < v.size(); ++i) all.push_back({&v[i], &contig, uint32_t(i)});
    return all;
}

// Length of the shared k-mers of the pair filter.
constexpr int kSeedLength = 12;

// Canonical kSeedLength-mers (the smaller of a k-mer and its reverse complement, 2 bits a base)
// of a sequence over A, C, G, T; false for a sequence with any other byte.
bool canonicalSeeds(const std::string& s, std::vector<uint32_t>& out) {
    out.clear();
    constexpr uint32_t mask = (1u << (2 * kSeedLength)) - 1;
    uint32_t fwd = 0, rev = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const uint32_t code = uint32_t(upperBaseCode(s[i]));
        if (code > 3) return false;
        fwd = ((fwd << 2) | code) & mask;
        rev = (rev >> 2) | ((3 - code) << (2 * (kSeedLength - 1)));
        if (i + 1 >= size_t(kSeedLength)) out.push_back(std::min(fwd, rev));
    }
    return true;
}

// True when every match the shift search can accept for this record spans at least
// kSeedLength bases: an accepted overlap is at least min(offset, length - offset) + 2 bases
// long and never longer than the sequence.
bool seedable(const JunctionSeq& j) {
    const int64_t len = int64_t(j.seq.size());
    const int64_t off = j.offset;
    return std::min<int64_t>(std::min(off, len - off) + 2, len) >= kSeedLength;
}

}  // namespace

void deduplicateAllPairs(EvidenceTable& table, GroupTable& groups) {
    std::vector<DedupEntry> all = dedupEntries(table);
    std::vector<JunctionCache> cache(all.size());
    for (size_t i = 0; i < all.size(); ++i) cache[i].set(*all[i].rec);
    // Map order and file order: every unordered pair once, earlier first.
    for (size_t j = 0; j < all.size(); ++j) {
        for (size_t k = j + 1; k < all.size(); ++k) {
            DedupEntry& x = all[j];
            DedupEntry& y = all[k];
            if (x.rec->group >= 0 && y.rec->group >= 0) continue;
            if (mergeCached(*x.rec, *y.rec, groups, *x.contig, x.index, *y.contig, y.index, cache[j], cache[k])) {
                cache[j].set(*x.rec);
                cache[k].set(*y.rec);
            }
        }
    }
}

// The same pairs in the same order as deduplicateAllPairs, but a pair is only tested when its
// records share a canonical 12-mer (or one of them is too short or holds other bytes than
// A, C, G, T): a junction match on either strand is an exact overlap of at least 12 bases, so
// the pairs passed over are exactly those the shift search would reject. Merged records only
// grow (their new sequence holds the old one), so the index only ever gains entries.
void deduplicate(EvidenceTable& table, GroupTable& groups) {
    std::vector<DedupEntry> all = dedupEntries(table);
    const size_t n = all.size();
    std::vector<JunctionCache> cache(n);
    std::unordered_map<uint32_t, std::vector<uint32_t>> index;
    std::vector<uint32_t> wildcards;  // records every pair is tested with
    std::vector<char> wild(n, 0);
    std::vector<uint32_t> seeds;
    auto addSeeds = [&](uint32_t id) {
        if (wild[id]) return;
        if (!seedable(cache[id].fwd) || !canonicalSeeds(cache[id].fwd.seq, seeds)) {
            wild[id] = 1;
            wildcards.push_back(id);
            return;
        }
        for (uint32_t s : seeds) {
            auto& list = index[s];
            if (list.empty() || list.back() != id) list.push_back(id);
        }
    };
    for (uint32_t i = 0; i < n; ++i) {
        cache[i].set(*all[i].rec);
        addSeeds(i);
    }
    std::sort(wildcards.begin(), wildcards.end());
    std::vector<uint32_t> partners;  // min-heap of candidate partners of the current record
    std::vector<uint32_t> seen(n, UINT32_MAX);
    for (uint32_t j = 0; j < n; ++j) {
        partners.clear();
        auto collect = [&](uint32_t after) {
            auto push = [&](uint32_t id) {
                if (id > after && seen[id] != j) {
                    seen[id] = j;
                    partners.push_back(id);
                    std::push_heap(partners.begin(), partners.end(), std::greater<uint32_t>());
                }
            };
            if (wild[j]) {
                for (uint32_t id = after + 1; id < n; ++id) push(id);
                return;
            }
            for (uint32_t id : wildcards) push(id);
            canonicalSeeds(cache[j].fwd.seq, seeds);
            for (uint32_t s : seeds) {
                auto it = index.find(s);
                if (it != index.end())
                    for (uint32_t id : it->second) push(id);
            }
        };
        collect(j);
        while (!partners.empty()) {
            std::pop_heap(partners.begin(), partners.end(), std::greater<uint32_t>());
            const uint32_t k = partners.back();
            partners.pop_back();
            DedupEntry& x = all[j];
            DedupEntry& y = all[k];
            if (x.rec->group >= 0 && y.rec->group >= 0) continue;
            if (mergeCached(*x.rec, *y.rec, groups, *x.contig, x.index, *y.contig, y.index, cache[j], cache[k])) {
                cache[j].set(*x.rec);
                cache[k].set(*y.rec);
                addSeeds(j);
                addSeeds(k);
                std::sort(wildcards.begin(), wildcards.end());
                wildcards.erase(std::unique(wildcards.begin(), wildcards.end()), wildcards.end());
                // the grown record may now share seeds with later records
                collect(k);
            }
        }
    }
}

int32_t groupSupport(const GroupTable& groups, const EvidenceTable& table, const SvEvidence* a, const SvEvidence* b,
                     const SvEvidence* c, const SvEvidence* d) {
    // Supports come from the evidence file: summed wide, so that large values saturate.
    int64_t total = 0;
    std::vector<int32_t> seen;
    for (const SvEvidence* e : {a, b, c, d}) {
        if (!e) continue;
        if (e->group < 0) total += e->support;
        else seen.push_back(e->group);
    }
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    for (int32_t g : seen) {
        for (const auto& [contig, index] : groups[size_t(g)].members) {
            auto it = table.find(contig);
            if (it != table.end() && index < it->second.size()) total += it->second[index].support;
        }
    }
    return int32_t(std::clamp<int64_t>(total, 0, INT32_MAX));
}

// ---------------------------------------------------------------- SV lines

bool writeSvRecord(SvOutput& out, const char* type, const std::string& contig, uint32_t a, uint32_t b,
                   char refBase) {
    return writeLine(out, type, contig, std::min(a, b), std::max(a, b) + 1, refBase);
}

bool writeDelDupRecord(SvOutput& out, const std::string& contig, int32_t a, int32_t b, int32_t s, char refBase) {
    return delDupLine(out, contig, a, b, s, refBase);
}

bool writeDirectInversion(SvOutput& out, const std::string& contig, int32_t p1, int32_t p2, char refBase) {
    int64_t size = int64_t(int32_t(uint32_t(p2) - uint32_t(p1) + 1u));
    if (!sizePasses(size)) return false;
    return writeSvRecord(out, "INV", contig, uint32_t(p1), uint32_t(p2), refBase);
}

void writeInversionCandidates(const std::vector<SvCandidate>& list, SvOutput& out) {
    for (const SvCandidate& c : list) {
        uint32_t lo = std::min(c.pos1, c.pos2), hi = std::max(c.pos1, c.pos2);
        uint32_t size = hi - lo + 1;
        if (size < kMinSvSize || size > kMaxSvSize) continue;
        writeLine(out, "INV", c.contig, lo, hi + 1, c.refBase);
    }
}

void writeDelDupCandidates(const std::vector<SvCandidate>& list, SvOutput& out) {
    for (const SvCandidate& c : list) {
        uint32_t p = c.pos1, q = c.pos2;
        if (c.orientation == 1) std::swap(p, q);
        // the rule of writeDelDupRecord with a = q, b = p, s = offsetA ("DEL" when q < p)
        delDupLine(out, c.contig, int32_t(q), int32_t(p), c.offsetA, c.refBase);
    }
}

// ---------------------------------------------------------------- depths

DepthTable::DepthTable(std::vector<std::string> names) : names_(std::move(names)), sources_(names_.size()) {}

DepthTable::~DepthTable() {
    for (auto& m : sources_)
        for (auto& [c, s] : m)
            if (s.file) fclose(s.file);
}

const DepthTable::Source& DepthTable::openDepthSource(size_t pileup, const std::string& contig) {
    auto& m = sources_[pileup];
    auto it = m.find(contig);
    if (it != m.end()) return it->second;
    Source s;
    // A contig name never names a file outside the pileup's folder.
    if (contig.find('/') == std::string::npos) {
        std::string path = names_[pileup] + "_" + contig + ".bpu";
        if (access(path.c_str(), F_OK) == 0) {
            s.file = fopen(path.c_str(), "rb");
            if (s.file && fseek(s.file, 0, SEEK_END) == 0) {
                long bytes = ftell(s.file);
                s.size = bytes > 0 ? uint32_t(std::min<long>(bytes / 4, UINT32_MAX)) : 0;
            }
        }
    }
    return m.emplace(contig, s).first->second;
}

std::vector<float> DepthTable::meanDepths(const std::string& contig, uint32_t a, uint32_t b) {
    const uint32_t lo = std::min(a, b), hi = std::max(a, b);
    std::vector<float> out;
    std::vector<uint32_t> counts;
    for (size_t i = 0; i < names_.size(); ++i) {
        const Source& s = openDepthSource(i, contig);
        float mean = 0;
        if (lo < s.size && lo < hi && s.file) {
            const uint32_t e = std::min(s.size, hi);
            // position p lies at byte (p - 1) * 4: a window from 0 starts at position 1
            const uint32_t first = std::max(lo, 1u);
            uint32_t sum = 0;
            if (e > first && fseek(s.file, long(first - 1) * 4, SEEK_SET) == 0) {
                // in blocks, so that a wide window never needs a buffer of its own size
                uint32_t left = e - first;
                counts.resize(std::min<uint32_t>(left, 65536));
                while (left > 0) {
                    size_t want = std::min<size_t>(left, counts.size());
                    size_t got = fread(counts.data(), 4, want, s.file);
                    for (size_t j = 0; j < got; ++j) {
                        const uint8_t* p = reinterpret_cast<const uint8_t*>(&counts[j]);
                        sum += uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
                    }
                    if (got < want) break;
                    left -= uint32_t(got);
                }
            }
            mean = float(sum) / float(hi - lo);
        }
        out.push_back(mean);
    }
    return out;
}

std::vector<float> DepthTable::depthsAround(const std::string& contig, uint32_t p) {
    return meanDepths(contig, p < 50 ? 0 : p - 50, p + 50);
}

float depthRatio(const std::vector<float>& d) { return d.size() == 2 ? d[1] / d[0] : -1.0f; }

// ---------------------------------------------------------------- inversions

bool isAdjacentPair(const std::vector<SvEvidence>& v, size_t i, const GroupTable& groups) {
    if (i + 1 >= v.size()) return false;
    const SvEvidence& a = v[i];
    const SvEvidence& b = v[i + 1];
    if (!isActive(a, groups) || !isActive(b, groups)) return false;
    if (uint32_t(b.position) - uint32_t(a.position) > kMaxPairGap) return false;
    return a.side != b.side;
}

namespace {

struct JoinResult {
    std::string s1, s2;
    int32_t o1 = 0, o2 = 0;
};

bool joinAcross(const JunctionSeq& A1, const JunctionSeq& B1, const JunctionSeq& A2, const JunctionSeq& B2,
                bool forward, JoinResult& r) {
    const int32_t la1 = int32_t(A1.seq.size()), lb1 = int32_t(B1.seq.size());
    int32_t j1, j2;
    if (A1.seq.empty() || A2.seq.empty()) j1 = la1 - A1.offset;
    else j1 = findJoin(reverseComplement(A1.seq), A2.seq, la1 - A1.offset);
    if (j1 < 0) return false;
    if (B1.seq.empty() || B2.seq.empty()) j2 = lb1 - B1.offset;
    else j2 = findJoin(reverseComplement(B1.seq), B2.seq, lb1 - B1.offset);
    if (j2 < 0) return false;
    if (A1.seq.empty()) {
        if (forward) {
            r.s1 = reverseComplement(A2.seq);
            r.o1 = int32_t(A2.seq.size()) - A2.offset;
        } else {
            r.s1 = A2.seq;
            r.o1 = A2.offset;
        }
    } else if (A2.seq.empty()) {
        if (forward) {
            r.s1 = A1.seq;
            r.o1 = A1.offset;
        } else {
            r.s1 = reverseComplement(A1.seq);
            r.o1 = la1 - A1.offset;
        }
    } else if (forward) {
        r.s1 = prefix(A1.seq, A1.offset) + reverseComplement(prefix(A2.seq, j1));
        r.o1 = A1.offset;
    } else {
        r.s1 = prefix(A2.seq, j1) + reverseComplement(prefix(A1.seq, A1.offset));
        r.o1 = j1;
    }
    if (B1.seq.empty()) {
        if (forward) {
            r.s2 = B2.seq;
            r.o2 = B2.offset;
        } else {
            r.s2 = reverseComplement(B2.seq);
            r.o2 = int32_t(B2.seq.size()) - B2.offset;
        }
    } else if (B2.seq.empty()) {
        if (forward) {
            r.s2 = reverseComplement(B1.seq);
            r.o2 = lb1 - B1.offset;
        } else {
            r.s2 = B1.seq;
            r.o2 = B1.offset;
        }
    } else if (forward) {
        r.s2 = reverseComplement(suffix(B1.seq, B1.offset)) + suffix(B2.seq, j2);
        r.o2 = lb1 - B1.offset;
    } else {
        r.s2 = reverseComplement(suffix(B2.seq, j2)) + suffix(B1.seq, B1.offset);
        r.o2 = int32_t(B2.seq.size()) - j2;
    }
    return true;
}

JunctionSeq joinedOrEmpty(const SvEvidence* e) { return e ? joinedSequence(*e) : JunctionSeq{}; }

// rc(x) equals y over the shorter of the two lengths.
bool rcPrefixEquals(const std::string& x, const std::string& y) {
    std::string r = reverseComplement(x);
    size_t n = std::min(r.size(), y.size());
    return r.compare(0, n, y, 0, n) == 0;
}

}  // namespace

bool detectInversion(SvContext& ctx, const std::string& contig, std::vector<SvEvidence>& v, size_t i, size_t k,
                     bool firstSingle, bool secondSingle) {
    SvEvidence *L1 = nullptr, *R1 = nullptr, *L2 = nullptr, *R2 = nullptr;
    auto roles = [&](size_t at, bool single, SvEvidence*& L, SvEvidence*& R) {
        (v[at].side == 'L' ? L : R) = &v[at];
        if (!single) (v[at].side == 'L' ? R : L) = &v[at + 1];
    };
    roles(i, firstSingle, L1, R1);
    roles(k, secondSingle, L2, R2);
    auto tight = [](bool single, const SvEvidence* L, const SvEvidence* R) {
        if (single || !L || !R) return false;
        int64_t gap = int64_t(R->position) - L->position;
        return gap >= 0 && gap <= 10;
    };
    const bool tight1 = tight(firstSingle, L1, R1), tight2 = tight(secondSingle, L2, R2);
    std::string S1, S2;
    int32_t o1 = 0, o2 = 0;
    if (tight1 && tight2) {
        const int64_t g1 = int64_t(R1->position) - L1->position, g2 = int64_t(R2->position) - L2->position;
        if (!rcPrefixEquals(L1->clip, suffix(L2->anchor, g2))) return false;
        if (overlapDiffers(R2->anchor, reverseComplement(R1->clip),
                           (int64_t(R2->anchor.size()) - g2) - int64_t(R1->clip.size())))
            return false;
        if (!rcPrefixEquals(L2->clip, suffix(L1->anchor, g1))) return false;
        if (overlapDiffers(R1->anchor, reverseComplement(R2->clip),
                           (int64_t(R1->anchor.size()) - g1) - int64_t(R2->clip.size())))
            return false;
        const int64_t n1 = std::max<int64_t>(0, int64_t(R1->anchor.size()) - g1);
        const int64_t n2 = std::max<int64_t>(0, int64_t(R2->anchor.size()) - g2);
        S1 = prefix(R1->anchor, n1) + reverseComplement(prefix(R2->anchor, n2));
        o1 = int32_t(n1);
        S2 = reverseComplement(suffix(L1->anchor, g1)) + suffix(L2->anchor, g2);
        o2 = int32_t(std::max<int64_t>(0, int64_t(L1->anchor.size()) - g1));
    } else {
        if (!firstSingle && !secondSingle && !tight1 && !tight2) return false;
        JoinResult r;
        bool ok = tight1 ? joinAcross(joinedOrEmpty(R1), joinedOrEmpty(L1), joinedOrEmpty(R2), joinedOrEmpty(L2), true, r)
                         : joinAcross(joinedOrEmpty(R2), joinedOrEmpty(L2), joinedOrEmpty(R1), joinedOrEmpty(L1), false, r);
        if (!ok) return false;
        S1 = std::move(r.s1);
        S2 = std::move(r.s2);
        o1 = r.o1;
        o2 = r.o2;
    }
    ctx.junctions.push_back({S1, o1});
    ctx.junctions.push_back({S2, o2});
    const int32_t p1 = L1 ? L1->position : R1->position;
    const int32_t p2 = (L2 ? L2->end : R2->end) - 1;
    const bool well1 = breakpointMapsWell(L1, R1), well2 = breakpointMapsWell(L2, R2);
    for (SvEvidence* e : {L1, R1, L2, R2})
        if (e) deactivate(*e, ctx.groups);
    const int32_t support = groupSupport(ctx.groups, ctx.table, L1, R1, L2, R2);
    std::vector<float> d1, d2;
    if (ctx.depths) {
        d1 = ctx.depths->depthsAround(contig, uint32_t(p1));
        d2 = ctx.depths->depthsAround(contig, uint32_t(p2));
    }
    const float r1 = depthRatio(d1), r2 = depthRatio(d2);
    char refBase = 'N';
    if (L1 && !L1->anchor.empty()) refBase = L1->anchor[0];
    else if (L2 && !L2->clip.empty()) refBase = complementBase(L2->clip.back());
    if (well1 && well2) {
        if (ctx.out) writeDirectInversion(*ctx.out, contig, p1, p2, refBase);
        return true;
    }
    SvCandidate c;
    c.contig = contig;
    c.support = uint32_t(support);
    c.pos1 = uint32_t(p1);
    c.pos2 = uint32_t(p2);
    c.depthsA = d1;
    c.depthsB = d2;
    c.refBase = refBase;
    const std::string headSeq = prefix(S1, o1) + reverseComplement(prefix(S2, o2));
    const std::string tailSeq = reverseComplement(suffix(S1, o1)) + suffix(S2, o2);
    if (well2) {
        c.seqA = headSeq;
        c.offsetA = o1;
        c.orientation = -1;
        c.depthRatioA = r1;
        ctx.candidates.IS.push_back(std::move(c));
    } else if (!well1) {
        c.seqA = headSeq;
        c.seqB = tailSeq;
        c.offsetA = o1;
        c.offsetB = int32_t(S1.size()) - o1;
        c.orientation = 0;
        c.depthRatioA = r1;
        c.depthRatioB = r2;
        ctx.candidates.ID.push_back(std::move(c));
    } else {
        c.seqA = tailSeq;
        c.offsetA = int32_t(S1.size()) - o1;
        c.orientation = 1;
        c.depthRatioA = r2;
        c.pos1 = uint32_t(p2);
        c.pos2 = uint32_t(p1);
        ctx.candidates.IS.push_back(std::move(c));
    }
    return true;
}

void inversionPasses(SvContext& ctx, const std::string& contig) {
    std::vector<SvEvidence>& v = ctx.table[contig];
    const size_t n = v.size();
    const GroupTable& g = ctx.groups;
    if (n > 3) {
        for (size_t i = 0; i + 4 <= n; ++i) {
            if (!isAdjacentPair(v, i, g)) continue;
            for (size_t k = i + 2; k + 2 <= n; ++k)
                if (isAdjacentPair(v, k, g) && detectInversion(ctx, contig, v, i, k, false, false)) break;
        }
    }
    if (n > 2) {
        for (size_t i = 0; i + 3 <= n; ++i) {
            if (!isActive(v[i], g)) continue;
            for (size_t k = i + 1; k + 2 <= n; ++k)
                if (isAdjacentPair(v, k, g) && detectInversion(ctx, contig, v, i, k, true, false)) break;
        }
        for (size_t i = 0; i + 3 <= n; ++i) {
            if (!isAdjacentPair(v, i, g)) continue;
            for (size_t k = i + 2; k + 1 <= n; ++k)
                if (isActive(v[k], g) && detectInversion(ctx, contig, v, i, k, false, true)) break;
        }
    }
}

// ---------------------------------------------------------------- deletions and duplications

bool detectDelDup(SvContext& ctx, const std::string& contig, SvEvidence& x, SvEvidence& y) {
    if (!isActive(x, ctx.groups) || !isActive(y, ctx.groups) || x.side != 'R' || y.side != 'L') return false;
    const std::string P = x.anchor + x.clip;
    const int64_t c = int64_t(x.anchor.size());
    const std::string W = y.clip + prefix(y.anchor, c);
    int32_t shift = 1;
    for (int32_t t = 0; t >= -10; --t) {
        if (!overlapDiffers(P, W, c - int64_t(y.clip.size()) + t)) {
            shift = t;
            break;
        }
    }
    if (shift > 0) return false;
    deactivate(x, ctx.groups);
    deactivate(y, ctx.groups);
    ctx.junctions.push_back({x.anchor + prefix(y.anchor, c), int32_t(c)});
    const char refBase = y.anchor.empty() ? 'N' : y.anchor[0];
    const int32_t support = groupSupport(ctx.groups, ctx.table, &x);
    const bool wellX = mapsWell(x), wellY = mapsWell(y);
    if (wellX && wellY) {
        if (ctx.out) writeDelDupRecord(*ctx.out, contig, x.position, y.position, shift, refBase);
        return true;
    }
    SvCandidate cand;
    cand.contig = contig;
    cand.support = uint32_t(support);
    cand.refBase = refBase;
    cand.offsetA = shift;
    if (wellX) {
        cand.seqA = y.anchor;
        cand.orientation = 1;
        cand.pos1 = uint32_t(x.position);
        cand.pos2 = uint32_t(y.position);
        ctx.candidates.DS.push_back(std::move(cand));
    } else if (wellY) {
        cand.seqA = x.anchor;
        cand.orientation = -1;
        cand.pos1 = uint32_t(y.position);
        cand.pos2 = uint32_t(x.position);
        ctx.candidates.DS.push_back(std::move(cand));
    } else {
        cand.seqA = x.anchor;
        cand.seqB = y.anchor;
        cand.orientation = 1;
        cand.pos1 = uint32_t(x.position);
        cand.pos2 = uint32_t(y.position);
        ctx.candidates.DD.push_back(std::move(cand));
    }
    return true;
}

void delDupForwardPass(SvContext& ctx, const std::string& contig) {
    std::vector<SvEvidence>& v = ctx.table[contig];
    const size_t n = v.size();
    if (n < 2) return;
    for (size_t i = 0; i + 1 < n; ++i) {
        if (!isActive(v[i], ctx.groups)) continue;
        for (size_t k = i + 1; k < n; ++k)
            if (detectDelDup(ctx, contig, v[i], v[k])) break;
    }
}

void delDupBackwardPass(SvContext& ctx, const std::string& contig) {
    std::vector<SvEvidence>& v = ctx.table[contig];
    const size_t n = v.size();
    if (n < 2) return;
    for (size_t j = 1; j < n; ++j) {
        if (!isActive(v[j], ctx.groups)) continue;
        for (size_t m = j; m-- > 0;)
            if (detectDelDup(ctx, contig, v[j], v[m])) break;
    }
}

// ---------------------------------------------------------------- driver

int loadEvidence(const char* path, EvidenceTable& table) {
    FILE* f = fopen(path, "r");
    if (!f) {
        fprintf(stderr, "Failed to open %s: %s\n", path, strerror(errno));
        return 1;
    }
    int status = 0;
    uint64_t number = 0;
    // A NUL byte or a line past the bound (a device, a binary file) ends the load naming the line.
    LineReader in(f, path, kMaxRecordLine, "evidence file");
    for (;;) {
        try {
            if (!in.next()) break;
        } catch (const InputError& e) {
            fprintf(stderr, "%s\n", e.what());
            status = 1;
            break;
        }
        number = uint64_t(in.lineNumber());
        char* line = in.line().data();
        std::vector<char*> fields = splitLine(line, '\t');
        if (fields.size() < 8) {
            fprintf(stderr, "%s: line %llu has %zu fields, 8 expected\n", path, (unsigned long long)number,
                    fields.size());
            status = 1;
            break;
        }
        // Whole numbers only: "100x" or an empty field is a damaged file, not 100 or 0. The MAPQ
        // sum is written unsigned and read back through its 32 bits.
        static const struct {
            int field;
            const char* what;
            long long hi;
        } kNumbers[] = {{1, "position", INT32_MAX}, {2, "end", INT32_MAX}, {3, "support", INT32_MAX},
                        {7, "MAPQ sum", UINT32_MAX}};
        long long v[8] = {0};
        for (const auto& n : kNumbers) {
            if (parseWholeInteger(fields[size_t(n.field)], 0, n.hi, v[n.field])) continue;
            fprintf(stderr, "%s: line %llu: the %s %.40s is not a whole number from 0 to %lld\n", path,
                    (unsigned long long)number, n.what, fields[size_t(n.field)], n.hi);
            status = 1;
            break;
        }
        if (status) break;
        SvEvidence e;
        e.position = int32_t(v[1]);
        e.end = int32_t(v[2]);
        e.side = fields[4][0];
        e.anchor = fields[5];
        e.clip = fields[6];
        e.support = int32_t(v[3]);
        e.mapqSum = int32_t(uint32_t(v[7]));
        table[fields[0]].push_back(std::move(e));
    }
    fclose(f);
    return status;
}

SvDetectStatus detectStructuralVariants(const char* evidencePath, const char* outputPath, const char* referencePath,
                                        const std::vector<std::string>& pileupNames, bool debug,
                                        const std::vector<std::string>& mapCommand, const std::string& tempPrefix) {
    SvContext ctx;
    DepthTable depths(pileupNames);
    ctx.depths = &depths;
    if (loadEvidence(evidencePath, ctx.table) != 0) return SvDetectStatus::Failed;
    if (debug) fprintf(stderr, "\rLoad %u.                     \n", countRecords(ctx.table));
    std::unique_ptr<FastaReference> reference;
    if (referencePath) {
        try {
            reference = std::make_unique<FastaReference>(referencePath);
        } catch (const std::exception& e) {
            fprintf(stderr, "Failed to open %s: %s\n", referencePath, e.what());
            return SvDetectStatus::Failed;
        }
    }
    if (debug) {
        for (const auto& [contig, v] : ctx.table) fprintf(stderr, "\rDedup %s........              ", contig.c_str());
    }
    deduplicate(ctx.table, ctx.groups);
    if (debug) fprintf(stderr, "\rDetecting                                 ");
    SvOutput out;
    out.path = outputPath;
    out.reference = reference.get();
    out.file = fopen(outputPath, "w");
    if (!out.file) {
        fprintf(stderr, "Failed to open %s: %s\n", outputPath, strerror(errno));
        return SvDetectStatus::Failed;
    }
    ctx.out = &out;
    for (auto& [contig, v] : ctx.table) inversionPasses(ctx, contig);
    for (auto& [contig, v] : ctx.table) delDupForwardPass(ctx, contig);
    for (auto& [contig, v] : ctx.table) delDupBackwardPass(ctx, contig);
    bool realigned = true;
    if (!mapCommand.empty()) realigned = realign(ctx, mapCommand, referencePath, tempPrefix, debug);
    bool failed = fflush(out.file) != 0 || ferror(out.file);
    int saved = errno;
    if (fclose(out.file) != 0 && !failed) {
        failed = true;
        saved = errno;
    }
    if (failed) {
        fprintf(stderr, "Failed to write %s: %s\n", outputPath, strerror(saved ? saved : EIO));
        return SvDetectStatus::Failed;
    }
    if (debug) fprintf(stderr, "\rIdentified %u SVs             \n", out.count);
    return realigned ? SvDetectStatus::Ok : SvDetectStatus::RealignFailed;
}

int detectStructuralVariants(const char* evidencePath, const char* outputPath, const char* referencePath,
                             const std::vector<std::string>& pileupNames, bool debug) {
    return detectStructuralVariants(evidencePath, outputPath, referencePath, pileupNames, debug, {}, std::string()) ==
                   SvDetectStatus::Ok
               ? 0
               : 1;
}

}  // namespace korva::sv
