// Test hook of driver-testalgos: KORVA_TEST_COMMIT_SIGNAL=SIGNAL@STEP raises SIGNAL (a number or a name such as TERM or KILL) at step STEP of the run's final commit; FAIL@STEP makes that step's change fail; several, comma-separated, act in turn; KORVA_TEST_COMMIT_LINK=EPERM (or EMLINK, ENOTSUP) makes every hard link the commit tries fail so; KORVA_TEST_LOCK_SIGNAL=SIGNAL@STEP raises SIGNAL before the STEP-th system call that puts a lock file in place (COUNT writes "lock step N" there instead); KORVA_TEST_LOCK_AGE=SECONDS is how long a run may take to write its lock file; KORVA_TEST_FS_WAIT=SECONDS how long it waits for a file system that does not answer.
//
// STOP@STEP stops the run there (SIGSTOP) until the test sends SIGCONT: another run can then be
// started while this one holds its commit. "STOP@4,FAIL@4" stops it there, then fails that change.
//
// Step 0 is just before the commit begins (signals are not held yet); steps 1, 2, ... come
// before each removal or rename of the commit's stretch and once after its end. FAIL@STEP
// gives the change after step STEP an I/O error (EIO), as a file system that fails it would.
// The variable is read once, when the program starts; a value that does not parse is ignored.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "output/outputfiles.h"

namespace korva {

namespace {

// The actions of KORVA_TEST_COMMIT_SIGNAL, in order: a signal (-1: fail the change) and its step.
std::vector<std::pair<int, int>> g_actions;

int raiseAtStep(int step) {
    for (const auto& [signal, at] : g_actions) {
        if (at != step) continue;
        if (signal < 0) return EIO;
        raise(signal);
    }
    return 0;
}

int signalNumber(const std::string& name) {
    static const struct {
        const char* name;
        int number;
    } kNames[] = {{"TERM", SIGTERM}, {"INT", SIGINT},   {"HUP", SIGHUP},  {"QUIT", SIGQUIT},
                  {"PIPE", SIGPIPE}, {"KILL", SIGKILL}, {"ABRT", SIGABRT}, {"SEGV", SIGSEGV},
                  {"STOP", SIGSTOP}};
    if (name == "FAIL") return -1;
    std::string n = name.compare(0, 3, "SIG") == 0 ? name.substr(3) : name;
    for (const auto& k : kNames)
        if (n == k.name) return k.number;
    char* end = nullptr;
    long v = strtol(n.c_str(), &end, 10);
    return end && *end == 0 && v > 0 && v < 65 ? int(v) : 0;
}

int g_lockSignal = 0;
int g_lockStep = -1;

int raiseAtLockStep(int step) {
    if (step == g_lockStep) raise(g_lockSignal);
    return 0;
}

int countLockStep(int step) {
    fprintf(stderr, "lock step %d\n", step);
    return 0;
}

// SIGNAL@STEP: the signal and the step, false when the text does not parse.
bool parseSignalAt(const char* v, int& signal, int& step) {
    const std::string text = v;
    const size_t at = text.find('@');
    if (at == std::string::npos || at + 1 == text.size()) return false;
    char* end = nullptr;
    const long n = strtol(text.c_str() + at + 1, &end, 10);
    if (!end || *end || n < 0) return false;
    signal = signalNumber(text.substr(0, at));
    step = int(n);
    return signal != 0;
}

// A number of seconds, false when the text is none or does not parse.
bool parseSeconds(const char* v, long& seconds) {
    char* end = nullptr;
    seconds = v ? strtol(v, &end, 10) : -1;
    return v && end != v && !*end && seconds >= 0;
}

int g_linkError = 0;

int failLink() { return g_linkError; }

struct Install {
    Install() {
        if (const char* l = getenv("KORVA_TEST_COMMIT_LINK")) {
            const std::string e = l;
            g_linkError = e == "EPERM" ? EPERM : e == "EMLINK" ? EMLINK : e == "ENOTSUP" ? ENOTSUP : 0;
            if (g_linkError) setKeepAsideLinkHook(failLink);
        }
        const char* lock = getenv("KORVA_TEST_LOCK_SIGNAL");
        if (lock && strcmp(lock, "COUNT") == 0) setLockStepHook(countLockStep);
        else if (lock && parseSignalAt(lock, g_lockSignal, g_lockStep) && g_lockSignal > 0) setLockStepHook(raiseAtLockStep);
        long seconds = 0;
        if (parseSeconds(getenv("KORVA_TEST_LOCK_AGE"), seconds)) setLockWriteSeconds(time_t(seconds));
        if (parseSeconds(getenv("KORVA_TEST_FS_WAIT"), seconds)) setFileSystemWaitSeconds(time_t(seconds));
        const char* v = getenv("KORVA_TEST_COMMIT_SIGNAL");
        for (std::string rest = v ? v : ""; !rest.empty();) {
            const size_t comma = rest.find(',');
            int signal = 0, step = -1;
            if (parseSignalAt(rest.substr(0, comma).c_str(), signal, step)) g_actions.emplace_back(signal, step);
            rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
        }
        if (!g_actions.empty()) setCommitStepHook(raiseAtStep);
    }
} g_install;

}  // namespace

}  // namespace korva
