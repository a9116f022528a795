// Entry of the probe harness: dispatches to the subcommand named by the first argument.
#include <cstdio>
#include <exception>

#include "probe.h"

namespace probe {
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
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
