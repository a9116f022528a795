// Probe subcommand of the algo option rows: algo-options lists an algo's rows and tries values on them.
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/options.h"
#include "driver/algo.h"
#include "driver/driver.h"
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

// One line per row of an option table on standard output ("row", name, kind, value kind, whether
// bounds were given, low, high, whether the low bound is open, the bounds as a refusal tells
// them, the words it takes, argument kind, short letter, shown in the usage), each followed by
// "start", name and the value its variable starts at; then one line per tried value: "value",
// name, value, "accepted" or "refused" and the refusal on one line.
void listRows(const AlgoOptions& options, const std::vector<std::pair<std::string, std::string>>& tries) {
    for (const auto& r : options.rows()) {
        std::string words;
        for (const std::string& w : r->wordList()) words += (words.empty() ? "" : ",") + w;
        const char* value = r->value() == AlgoOptions::Value::Whole    ? "whole"
                            : r->value() == AlgoOptions::Value::Number ? "number"
                                                                       : "-";
        printf("row\t%s\t%s\t%s\t%d\t%.17g\t%.17g\t%d\t%s\t%s\t%d\t%c\t%d\n", r->name(), kindName(r->kind()), value,
               int(r->ranged()), r->low(), r->high(), int(r->lowOpen()), r->ranged() ? r->boundsText().c_str() : "-",
               words.empty() ? "-" : words.c_str(), r->argKind(), r->letter() ? char(r->letter()) : '-',
               int(r->help() != nullptr));
        printf("start\t%s\t%s\n", r->name(), oneLine(r->startText()).c_str());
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
}

// algo-options ALGO [NAME=VALUE ...]: makes the algo in help mode and lists its rows as listRows
// does (the algo's usage goes to standard error as in a help run). ALGO "driver" lists the
// driver's own rows.
int algoOptions(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "Usage: algo-options <algo|driver> [name=value ...]\n");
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
    std::string name = argv[1];
    if (name == "driver") {
        DriverOptions opt;
        AlgoOptions rows("");
        addDriverOptionRows(rows, opt);
        listRows(rows, tries);
        fflush(stdout);
        return 0;
    }
    AlgoOptions::inspector() = [&](const AlgoOptions& options) { listRows(options, tries); };
    DriverContext context;
    context.runMode = RUN_HELP;
    char* group[] = {name.data(), nullptr};
    std::unique_ptr<Algo> algo = createAlgo(&context, 1, group);
    AlgoOptions::inspector() = nullptr;
    fflush(stdout);
    return 0;
}

probe::Register optionsCommand1("algo-options", "<algo|driver> [name=value ...]   an algo's (or the driver's) option rows; values tried on them", algoOptions);

}  // namespace
