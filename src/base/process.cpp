// Child processes: command words without a shell, the PATH search, and one program run with its standard output copied under a bound.
#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/runstatus.h"

namespace korva::inline base {

bool splitCommandWords(const std::string& command, std::vector<std::string>& words, std::string& error) {
    words.clear();
    std::string word;
    bool inWord = false;  // a word is open (possibly empty, after "")
    char quote = 0;       // the open quote character, 0 outside quotes
    for (size_t i = 0; i < command.size(); ++i) {
        char c = command[i];
        if (quote == '\'') {
            if (c == '\'') quote = 0;
            else word += c;
            continue;
        }
        if (c == '\\') {
            if (i + 1 == command.size()) {
                error = "the mapping command ends with a backslash";
                return false;
            }
            word += command[++i];
            inWord = true;
            continue;
        }
        if (quote == '"') {
            if (c == '"') quote = 0;
            else word += c;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            inWord = true;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            if (inWord) words.push_back(std::move(word));
            word.clear();
            inWord = false;
            continue;
        }
        if (c == '|' || c == '<' || c == '>' || c == ';' || c == '&') {
            error = std::string("the mapping command cannot hold pipes or redirections ('") + c + "')";
            return false;
        }
        word += c;
        inWord = true;
    }
    if (quote) {
        error = std::string("the mapping command has an unclosed quote (") + quote + ")";
        return false;
    }
    if (inWord) words.push_back(std::move(word));
    if (words.empty()) {
        error = "the mapping command is empty";
        return false;
    }
    return true;
}

namespace {

bool isExecutableFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

bool findProgram(const std::string& program, std::string* where) {
    if (program.empty()) return false;
    auto found = [&](const std::string& path) {
        if (!isExecutableFile(path)) return false;
        if (where) *where = path;
        return true;
    };
    if (program.find('/') != std::string::npos) return found(program);
    // the search posix_spawnp makes: each PATH entry in turn, an empty entry naming the
    // working directory, the system's default list when PATH is not set
    const char* env = getenv("PATH");
    std::string path = env ? env : "/bin:/usr/bin";
    size_t from = 0;
    for (;;) {
        size_t to = path.find(':', from);
        std::string dir = path.substr(from, to == std::string::npos ? std::string::npos : to - from);
        if (found((dir.empty() ? std::string(".") : dir) + "/" + program)) return true;
        if (to == std::string::npos) return false;
        from = to + 1;
    }
}

ProgramRun runProgram(const std::vector<std::string>& args, int outputFd, uint64_t outputBound, bool keepStderr) {
    ProgramRun run;
    if (args.empty()) {
        run.spawnError = EINVAL;
        return run;
    }
    std::vector<std::string> words = args;
    std::vector<char*> argv;
    for (std::string& a : words) argv.push_back(a.data());
    argv.push_back(nullptr);
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        run.spawnError = errno;
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    if (!keepStderr) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // the program gets no other descriptor of this process (inputs, outputs, temporaries)
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(pipeFds[1]);
    if (rc != 0) {
        close(pipeFds[0]);
        run.spawnError = rc;
        return run;
    }
    registerChildGroup(pid);
    // The output is copied as it comes, so that its size is known before the disk holds it.
    uint64_t total = 0;
    std::vector<char> buf(1 << 16);
    for (;;) {
        ssize_t n = read(pipeFds[0], buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            run.outputFault = ProgramRun::OutputFault::Read;
            run.outputError = errno;
            break;
        }
        if (n == 0) break;
        total += uint64_t(n);
        if (total > outputBound) {
            run.outputFault = ProgramRun::OutputFault::Bound;
            break;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(outputFd, buf.data() + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                run.outputFault = ProgramRun::OutputFault::Write;
                run.outputError = w < 0 ? errno : ENOSPC;
                break;
            }
            done += w;
        }
        if (run.outputFault != ProgramRun::OutputFault::None) break;
    }
    close(pipeFds[0]);
    if (run.outputFault != ProgramRun::OutputFault::None) kill(-pid, SIGKILL);
    while (waitpid(pid, &run.status, 0) < 0) {
        if (errno != EINTR) {
            unregisterChildGroup(pid);
            run.waitError = errno;
            return run;
        }
    }
    // Whatever the program left running in its group goes with it.
    kill(-pid, SIGKILL);
    unregisterChildGroup(pid);
    return run;
}

}  // namespace korva::inline base
