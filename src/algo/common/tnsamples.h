// The tumour/normal callers' sample choice: the line that says why the inputs' samples and the names given do not match.
#pragma once

#include <string>
#include <vector>

#include "readdata/readgroup.h"

namespace korva::inline common {

// One line, without a newline, for after a refusal of the sample choice ("unmatched sample
// name", "no tumor sample id", ...): what is wrong, then the samples the inputs hold. tumour
// and normal are the values of --tumor_sample and --normal_sample ("" when not given). With
// samples TUMOR and NORMAL in the inputs:
//   tumour "", normal "NORMAL"        "--tumor_sample is not given (it chooses the tumour sample, --normal_sample the
//                                      normal); the inputs hold samples TUMOR, NORMAL"
//   tumour "TUMOR", normal "TUMOR"    "--tumor_sample and --normal_sample both name TUMOR; ..."
//   tumour "FOO", normal "NORMAL"     "--tumor_sample FOO names no sample of the inputs; ..."
//   tumour "TUMOR", normal ""         "sample NORMAL is chosen by neither --tumor_sample TUMOR nor --normal_sample (not
//                                      given); ..."
std::string sampleChoiceFault(const std::vector<ReadGroup>& readGroups, const std::string& tumour,
                              const std::string& normal);

}  // namespace korva::inline common
