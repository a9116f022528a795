// Test helper of the duplicate-marking tests: hand-made reads and a scratch folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "readdata/read.h"
#include "support/scratch.h"

namespace korva::dedup {

namespace deduptest {

// A read built from a few fields; owns its name, CIGAR and qualities.
struct TestRead : Read {
    // The base's name, cigar and qual point into these three members, so they must keep their
    // buffers after construction; a copied object would still point at the source's.
    std::string nameText;
    std::vector<uint32_t> cigarWords;
    std::vector<uint8_t> quals;

    TestRead(const std::string& n, uint16_t f, int32_t t, Locus s, const std::string& cig, int32_t mt, int32_t ms,
             std::vector<uint8_t> q = {})
        : nameText(n) {
        const char* p = cig.c_str();
        uint32_t ref = 0, query = 0;
        while (*p) {
            char* e;
            unsigned long len = strtoul(p, &e, 10);
            const char* ops = "MIDNSHP=X";
            // The position in ops is the BAM operation code.
            int op = int(strchr(ops, *e) - ops);
            // Length in the upper 28 bits, code in the lower 4: 5S becomes 5 << 4 | 4 = 84.
            cigarWords.push_back(uint32_t(len << 4 | op));
            // "5S45M" gives ref 45 and query 50, as a soft clip uses up read bases only.
            if (op == 0 || op == 2 || op == 3 || op == 7 || op == 8) ref += len;
            if (op == 0 || op == 1 || op == 4 || op == 7 || op == 8) query += len;
            p = e + 1;
        }
        quals = q.empty() ? std::vector<uint8_t>(query, 30) : q;
        name = nameText.data();
        flag = f;
        tid = t;
        start = s;
        // Without reference bases, as with an empty CIGAR, the read still spans one position.
        end = s + (ref ? ref : 1);
        mateTid = mt;
        mateStart = ms;
        cigar = cigarWords.data();
        ncigar = int32_t(cigarWords.size());
        length = int32_t(quals.size());
        qual = quals.data();
        // Set only for a mapped mate on another known contig; 0x8 marks an unmapped mate.
        if (mt >= 0 && t >= 0 && mt != t && !(f & 0x8)) extFlags |= 0x01;
    }
};

class Scratch : public scratch::ScratchTest {
protected:
    Scratch() : ScratchTest("korva_dedup") {}
};

}  // namespace deduptest

}  // namespace korva::dedup
