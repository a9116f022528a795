// BuggyPhaser: haplotype sets per site, links between sites, phase groups and their PID and PGT values.
#include "algo/vcall/phaser.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace korva::vcall {

namespace {

// The bases of an allele as text; symbolic alleles by their name.
std::string alleleText(const Allele& a) {
    if (a.length == 1 && uint8_t(a.bases[0]) < kSymbolicAlleleSlots) return symbolicAlleleCode(uint8_t(a.bases[0]));
    return std::string(a.bases, size_t(a.length));
}

}  // namespace

BuggyPhaser::BuggyPhaser(const std::vector<Allele>& haplotypes, std::vector<VariantContext>& pending)
    : pending_(pending), scratch_(haplotypes.size(), false) {
    for (size_t h = 0; h < haplotypes.size(); ++h)
        if (haplotypes[h].flag) {
            refIndex_ = int(h);
            break;
        }
}

void BuggyPhaser::phaseSite(const std::vector<Allele>& alleles, const std::vector<std::vector<int>>& lists) {
    if (alleles.size() != 2) return;
    static const std::vector<int> none;
    auto listOf = [&](size_t allele) -> const std::vector<int>& { return allele + 1 < lists.size() ? lists[allele + 1] : none; };
    const std::vector<int>* carriers;
    if (alleles[0].length > 0)
        carriers = &listOf(0);
    else if (alleles[1].length > 0)
        carriers = &listOf(1);  // <NON_REF> in gVCF mode: nobody carries it
    else
        return;
    // Orientation: whether the allele sits on haplotype 1 (on haplotype 0 when that one is not the reference).
    const int probe = refIndex_ == 0 ? 1 : 0;
    const bool f = std::find(carriers->begin(), carriers->end(), probe) != carriers->end();
    // The non-reference haplotypes that carry the allele (f false) or do not carry it (f true).
    std::fill(scratch_.begin(), scratch_.end(), f);
    for (int h : *carriers)
        if (h >= 0 && size_t(h) < scratch_.size()) scratch_[h] = !f;
    if (refIndex_ >= 0) scratch_[refIndex_] = false;
    sets_.push_back(scratch_);
    const int number = int(pending_.size());  // the site's own record is the last one held
    sites_.push_back(f ? number : -number);
}

void BuggyPhaser::finish(const char* sample) {
    if (mode_ != 2) return;
    const size_t n = sets_.size();
    std::vector<int> group(n, 0);
    std::vector<bool> empty(n);
    for (size_t i = 0; i < n; ++i) empty[i] = std::none_of(sets_[i].begin(), sets_[i].end(), [](bool b) { return b; });
    int counter = 0;
    for (size_t i = 0; i < n; ++i) {
        for (size_t k = i + 1; k < n; ++k) {
            const bool either = empty[i] || empty[k];
            bool linked, inPhase = true;
            if (sets_[i] == sets_[k]) {
                linked = true;
                inPhase = either || (sites_[i] > 0) == (sites_[k] > 0);
            } else {
                linked = either;
            }
            if (!linked) continue;
            if (group[i] != 0) {
                if (group[k] == 0) group[k] = inPhase ? group[i] : -group[i];
            } else if (group[k] != 0) {
                return;  // a conflicting link: the region stays unphased
            } else {
                ++counter;
                group[i] = counter;
                group[k] = inPhase ? counter : -counter;
            }
        }
    }
    for (int g = 1; g <= counter; ++g) {
        std::string pid;
        for (size_t i = 0; i < n; ++i) {
            if (std::abs(group[i]) != g) continue;
            const size_t number = size_t(std::abs(sites_[i]));
            if (number == 0 || number > pending_.size()) continue;
            VariantContext& rec = pending_[number - 1];
            if (pid.empty()) {
                pid = std::to_string(int64_t(rec.pos) + 1) + "_" + alleleText(rec.ref) + "_" +
                      (rec.alt.empty() ? std::string() : alleleText(rec.alt[0]));
            }
            rec.addFormat(sample, "PID", "%s", pid.c_str());
            rec.addFormat(sample, "PGT", "%s", group[i] > 0 ? "0|1" : "1|0");
        }
    }
}

}  // namespace korva::vcall
