// Test helpers for the pair-HMM: a naive forward-pass oracle, random read and haplotype corpora, and reads built in memory.
#pragma once

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/common/log10math.h"
#include "algo/pairhmm/pairhmm.h"
#include "readdata/read.h"
#include "readdata/readclip.h"

namespace korva::pairhmm {

namespace pairhmm_test {

// Qualities of one read position as an engine receives them.
struct Quals {
    int q, a, d, c;
};

// The whole forward matrix in double, start weight 1/H on every haplotype column, summed over
// the last row: the quantity every engine computes by its split forward/backward passes.
inline double naiveLog10(const std::string& read, const std::vector<Quals>& quals, const std::string& hap) {
    const int L = static_cast<int>(read.size()), H = static_cast<int>(hap.size());
    const auto& t = log10TablesDouble;
    using F = double;
    std::vector<F> M((L + 1) * (H + 1), 0), X((L + 1) * (H + 1), 0), Y((L + 1) * (H + 1), 0);
    auto at = [H](int j, int k) { return j * (H + 1) + k; };
    for (int k = 0; k <= H; ++k) Y[at(0, k)] = F(1) / H;
    for (int j = 0; j < L; ++j) {
        const Quals& p = quals[j];
        const F eq = t.qualErrorTable[p.q], ea = t.qualErrorTable[p.a], ed = t.qualErrorTable[p.d],
                ec = t.qualErrorTable[p.c];
        const F mm = t.qualPairTable[qualPairIndex(p.a, p.d)], gm = 1 - ec, mi = ea, ii = ec, md = ed, dd = ec;
        for (int k = 1; k <= H; ++k) {
            const char r = read[j], h = hap[k - 1];
            const bool match = r == h || r == 'N' || h == 'N';
            const F e = match ? 1 - eq : eq / 3;
            M[at(j + 1, k)] = e * (mm * M[at(j, k - 1)] + gm * (X[at(j, k - 1)] + Y[at(j, k - 1)]));
        }
        for (int k = 0; k <= H; ++k) X[at(j + 1, k)] = mi * M[at(j, k)] + ii * X[at(j, k)];
        for (int k = 1; k <= H; ++k) Y[at(j + 1, k)] = md * M[at(j + 1, k - 1)] + dd * Y[at(j + 1, k - 1)];
    }
    F total = 0;
    for (int k = 1; k <= H; ++k) total += M[at(L, k)];
    for (int k = 0; k <= H; ++k) total += X[at(L, k)];
    return static_cast<double>(std::log10(total));
}

inline std::string randomBases(std::mt19937& rng, int n, bool withN = false) {
    static const char kBases[] = "ACGTN";
    std::string s(n, 'A');
    for (char& c : s) c = kBases[std::uniform_int_distribution<int>(0, withN && rng() % 50 == 0 ? 4 : 3)(rng)];
    return s;
}

// A variant of a sequence: a few substitutions and short insertions or deletions.
inline std::string mutate(std::mt19937& rng, const std::string& s, int edits) {
    std::string out = s;
    for (int e = 0; e < edits && !out.empty(); ++e) {
        int pos = std::uniform_int_distribution<int>(0, static_cast<int>(out.size()) - 1)(rng);
        switch (rng() % 3) {
            case 0: out[pos] = "ACGT"[rng() % 4]; break;
            case 1: out.insert(pos, randomBases(rng, 1 + rng() % 4)); break;
            default: out.erase(pos, std::min<size_t>(1 + rng() % 4, out.size() - pos)); break;
        }
    }
    if (out.empty()) out = "A";
    return out;
}

// One scoring case: a read with its qualities against haplotypes sharing prefixes and suffixes.
struct Case {
    std::string read;
    std::vector<Quals> quals;
    std::vector<std::string> haps;
};

inline Case randomCase(std::mt19937& rng, int maxRead = 250, int maxHap = 600, int maxHaps = 64) {
    Case c;
    const int hlen = std::uniform_int_distribution<int>(1, maxHap)(rng);
    const std::string ref = randomBases(rng, hlen, true);
    const int nh = std::uniform_int_distribution<int>(1, maxHaps)(rng);
    c.haps.push_back(ref);
    for (int h = 1; h < nh; ++h) c.haps.push_back(mutate(rng, c.haps[rng() % c.haps.size()], 1 + rng() % 3));
    const int rlen = std::uniform_int_distribution<int>(1, maxRead)(rng);
    if (rng() % 4 == 0 || static_cast<int>(ref.size()) < 2) {
        c.read = randomBases(rng, rlen, true);  // unrelated
    } else {
        const std::string& src = c.haps[rng() % c.haps.size()];
        int start = std::uniform_int_distribution<int>(0, static_cast<int>(src.size()) - 1)(rng);
        c.read = mutate(rng, src.substr(start, rlen), rng() % 3);
        if (rng() % 10 == 0) c.read[rng() % c.read.size()] = 'N';
    }
    for (size_t i = 0; i < c.read.size(); ++i) {
        auto q = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        c.quals.push_back({q(0, 60), q(6, 60), q(6, 60), q(6, 30)});
    }
    return c;
}

// Scores every haplotype of a case in the given order. With reuse the read is set up once (as the
// front end does), without it before every haplotype.
inline std::vector<double> scoreCase(PairHMM::Engine& e, const Case& c, const std::vector<int>& order, bool reuse) {
    int hmax = 0;
    for (const auto& h : c.haps) hmax = std::max(hmax, static_cast<int>(h.size()));
    const int L = static_cast<int>(c.read.size());
    e.resize(L, hmax, L);
    std::vector<double> out(c.haps.size());
    bool first = true;
    for (int h : order) {
        if (first || !reuse)
            for (int i = 0; i < L; ++i) e.setReadPosition(L, i, c.quals[i].q, c.quals[i].a, c.quals[i].d, c.quals[i].c);
        first = false;
        out[h] = e.computeLikelihood(L, c.read.data(), static_cast<int>(c.haps[h].size()), c.haps[h].data(), false);
    }
    return out;
}

// Haplotype indexes in the front end's order: by bases, a prefix before the longer sequence.
inline std::vector<int> sortedOrder(const std::vector<std::string>& haps) {
    std::vector<int> order(haps.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    std::sort(order.begin(), order.end(), [&](int a, int b) { return haps[a] < haps[b]; });
    return order;
}

// A read owning its bases, qualities and optional gap-quality tags.
class TestRead : public Read {
public:
    TestRead(const std::string& bases, const std::vector<uint8_t>& quals, int mapq = 60, const std::string& ins = "",
             const std::string& del = "")
        : bases_(bases), quals_(quals), ins_(ins), del_(del), name_("read1") {
        name = name_.data();
        seq = bases_.data();
        qual = quals_.data();
        length = static_cast<int32_t>(bases_.size());
        this->mapq = static_cast<uint8_t>(mapq);
    }
    const char* getInsQual() const override { return ins_.empty() ? Read::getInsQual() : ins_.data(); }
    const char* getDelQual() const override { return del_.empty() ? Read::getDelQual() : del_.data(); }

private:
    std::string bases_;
    std::vector<uint8_t> quals_;
    std::string ins_, del_;
    std::string name_;
};

inline ReadClip wholeClip(Read& r) {
    ReadClip c;
    c.read = &r;
    c.begin = 0;
    c.end = r.length;
    c.refBegin = 1000;
    c.refEnd = 1000 + r.length;
    return c;
}

// Records what a model hands the engine.
class RecordingEngine : public PairHMM::Engine {
public:
    RecordingEngine() { resize(1024, 1024, 1024); }
    void setReadPosition(int L, int i, int q, int a, int d, int c) override {
        if (i == 0) positions.clear();
        positions.push_back({q, a, d, c});
    }
    double computeLikelihood(int, const char*, int, const char*, bool) override { return 0; }
    std::vector<Quals> positions;
};

}  // namespace pairhmm_test

}  // namespace korva::pairhmm
