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

// What became of one runProgram.
struct ProgramRun {
    // Why the standard output was not all copied; the program's group is killed then.
    enum class OutputFault { None, Read, Write, Bound };

    int spawnError = 0;  // errno when the program could not be started, else 0 (nothing else is set)
    int waitError = 0;   // errno when it could not be waited for, else 0
    int status = 0;      // its wait status (WIFEXITED, WEXITSTATUS, ...) once waited for
    OutputFault outputFault = OutputFault::None;
    int outputError = 0;  // errno of a Read or Write fault (ENOSPC for a write that wrote nothing)
};

// Runs args[0] (searched on PATH) with args as its argument list, without a shell, in a process
// group of its own that is killed with the run whatever ends it (registerChildGroup) and once the
// program has ended, so that nothing it started outlives it. Standard input is /dev/null, standard
// output is copied to outputFd as it comes, at most outputBound bytes (a program that writes more
// is stopped: Bound), standard error goes to /dev/null unless keepStderr. The program gets no other
// descriptor of this process. No message is printed: the caller says what failed.
ProgramRun runProgram(const std::vector<std::string>& args, int outputFd, uint64_t outputBound, bool keepStderr);

}  // namespace korva::inline base
