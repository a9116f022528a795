// Probe subcommand of the algo option rows: algo-options lists an algo's rows and tries values on them.
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/options.h"
#include "driver/algo.h"
#include "probe.h"

using namespace korva;

namespace {

const char* kindName(AlgoOptions::Kind k) {
    switch (k) {
        case AlgoOptions::Kind::Flag: return "flag";
        case AlgoOptions::Kind::Integer: return "integer";
        case AlgoOptions::Kind::Integer64: return "integer64";
        case AlgoOptions::Kind::Real: return "real";
        case AlgoOptions::Kind::RealFloat: return "float";
        case AlgoOptions::Kind::IntegerList: return "integers";
        case AlgoOptions::Kind::RealList: return "reals";
        case AlgoOptions::Kind::Choice: return "choice";
        case AlgoOptions::Kind::ChoiceText: return "choice";
        case AlgoOptions::Kind::Text: return "text";
        case AlgoOptions::Kind::PathList: return "paths";
        case AlgoOptions::Kind::Custom: return "custom";
    }
    return "?";
}

// A message on one line: its line breaks as " | ".
std::string oneLine(std::string s) {
    for (size_t at; (at = s.find('\n')) != std::string::npos;) s.replace(at, 1, " | ");
    return s;
}

// algo-options ALGO [NAME=VALUE ...]: makes the algo in help mode and prints, on standard
// output, one line per row of its option table ("row", name, kind, value kind, whether bounds
// were given, low, high, whether the low bound is open, the bounds as a refusal tells them,
// the words it takes, argument kind, short letter, shown in the usage), then one line per
// NAME=VALUE: "value", name, value, "accepted" or "refused" and the refusal on one line. The
// algo's usage goes to standard error as in a help run.
int algoOptions(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "Usage: algo-options <algo> [name=value ...]\n");
        return 1;
    }
    std::vector<std::pair<std::string, std::string>> tries;
    for (int i = 2; i < argc; ++i) {
        const char* eq = strchr(argv[i], '=');
        if (!eq) {
            fprintf(stderr, "algo-options: %s is not name=value\n", argv[i]);
            return 1;
        }
        tries.emplace_back(std::string(argv[i], size_t(eq - argv[i])), eq + 1);
    }
    int tables = 0;
    AlgoOptions::inspector() = [&](const AlgoOptions& options) {
        ++tables;
        for (const auto& r : options.rows()) {
            std::string words;
            for (const std::string& w : r->wordList()) words += (words.empty() ? "" : ",") + w;
            const char* value = r->value() == AlgoOptions::Value::Whole    ? "whole"
                                : r->value() == AlgoOptions::Value::Number ? "number"
                                                                           : "-";
            printf("row\t%s\t%s\t%s\t%d\t%.17g\t%.17g\t%d\t%s\t%s\t%d\t%c\t%d\n", r->name(), kindName(r->kind()), value,
                   int(r->ranged()), r->low(), r->high(), int(r->lowOpen()),
                   r->ranged() ? r->boundsText().c_str() : "-", words.empty() ? "-" : words.c_str(), r->argKind(),
                   r->letter() ? char(r->letter()) : '-', int(r->help() != nullptr));
        }
        for (const auto& [name, text] : tries) {
            const AlgoOptions::Row* row = options.find(name);
            if (!row) {
                printf("value\t%s\t%s\tnone\n", name.c_str(), text.c_str());
                continue;
            }
            try {
                options.apply(*row, text.c_str());
                printf("value\t%s\t%s\taccepted\n", name.c_str(), text.c_str());
            } catch (const std::exception& e) {
                printf("value\t%s\t%s\trefused\t%s\n", name.c_str(), text.c_str(), oneLine(e.what()).c_str());
            }
        }
    };
    DriverContext context;
    context.runMode = RUN_HELP;
    std::string name = argv[1];
    char* group[] = {name.data(), nullptr};
    std::unique_ptr<Algo> algo = createAlgo(&context, 1, group);
    AlgoOptions::inspector() = nullptr;
    fflush(stdout);
    return 0;
}

probe::Register r1("algo-options", "<algo> [name=value ...]   an algo's option rows; values tried on them", algoOptions);

}  // namespace
