// Report of a failed consistency check of the calling code.
#include "algo/common/vcheck.h"

#include <cstdio>
#include <cstdlib>

namespace korva::inline common {

void vcallCheckFailed(const char* condition, const char* file, int line, const char* function) {
    std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, function, condition);
    std::fflush(stderr);
    std::abort();
}

}  // namespace korva::inline common
