// Phasing of the variants called in one assembled region: phase groups from the haplotypes that carry each site, written as FORMAT PID and PGT.
#pragma once

#include <vector>

#include "readdata/vcfrecord.h"

namespace korva::vcall {

class Phaser {
public:
    virtual ~Phaser() = default;
    // One written site: its alleles in output order (length 0 = did not pass) and, per allele, the
    // indexes of the haplotypes carrying it; entry 0 is the reference allele's list, entry k + 1
    // belongs to alleles[k] (an allele without an entry, such as <NON_REF>, has an empty list).
    virtual void phaseSite(const std::vector<Allele>& alleles, const std::vector<std::vector<int>>& haplotypes) = 0;
    // After the region's last site: writes PID and PGT for the sample into the held-back records.
    virtual void finish(const char* sample) = 0;
};

// Links two-allele sites whose haplotype sets agree (or where one site is carried by every
// non-reference haplotype). A link that would join two groups found separately drops the
// phasing of the whole region.
class BuggyPhaser : public Phaser {
public:
    // haplotypes: the region's haplotypes (the reference one has flag 1); pending: the records
    // the engine holds back, in output order. Both must outlive the phaser.
    BuggyPhaser(const std::vector<Allele>& haplotypes, std::vector<VariantContext>& pending);

    void phaseSite(const std::vector<Allele>& alleles, const std::vector<std::vector<int>>& haplotypes) override;
    void finish(const char* sample) override;

private:
    std::vector<VariantContext>& pending_;
    int mode_ = 2;
    int refIndex_ = -1;
    std::vector<bool> scratch_;
    std::vector<std::vector<bool>> sets_;  // per phased site, its haplotype set
    std::vector<int> sites_;               // per phased site, its record number; negative: opposite orientation
};

}  // namespace korva::vcall
