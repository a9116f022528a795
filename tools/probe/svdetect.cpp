// Probe subcommand of the structural-variant detection module: sv-detect.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "algo/sv/svdetect.h"
#include "base/process.h"
#include "probe.h"

using namespace korva;

using namespace korva::sv;

namespace {

// sv-detect EVIDENCE OUT REF [--pileup NAME,NAME] [--map-cmd CMD --tmp PREFIX] [--debug]: SV record
// lines of an evidence file; exit status 2 when the realignment failed.
int svDetect(int argc, char** argv) {
    std::vector<const char*> positional;
    std::vector<std::string> pileups, command;
    // Only --tmp changes this prefix, so runs without that option all pass the same one.
    std::string tmp = "sv_map_tmp";
    bool debug = false;
    for (int i = 1; i < argc; ++i) {
        // Options may stand before, between or after the positional arguments. One named last,
        // without its value, fails the i + 1 < argc test and is counted as a positional.
        if (strcmp(argv[i], "--debug") == 0) {
            debug = true;
        } else if (strcmp(argv[i], "--map-cmd") == 0 && i + 1 < argc) {
            std::string error;
            // The command is split into words while the arguments are read, so a malformed one
            // ends with status 1 before detection starts.
            if (!splitCommandWords(argv[++i], command, error)) {
                fprintf(stderr, "sv-detect: %s\n", error.c_str());
                return 1;
            }
        } else if (strcmp(argv[i], "--tmp") == 0 && i + 1 < argc) {
            tmp = argv[++i];
        } else if (strcmp(argv[i], "--pileup") == 0 && i + 1 < argc) {
            std::string list = argv[++i];
            size_t p = 0;
            // Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty list gives one
            // empty name. The last piece is pushed before the break, as no comma follows it.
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
        fprintf(stderr,
                "Usage: sv-detect <evidence> <out> <ref.fa> [--pileup NAME,NAME] [--map-cmd CMD --tmp PREFIX] "
                "[--debug]\n");
        return 1;
    }
    // The word list stays empty without --map-cmd. The result becomes the exit status.
    return int(detectStructuralVariants(positional[0], positional[1], positional[2], pileups, debug, command, tmp));
}

probe::Register svdetectCommand1("sv-detect", "<evidence> <out> <ref.fa> [--pileup N,N] [--map-cmd CMD --tmp P] [--debug]   SV lines of evidence",
                   svDetect);

}  // namespace
