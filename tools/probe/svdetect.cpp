// Probe subcommand of the structural-variant detection module: sv-detect.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "algo/onco/svdetect.h"
#include "probe.h"

namespace {

// sv-detect EVIDENCE OUT REF [--pileup NAME,NAME] [--debug]: SV record lines of an evidence file.
int svDetect(int argc, char** argv) {
    std::vector<const char*> positional;
    std::vector<std::string> pileups;
    bool debug = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--debug") == 0) {
            debug = true;
        } else if (strcmp(argv[i], "--pileup") == 0 && i + 1 < argc) {
            std::string list = argv[++i];
            size_t p = 0;
            for (;;) {
                size_t q = list.find(',', p);
                pileups.push_back(list.substr(p, q == std::string::npos ? std::string::npos : q - p));
                if (q == std::string::npos) break;
                p = q + 1;
            }
        } else {
            positional.push_back(argv[i]);
        }
    }
    if (positional.size() != 3) {
        fprintf(stderr, "Usage: sv-detect <evidence> <out> <ref.fa> [--pileup NAME,NAME] [--debug]\n");
        return 1;
    }
    return detectStructuralVariants(positional[0], positional[1], positional[2], pileups, debug);
}

probe::Register r1("sv-detect", "<evidence> <out> <ref.fa> [--pileup NAME,NAME] [--debug]   SV lines of evidence",
                   svDetect);

}  // namespace
