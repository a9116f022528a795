// Algo registry and the base behaviour of the algo contract (run-mode check, engine range, temporary names).
#include "driver/algo.h"

#include "output/outputfiles.h"

#include <cstdio>
#include <stdexcept>

namespace korva::inline driver {

namespace {
// Maps algo names to their builders and supplies the default behaviour of Algo and its Engine.
// Builders enter themselves from their constructors, and createAlgo later looks one up by argv[0]
// to make the algo. The map is created on first use, so a builder constructed during static
// initialization finds it ready. It holds plain pointers and owns no builder, so builders must
// outlive their use here.
std::map<std::string, AlgoBuilder*>& registry() {
    static std::map<std::string, AlgoBuilder*> r;
    return r;
}
}  // namespace

const char* runModeName(int mode) {
    switch (mode) {
        case RUN_TRAVERSAL: return "traversal";
        case RUN_SHARDED: return "sharded traversal";
        case RUN_NON_TRAVERSAL: return "non-traversal";
        default: return nullptr;
    }
}

void Algo::init() {
    int m = context_ ? context_->runMode : RUN_TRAVERSAL;
    // Each mode is one bit: mode 2 tests 1 << 2 = 4, and help mode 31 the top bit, which helpMode
    // sets. The remainder keeps the shift below 32 for any mode value.
    if (supportedModes_ & (1u << (unsigned(m) % 32))) return;
    char buf[256];
    // The unsigned comparison also sends negative modes here, so runModeName below gets only modes
    // it has a name for.
    if (unsigned(m) > RUN_NON_TRAVERSAL)
        snprintf(buf, sizeof buf, "Algo %s unknown mode %d", name_.c_str(), m);
    else
        snprintf(buf, sizeof buf, "Algo %s does not support %s mode", name_.c_str(), runModeName(m));
    throw std::runtime_error(buf);
}

void Algo::retireEngine(std::unique_ptr<Engine>) {}

void Algo::Engine::beginShard() {
    start = context_->step.start;
    end = context_->step.end;
}

std::string Algo::Engine::shardTempName(const std::string& base) const {
    // The step number keeps the temporary files of different steps apart when they share a base.
    return stepFilePath(base, context_->step.stepNumber);
}

void registerAlgoBuilder(const std::string& name, AlgoBuilder* builder) { registry()[name] = builder; }

std::unique_ptr<Algo> createAlgo(DriverContext* context, int argc, char** argv) {
    auto& r = registry();
    auto it = r.find(argv[0]);
    if (it == r.end()) {
        fprintf(stderr, "Unknown algo %s\n", argv[0]);
        return nullptr;
    }
    // What the algo reads and writes is registered as its own while it is made.
    setRunFileOwner(argv[0]);
    try {
        std::unique_ptr<Algo> algo = it->second->create(context, argc, argv);
        setRunFileOwner("");
        return algo;
    } catch (...) {
        // The owner is cleared on failure too, or files registered later would count as this
        // algo's.
        setRunFileOwner("");
        throw;
    }
}

std::vector<std::string> listAlgoNames() {
    std::vector<std::string> names;
    for (auto& [name, builder] : registry())
        if (builder->isListed()) names.push_back(name);
    return names;
}

}  // namespace korva::inline driver
