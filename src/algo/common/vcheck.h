// Always-on consistency checks of the calling code: a failed check prints its condition and ends the process.
#pragma once

namespace korva::inline common {

[[noreturn]] void vcallCheckFailed(const char* condition, const char* file, int line, const char* function);

#define VCALL_CHECK(cond) ((cond) ? (void)0 : ::korva::vcallCheckFailed(#cond, __FILE__, __LINE__, __func__))

}  // namespace korva::inline common
