// Tests of child processes: command words without a shell, the PATH search, and program runs with their output copied under a bound.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/process.h"
#include "support/scratch.h"

namespace korva {

namespace {

TEST(SvMapCommand, SplitsIntoWords) {
    struct Case {
        const char* command;
        std::vector<std::string> words;
    } cases[] = {
        {"bwa mem -t 2", {"bwa", "mem", "-t", "2"}},
        {"  minimap2\t-a  -x sr  ", {"minimap2", "-a", "-x", "sr"}},
        {"aligner 'my ref;x' \"a b|c\"", {"aligner", "my ref;x", "a b|c"}},
        {"a\\ b c\\;d e\\\\f", {"a b", "c;d", "e\\f"}},
        {"x '' \"\" y", {"x", "", "", "y"}},
        {"pre'fix'\"ed\" w", {"prefixed", "w"}},
        {"'it''s' \"say \\\"hi\\\"\"", {"its", "say \"hi\""}},
        {"'\\' x", {"\\", "x"}},
        {"run --opt=$HOME `id`", {"run", "--opt=$HOME", "`id`"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words;
        std::string error;
        EXPECT_TRUE(splitCommandWords(c.command, words, error)) << c.command << ": " << error;
        EXPECT_EQ(words, c.words) << c.command;
    }
}

TEST(SvMapCommand, RefusesWhatNeedsAShell) {
    const char* bad[] = {"",          "   \t ",        "bwa mem 'ref",  "bwa \"mem",      "bwa mem\\",
                         "bwa | cat", "bwa > out.sam", "bwa < in",      "bwa; rm -rf x", "bwa & sleep 1",
                         "bwa&&x",    "a>b"};
    for (const char* command : bad) {
        std::vector<std::string> words;
        std::string error;
        EXPECT_FALSE(splitCommandWords(command, words, error)) << command;
        EXPECT_FALSE(error.empty()) << command;
        EXPECT_EQ(error.find('\n'), std::string::npos) << command;
    }
}

class SvProgramTest : public scratch::ScratchTest {};

TEST_F(SvProgramTest, FindsExecutablesOnPathOrByPath) {
    writeFile(path("tool"), "#!/bin/sh\nexit 0\n");
    writeFile(path("plain"), "not executable\n");
    ASSERT_EQ(chmod(path("tool").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
    EXPECT_TRUE(findProgram(path("tool")));
    EXPECT_FALSE(findProgram(path("plain")));
    EXPECT_FALSE(findProgram(path("dir")));
    EXPECT_FALSE(findProgram(path("missing")));
    EXPECT_FALSE(findProgram(""));
    EXPECT_TRUE(findProgram("sh"));
    EXPECT_FALSE(findProgram("korva-no-such-program"));
    const char* old = getenv("PATH");
    std::string saved = old ? old : "";
    setenv("PATH", ("/nonexistent::" + dir_).c_str(), 1);
    EXPECT_TRUE(findProgram("tool"));
    EXPECT_FALSE(findProgram("plain"));
    EXPECT_FALSE(findProgram("sh"));
    setenv("PATH", saved.c_str(), 1);
}

// Runs args with the standard output copied to a scratch file.
class RunProgramTest : public scratch::ScratchTest {
protected:
    ProgramRun run(const std::vector<std::string>& args, std::string& output, uint64_t bound = 1 << 20,
                   bool keepStderr = false) {
        const int fd = open(path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        ProgramRun r = runProgram(args, fd, bound, keepStderr);
        close(fd);
        output = readFile(path("out"));
        return r;
    }
};

TEST_F(RunProgramTest, OutputStatusAndSignal) {
    struct Case {
        std::vector<std::string> args;
        std::string output;
        bool exited;
        int code;  // exit status or signal
    } cases[] = {
        {{"printf", "%s|", "a b", "*", "$HOME"}, "a b|*|$HOME|", true, 0},  // words reach it as they are
        {{"cat"}, "", true, 0},                                              // standard input is /dev/null
        {{"sh", "-c", "echo out; exit 3"}, "out\n", true, 3},
        {{"sh", "-c", "kill -9 $$"}, "", false, 9},
    };
    for (const Case& c : cases) {
        std::string output;
        const ProgramRun r = run(c.args, output);
        EXPECT_EQ(r.spawnError, 0) << c.args[0];
        EXPECT_EQ(r.waitError, 0) << c.args[0];
        EXPECT_EQ(r.outputFault, ProgramRun::OutputFault::None) << c.args[0];
        EXPECT_EQ(output, c.output) << c.args[0];
        if (c.exited) {
            ASSERT_TRUE(WIFEXITED(r.status)) << c.args[0];
            EXPECT_EQ(WEXITSTATUS(r.status), c.code) << c.args[0];
        } else {
            ASSERT_TRUE(WIFSIGNALED(r.status)) << c.args[0];
            EXPECT_EQ(WTERMSIG(r.status), c.code) << c.args[0];
        }
    }
}

TEST_F(RunProgramTest, ProgramThatCannotStart) {
    std::string output;
    EXPECT_EQ(run({"korva-no-such-program"}, output).spawnError, ENOENT);
    EXPECT_EQ(run({}, output).spawnError, EINVAL);
}

TEST_F(RunProgramTest, OutputPastTheBoundStopsTheProgram) {
    std::string output;
    // yes writes for ever: only the bound ends it
    const ProgramRun r = run({"yes"}, output, 100000);
    EXPECT_EQ(r.outputFault, ProgramRun::OutputFault::Bound);
    EXPECT_EQ(r.waitError, 0);
    // killed, or ended by the closed pipe when it wrote before the kill came
    ASSERT_TRUE(WIFSIGNALED(r.status));
    EXPECT_TRUE(WTERMSIG(r.status) == SIGKILL || WTERMSIG(r.status) == SIGPIPE) << WTERMSIG(r.status);
    EXPECT_LE(output.size(), 100000u);
    // exactly the bound is not past it
    EXPECT_EQ(run({"printf", "12345"}, output, 5).outputFault, ProgramRun::OutputFault::None);
    EXPECT_EQ(output, "12345");
}

TEST_F(RunProgramTest, StandardErrorKeptOnlyWhenAsked) {
    std::string output;
    for (bool keep : {false, true}) {
        testing::internal::CaptureStderr();
        run({"sh", "-c", "echo diagnostic >&2"}, output, 1 << 20, keep);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, keep ? "diagnostic\n" : "") << keep;
    }
}

// A program that outlives its output, or whose output outlives it, is ended after the grace; a
// process that left its group while holding the output is named, not waited for. The elapsed
// time is checked only as a guard against a hang.
TEST_F(RunProgramTest, BoundedWaitOnceTheOutputOrTheProgramHasEnded) {
    // Wide enough that a helper sleeping 0.1 s writes within it on a loaded machine.
    constexpr int kGraceMs = 1500;
    struct Case {
        const char* what;
        std::string script;
        std::string output;
        bool lingered, heldOpen, escapes;
        int exitCode;  // -1: killed by SIGKILL
    } cases[] = {
        {"ends normally", "echo out", "out\n", false, false, false, 0},
        {"writes nothing", "exit 0", "", false, false, false, 0},
        {"writes after a pause longer than the grace", "sleep 1; echo late", "late\n", false, false, false, 0},
        {"a helper in its group writes within the grace", "(sleep 0.1; echo late) & exit 0", "late\n", false, false,
         false, 0},
        {"closes its output and stays", "echo out; exec >&-; sleep 30", "out\n", true, false, false, -1},
        {"a helper in its group holds the output", "echo out; sleep 30 & exit 4", "out\n", false, true, false, 4},
        {"a helper in a session of its own holds the output", "echo out; setsid sleep 30 & exit 0", "out\n", false,
         true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = open(path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const auto start = std::chrono::steady_clock::now();
        const ProgramRun r = runProgram({"sh", "-c", c.script}, fd, 1 << 20, false, kGraceMs);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        close(fd);
        EXPECT_LT(seconds, 20.0);
        EXPECT_EQ(r.spawnError, 0);
        EXPECT_EQ(r.waitError, 0);
        EXPECT_EQ(r.outputFault, ProgramRun::OutputFault::None);
        EXPECT_EQ(readFile(path("out")), c.output);
        EXPECT_EQ(r.outputBytes, c.output.size());
        EXPECT_EQ(r.lingered, c.lingered);
        EXPECT_EQ(r.heldOpen, c.heldOpen);
        if (c.exitCode < 0) {
            EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL) << r.status;
        } else {
            EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == c.exitCode) << r.status;
        }
        ASSERT_EQ(r.escaped.size(), c.escapes ? 1u : 0u);
        for (int pid : r.escaped) {
            // the helper itself, in a session of its own, still running: ended here by its id
            EXPECT_EQ(readFile("/proc/" + std::to_string(pid) + "/comm"), "sleep\n");
            EXPECT_EQ(getsid(pid), pid);
            kill(pid, SIGKILL);
        }
    }
}

TEST_F(RunProgramTest, NoOtherDescriptorReachesTheProgram) {
    // a descriptor of this process without close-on-exec
    const int fd = open(path("open").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 3);
    std::string output;
    const ProgramRun r = run({"sh", "-c", "ls /proc/$$/fd"}, output);
    close(fd);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
    // 0, 1, 2 and the one ls opens for the listing, never fd itself
    EXPECT_EQ(output.find(std::to_string(fd) + "\n"), std::string::npos) << output;
}

}  // namespace

}  // namespace korva
