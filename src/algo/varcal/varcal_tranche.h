// Tranches of VarCal: VQSLOD cut-offs per truth-sensitivity level, their calculation, and the tranches file writer and reader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korva::varcal {

class Datum;

// Model names of the tranches file.
enum VariantModel : int32_t { NON_VARIANT = 0, SNP = 1, INDEL = 2, BOTH = 3, MNP = 4 };
// "NON_VARIANT", "SNP", "INDEL", "BOTH", "MNP" for 0..4, else "".
const char* variantModelName(int32_t model);
// The var_type option of VarCal and ApplyVarCal: SNP, INDEL or BOTH in any letter case (1, 2,
// 3), or a whole 32-bit number taken as the mask; false for anything else.
bool parseVarTypeOption(const char* text, int32_t& mask);
// The sites a var_type mask selects, for the warning about a number other than 1, 2 or 3: "SNP"
// (bit 1: sites without an indel allele, MNPs among them), "INDEL" (bit 2), "SNP and INDEL", or
// "no" when neither bit is set (no other bit selects anything).
const char* varTypeSelection(int32_t mask);

class Tranche {
public:
    // Throws std::invalid_argument when the level lies outside [0, 100].
    Tranche(const std::string& name, double targetTruthSensitivity, double minVQSLod, double knownTiTv,
            double novelTiTv, int32_t numKnown, int32_t numNovel, int32_t model, int32_t accessibleTruthSites,
            int32_t callsAtTruthSites);

    std::string name;
    double targetTruthSensitivity;
    double minVQSLod;
    double knownTiTv;
    double novelTiTv;
    int32_t numKnown;
    int32_t numNovel;
    int32_t model;
    int32_t accessibleTruthSites;
    int32_t callsAtTruthSites;
};

// Running selection metric over a list of data sorted by lod, lowest first.
class SelectionMetric {
public:
    explicit SelectionMetric(std::string n) : name(std::move(n)) {}
    virtual ~SelectionMetric() = default;
    virtual double threshold(double target) const = 0;
    virtual void computeRunning() = 0;
    virtual double runningMetric(int32_t i) const { return running[size_t(i)]; }

    std::string name;
    std::vector<double> running;
    const std::vector<const Datum*>* sorted = nullptr;
};

// Share of the truth data scoring below each datum: entry i = 1 - (truth data at i or above) / (truth data).
class TruthSensitivityMetric : public SelectionMetric {
public:
    explicit TruthSensitivityMetric(const std::vector<const Datum*>* data, int32_t truthCount)
        : SelectionMetric("TruthSensitivity"), numTruth(truthCount) {
        sorted = data;
    }
    double threshold(double target) const override { return 1.0 - target / 100.0; }
    void computeRunning() override;

    int32_t numTruth;
};

// One tranche per level that a cut-off is found for, in increasing level order. The data must
// be VariantDatum records. Equal lods keep their list order (the sort is stable).
std::vector<std::unique_ptr<Tranche>> calculateTranches(const std::vector<Datum*>& data,
                                                        const std::vector<double>& levels, int32_t model);
// The tranche of one level over the sorted list, or null when no datum reaches the threshold.
std::unique_ptr<Tranche> findTranche(const std::vector<const Datum*>& sorted, const SelectionMetric& metric,
                                     double level, int32_t model);
// Writes the three header lines and one line per tranche in increasing level order.
// Throws InputError "cannot open file <path>, <error>".
void writeTranchesFile(const std::vector<std::unique_ptr<Tranche>>& tranches, const std::string& path);
// Reads a tranches file; the result is ordered by level, highest first.
// Throws InputError on an unreadable file or line.
std::vector<std::unique_ptr<Tranche>> readTranchesFile(const std::string& path);

}  // namespace korva::varcal
