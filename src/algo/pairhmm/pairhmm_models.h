// Pair-HMM models: per-base qualities handed to the engine (homopolymer, repeat, mapping-quality and mate-overlap rules) and row post-processing.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/pairhmm/pairhmm.h"

namespace korva::pairhmm {

// Gap penalties from homopolymer runs; for the pileup caller's indel sites.
class IndelModel : public PairHMM::Model {
public:
    IndelModel(int gapOpenPenalty, int gapContinuationPenalty);
    bool parseParams(const std::map<std::string, double>& params) override;
    void setupRead(const ReadClip& clip, PairHMM::Engine& engine, bool dump) const override;

    // Gap-open quality of a position in a homopolymer run of length m (index min(m, 19)).
    const uint8_t* gapOpenTable() const { return gapOpen_; }
    int gapContinuation() const { return gcp_; }

private:
    void buildTable();
    uint8_t gapOpen_[20] = {};
    uint8_t gop_ = 0;
    uint8_t gcp_ = 0;
};

// The haplotype caller's model.
class HaploModel : public PairHMM::Model {
public:
    explicit HaploModel(int pcrIndelModel);
    bool parseParams(const std::map<std::string, double>& params) override;
    void setupRead(const ReadClip& clip, PairHMM::Engine& engine, bool dump) const override;
    void finishRead(const ReadClip& clip, double* row, int n, int ref) const override;

    // Repeat count at read position i (0 <= i < L - 1): copies of the shortest unit (1..8 bases)
    // after i that repeats at least twice, plus its copies ending at i.
    static int repeatCount(const char* bases, int L, int i);

    int pcrIndelModel() const { return pcrIndex_; }
    double pcrErrorRate() const { return pcrErrorRate_; }
    const std::vector<uint8_t>& repeatTable() const { return repeatTable_; }
    int constantGCP() const { return constantGCP_; }
    int mapQualCap() const { return mapQualCap_; }
    int baseQualThresh() const { return baseQualThresh_; }
    double log10MismapRate() const { return log10MismapRate_; }
    int filterPoorModeledRead() const { return filterPoorModeledRead_; }

private:
    void buildRepeatTable();

    int pcrIndex_ = 0;
    double pcrErrorRate_ = 0;
    std::vector<uint8_t> repeatTable_;  // 21 entries, empty without PCR indel errors
    uint8_t constantGCP_ = 10;
    uint8_t mapQualCap_ = 0;  // 0: the read's MAPQ
    uint8_t baseQualThresh_ = 18;
    double log10MismapRate_ = -4.5;
    double maxErrorRatePerBase_ = 0.02;
    double maxErrorsForRead_ = 2;
    double log10QualPerBase_ = -4;
    int filterPoorModeledRead_ = 1;
};

// Two haplotype models: the normal sample's reads use the normal one, every other read the tumour one.
// By default the normal sample's base qualities are capped at 60 instead of the read's MAPQ.
class TumorNormalModel : public PairHMM::Model {
public:
    TumorNormalModel(int pcrIndelModel, int normalSampleIndex);
    // "tumor:" and "normal:" prefixes address one sub-model; other names go to both.
    bool parseParams(const std::map<std::string, double>& params) override;
    void setupRead(const ReadClip& clip, PairHMM::Engine& engine, bool dump) const override;
    void finishRead(const ReadClip& clip, double* row, int n, int ref) const override;

    const HaploModel& tumor() const { return tumor_; }
    const HaploModel& normal() const { return normal_; }

private:
    const HaploModel& modelOf(const ReadClip& clip) const;
    int normalIndex_;
    HaploModel tumor_;
    HaploModel normal_;
};

// Multipliers of the repeat table per PCR indel model (NONE, HOSTILE, AGGRESSIVE, CONSERVATIVE).
extern const double pcrIndelModelFactors[4];

}  // namespace korva::pairhmm
