// Option tables: one static table of OptionEntry rows drives both getopt_long and the usage text.
#pragma once

#include <getopt.h>

#include <cstdio>
#include <string>
#include <vector>

namespace korva::inline base {

// One row of a static option table; a table ends with a row whose name is null.
struct OptionEntry {
    const char* name;  // long name without the leading "--"
    int argKind;       // 0 none, 1 required, 2 optional (getopt_long's values)
    int shortLetter;   // 0 when the option has no short form
    const char* help;  // usage text, may hold "\n"; null hides the option
};

class OptionTable {
public:
    explicit OptionTable(const OptionEntry* table);
    ~OptionTable();
    OptionTable(const OptionTable&) = delete;
    OptionTable& operator=(const OptionTable&) = delete;

    // getopt_long over argv: the short letter of a recognised option that has one, 0 for a
    // long-only option (*longIndex names the entry), -1 after the last option, '?' on errors.
    // The first call after construction or releaseCache restarts at argument 1.
    int parse(int argc, char** argv, int* longIndex);

    // Frees the cached getopt_long arrays; a later parse rebuilds them.
    void releaseCache();

    // Writes the header (if any) and one usage block per option with help text.
    void printUsage(FILE* out, const char* header) const;

    const std::vector<OptionEntry>& entries() const { return entries_; }
    const std::string& shortOptions() const { return shortOpts_; }

private:
    std::vector<OptionEntry> entries_;
    std::string shortOpts_;
    struct option* longOpts_ = nullptr;
};

}  // namespace korva::inline base
