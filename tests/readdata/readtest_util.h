// Test helper: builds BAM records from SAM-like fields for the read and clip tests.
#pragma once

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/bamrecord.h"

namespace korva {

namespace readtest {

struct RecordSpec {
    std::string name = "r1";
    uint16_t flag = 0;
    int32_t tid = 0;
    int32_t pos = 100;
    uint8_t mapq = 60;
    std::string cigar = "10M";  // "" for none
    int32_t mtid = -1;
    int32_t mpos = -1;
    int32_t tlen = 0;
    std::string seq;              // "" for none; filled with A/C/G/T from the CIGAR when "auto"
    std::vector<uint8_t> qual;    // empty: 30 for every base
    std::string aux;              // raw aux bytes
};

inline std::vector<uint32_t> parseCigar(const std::string& text) {
    std::vector<uint32_t> out;
    const char* p = text.c_str();
    while (*p) {
        char* e;
        unsigned long n = strtoul(p, &e, 10);
        const char* op = strchr(kBamCigarLetters, *e);
        if (e == p || !op || !*e) throw std::invalid_argument("bad CIGAR " + text);
        out.push_back(static_cast<uint32_t>(n << 4 | (op - kBamCigarLetters)));
        p = e + 1;
    }
    return out;
}

inline int64_t queryLength(const std::vector<uint32_t>& c) {
    int64_t n = 0;
    for (uint32_t w : c)
        if (bamCigarConsumesQuery(w & 0xf)) n += w >> 4;
    return n;
}

struct RecordDeleter {
    void operator()(BamRecord* r) const { bamRecordFree(r); }
};
using RecordPtr = std::unique_ptr<BamRecord, RecordDeleter>;

// A Z-typed aux field.
inline std::string auxZ(const char* tag, const std::string& value) {
    return std::string(tag, 2) + "Z" + value + std::string(1, '\0');
}

inline RecordPtr makeRecord(RecordSpec s) {
    std::vector<uint32_t> cig = parseCigar(s.cigar);
    if (s.seq == "auto") {
        s.seq.clear();
        for (int64_t i = 0; i < queryLength(cig); ++i) s.seq += "ACGT"[i % 4];
    }
    int32_t L = static_cast<int32_t>(s.seq.size());
    if (s.qual.empty()) s.qual.assign(L, 30);
    RecordPtr r(bamRecordAlloc());
    r->tid = s.tid;
    r->pos = s.pos;
    r->mapq = s.mapq;
    r->flag = s.flag;
    r->l_qname = static_cast<uint8_t>(s.name.size() + 1);
    r->n_cigar = static_cast<uint16_t>(cig.size());
    r->l_qseq = L;
    r->mtid = s.mtid;
    r->mpos = s.mpos;
    r->isize = s.tlen;
    std::string data(s.name.c_str(), s.name.size() + 1);
    data.append(reinterpret_cast<const char*>(cig.data()), 4 * cig.size());
    data.append(static_cast<size_t>(L + 1) / 2, '\0');
    data.append(reinterpret_cast<const char*>(s.qual.data()), s.qual.size());
    data += s.aux;
    bamRecordReserve(r.get(), static_cast<int64_t>(data.size()));
    memcpy(r->data, data.data(), data.size());
    r->data_len = static_cast<int32_t>(data.size());
    if (L) bamRecordSetBases(r.get(), s.seq.c_str(), false);
    // Read-level checks are tested on records whose CIGAR does not cover the bases: those
    // pass here, every other fault throws.
    const char* why = bamRecordCheck(r.get());
    if (why && strcmp(why, "CIGAR and sequence lengths differ") != 0) throw std::runtime_error(why);
    return r;
}

}  // namespace readtest

}  // namespace korva
