// Included first in every translation unit of CI's clang builds, so that their unity batches keep clang's
// -Wunused-private-field on every class.
//
// clang 14 drops that warning for a class when a defaulted comparison operator (`operator== ... = default`)
// follows it in its translation unit. A file compiled alone includes its headers before its classes, but in a
// unity batch a header first included by a later file comes after the earlier files' classes: <chrono> first
// included by the fourth file of a batch silenced the warning on every class of the first three. The headers that
// define such operators (the standard library's that the project includes, and the project's) are therefore
// included here, ahead of all.
// A source file that defines one itself is compiled outside the batches (SKIP_UNITY_BUILD_INCLUSION).
#pragma once

// The compiler checks of CMake compile without the project's flags: C++20 and its include folder come first.
#if __cplusplus >= 202002L && __has_include("readdata/deflate.h")
#include <charconv>
#include <chrono>
#include <compare>
#include <exception>
#include <filesystem>
#include <stop_token>

#include "readdata/deflate.h"
#include "readdata/mergepieces.h"
#endif
