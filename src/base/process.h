// Child processes: a command line split into words without a shell, the program search of PATH, and one run of a program whose standard output is copied to a file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korva::inline base {

// Splits a command into words: blanks separate words, single and double quotes group, a
// backslash escapes the next character. False, with a one-line reason in error, on an unclosed
// quote, an empty command, or a pipe or redirection (|, <, >, ;, & outside quotes): the words
// are run as they are, never by a shell. The reasons name "the mapping command", the one
// command the run takes from its options.
//   bwa mem -t 2              -> bwa, mem, -t, 2
//   aligner 'my ref;x' a\ b   -> aligner, my ref;x, a b
//   bwa mem ref.fa | cat      -> false: "the mapping command cannot hold pipes or redirections ('|')"
bool splitCommandWords(const std::string& command, std::vector<std::string>& words, std::string& error);

// True when program names an executable file: a word with "/" as a path, otherwise searched on
// PATH as posix_spawnp searches it. The file found goes to where when given.
bool findProgram(const std::string& program, std::string* where = nullptr);

// How long a program may go on once its standard output has ended, or keep its standard output
// open once it has ended, before runProgram ends its process group.
constexpr int kProgramExitGraceMs = 10000;

// What became of one runProgram.
struct ProgramRun {
    // Why the standard output was not all copied; the program's group is killed then.
    enum class OutputFault { None, Read, Write, Bound };

    int spawnError = 0;  // errno when the program could not be started, else 0 (nothing else is set)
    int waitError = 0;   // errno when it could not be waited for, else 0
    int status = 0;      // its wait status (WIFEXITED, WEXITSTATUS, ...) once waited for
    OutputFault outputFault = OutputFault::None;
    int outputError = 0;      // errno of a Read or Write fault (ENOSPC for a write that wrote nothing)
    uint64_t outputBytes = 0;  // bytes of standard output copied
    // The program closed its standard output and was still running a grace later: its group was
    // killed (status then says SIGKILL; the output had ended before).
    bool lingered = false;
    // The program ended with its standard output still open a grace later (something it started
    // holds it): its group was killed and the output read up to then kept.
    bool heldOpen = false;
    // Processes outside the program's group that still held its standard output then: they
    // escaped the group (a session of their own), are not waited for and are left running.
    std::vector<int> escaped;
};

// Runs args[0] (searched on PATH) with args as its argument list, without a shell, in a process
// group of its own that is killed with the run whatever ends it (registerChildGroup) and once the
// program has ended, so that nothing it started outlives it. Standard input is /dev/null, standard
// output is copied to outputFd as it comes, at most outputBound bytes (a program that writes more
// is stopped: Bound), standard error goes to /dev/null unless keepStderr. The program gets no other
// descriptor of this process. A program may run as long as it writes or keeps its output open;
// once its output has ended it has exitGraceMs to exit, and once it has ended whatever holds its
// output has exitGraceMs to close it, else its group is killed (lingered, heldOpen). No message
// is printed: the caller says what failed.
ProgramRun runProgram(const std::vector<std::string>& args, int outputFd, uint64_t outputBound, bool keepStderr,
                      int exitGraceMs = kProgramExitGraceMs);

}  // namespace korva::inline base
