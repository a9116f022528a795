// Tests of the Genotyper's SNP likelihood table: mate-pair entries filled on first use, from any thread.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "algo/vcall/genotyper.h"

namespace korva::vcall {

namespace {

// The qualities a pair entry meets on real data: 0 (a mate below the base quality floor) or 17..60.
std::vector<int> pairQualities() {
    std::vector<int> q{0};
    for (int v = 17; v <= 60; ++v) q.push_back(v);
    q.push_back(255);
    return q;
}

}  // namespace

TEST(SnpLikelihoodTable, ConcurrentFirstLookupsMatchSerialOnes) {
    const std::vector<int> qs = pairQualities();
    SnpLikelihoodTable serial, shared;
    serial.init({});
    shared.init({});
    // Eight threads look the same entries up in different orders, each entry's first lookup racing.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (size_t n = 0; n < qs.size(); ++n) {
                const int qa = qs[(n + size_t(t) * 5) % qs.size()];
                for (int qb : qs)
                    for (int bases = 0; bases < 16; ++bases) shared.pair(qa, qb, (bases + t) & 3, bases >> 2);
            }
        });
    for (std::thread& th : threads) th.join();
    for (int qa : qs)
        for (int qb : qs)
            for (int ba = 0; ba < 4; ++ba)
                for (int bb = 0; bb < 4; ++bb)
                    ASSERT_EQ(std::memcmp(shared.pair(qa, qb, ba, bb), serial.pair(qa, qb, ba, bb),
                                          size_t(serial.genotypes()) * sizeof(double)),
                              0)
                        << qa << " " << qb << " " << ba << " " << bb;
}

}  // namespace korva::vcall
