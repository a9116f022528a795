// Per-position activity along a contig, smoothed by a Gaussian kernel and cut into active regions at local minima.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace korva::vcall {

// The cells of the haplotype callers' profiles: a fully active cell ends the runs that would cross
// its end, and a step finds its chain of regions from the last whole cell before it.
constexpr uint32_t kActivityCellLength = 1000;

class ActivityProfile {
public:
    static constexpr double kActiveThreshold = 0.002;  // a position is active above this probability

    // maxHalfWidth 0: no smoothing. Otherwise the half-width is lowered to the largest offset whose
    // normalised kernel entry is at least minKernelValue. (50, 17.0, 1e-5) keeps 50.
    ActivityProfile(int maxHalfWidth, double sigma, double minKernelValue);

    // Entries exp(-i^2 / (2 sigma^2)) / (sqrt(2 pi) sigma) for i = 0..w, divided by their symmetric
    // sum S = entry 0 + 2 x (entries 1..w); returns S.
    double buildKernel(int w, double sigma);

    // How far an extent spreads a value (its cap): 50 without a kernel, else the kernel's entry
    // count + 49.
    int propagationMargin() const;
    // How far one added value can reach: the extent cap plus the kernel's half-width. Positions
    // this far behind the latest added one are final (150 with a kernel of half-width 50).
    int reach() const;

    void reset(uint32_t start);
    // Cuts active runs at the end of every fully active cell: with a cell length L, a run that
    // would cross a multiple of L ends there when no position from the cell's start (or the
    // chain's start, when later) up to the run is inactive. Cuts then fall on the same positions
    // wherever the profile was started, as long as it starts at a restart point. 0: no cells.
    void setCellLength(uint32_t length) { cellLength_ = length; }
    // Starts the chain of regions afresh at a position whose state one whole pass over the piece
    // would share: an inactive position, or the end of a fully active cell (inactive false).
    // Drops every value before it.
    void restart(uint32_t at, bool inactive);
    // The cell a step starting at stepStart finds its chain in: the last whole cell before the step,
    // at least the reach after the piece's start so that activity tracked from the reach before it
    // settles it exactly. False near the piece's start (the chain then starts with the piece).
    bool chainCell(uint32_t stepStart, uint32_t pieceStart, uint32_t* cell) const;
    // Once that cell is ready: restarts the chain at its first inactive position, or at its end when
    // it is active throughout, and returns where (the start of a unit of one whole pass, too).
    uint32_t restartAtCell(uint32_t cell);
    // Adds x at p, spread over p - min(p - start, w) .. p + w by the kernel.
    void addSmoothed(uint32_t p, double x);
    // Adds probabilities[i] at begin + i (values of exactly 0 are skipped); an extent of 1 or more
    // spreads the full value over that many positions each side (at most the margin) first.
    // Positions more than the reach behind end are then ready.
    void add(uint32_t begin, uint32_t end, const double* probabilities, const int* extents);
    // End of the contig piece: drops positions at or after min(bound, last) and settles everything.
    void finalize(uint32_t bound);
    // Takes the next settled active region [outStart, outEnd), of at most maxSize positions, cut at a
    // local minimum once at least minSize long. On false, outEnd tells how far the profile is settled:
    // 0 when ready is at most maxSize, else the first pending active position, or ready.
    bool popRegion(uint32_t* outStart, uint32_t* outEnd, uint32_t minSize, uint32_t maxSize);

    const std::vector<double>& kernel() const { return kernel_; }
    const std::map<uint32_t, double>& values() const { return profile_; }
    uint32_t ready() const { return ready_; }
    uint32_t last() const { return last_; }

private:
    std::map<uint32_t, double> profile_;
    std::vector<double> kernel_;  // offsets 0..w; empty = no smoothing
    uint32_t start_ = 0;
    uint32_t last_ = 0;
    uint32_t ready_ = 0;
    std::vector<double> run_;  // values of the run being cut
    uint32_t cellLength_ = 0;
    uint32_t chainEnd_ = 0;         // positions below it are settled into regions or found inactive
    int64_t inactiveSeen_ = -1;     // the last position of the chain found inactive; -1: none
};

}  // namespace korva::vcall
