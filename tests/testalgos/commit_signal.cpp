// Test hook of driver-testalgos: KORVA_TEST_COMMIT_SIGNAL=SIGNAL@STEP raises SIGNAL (a number or a name such as TERM) at step STEP of the run's final commit.
//
// Step 0 is just before the commit begins (signals are not held yet); steps 1, 2, ... come
// before each rename or removal of the commit and once after the last. The variable is read
// once, when the program starts; a value that does not parse is ignored.
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/outputfiles.h"

namespace korva {

namespace {

int g_signal = 0;
int g_step = -1;

void raiseAtStep(int step) {
    if (step == g_step) raise(g_signal);
}

int signalNumber(const std::string& name) {
    static const struct {
        const char* name;
        int number;
    } kNames[] = {{"TERM", SIGTERM}, {"INT", SIGINT}, {"HUP", SIGHUP}, {"QUIT", SIGQUIT}, {"PIPE", SIGPIPE}};
    std::string n = name.compare(0, 3, "SIG") == 0 ? name.substr(3) : name;
    for (const auto& k : kNames)
        if (n == k.name) return k.number;
    char* end = nullptr;
    long v = strtol(n.c_str(), &end, 10);
    return end && *end == 0 && v > 0 && v < 65 ? int(v) : 0;
}

struct Install {
    Install() {
        const char* v = getenv("KORVA_TEST_COMMIT_SIGNAL");
        if (!v) return;
        const std::string text = v;
        const size_t at = text.find('@');
        if (at == std::string::npos) return;
        char* end = nullptr;
        const long step = strtol(text.c_str() + at + 1, &end, 10);
        if (!end || *end || step < 0 || at + 1 == text.size()) return;
        g_signal = signalNumber(text.substr(0, at));
        if (!g_signal) return;
        g_step = int(step);
        setCommitStepHook(raiseAtStep);
    }
} g_install;

}  // namespace

}  // namespace korva
