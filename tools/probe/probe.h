// Developer harness: each source file in this folder registers shell subcommands that expose library functions.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace probe {

// A subcommand gets the arguments after its name (argv[0] is the subcommand name)
// and returns the process exit status.
using Command = std::function<int(int argc, char** argv)>;

struct Entry {
    std::string usage;
    Command run;
};

std::map<std::string, Entry>& registry();

// A --threads value: a whole decimal number from 0 to 4096 (the driver's -t bound), or -1.
int threadCountArg(const char* text);

struct Register {
    Register(const char* name, const char* usage, Command run) {
        registry()[name] = Entry{usage, std::move(run)};
    }
};

}  // namespace probe
