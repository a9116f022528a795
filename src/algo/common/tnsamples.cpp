// The line that explains a refused tumour/normal sample choice from the inputs' read groups and the names given.
#include "algo/common/tnsamples.h"

#include <algorithm>

namespace korva::inline common {

namespace {

// A read group's sample as the line names it.
std::string sampleLabel(const ReadGroup& rg) {
    if (rg.sample) return rg.sample;
    return std::string("(read group ") + (rg.id ? rg.id : "") + " without SM)";
}

}  // namespace

// The checks run from the most basic mismatch down and the first that applies gives the line: no
// tumour name, the same name twice, a name the inputs lack, then a sample nobody chose. A later
// check may therefore rely on the earlier ones having passed.
std::string sampleChoiceFault(const std::vector<ReadGroup>& readGroups, const std::string& tumour,
                              const std::string& normal) {
    std::vector<std::string> samples;  // distinct, in read-group order
    std::string unchosen;              // the first sample neither name chooses
    for (const ReadGroup& rg : readGroups) {
        const std::string label = sampleLabel(rg);
        if (std::find(samples.begin(), samples.end(), label) == samples.end()) samples.push_back(label);
        const std::string sm = rg.sample ? rg.sample : "";
        // A read group without SM compares as the empty string, which equals normal when
        // --normal_sample is not given, so it is then not reported as unchosen. With a normal name
        // given, its label in parentheses is.
        if (unchosen.empty() && sm != tumour && sm != normal) unchosen = label;
    }
    std::string held = "the inputs hold ";
    if (samples.empty()) {
        held += "no sample";
    } else {
        held += samples.size() == 1 ? "sample " : "samples ";
        for (size_t i = 0; i < samples.size(); ++i) held += (i ? ", " : "") + samples[i];
    }
    // Compares against the SM values themselves and not the labels, so a read group without SM
    // matches no name.
    auto present = [&](const std::string& name) {
        for (const ReadGroup& rg : readGroups)
            if (rg.sample && name == rg.sample) return true;
        return false;
    };
    if (tumour.empty())
        return "--tumor_sample is not given (it chooses the tumour sample, --normal_sample the normal); " + held;
    if (tumour == normal) return "--tumor_sample and --normal_sample both name " + tumour + "; " + held;
    std::string missing;
    if (!present(tumour)) missing = "--tumor_sample " + tumour;
    // With FOO and BAR both absent this gives "--tumor_sample FOO and --normal_sample BAR"; with
    // BAR alone absent, "--normal_sample BAR".
    if (!normal.empty() && !present(normal)) missing += (missing.empty() ? "--normal_sample " : " and --normal_sample ") + normal;
    if (!missing.empty()) {
        const bool both = missing.find(" and ") != std::string::npos;
        return missing + (both ? " name" : " names") + " no sample of the inputs; " + held;
    }
    if (!unchosen.empty())
        return "sample " + unchosen + " is chosen by neither --tumor_sample " + tumour + " nor --normal_sample " +
               (normal.empty() ? "(not given)" : normal) + "; " + held;
    return held;
}

}  // namespace korva::inline common
