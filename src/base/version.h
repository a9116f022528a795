// The program's version, as the run report, --version, the @PG lines and the VCF command-line lines give it.
#pragma once

namespace korva::inline base {

inline constexpr const char* kDriverVersion = "korvamid-genomics-201606";

}  // namespace korva::inline base
