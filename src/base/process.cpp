// Child processes: command words without a shell, the PATH search, and one program run with its standard output copied under a bound and its exit awaited for a bounded time.
#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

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

namespace {

using Clock = std::chrono::steady_clock;

// True once the child pid has ended. It is not reaped here: its id, and so its group's, stay
// taken until waitpid, so that killing the group cannot reach a process that took the id since.
bool hasEnded(pid_t pid) {
    for (;;) {
        siginfo_t info;
        info.si_pid = 0;
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
        if (errno != EINTR) return true;  // nothing to wait for: waitpid says why
    }
}

// The processes other than this one that hold the write end of the pipe whose read end is
// readFd: a descriptor naming the pipe ("pipe:[inode]" under /proc/PID/fd) whose flags (the
// octal "flags:" line of /proc/PID/fdinfo) say write-only.
std::vector<int> pipeWriters(int readFd) {
    std::vector<int> out;
    struct stat st;
    if (fstat(readFd, &st) != 0) return out;
    const std::string want = "pipe:[" + std::to_string(st.st_ino) + "]";
    const long self = static_cast<long>(getpid());
    DIR* proc = opendir("/proc");
    if (!proc) return out;
    while (const dirent* e = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == self) continue;
        const std::string base = std::string("/proc/") + e->d_name;
        DIR* fds = opendir((base + "/fd").c_str());
        if (!fds) continue;
        bool holds = false;
        while (const dirent* f = readdir(fds)) {
            if (f->d_name[0] == '.') continue;
            char link[64];
            const ssize_t n = readlink((base + "/fd/" + f->d_name).c_str(), link, sizeof link - 1);
            if (n <= 0) continue;
            link[n] = '\0';
            if (want != link) continue;
            const int info = open((base + "/fdinfo/" + f->d_name).c_str(), O_RDONLY | O_CLOEXEC);
            if (info < 0) continue;
            char text[512];
            const ssize_t m = read(info, text, sizeof text - 1);
            close(info);
            if (m <= 0) continue;
            text[m] = '\0';
            const char* flags = std::strstr(text, "flags:");
            if (flags && (std::strtol(flags + 6, nullptr, 8) & O_ACCMODE) == O_WRONLY) {
                holds = true;
                break;
            }
        }
        closedir(fds);
        if (holds) out.push_back(static_cast<int>(pid));
    }
    closedir(proc);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

ProgramRun runProgram(const std::vector<std::string>& args, int outputFd, uint64_t outputBound, bool keepStderr,
                      int exitGraceMs) {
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
    // The output is copied as it comes, so that its size is known before the disk holds it. The
    // program is looked at every tenth of a second: once it has ended, whatever holds its output
    // has the grace to close it.
    const auto grace = std::chrono::milliseconds(std::max(exitGraceMs, 0));
    const auto tick = std::chrono::milliseconds(100);
    uint64_t total = 0;
    std::vector<char> buf(1 << 16);
    bool ended = false, groupKilled = false;
    Clock::time_point endedAt{}, killedAt{}, lookedAt = Clock::now();
    pollfd ready{pipeFds[0], POLLIN, 0};
    for (;;) {
        const int got = poll(&ready, 1, 100);
        if (got < 0 && errno != EINTR) {
            run.outputFault = ProgramRun::OutputFault::Read;
            run.outputError = errno;
            break;
        }
        if (got > 0) {
            const ssize_t n = read(pipeFds[0], buf.data(), buf.size());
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
                run.outputBytes += uint64_t(w);
            }
            if (run.outputFault != ProgramRun::OutputFault::None) break;
        }
        const Clock::time_point now = Clock::now();
        if (!ended && now - lookedAt >= tick) {
            lookedAt = now;
            if (hasEnded(pid)) {
                ended = true;
                endedAt = now;
            }
        }
        if (ended && !groupKilled && now - endedAt >= grace) {
            // Ended, its output still open: what is left of its group goes, which closes the
            // output unless a process outside the group holds it.
            run.heldOpen = true;
            kill(-pid, SIGKILL);
            groupKilled = true;
            killedAt = now;
        }
        if (groupKilled && now - killedAt >= std::chrono::seconds(1)) {
            run.escaped = pipeWriters(pipeFds[0]);
            break;
        }
    }
    close(pipeFds[0]);
    if (run.outputFault != ProgramRun::OutputFault::None) {
        kill(-pid, SIGKILL);
    } else if (!ended) {
        // The output has ended: the program has the grace to exit.
        const Clock::time_point until = Clock::now() + grace;
        while (!hasEnded(pid)) {
            if (Clock::now() >= until) {
                run.lingered = true;
                kill(-pid, SIGKILL);
                break;
            }
            usleep(20000);
        }
    }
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
