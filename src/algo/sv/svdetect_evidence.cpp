// SV evidence records: loading the evidence file, groups of records, and deduplication by junction overlap.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "algo/sv/svdetect_internal.h"
#include "base/linereader.h"
#include "base/runstatus.h"
#include "base/strings.h"
#include "readdata/bases.h"

namespace korva::sv {

namespace {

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

}  // namespace

double meanMapq(const SvEvidence* e) {
    if (!e) return 0;
    return double(uint32_t(e->mapqSum)) / double(uint32_t(e->support));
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
        // The complement of code c is 3 - c (A and T, C and G); the reverse k-mer takes it at its top. For
        // k = 3 after "ACG": fwd = 00 01 10 (A C G) and rev = 01 10 11 (C G T, the reverse complement).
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

}  // namespace korva::sv
