# Initial cache of CI's build/ (scripts/setup.sh, run by .ci/run): the user's build and optimisation, warnings as errors,
# the one-definition check's intermediate code beside the machine code, and line tables as the only debug information
# (full debug information takes a third of the compile time and no check reads it).
set(KORVA_WERROR ON CACHE BOOL "")
set(KORVA_ODR_CHECK ON CACHE BOOL "")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG" CACHE STRING "")
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG" CACHE STRING "")
