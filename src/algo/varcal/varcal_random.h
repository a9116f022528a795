// JavaUtil::Random: the 48-bit linear congruential generator behind every random choice of VarCal and its mixture model.
#pragma once

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace JavaUtil {

// Same constants and draws as the classic 48-bit LCG, so that a seed gives the same sequence
// on every machine. Not thread-safe: one thread uses a generator at a time.
class Random {
public:
    static constexpr uint64_t kMultiplier = 0x5DEECE66DULL;
    static constexpr uint64_t kAddend = 0xBULL;
    static constexpr uint64_t kMask = (1ULL << 48) - 1;

    Random() { setSeed(0); }
    explicit Random(int64_t seed) { setSeed(seed); }

    void setSeed(int64_t seed) {
        state = (uint64_t(seed) ^ kMultiplier) & kMask;
        haveSpareGaussian = false;
    }

    // The top `bits` bits (1..32) of the next 48-bit state, as a signed 32-bit value.
    int32_t next(int bits) {
        state = (state * kMultiplier + kAddend) & kMask;
        return int32_t(uint32_t(state >> (48 - bits)));
    }

    double nextDouble() {
        int64_t a = next(26);
        int64_t b = next(27);
        return double((a << 27) + b) * 0x1.0p-53;
    }

    bool nextBoolean() { return next(1) != 0; }

    int64_t nextLong() {
        int64_t hi = next(32);
        int64_t lo = next(32);
        return int64_t(uint64_t(hi) << 32) + lo;
    }

    // Polar method; every second call returns the value stored by the previous one.
    double nextGaussian() {
        if (haveSpareGaussian) {
            haveSpareGaussian = false;
            return spareGaussian;
        }
        double u1, u2, s;
        do {
            u1 = 2 * nextDouble() - 1;
            u2 = 2 * nextDouble() - 1;
            s = u1 * u1 + u2 * u2;
        } while (s >= 1 || s == 0);
        double m = std::sqrt(-2 * std::log(s) / s);
        spareGaussian = u2 * m;
        haveSpareGaussian = true;
        return u1 * m;
    }

    // For i = 1..n-1, swaps element i with a uniformly drawn j in [0, i].
    template <class T>
    void shuffle(std::vector<T>& v) {
        for (size_t i = 1; i < v.size(); ++i) {
            int32_t k = int32_t(i + 1);
            int32_t j = int32_t(nextDouble() * k) % k;
            std::swap(v[i], v[size_t(j)]);
        }
    }

    uint64_t state = 0;  // only the low 48 bits are ever set
    bool haveSpareGaussian = false;
    double spareGaussian = 0;
};

}  // namespace JavaUtil

namespace korva::varcal {

// Four random bytes from the kernel as a native-order signed 32-bit value; when no random
// bytes can be had, the time of day mixed with the process id.
int32_t readRandomSeed();

}  // namespace korva::varcal
