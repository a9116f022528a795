// Entry of the probe harness: dispatches to the subcommand named by the first argument.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "base/runstatus.h"

#include "probe.h"

using namespace korva;

namespace probe {
int threadCountArg(const char* text) {
    if (!text || !isdigit((unsigned char)*text)) return -1;
    errno = 0;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (errno || *end || v > 4096) return -1;
    return int(v);
}

std::map<std::string, Entry>& registry() {
    static std::map<std::string, Entry> r;
    return r;
}
}  // namespace probe

int main(int argc, char** argv) {
    auto& reg = probe::registry();
    if (argc < 2) {
        fprintf(stderr, "Usage: %s <command> [args]\nCommands:\n", argv[0]);
        for (auto& [name, e] : reg) fprintf(stderr, "  %s %s\n", name.c_str(), e.usage.c_str());
        return 1;
    }
    auto it = reg.find(argv[1]);
    if (it == reg.end()) {
        fprintf(stderr, "Unknown command %s\n", argv[1]);
        return 1;
    }
    try {
        return it->second.run(argc - 1, argv + 1);
    } catch (...) {
        // Threads a command started may still run: end without unwinding into their pool.
        fprintf(stderr, "%s\n", describeException(std::current_exception()).c_str());
        fflush(stderr);
        _exit(1);
    }
}
