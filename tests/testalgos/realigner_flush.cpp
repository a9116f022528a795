// Hidden test algo _RealignerFlush: the Realigner with the mate fixer's full-flush size from the environment variable realigner_flush_size, for deep-coverage tests with a small buffer.
#include <cstdlib>

#include "algo/readproc/realigner.h"

namespace korva {

using namespace korva::readproc;

namespace {

class SmallFlushRealigner : public Realigner {
public:
    SmallFlushRealigner(DriverContext* context, int argc, char** argv) : Realigner(context, argc, argv) {
        const char* v = getenv("realigner_flush_size");
        if (v && atoi(v) > 0) setFullFlushSize(atoi(v));
    }
};

TemplateAlgoBuilder<SmallFlushRealigner> builder("_RealignerFlush", "_RealignerFlush");

}  // namespace

}  // namespace korva
