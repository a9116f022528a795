// TNnovo: the combined tumour/normal caller — short variants and structural-variant evidence in one pass, detection at the end of the run, one merged VCF with the short variants near structural variants masked.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/algo.h"

namespace korva::inline readdata {
class VCFHeader;
}

namespace korva::sv {
class TNsv;
}

namespace korva::onco {

class TNhaplotyperNovo;

// Mask window [maskStart, maskEnd) of one SV record of [start, end) (0-based start; end the
// END= value when present) from its INFO text: END= sets the end; an IMPRECISE record widens
// the window by its CIPOS start offset and its CIEND end offset; then ext is taken off the
// start (never below 0) and added to the end.
void svMaskRange(const char* info, int32_t start, int32_t end, int32_t ext, int32_t& maskStart, int32_t& maskEnd);

// The definitions SV lines need beside the short-variant header (SVTYPE, SVLEN, END, CIPOS,
// CIEND, IMPRECISE, SOMATIC and the symbolic alleles DEL, DUP, INV); present ones are kept.
void addSvHeaderLines(VCFHeader& header);

// An SV line with the FORMAT column GT and one "./." per sample (no FORMAT and no sample
// column without samples), ending in "\n".
std::string svLineForSamples(const std::string& line, size_t samples);

// Writes output (BGZF with .tbi when it ends in ".gz", else plain with .idx) from the short
// variants of hapPath (an indexed VCF) and the header-less SV lines of svPath: the short-variant
// header with the SV definitions, then both sets of records in (contig, position) order, SV
// records first at equal positions, short variants inside any SV's mask window dropped
// (maskExt -1: no masking). contigs gives the order; a line of another contig is skipped with a
// warning. Throws InputError with a one-line message for a file that cannot be read or written.
void mergeNovoOutputs(const std::string& hapPath, const std::string& svPath, const std::string& output,
                      const std::vector<std::string>& contigs, int32_t maskExt);

class TNnovo : public TypedAlgo<TNnovo> {
public:
    class Engine;
    class Result;

    TNnovo(DriverContext* context, int argc, char** argv);
    // Removes the folder of intermediate files unless --sv_debug kept it.
    ~TNnovo() override;

    void init() override;
    void mergeResult(const Step& step, std::unique_ptr<Result> result);
    std::unique_ptr<Algo::Engine> createEngine(DriverContext* walkerContext, int index) override;
    // Closes the inner outputs, runs the detection (with realignment when asked) and writes the
    // merged output. Failures are printed and fail the run.
    void finish() override;

    // For tests: the options each inner algo received and the own settings.
    const std::map<std::string, std::string>& svOptions() const { return svOptions_; }
    const std::multimap<std::string, const char*>& hapOptions() const { return hapOptions_; }
    int32_t maskExtension() const { return maskExt_; }
    const std::vector<std::string>& mapCommand() const { return mapWords_; }
    bool outputPileup() const { return outputPileup_; }
    bool svDebug() const { return svDebug_; }
    const std::string& outputPath() const { return outputPath_; }
    const std::string& workFolder() const { return folder_; }
    TNhaplotyperNovo* hapCaller() const { return hap_.get(); }
    sv::TNsv* svCollector() const { return sv_.get(); }

private:
    void removeFolder();

    std::unique_ptr<TNhaplotyperNovo> hap_;
    std::unique_ptr<sv::TNsv> sv_;
    std::string outputPath_;
    int32_t maskExt_ = 1000;
    std::string mapCommand_;
    std::vector<std::string> mapWords_;
    bool outputPileup_ = false;
    bool svDebug_ = false;
    std::map<std::string, std::string> svOptions_;
    std::multimap<std::string, const char*> hapOptions_;
    std::string folder_;  // private folder of the intermediate files (mkdtemp beside the output)
    bool keepFolder_ = false;
};

class TNnovo::Result : public Algo::Result {
public:
    Result(std::unique_ptr<Algo::Result> h, std::unique_ptr<Algo::Result> s) : hap(std::move(h)), sv(std::move(s)) {}
    std::unique_ptr<Algo::Result> hap;  // null in a walker that came after the last step
    std::unique_ptr<Algo::Result> sv;
};

class TNnovo::Engine : public Algo::Engine {
public:
    Engine(DriverContext* context, TNnovo* algo, int index);
    ~Engine() override;
    void beginShard() override;
    void process(Locus begin, Locus end) override;
    std::unique_ptr<Algo::Result> takeResult() override;

private:
    void widen();

    TNnovo* novo_;
    std::unique_ptr<Algo::Engine> hap_;
    std::unique_ptr<Algo::Engine> sv_;
};

}  // namespace korva::onco
