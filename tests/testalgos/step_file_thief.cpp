// Hidden test algo _RemoveStepFile: removes a step file of another output of the run while the merge runs, to show how a run whose step file has gone ends.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "base/options.h"
#include "driver/algo.h"
#include "output/outputfiles.h"

namespace korva {

namespace {

class IdleEngine : public Algo::Engine {
public:
    using Algo::Engine::Engine;
    void process(Locus, Locus) override {}
    std::unique_ptr<Algo::Result> takeResult() override { return std::make_unique<Algo::Result>(); }
};

// Options: --after N (skip N merged steps first; default 0), --at_finish (remove every file of
// the output's private folder when the merge ends instead). Its one argument is the other
// output, named as its own group names it; the algo writes nothing. Given before that group,
// it merges each step first: the step file it removes is one the other algo has still to
// merge. Each removal is said on standard error ("_RemoveStepFile: removed <path>").
class RemoveStepFile : public TypedAlgo<RemoveStepFile> {
public:
    RemoveStepFile(DriverContext* ctx, int argc, char** argv) : TypedAlgo(ctx, argv[0], MODE_TRAVERSAL | MODE_SHARDED) {
        static const OptionEntry table[] = {
            {"after", 1, 0, "Merged steps to skip"},
            {"at_finish", 0, 0, "Remove the files when the merge ends"},
            {nullptr, 0, 0, nullptr},
        };
        OptionTable options(table);
        if (helpMode()) {
            fprintf(stderr, "Usage: --algo %s [options] other_output\n", name_.c_str());
            options.printUsage(stderr, "Options:");
            return;
        }
        int index = 0;
        for (int c; (c = options.parse(argc, argv, &index)) != -1;) {
            if (c != 0) throw std::invalid_argument(name_ + ": unknown option");
            if (index == 0) skip_ = atoi(optarg);
            else atFinish_ = true;
        }
        if (optind >= argc) throw std::invalid_argument(name_ + ": missing output file");
        victim_ = argv[optind++];
        if (optind < argc) throw std::invalid_argument(name_ + ": extra argument after output");
    }

    std::unique_ptr<Algo::Engine> createEngine(DriverContext* ctx, int) override {
        return std::make_unique<IdleEngine>(ctx, this);
    }

    void mergeResult(const Step& step, std::unique_ptr<Result>) {
        if (atFinish_ || done_ || skip_-- > 0) return;
        const std::string path = stepFilePath(victim_, step.stepNumber);
        if (access(path.c_str(), F_OK) == 0) done_ = remove(path);
    }

    void finish() override {
        if (!atFinish_) return;
        const std::string any = privateFilePath(victim_, "");
        const std::string folder = any.substr(0, any.rfind('/'));
        DIR* d = opendir(folder.c_str());
        if (!d) return;
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') remove(folder + "/" + e->d_name);
        closedir(d);
    }

private:
    bool remove(const std::string& path) const {
        if (unlink(path.c_str()) != 0) return false;
        fprintf(stderr, "%s: removed %s\n", name_.c_str(), path.c_str());
        return true;
    }

    std::string victim_;
    int skip_ = 0;
    bool atFinish_ = false;
    bool done_ = false;
};

TemplateAlgoBuilder<RemoveStepFile> removeStepFileBuilder("_RemoveStepFile", "_test");

}  // namespace

}  // namespace korva
