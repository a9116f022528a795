// Activity profile: Gaussian smoothing of per-position activity and cutting of settled active runs into regions.
#include "algo/vcall/activityprofile.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>

namespace korva::vcall {

namespace {
constexpr int kMarginWithoutKernel = 50;
constexpr int kMarginPastKernel = 50;
constexpr double kSqrtTwoPi = 2.5066282746310002;
}  // namespace

ActivityProfile::ActivityProfile(int maxHalfWidth, double sigma, double minKernelValue) {
    if (maxHalfWidth <= 0) return;
    buildKernel(maxHalfWidth, sigma);
    int w = maxHalfWidth;
    for (int n = maxHalfWidth; n >= 0; --n) {
        if (kernel_[n] >= minKernelValue) {
            w = n;
            break;
        }
    }
    buildKernel(w, sigma);
}

double ActivityProfile::buildKernel(int w, double sigma) {
    kernel_.assign(w + 1, 0.0);
    for (int i = 0; i <= w; ++i) kernel_[i] = std::exp(-double(i) * i / (2.0 * sigma * sigma)) / (kSqrtTwoPi * sigma);
    double sum = kernel_[0];
    for (int i = 1; i <= w; ++i) sum += 2.0 * kernel_[i];
    for (double& k : kernel_) k /= sum;
    return sum;
}

int ActivityProfile::propagationMargin() const {
    if (kernel_.empty()) return kMarginWithoutKernel;
    return static_cast<int>(kernel_.size()) + kMarginPastKernel - 1;
}

int ActivityProfile::reach() const {
    return propagationMargin() + (kernel_.empty() ? 0 : static_cast<int>(kernel_.size()) - 1);
}

void ActivityProfile::reset(uint32_t start) {
    profile_.clear();
    start_ = start;
    last_ = 0;
    ready_ = 0;
    chainEnd_ = start;
    inactiveSeen_ = -1;
}

void ActivityProfile::restart(uint32_t at, bool inactive) {
    profile_.erase(profile_.begin(), profile_.lower_bound(at));
    chainEnd_ = at;
    inactiveSeen_ = inactive ? int64_t(at) : -1;
}

bool ActivityProfile::chainCell(uint32_t stepStart, uint32_t pieceStart, uint32_t* cell) const {
    if (cellLength_ == 0 || stepStart < cellLength_) return false;
    const uint64_t c = (uint64_t(stepStart) / cellLength_ - 1) * cellLength_;
    if (c < uint64_t(pieceStart) + uint64_t(reach())) return false;
    *cell = static_cast<uint32_t>(c);
    return true;
}

uint32_t ActivityProfile::restartAtCell(uint32_t cell) {
    // A position without a value, or with one at most the threshold, is inactive. When the first
    // one q lies inside the cell, q - 1 is active (or q is the cell's start): a region ends at q.
    auto it = profile_.lower_bound(cell);
    for (uint32_t p = cell; p < cell + cellLength_; ++p, ++it) {
        if (it == profile_.end() || it->first != p || it->second <= kActiveThreshold) {
            restart(p, true);
            return p;
        }
    }
    restart(cell + cellLength_, false);
    return cell + cellLength_;
}

void ActivityProfile::addSmoothed(uint32_t p, double x) {
    if (kernel_.empty()) {
        profile_[p] += x;
        return;
    }
    const int w = static_cast<int>(kernel_.size()) - 1;
    const int d = std::min(static_cast<int32_t>(p - start_), w);
    if (-d > w) return;
    // The positions p - d .. p + w are consecutive: find the first once and walk on with hints.
    uint32_t pos = p - d;
    auto it = profile_.lower_bound(pos);
    for (int k = -d; k <= w; ++k, ++pos) {
        if (it == profile_.end() || it->first != pos) it = profile_.emplace_hint(it, pos, 0.0);
        it->second += x * kernel_[std::abs(k)];
        ++it;
    }
}

void ActivityProfile::add(uint32_t begin, uint32_t end, const double* probabilities, const int* extents) {
    const int margin = propagationMargin();
    for (uint32_t i = 0; begin + i < end; ++i) {
        const uint32_t p = begin + i;
        const double x = probabilities[i];
        if (x == 0.0) continue;
        if (extents[i] < 1) {
            addSmoothed(p, x);
            continue;
        }
        const int e = std::min(extents[i], margin);
        const int64_t lo = std::min<int64_t>(p, e);
        for (int64_t k = -lo; k <= e; ++k) addSmoothed(static_cast<uint32_t>(p + k), x);
    }
    last_ = end;
    // A value spreads up to the margin and then by the kernel: only positions past both are final.
    const uint32_t settled = static_cast<uint32_t>(reach());
    ready_ = end >= settled ? end - settled : 0;
}

void ActivityProfile::finalize(uint32_t bound) {
    last_ = std::min(bound, last_);
    profile_.erase(profile_.lower_bound(last_), profile_.end());
    ready_ = UINT32_MAX;
}

bool ActivityProfile::popRegion(uint32_t* outStart, uint32_t* outEnd, uint32_t minSize, uint32_t maxSize) {
    if (ready_ <= maxSize) {
        *outStart = *outEnd = 0;
        return false;
    }
    *outStart = *outEnd = ready_;
    auto it = profile_.begin();
    while (it != profile_.end() && it->first < ready_ && it->second <= kActiveThreshold) it = profile_.erase(it);
    if (it == profile_.end() || it->first >= ready_) {
        // Everything below ready is inactive (erased, or never given a value).
        if (ready_ > chainEnd_) {
            inactiveSeen_ = int64_t(ready_) - 1;
            chainEnd_ = ready_;
        }
        return false;
    }
    const uint32_t s = it->first;
    if (s > chainEnd_) {
        inactiveSeen_ = int64_t(s) - 1;
        chainEnd_ = s;
    }
    *outStart = s;
    if (uint64_t(s) + maxSize > ready_) {
        *outEnd = s;
        return false;
    }

    // The run: consecutive active positions from s, at most maxSize of them, not past the end of
    // a fully active cell.
    uint64_t limit = UINT64_MAX;
    if (cellLength_ > 0) {
        const uint64_t cellEnd = (uint64_t(s) / cellLength_ + 1) * cellLength_;
        if (inactiveSeen_ < int64_t(cellEnd - cellLength_)) limit = cellEnd;
    }
    run_.clear();
    uint32_t prev = s;
    for (auto jt = it; jt != profile_.end() && run_.size() < maxSize; ++jt) {
        if (jt->second <= kActiveThreshold || (!run_.empty() && jt->first != prev + 1) || jt->first >= limit) break;
        run_.push_back(jt->second);
        prev = jt->first;
    }
    uint64_t end = uint64_t(s) + run_.size();
    // Positions before s are inactive or gone: 0.
    auto value = [&](uint64_t x) { return x < s ? 0.0 : run_[x - s]; };

    // Cut right after the deepest local minimum at i - 1 (later equal minima win) once the region
    // holds at least minSize positions.
    double best = DBL_MAX;
    uint64_t cut = 0;
    bool haveCut = false;
    for (uint64_t i = uint64_t(s) + minSize; i < end; ++i) {
        double a = i == uint64_t(s) + 1 ? 0.0 : (i >= 2 ? value(i - 2) : 0.0);
        double b = i >= 1 ? value(i - 1) : 0.0;
        double c = value(i);
        if (b <= best && b <= c && a > b) {
            cut = i;
            best = b;
            haveCut = true;
        }
    }
    if (run_.size() == maxSize && haveCut) {
        // The position after a full-length run may still close a minimum at its last position.
        auto next = profile_.find(static_cast<uint32_t>(end));
        if (end <= UINT32_MAX && next != profile_.end()) {
            double a = value(end - 2), b = value(end - 1), c = next->second;
            if (b <= best && b <= c && a > b) cut = end;
        }
        end = cut;
    }
    profile_.erase(profile_.begin(), profile_.lower_bound(static_cast<uint32_t>(end)));
    *outEnd = static_cast<uint32_t>(end);
    chainEnd_ = static_cast<uint32_t>(end);
    return true;
}

}  // namespace korva::vcall
